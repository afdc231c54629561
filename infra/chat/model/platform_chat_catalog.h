// The platform's chat catalogue as the vision check of the provider store reads it: the
// connected account's client from the session slot and its cached model catalogue (fetched when
// older than 30 seconds). The programs install it with `providers::install_platform_chat_catalog`.
#pragma once

#include "infra/providers/vision_provider.h"

namespace lorvex::chat {

class SessionPlatformChatCatalog final : public providers::PlatformChatCatalog {
 public:
  bool connected() const override;
  // The "vision" capability of the "chat" entry with that catalogue id; none without such an
  // entry; the failure's code when the catalogue cannot be read or no account is connected.
  std::expected<std::optional<bool>, std::string> chat_vision(
      std::string_view catalog_id) const override;
};

}  // namespace lorvex::chat
