// Image generation run; see image_generation.h.
#include "infra/media_gen/image_generation.h"

#include <span>

#include "infra/chat/images/generated_image_prep.h"
#include "infra/media_gen/image_providers.h"
#include "infra/media_gen/platform_media.h"

namespace lorvex::media {

// Gets the images from the platform job or the provider call, prepares the first one for the chat
// and turns a preparation failure into a Failed error with a code.
std::expected<chat_images::PreparedChatImage, ImageGenError> run_image_generation(
    const ImageGenerationSettings& settings, std::string_view prompt) {
  auto images = settings.platform ? run_platform_image_job(settings, prompt)
                                  : call_image_provider(settings, prompt);
  if (!images) return std::unexpected(images.error());
  // A job that succeeds without an image is reported as Blocked; the check also keeps front()
  // below valid.
  if (images->empty()) return std::unexpected(ImageGenError{MediaGenErrorKind::Blocked, {}});
  // Refers into `images`, which must live until the preparation is done. Further images are
  // dropped.
  const std::string& bytes = images->front().bytes;
  auto prepared = chat_images::prepare_generated_image(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!prepared) {
    // Stands for each kind of failure other than the two tested below.
    std::string_view code = "CHAT_IMAGE_INVALID";
    if (prepared.error() == chat_images::ChatImageErrorKind::unsupported) {
      code = "CHAT_IMAGE_UNSUPPORTED";
    } else if (prepared.error() == chat_images::ChatImageErrorKind::too_large) {
      code = "CHAT_IMAGE_TOO_LARGE";
    }
    return std::unexpected(ImageGenError{MediaGenErrorKind::Failed, std::string(code)});
  }
  return std::move(*prepared);
}

}  // namespace lorvex::media
