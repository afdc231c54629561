// The image request template check; see image_template.h.
#include "infra/media_settings/image_template.h"

#include <nlohmann/json.hpp>

namespace lorvex::media {

// The cheap tests on the raw text come before the parse, so an oversized template is never parsed.
// The prompt marker may stand anywhere in a workflow, even outside a node's inputs.
bool check_image_template(const ImageProvider& provider, std::string_view text) {
  const bool webui = provider.api.style == ImageApiStyle::sd_webui;
  const bool comfy = provider.api.style == ImageApiStyle::comfyui;
  if (!webui && !comfy) return false;
  if (text.size() > (webui ? kSdWebuiTemplateMaxBytes : kComfyuiTemplateMaxBytes)) return false;
  if (comfy && text.find(kPromptPlaceholder) == std::string_view::npos) return false;
  // With exceptions off, malformed text gives a discarded value, which the object test below
  // refuses.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return false;
  if (webui) return true;
  for (const auto& [name, node] : parsed.items()) {
    if (!node.is_object()) return false;
    auto type = node.find("class_type");
    if (type == node.end() || !type->is_string()) return false;
  }
  return true;
}

}  // namespace lorvex::media
