// The turn budget and forced compaction; see the header. Both read the session and the chat
// provider as a turn does (turn_phases.h) and work out the same figures: the model's limits, the
// system prompt and the tool definitions a turn would offer.
#include "infra/chat/turn/turn_budget.h"

#include "core/rag/budget.h"
#include "core/rag/prompt.h"
#include "infra/chat/context_meter/turn_budget.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/tools/tool_catalogue.h"
#include "infra/chat/turn/history_compaction.h"
#include "infra/chat/turn/turn_phases.h"
#include "infra/common/ids.h"
#include "infra/prompts/prompt_file.h"
#include "infra/trace/decision_trace.h"

namespace lorvex::chat_turn {
namespace {

using chat::chat_failure;

// The turn budget with what forced compaction needs besides the figures.
struct PreparedBudget {
  // The figures shared by both public functions; chat_turn_budget returns only this part.
  ChatTurnBudget budget;
  // The provider the figures were worked out for; forced compaction sends its summarising requests
  // to the same one.
  TurnProvider chosen;
  bool local_model_ready = true;
};

// The tool definitions' cost of a turn that offers every tool the settings allow.
std::uint64_t tool_definition_cost(ChatServiceContext& context, const TurnProvider& chosen,
                                   std::string_view session_id, config::WebSearchMode web_mode) {
  auto catalogue = context_tool_catalogue(context);
  tools::ToolSettings tool_settings;
  tool_settings.denied_tools = context.services->chat.disabled_tools;
  tool_settings.vault = context.vault;
  // The session's tools (new-document drafts) count as the turn offers them.
  tool_settings.session_id = std::string(session_id);
  // So do the web and crawl tools, which the session's web search mode may withhold.
  tool_settings.web_mode = tool_web_mode(web_mode);
  // The run context is needed only to ask offered_tools for its cost, so its cancel flag is a
  // local one that is never set.
  const std::atomic<bool> never{false};
  tools::ToolRunContext run(tools::new_tool_state({}), catalogue, tool_settings, never,
                            context.locale, {0, 0, 0});
  // There is no turn here whose trace id could be used, so the lines of this measurement get a
  // short one of their own.
  const std::string trace_id = common::new_uuid_v4().substr(0, 8);
  return offered_tools(*catalogue, tool_settings, run, chosen.local, trace_id).cost;
}

// The order of the steps matters: the provider gives the limits, the limits say whether tools are
// usable, and the tool cost then decides which system prompt is built and measured.
std::expected<PreparedBudget, ChatError> prepare_chat_turn_budget(ChatServiceContext& context,
                                                                  std::string_view session_id,
                                                                  bool require_local_model) {
  const config::ChatConfig& settings = context.services->chat;
  auto session = chat_store::load_chat_session(*context.vault, session_id);
  if (!session) return std::unexpected(turn_storage_error(session.error()));
  auto chosen = load_turn_provider(context);
  if (!chosen) return std::unexpected(chosen.error());
  PreparedBudget out;
  auto limits = turn_model_limits(context, *chosen);
  if (!limits) {
    // Without a ready local model the figures are still those of the local window on the CPU,
    // without tools, for a caller that only wants to show them.
    if (require_local_model || !chosen->local ||
        limits.error().code != "CHAT_LOCAL_MODEL_NOT_READY") {
      // A remote provider, any other error code, or a caller that needs the model itself all end
      // here.
      return std::unexpected(limits.error());
    }
    const auto w = chat::local_turn_window(settings.context_tokens, settings.max_output_tokens,
                                           chat::kLocalCpuWindowCap);
    // The last value marks tools as unusable, which makes the tool cost below 0 and builds the
    // system prompt without tools.
    limits = TurnLimits{w.context_window, w.answer_reserve, false};
    out.local_model_ready = false;
  }
  // The prompts of the context are preferred and loaded only if absent. The shared pointer is
  // handed on in the budget, so a caller can go on using the same prompts.
  std::shared_ptr<const prompts::AppPrompts> prompt_set = context.prompts;
  if (!prompt_set) {
    auto loaded = prompts::prompts_for_ui_language();
    if (!loaded) return std::unexpected(chat_failure("PROMPT_CONFIG_ERROR"));
    prompt_set = *loaded;
  }
  // If tools are unusable the catalogue is not built at all, and the cost of 0 also tells the
  // prompt builder below to leave tools out.
  const std::uint64_t tool_cost =
      limits->tools_usable
          ? tool_definition_cost(context, *chosen, session_id, session->scope.web_search_mode)
          : 0;
  const std::string system_prompt =
      rag::build_system_prompt(prompt_set->chat, prompt_set->knowledge, std::nullopt,
                               session->scope.grounded_only, false, tool_cost > 0);
  out.budget.context_window = limits->window;
  out.budget.reserved_output_tokens = limits->max_output;
  out.budget.history_limit = settings.history_turns;
  out.budget.system_prompt_tokens = rag::estimate_tokens(system_prompt);
  out.budget.tool_definition_tokens = tool_cost;
  // The pointer is moved only now because the system prompt above was built from it.
  out.budget.prompts = std::move(prompt_set);
  out.chosen = std::move(*chosen);
  return out;
}

}  // namespace

std::expected<ChatTurnBudget, ChatError> chat_turn_budget(ChatServiceContext& context,
                                                          std::string_view session_id,
                                                          bool require_local_model) {
  auto prepared = prepare_chat_turn_budget(context, session_id, require_local_model);
  if (!prepared) return std::unexpected(prepared.error());
  return std::move(prepared->budget);
}

// Folds the messages before the last user message into the session's summary and returns the
// ordinal it now covers. An empty optional means that there was nothing to fold, which is not an
// error.
std::expected<std::optional<std::int64_t>, ChatError> force_compact_session(
    ChatServiceContext& context, std::string_view session_id, const std::atomic<bool>* cancel) {
  vault::Vault& vault = *context.vault;
  // The local model must be ready here, since it may have to write the summary; figures alone
  // would not do.
  auto prepared = prepare_chat_turn_budget(context, session_id, true);
  if (!prepared) return std::unexpected(prepared.error());
  const ChatTurnBudget& turn_budget = prepared->budget;
  const std::shared_ptr<const prompts::AppPrompts>& prompt_set = turn_budget.prompts;
  // With a history limit of 0 there is nothing to compact for, so the function leaves before it
  // reads messages or calls the model.
  if (turn_budget.history_limit == 0) return std::optional<std::int64_t>();

  // This copy serves three times: it sets where reading starts, it is the text the new summary
  // builds on, and it is compared with the stored one before saving.
  auto summary = chat_store::load_session_summary(vault, session_id);
  if (!summary) return std::unexpected(turn_storage_error(summary.error()));
  // Only messages that the summary does not cover yet are read; -1 is the starting point when
  // there is no summary.
  auto read = chat_store::list_messages_after_ordinal(vault, session_id, std::nullopt,
                                                      *summary ? (*summary)->covered_ordinal : -1);
  if (!read) return std::unexpected(turn_storage_error(read.error()));
  // The loader answers each request with an empty list, so no image data is read for a summary.
  const TurnImageLoader no_images = [](std::string_view) {
    return std::expected<std::vector<chat::ChatImage>, ChatError>(std::vector<chat::ChatImage>{});
  };
  auto built = build_history_messages(*read, std::nullopt, no_images);
  if (!built) return std::unexpected(built.error());
  const std::vector<rag::HistoryEntry> entries = history_entries(std::move(*built));
  // The size serves as "not found", since no valid index can equal it.
  std::size_t last_user = entries.size();
  // The index is tested and then lowered, so an unsigned counter can run down to 0 without
  // wrapping: three entries are visited as 2, 1, 0, and an empty list not at all.
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (entries[i].message.role == chat::ChatRole::user) {
      last_user = i;
      break;
    }
  }
  // Without a user message there is no boundary, and with one at index 0 nothing stands before it.
  // For user, assistant, user, assistant the boundary is 2 and the work goes on.
  if (last_user == entries.size() || last_user == 0) return std::optional<std::int64_t>();

  // The second argument is the sum of what history cannot use: a prompt of 500 tokens, 1000 for
  // output and 300 for tools make 1800 to set against the window.
  const rag::HistoryBudgets budgets =
      rag::history_budgets(turn_budget.context_window, turn_budget.system_prompt_tokens +
                                                           turn_budget.reserved_output_tokens +
                                                           turn_budget.tool_definition_tokens);
  // Every summarising request brings its own id (derived from the session and its text).
  const rag::ModelCall round = silent_model_round(
      context, cancel,
      {std::string(session_id), prepared->chosen.provider, turn_budget.context_window,
       turn_budget.reserved_output_tokens, common::new_uuid_v4()});
  // The earlier summary goes in with the new entries; otherwise what it covers would be lost when
  // the new one replaces it.
  std::optional<std::string> previous;
  if (*summary) previous = (*summary)->summary;
  auto folded = summarize_history_in_batches(round, session_id, prompt_set->chat, previous, entries,
                                             last_user, budgets.batch, budgets.history);
  if (!folded) return std::unexpected(chat_failure("CHAT_COMPACTION_FAILED", true));

  // The model calls take time in which another run may have stored a summary, so it is read again
  // before it is overwritten.
  auto now = chat_store::load_session_summary(vault, session_id);
  if (!now) return std::unexpected(turn_storage_error(now.error()));
  // Presence is compared first, so the text and the ordinal are looked at only when both summaries
  // exist. A changed ordinal with the same text also counts as a change.
  const bool unchanged =
      now->has_value() == summary->has_value() &&
      (!now->has_value() || ((*now)->summary == (*summary)->summary &&
                             (*now)->covered_ordinal == (*summary)->covered_ordinal));
  // The new summary was built on the old state, so it is dropped and the stored one stays as it
  // is.
  if (!unchanged) return std::unexpected(chat_failure("CHAT_COMPACTION_FAILED"));
  auto saved =
      chat_store::save_session_summary(vault, session_id, folded->summary, folded->covered_ordinal);
  if (!saved) return std::unexpected(turn_storage_error(saved.error()));
  // The trace line is written only after the save succeeded, so it never reports a compaction that
  // was not stored.
  trace::append_decision_trace("history_compaction forced covered=" +
                               std::to_string(folded->covered_ordinal));
  return std::optional<std::int64_t>(folded->covered_ordinal);
}

}  // namespace lorvex::chat_turn
