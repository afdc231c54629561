/*
 * Checks the form of generated ids and timestamps, then atomic replacement against real temporary
 * folders. The file tests count folder entries as well as reading contents, because a leftover
 * temporary file would not show in the target. The last one drives AtomicFileWriter step by step
 * through commit and drop, and ends with the ownership rules of UniqueFd.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "infra/common/atomic_file.h"
#include "infra/common/ids.h"
#include "testing/temp_dir.h"

namespace lorvex::common {
namespace {

TEST(Ids, UuidV4FormAndUniqueness) {
  // The fixed 4 is the UUID version; 8, 9, a or b is the variant digit, whose top two bits are 10.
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
  // 1700000000 whole seconds and 123 milliseconds, so a lost or rounded fraction would show.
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
  // Counting works without knowing the generated temporary name; one entry means only the target
  // is left.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
}

TEST(AtomicFile, FailureKeepsOldFile) {
  lorvex::testing::TempDir dir;
  auto target = dir / "data";
  ASSERT_TRUE(write_file_atomic(target, "keep me").has_value());
  // A target that is a folder cannot be replaced by a rename of a file.
  std::filesystem::create_directory(dir / "sub");
  // The temporary file goes beside "sub", not in it, so create, write, flush and close succeed and
  // the rename is the step that fails.
  auto r = write_file_atomic(dir / "sub", "x");
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(*read_file(target), "keep me");
  EXPECT_FALSE(read_file(dir / "missing").has_value());
}

TEST(AtomicFile, WriterStepsDroppedWriterAndDescriptorOwner) {
  lorvex::testing::TempDir dir;
  const auto target = dir / "blob";
  auto count_files = [&] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++n;
    return n;
  };
  {
    AtomicWriteOptions options;
    options.temp_name = "blob.tmp-1";
    // Differs from the default 0644, so the permission check after the commit shows that the
    // option reached the file and survived the rename.
    options.mode = 0600;
    auto w = AtomicFileWriter::create(target, options);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->temp_path(), dir / "blob.tmp-1");
    ASSERT_TRUE(w->write(std::string_view("part one, ")).has_value());
    ASSERT_TRUE(w->write(std::string_view("part two")).has_value());
    ASSERT_TRUE(w->sync().has_value());
    // The same temporary name is refused while the first writer holds it.
    EXPECT_EQ(AtomicFileWriter::create(target, options).error().step, AtomicWriteStep::Create);
    EXPECT_FALSE(std::filesystem::exists(target));  // nothing at the target before the commit
    // Succeeds only if the refused create above left the first writer's temporary file in place,
    // since the rename needs it.
    ASSERT_TRUE(w->commit().has_value());
  }
  EXPECT_EQ(*read_file(target), "part one, part two");
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    auto dropped = AtomicFileWriter::create(target);
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE(dropped->write(std::string_view("never")).has_value());
    // The committed target and the second writer's temporary file.
    EXPECT_EQ(count_files(), 2);
  }  // dropped without a commit: the temporary file goes, the target stays
  EXPECT_EQ(count_files(), 1);
  EXPECT_EQ(*read_file(target), "part one, part two");

  int raw = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd fd(raw);
  UniqueFd moved(std::move(fd));
  // Reading fd after the move is deliberate: the source must give up the descriptor, or both
  // owners would close it.
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(moved.get(), raw);
  EXPECT_EQ(moved.close(), 0);
  EXPECT_EQ(moved.close(), 0);           // closing twice does nothing
  // Nothing is opened between the close and this check, so the number cannot have been reused
  // here.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // and the descriptor really is closed
}

}  // namespace
}  // namespace lorvex::common
