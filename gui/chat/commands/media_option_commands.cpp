// The image and video option commands of the model settings: the option documents of the
// built-in tables (`model_image_options`, `model_video_options`), the checkpoints a local image
// engine offers (`model_image_local_models`), and the options stored on a provider configuration
// (`model_set_provider_image_options`, `model_set_provider_video_options`).
//
// None of them takes the vault access gate. The option saves check everything before their one
// update statement, so a refused call leaves the row as it was; they change no setting, rebuild
// nothing and announce nothing. A key typed in the form (or the stored key of an image
// configuration) goes only into the local engine's request and is wiped after it.
#include <nlohmann/json.hpp>

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "gui/chat/chat_error_map.h"
#include "gui/chat/commands/provider_activation.h"
#include "gui/command_family.h"
#include "gui/vault_access.h"
#include "infra/media_settings/media_options.h"
#include "infra/platform/secret_store.h"
#include "infra/providers/provider_store.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using providers::ProviderRecord;

CommandError media_option_refused() { return invalid_input_error("error.invalid_input"); }

// The stored configuration of that model type, or the refusal.
std::expected<ProviderRecord, CommandError> media_config(vault::Vault& vault, std::string_view key,
                                                         std::string_view model_type) {
  auto row = providers::get_provider_config(vault, key);
  if (!row) return std::unexpected(map_chat_store_error(row.error()));
  if (!*row || (*row)->model_type != model_type) return std::unexpected(media_option_refused());
  return std::move(**row);
}

CommandResult model_image_options(CommandContext&, const args::model_image_options&) {
  return media::image_options_document();
}

CommandResult model_video_options(CommandContext&, const args::model_video_options&) {
  return media::video_options_document();
}

// The key of a stored image configuration; every failure is no key.
std::string stored_image_key(const AppState& state, const std::string& stored_id) {
  auto vault = current_vault(*state.vault_slot);
  if (!vault) return {};
  auto row = providers::get_provider_config(*vault, stored_id);
  if (!row || !*row || (*row)->model_type != "image") return {};
  auto key = state.secrets->get(platform::kProviderSecretService, stored_id);
  return key ? std::move(*key) : std::string();
}

CommandResult model_image_local_models(CommandContext& ctx,
                                       const args::model_image_local_models& args) {
  std::string key(helpers::trim_white_space(args.apiKey));
  if (key.empty() && args.storedId) key = stored_image_key(ctx.state, *args.storedId);
  auto names = media::list_local_image_models(args.providerId, args.endpoint, key);
  helpers::wipe_string_capacity(key);
  if (!names) {
    switch (names.error()) {
      case media::LocalModelsFailure::invalid_input:
        return std::unexpected(media_option_refused());
      case media::LocalModelsFailure::unauthorized:
        return std::unexpected(map_chat_error("CHAT_PROVIDER_AUTH_FAILED", false));
      case media::LocalModelsFailure::provider_error:
        return std::unexpected(map_chat_error("CHAT_PROVIDER_ERROR", true));
    }
  }
  return json(*names);
}

CommandResult model_set_provider_image_options(CommandContext& ctx,
                                               const args::model_set_provider_image_options& args) {
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto config = media_config(**vault, args.providerId, "image");
  if (!config) return std::unexpected(std::move(config.error()));
  const media::ImageOptionRequest request{args.aspectRatio, args.size, args.imageProvider,
                                          args.template_};
  std::optional<media::StoredImageOptions> values;
  if (config->provider_type == providers::kProviderPlatform) {
    if (auto item = require_platform_catalog_item(*config); !item) {
      return std::unexpected(std::move(item.error()));
    }
    values = media::platform_image_options(request);
  } else {
    values = media::provider_image_options(*config, request);
  }
  if (!values) return std::unexpected(media_option_refused());
  auto saved = providers::save_provider_image_options(**vault, args.providerId,
                                                      values->aspect_ratio, values->size,
                                                      values->image_provider, values->workflow);
  if (!saved) return std::unexpected(map_chat_store_error(saved.error()));
  return json(nullptr);
}

CommandResult model_set_provider_video_options(CommandContext& ctx,
                                               const args::model_set_provider_video_options& args) {
  std::optional<std::uint32_t> duration;
  if (args.duration) {
    if (*args.duration < 0 || *args.duration > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(media_option_refused());
    }
    duration = static_cast<std::uint32_t>(*args.duration);
  }
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto config = media_config(**vault, args.providerId, "video");
  if (!config) return std::unexpected(std::move(config.error()));
  const media::VideoOptionRequest request{args.aspectRatio, args.resolution, args.videoProvider,
                                          duration,         args.audio,      args.template_};
  std::optional<media::StoredVideoOptions> values;
  if (config->provider_type == providers::kProviderPlatform) {
    auto item = require_platform_catalog_item(*config);
    if (!item) return std::unexpected(std::move(item.error()));
    values = media::platform_video_options(request, item->video_max_duration_seconds);
  } else {
    values = media::provider_video_options(*config, request);
  }
  if (!values) return std::unexpected(media_option_refused());
  auto saved = providers::save_provider_video_options(
      **vault, args.providerId, values->video_provider, values->aspect_ratio, values->resolution,
      values->duration, values->audio, values->template_text);
  if (!saved) return std::unexpected(map_chat_store_error(saved.error()));
  return json(nullptr);
}

}  // namespace

const CommandHandler model_image_options_handler = command_handler<model_image_options>();
const CommandHandler model_video_options_handler = command_handler<model_video_options>();
const CommandHandler model_image_local_models_handler = command_handler<model_image_local_models>();
const CommandHandler model_set_provider_image_options_handler =
    command_handler<model_set_provider_image_options>();
const CommandHandler model_set_provider_video_options_handler =
    command_handler<model_set_provider_video_options>();

}  // namespace lorvex::gui
