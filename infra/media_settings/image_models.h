// The built-in image providers and models: which aspect ratios and size presets each model takes,
// how the generator derives the pixel size, which request style each provider speaks, and the
// lookup of the provider and model that stored settings name. The table is a constant of the
// program; texts are compared byte for byte. Platform image models are not here: they come from
// the platform's own model catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "infra/media_settings/media_endpoint.h"

namespace lorvex::media {

// How the generator derives the request size from an aspect ratio and a size preset.
namespace size_rule {
struct Labels {};  // ratio and preset stay labels
struct PixelRange {
  std::uint32_t min_pixels;
  std::uint32_t max_pixels;
  std::optional<std::uint32_t> longest_edge;
};
struct FixedSize {
  std::string_view aspect_ratio;
  std::string_view size;  // "WxH"
};
struct FixedSizes {
  std::span<const FixedSize> sizes;  // only these ratios have a size
};
struct LowerCaseLabels {};  // the ratio, and the preset in lower case
struct Step {
  std::uint32_t step;  // the preset is a square's edge; both edges become multiples of `step`
};
}  // namespace size_rule

using ImageSizeRule = std::variant<size_rule::Labels, size_rule::PixelRange, size_rule::FixedSizes,
                                   size_rule::LowerCaseLabels, size_rule::Step>;

struct ImageModel {
  std::string_view id;  // empty: a local engine's any-model record
  ImageSizeRule size_rule;
  std::span<const std::string_view> aspect_ratios;
  std::span<const std::string_view> size_presets;  // never empty; the first is the default
};

enum class ImageApiStyle { openai_compatible, gemini, sd_webui, comfyui };
enum class OpenAiImageDialect { plain, dashscope, siliconflow };

struct ImageApi {
  ImageApiStyle style = ImageApiStyle::openai_compatible;
  OpenAiImageDialect dialect = OpenAiImageDialect::plain;
  std::string_view size_field;         // "size" or "image_size"
  std::string_view image_list_member;  // "data" or "images"
  bool send_n = false;                 // add "n": 1
  bool ask_base64 = false;             // add "response_format": "b64_json"
  std::string_view domain_suffix;      // DashScope dialect: the suffix of the provider's hosts
};

struct ImageProvider {
  std::string_view id;
  std::string_view region;  // "global", "cn" or "local"
  MediaEndpoint endpoint;
  ImageApi api;
  std::span<const ImageModel> models;

  bool is_local() const {
    return api.style == ImageApiStyle::sd_webui || api.style == ImageApiStyle::comfyui;
  }
};

std::span<const ImageProvider> image_providers();

// The provider and model that stored settings name, or none when the combination is not
// supported. With a provider id: that provider's model of that id (a local engine's one record
// for any model text). Without one: the first non-local provider listing the model whose endpoint
// check accepts the endpoint, else the first listing it.
std::optional<std::pair<const ImageProvider*, const ImageModel*>> image_model_options(
    std::optional<std::string_view> provider, std::string_view model,
    std::optional<std::string_view> endpoint);

}  // namespace lorvex::media
