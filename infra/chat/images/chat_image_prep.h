// Chat image preparation: an image file staged for a chat message is checked (PNG, JPEG, WebP or
// GIF, with a file name extension that agrees with the content), decoded under fixed limits,
// scaled down to at most 2048 pixels a side, re-encoded (PNG with an alpha channel, else JPEG at
// quality 85), given a thumbnail that fits 256 x 256, a fresh id and its BLAKE3 hash.
//
// Pure: no storage, no network, no shared state; any thread may call it. Every image that reaches
// a model through a chat message is PNG or JPEG of at most 2048 pixels a side.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvex::chat_images {

inline constexpr std::uint64_t MAX_CHAT_IMAGE_BYTES = 10485760;
inline constexpr std::uint32_t kMaxDecodeSide = 8192;
inline constexpr std::uint64_t kMaxDecodeBytes = 268435456;
inline constexpr std::uint32_t kMainImageBound = 2048;
inline constexpr std::uint32_t kThumbnailBound = 256;
inline constexpr int kJpegQuality = 85;

// The staging commands add 2 (over the image count) and 4 (over the attachment budget).
enum class ChatImageErrorKind : std::uint8_t {
  unsupported = 0,
  too_large = 1,
  over_count = 2,
  invalid = 3,
  over_budget = 4,
};

struct PreparedChatImage {
  std::string id;
  std::string mime;  // "image/png" or "image/jpeg"
  std::string content_hash;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> thumbnail;
  std::uint64_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class ImageKind : std::uint8_t { png, jpeg, gif, webp };

// From the signature (helpers::sniff_image_type); none for any other type.
std::optional<ImageKind> detect_image_kind(std::span<const std::uint8_t> bytes);

std::expected<PreparedChatImage, ChatImageErrorKind> sniff_image_type(
    std::string_view file_name, std::span<const std::uint8_t> bytes);

// The side lengths that fit (w, h) into bound x bound keeping the aspect ratio (rounded half away
// from zero, at least 1); unchanged when both sides are within the bound and `enlarge` is false.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t bound, bool enlarge);

}  // namespace lorvex::chat_images
