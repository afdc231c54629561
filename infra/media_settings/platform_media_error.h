// The media failure that a platform call error becomes in the image and video platform jobs: a
// call still running or already done, an outcome the platform cannot tell, exhausted credit and an
// expired result each become Failed with their word; an unsupported request the unsupported
// model; a sign-in problem Unauthorized with no text; a read or network failure Failed
// ("network"); a result whose digest did not match Failed ("result_mismatch"); any other code
// Failed with the code itself.
#pragma once

#include <string>

#include "infra/media_settings/generation_settings.h"
#include "infra/platform_client/platform_client.h"

namespace lorvex::media {

// One of UnsupportedModel, Unauthorized or Failed, the kinds image and video failures share; the
// caller makes its ImageGenError or VideoGenError of it.
struct PlatformMediaFailure {
  MediaGenErrorKind kind = MediaGenErrorKind::Failed;
  std::string message;
  bool operator==(const PlatformMediaFailure&) const = default;
};

PlatformMediaFailure map_platform_media_error(platform_client::PlatformCallError error);

}  // namespace lorvex::media
