// QR codes in a picture: `decode_qr_codes` turns the encoded bytes of one picture (a stored chat
// image) into the codes it holds, in reading order, at most eight of them. The chat's QR commands
// call it again on the same stored image every time they list or pick a code and address a code
// by its 1-based position, so the function is deterministic: the same bytes always give the same
// list in the same order.
//
// A code that was located but not read (its bytes are no UTF-8 text, or the reader reports it
// undecoded) is a hit without text; it still counts. The zxing-cpp release this builds on drops a
// code whose errors it cannot correct instead of reporting it, so such a code is not listed.
// Corners are in the detector's order (clockwise from the code's own top-left corner) as fractions
// of the scanned picture's width and height, so a downscaled pass and a full-resolution pass report
// on the same 0..1 scale.
//
// Pure: no shared state; any thread may call it, concurrently with other calls.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace lorvex::qr {

struct QrPoint {
  float x = 0;
  float y = 0;
  bool operator==(const QrPoint&) const = default;
};

struct QrCodeHit {
  std::optional<std::string> text;  // none: located but not decoded
  std::array<QrPoint, 4> corners{};
  bool operator==(const QrCodeHit&) const = default;
};

// The picture is no PNG, JPEG, GIF or WebP, is corrupt, or too large to decode.
struct PictureUnreadable {};

inline constexpr std::uint32_t kQrScanBound = 2048;  // longest side of the first pass
inline constexpr std::size_t kMaxQrHits = 8;

std::expected<std::vector<QrCodeHit>, PictureUnreadable> decode_qr_codes(
    std::span<const std::uint8_t> bytes);

// --- The steps, for their tests -----------------------------------------------------------

// The size the first pass scans: unchanged up to kQrScanBound on the long side, else scaled so
// the long side is kQrScanBound (halves rounded away from zero, each side at least 1).
std::pair<std::uint32_t, std::uint32_t> qr_scan_size(std::uint32_t width, std::uint32_t height);

// A grey picture resampled with a separable triangle (linear) filter whose support widens with
// the reduction, vertical pass first, weights normalised, results rounded and clamped.
std::vector<std::uint8_t> resize_luma_triangle(std::span<const std::uint8_t> luma,
                                               std::uint32_t width, std::uint32_t height,
                                               std::uint32_t new_width, std::uint32_t new_height);

// One detector pass over a grey picture: one hit per code grid, in the detector's order.
std::vector<QrCodeHit> scan_luma_image(std::span<const std::uint8_t> luma, std::uint32_t width,
                                       std::uint32_t height);

// Reading order: hits sorted by their top edge, grouped into rows (a hit whose vertical centre
// lies within a row's span joins it and widens it), left to right by centre within a row; the
// first kMaxQrHits are kept.
std::vector<QrCodeHit> order_qr_hits(std::vector<QrCodeHit> hits);

}  // namespace lorvex::qr
