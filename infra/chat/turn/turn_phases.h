// The phases of a chat turn and what each hands the next; internal to the turn module (its
// callers use chat_turn.h and turn_runner.h).
//
// `run_chat_turn` (over the session `load_turn_session` read) calls them in order:
//   prepare    (turn_prepare.cpp)   the snapshot: the session's row, summary and messages, the
//                                   chat provider, settings and limits, the history window, read
//                                   once; the user message stored
//   route      (turn_route.cpp)     the agent hand-off and the routing decision
//   knowledge  (turn_knowledge.cpp) the web pre-search, the knowledge search, the fixed no-hit
//                                   answer's condition and the exact table results
//   tools      (turn_tools.cpp)     the tool settings and what the model is offered
//   prompt     (turn_prompt.cpp)    the user part, the compacted history, the fitted knowledge
//   rounds     (turn_rounds.cpp)    the model rounds with their tool calls
//   answer     (turn_answer.cpp)    the stored answer, citations, tool steps, solutions, usage
// Later phases read the snapshot and never read again from the vault what it holds. Every phase
// may end the turn with a `ChatError`; the route may end it by handing the request over.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/helpers/json_box.h"
#include "core/rag/passages.h"
#include "infra/chat/model/chat_error.h"
#include "infra/chat/model/model_round.h"
#include "infra/chat/routing/turn_routing.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/edit_drafts.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/tools/tool_catalogue.h"
#include "infra/chat/tools/tool_runner.h"
#include "infra/chat/turn/chat_service_context.h"
#include "infra/chat/turn/chat_turn.h"
#include "infra/chat/turn/history_messages.h"
#include "infra/chat/turn/knowledge_fit.h"
#include "infra/chat/turn/usage_accounting.h"
#include "infra/platform_client/platform_catalog.h"
#include "infra/providers/provider_record.h"
#include "infra/rag/compaction_request.h"
#include "infra/rag/model_call.h"
#include "infra/rag/table_planning.h"

namespace lorvex::chat_turn {

// ---- shared by the phases and the budget ----

ChatError turn_storage_error(const vault::VaultError& error);
void trace_turn_line(const std::string& trace_id, std::string_view line);

// The turn's chat model: the active chat provider, else the local engine.
struct TurnProvider {
  std::optional<providers::ProviderRecord> record;
  providers::StoredProvider provider;
  bool local = false;  // no remote chat provider: the local engine answers
  // The platform's chat catalogue entry of the model (platform provider only); none when the
  // platform is not connected, its catalogue cannot be read or has no entry for the model.
  std::optional<platform_client::AccountCatalogItem> catalog_entry;
};
// One read of the active chat provider, with the platform catalogue entry of its model.
std::expected<TurnProvider, ChatError> load_turn_provider(const ChatServiceContext& context);

struct TurnLimits {
  std::uint64_t window = 0;
  std::uint64_t max_output = 0;
  bool tools_usable = false;
};
// The settings narrowed by the model: the local engine's window cap, the platform entry's limits.
std::expected<TurnLimits, ChatError> turn_model_limits(ChatServiceContext& context,
                                                       const TurnProvider& chosen);

// The offered tools' definitions and their token cost (the text tool prompt for the local
// engine, the JSON text for a remote provider). The definitions are boxed so that the phases
// which only pass the offer along need not include <nlohmann/json.hpp>.
struct OfferedTools {
  std::vector<const tools::ToolSpec*> specs;
  helpers::JsonBox definitions;
  std::uint64_t cost = 0;
};
// The tools' web search mode of a session's mode (off withholds the web and crawl tools).
std::uint8_t tool_web_mode(config::WebSearchMode mode);
OfferedTools offered_tools(const tools::ToolCatalogue& catalogue,
                           const tools::ToolSettings& settings, const tools::ToolRunContext& run,
                           bool local, const std::string& trace_id);
// The tools one round offers: what the turn's state admits at that moment, the rule by which the
// runner admits calls. A round may meet more than the first offer held (read_document once the
// turn holds a numbered reference or a found document); such a tool joins only while the tool
// result room the prompt left (`room`, less what tool results used already) has space for the
// extra definitions, so a round never outgrows the window the prompt was fitted to.
OfferedTools round_tool_offer(const OfferedTools& first, std::uint64_t room,
                              const tools::ToolCatalogue& catalogue,
                              const tools::ToolSettings& settings, const tools::ToolRunContext& run,
                              bool local);

// The summarising and planning rounds: silent, no tools, the turn's provider and window. A call
// whose request brings no id of its own (the table planning) is made under `unkeyed_attempt`.
struct SilentRound {
  std::string session_id;
  providers::StoredProvider provider;
  std::uint64_t window = 0;
  std::uint64_t max_output = 0;
  std::string unkeyed_attempt;
};
rag::ModelCall silent_model_round(ChatServiceContext& context, const std::atomic<bool>* cancel,
                                  SilentRound round);

std::vector<rag::HistoryEntry> history_entries(std::vector<OrdinalMessage> messages);

// The images of a stored message as the chat model gets them.
std::expected<std::vector<chat::ChatImage>, ChatError> load_turn_images(vault::Vault& vault,
                                                                        std::string_view id);

// The request for a message made of attachments only, for the interface language `locale`
// (English for a code beginning with "en", else Chinese): solve the questions in them, else
// analyse them.
std::string_view default_attachment_prompt(std::string_view locale, bool solve);

// The prompt set of the turn: the context's own, else the interface language's;
// PROMPT_CONFIG_ERROR when it cannot be loaded.
std::expected<std::shared_ptr<const prompts::AppPrompts>, ChatError> turn_prompt_set(
    const ChatServiceContext& context);

// ---- prepare ----

// The tools the context's turns know of: the built-in table with the built bodies and the
// optional groups the context includes.
std::shared_ptr<const tools::ToolCatalogue> context_tool_catalogue(
    const ChatServiceContext& context);

// The session as a turn reads it, once: its row, its summary and all its messages.
struct LoadedSession {
  chat_store::ChatSessionRecord session;
  std::optional<chat_store::SessionSummary> summary;
  std::vector<chat_store::ChatMessageRecord> messages;  // in ordinal order
};
std::expected<LoadedSession, ChatError> load_turn_session(vault::Vault& vault,
                                                          std::string_view session_id);

// The phases over a session loaded once; `run_chat_turn` loads it, the runner's entries load it
// first to check the request against it.
std::expected<void, ChatError> run_loaded_turn(ChatServiceContext& context, const ChatTurnJob& job,
                                               LoadedSession loaded, TurnProgress& progress,
                                               ChatTurnSink& sink);

// The history a turn sends: the complete messages after the summary without the turn's own,
// split at the kept window (2 x the history turns), built into provider messages.
struct TurnHistory {
  std::vector<OrdinalMessage> older;  // folded into the summary
  std::vector<OrdinalMessage> kept;
  std::optional<std::string> previous_question;  // the latest earlier user message
};

// What the turn knows before it routes; read-only for the later phases except that the prompt
// takes the history out.
struct TurnSnapshot {
  const ChatTurnJob& job;
  std::string request_id;
  std::string trace_id;
  chat_store::ChatSessionRecord session;
  std::optional<chat_store::SessionSummary> summary;
  std::optional<chat_store::ChatMessageRecord> stored_user;  // the job's stored user message
  std::string user_message_id;
  TurnProvider chosen;
  TurnLimits limits;
  config::ThinkingEffort effort = config::ThinkingEffort::Off;
  bool vision = false;
  bool has_images = false;
  bool has_documents = false;
  std::uint64_t image_count = 0;
  // The vision-capable provider that reads what the chat model cannot see: the images (none:
  // the chat model sees them) and the message's retained PDFs.
  std::optional<providers::ProviderRecord> image_reader;
  std::optional<providers::ProviderRecord> pdf_reader;
  std::uint64_t pdf_count = 0;
  TurnHistory history;
  bool delivery = false;  // an agent delivery: no knowledge, no web search, no hand-off
  bool tool_only = false;
  bool knowledge_wanted = false;
  // The tools the turn knows of: the built-in table with the built bodies and the groups the
  // context includes. The route asks it whether dataset filling exists; the tools phase offers
  // from it.
  std::shared_ptr<const tools::ToolCatalogue> catalogue;

  const chat_store::ChatSessionScope& scope() const { return session.scope; }
};

// Checks the input, picks the model and its limits, builds the history window from the loaded
// session, stores the user message (reported once) and finds the PDF reader.
std::expected<TurnSnapshot, ChatError> prepare_turn(ChatServiceContext& context,
                                                    const ChatTurnJob& job, LoadedSession loaded,
                                                    TurnProgress& progress, ChatTurnSink& sink);

// ---- route ----

// The texts the attached image, or the first page of the message's first retained PDF, reads as
// through a provider that can read images, so that the routing decision sees a question that
// stands only in the attachment. Every failure (no such provider, a type that is not read, a page
// that cannot be rendered, a failed call, an empty text) only leaves the reading out.
std::vector<std::string> read_attachments_for_decision(ChatServiceContext& context,
                                                       const TurnSnapshot& snapshot);

struct TurnRoute {
  chat_routing::TurnRouting routing;
  chat::ToolIntent intent = chat::ToolIntent::open;
  bool image_generation = false;  // a generation provider is configured (and tools are usable)
  bool video_generation = false;
  bool pending_drafts = false;
  std::optional<chat_store::EditFocus> edit_focus;
  bool knowledge_change = false;  // the message asks to change the knowledge base
  bool attached_edit = false;     // ... and attaches the documents to edit
  bool generate_route = false;    // a picture or video to make: no knowledge, no web search
  bool handed_over = false;       // the request became an agent task: the turn ends
  // A deck or solving task may be handed to an agent: the turn may hand over at all and no agent
  // task exists yet for the user message.
  bool handoff_allowed = false;
};
std::expected<TurnRoute, ChatError> route_turn(ChatServiceContext& context,
                                               const TurnSnapshot& snapshot, TurnProgress& progress,
                                               ChatTurnSink& sink);
std::optional<DoneDecisionTrace> done_decision_of(const chat_routing::TurnRouting& routing);

// ---- knowledge ----

struct TurnKnowledge {
  bool retrieval_wanted = false;
  // The web search tool stays on offer: the automatic web search mode left it open and no search
  // before the model brought results.
  bool web_tool_offered = false;
  std::vector<rag::ContextPassage> hits;
  std::vector<chat::WebSnippet> web_results;
  std::optional<chat_store::ChatToolStep> pre_search_step;  // the turn's first tool step
  std::string recall;                                       // for the trace
  std::vector<rag::TableResult> table_results;
};
// The web pre-search (web search on, or automatic and wanted by the decision) beside the
// knowledge search, and a late web search after a knowledge miss when the automatic mode's rule
// asks for one; a hit turns a direct route into the knowledge route.
std::expected<TurnKnowledge, ChatError> gather_knowledge(ChatServiceContext& context,
                                                         const TurnSnapshot& snapshot,
                                                         TurnRoute& route, ChatTurnSink& sink);
// A knowledge question without hits and without anything else to answer from.
bool wants_no_hit_answer(const TurnSnapshot& snapshot, const TurnRoute& route,
                         const TurnKnowledge& knowledge);
// Exact table results for a statistics question with hits (one planning round).
std::expected<void, ChatError> add_table_results(vault::Vault& vault, const TurnSnapshot& snapshot,
                                                 const rag::ModelCall& planner,
                                                 TurnKnowledge& knowledge);

// ---- tools ----

struct TurnTools {
  std::shared_ptr<const tools::ToolCatalogue> catalogue;
  tools::ToolCaps caps;
  tools::ToolSettings settings;  // the run context refers to it: must not move once bound
  // The vault, the secret reader and the media resolvers the tools call (the image and video
  // settings are resolved when a tool runs, under the settings' request key).
  std::shared_ptr<const tools::ToolEnvironment> environment;
};
std::expected<TurnTools, ChatError> prepare_turn_tools(ChatServiceContext& context,
                                                       const TurnSnapshot& snapshot,
                                                       const TurnRoute& route,
                                                       const TurnKnowledge& knowledge);
// What the model is offered (nothing without usable tools), traced with the route.
OfferedTools offer_turn_tools(const TurnSnapshot& snapshot, const TurnRoute& route,
                              const TurnKnowledge& knowledge, const TurnTools& tools,
                              const tools::ToolRunContext& run);

// ---- prompt ----

struct TurnPrompt {
  std::shared_ptr<const prompts::AppPrompts> prompts;
  std::optional<std::string> skill_head;  // the session's skill instruction
  std::string user_part;
  bool edit_instructions = false;  // the knowledge-base edit route explained its tools
  std::vector<chat::ChatMessage> history;
  KnowledgeItems knowledge;
  std::vector<chat::ChatImage> images;  // of the user message, when the chat model sees them
  std::uint64_t tool_room = 0;  // tokens the window leaves for tool results (and later tools)
  // The window had no room for the offered tools beside the knowledge: the turn offers none.
  bool tools_dropped = false;
};
// Fits history and knowledge into the window, seeds the tool state with the knowledge items and
// sets the tool result room. Takes the history out of the snapshot. When the knowledge the turn
// wants cannot fit beside the offered tools' definitions but fits without them, the turn goes on
// without tools (`tools_dropped`); the caller then offers none.
std::expected<TurnPrompt, ChatError> assemble_turn_prompt(
    ChatServiceContext& context, TurnSnapshot& snapshot, const TurnRoute& route,
    TurnKnowledge& knowledge, const OfferedTools& offer, const rag::ModelCall& summarise,
    tools::ToolRunContext& run, TurnProgress& progress);

// ---- rounds ----

struct TurnRounds {
  chat::RoundOutcome::Kind outcome = chat::RoundOutcome::Kind::Finished;
  std::optional<KnowledgeUsage> usage_base;  // the knowledge part, measured on the first request
};
// The model rounds until an answer, a cancel or the tool rounds' end; the answer, usage and
// truncation go to `progress`, a failure keeps what was streamed there.
std::expected<TurnRounds, ChatError> run_turn_rounds(
    ChatServiceContext& context, const TurnSnapshot& snapshot, const TurnKnowledge& knowledge,
    const TurnPrompt& prompt, const OfferedTools& offer, const TurnTools& tools,
    tools::ToolRunContext& run, TurnProgress& progress, ChatTurnSink& sink);

// ---- answer ----

// The fixed no-hit answer, stored and reported.
std::expected<void, ChatError> store_no_hit_answer(vault::Vault& vault,
                                                   const TurnSnapshot& snapshot,
                                                   const TurnRoute& route,
                                                   const TurnProgress& progress,
                                                   ChatTurnSink& sink);
// The answer (or what a cancelled turn has) stored with its citations, tool steps, solutions and
// usage, and reported.
std::expected<void, ChatError> store_turn_answer(vault::Vault& vault, const TurnSnapshot& snapshot,
                                                 const TurnRoute& route, const TurnPrompt& prompt,
                                                 const TurnRounds& rounds,
                                                 const tools::ToolRunContext& run,
                                                 TurnProgress& progress, ChatTurnSink& sink);

// The answer as stored: the model's preamble removed (`chat::strip_answer_preamble`), then any
// tool-call text it echoed, trimmed.
std::string final_answer_text(std::string_view answer);

// The sources whose reference numbers the answer cites as "[n]" (1 to 4 digits, 1..limit), in the
// sources' order; all of them when the answer cites none.
std::vector<Citation> cited_sources(std::span<const Citation> sources, std::string_view answer,
                                    std::uint64_t limit);

}  // namespace lorvex::chat_turn
