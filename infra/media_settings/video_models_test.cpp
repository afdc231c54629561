/*
 * Checks the built-in video table and the rules that work on it against the real entries, so an
 * edit to a provider or model can fail here by itself. The cases go from the table's shape to
 * lookup, option pairs, durations with defaults, and resolution ranking. The option and default
 * cases fetch their records through video_model; where no real entry shows an edge case, a changed
 * copy of one stands in.
 */
#include "infra/media_settings/video_models.h"

#include <gtest/gtest.h>

#include <set>

namespace lorvex::media {
namespace {

const VideoModel& video_model(std::string_view provider, std::string_view model) {
  auto found = video_model_options(provider, model, std::nullopt);
  EXPECT_TRUE(found) << provider << " " << model;
  return *found->second;
}

TEST(VideoModels, TableShape) {
  const auto providers = video_providers();
  ASSERT_EQ(providers.size(), 7u);
  std::vector<std::string_view> ids;
  std::set<std::string_view> model_ids;
  std::size_t models = 0;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const VideoProvider& p = providers[i];
    ids.push_back(p.id);
    EXPECT_EQ(p.protocol, i);
    for (const VideoModel& m : p.models) {
      ++models;
      // Ids must be unique over all providers, which leaves a lookup without a provider at most
      // one candidate. The empty id is left out because replicate and fal both carry it and the
      // second insert would fail.
      if (!m.id.empty()) EXPECT_TRUE(model_ids.insert(m.id).second) << m.id;
      EXPECT_FALSE(video_option_pairs(m.options).empty()) << m.id;
      if (const auto* r = std::get_if<duration_rule::Range>(&m.durations)) {
        EXPECT_LE(r->min, r->max) << m.id;
      }
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string_view>{"xai", "dashscope", "volcengine", "gemini",
                                                "runway", "replicate", "fal"}));
  EXPECT_EQ(providers[4].models.size(), 23u);
  // One term per provider in table order, 32 in all; the record shared by replicate and fal counts
  // once for each.
  EXPECT_EQ(models, 1 + 4 + 1 + 1 + 23 + 1 + 1);
  // replicate and fal share one any-model record.
  EXPECT_EQ(&providers[5].models.front(), &providers[6].models.front());
}

TEST(VideoModels, LookupByProviderAndModel) {
  for (const char* provider : {"replicate", "fal"}) {
    for (const char* model : {"", "owner/any-model:v1"}) {
      auto found = video_model_options(provider, model, std::nullopt);
      ASSERT_TRUE(found);
      EXPECT_EQ(found->second->id, "");
      EXPECT_EQ(found->second->prompt_limit, 10000u);
    }
  }
  // A named provider is binding: dashscope lists this model, but the search does not move on to
  // it.
  EXPECT_FALSE(video_model_options("runway", "wan3.0-video", std::nullopt));
  // The model has a single candidate, so an endpoint on an unrelated host does not turn the result
  // into none.
  auto dashscope = video_model_options(std::nullopt, "wan3.0-video", "https://nowhere.example/v");
  ASSERT_TRUE(dashscope);
  EXPECT_EQ(dashscope->first->id, "dashscope");
  auto blank_provider = video_model_options("  ", "gen4.5", std::nullopt);
  ASSERT_TRUE(blank_provider);
  EXPECT_EQ(blank_provider->first->id, "runway");
  // Ids are trimmed on both sides before the comparison, but their case must match, as "Runway"
  // below shows.
  auto spaced = video_model_options(" runway ", " wan3 ", std::nullopt);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->second->id, "wan3");
  EXPECT_FALSE(video_model_options("Runway", "wan3", std::nullopt));
  // Without a provider the any-model providers are never candidates.
  EXPECT_FALSE(video_model_options(std::nullopt, "", std::nullopt));
}

TEST(VideoModels, OptionChecks) {
  const VideoModel& wan26 = video_model("dashscope", "wan2.6-t2v");
  EXPECT_EQ(video_option_allowed(wan26.options, "16:9", "720p"), "1280*720");
  EXPECT_EQ(video_option_allowed(wan26.options, "3:4", "1080p"), "1248*1632");
  EXPECT_FALSE(video_option_allowed(wan26.options, "21:9", "720p"));
  const VideoModel& wan30 = video_model("dashscope", "wan3.0-video");
  // An allowed pair without a size text gives an empty text, not none, so callers must test for
  // presence.
  EXPECT_EQ(video_option_allowed(wan30.options, "16:9", "720p"), "");
  EXPECT_FALSE(video_option_allowed(wan30.options, "16:9", "720P"));
  EXPECT_FALSE(video_option_allowed(wan30.options, " 16:9", "720p"));
  const VideoModel& fast = video_model("runway", "seedance2_fast");
  EXPECT_EQ(video_option_pairs(fast.options).size(), 12u);
  EXPECT_FALSE(video_option_allowed(fast.options, "16:9", "1080p"));
  const VideoModel& s25 = video_model("runway", "seedance2_5");
  EXPECT_EQ(video_option_pairs(s25.options).size(), 18u);
  EXPECT_EQ(video_option_allowed(s25.options, "16:9", "480p"), "854:480");
  EXPECT_EQ(video_option_allowed(s25.options, "9:16", "480p"), "480:854");
  // Size texts come from the table and cannot be worked out from the label: "1080p" at 21:9 has
  // 946 lines, as 2206 / 946 is about 2.33.
  EXPECT_EQ(video_option_allowed(s25.options, "21:9", "1080p"), "2206:946");
  EXPECT_FALSE(video_option_allowed(s25.options, "16:9", "4k"));
  // A grid's pairs come aspect-major.
  const auto pairs = video_option_pairs(video_model("runway", "hailuo3").options);
  // Twelve pairs are six ratios with two resolutions each, so the ratio first changes at index 2.
  // The indexing below needs this size.
  ASSERT_EQ(pairs.size(), 12u);
  EXPECT_EQ(pairs[0], (VideoOptionPair{"21:9", "768p"}));
  EXPECT_EQ(pairs[1], (VideoOptionPair{"21:9", "2k"}));
  EXPECT_EQ(pairs[2], (VideoOptionPair{"16:9", "768p"}));
}

TEST(VideoModels, DurationsAndDefaults) {
  const VideoModel& veo = video_model("runway", "veo3.1");
  // The model takes 4 and 6 but not 5; both are one second away, and the smaller wins.
  EXPECT_EQ(video_default_options(veo), (VideoDefaults{"16:9", "720p", 4u}));
  EXPECT_FALSE(video_duration_allowed(veo, 5u));
  EXPECT_TRUE(video_duration_allowed(veo, 6u));
  EXPECT_FALSE(video_duration_allowed(veo, std::nullopt));
  const VideoModel& omni = video_model("gemini", "gemini-omni-1.1-flash");
  EXPECT_EQ(video_default_options(omni).duration, std::nullopt);
  EXPECT_FALSE(video_duration_allowed(omni, 5u));
  EXPECT_TRUE(video_duration_allowed(omni, std::nullopt));
  EXPECT_EQ(video_default_options(video_model("runway", "h3_max")),
            (VideoDefaults{"auto", "768p", 5u}));
  // 16:9 wins though the grid lists 21:9 first; 768p is 48 away from 720, while 2k is 1440 - 720 =
  // 720 away.
  EXPECT_EQ(video_default_options(video_model("runway", "hailuo3")),
            (VideoDefaults{"16:9", "768p", 5u}));
  EXPECT_EQ(video_default_options(video_model("runway", "kling2.5_turbo_pro")).duration, 5u);
  EXPECT_EQ(video_default_options(video_model("runway", "gen4.5")).duration, 5u);
  EXPECT_EQ(video_default_options(video_model("runway", "seedance2")).duration, 5u);
  // kling3.0_4k has no 720p pair: the nearest to 720 among its 4k pairs.
  EXPECT_EQ(video_default_options(video_model("runway", "kling3.0_4k")),
            (VideoDefaults{"16:9", "4k", 5u}));
  const VideoModel& range = video_model("runway", "gen4.5");
  EXPECT_TRUE(video_duration_allowed(range, 2u));
  EXPECT_TRUE(video_duration_allowed(range, 10u));
  EXPECT_FALSE(video_duration_allowed(range, 11u));
  // Ranges that do not reach 5 clamp to their nearer end; lists pick the nearest, smaller first.
  VideoModel synthetic = range;
  synthetic.durations = duration_rule::Range{6, 9};
  EXPECT_EQ(video_default_options(synthetic).duration, 6u);
  synthetic.durations = duration_rule::Range{1, 3};
  EXPECT_EQ(video_default_options(synthetic).duration, 3u);
  // The distances from 5 are 5, 2 and 2, so 3 and 7 tie and 3 is chosen. The list only views this
  // array, which must outlive its use through synthetic.
  const std::uint32_t values[] = {10, 3, 7};
  synthetic.durations = duration_rule::List{values};
  EXPECT_EQ(video_default_options(synthetic).duration, 3u);
  synthetic.durations = duration_rule::List{};
  EXPECT_EQ(video_default_options(synthetic).duration, std::nullopt);
}

TEST(VideoModels, ResolutionRank) {
  EXPECT_EQ(resolution_rank("1080p"), (ResolutionRank{360, 1080}));
  EXPECT_EQ(resolution_rank("2K"), (ResolutionRank{720, 1440}));
  EXPECT_EQ(resolution_rank("4k"), (ResolutionRank{1440, 2160}));
  EXPECT_EQ(resolution_rank("1k"), (ResolutionRank{360, 1080}));
  EXPECT_EQ(resolution_rank("+480p"), (ResolutionRank{240, 480}));
  EXPECT_EQ(resolution_rank("480P"), (ResolutionRank{240, 480}));
  EXPECT_EQ(resolution_rank("p"), (ResolutionRank{0, 720}));
  EXPECT_EQ(resolution_rank("+p"), (ResolutionRank{0, 720}));
  EXPECT_EQ(resolution_rank("-480p"), (ResolutionRank{0, 720}));
  // The number does not fit 32 bits (at most 4294967295), so the label falls back to 720 instead
  // of wrapping.
  EXPECT_EQ(resolution_rank("99999999999p"), (ResolutionRank{0, 720}));
  // The fallback has distance 0, so such a label ranks as near as a real 720p.
  EXPECT_EQ(resolution_rank("auto"), (ResolutionRank{0, 720}));
  EXPECT_EQ(resolution_rank(""), (ResolutionRank{0, 720}));
  EXPECT_EQ(resolution_rank("0p"), (ResolutionRank{720, 0}));
}

}  // namespace
}  // namespace lorvex::media
