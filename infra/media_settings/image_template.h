// The request templates a local image engine accepts with its options: a Stable Diffusion WebUI
// takes a JSON object of extra request members; a ComfyUI server takes a whole workflow, a JSON
// object of nodes (each an object with a string "class_type") naming "{{prompt}}" where the
// prompt goes.
#pragma once

#include <cstddef>
#include <string_view>

#include "infra/media_settings/image_models.h"

namespace lorvex::media {

inline constexpr std::size_t kSdWebuiTemplateMaxBytes = 65536;
inline constexpr std::size_t kComfyuiTemplateMaxBytes = 524288;
inline constexpr std::string_view kPromptPlaceholder = "{{prompt}}";

// Whether the (trimmed) template may be stored for the provider: false for every provider that
// is not a local engine.
bool check_image_template(const ImageProvider& provider, std::string_view text);

}  // namespace lorvex::media
