// The model commands the chat page reads; see the header.
//
// None of them takes the vault access gate: they read and switch provider rows through the
// vault's own connection lock, one statement (or one transaction) at a time. The activation
// rolls the rows back when the configuration that follows the active chat provider cannot be
// saved, so rows and config.toml never disagree about the active chat provider.
#include "gui/chat/commands/model_provider_commands.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/chat/chat_error_map.h"
#include "gui/chat/chat_services.h"
#include "gui/chat/commands/provider_activation.h"
#include "gui/chat/vision_route.h"
#include "gui/command_family.h"
#include "gui/vault_access.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_save.h"
#include "infra/decision/decision_status.h"
#include "infra/i18n/message_keys.h"
#include "infra/platform/secret_store.h"
#include "infra/platform_client/platform_session.h"
#include "infra/providers/provider_store.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using providers::ProviderRecord;

// An absent value becomes an explicit null, so the key stays in the record either way. Both
// branches are wrapped in json because the conditional operator needs one common type.
template <class T>
json provider_optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Lists the stored providers, narrowed to one model type when the argument names one. A missing or
// blank type lists the rows of every type, and no matching rows answers an empty array, not an
// error.
CommandResult model_list_providers(CommandContext& ctx, const args::model_list_providers& args) {
  const std::optional<std::string>& model_type = args.modelType;
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  std::expected<std::vector<ProviderRecord>, vault::VaultError> rows;
  // Trimming decides only whether a filter was given: two blanks fall through to the full list,
  // while " chat" goes to the query with its blank.
  if (model_type && !helpers::trim_white_space(*model_type).empty()) {
    // The type matches exactly: a value with blanks around it matches no row.
    rows = providers::list_provider_configs_by_type(**vault, *model_type);
  } else {
    rows = providers::list_provider_configs(**vault);
  }
  if (!rows) return std::unexpected(map_vault_error(rows.error()));
  json out = json::array();
  for (const auto& row : *rows) out.push_back(provider_record_json(row));
  return out;
}

// The switch itself is done by activate_provider; this command adds the JSON form of the row it
// returns. The platform activations end in the same call, so a change there reaches them too.
CommandResult model_activate_provider(CommandContext& ctx,
                                      const args::model_activate_provider& args) {
  auto row = activate_provider(ctx.state, args.providerId);
  if (!row) return std::unexpected(std::move(row.error()));
  return provider_record_json(*row);
}

// Three steps lead to the route and each may refuse: an open vault, the chat provider read from
// it, then the route resolved from the secrets, the vault and that provider.
CommandResult chat_vision_route(CommandContext& ctx, const args::chat_vision_route&) {
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto provider = chat::load_chat_provider(**vault);
  if (!provider) return std::unexpected(map_chat_store_error(provider.error()));
  auto route = resolve_vision_route(*ctx.state.secrets, **vault, *provider);
  if (!route) return std::unexpected(std::move(route.error()));
  // Both keys are present in the answer; provider is null when the route names none.
  return json{{"mode", route->mode},
              {"provider", route->provider ? json(*route->provider) : json(nullptr)}};
}

CommandResult decision_get_status(CommandContext& ctx, const args::decision_get_status&) {
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  // No open vault is demanded here, unlike in the listing: the handle is not checked before its
  // pointer is passed on. It has to stay in scope until the status is read, since the callee gets
  // the bare pointer.
  auto vault = current_vault(*ctx.state.vault_slot);
  const decision::DecisionStatus status =
      decision::read_decision_status(*config, *ctx.state.secrets, vault.get(),
                                     platform_client::current_platform_session() != nullptr);
  json out = json::object();
  out["model"] = status.model;
  out["minScore"] = status.min_score;
  // One flag answers two keys, so gteAvailable and rerankAvailable cannot differ.
  out["gteAvailable"] = status.rerank_judge_available;
  out["rerankAvailable"] = status.rerank_judge_available;
  out["devazuvuLocalAvailable"] = status.local_model_present;
  out["llmAvailable"] = false;
  out["hasZazKey"] = status.has_zaz_key;
  out["hasDevazuvuKey"] = status.has_devazuvu_key;
  out["agentRoutingAvailable"] = status.agent_routing_available;
  return out;
}

}  // namespace

// Builds the record key by key. The spelling is mixed (provider_type and is_active beside
// modelType and supportsVision), and the key names are what the page receives, so renaming one to
// match its neighbours changes the answer.
json provider_record_json(const ProviderRecord& r) {
  json out = json::object();
  out["id"] = r.id;
  out["name"] = r.name;
  out["provider_type"] = r.provider_type;
  out["endpoint"] = provider_optional_json(r.endpoint);
  out["model_name"] = r.model_name;
  out["is_active"] = r.is_active;
  out["supportsVision"] = r.supports_vision;
  // The effort is an enum and goes out as its word; an unset effort is null.
  out["thinkingEffort"] =
      r.thinking_effort ? json(config::thinking_effort_word(*r.thinking_effort)) : json(nullptr);
  out["thinkingProtocol"] = r.thinking_protocol;
  out["modelType"] = r.model_type;
  out["dimensions"] = provider_optional_json(r.dimensions);
  out["imageAspectRatio"] = provider_optional_json(r.image_aspect_ratio);
  out["imageSize"] = provider_optional_json(r.image_size);
  out["imageProvider"] = provider_optional_json(r.image_provider);
  out["imageWorkflow"] = provider_optional_json(r.image_workflow);
  out["videoProvider"] = provider_optional_json(r.video_provider);
  out["videoAspectRatio"] = provider_optional_json(r.video_aspect_ratio);
  out["videoResolution"] = provider_optional_json(r.video_resolution);
  out["videoDuration"] = provider_optional_json(r.video_duration);
  out["videoAudio"] = provider_optional_json(r.video_audio);
  out["videoTemplate"] = provider_optional_json(r.video_template);
  out["created_at"] = r.created_at;
  out["updated_at"] = r.updated_at;
  return out;
}

// A failed worker of these commands answers IO_ERROR.
const CommandHandler model_list_providers_handler = command_handler<model_list_providers>();
const CommandHandler model_activate_provider_handler = command_handler<model_activate_provider>();
const CommandHandler chat_vision_route_handler = command_handler<chat_vision_route>();
const CommandHandler decision_get_status_handler = command_handler<decision_get_status>();

}  // namespace lorvex::gui
