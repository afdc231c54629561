// QR reading; see the header. The detector and decoder are zxing-cpp's (ISO/IEC 18004: finder
// patterns over a locally thresholded grey picture, grid fitting, format and version information,
// unmasking, Reed-Solomon correction, data segments), restricted to QR codes, asked to report
// codes it could not decode as well, and never to downscale or retry on its own: the passes are
// ours, so the numbering depends only on the bytes.
#include "infra/qr/qr_decode.h"

// zxing's results name their text as UTF-8 strings (the library's announced interface); only the
// raw bytes are read here.
#define ZX_USE_UTF8 1
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/base/utf8.h"
#include "infra/image_decode/image_decode.h"

namespace lorvex::qr {
namespace {

// The decoder's own limits of an image library: 512 MiB for the decoded picture, no side limit
// of its own beyond what that allows.
constexpr image_decode::DecodeLimits kPictureLimits{
    .max_side = std::numeric_limits<std::uint32_t>::max(), .max_bytes = 512ULL * 1024 * 1024};

// A key whose integer order is the IEEE 754 total order of the float.
std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  // For a negative value the shifted mask is 0x7FFFFFFF, which flips everything but the sign bit,
  // so larger magnitudes sort lower: -1.0 (0xBF800000) becomes 0xC07FFFFF and -2.0 (0xC0000000)
  // becomes 0xBFFFFFFF, the smaller integer. Positive values keep their bits.
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

// Gives even NaN a fixed place, which the sorts below need: a plain `<` on NaN is no valid
// ordering for `std::stable_sort`.
bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

// Takes the minimum over the four corners because a rotated code need not have its first corner at
// the top.
float hit_top(const QrCodeHit& h) {
  float v = h.corners[0].y;
  for (const auto& p : h.corners) v = std::min(v, p.y);
  return v;
}

float hit_bottom(const QrCodeHit& h) {
  float v = h.corners[0].y;
  for (const auto& p : h.corners) v = std::max(v, p.y);
  return v;
}

float centre_y(const QrCodeHit& h) {
  return (((h.corners[0].y + h.corners[1].y) + h.corners[2].y) + h.corners[3].y) * 0.25F;
}

float centre_x(const QrCodeHit& h) {
  return (((h.corners[0].x + h.corners[1].x) + h.corners[2].x) + h.corners[3].x) * 0.25F;
}

// The tent filter: 1 at the centre, falling linearly to 0 at distance 1, so 0.25 gives 0.75.
float triangle(float x) {
  x = std::fabs(x);
  return x < 1.0F ? 1.0F - x : 0.0F;
}

// The sample positions and normalised weights of one output position along an axis.
struct Taps {
  // `weights[k]` belongs to input sample `first + k`.
  std::size_t first = 0;
  std::vector<float> weights;
};

// Shrinking 4 samples to 2 gives a ratio and support of 2. Output 0 is centred at 1.0, so its
// window is samples 0 to 2; their raw weights 0.75, 0.75 and 0.25 are divided by 1.75, giving
// about 0.43, 0.43 and 0.14. `in_len` must be at least 1, or the clamp bounds below would be
// reversed.
std::vector<Taps> axis_taps(std::uint32_t in_len, std::uint32_t out_len) {
  const float ratio = static_cast<float>(in_len) / static_cast<float>(out_len);
  // When enlarging, the tent keeps its width of one input sample; scaled down with the ratio it
  // could fall between two samples.
  const float sratio = ratio < 1.0F ? 1.0F : ratio;
  const float support = 1.0F * sratio;
  std::vector<Taps> taps(out_len);
  for (std::uint32_t o = 0; o < out_len; ++o) {
    float input = (static_cast<float>(o) + 0.5F) * ratio;
    const auto last_index = static_cast<std::int64_t>(in_len) - 1;
    const std::int64_t left = std::clamp(static_cast<std::int64_t>(std::floor(input - support)),
                                         std::int64_t{0}, last_index);
    // The lower bound of `left + 1` guarantees at least one sample, and it cannot pass `in_len`
    // because `left` is at most the last index.
    const std::int64_t right = std::clamp(static_cast<std::int64_t>(std::ceil(input + support)),
                                          left + 1, static_cast<std::int64_t>(in_len));
    // Moves from edge coordinates, where sample i has its centre at i + 0.5, to plain sample
    // indices. The window above is computed before this shift.
    input -= 0.5F;
    Taps& t = taps[o];
    t.first = static_cast<std::size_t>(left);
    float sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = triangle((static_cast<float>(i) - input) / sratio);
      t.weights.push_back(w);
      sum += w;
    }
    // Normalising keeps an even grey area at its value, also at the borders where part of the tent
    // is cut off.
    if (sum != 0) {
      for (float& w : t.weights) w /= sum;
    }
  }
  return taps;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> qr_scan_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longest = std::max(width, height);
  if (longest <= kQrScanBound) return {width, height};
  // One factor for both sides keeps the proportions: a picture twice as long as the bound has both
  // sides halved.
  const double s = static_cast<double>(kQrScanBound) / static_cast<double>(longest);
  auto side = [s](std::uint32_t v) {
    const double r = std::round(static_cast<double>(v) * s);  // halves away from zero
    const double clamped = std::clamp(r, 0.0, 4294967295.0);
    // A very thin picture could round to a side of 0, so each side keeps at least one pixel.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(clamped));
  };
  return {side(width), side(height)};
}

// Filters the two axes one after the other. `luma` must hold `width * height` bytes, row after row
// without padding.
std::vector<std::uint8_t> resize_luma_triangle(std::span<const std::uint8_t> luma,
                                               std::uint32_t width, std::uint32_t height,
                                               std::uint32_t new_width, std::uint32_t new_height) {
  if (std::uint64_t{new_width} * new_height == std::uint64_t{width} * height) {
    return {luma.begin(), luma.end()};
  }
  // Vertical pass: width x new_height samples.
  const auto rows = axis_taps(height, new_height);
  // Stays in floats so that rounding happens once, at the end. The buffer starts at zero because
  // the loop below adds each weighted input row to it.
  std::vector<float> tall(static_cast<std::size_t>(width) * new_height);
  for (std::uint32_t y = 0; y < new_height; ++y) {
    const Taps& t = rows[y];
    float* out = tall.data() + static_cast<std::size_t>(y) * width;
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const std::uint8_t* in = luma.data() + (t.first + k) * width;
      const float w = t.weights[k];
      for (std::uint32_t x = 0; x < width; ++x) out[x] += static_cast<float>(in[x]) * w;
    }
  }
  // Horizontal pass, rounded and clamped.
  const auto cols = axis_taps(width, new_width);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(new_width) * new_height);
  for (std::uint32_t y = 0; y < new_height; ++y) {
    const float* in = tall.data() + static_cast<std::size_t>(y) * width;
    for (std::uint32_t x = 0; x < new_width; ++x) {
      const Taps& t = cols[x];
      float sum = 0;
      for (std::size_t k = 0; k < t.weights.size(); ++k) sum += in[t.first + k] * t.weights[k];
      // Converting a float outside 0 to 255 to a byte is undefined, and rounding errors in the
      // weights could carry the sum slightly past 255, so the clamp comes before the cast.
      out[static_cast<std::size_t>(y) * new_width + x] =
          static_cast<std::uint8_t>(std::clamp(std::round(sum), 0.0F, 255.0F));
    }
  }
  return out;
}

// Returns the hits in the detector's order; `order_qr_hits` does the numbering order. The view
// made here does not own its pixels, so `luma` has to stay valid until the read returns.
std::vector<QrCodeHit> scan_luma_image(std::span<const std::uint8_t> luma, std::uint32_t width,
                                       std::uint32_t height) {
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setTryRotate(false);
  hints.setTryDownscale(false);
  hints.setReturnErrors(true);
  // The cut to `kMaxQrHits` comes later, after ordering, so that it keeps the first codes in
  // reading order and not the first ones detected.
  hints.setMaxNumberOfSymbols(0xff);
  const ZXing::ImageView view(luma.data(), static_cast<int>(width), static_cast<int>(height),
                              ZXing::ImageFormat::Lum);
  const ZXing::Results results = ZXing::ReadBarcodes(view, hints);
  std::vector<QrCodeHit> hits;
  hits.reserve(results.size());
  const auto fw = static_cast<float>(width);
  const auto fh = static_cast<float>(height);
  for (const ZXing::Result& r : results) {
    if (r.format() != ZXing::BarcodeFormat::QRCode) continue;
    QrCodeHit hit;
    // A code that failed to decode, or whose bytes are not valid UTF-8, keeps its place in the
    // result with its corners but without text.
    if (!r.error()) {
      const ZXing::ByteArray& bytes = r.bytes();
      std::string text(bytes.begin(), bytes.end());
      if (base::is_valid_utf8(text)) hit.text = std::move(text);
    }
    const auto& pos = r.position();
    const ZXing::PointI corners[4] = {pos.topLeft(), pos.topRight(), pos.bottomRight(),
                                      pos.bottomLeft()};
    for (std::size_t i = 0; i < 4; ++i) {
      // Corners are stored as fractions of the scanned picture, so hits from a reduced scan need
      // no scaling back: x = 300 in a width of 1200 is 0.25, as is 600 in 2400.
      hit.corners[i] = {static_cast<float>(corners[i].x) / fw,
                        static_cast<float>(corners[i].y) / fh};
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::vector<QrCodeHit> order_qr_hits(std::vector<QrCodeHit> hits) {
  // Sorting by top edge first means rows are created from top to bottom and need no sort of their
  // own. Equal tops keep the detector's order.
  std::stable_sort(hits.begin(), hits.end(), [](const QrCodeHit& a, const QrCodeHit& b) {
    return total_less(hit_top(a), hit_top(b));
  });
  struct Row {
    float top = 0;
    float bottom = 0;
    std::vector<QrCodeHit> hits;
  };
  std::vector<Row> rows;
  for (auto& hit : hits) {
    const float top = hit_top(hit);
    const float bottom = hit_bottom(hit);
    const float centre = centre_y(hit);
    // The first row containing the centre wins, measured against its extent as already stretched
    // by earlier members.
    auto row = std::find_if(rows.begin(), rows.end(), [centre](const Row& r) {
      return r.top <= centre && centre <= r.bottom;
    });
    if (row != rows.end()) {
      row->top = std::min(row->top, top);
      row->bottom = std::max(row->bottom, bottom);
      row->hits.push_back(std::move(hit));
    } else {
      rows.push_back(Row{top, bottom, {}});
      rows.back().hits.push_back(std::move(hit));
    }
  }
  std::vector<QrCodeHit> ordered;
  for (auto& row : rows) {
    std::stable_sort(row.hits.begin(), row.hits.end(), [](const QrCodeHit& a, const QrCodeHit& b) {
      return total_less(centre_x(a), centre_x(b));
    });
    for (auto& h : row.hits) {
      // Whatever is dropped at the limit is last in reading order.
      if (ordered.size() == kMaxQrHits) return ordered;
      ordered.push_back(std::move(h));
    }
  }
  return ordered;
}

std::expected<std::vector<QrCodeHit>, PictureUnreadable> decode_qr_codes(
    std::span<const std::uint8_t> bytes) {
  auto pixels = image_decode::decode_pixels(bytes, kPictureLimits);
  if (!pixels) return std::unexpected(PictureUnreadable{});
  const std::uint32_t w = pixels->width;
  const std::uint32_t h = pixels->height;
  std::vector<std::uint8_t> luma = image_decode::to_luma(*pixels);
  // Frees the decoded picture, which may take up to 512 MiB, before the scans allocate more. The
  // width and height were copied out above for this reason.
  pixels.reset();
  std::vector<QrCodeHit> hits;
  const auto [sw, sh] = qr_scan_size(w, h);
  if (sw == w && sh == h) {
    hits = scan_luma_image(luma, w, h);
  } else {
    hits = scan_luma_image(resize_luma_triangle(luma, w, h, sw, sh), sw, sh);
    // The full-size scan runs only if the reduced one found nothing; a code that was located but
    // not decoded counts as found.
    if (hits.empty()) hits = scan_luma_image(luma, w, h);
  }
  return order_qr_hits(std::move(hits));
}

}  // namespace lorvex::qr
