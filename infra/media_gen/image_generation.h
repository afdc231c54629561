// One image generation job: the platform or an outside provider (or a local image server) makes
// the images, and the first of them is prepared for the chat (format, size bound, thumbnail, id
// and hash). Blocking.
#pragma once

#include <expected>
#include <string_view>

#include "infra/chat/images/chat_image_prep.h"
#include "infra/media_settings/generation_settings.h"

namespace lorvex::media {

// A preparation failure is Failed with "CHAT_IMAGE_UNSUPPORTED", "CHAT_IMAGE_TOO_LARGE" or
// "CHAT_IMAGE_INVALID".
std::expected<chat_images::PreparedChatImage, ImageGenError> run_image_generation(
    const ImageGenerationSettings& settings, std::string_view prompt);

}  // namespace lorvex::media
