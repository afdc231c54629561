// Thinking levels of the active chat model; see the header.
#include "gui/chat/thinking_levels.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "gui/chat/chat_error_map.h"
#include "gui/command_family.h"
#include "gui/vault_access.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/chat/store/message_reads.h"
#include "infra/config/config_enums.h"
#include "infra/platform_client/platform_catalog.h"
#include "infra/platform_client/platform_session.h"
#include "infra/prompts/thinking_dialect.h"
#include "infra/prompts/thinking_effort.h"
#include "infra/providers/provider_record.h"

namespace lorvex::gui {
namespace {

using config::ThinkingEffort;
using nlohmann::json;

// The platform's catalogue item of the chat model: fetched anew when `refresh` is on, else from
// the client's catalogue cache; none for any failure.
std::optional<platform_client::AccountCatalogItem> find_platform_chat_item(
    bool refresh, std::string_view model, const platform_client::SharedPlatformClient& account) {
  // Having no connected account is an ordinary state; it must be ruled out before `account` is
  // dereferenced below.
  if (!account) return std::nullopt;
  if (refresh) {
    auto items = platform_client::fetch_platform_catalog(*account, true);
    if (!items) return std::nullopt;
    // The fetched list mixes operations, so both the operation and the id have to match; the first
    // match is taken.
    for (const auto& item : *items) {
      if (item.operation == "chat" && item.catalog_id == model) return item;
    }
    return std::nullopt;
  }
  auto item = platform_client::cached_platform_catalog(*account, "chat", model);
  // Two layers are opened: the lookup itself may fail, or it may succeed without finding an item.
  // Both count as no item.
  if (!item || !*item) return std::nullopt;
  return **item;
}

ThinkingLevels empty_platform_levels() { return ThinkingLevels{}; }

// The catalogue item is settled first and the session second. Without a usable item the function
// returns before touching the session, so a missing or broken catalogue never rewrites a stored
// effort.
std::expected<ThinkingLevels, CommandError> platform_thinking_levels(
    vault::Vault& vault, const providers::ProviderRecord& provider,
    const std::optional<std::string>& session_id, bool refresh) {
  const auto item = find_platform_chat_item(refresh, provider.model_name,
                                            platform_client::current_platform_session());
  if (!item || item->thinking_levels.empty() || !item->thinking_default) {
    return empty_platform_levels();
  }
  const auto& levels = item->thinking_levels;
  const ThinkingEffort fallback = *item->thinking_default;
  // The default has to be one of the offered levels, because it becomes both the answer and the
  // value written to sessions. Levels low, medium, high with default off give the empty answer.
  if (std::find(levels.begin(), levels.end(), fallback) == levels.end()) {
    return empty_platform_levels();
  }
  ThinkingLevels out;
  out.levels = levels;
  out.default_effort = fallback;
  out.managed = true;
  out.effective_effort = fallback;
  if (!session_id) return out;
  auto session = chat_store::load_chat_session_with_messages(vault, *session_id);
  if (!session) return out;  // an unreadable session is no error here
  const auto stored = session->first.scope.thinking_effort;
  // A session without a stored effort simply follows the default; nothing is written and `reset`
  // stays false.
  if (!stored) return out;
  if (std::find(levels.begin(), levels.end(), *stored) != levels.end()) {
    out.effective_effort = stored;
    return out;
  }
  // The catalogue no longer offers the stored effort: the session follows the default.
  chat_store::ChatSessionScope scope = session->first.scope;
  // The change is made on a copy of the whole scope, so the session's other settings are handed
  // back unchanged. With levels low, medium, high, default medium and a stored max, the session is
  // saved with medium and this answer has `reset` true; the next call finds medium among the
  // levels and reports false.
  scope.thinking_effort = fallback;
  auto updated = chat_store::update_chat_session(vault, *session_id, std::nullopt, scope);
  // Unlike a failed read, a failed write is an error: otherwise the answer would announce a reset
  // that was not stored.
  if (!updated) return std::unexpected(map_chat_store_error(updated.error()));
  out.reset = true;
  return out;
}

// Vault, configuration and provider are obtained in that order and the first failure is returned;
// the provider is read from the vault, so the vault must come first. Only the platform branch uses
// `sessionId` and `refresh`.
CommandResult chat_thinking_levels(CommandContext& ctx, const args::chat_thinking_levels& args) {
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  auto provider = chat::load_chat_provider(**vault);
  if (!provider) return std::unexpected(map_chat_store_error(provider.error()));
  const ThinkingEffort configured = config->provider.thinking_default;

  ThinkingLevels out;
  // The load succeeded but found no provider, which means the local engine. It knows only off and
  // on, so a configured effort other than off, such as high, is reported as on.
  if (!*provider) {
    out.levels = {ThinkingEffort::Off, ThinkingEffort::On};
    out.default_effort =
        configured == ThinkingEffort::Off ? ThinkingEffort::Off : ThinkingEffort::On;
    return thinking_levels_json(out);
  }
  const providers::ProviderRecord& record = **provider;
  if (record.provider_type == providers::kProviderPlatform) {
    auto levels =
        platform_thinking_levels(**vault, record, args.sessionId, args.refresh.value_or(false));
    if (!levels) return std::unexpected(std::move(levels.error()));
    return thinking_levels_json(*levels);
  }
  // An effort stored with the provider takes precedence over the configured default.
  const ThinkingEffort wanted = record.thinking_effort.value_or(configured);
  const auto profile = prompts::thinking_levels_for_model(
      record.thinking_protocol, record.endpoint.value_or(""), record.model_name);
  if (profile) {
    out.levels = profile->levels;
    // The wanted effort is fitted to what the dialect offers: a stored max against off, low,
    // medium, high comes out as high.
    out.default_effort = prompts::effective_thinking_effort(profile->levels, wanted);
  } else {
    // With no known dialect there is nothing to fit to: the levels stay empty and the wanted
    // effort is reported unchanged.
    out.default_effort = wanted;
  }
  return thinking_levels_json(out);
}

}  // namespace

// Levels keep the order they were given in. `effectiveEffort` is null for the local engine, remote
// providers and the empty platform answer, since only a usable catalogue item sets it in
// `chat_thinking_levels`.
json thinking_levels_json(const ThinkingLevels& l) {
  json levels = json::array();
  for (const auto e : l.levels) levels.push_back(config::thinking_effort_word(e));
  return json{{"levels", std::move(levels)},
              {"defaultEffort", config::thinking_effort_word(l.default_effort)},
              {"managed", l.managed},
              {"effectiveEffort", l.effective_effort
                                      ? json(config::thinking_effort_word(*l.effective_effort))
                                      : json(nullptr)},
              {"reset", l.reset}};
}

const CommandHandler chat_thinking_levels_handler = command_handler<chat_thinking_levels>();

}  // namespace lorvex::gui
