// Space calibration lookup against the process-wide calibration table.
#include "core/table/space_calibration.h"

#include <gtest/gtest.h>

namespace lorvex::table {
namespace {

void expect_thresholds(const SpaceThresholds& t, float a, float b, float c, float d) {
  EXPECT_FLOAT_EQ(t.min_cosine, a);
  EXPECT_FLOAT_EQ(t.rel_ratio, b);
  EXPECT_FLOAT_EQ(t.min_bm25, c);
  EXPECT_FLOAT_EQ(t.rel_bm25, d);
}

// One test, in order: the table is process-wide and starts out without calibration.
TEST(SpaceCalibration, LooksUpLoadedPrefixesInCatalogueOrder) {
  expect_thresholds(calibration_for_space("bge-small-zh-v1.5@1|d512"), 0.3f, 0.85f, 2.5f, 0.5f);

  ASSERT_TRUE(rag::parse_calibration_section_text(R"({"spaces":[
      {"prefix":"m@1|","minCosine":0.5,"relRatio":0.8,"minBm25":9,"relBm25":0.4},
      {"prefix":"m@1|d512","minCosine":0.7,"relRatio":0.9,"minBm25":11,"relBm25":0.6},
      {"prefix":"exact-id","minCosine":0.1,"relRatio":0.2,"minBm25":3,"relBm25":0.3}]})"));
  // The earlier entry wins although the later prefix is longer.
  expect_thresholds(calibration_for_space("m@1|d512|cls"), 0.5f, 0.8f, 9.0f, 0.4f);
  // A prefix equal to the whole id matches; one character longer does not.
  expect_thresholds(calibration_for_space("exact-id"), 0.1f, 0.2f, 3.0f, 0.3f);
  expect_thresholds(calibration_for_space("exact-i"), 0.3f, 0.85f, 2.5f, 0.5f);
  // Loaded, but nothing matches.
  expect_thresholds(calibration_for_space("other"), 0.3f, 0.85f, 2.5f, 0.5f);
  expect_thresholds(calibration_for_space(""), 0.3f, 0.85f, 2.5f, 0.5f);
}

}  // namespace
}  // namespace lorvex::table
