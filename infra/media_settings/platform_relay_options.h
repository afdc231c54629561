// The option rules of image and video models reached through the maker's platform relay, which
// publishes no option tables of its own: an image size is free text of a fixed shape, a video
// needs its ratio, resolution and a positive duration within the model's limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lorvex::media {

// An image size for the platform relay: after trimming, empty, or 3 to 4 ASCII digits, "*", and
// 3 to 4 ASCII digits (1024*1024 passes; 1024x1024, 64*64, 1024*1024*1 do not). The numbers
// themselves are not range-checked.
bool platform_image_size_allowed(std::string_view size);

// Video options for the platform relay, checked in this order: a duration above 0; a ratio of at
// most 32 bytes (counted as given) that is not blank; no sound; a resolution of at most 32 bytes
// that is not blank; and, when `max_duration_seconds` is above 0, a duration not above it.
bool platform_video_options_allowed(std::uint64_t max_duration_seconds, std::string_view ratio,
                                    std::string_view resolution,
                                    std::optional<std::uint64_t> duration, bool audio);

}  // namespace lorvex::media
