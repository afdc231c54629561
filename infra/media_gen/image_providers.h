// Image generation through an outside image service (an images-generation endpoint in the style
// of the OpenAI images API, or the Gemini interactions API) or an image server on the user's own
// machine or network (Stable Diffusion WebUI's txt2img, ComfyUI's prompt queue). The built-in
// provider table says which dialect a provider speaks. Blocking; every exchange goes through
// `provider_request` with its own time limit and reply cap.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "infra/media_gen/media_http.h"
#include "infra/media_settings/generation_settings.h"
#include "infra/media_settings/image_models.h"

namespace lorvex::media {

// The images the service returned, in its order.
std::expected<std::vector<GeneratedImage>, ImageGenError> call_image_provider(
    const ImageGenerationSettings& settings, std::string_view prompt);

// Who may serve a result file of an images-generation provider.
MediaUrlPolicy image_result_policy(const ImageProvider& provider);

// ComfyUI pieces, exposed for their tests. (Stored templates are checked when they are saved:
// infra/media_settings/image_template.h.)
void fill_workflow_placeholders(nlohmann::json& value, std::string_view prompt,
                                std::string_view checkpoint, std::uint64_t seed,
                                std::uint32_t width, std::uint32_t height);
struct ComfyOutputImage {
  std::string filename;
  std::string subfolder;
  std::string type;
  bool operator==(const ComfyOutputImage&) const = default;
};
std::optional<ComfyOutputImage> first_comfy_output_image(const nlohmann::json& entry);
std::string comfy_execution_error_message(const nlohmann::json& entry);

}  // namespace lorvex::media
