// Preparation of an image that an image service or the platform generated: it must be a PNG,
// JPEG, GIF or WebP file of at most 32 MiB (the signature decides, never a name or a MIME type).
// PNG and JPEG files within 4096 pixels a side are kept byte for byte, so their content hash is
// the service's own; everything else becomes a PNG that fits 4096 x 4096. Every image gets a
// 256-pixel PNG thumbnail (small images are scaled up), a fresh id and its BLAKE3 hash.
//
// Pure apart from the random id; any thread may call it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "infra/chat/images/chat_image_prep.h"

namespace lorvex::chat_images {

inline constexpr std::uint64_t kMaxGeneratedImageBytes = 33554432;
inline constexpr std::uint32_t kGeneratedImageBound = 4096;

// The error is unsupported, too_large or invalid.
std::expected<PreparedChatImage, ChatImageErrorKind> prepare_generated_image(
    std::span<const std::uint8_t> bytes);

}  // namespace lorvex::chat_images
