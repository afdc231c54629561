// A small PNG writer: 8-bit gray, RGB or RGBA rows, each row filtered with the adaptive choice
// (whichever of Sub, Up, Average and Paeth gives the smallest sum of absolute values, the
// filtered bytes read as signed numbers), one zlib stream at level 6 split into IDAT chunks, and
// only the IHDR, IDAT and IEND chunks. The output is deterministic for given pixels.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace lorvex::image_decode {

enum class PngColor : std::uint8_t { Gray = 0, Rgb = 2, Rgba = 6 };

// `pixels` holds `height` rows of `width` × channels bytes, top row first.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    std::uint32_t width, std::uint32_t height, PngColor color,
    std::span<const std::uint8_t> pixels);

}  // namespace lorvex::image_decode
