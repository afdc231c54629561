// Generated image preparation; see generated_image_prep.h.
#include "infra/chat/images/generated_image_prep.h"

#include <utility>
#include <vector>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "infra/chat/images/image_scaling.h"
#include "infra/common/ids.h"
#include "infra/image_decode/image_decode.h"
#include "infra/image_decode/png_encode.h"

namespace lorvex::chat_images {
namespace {

// Generated pictures may be larger than the 4096 bound before scaling; the decoder still refuses
// headers that would need more than 1 GiB of pixels.
constexpr image_decode::DecodeLimits kGeneratedDecodeLimits{.max_side = 32768,
                                                            .max_bytes = 1073741824};

// Writes RGBA for 4 channels and RGB otherwise, so opaque images get no alpha channel. The caller
// turns an empty result into `invalid`.
std::optional<std::vector<std::uint8_t>> to_png(const image_decode::Pixels& p) {
  auto png = image_decode::encode_png(
      p.width, p.height,
      p.channels == 4 ? image_decode::PngColor::Rgba : image_decode::PngColor::Rgb, p.data);
  if (!png) return std::nullopt;
  return std::move(*png);
}

}  // namespace

std::expected<PreparedChatImage, ChatImageErrorKind> prepare_generated_image(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxGeneratedImageBytes) {
    return std::unexpected(ChatImageErrorKind::too_large);
  }
  const auto kind = detect_image_kind(bytes);
  if (!kind) return std::unexpected(ChatImageErrorKind::unsupported);
  // Files that will be kept are decoded too: this refuses broken ones and supplies the size and
  // the pixels for the thumbnail. At 4 bytes a pixel, a square picture reaches the 1 GiB limit at
  // 16384 a side, well before the side limit.
  auto decoded = image_decode::decode_pixels(bytes, kGeneratedDecodeLimits);
  if (!decoded) return std::unexpected(ChatImageErrorKind::invalid);
  image_decode::Pixels image = std::move(*decoded);

  PreparedChatImage out;
  const auto [w, h] = fit_within(image.width, image.height, kGeneratedImageBound, false);
  // Has to be stored before `image` is replaced; afterwards its sides equal `w` and `h` and the
  // comparison would always be false.
  const bool resized = w != image.width || h != image.height;
  if (resized) image = resize_lanczos3(image, w, h);
  if (!resized && (*kind == ImageKind::png || *kind == ImageKind::jpeg)) {
    out.mime = *kind == ImageKind::png ? "image/png" : "image/jpeg";
    // Copies the caller's bytes unchanged, because the span does not own them. GIF, WebP and
    // anything resized take the other branch.
    out.data.assign(bytes.begin(), bytes.end());
  } else {
    auto png = to_png(image);
    if (!png) return std::unexpected(ChatImageErrorKind::invalid);
    out.mime = "image/png";
    out.data = std::move(*png);
  }
  const auto [tw, th] = fit_within(image.width, image.height, kThumbnailBound, true);
  auto thumb = to_png(resize_area(image, tw, th));
  if (!thumb) return std::unexpected(ChatImageErrorKind::invalid);
  out.thumbnail = std::move(*thumb);
  out.id = common::new_uuid_v4();
  // Must follow both branches above, since the hash and `size` describe the stored bytes, whether
  // kept or newly encoded.
  out.content_hash = base::to_hex(base::blake3(std::span<const std::uint8_t>(out.data)));
  out.size = out.data.size();
  out.width = image.width;
  out.height = image.height;
  return out;
}

}  // namespace lorvex::chat_images
