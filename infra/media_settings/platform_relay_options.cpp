// The platform relay's option rules; see the header.
#include "infra/media_settings/platform_relay_options.h"

#include "core/helpers/unicode_text.h"

namespace lorvex::media {
namespace {

constexpr std::size_t kMaxVideoOptionBytes = 32;

// The length is in bytes and is tested first; the plain range comparison keeps the result
// independent of the locale.
bool digit_group(std::string_view text) {
  if (text.size() < 3 || text.size() > 4) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The limit applies to the untrimmed text, so "16:9" behind 30 spaces is 34 bytes and is refused.
bool video_text_ok(std::string_view text) {
  return text.size() <= kMaxVideoOptionBytes && !helpers::trim_white_space(text).empty();
}

}  // namespace

bool platform_image_size_allowed(std::string_view size) {
  const std::string_view text = helpers::trim_white_space(size);
  if (text.empty()) return true;
  const std::size_t star = text.find('*');
  if (star == std::string_view::npos) return false;
  // The split is at the first star, so in "1024*1024*1" the right half is "1024*1", six bytes, and
  // fails. With "1024*" the right half starts at the very end, which substr permits, and is empty.
  return digit_group(text.substr(0, star)) && digit_group(text.substr(star + 1));
}

bool platform_video_options_allowed(std::uint64_t max_duration_seconds, std::string_view ratio,
                                    std::string_view resolution,
                                    std::optional<std::uint64_t> duration, bool audio) {
  if (!duration || *duration == 0) return false;
  if (!video_text_ok(ratio)) return false;
  if (audio) return false;
  if (!video_text_ok(resolution)) return false;
  return max_duration_seconds == 0 || *duration <= max_duration_seconds;
}

}  // namespace lorvex::media
