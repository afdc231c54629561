// Compaction and context preview; see the header.
//
// The compaction holds the session's reservation in the chat scheduler while the model writes
// the summary, so no turn of the session starts meanwhile; the reservation is a scoped value,
// released on every way out. The forced compaction itself stores the summary only when the
// stored one is still the one it started from. The preview writes nothing, reserves nothing and
// calls no model: every count is the token estimate, over the messages after the stored summary.
#include "gui/chat/commands/context_commands.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "core/rag/budget.h"
#include "gui/chat/chat_error_map.h"
#include "gui/chat/chat_session_control.h"
#include "gui/chat/local_chat_model_gate.h"
#include "gui/command_family.h"
#include "gui/vault_access.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/turn/chat_turn.h"
#include "infra/chat/turn/history_messages.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

CommandError chat_error_record(const chat::ChatError& error) {
  return map_chat_error(error.code, error.retryable);
}

// A storage failure of the preview's reads: the store's own code, else CHAT_STORAGE_FAILED.
CommandError preview_storage_error(const vault::VaultError& error) {
  return map_chat_error(chat_store::chat_storage_error(error).code, false);
}

CommandResult chat_compact_session(CommandContext& ctx, const args::chat_compact_session& args) {
  const std::string& session_id = args.sessionId;
  auto bundle = require_chat_services(ctx.state);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto provider = chat::load_chat_provider(**vault);
  if (!provider) return std::unexpected(map_chat_store_error(provider.error()));
  auto context = chat_turn_context(**bundle, *vault);
  // Without a remote provider the local model must be ready before the session is reserved.
  if (!*provider) {
    if (auto ready = ensure_local_chat_model_ready(ctx.state.config_file_in_use, false); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
    auto budget = chat_turn::chat_turn_budget(*context, session_id, true);
    if (!budget && budget.error().code == "CHAT_LOCAL_MODEL_NOT_READY") {
      return std::unexpected(chat_error_record(budget.error()));
    }
  }
  auto control = chat_session_control(*ctx.state.runtime);
  if (!control) return std::unexpected(scheduler_not_ready_error());
  auto reservation = ChatSessionReservation::take(std::move(control), session_id);
  if (!reservation) return std::unexpected(map_chat_error("CHAT_SESSION_BUSY", false));
  // Registered nowhere: a running compaction is not cancelled.
  const std::atomic<bool> cancel{false};
  auto outcome = chat_turn::force_compact_session(*context, session_id, &cancel);
  reservation.reset();
  if (!outcome) return std::unexpected(chat_error_record(outcome.error()));
  json out{{"compacted", outcome->has_value()}};
  if (*outcome) out["coveredOrdinal"] = **outcome;
  return out;
}

CommandResult chat_context_preview(CommandContext& ctx, const args::chat_context_preview& args) {
  const std::string& session_id = args.sessionId;
  const std::string& draft = args.draft;
  auto bundle = require_chat_services(ctx.state);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto context = chat_turn_context(**bundle, *vault);
  auto budget = chat_turn::chat_turn_budget(*context, session_id, false);
  if (!budget) return std::unexpected(chat_error_record(budget.error()));
  auto summary = chat_store::load_session_summary(**vault, session_id);
  if (!summary) return std::unexpected(preview_storage_error(summary.error()));

  // The history entries a turn would build: the older messages beyond the window, then the
  // recent ones it would send.
  const std::size_t limit = static_cast<std::size_t>(2 * budget->history_limit);
  std::vector<chat_turn::OrdinalMessage> older;
  std::vector<chat_turn::OrdinalMessage> recent;
  if (limit > 0) {
    auto read = chat_store::list_messages_after_ordinal(
        **vault, session_id, std::nullopt, *summary ? (*summary)->covered_ordinal : -1);
    if (!read) return std::unexpected(preview_storage_error(read.error()));
    auto [older_records, recent_records] = chat_turn::take_last_messages(std::move(*read), limit);
    const chat_turn::TurnImageLoader no_images = [](std::string_view) {
      return std::expected<std::vector<chat::ChatImage>, chat::ChatError>(
          std::vector<chat::ChatImage>{});
    };
    auto older_built = chat_turn::build_history_messages(older_records, std::nullopt, no_images);
    if (!older_built) return std::unexpected(chat_error_record(older_built.error()));
    auto recent_built = chat_turn::build_history_messages(recent_records, std::nullopt, no_images);
    if (!recent_built) return std::unexpected(chat_error_record(recent_built.error()));
    older = std::move(*older_built);
    recent = std::move(*recent_built);
  }

  std::uint64_t summary_tokens = 0;
  bool summary_present = false;
  if (*summary) {
    const std::string_view trimmed = helpers::trim_white_space((*summary)->summary);
    if (!trimmed.empty()) {
      summary_present = true;
      summary_tokens = rag::estimate_tokens(budget->prompts->chat.history_milestone_header + "\n" +
                                            std::string(trimmed));
    }
  }
  std::uint64_t history_tokens = 0;
  for (const auto& [ordinal, message] : recent)
    history_tokens += rag::estimate_tokens(message.content);
  const std::uint64_t draft_tokens = rag::estimate_tokens(draft);
  const std::uint64_t used = budget->system_prompt_tokens + budget->tool_definition_tokens +
                             summary_tokens + history_tokens + draft_tokens;

  // Everything before the last user entry is what a compaction would fold.
  std::size_t foldable = 0;
  const std::size_t total = older.size() + recent.size();
  for (std::size_t i = total; i-- > 0;) {
    const auto& entry = i < older.size() ? older[i].second : recent[i - older.size()].second;
    if (entry.role == chat::ChatRole::user) {
      foldable = i;
      break;
    }
  }

  json parts = json::array();
  parts.push_back({{"id", "system"}, {"tokens", budget->system_prompt_tokens}});
  parts.push_back({{"id", "tools"}, {"tokens", budget->tool_definition_tokens}});
  parts.push_back({{"id", "summary"}, {"tokens", summary_tokens}, {"present", summary_present}});
  parts.push_back({{"id", "history"}, {"tokens", history_tokens}, {"messages", recent.size()}});
  parts.push_back({{"id", "draft"}, {"tokens", draft_tokens}});
  return json{{"windowTokens", budget->context_window},
              {"reservedOutputTokens", budget->reserved_output_tokens},
              {"usedTokens", used},
              {"percent", context_percent(used, budget->context_window)},
              {"parts", std::move(parts)},
              {"compactable", foldable > 0},
              {"foldableCompleteMessages", foldable}};
}

}  // namespace

std::expected<std::shared_ptr<const ChatServices>, CommandError> require_chat_services(
    const AppState& state) {
  if (auto vault = require_open_vault(*state.vault_slot); !vault) {
    return std::unexpected(std::move(vault.error()));
  }
  auto bundle = state.runtime->current_chat_services();
  if (!bundle) return std::unexpected(io_error_record());
  return bundle;
}

std::uint64_t context_percent(std::uint64_t used, std::uint64_t window) {
  const std::uint64_t w = window == 0 ? 1 : window;
  return std::min<std::uint64_t>((used * 100 + w / 2) / w, 100);
}

const CommandHandler chat_compact_session_handler = command_handler<chat_compact_session>();
const CommandHandler chat_context_preview_handler =
    command_handler<chat_context_preview>(i18n::keys::backend::error::ipc_worker_failed_9a97bf8bbb);

}  // namespace lorvex::gui
