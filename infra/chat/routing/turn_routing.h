// The routing decision of a chat turn and the decision trace. Early in every turn, after the
// input checks and before any retrieval, `decide_turn_route` asks the turn's decision engine up
// to five questions in one call and writes the answers into the turn's routing record; small
// talk goes straight to a direct answer without asking anything. Every decision that asked
// something appends one line to "decision-trace.log" ("turn=<id> askAgent=.. judged_intent=..
// trace={json}"). The decision never fails the turn: a missing engine, an unsupported question
// and every failed, timed-out or unavailable answer only leave that answer empty, and the turn
// decides by its keyword rules.
//
// `TurnRouting` is the one routing record of a turn: the route (`intent`), the answer of each
// yes/no question (`web_verdict` ...), the engine's kind and authority, the deciding source and
// the trace items with their elapsed time. It carries what every later step reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/decision_vocabulary.h"
#include "infra/chat/routing/routing_events.h"
#include "infra/decision/engine_selection.h"

namespace lorvex::chat_routing {

using chat::DecisionEngineKind;
using chat::DecisionQuestionKind;
using chat::DecisionVerdict;
using chat::ToolIntent;

struct TurnRouting {
  std::string turn_id;  // the first 8 characters of a random UUID
  std::vector<DecisionTraceItem> decision_items;
  std::optional<DecisionEngineKind> source;  // set once a question got an answer
  std::optional<DecisionVerdict> web_verdict;
  std::optional<DecisionVerdict> followup_verdict;
  std::optional<DecisionVerdict> agent_verdict;
  std::optional<DecisionVerdict> solve_verdict;
  ToolIntent intent = ToolIntent::open;
  std::optional<DecisionEngineKind> engine_kind;
  std::optional<bool> engine_authoritative;  // none while the turn has no engine
};

// A fresh routing record with a new turn id.
TurnRouting new_turn_routing();

struct RouteRequest {
  std::string text;                              // the user's message
  std::optional<std::string> previous_question;  // the latest earlier user message
  bool ask_web = false;                          // the session's web search mode is "auto"
  bool followup_allowed = false;                 // the turn permits the follow-up question
  bool tools_usable = false;                     // the turn offers tools to the model
  bool local_engine = false;                     // no remote chat provider
  bool has_images = false;
  bool ask_agent = false;     // the turn may hand the request to an agent task
  bool ask_solve = false;     // the engine is to judge whether this is an exercise
  std::string question_text;  // `decision_question_text`
};

// The title (and text) a retained PDF attachment stands under: "[Retained PDF Document]" or
// "[保留型 PDF 文档]", exactly.
bool is_retained_pdf_marker(std::string_view text);

// The text that carries attachment content into the decision: the first attachment text that,
// trimmed, is not blank and not a retained-PDF marker gives an excerpt of 600 characters; the
// result is the excerpt alone for a blank message, else the message, "\n\n[附件内容]\n" and the
// excerpt (the message alone without an excerpt).
std::string decision_question_text(std::string_view text,
                                   std::span<const std::string> attachment_texts);

// Obtains the engine (`turn_decision_engine`) and decides; effects only on `routing` and the
// trace file.
void decide_turn_route(const decision::DecisionServices& services,
                       const std::optional<providers::ProviderRecord>& chat_provider,
                       const RouteRequest& request, TurnRouting& routing);

// The same with the engine already obtained (none: no engine).
void decide_turn_route_with(const decision::SharedDecisionEngine& engine,
                            const RouteRequest& request, TurnRouting& routing);

// {"source":..,"items":[{"kind":..,"verdict":..,"elapsedMs":..}]}, compact.
std::string decision_trace_json(const TurnRouting& routing);

// Appends "turn=<id> <text>" to the decision trace; failures are ignored.
void trace_turn_event(const TurnRouting& routing, std::string_view text);

}  // namespace lorvex::chat_routing
