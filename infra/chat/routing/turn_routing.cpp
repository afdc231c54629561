// The turn's routing decision and its trace line.
#include "infra/chat/routing/turn_routing.h"

#include <fmt/format.h>

#include <chrono>

#include "core/base/utf8.h"
#include "core/chat/intent_detectors.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/ids.h"
#include "infra/trace/decision_trace.h"

namespace lorvex::chat_routing {
namespace {

using chat::DecisionQuestion;

// Decides a turn's route by settling small talk locally and putting the remaining questions to the
// decision engine in a single call. The engine's kind and authority are recorded first, then come
// the small-talk check, the list of questions, the call, the stored verdicts and the trace line.
// An early return leaves the verdicts as they were, and on a fresh record that means empty with an
// open intent. The caller prepares the request beforehand, with decision_question_text supplying
// its question text, and takes the record from new_turn_routing so that trace lines carry a turn
// id.
constexpr std::size_t kAttachmentExcerptChars = 600;
// Counted in characters, not bytes: 那上海呢 is 4 characters but 12 bytes, and would no longer count
// as short if bytes were compared.
constexpr std::size_t kLongQuestionChars = 12;

// A yes/no verdict is stored even when empty. The intent is different: no answer leaves it
// untouched, and an answer that names no intent sets it to open.
void store_verdict(TurnRouting& routing, DecisionQuestionKind kind,
                   const std::optional<DecisionVerdict>& verdict) {
  switch (kind) {
    case DecisionQuestionKind::web_needed:
      routing.web_verdict = verdict;
      break;
    case DecisionQuestionKind::followup_needed:
      routing.followup_verdict = verdict;
      break;
    case DecisionQuestionKind::agent_task_needed:
      routing.agent_verdict = verdict;
      break;
    case DecisionQuestionKind::solve_needed:
      routing.solve_verdict = verdict;
      break;
    case DecisionQuestionKind::tool_intent:
      if (verdict) routing.intent = verdict->tool_intent.value_or(ToolIntent::open);
      break;
  }
}

}  // namespace

// Compares the whole text, so the caller trims first, as decision_question_text does.
bool is_retained_pdf_marker(std::string_view text) {
  return text == "[Retained PDF Document]" || text == "[保留型 PDF 文档]";
}

TurnRouting new_turn_routing() {
  TurnRouting routing;
  routing.turn_id = common::new_uuid_v4().substr(0, 8);
  return routing;
}

std::string decision_question_text(std::string_view text,
                                   std::span<const std::string> attachment_texts) {
  // A view into the caller's attachment text; it is copied only when the result is built.
  std::optional<std::string_view> excerpt;
  for (const std::string& attachment : attachment_texts) {
    const std::string_view trimmed = helpers::trim_white_space(attachment);
    // Skipped entries do not end the search: of a blank text, a marker and "Exercise 1", the third
    // gives the excerpt.
    if (trimmed.empty() || is_retained_pdf_marker(trimmed)) continue;
    excerpt = base::utf8_prefix_chars(trimmed, kAttachmentExcerptChars);
    break;
  }
  // A blank message without an excerpt gives an empty string.
  if (helpers::trim_white_space(text).empty()) return std::string(excerpt.value_or(""));
  if (!excerpt) return std::string(text);
  return std::string(text) + "\n\n[附件内容]\n" + std::string(*excerpt);
}

void decide_turn_route(const decision::DecisionServices& services,
                       const std::optional<providers::ProviderRecord>& chat_provider,
                       const RouteRequest& request, TurnRouting& routing) {
  decide_turn_route_with(decision::turn_decision_engine(services, chat_provider), request, routing);
}

void decide_turn_route_with(const decision::SharedDecisionEngine& engine,
                            const RouteRequest& request, TurnRouting& routing) {
  // Recorded before the early returns, so a small-talk turn knows its engine as well.
  if (engine) {
    routing.engine_kind = engine->kind();
    routing.engine_authoritative = engine->is_authoritative();
  }
  // A blank message, such as one with only attachments, is judged by the question text instead.
  const std::string_view decision_text = helpers::trim_white_space(request.text).empty()
                                             ? std::string_view(request.question_text)
                                             : std::string_view(request.text);
  // Comes before the engine check so that it works without an engine. With images the intent is
  // left alone, but still nothing is asked.
  if (chat::is_small_talk(decision_text)) {
    if (!request.has_images) routing.intent = ToolIntent::direct;
    return;
  }
  if (!engine) return;

  std::vector<DecisionQuestion> questions;
  // A question the engine does not support is dropped here and gets no trace item.
  auto add = [&](DecisionQuestionKind kind, std::string context = {}) {
    if (engine->supports(kind)) questions.push_back(DecisionQuestion{kind, std::move(context)});
  };
  if (request.ask_web) add(DecisionQuestionKind::web_needed);
  if (request.ask_agent) add(DecisionQuestionKind::agent_task_needed);
  if (request.ask_solve) add(DecisionQuestionKind::solve_needed);
  // An authoritative engine is asked about a message of any length, another one only below 12
  // characters. The previous question travels as this question's context.
  if (request.previous_question && !helpers::trim_white_space(*request.previous_question).empty() &&
      request.followup_allowed &&
      (base::utf8_char_count(request.text) < kLongQuestionChars || engine->is_authoritative())) {
    add(DecisionQuestionKind::followup_needed, *request.previous_question);
  }
  if (request.tools_usable && !request.local_engine && !request.has_images) {
    add(DecisionQuestionKind::tool_intent);
  }
  if (questions.empty()) return;

  // One query serves every question of the call, so asking for a solve verdict puts the attachment
  // excerpt before the other questions too.
  const std::string_view query =
      request.ask_solve && !helpers::trim_white_space(request.question_text).empty()
          ? std::string_view(request.question_text)
          : decision_text;
  const auto started = std::chrono::steady_clock::now();
  const auto outcomes = engine->decide(query, questions);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // A negative duration becomes 0, as converting it to unsigned would give a huge number.
  const std::uint64_t elapsed_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  // Outcomes are matched to questions by position, up to the shorter list. Each item carries the
  // time of the whole call, not a share of it.
  for (std::size_t i = 0; i < questions.size() && i < outcomes.size(); ++i) {
    std::optional<DecisionVerdict> verdict;
    if (outcomes[i].is_answered()) {
      verdict = outcomes[i].verdict;
      routing.source = engine->kind();
    }
    // An unanswered question is still listed, with an empty verdict; the source is set only by an
    // answered one.
    routing.decision_items.push_back(DecisionTraceItem{verdict, elapsed_ms, questions[i].kind});
    store_verdict(routing, questions[i].kind, verdict);
  }

  // Written after the verdicts are stored, so the line shows the final intent.
  trace_turn_event(routing, fmt::format("askAgent={} judged_intent={} trace={}", request.ask_agent,
                                        chat::tool_intent_debug_name(routing.intent),
                                        decision_trace_json(routing)));
}

std::string decision_trace_json(const TurnRouting& routing) {
  // Every name written here is a fixed ASCII identifier, so no escaping is needed.
  std::string out = "{\"source\":";
  out += routing.source ? "\"" + std::string(chat::engine_kind_name(*routing.source)) + "\""
                        : std::string("null");
  out += ",\"items\":[";
  for (std::size_t i = 0; i < routing.decision_items.size(); ++i) {
    const DecisionTraceItem& item = routing.decision_items[i];
    if (i > 0) out += ',';
    // Doubled braces are fmt's escape for literal ones. The verdict is inserted unquoted because
    // it is already JSON text or null.
    out += fmt::format("{{\"kind\":\"{}\",\"verdict\":{},\"elapsedMs\":{}}}",
                       chat::question_trace_name(item.question),
                       item.verdict ? chat::verdict_json_text(*item.verdict) : "null",
                       item.elapsed_ms);
  }
  out += "]}";
  return out;
}

void trace_turn_event(const TurnRouting& routing, std::string_view text) {
  trace::append_decision_trace(fmt::format("turn={} {}", routing.turn_id, text));
}

}  // namespace lorvex::chat_routing
