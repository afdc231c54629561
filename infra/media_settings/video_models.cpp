// The video model table and its option rules; see video_models.h. The host names of the outside
// providers' default endpoints are those providers' public API hosts.
#include "infra/media_settings/video_models.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/helpers/unicode_text.h"

namespace lorvex::media {
namespace {

using namespace std::string_view_literals;
using E = VideoOptionEntry;
using duration_rule::Range;

// The option arrays live at namespace scope because the model records hold spans into them, not
// copies. Their order matters too: it is the order in which video_option_pairs lists the choices,
// and the first ratio becomes the default when a model has no 16:9.
constexpr std::array kVideoResolutions3 = {"480p"sv, "720p"sv, "1080p"sv};

constexpr std::array kGrokVideoRatios = {"1:1"sv, "16:9"sv, "9:16"sv, "4:3"sv, "3:4"sv,
                                         "3:2"sv, "2:3"sv,  "21:9"sv, "5:2"sv};
constexpr std::array kWan30Ratios = {"16:9"sv, "9:16"sv, "1:1"sv, "4:3"sv, "3:4"sv, "21:9"sv};
constexpr std::array kWan27Ratios = {"16:9"sv, "9:16"sv, "1:1"sv, "4:3"sv, "3:4"sv};
constexpr std::array kWan27Resolutions = {"720p"sv, "1080p"sv};
constexpr std::array kSeedanceRatios = {"16:9"sv, "4:3"sv, "1:1"sv, "3:4"sv, "9:16"sv, "21:9"sv};
constexpr std::array kOmniRatios = {"16:9"sv, "9:16"sv};
constexpr std::array kOmniResolutions = {"360p"sv, "720p"sv, "1080p"sv};
constexpr std::array kHailuoRatios = {"21:9"sv, "16:9"sv, "4:3"sv, "1:1"sv, "3:4"sv, "9:16"sv};
constexpr std::array kHailuoResolutions = {"768p"sv, "2k"sv};
// With no 16:9 here, video_default_options falls back to "auto". Of the two resolutions it then
// takes 768p, which is 48 away from 720, over 480p, which is 240 away.
constexpr std::array kH3MaxRatios = {"auto"sv};
constexpr std::array kH3MaxResolutions = {"480p"sv, "768p"sv};
constexpr std::array kGrokRunwayRatios = {"1:1"sv, "16:9"sv, "9:16"sv, "4:3"sv,
                                          "3:4"sv, "3:2"sv,  "2:3"sv};
constexpr std::array kAnyModelRatios = {"16:9"sv, "9:16"sv, "1:1"sv};

// The third text of an entry is the size that video_option_allowed hands back for the pair. This
// table writes it with "*", the other entry tables with ":", so entries cannot be moved between
// them unchanged. A ratio and resolution pair should occur once per table, since the lookup stops
// at the first match.
constexpr std::array kWan26Entries = {
    E{"16:9", "720p", "1280*720"},   E{"9:16", "720p", "720*1280"},
    E{"1:1", "720p", "960*960"},     E{"4:3", "720p", "1088*832"},
    E{"3:4", "720p", "832*1088"},    E{"16:9", "1080p", "1920*1080"},
    E{"9:16", "1080p", "1080*1920"}, E{"1:1", "1080p", "1440*1440"},
    E{"4:3", "1080p", "1632*1248"},  E{"3:4", "1080p", "1248*1632"}};
constexpr std::array kGen45Entries = {E{"16:9", "720p", "1280:720"}, E{"9:16", "720p", "720:1280"}};
constexpr std::array kVeoEntries = {E{"16:9", "720p", "1280:720"}, E{"9:16", "720p", "720:1280"},
                                    E{"9:16", "1080p", "1080:1920"},
                                    E{"16:9", "1080p", "1920:1080"}};
// The rows are grouped by resolution, six ratios each, from 480p up to 4k. The fast and mini
// models take the first 12 rows, which are exactly the 480p and 720p groups, so a row inserted or
// moved among those changes three models at once.
constexpr std::array kSeedance2Entries = {
    E{"21:9", "480p", "992:432"},   E{"16:9", "480p", "864:496"},
    E{"4:3", "480p", "752:560"},    E{"1:1", "480p", "640:640"},
    E{"3:4", "480p", "560:752"},    E{"9:16", "480p", "496:864"},
    E{"21:9", "720p", "1470:630"},  E{"16:9", "720p", "1280:720"},
    E{"4:3", "720p", "1112:834"},   E{"1:1", "720p", "960:960"},
    E{"3:4", "720p", "834:1112"},   E{"9:16", "720p", "720:1280"},
    E{"21:9", "1080p", "2206:946"}, E{"16:9", "1080p", "1920:1080"},
    E{"4:3", "1080p", "1664:1248"}, E{"1:1", "1080p", "1440:1440"},
    E{"3:4", "1080p", "1248:1664"}, E{"9:16", "1080p", "1080:1920"},
    E{"21:9", "4k", "3840:1646"},   E{"16:9", "4k", "3840:2160"},
    E{"4:3", "4k", "3840:2880"},    E{"1:1", "4k", "3840:3840"},
    E{"3:4", "4k", "2880:3840"},    E{"9:16", "4k", "2160:3840"}};
// Close to the table above but not a prefix of it: 16:9 at 480p is 854:480 here and 864:496 there,
// 9:16 differs likewise, and there are no 4k rows.
constexpr std::array kSeedance25Entries = {
    E{"21:9", "480p", "992:432"},   E{"16:9", "480p", "854:480"},
    E{"4:3", "480p", "752:560"},    E{"1:1", "480p", "640:640"},
    E{"3:4", "480p", "560:752"},    E{"9:16", "480p", "480:854"},
    E{"21:9", "720p", "1470:630"},  E{"16:9", "720p", "1280:720"},
    E{"4:3", "720p", "1112:834"},   E{"1:1", "720p", "960:960"},
    E{"3:4", "720p", "834:1112"},   E{"9:16", "720p", "720:1280"},
    E{"21:9", "1080p", "2206:946"}, E{"16:9", "1080p", "1920:1080"},
    E{"4:3", "1080p", "1664:1248"}, E{"1:1", "1080p", "1440:1440"},
    E{"3:4", "1080p", "1248:1664"}, E{"9:16", "1080p", "1080:1920"}};
constexpr std::array kKlingStandardEntries = {
    E{"16:9", "720p", "1280:720"}, E{"9:16", "720p", "720:1280"}, E{"1:1", "720p", "960:960"}};
constexpr std::array kKlingProEntries = {E{"16:9", "1080p", "1920:1080"},
                                         E{"9:16", "1080p", "1080:1920"},
                                         E{"1:1", "1080p", "1440:1440"}};
constexpr std::array kKling4kEntries = {E{"16:9", "4k", "3840:2160"}, E{"9:16", "4k", "2160:3840"},
                                        E{"1:1", "4k", "2880:2880"}};
// The same labels can mean other pixels for another model: 1:1 at 720p is 720:720 here but 960:960
// in the standard table above.
constexpr std::array kKling25Entries = {
    E{"16:9", "1080p", "1920:1080"}, E{"1:1", "1080p", "1440:1440"},
    E{"9:16", "1080p", "1080:1920"}, E{"16:9", "720p", "1280:720"},
    E{"1:1", "720p", "720:720"},     E{"9:16", "720p", "720:1280"}};
constexpr std::array kWan3Entries = {
    E{"16:9", "480p", "832:480"},    E{"4:3", "480p", "720:544"},
    E{"1:1", "480p", "624:624"},     E{"3:4", "480p", "544:720"},
    E{"9:16", "480p", "480:832"},    E{"16:9", "720p", "1280:720"},
    E{"4:3", "720p", "1104:832"},    E{"1:1", "720p", "960:960"},
    E{"3:4", "720p", "832:1104"},    E{"9:16", "720p", "720:1280"},
    E{"16:9", "1080p", "1920:1080"}, E{"4:3", "1080p", "1648:1248"},
    E{"1:1", "1080p", "1440:1440"},  E{"3:4", "1080p", "1248:1648"},
    E{"9:16", "1080p", "1080:1920"}};
// Sizes have to be looked up, not computed from the labels: 3:2 at 720p is 1088:720, where the
// exact ratio would give 1080, and 16:9 at 1080p is 1904:1072.
constexpr std::array kGrokLiteEntries = {
    E{"16:9", "480p", "848:480"},    E{"9:16", "480p", "480:848"},
    E{"1:1", "480p", "480:480"},     E{"4:3", "480p", "640:480"},
    E{"3:4", "480p", "480:640"},     E{"3:2", "480p", "720:480"},
    E{"2:3", "480p", "480:720"},     E{"16:9", "720p", "1280:720"},
    E{"9:16", "720p", "720:1280"},   E{"1:1", "720p", "720:720"},
    E{"4:3", "720p", "960:720"},     E{"3:4", "720p", "720:960"},
    E{"3:2", "720p", "1088:720"},    E{"2:3", "720p", "720:1088"},
    E{"16:9", "1080p", "1904:1072"}, E{"9:16", "1080p", "1072:1904"},
    E{"1:1", "1080p", "1424:1424"},  E{"4:3", "1080p", "1648:1232"},
    E{"3:4", "1080p", "1232:1648"},  E{"3:2", "1080p", "1744:1152"},
    E{"2:3", "1080p", "1152:1744"}};
constexpr std::array kOmniFlashEntries = {E{"16:9", "720p", "1280:720"},
                                          E{"9:16", "720p", "720:1280"}};
constexpr std::array kOmniFlash11Entries = {
    E{"16:9", "360p", "640:360"},  E{"9:16", "360p", "360:640"},    E{"16:9", "720p", "1280:720"},
    E{"9:16", "720p", "720:1280"}, E{"16:9", "1080p", "1920:1080"}, E{"9:16", "1080p", "1080:1920"},
    E{"16:9", "4k", "3840:2160"},  E{"9:16", "4k", "2160:3840"}};
constexpr std::array kHappyHorseEntries = {
    E{"16:9", "720p", "1280:720"},   E{"9:16", "720p", "720:1280"},
    E{"1:1", "720p", "960:960"},     E{"4:3", "720p", "1108:832"},
    E{"3:4", "720p", "832:1108"},    E{"16:9", "1080p", "1920:1080"},
    E{"9:16", "1080p", "1080:1920"}, E{"1:1", "1080p", "1440:1440"},
    E{"4:3", "1080p", "1662:1248"},  E{"3:4", "1080p", "1248:1662"}};

// 4 and 6 are equally far from the preferred 5 seconds; video_default_options settles the tie on
// the smaller, 4.
constexpr std::array<std::uint32_t, 3> kVeoDurations = {4, 6, 8};
constexpr std::array<std::uint32_t, 2> kKling25Durations = {5, 10};

// A grid allows every ratio with every resolution and carries no sizes. Like `entries` below, it
// only wraps views, so the arrays passed in must outlive the model record.
constexpr video_options::Grid grid(std::span<const std::string_view> ratios,
                                   std::span<const std::string_view> resolutions) {
  return {ratios, resolutions};
}
constexpr video_options::List entries(std::span<const VideoOptionEntry> list) { return {list}; }
// `n` must not exceed the length of the list, as span::first does not check it for the caller.
constexpr std::span<const VideoOptionEntry> first_entries(std::span<const VideoOptionEntry> list,
                                                          std::size_t n) {
  return list.first(n);
}

const std::array<VideoModel, 1> kXaiVideoModels = {{
    {"grok-imagine-video-1.5-lite", "Grok Imagine Video 1.5 Lite", Range{1, 15}, 4000, true, 1,
     grid(kGrokVideoRatios, kVideoResolutions3)},
}};
const std::array<VideoModel, 4> kDashScopeVideoModels = {{
    {"wan3.0-video", "Wan 3.0", Range{2, 30}, 20000, true, 1,
     grid(kWan30Ratios, kVideoResolutions3)},
    {"wan3.0-video-prime", "Wan 3.0 Prime", Range{2, 30}, 20000, true, 1,
     grid(kWan30Ratios, kVideoResolutions3)},
    {"wan2.7-t2v", "Wan 2.7", Range{2, 15}, 5000, false, 1, grid(kWan27Ratios, kWan27Resolutions)},
    {"wan2.6-t2v", "Wan 2.6", Range{2, 15}, 1500, false, 0, entries(kWan26Entries)},
}};
const std::array<VideoModel, 1> kVolcengineVideoModels = {{
    {"doubao-seedance-2-5-260628", "Seedance 2.5", Range{4, 30}, 2000, true, 1,
     grid(kSeedanceRatios, kVideoResolutions3)},
}};
// This model takes no duration: video_duration_allowed refuses any given value, and the default
// duration stays empty.
const std::array<VideoModel, 1> kGeminiVideoModels = {{
    {"gemini-omni-1.1-flash", "Gemini Omni 1.1 Flash", duration_rule::None{}, 4000, false, 1,
     grid(kOmniRatios, kOmniResolutions)},
}};
// Model ids are matched exactly, including case and punctuation, so "wan3" here and "wan3.0-video"
// above are separate models with their own limits and option tables.
const std::array<VideoModel, 23> kRunwayVideoModels = {{
    {"gen4.5", "gen4.5", Range{2, 10}, 1000, false, 0, entries(kGen45Entries)},
    {"veo3.1", "veo3.1", duration_rule::List{kVeoDurations}, 1000, true, 0, entries(kVeoEntries)},
    {"veo3.1_fast", "veo3.1_fast", duration_rule::List{kVeoDurations}, 1000, true, 0,
     entries(kVeoEntries)},
    {"seedance2", "seedance2", Range{4, 15}, 3500, true, 0, entries(kSeedance2Entries)},
    {"seedance2_fast", "seedance2_fast", Range{4, 15}, 3500, true, 0,
     entries(first_entries(kSeedance2Entries, 12))},
    {"seedance2_mini", "seedance2_mini", Range{4, 15}, 3500, true, 0,
     entries(first_entries(kSeedance2Entries, 12))},
    {"seedance2_5", "seedance2_5", Range{4, 30}, 15000, true, 0, entries(kSeedance25Entries)},
    {"kling3.0_standard", "kling3.0_standard", Range{3, 15}, 2500, true, 0,
     entries(kKlingStandardEntries)},
    {"kling3.0_pro", "kling3.0_pro", Range{3, 15}, 2500, true, 0, entries(kKlingProEntries)},
    {"kling3.0_4k", "kling3.0_4k", Range{3, 15}, 2500, true, 0, entries(kKling4kEntries)},
    {"klingO3_standard", "klingO3_standard", Range{3, 15}, 2500, true, 0,
     entries(kKlingStandardEntries)},
    {"klingO3_pro", "klingO3_pro", Range{3, 15}, 2500, true, 0, entries(kKlingProEntries)},
    {"klingO3_4k", "klingO3_4k", Range{3, 15}, 2500, true, 0, entries(kKling4kEntries)},
    {"kling2.5_turbo_pro", "kling2.5_turbo_pro", duration_rule::List{kKling25Durations}, 2500,
     false, 0, entries(kKling25Entries)},
    {"hailuo3", "hailuo3", Range{5, 15}, 6000, false, 1, grid(kHailuoRatios, kHailuoResolutions)},
    {"h3_max", "h3_max", Range{5, 15}, 6000, false, 2, grid(kH3MaxRatios, kH3MaxResolutions)},
    {"wan3", "wan3", Range{2, 30}, 20000, true, 0, entries(kWan3Entries)},
    {"wan3_prime", "wan3_prime", Range{2, 30}, 20000, true, 0, entries(kWan3Entries)},
    {"grok_imagine_1_5", "grok_imagine_1_5", Range{1, 15}, 2500, false, 1,
     grid(kGrokRunwayRatios, kVideoResolutions3)},
    {"grok_imagine_1_5_lite", "grok_imagine_1_5_lite", Range{1, 15}, 2500, false, 0,
     entries(kGrokLiteEntries)},
    {"gemini_omni_flash", "gemini_omni_flash", Range{3, 10}, 4000, false, 0,
     entries(kOmniFlashEntries)},
    {"gemini_omni_flash_1.1", "gemini_omni_flash_1.1", Range{3, 10}, 4000, false, 0,
     entries(kOmniFlash11Entries)},
    {"happyhorse_1_0", "happyhorse_1_0", Range{3, 15}, 2500, false, 0, entries(kHappyHorseEntries)},
}};
// The one record that replicate and fal share: any model id.
const std::array<VideoModel, 1> kAnyVideoModels = {{
    {"", "", Range{1, 30}, 10000, false, 1, grid(kAnyModelRatios, kVideoResolutions3)},
}};

// The number after each endpoint is the provider's protocol, and the lookups below depend on it: 0
// to 4 have a fixed list of models, 5 and 6 accept any model id. A new provider with its own list
// needs a number below 5, or its list would be ignored apart from the first record. The order of
// the rows decides which provider wins when a model is searched for without one.
const std::array<VideoProvider, 7> kVideoProviders = {{
    {"xai",
     "global",
     {MediaEndpointForm::fixed,
      "https://api.x.ai/v1/videos/generations",
      "/v1/videos/generations",
      {}},
     0,
     kXaiVideoModels},
    {"dashscope",
     "cn",
     {MediaEndpointForm::workspace,
      "https://{WorkspaceId}.dashscope.aliyuncs.com/api/v1/services/aigc/video-generation/"
      "video-synthesis",
      "/api/v1/services/aigc/video-generation/video-synthesis", ".dashscope.aliyuncs.com"},
     1,
     kDashScopeVideoModels},
    {"volcengine",
     "cn",
     {MediaEndpointForm::fixed,
      "https://ark.cn-beijing.volces.com/api/v3/contents/generations/tasks",
      "/api/v3/contents/generations/tasks",
      {}},
     2,
     kVolcengineVideoModels},
    {"gemini",
     "global",
     {MediaEndpointForm::fixed,
      "https://generativelanguage.googleapis.com/v1beta/interactions",
      "/v1beta/interactions",
      {}},
     3,
     kGeminiVideoModels},
    {"runway",
     "global",
     {MediaEndpointForm::fixed,
      "https://api.dev.runwayml.com/v1/text_to_video",
      "/v1/text_to_video",
      {}},
     4,
     kRunwayVideoModels},
    {"replicate",
     "global",
     {MediaEndpointForm::fixed, "https://api.replicate.com/v1/models", "/v1/models", {}},
     5,
     kAnyVideoModels},
    {"fal",
     "global",
     {MediaEndpointForm::fixed, "https://queue.fal.run", "", {}},
     6,
     kAnyVideoModels},
}};

// For protocols 5 and 6 the single shared record is returned whatever the id, even a blank one.
// That record's own id is empty, so the caller must keep the requested id itself, and the
// provider's list must hold at least one record for front() to be valid. Elsewhere the id has to
// match exactly; the caller has already trimmed it.
const VideoModel* find_video_model(const VideoProvider& provider, std::string_view model) {
  if (provider.protocol >= 5) return &provider.models.front();
  for (const VideoModel& m : provider.models) {
    if (m.id == model) return &m;
  }
  return nullptr;
}

// An unsigned decimal with an optional leading "+"; none for anything else or an overflow.
std::optional<std::uint32_t> read_height(std::string_view digits) {
  // from_chars does not accept a plus sign, so one is removed by hand. In "++720" the second
  // remains and the parse fails.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests are needed: an overflow sets the error code, while "72x" parses as 72 without an
  // error and is caught only because the end was not reached.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// The span views the static table, so the provider and model pointers taken from it stay valid
// while the program runs.
std::span<const VideoProvider> video_providers() { return kVideoProviders; }

// A named provider settles the result by itself: the endpoint is not looked at, and a model it
// lacks gives none even if another provider has it, as with "xai" and "wan3". With a missing or
// blank provider the model is searched for across the providers that list their models, and the
// endpoint helps to choose between matches.
std::optional<std::pair<const VideoProvider*, const VideoModel*>> video_model_options(
    std::optional<std::string_view> provider, std::string_view model,
    std::optional<std::string_view> endpoint) {
  const std::string_view provider_id = helpers::trim_white_space(provider.value_or(""));
  const std::string_view model_id = helpers::trim_white_space(model);
  if (!provider_id.empty()) {
    for (const VideoProvider& p : kVideoProviders) {
      if (p.id != provider_id) continue;
      if (const VideoModel* m = find_video_model(p, model_id)) return std::pair{&p, m};
      return std::nullopt;
    }
    return std::nullopt;
  }
  // Keeps the earliest match as the answer in case no matching provider accepts the endpoint.
  std::optional<std::pair<const VideoProvider*, const VideoModel*>> first;
  for (const VideoProvider& p : kVideoProviders) {
    // Providers that take any id would match everything, so an unknown model would never come back
    // as none. They can be reached only by name.
    if (p.protocol > 4) continue;
    const VideoModel* m = find_video_model(p, model_id);
    if (m == nullptr) continue;
    if (image_generation_endpoint(p.endpoint, endpoint)) return std::pair{&p, m};
    if (!first) first = std::pair{&p, m};
  }
  return first;
}

// Grids are expanded with the ratio outermost, so two ratios and three resolutions give six pairs,
// the first ratio's three ahead of the second's. Lists keep their table order. The pairs hold
// views into the text behind `options` and must not outlive it.
std::vector<VideoOptionPair> video_option_pairs(const VideoOptions& options) {
  std::vector<VideoOptionPair> pairs;
  if (const auto* g = std::get_if<video_options::Grid>(&options)) {
    for (std::string_view ratio : g->aspect_ratios) {
      for (std::string_view resolution : g->resolutions) pairs.push_back({ratio, resolution});
    }
  } else {
    for (const VideoOptionEntry& e : std::get<video_options::List>(options).entries) {
      pairs.push_back({e.aspect_ratio, e.resolution});
    }
  }
  return pairs;
}

// There are three outcomes: none when the pair is refused, an empty text when a grid allows it,
// and the size when a list does. Callers therefore have to test whether there is a value, not
// whether the text is empty. In the wan2.6-t2v list, 4:3 at 720p gives "1088*832". Labels compare
// exactly, so "720P" is refused.
std::optional<std::string_view> video_option_allowed(const VideoOptions& options,
                                                     std::string_view aspect_ratio,
                                                     std::string_view resolution) {
  // In a grid the two labels are checked independently, since every combination is valid.
  if (const auto* g = std::get_if<video_options::Grid>(&options)) {
    bool ratio_ok = false;
    bool resolution_ok = false;
    for (std::string_view r : g->aspect_ratios) ratio_ok = ratio_ok || r == aspect_ratio;
    for (std::string_view r : g->resolutions) resolution_ok = resolution_ok || r == resolution;
    if (ratio_ok && resolution_ok) return std::string_view();
    return std::nullopt;
  }
  for (const VideoOptionEntry& e : std::get<video_options::List>(options).entries) {
    // In a list both labels must sit in the same entry: kling3.0_pro has 16:9 only at 1080p, so
    // 16:9 at 720p is refused.
    if (e.aspect_ratio == aspect_ratio && e.resolution == resolution) return e.size;
  }
  return std::nullopt;
}

// Whether a duration may be absent depends on the rule: a model without durations requires it to
// be absent, and the other two kinds require it to be present. Even 0 counts as given.
bool video_duration_allowed(const VideoModel& model, std::optional<std::uint32_t> duration) {
  if (std::holds_alternative<duration_rule::None>(model.durations)) return !duration;
  if (!duration) return false;
  if (const auto* range = std::get_if<duration_rule::Range>(&model.durations)) {
    // Both ends are included: with Range{4, 30}, 4 and 30 pass while 3 and 31 do not.
    return range->min <= *duration && *duration <= range->max;
  }
  // Only the list rule is left at this point. A further kind of rule would need its own branch
  // above, because std::get throws when the variant holds something else.
  for (std::uint32_t v : std::get<duration_rule::List>(model.durations).values) {
    if (v == *duration) return true;
  }
  return false;
}

// Picks the ratio first, then the best resolution offered with that ratio, then the duration, so
// the chosen pair is one the model really has. For kling3.0_4k this gives 16:9, 4k and 5 seconds.
// Only a model without any pairs keeps the initial 16:9 and 720p unchecked.
VideoDefaults video_default_options(const VideoModel& model) {
  VideoDefaults out{"16:9", "720p", std::nullopt};
  const std::vector<VideoOptionPair> pairs = video_option_pairs(model.options);
  bool has_wide = false;
  for (const VideoOptionPair& p : pairs) has_wide = has_wide || p.aspect_ratio == "16:9";
  if (!has_wide && !pairs.empty()) out.aspect_ratio = pairs.front().aspect_ratio;
  std::optional<ResolutionRank> best;
  for (const VideoOptionPair& p : pairs) {
    // Other ratios are skipped because a list may not offer their resolutions with the chosen one.
    if (p.aspect_ratio != out.aspect_ratio) continue;
    const ResolutionRank rank = resolution_rank(p.resolution);
    // The resolution nearest to 720 wins, and at equal distance the lower one. For hailuo3, 768p
    // is 48 away and 2k is 720 away, so 768p is taken. A full tie keeps the earlier pair.
    if (!best || rank.distance < best->distance ||
        (rank.distance == best->distance && rank.height < best->height)) {
      best = rank;
      out.resolution = p.resolution;
    }
  }
  if (const auto* range = std::get_if<duration_rule::Range>(&model.durations)) {
    // 5 seconds, or the nearest end of the range if 5 lies outside it: Range{6, 10} would give 6.
    // std::clamp requires the minimum not to be above the maximum.
    out.duration = std::clamp<std::uint32_t>(5, range->min, range->max);
  } else if (const auto* list = std::get_if<duration_rule::List>(&model.durations)) {
    for (std::uint32_t v : list->values) {
      // The larger value comes first in the subtraction, because the numbers are unsigned and 4 -
      // 5 would wrap to a huge distance.
      const std::uint32_t d = v > 5 ? v - 5 : 5 - v;
      if (!out.duration) {
        out.duration = v;
        continue;
      }
      const std::uint32_t best_d = *out.duration > 5 ? *out.duration - 5 : 5 - *out.duration;
      // The explicit tie rule makes the result independent of list order. For 4, 6, 8 the
      // distances are 1, 1 and 3, and 4 is kept.
      if (d < best_d || (d == best_d && v < *out.duration)) out.duration = v;
    }
  }
  return out;
}

// Turns a resolution label into a height and its distance from 720, the measure by which
// video_default_options compares. "4K" gives height 2160 and distance 1440. A label that cannot be
// read counts as 720, so its distance is 0 and it ranks level with "720p".
ResolutionRank resolution_rank(std::string_view label) {
  if (label.empty()) return {0, 720};
  const std::string lower = helpers::ascii_lower(label);
  std::uint32_t height = 720;
  std::optional<std::uint32_t> read;
  if (lower.size() > 1 && lower.back() == 'p') {
    // A number too large for 32 bits reads as none, like any other text before the "p", and falls
    // through to the height of 720.
    read = read_height(std::string_view(lower).substr(0, lower.size() - 1));
  }
  if (read) {
    height = *read;
  } else if (lower == "1k") {
    height = 1080;
  } else if (lower == "2k") {
    height = 1440;
  } else if (lower == "4k") {
    height = 2160;
  }
  return {height > 720 ? height - 720 : 720 - height, height};
}

}  // namespace lorvex::media
