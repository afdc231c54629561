// Scaling of decoded pixels: a separable Lanczos filter over three lobes for the images
// themselves, area sampling for thumbnails (each output pixel averages the source pixels its area
// covers, at least the one under its centre, so enlarging repeats pixels and shrinking averages
// them).
#pragma once

#include <cstdint>

#include "infra/image_decode/image_decode.h"

namespace lorvex::chat_images {

image_decode::Pixels resize_lanczos3(const image_decode::Pixels& in, std::uint32_t width,
                                     std::uint32_t height);
image_decode::Pixels resize_area(const image_decode::Pixels& in, std::uint32_t width,
                                 std::uint32_t height);

}  // namespace lorvex::chat_images
