// Image size rules; see image_size.h.
#include "infra/media_settings/image_size.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "core/helpers/unicode_text.h"

namespace lorvex::media {
namespace {

// Accepts a number only if it fills the whole text, so trailing characters are refused. Decimals
// such as "1.5" are allowed.
std::optional<double> positive_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan". The negated comparison catches NaN as well as zero and
  // negatives, and isfinite catches infinity.
  if (!(value > 0) || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Splits at the first colon, so "1:8:1" fails: the second part "8:1" is not a complete number.
std::optional<std::pair<double, double>> parse_ratio(std::string_view ratio) {
  const auto colon = ratio.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto k = positive_number(ratio.substr(0, colon));
  auto l = positive_number(ratio.substr(colon + 1));
  if (!k || !l) return std::nullopt;
  return std::pair{*k, *l};
}

// Takes one optional plus sign, which from_chars itself would not accept, then digits up to the
// end. A value above 32 bits is refused, not wrapped.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !helpers::is_ascii_digit(text.front())) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Converting an out-of-range double to an integer is undefined, so the value is capped first; NaN
// and negatives become 0, which callers handle as too small.
std::uint64_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  return static_cast<std::uint64_t>(
      std::min(v, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

PixelSize pixel_size(std::uint64_t w, std::uint64_t h) {
  return PixelSize{std::to_string(w) + "x" + std::to_string(h)};
}

// Spreads the preset's pixel budget over the ratio, then rounds both edges down to multiples of
// 16. "1K" at 16:9 gives about 1365.3 by 768, which becomes 1360x768.
ResolvedImageSize pixel_budget(const size_rule::PixelRange& rule, std::string_view ratio,
                               std::string_view size) {
  double budget = 0;
  if (size == "1K") {
    budget = 1048576;
  } else if (size == "2K") {
    budget = 4194304;
  } else if (size == "4K") {
    budget = 8294400;
  } else {
    return NoImageSize{};
  }
  auto kl = parse_ratio(ratio);
  if (!kl) return NoImageSize{};
  const auto [k, l] = *kl;
  double w = std::sqrt(budget * k / l);
  double h = std::sqrt(budget * l / k);
  const double max_side =
      rule.longest_edge ? *rule.longest_edge : std::numeric_limits<std::uint32_t>::max();
  const double larger = std::max(w, h);
  // Both edges shrink by the same factor, so the ratio is kept when the longest edge is exceeded.
  if (larger > max_side) {
    w *= max_side / larger;
    h *= max_side / larger;
  }
  const std::uint64_t W = clamp_u32(std::floor(w / 16)) * 16;
  const std::uint64_t H = clamp_u32(std::floor(h / 16)) * 16;
  const std::uint64_t pixels = W * H;
  // The limits are tested after rounding, since rounding down can take the pixel count below the
  // minimum or an edge to zero.
  if (static_cast<double>(std::max(W, H)) > max_side || W == 0 || H == 0 ||
      pixels < rule.min_pixels || pixels > rule.max_pixels) {
    return NoImageSize{};
  }
  return pixel_size(W, H);
}

// Treats the preset as the edge of a square and keeps roughly that area at the requested ratio.
// "1280" at 16:9 is about 1706.7 by 960, which becomes 1664x960 with step 64.
ResolvedImageSize side_length(const size_rule::Step& rule, std::string_view ratio,
                              std::string_view size) {
  auto s = parse_u32(size);
  if (!s || *s < 256 || *s > 2048) return NoImageSize{};
  auto kl = parse_ratio(ratio);
  if (!kl || rule.step == 0) return NoImageSize{};
  const auto [k, l] = *kl;
  const double area = static_cast<double>(*s) * static_cast<double>(*s);
  const double m = rule.step;
  std::uint64_t W = clamp_u32(std::floor(std::sqrt(area * k / l) / m)) * rule.step;
  std::uint64_t H = clamp_u32(std::floor(std::sqrt(area * l / k) / m)) * rule.step;
  // An extreme ratio can round an edge to zero, so each edge is at least one step: "256" at 1:20
  // gives 64x1088.
  W = std::max<std::uint64_t>(W, rule.step);
  H = std::max<std::uint64_t>(H, rule.step);
  if (W > 4096 || H > 4096) return NoImageSize{};
  return pixel_size(W, H);
}

}  // namespace

std::string unsupported_size_text(std::string_view aspect_ratio, std::string_view size) {
  std::string out = "unsupported size ";
  out += aspect_ratio;
  out += ' ';
  out += size;
  return out;
}

// Picks the calculation by the kind of rule. NoImageSize is the result both for models that work
// with labels and for combinations that cannot be sized, so callers needing pixels must treat it
// as a refusal.
ResolvedImageSize resolve_image_size(const ImageSizeRule& rule, std::string_view aspect_ratio,
                                     std::string_view size) {
  if (std::holds_alternative<size_rule::Labels>(rule)) return NoImageSize{};
  if (const auto* table = std::get_if<size_rule::FixedSizes>(&rule)) {
    for (const size_rule::FixedSize& pair : table->sizes) {
      if (pair.aspect_ratio == aspect_ratio) return PixelSize{std::string(pair.size)};
    }
    return NoImageSize{};
  }
  if (std::holds_alternative<size_rule::LowerCaseLabels>(rule)) {
    return AspectAndResolution{std::string(aspect_ratio), helpers::ascii_lower(size)};
  }
  if (const auto* range = std::get_if<size_rule::PixelRange>(&rule)) {
    return pixel_budget(*range, aspect_ratio, size);
  }
  // Step is the one alternative left here; a new rule kind needs its own branch above, or std::get
  // throws.
  return side_length(std::get<size_rule::Step>(rule), aspect_ratio, size);
}

// Gets numeric edges by resolving the size as text and parsing it back, so "640x384" becomes 640
// and 384. A rule that yields no pixel size ends in the Failed error naming the ratio and preset.
std::expected<std::pair<std::uint32_t, std::uint32_t>, ImageGenError> local_image_dimensions(
    const ImageModel& model, std::string_view aspect_ratio, std::string_view size) {
  const auto unsupported = [&] {
    return std::unexpected(
        ImageGenError{MediaGenErrorKind::Failed, unsupported_size_text(aspect_ratio, size)});
  };
  const ResolvedImageSize resolved = resolve_image_size(model.size_rule, aspect_ratio, size);
  const auto* pixels = std::get_if<PixelSize>(&resolved);
  if (!pixels) return unsupported();
  const std::string_view text = pixels->text;
  const auto x = text.find('x');
  if (x == std::string_view::npos) return unsupported();
  auto w = parse_u32(text.substr(0, x));
  auto h = parse_u32(text.substr(x + 1));
  if (!w || !h) return unsupported();
  return std::pair{*w, *h};
}

}  // namespace lorvex::media
