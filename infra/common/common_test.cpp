#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "infra/common/atomic_file.h"
#include "infra/common/ids.h"
#include "testing/temp_dir.h"

namespace lorvex::common {
namespace {

TEST(Ids, UuidV4FormAndUniqueness) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, TimestampForm) {
  using namespace std::chrono;
  auto t = system_clock::time_point(milliseconds(1700000000123LL));
  EXPECT_EQ(utc_timestamp(t), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(utc_timestamp(system_clock::time_point(milliseconds(0))), "1970-01-01T00:00:00.000Z");
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  lorvex::testing::TempDir dir;
  auto target = dir / "config.toml";
  ASSERT_TRUE(write_file_atomic(target, "old").has_value());
  ASSERT_TRUE(write_file_atomic(target, "new contents").has_value());
  EXPECT_EQ(*read_file(target), "new contents");
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
}

TEST(AtomicFile, FailureKeepsOldFile) {
  lorvex::testing::TempDir dir;
  auto target = dir / "data";
  ASSERT_TRUE(write_file_atomic(target, "keep me").has_value());
  // A target that is a folder cannot be replaced by a rename of a file.
  std::filesystem::create_directory(dir / "sub");
  auto r = write_file_atomic(dir / "sub", "x");
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(*read_file(target), "keep me");
  EXPECT_FALSE(read_file(dir / "missing").has_value());
}

}  // namespace
}  // namespace lorvex::common
