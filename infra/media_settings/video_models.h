// The built-in video providers and models, and the rules that work on them: finding the provider
// and model that stored settings name, testing a configured option pair or duration, and choosing
// a model's default options. The table is a constant of the program; texts are compared byte for
// byte and case-sensitively. Platform video models are not here: they come from the platform's
// own model catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "infra/media_settings/media_endpoint.h"

namespace lorvex::media {

// Durations in seconds a model accepts: none (no duration parameter), an inclusive range, or a
// list of values.
namespace duration_rule {
struct None {};
struct Range {
  std::uint32_t min;
  std::uint32_t max;
};
struct List {
  std::span<const std::uint32_t> values;
};
}  // namespace duration_rule
using DurationRule = std::variant<duration_rule::None, duration_rule::Range, duration_rule::List>;

// Aspect ratio and resolution pairs a model accepts: every pair of a grid (no size text), or the
// listed entries with the provider's size text of each.
struct VideoOptionEntry {
  std::string_view aspect_ratio;
  std::string_view resolution;
  std::string_view size;
};
namespace video_options {
struct Grid {
  std::span<const std::string_view> aspect_ratios;
  std::span<const std::string_view> resolutions;
};
struct List {
  std::span<const VideoOptionEntry> entries;
};
}  // namespace video_options
using VideoOptions = std::variant<video_options::Grid, video_options::List>;

struct VideoModel {
  std::string_view id;  // empty: the any-model record of replicate and fal
  std::string_view label;
  DurationRule durations;
  std::uint32_t prompt_limit;  // characters
  bool audio;
  // Which option text a request carries: 0 the entry's size text; otherwise for DashScope the
  // resolution in upper case, for Runway 1 the aspect ratio and 2 the resolution.
  std::uint8_t size_form;
  VideoOptions options;
};

struct VideoProvider {
  std::string_view id;
  std::string_view region;  // "global" or "cn"
  MediaEndpoint endpoint;
  std::uint8_t protocol;  // 0 to 6; 5 and 6 accept any model id
  std::span<const VideoModel> models;
};

std::span<const VideoProvider> video_providers();

// The provider and model that stored settings name, or none. With a provider id: that provider's
// model of that id (protocol 5 or 6: the one any-model record). Without one: the providers of
// protocol 4 or lower listing the model, the first whose endpoint check accepts the endpoint,
// else the first.
std::optional<std::pair<const VideoProvider*, const VideoModel*>> video_model_options(
    std::optional<std::string_view> provider, std::string_view model,
    std::optional<std::string_view> endpoint);

struct VideoOptionPair {
  std::string_view aspect_ratio;
  std::string_view resolution;
  bool operator==(const VideoOptionPair&) const = default;
};

// Every allowed pair in table order (a grid aspect-major).
std::vector<VideoOptionPair> video_option_pairs(const VideoOptions& options);

// The size text of an allowed pair (empty for a grid), or none when the pair is not allowed.
std::optional<std::string_view> video_option_allowed(const VideoOptions& options,
                                                     std::string_view aspect_ratio,
                                                     std::string_view resolution);

bool video_duration_allowed(const VideoModel& model, std::optional<std::uint32_t> duration);

struct VideoDefaults {
  std::string_view aspect_ratio;
  std::string_view resolution;
  std::optional<std::uint32_t> duration;
  bool operator==(const VideoDefaults&) const = default;
};

// "16:9" when the model has it, else its first ratio; the resolution nearest to 720p among that
// ratio's pairs; the duration nearest to 5 seconds (the smaller on a tie).
VideoDefaults video_default_options(const VideoModel& model);

struct ResolutionRank {
  std::uint32_t distance;  // |height - 720|
  std::uint32_t height;
  bool operator==(const ResolutionRank&) const = default;
};

// "1080p" is 1080, "2k" 1440, "4k" 2160, anything else (and "") 720; letters fold to lower case.
ResolutionRank resolution_rank(std::string_view label);

}  // namespace lorvex::media
