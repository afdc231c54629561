// See vision_route.h. A platform provider reads images itself only when a platform account is
// connected and the platform's chat catalogue entry for its model name has the vision
// capability (providers::is_usable_vision_provider); its own vision flag is not consulted.
#include "gui/chat/vision_route.h"

#include "gui/chat/chat_error_map.h"
#include "gui/vault_access.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/providers/vision_provider.h"

namespace lorvex::gui {

std::expected<VisionRoute, CommandError> resolve_vision_route(
    const common::SecretReader& secrets, vault::Vault& vault,
    const std::optional<providers::ProviderRecord>& chat_provider) {
  if (!chat_provider) return VisionRoute{"none", std::nullopt};
  const providers::ProviderRecord& chat = *chat_provider;
  const bool direct = chat.provider_type == providers::kProviderPlatform
                          ? providers::is_usable_vision_provider(secrets, chat)
                          : chat.supports_vision;
  if (direct) return VisionRoute{"direct", chat.name};
  auto reader = providers::resolve_chat_provider(vault, secrets, chat);
  if (!reader) return std::unexpected(map_chat_store_error(reader.error()));
  if (!*reader) return VisionRoute{"none", std::nullopt};
  return VisionRoute{"ocr", (*reader)->name};
}

std::expected<bool, CommandError> chat_accepts_images(const AppState& state) {
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto provider = chat::load_chat_provider(**vault);
  if (!provider) return std::unexpected(map_chat_store_error(provider.error()));
  auto route = resolve_vision_route(*state.secrets, **vault, *provider);
  if (!route) return std::unexpected(std::move(route.error()));
  return route->mode != "none";
}

}  // namespace lorvex::gui
