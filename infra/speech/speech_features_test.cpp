/*
 * Runs synthetic tones and constant samples through the feature front end and compares the results
 * with values worked out by hand. The first three tests look at the log-mel frames alone: their
 * count, their floor and the effect of sample scaling. The last two check how
 * `compute_speech_features` stacks those frames into rows and normalises them, using the plain
 * frames or the unnormalised rows as the reference.
 */
#include "infra/speech/speech_features.h"

#include <gtest/gtest.h>

#include <cmath>

#include "infra/testing/speech_fixture.h"

namespace lorvex::speech {
namespace {

std::vector<std::uint8_t> pcm_of(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  for (std::int16_t s : samples) test::put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

TEST(SpeechFeatures, FramesAreWholeTwentyFiveMillisecondWindowsEveryTen) {
  // The counts sit on the edges of (samples - 400) / 160 + 1: 399 is too short, 559 is one sample
  // short of a second frame, and 4800 leaves a remainder that is dropped.
  for (auto [samples, frames] :
       {std::pair<std::size_t, std::size_t>{399, 0}, {400, 1}, {559, 1}, {560, 2}, {4800, 28}}) {
    // Starts at a wrong value so that the expected 0 proves the count was written.
    std::size_t count = 99;
    log_mel_frames(pcm_of(test::tone(samples, 440, 1000)), true, count);
    EXPECT_EQ(count, frames) << samples;
  }
  // A trailing odd byte is ignored.
  auto odd = pcm_of(test::tone(400, 440, 1000));
  odd.push_back(7);
  std::size_t count = 0;
  log_mel_frames(odd, true, count);
  EXPECT_EQ(count, 1U);
}

TEST(SpeechFeatures, ConstantSamplesHaveNoPowerAfterMeanRemoval) {
  std::size_t count = 0;
  // 800 samples make three frames. Once the mean is gone, the remaining energy is below the floor,
  // so each value is the logarithm of the floor.
  const auto mel = log_mel_frames(pcm_of(std::vector<std::int16_t>(800, 1234)), true, count);
  ASSERT_EQ(mel.size(), count * kMelBins);
  for (float v : mel) EXPECT_FLOAT_EQ(v, std::log(1.1920929e-7F));
}

TEST(SpeechFeatures, UnscaledSamplesShiftEveryMelValueByTwiceLog32768) {
  const auto pcm = pcm_of(test::tone(1600, 440, 20000));
  std::size_t count = 0;
  const auto scaled = log_mel_frames(pcm, true, count);
  const auto raw = log_mel_frames(pcm, false, count);
  // Power is quadratic in the samples, so a factor of 32768 becomes 2 * ln(32768), about 20.79,
  // after the logarithm.
  const float shift = 2 * std::log(32768.0F);
  std::size_t compared = 0;
  for (std::size_t i = 0; i < scaled.size(); ++i) {
    // A value clamped to the floor, about -15.94, no longer moves with the scale and would break
    // the comparison.
    if (scaled[i] < -15) continue;  // the floor
    EXPECT_NEAR(raw[i] - scaled[i], shift, 1e-2F) << i;
    ++compared;
  }
  // Makes sure the skip above did not leave the loop with little to compare.
  EXPECT_GT(compared, scaled.size() / 2);
  // A 440 Hz tone puts its energy into the low mel bins, not the top ones.
  EXPECT_GT(scaled[2], scaled[79]);
}

TEST(SpeechFeatures, StacksLowFrameRateRowsWithEdgePadding) {
  // Frames made distinguishable by their loudness: frame t has amplitude 1000 * (t + 1).
  std::vector<std::int16_t> samples;
  // The first part fills one frame and each later part adds one shift: 400 + 6 * 160 = 1360
  // samples, which is exactly 7 frames.
  for (int t = 0; t < 7; ++t) {
    const auto part = test::tone(t == 0 ? 400 : 160, 1000, 1000.0 * (t + 1));
    samples.insert(samples.end(), part.begin(), part.end());
  }
  const auto pcm = pcm_of(samples);
  std::size_t count = 0;
  const auto mel = log_mel_frames(pcm, true, count);
  ASSERT_EQ(count, 7U);
  // Empty mean and scale vectors turn normalisation off, so the rows are plain copies and can be
  // compared exactly.
  const SpeechFeatures rows = compute_speech_features(pcm, {true, 7, 6, {}, {}});
  ASSERT_EQ(rows.rows, 2U);
  ASSERT_EQ(rows.dims, 560U);
  auto frame_at = [&](std::size_t row, std::size_t slot) {
    return std::vector<float>(rows.data.begin() + row * 560 + slot * 80,
                              rows.data.begin() + row * 560 + slot * 80 + 80);
  };
  auto frame = [&](std::size_t t) {
    return std::vector<float>(mel.begin() + t * 80, mel.begin() + t * 80 + 80);
  };
  // Row 0 starts three frames before frame 0 (repeats frame 0); row 1 uses 3, 4, 5, 6, 6, 6, 6.
  for (std::size_t slot = 0; slot < 4; ++slot) EXPECT_EQ(frame_at(0, slot), frame(0)) << slot;
  // Row 1 wants frames 1 * 6 - 3 = 3 up to 9, and those past the last frame are clamped to 6.
  const std::size_t row1[] = {3, 4, 5, 6, 6, 6, 6};
  for (std::size_t slot = 0; slot < 7; ++slot) EXPECT_EQ(frame_at(1, slot), frame(row1[slot]));
  // One frame gives one row of that frame seven times.
  const SpeechFeatures single =
      compute_speech_features(pcm_of(test::tone(400, 300, 900)), {true, 7, 6, {}, {}});
  ASSERT_EQ(single.rows, 1U);
  for (std::size_t slot = 1; slot < 7; ++slot) {
    EXPECT_TRUE(
        std::equal(single.data.begin(), single.data.begin() + 80, single.data.begin() + slot * 80));
  }
  EXPECT_EQ(compute_speech_features(pcm_of(test::tone(399, 300, 900)), {true, 7, 6, {}, {}}).rows,
            0U);
}

TEST(SpeechFeatures, NormalisesWithTheModelsMeanAndScale) {
  const auto pcm = pcm_of(test::tone(4800, 300, 5000));
  const SpeechFeatures plain = compute_speech_features(pcm, {true, 7, 6, {}, {}});
  std::vector<float> neg_mean(560), inv_stddev(560);
  // The mean differs in each column, so a value paired with the wrong column would show.
  for (std::size_t i = 0; i < 560; ++i) {
    neg_mean[i] = static_cast<float>(i) * 0.01F;
    inv_stddev[i] = 0.5F;
  }
  const SpeechFeatures normalised =
      compute_speech_features(pcm, {true, 7, 6, neg_mean, inv_stddev});
  ASSERT_EQ(normalised.data.size(), plain.data.size());
  // The stride of 97 samples a different column at each step while visiting all five rows.
  for (std::size_t i = 0; i < plain.data.size(); i += 97) {
    EXPECT_FLOAT_EQ(normalised.data[i], (plain.data[i] + neg_mean[i % 560]) * 0.5F);
  }
}

}  // namespace
}  // namespace lorvex::speech
