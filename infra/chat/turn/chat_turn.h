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
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/decision_vocabulary.h"
#include "infra/chat/model/chat_error.h"
#include "infra/chat/model/chat_event_sink.h"
#include "infra/chat/model/model_call_services.h"
#include "infra/chat/routing/routing_events.h"
#include "infra/chat/routing/turn_routing.h"
#include "infra/chat/store/attachment_summaries.h"
#include "infra/chat/store/message_values.h"
#include "infra/chat/store/message_writing.h"
#include "infra/chat/store/solutions.h"
#include "infra/decision/decision_engine.h"
#include "infra/decision/engine_selection.h"
#include "infra/embedding/engine.h"
#include "infra/prompts/app_prompts.h"
#include "infra/rag/retrieval_state.h"
#include "infra/vault/vault.h"

namespace lorvex::skills {
struct SkillCatalog;
}  // namespace lorvex::skills

namespace lorvex::web_search {
class WebSearchService;
}  // namespace lorvex::web_search

namespace lorvex::tools {
class Tool;
using ToolHandle = std::shared_ptr<const Tool>;
}  // namespace lorvex::tools

namespace lorvex::chat_turn {

using chat::ChatError;
using chat_store::Citation;
using chat_store::UsageStats;

inline constexpr std::uint64_t kMaxAttachmentBytes = 67108864;  // 64 MiB of images per request
inline constexpr std::uint64_t kMinKnowledgeTokens = 200;

struct ChatTurnJob {
  std::string session_id;
  std::string request_id;
  std::string text;
  std::vector<chat_store::ImageAttachmentRecord> images;
  std::vector<chat_store::DocumentAttachmentRecord> documents;
  std::optional<std::string> user_message_id;  // absent: the turn stores a new user message
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  bool no_handoff = false;
  // Agent delivery (both present): the delivery item the turn completes and the assistant message
  // that presents its generated file; the answer goes into that message.
  std::optional<std::string> delivery_item_id;
  std::optional<std::string> delivery_message_id;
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

// The per-vault service that runs turns; shared and read-only during a turn except for the
// running-turn counter and the tables inside `services`.
struct ChatServiceContext {
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<chat::ModelCallServices>
      services;  // settings (`services->chat`), keys, transport
  std::shared_ptr<rag::RetrievalState> retrieval;
  embedding::SharedEmbeddingEngine embedder;
  embedding::SharedRerankEngine reranker;
  // The routing decision: a fixed engine (tests), else the engine the settings choose for the
  // turn's provider; neither: the keyword rules decide.
  decision::SharedDecisionEngine decision;
  std::optional<decision::DecisionServices> decision_services;
  // Built tool bodies the turn may offer (the catalogue fills the rest with unbuilt entries).
  std::vector<tools::ToolHandle> built_tools;
  // The prompt set; none: the interface language's set from the resource folder.
  std::shared_ptr<const prompts::AppPrompts> prompts;
  // The skills a session may name; none: the interface language's catalogue from the resource
  // folders.
  std::shared_ptr<const skills::SkillCatalog> skills;
  // Turns a request into an agent task (a slide deck, a long task): the session and the user
  // message in, the task id out; none: requests are never handed over.
  std::function<std::expected<std::string, ChatError>(std::string_view session_id,
                                                      std::string_view user_message_id)>
      handoff;
  // The web search a session with web search switched on searches before the model is called;
  // none: no web search service is set up.
  std::shared_ptr<const web_search::WebSearchService> web_search;
  std::string locale = "zh-CN";
  // The application's thinking effort for a turn whose session (and provider) names none.
  config::ThinkingEffort default_thinking_effort = config::ThinkingEffort::Off;
  bool local_engine_on_gpu = false;  // the local window cap: 32,768 on a GPU, else 16,384
  std::atomic<std::uint64_t> running_turns{0};
};

// Runs one turn; see the file comment. Success: an answer, the fixed no-hit answer, or a
// cancellation was stored and reported through `emit_chat_done`.
std::expected<void, ChatError> run_chat_turn(ChatServiceContext& context, const ChatTurnJob& job,
                                             TurnProgress& progress, ChatTurnSink& sink);

// The fixed figures of a turn of the session, as the turn and forced compaction work them out:
// the model's window, the tokens kept for the answer, the history limit in turns (0: no history),
// the estimated tokens of the system prompt and of the tool definitions a turn would offer, and
// the prompt set. Errors: the session's (CHAT_SESSION_NOT_FOUND) and the provider's storage
// codes, PROMPT_CONFIG_ERROR, and CHAT_LOCAL_MODEL_NOT_READY when no remote provider is active,
// the local model is not ready and `require_local_model` is set; unset, the local window on the
// CPU without tools is given instead.
struct ChatTurnBudget {
  std::uint64_t context_window = 0;
  std::uint64_t reserved_output_tokens = 0;
  std::uint64_t history_limit = 0;
  std::uint64_t system_prompt_tokens = 0;
  std::uint64_t tool_definition_tokens = 0;
  std::shared_ptr<const prompts::AppPrompts> prompts;
};
std::expected<ChatTurnBudget, ChatError> chat_turn_budget(ChatServiceContext& context,
                                                          std::string_view session_id,
                                                          bool require_local_model);

// Folds everything before the session's last user message into the stored summary at once (the
// session compaction command). None: nothing to compact (no history kept, or no user message after
// the first); else the new covered ordinal. CHAT_COMPACTION_FAILED (retryable) when no summary
// could be made; not retryable when another writer changed the summary meanwhile, which is kept.
std::expected<std::optional<std::int64_t>, ChatError> force_compact_session(
    ChatServiceContext& context, std::string_view session_id, const std::atomic<bool>* cancel);

// ---- steps the turn is made of, exposed for their own tests ----

// The answer as stored: the model's preamble removed (`chat::strip_answer_preamble`), then any
// tool-call text it echoed, trimmed.
std::string final_answer_text(std::string_view answer);

// The sources whose reference numbers the answer cites as "[n]" (1 to 4 digits, 1..limit), in the
// sources' order; all of them when the answer cites none.
std::vector<Citation> cited_sources(std::span<const Citation> sources, std::string_view answer,
                                    std::uint64_t limit);

}  // namespace lorvex::chat_turn
