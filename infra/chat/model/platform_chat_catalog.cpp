// The session-backed chat catalogue; it keeps no state (the cache lives on the client).
#include "infra/chat/model/platform_chat_catalog.h"

#include "infra/platform_client/platform_catalog.h"
#include "infra/platform_client/platform_session.h"

namespace lorvex::chat {

bool SessionPlatformChatCatalog::connected() const {
  // Tells only that the slot holds a client. The credential is not tried, so `chat_vision` can
  // still fail while this is true.
  return platform_client::current_platform_session() != nullptr;
}

std::expected<std::optional<bool>, std::string> SessionPlatformChatCatalog::chat_vision(
    std::string_view catalog_id) const {
  auto client = platform_client::current_platform_session();
  if (!client) return std::unexpected(std::string("CHAT_PLATFORM_NOT_CONNECTED"));
  auto item = platform_client::cached_platform_catalog(*client, "chat", catalog_id);
  if (!item) return std::unexpected(item.error().code);
  // An unlisted id is not an error: the empty value keeps it apart from a listed model without
  // vision, which gives false.
  if (!*item) return std::optional<bool>();
  return std::optional<bool>((*item)->capabilities.vision);
}

}  // namespace lorvex::chat
