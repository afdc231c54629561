// The platform's media catalogue as the image and video generation settings read it: the
// connected account's client from the session slot and its cached model catalogue (fetched when
// older than 30 seconds). The chat turn passes it to the settings while an account is connected.
#pragma once

#include "infra/media_settings/generation_settings.h"

namespace lorvex::chat {

class SessionPlatformMediaCatalog final : public media::PlatformMediaCatalog {
 public:
  // The entry of that operation ("image_generate", "video_generate") whose catalogue id is the
  // model; none without such an entry; the failure's code when the catalogue cannot be read or
  // no account is connected. A maximum video duration of 0 (or none) stays absent.
  std::expected<std::optional<media::PlatformMediaItem>, std::string> lookup(
      std::string_view operation, std::string_view model) const override;
};

}  // namespace lorvex::chat
