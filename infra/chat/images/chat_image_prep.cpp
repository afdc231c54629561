// Chat image preparation; see the header. Decoding goes through the shared image decoder
// (infra/image_decode), behind the side and memory limits of the header. Pixels are kept as
// 8-bit RGB or RGBA; the main image is scaled with a separable Lanczos3 filter, the thumbnail
// with area sampling.
#include "infra/chat/images/chat_image_prep.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "core/helpers/image_signature.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/images/image_scaling.h"
#include "infra/common/ids.h"
#include "infra/image_decode/image_decode.h"

namespace lorvex::chat_images {
namespace {

using image_decode::Pixels;

// libjpeg reports errors by calling `error_exit`, which must not return: it jumps back to the
// setjmp of the call that failed.
struct JpegErrorExit {
  // Must stay the first member: jpeg_error_jump gets a pointer to this part and casts it back to
  // the whole struct.
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// Installed as `error_exit`. The value 1 makes the setjmp in compress_rgb_jpeg return a second
// time, now nonzero, which leads into its cleanup branch.
void jpeg_error_jump(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrorExit*>(info->err)->jump, 1);
}

// Needs 4 bytes per pixel in rows without padding, since the format is fixed to RGBA and a row
// stride of 0 tells libpng to work the stride out from the width. encode_chat_image calls it for
// 4-channel pixels only.
std::optional<std::vector<std::uint8_t>> encode_png(const Pixels& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = p.width;
  image.height = p.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes nothing and only stores the needed byte count in `size`; the
  // second call then fills a buffer of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, p.data.data(), 0, nullptr)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, p.data.data(), 0, nullptr)) {
    return std::nullopt;
  }
  // The second call sets `size` to the bytes really written, so the vector ends where the PNG
  // ends.
  out.resize(size);
  return out;
}

// The libjpeg part on its own, so nothing but libjpeg's state lives across its error jump.
std::optional<std::vector<std::uint8_t>> compress_rgb_jpeg(const std::uint8_t* rgb,
                                                           std::uint32_t width,
                                                           std::uint32_t height) {
  jpeg_compress_struct info{};
  JpegErrorExit error{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // jpeg_std_error fills in the whole handler table, including an `error_exit` that ends the
  // process, so the override has to come after it.
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = jpeg_error_jump;
  // Returns 0 when first reached and 1 after a libjpeg error. It must be set before the first
  // libjpeg call that can fail. `info` starts zeroed, so destroying it is harmless even if the
  // error came before it was set up.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return std::nullopt;
  }
  jpeg_create_compress(&info);
  // With a null buffer libjpeg allocates the output with malloc and enlarges it as needed; the
  // memory belongs to this function, which has to free it.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on `in_color_space`, so that is set first. They also reset the quality, so
  // jpeg_set_quality has to follow.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kJpegQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  // jpeg_write_scanlines advances `next_scanline`, so the loop has no counter of its own. Row 2 of
  // a 100-pixel-wide image starts at byte 2 * 100 * 3 = 600.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<std::uint8_t*>(rgb) + static_cast<std::size_t>(info.next_scanline) * width * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Built after the last libjpeg call that can fail, so no error jump can skip the vector's
  // destructor. The bytes are copied before the malloc buffer is freed.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_jpeg(const Pixels& p) {
  if (p.channels == 3) return compress_rgb_jpeg(p.data.data(), p.width, p.height);
  std::vector<std::uint8_t> rgb;  // alpha dropped: only images without alpha are written as JPEG
  rgb.reserve(static_cast<std::size_t>(p.width) * p.height * 3);
  for (std::size_t i = 0; i < p.data.size(); i += 4) {
    rgb.insert(rgb.end(), &p.data[i], &p.data[i] + 3);
  }
  return compress_rgb_jpeg(rgb.data(), p.width, p.height);
}

// PNG with alpha, else JPEG: the MIME type and the bytes.
std::optional<std::pair<std::string, std::vector<std::uint8_t>>> encode_chat_image(
    const Pixels& p) {
  // The channel count decides, not the pixel values: a 4-channel image whose pixels are all opaque
  // still becomes a PNG.
  if (p.channels == 4) {
    auto png = encode_png(p);
    if (!png) return std::nullopt;
    return std::pair{std::string("image/png"), std::move(*png)};
  }
  auto jpeg = encode_jpeg(p);
  if (!jpeg) return std::nullopt;
  return std::pair{std::string("image/jpeg"), std::move(*jpeg)};
}

// Expects the extension in lower case and without its dot; the caller lowers it first.
bool extension_matches(ImageKind kind, std::string_view extension) {
  switch (kind) {
    case ImageKind::png:
      return extension == "png";
    case ImageKind::jpeg:
      return extension == "jpg" || extension == "jpeg";
    case ImageKind::webp:
      return extension == "webp";
    case ImageKind::gif:
      return extension == "gif";
  }
  return false;
}

}  // namespace

std::optional<ImageKind> detect_image_kind(std::span<const std::uint8_t> b) {
  const auto type = helpers::sniff_image_type(b);
  if (!type) return std::nullopt;
  switch (*type) {
    case helpers::ImageType::Png:
      return ImageKind::png;
    case helpers::ImageType::Jpeg:
      return ImageKind::jpeg;
    case helpers::ImageType::Gif:
      return ImageKind::gif;
    case helpers::ImageType::WebP:
      return ImageKind::webp;
    case helpers::ImageType::Bmp:
    case helpers::ImageType::Tiff:
      return std::nullopt;  // not sent to models
  }
  return std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t bound, bool enlarge) {
  if (!enlarge && std::max(width, height) <= bound) return {width, height};
  // The smaller of the two ratios fits both sides. For 4000 x 3000 in 2048 they are 0.512 and
  // about 0.683, so 0.512 gives 2048 x 1536.
  const double factor =
      std::min(static_cast<double>(bound) / width, static_cast<double>(bound) / height);
  // The floor of 1 keeps very thin images from losing a side: 9000 x 1 in 2048 has a factor of
  // about 0.228, and the short side would round to 0.
  auto side = [factor](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1L, std::lround(static_cast<double>(v) * factor)));
  };
  return {side(width), side(height)};
}

// Runs the whole preparation, not just a type check. Cheap checks on size, signature and name come
// before decoding; a failure in decoding or encoding is reported as `invalid`.
std::expected<PreparedChatImage, ChatImageErrorKind> sniff_image_type(
    std::string_view file_name, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > MAX_CHAT_IMAGE_BYTES) return std::unexpected(ChatImageErrorKind::too_large);
  const auto kind = detect_image_kind(bytes);
  if (!kind) return std::unexpected(ChatImageErrorKind::unsupported);
  // Only the text after the last dot counts, so "a.b.c.png" has the extension "png". A name
  // without a dot or ending in one is refused, even when the content is a supported image.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) {
    return std::unexpected(ChatImageErrorKind::unsupported);
  }
  if (!extension_matches(*kind, helpers::ascii_lower(file_name.substr(dot + 1)))) {
    return std::unexpected(ChatImageErrorKind::unsupported);
  }
  // The byte limit equals 8192 * 8192 * 4, a square RGBA image at the side limit.
  std::optional<Pixels> decoded = image_decode::decode_pixels(
      bytes, {.max_side = kMaxDecodeSide, .max_bytes = kMaxDecodeBytes});
  if (!decoded) return std::unexpected(ChatImageErrorKind::invalid);
  Pixels image = std::move(*decoded);
  const auto [w, h] = fit_within(image.width, image.height, kMainImageBound, false);
  // From here on `image` is the scaled picture; the thumbnail and the reported width and height
  // are taken from it.
  if (w != image.width || h != image.height) image = resize_lanczos3(image, w, h);
  auto main = encode_chat_image(image);
  if (!main) return std::unexpected(ChatImageErrorKind::invalid);
  // Enlarging is on, so small images are scaled up: 100 x 50 becomes 256 x 128. Scaling keeps the
  // channel count, so the thumbnail has the same MIME type as the main image and its own is
  // dropped.
  const auto [tw, th] = fit_within(image.width, image.height, kThumbnailBound, true);
  auto thumb = encode_chat_image(resize_area(image, tw, th));
  if (!thumb) return std::unexpected(ChatImageErrorKind::invalid);

  PreparedChatImage out;
  out.id = common::new_uuid_v4();
  out.mime = std::move(main->first);
  out.data = std::move(main->second);
  // Hashes the re-encoded bytes, not the file passed in, so `data` must already be in place. The
  // same holds for `size`.
  const auto digest = base::blake3(std::span<const std::uint8_t>(out.data));
  out.content_hash = base::to_hex(digest);
  out.thumbnail = std::move(thumb->second);
  out.size = out.data.size();
  out.width = image.width;
  out.height = image.height;
  return out;
}

}  // namespace lorvex::chat_images
