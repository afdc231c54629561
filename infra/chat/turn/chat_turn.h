// One turn of a chat session, from the user's message to the stored answer: input checks, the
// chat model and its limits, the history window, the user message stored, the routing decision,
// the knowledge context of the vault's index (with exact table results for statistics
// questions), the prompt within the context window (history compacted to its share), model
// rounds with tool calls, and the answer stored with its citations, tool steps and usage.
//
// Invariants:
// - A turn that fails after the user message was stored leaves that message stored; nothing else
//   of the turn is written until the answer is stored in one transaction (message, citations),
//   followed by its tool steps and usage.
// - The same stored shape results for a remote provider and for the local engine.
// - Every failure is a `chat::ChatError`; the turn's own codes carry no detail and are not
//   retryable unless stated.
// - A turn reads its session (row, summary, messages) and its chat provider once.
//
// The service context a turn runs in is `chat_service_context.h`; the entry points that put a
// turn to work (new question, retry, regenerate) are `turn_runner.h`.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/decision_vocabulary.h"
#include "infra/chat/model/chat_error.h"
#include "infra/chat/model/chat_event_sink.h"
#include "infra/chat/routing/routing_events.h"
#include "infra/chat/store/attachment_summaries.h"
#include "infra/chat/store/message_values.h"
#include "infra/chat/store/message_writing.h"
#include "infra/chat/store/solutions.h"

namespace lorvex::tools {
struct DeckMedia;
}  // namespace lorvex::tools

namespace lorvex::chat_turn {

using chat::ChatError;
using chat_store::Citation;
using chat_store::UsageStats;

struct ChatServiceContext;  // chat_service_context.h

inline constexpr std::uint64_t kMaxAttachmentBytes = 67108864;  // 64 MiB of images per request
inline constexpr std::uint64_t kMinKnowledgeTokens = 200;

struct ChatTurnJob {
  std::string session_id;
  // The turn's one request id (the scheduler job's: its events and checkpoint carry it); every
  // other id of the turn derives from it (turn_ids.h). Empty: the turn makes one.
  std::string request_id;
  std::string text;
  std::vector<chat_store::ImageAttachmentRecord> images;
  std::vector<chat_store::DocumentAttachmentRecord> documents;
  std::optional<std::string> user_message_id;  // absent: the turn stores a new user message
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  // The request is answered here: the deck rule never hands it to an agent task (the page's
  // "skipRouting").
  bool skip_routing = false;
  // Agent delivery (both present): the delivery item the turn completes and the assistant message
  // that presents its generated file; the answer goes into that message.
  std::optional<std::string> delivery_item_id;
  std::optional<std::string> delivery_message_id;
  // A delivery's one tool (the only one offered), the agent task's deck draft (outline JSON
  // text) for the deck tools, and the pictures and video the task delivered for its deck.
  std::optional<std::string> delivery_tool;
  std::optional<std::string> deck_draft;
  std::shared_ptr<const tools::DeckMedia> deck_media;
};

// What a stored answer presents besides its text, as the done report lists it: the prepared
// images and the files the turn generated, and the questions it solved.
struct TurnResultItems {
  std::vector<chat_store::ChatImageSummary> images;
  std::vector<chat_store::ChatFileSummary> files;
  std::vector<chat_store::ChatSolution> solutions;
};

struct TurnProgress {
  std::optional<UsageStats> usage;
  std::string answer;  // streamed so far; kept when the turn fails
  std::vector<Citation> citations;
  std::string trace_id;
  chat::ToolIntent intent = chat::ToolIntent::open;
  bool finish_truncated = false;
  TurnResultItems pending_items;  // of the stored answer; moved into the done record
};

// The routing checks of a turn as its end reports them: the deciding engine and each question.
struct DoneDecisionTrace {
  std::optional<chat::DecisionEngineKind> source;
  std::vector<chat_routing::DecisionTraceItem> items;
};

struct ChatDoneRecord {
  std::optional<std::string> message_id;
  std::string answer;
  std::vector<Citation> citations;
  std::optional<UsageStats> usage;
  bool cancelled = false;
  chat_store::ChatMessageStatus status = chat_store::ChatMessageStatus::complete;  // as stored
  bool truncated = false;                     // the model stopped at its output limit
  std::optional<DoneDecisionTrace> decision;  // none: the turn asked no routing question
  TurnResultItems items;
};

// Where the turn reports: streamed text, retrieval and tool events, the user message's id (once),
// the end of the turn, and (from the runner) its failure.
class ChatTurnSink : public chat::ChatEventSink, public chat_routing::RoutingEventSink {
 public:
  virtual void report_user_message(std::string_view message_id) = 0;
  virtual void emit_chat_done(const ChatDoneRecord& done) = 0;
  // The request became the agent task `task_id`; the turn ends without an answer.
  virtual void emit_chat_routed(std::string_view /*task_id*/) {}
  virtual void emit_chat_error(const ChatError& error, std::string_view partial_answer) = 0;
};

// Runs one turn; see the file comment. Success: an answer, the fixed no-hit answer, or a
// cancellation was stored and reported through `emit_chat_done`.
std::expected<void, ChatError> run_chat_turn(ChatServiceContext& context, const ChatTurnJob& job,
                                             TurnProgress& progress, ChatTurnSink& sink);

}  // namespace lorvex::chat_turn
