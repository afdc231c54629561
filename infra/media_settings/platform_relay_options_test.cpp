// The option rules of the platform relay's image and video models, as tables of cases.
#include "infra/media_settings/platform_relay_options.h"

#include <gtest/gtest.h>

#include <string>

namespace lorvex::media {
namespace {

// The refused sizes fail for different reasons. "10240" and "64" break the length limits, while
// "1O24" has the right length but holds a letter. Full-width digits take three bytes each in
// UTF-8, so four of them make a group of 12 bytes. The space in "102 4" stays, because trimming
// touches just the ends.
TEST(PlatformRelayOptions, ImageSizes) {
  const struct {
    const char* size;
    bool allowed;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"1024*1024", true},
      {" 720*1280 ", true},
      {"9999*100", true},
      {"1024x1024", false},
      {"64*64", false},
      {"10240*1024", false},
      {"1024*", false},
      {"*1024", false},
      {"1024*1024*1", false},
      {"1024", false},
      {"1O24*1024", false},
      {"１０２４*1024", false},
      {"102 4*1024", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform_image_size_allowed(c.size), c.allowed) << c.size;
}

// Each refused case breaks a single rule and keeps the other options valid, so a failing row
// points at the rule concerned. A maximum of 0 stands for no limit, and 5 against 5 shows that the
// limit itself is still allowed.
TEST(PlatformRelayOptions, VideoOptions) {
  // One byte apart, to pin the limit from both sides.
  const std::string ratio33(33, 'x');
  const std::string ratio32(32, 'x');
  const struct {
    const char* name;
    std::uint64_t max;
    std::string ratio;
    std::string resolution;
    std::optional<std::uint64_t> duration;
    bool audio;
    bool allowed;
  } cases[] = {
      {"usual", 0, "16:9", "720p", 5, false, true},
      {"within the limit", 5, "16:9", "720p", 5, false, true},
      {"above the limit", 4, "16:9", "720p", 5, false, false},
      {"no duration", 0, "16:9", "720p", std::nullopt, false, false},
      {"zero duration", 0, "16:9", "720p", 0, false, false},
      {"blank ratio", 0, "  ", "720p", 5, false, false},
      {"32-byte ratio", 0, ratio32, "720p", 5, false, true},
      {"33-byte ratio", 0, ratio33, "720p", 5, false, false},
      {"33-byte resolution", 0, "16:9", ratio33, 5, false, false},
      {"empty resolution", 0, "16:9", "", 5, false, false},
      {"sound", 0, "16:9", "720p", 5, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform_video_options_allowed(c.max, c.ratio, c.resolution, c.duration, c.audio),
              c.allowed)
        << c.name;
  }
}

}  // namespace
}  // namespace lorvex::media
