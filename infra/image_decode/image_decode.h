// Image files to pixels: PNG, JPEG, WebP and GIF (its first frame) are decoded into 8-bit RGB or
// RGBA rows, the format told by the file's signature, never by a name or a MIME type. The side
// and memory limits are checked from the header before any pixel is decoded, so a hostile header
// cannot make the decoder allocate more than the caller allows.
//
// Pure: no shared state; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/helpers/image_signature.h"

namespace lorvex::image_decode {

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;                // 3: RGB, 4: RGBA
  std::vector<std::uint8_t> data;  // rows top to bottom, width * channels bytes each
};

struct DecodeLimits {
  std::uint64_t max_side = 0;   // longest allowed side in pixels
  std::uint64_t max_bytes = 0;  // width * height * 4 must not exceed this
};

// The pixels of a file of the given type; none when the bytes are not such a file, are corrupt,
// or exceed the limits. BMP and TIFF are not decoded.
std::optional<Pixels> decode_pixels(helpers::ImageType type, std::span<const std::uint8_t> bytes,
                                    const DecodeLimits& limits);

// The same with the type read from the signature.
std::optional<Pixels> decode_pixels(std::span<const std::uint8_t> bytes,
                                    const DecodeLimits& limits);

// 8-bit luma (ITU-R BT.601 weights) of every pixel; a transparent pixel is taken over white, so a
// dark drawing on a transparent ground keeps its contrast.
std::vector<std::uint8_t> to_luma(const Pixels& pixels);

}  // namespace lorvex::image_decode
