// PNG writing over zlib. Sizes are checked before any allocation: the filtered image must fit in
// memory as one buffer, and a chunk never exceeds 2^31 - 1 bytes.
#include "infra/image_decode/png_encode.h"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <limits>

namespace lorvex::image_decode {
namespace {

// Turns raw 8-bit rows into a complete PNG held in memory. Control runs straight down encode_png:
// check the size, filter each row against its neighbours, deflate the filtered buffer in a single
// call, then append the signature and the chunks. put_chunk frames each chunk, and put_u32 writes
// its numbers big-endian, as PNG requires. No state outlives a call, and a failure returns a
// message instead of a partial file.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data,
               std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  if (size > 0) out.insert(out.end(), data, data + size);
  // The checksum covers the type and the data but not the length, so it starts at type_at, after
  // the length field.
  uLong crc = crc32(0L, out.data() + type_at, static_cast<uInt>(4));
  if (size > 0) crc = crc32_z(crc, data, size);
  put_u32(out, static_cast<std::uint32_t>(crc));
}

std::uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  // The order of these tests is fixed by PNG: a tie goes to a, then b, then c. A decoder repeats
  // the same choice, so another order would corrupt pixels. For a=10, b=20, c=15, p is 15 and the
  // distances are 5, 5 and 0, which picks c.
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    std::uint32_t width, std::uint32_t height, PngColor color,
    std::span<const std::uint8_t> pixels) {
  const std::size_t channels = color == PngColor::Gray ? 1 : color == PngColor::Rgb ? 3 : 4;
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
    return std::unexpected(std::string("image size out of range"));
  const std::uint64_t row = static_cast<std::uint64_t>(width) * channels;
  // The division comes first so that the product cannot wrap. An RGBA image of 30000 by 20000
  // needs 2.4 billion bytes and is refused, while the same size in RGB needs 1.8 billion and
  // passes.
  if (row > std::numeric_limits<std::size_t>::max() / height ||
      row * height >= (std::uint64_t{1} << 31))
    return std::unexpected(std::string("image too large"));
  if (pixels.size() < row * height) return std::unexpected(std::string("too few pixels"));

  // Filter every row into one buffer: a filter-type byte, then the filtered bytes.
  std::vector<std::uint8_t> filtered;
  filtered.reserve((row + 1) * height);
  std::array<std::vector<std::uint8_t>, 4> candidates;
  for (auto& c : candidates) c.resize(row);
  // The row above the first one counts as zeros, so the loop needs no special case for y = 0.
  std::vector<std::uint8_t> zero(row, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* cur = pixels.data() + y * row;
    const std::uint8_t* prev = y == 0 ? zero.data() : pixels.data() + (y - 1) * row;
    std::array<std::uint64_t, 4> sums{};
    for (std::size_t i = 0; i < row; ++i) {
      int a = i >= channels ? cur[i - channels] : 0;
      int b = prev[i];
      int c = i >= channels ? prev[i - channels] : 0;
      std::uint8_t v[4] = {
          static_cast<std::uint8_t>(cur[i] - a),
          static_cast<std::uint8_t>(cur[i] - b),
          static_cast<std::uint8_t>(cur[i] - ((a + b) >> 1)),
          static_cast<std::uint8_t>(cur[i] - paeth(a, b, c)),
      };
      for (int k = 0; k < 4; ++k) {
        candidates[k][i] = v[k];
        // Read as signed, a difference of 255 is -1 and costs 1, so small steps down are as cheap
        // as small steps up.
        sums[k] +=
            static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(v[k]))));
      }
    }
    int best = 0;
    // The strict comparison leaves a tie with the lower filter number.
    for (int k = 1; k < 4; ++k)
      if (sums[k] < sums[best]) best = k;
    filtered.push_back(static_cast<std::uint8_t>(best + 1));  // 1 Sub, 2 Up, 3 Average, 4 Paeth
    filtered.insert(filtered.end(), candidates[best].begin(), candidates[best].end());
  }

  z_stream zs{};
  if (deflateInit(&zs, 6) != Z_OK) return std::unexpected(std::string("compressor unavailable"));
  std::vector<std::uint8_t> compressed(deflateBound(&zs, static_cast<uLong>(filtered.size())));
  zs.next_in = filtered.data();
  // This fits 32 bits: the pixels stay below 2^31 bytes and the filter bytes add one per row.
  zs.avail_in = static_cast<uInt>(filtered.size());
  zs.next_out = compressed.data();
  zs.avail_out = static_cast<uInt>(compressed.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = compressed.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(std::string("compression failed"));
  compressed.resize(produced);

  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr.push_back(8);
  ihdr.push_back(static_cast<std::uint8_t>(color));
  ihdr.push_back(0);
  ihdr.push_back(0);
  ihdr.push_back(0);
  put_chunk(out, "IHDR", ihdr.data(), ihdr.size());
  constexpr std::size_t kMaxChunk = 2'147'483'647;
  for (std::size_t at = 0; at < compressed.size(); at += kMaxChunk) {
    put_chunk(out, "IDAT", compressed.data() + at, std::min(kMaxChunk, compressed.size() - at));
  }
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace lorvex::image_decode
