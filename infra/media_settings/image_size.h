// How an image model's size rule turns the chosen aspect ratio ("16:9") and size ("2K", or a side
// length such as "1024" for a local server) into what its provider takes: a pixel size "WxH"
// within the model's limits, a fixed size per ratio, or the two texts passed through.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "infra/media_settings/generation_settings.h"
#include "infra/media_settings/image_models.h"

namespace lorvex::media {

struct NoImageSize {};
struct PixelSize {
  std::string text;  // width, "x", height
  bool operator==(const PixelSize&) const = default;
};
struct AspectAndResolution {
  std::string aspect_ratio;
  std::string resolution;
  bool operator==(const AspectAndResolution&) const = default;
};
using ResolvedImageSize = std::variant<NoImageSize, PixelSize, AspectAndResolution>;

ResolvedImageSize resolve_image_size(const ImageSizeRule& rule, std::string_view aspect_ratio,
                                     std::string_view size);

// The width and height a local image server takes, or Failed("unsupported size <ratio> <size>").
std::expected<std::pair<std::uint32_t, std::uint32_t>, ImageGenError> local_image_dimensions(
    const ImageModel& model, std::string_view aspect_ratio, std::string_view size);

std::string unsupported_size_text(std::string_view aspect_ratio, std::string_view size);

}  // namespace lorvex::media
