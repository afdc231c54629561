// The file helpers of the path-taking commands on real files: names by the POSIX path rules, the
// size limit judged before reading, the errors of missing and non-regular paths, and data URLs
// checked against the Base64 lengths and padding.
#include "gui/editor_files.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

TEST(EditorFiles, PathFileNameTakesTheLastRealComponent) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: no file name
  };
  const Case cases[] = {
      {"/pics/cover.png", "cover.png"},
      {"cover.png", "cover.png"},
      {"/pics/cover.png/", "cover.png"},
      {"/pics/cover.png/.", "cover.png"},
      {"/pics//cover.png//./", "cover.png"},
      {"/pics/albums", "albums"},
      {"", nullptr},
      {"/", nullptr},
      {"//", nullptr},
      {".", nullptr},
      {"/pics/..", nullptr},
      {"..", nullptr},
  };
  for (const Case& c : cases) {
    auto name = path_file_name(c.path);
    if (c.name == nullptr) {
      ASSERT_FALSE(name) << c.path;
      EXPECT_EQ(name.error().code, "INVALID_INPUT") << c.path;
      EXPECT_FALSE(name.error().retryable);
    } else {
      ASSERT_TRUE(name) << c.path;
      EXPECT_EQ(*name, c.name) << c.path;
    }
  }
}

TEST(EditorFiles, ReadWithinLimitJudgesTheSizeBeforeReading) {
  lorvex::testing::TempDir dir;
  const auto exact = dir.write("exact.bin", std::string(5000, 'x'));
  const auto over = dir.write("over.bin", std::string(5001, 'y'));
  const auto empty = dir.write("empty.bin", "");
  int too_large_calls = 0;
  auto too_large = [&] {
    ++too_large_calls;
    return command_error("COVER_INVALID", "error.invalid_input", "error.invalid_input_next_step",
                         false);
  };
  auto read = read_file_within_limit(exact.string(), 5000, too_large);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 5000u);
  EXPECT_EQ(read->front(), 'x');
  auto refused = read_file_within_limit(over.string(), 5000, too_large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "COVER_INVALID");
  EXPECT_EQ(too_large_calls, 1);
  auto nothing = read_file_within_limit(empty.string(), 5000, too_large);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  // A folder is not a regular file; a missing file fails before any size check.
  auto folder = read_file_within_limit(dir.path().string(), 5000, too_large);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, "INVALID_INPUT");
  auto missing = read_file_within_limit((dir / "missing.bin").string(), 0, too_large);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "IO_ERROR");
  EXPECT_TRUE(missing.error().retryable);
  EXPECT_EQ(too_large_calls, 1);
}

TEST(EditorFiles, DataUrlsUsePaddedStandardBase64) {
  const std::vector<std::uint8_t> none;
  EXPECT_EQ(make_data_url("image/png", none), "data:image/png;base64,");
  const std::vector<std::uint8_t> three = {0xfb, 0xff, 0x01};
  EXPECT_EQ(make_data_url("image/png", three), "data:image/png;base64,+/8B");
  const std::vector<std::uint8_t> two = {0x4c, 0x78};
  EXPECT_EQ(make_data_url("a/b", two), "data:a/b;base64,THg=");
  const std::vector<std::uint8_t> one = {0x4c};
  EXPECT_EQ(make_data_url("a/b", one), "data:a/b;base64,TA==");
}

}  // namespace
}  // namespace lorvex::gui
