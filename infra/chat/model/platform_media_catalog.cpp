// The session-backed media catalogue; it keeps no state (the cache lives on the client).
#include "infra/chat/model/platform_media_catalog.h"

#include <algorithm>
#include <limits>

#include "infra/platform_client/platform_catalog.h"
#include "infra/platform_client/platform_session.h"

namespace lorvex::chat {

// Asks the connected session's client for its cached catalogue entry and turns the three outcomes
// into an error code, an empty optional or a filled item.
std::expected<std::optional<media::PlatformMediaItem>, std::string>
SessionPlatformMediaCatalog::lookup(std::string_view operation, std::string_view model) const {
  auto client = platform_client::current_platform_session();
  if (!client) return std::unexpected(std::string("CHAT_PLATFORM_NOT_CONNECTED"));
  auto item = platform_client::cached_platform_catalog(*client, operation, model);
  if (!item) return std::unexpected(item.error().code);
  if (!*item) return std::optional<media::PlatformMediaItem>();
  media::PlatformMediaItem out;
  // The clamp comes before the narrowing cast, which would otherwise keep just the low 32 bits:
  // 4294967296 seconds would become 0, while the clamp yields 4294967295.
  if (const std::uint64_t seconds = (*item)->video_max_duration_seconds; seconds != 0) {
    out.video_max_duration_seconds = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
  }
  return std::optional<media::PlatformMediaItem>(out);
}

}  // namespace lorvex::chat
