// Image scaling shared by the chat image preparations; see image_scaling.h.
#include "infra/chat/images/image_scaling.h"

#include <algorithm>
#include <cmath>

namespace lorvex::chat_images {
namespace {

using image_decode::Pixels;

// The Lanczos kernel with three lobes: 1 at the centre, 0 from a distance of 3 on, and negative in
// between in places, for example about -0.135 at 1.5. The early return near 0 avoids dividing 0 by
// 0.
double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double pix = M_PI * x;
  return 3.0 * std::sin(pix) * std::sin(pix / 3.0) / (pix * pix);
}

// One pass along one axis: `lines` lines of `in_len` samples become lines of `out_len`.
std::vector<float> resample_axis(const std::vector<float>& in, std::size_t lines,
                                 std::size_t in_len, std::size_t out_len, std::size_t channels,
                                 bool horizontal) {
  std::vector<float> out(lines * out_len * channels);
  const double scale = static_cast<double>(out_len) / static_cast<double>(in_len);
  // When shrinking, the kernel is stretched so that each source sample still counts: at scale 0.5
  // it reaches 6 samples to each side instead of 3. `filter_scale` maps those distances back into
  // the kernel's range of 3.
  const double support = scale < 1.0 ? 3.0 / scale : 3.0;
  const double filter_scale = scale < 1.0 ? scale : 1.0;
  std::vector<double> weights;
  for (std::size_t o = 0; o < out_len; ++o) {
    // Works with pixel centres, hence the 0.5. At scale 0.5, output 0 has its centre at 1.0, the
    // border between source samples 0 and 1.
    const double center = (static_cast<double>(o) + 0.5) / scale;
    // The window is cut off at the image edges, so no sample outside the line is read; dividing by
    // `total` later makes up for the missing weights.
    const auto first = static_cast<long>(std::max(0.0, std::floor(center - support)));
    const auto last =
        static_cast<long>(std::min(static_cast<double>(in_len) - 1.0, std::ceil(center + support)));
    weights.clear();
    double total = 0;
    for (long i = first; i <= last; ++i) {
      const double w = lanczos3((static_cast<double>(i) + 0.5 - center) * filter_scale);
      weights.push_back(w);
      total += w;
    }
    // Guards the division below when the weights add up to zero.
    if (total == 0) total = 1;
    for (std::size_t line = 0; line < lines; ++line) {
      for (std::size_t c = 0; c < channels; ++c) {
        double sum = 0;
        for (long i = first; i <= last; ++i) {
          // Horizontal lines are rows, with their samples side by side. Vertical lines are
          // columns, so consecutive samples lie `lines` pixels apart.
          const std::size_t at = horizontal
                                     ? (line * in_len + static_cast<std::size_t>(i)) * channels + c
                                     : (static_cast<std::size_t>(i) * lines + line) * channels + c;
          sum += in[at] * weights[static_cast<std::size_t>(i - first)];
        }
        const std::size_t to =
            horizontal ? (line * out_len + o) * channels + c : (o * lines + line) * channels + c;
        // Dividing by the sum of the weights keeps a flat area at its value. The result stays
        // unrounded and may lie outside 0 to 255 until resize_lanczos3 finishes.
        out[to] = static_cast<float>(sum / total);
      }
    }
  }
  return out;
}

}  // namespace

image_decode::Pixels resize_lanczos3(const Pixels& in, std::uint32_t width, std::uint32_t height) {
  const auto ch = static_cast<std::size_t>(in.channels);
  std::vector<float> samples(in.data.begin(), in.data.end());
  auto wide = resample_axis(samples, in.height, in.width, width, ch, true);
  // The first pass has already changed the row length, so the number of columns here is the new
  // `width`, not `in.width`.
  auto tall = resample_axis(wide, width, in.height, height, ch, false);
  Pixels out{width, height, in.channels, std::vector<std::uint8_t>(tall.size())};
  for (std::size_t i = 0; i < tall.size(); ++i) {
    // The negative lobes can overshoot at sharp edges, so values such as -4 or 260 are clamped to
    // 0 and 255 before the cast, which would wrap them.
    out.data[i] = static_cast<std::uint8_t>(std::clamp(std::lround(tall[i]), 0L, 255L));
  }
  return out;
}

// Sets each output pixel to the average of a box of whole source pixels. When enlarging, the boxes
// shrink to one pixel, so source pixels are repeated without smoothing.
image_decode::Pixels resize_area(const Pixels& in, std::uint32_t width, std::uint32_t height) {
  const auto ch = static_cast<std::size_t>(in.channels);
  Pixels out{width, height, in.channels,
             std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * ch)};
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows y0 up to but not including y1 are averaged. From 10 rows to 4, output row 1 covers 10 /
    // 4 = 2 to 20 / 4 = 5, that is rows 2, 3 and 4. The product is taken in 64 bits so it cannot
    // overflow.
    const std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t{y} * in.height / height);
    // The minimum of one row matters when enlarging: from 50 to 128 rows, output row 1 would run
    // from 0 to 0 and the average would divide by zero.
    const std::uint32_t y1 = std::max<std::uint32_t>(
        y0 + 1, static_cast<std::uint32_t>(std::uint64_t{y + 1} * in.height / height));
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t{x} * in.width / width);
      const std::uint32_t x1 = std::max<std::uint32_t>(
          x0 + 1, static_cast<std::uint32_t>(std::uint64_t{x + 1} * in.width / width));
      for (std::size_t c = 0; c < ch; ++c) {
        std::uint64_t sum = 0;
        for (std::uint32_t sy = y0; sy < y1; ++sy) {
          for (std::uint32_t sx = x0; sx < x1; ++sx) {
            sum += in.data[(static_cast<std::size_t>(sy) * in.width + sx) * ch + c];
          }
        }
        const std::uint64_t n = std::uint64_t{y1 - y0} * (x1 - x0);
        // Adding half of `n` rounds to the nearest value: a sum of 7 over 2 pixels gives (7 + 1) /
        // 2 = 4. An average of bytes cannot exceed 255, so no clamp is needed.
        out.data[(static_cast<std::size_t>(y) * width + x) * ch + c] =
            static_cast<std::uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return out;
}

}  // namespace lorvex::chat_images
