/*
 * Runs the extraction against real ZIP files in a temporary folder and looks at both the returned
 * error and what is left on disk. Most tests go through a fixture helper that writes the archive,
 * extracts it into one staging folder and collects the progress records. The staging folder is not
 * emptied between calls, so a test that extracts more than once removes it where leftovers would
 * matter. Refusals are checked together with their side effects, since entries before the refused
 * one stay.
 */
#include "infra/engine_package/archive_extract.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "infra/testing/engine_package_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::engine_package {
namespace {

namespace fs = std::filesystem;
using download::DownloadProgress;

class ExtractTest : public ::testing::Test {
 protected:
  // Each call replaces the archive, but records_ and cancel_ carry over within a test.
  std::expected<void, ExtractError> extract(const std::vector<ZipItem>& items,
                                            std::uint64_t limit = 0) {
    write_zip(archive_, items);
    return extract_archive(
        archive_, staging_, limit, cancel_,
        [this](const DownloadProgress& p) { records_.push_back(p); }, "pkg");
  }
  // Must be declared before the two paths below, which are built from it during member
  // initialization.
  testing::TempDir dir_;
  fs::path archive_ = dir_ / "package.zip";
  fs::path staging_ = dir_ / "engines" / ".staging_llama";
  std::atomic<bool> cancel_{false};
  std::vector<DownloadProgress> records_;
};

// Tests the path function alone. "a..b.dll" is accepted here because ".." is not a whole part, yet
// extract_archive refuses the same name, as HostileNamesAreRefused shows.
TEST(EnclosedPath, EntryNames) {
  struct Case {
    const char* name;
    std::optional<fs::path> path;
  };
  const Case cases[] = {
      {"lib/x.dll", fs::path("lib/x.dll")},
      {"lib\\x.dll", fs::path("lib/x.dll")},
      {"./a//b.txt", fs::path("a/b.txt")},
      {"docs/", fs::path("docs")},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"./", std::nullopt},
      {"", std::nullopt},
      {"a..b.dll", fs::path("a..b.dll")},
  };
  for (const Case& c : cases) EXPECT_EQ(enclosed_entry_path(c.name), c.path) << c.name;
}

TEST_F(ExtractTest, WritesFilesAndFoldersWithProgress) {
  // 150000 bytes make two full blocks of 65536 and a rest of 18928. With one block each for the 9
  // and 2 byte files, and none for the folder, that gives five records.
  const std::string big(150000, 'b');
  ASSERT_TRUE(extract(
      {{"docs/", ""}, {"lib/x.dll", "dll bytes"}, {"manifest.json", "{}"}, {"big.bin", big}}));
  EXPECT_TRUE(fs::is_directory(staging_ / "docs"));
  EXPECT_EQ(testing::read_file(staging_ / "lib" / "x.dll"), "dll bytes");
  EXPECT_EQ(testing::read_file(staging_ / "manifest.json"), "{}");
  EXPECT_EQ(testing::read_file(staging_ / "big.bin"), big);
  const std::uint64_t total = 9 + 2 + big.size();
  // One record per block: the big file takes three blocks of at most 64 KiB.
  ASSERT_EQ(records_.size(), 5u);
  for (const auto& r : records_) {
    EXPECT_EQ(r.label, "pkg");
    EXPECT_EQ(r.total, total);
    EXPECT_EQ(r.stage, download::ProgressStage::extracting);
  }
  // Index 2 is the first block of big.bin, so the count carries on from the 11 bytes of the two
  // small files instead of starting again for each file.
  EXPECT_EQ(records_[2].done, 11u + 65536u);
  EXPECT_EQ(records_.back().done, total);
}

// The names cover each reason for refusal: ".." inside a path or a plain name, a leading
// separator, a drive letter, and "./", which leaves no path at all.
TEST_F(ExtractTest, HostileNamesAreRefused) {
  for (const char* name : {"../evil.dll", "lib/../../evil.dll", "a..b.dll", "/abs.dll", "\\abs.dll",
                           "C:evil.dll", "C:\\Windows\\evil.dll", "./", "lib/.."}) {
    // Without this, good.txt from the round before would satisfy the check below even if this
    // round had written nothing.
    fs::remove_all(staging_);
    auto result = extract({{"good.txt", "fine"}, {name, "payload"}});
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, ExtractErrorKind::unsafe_entry) << name;
    EXPECT_EQ(result.error().entry, name);
    EXPECT_EQ(map_extract_error(result.error()),
              catalog::engine_error(catalog::kRagModelIntegrityFailure));
    // Entries before the refused one stay; nothing lands beside or above the staging folder.
    EXPECT_EQ(testing::read_file(staging_ / "good.txt"), "fine");
    // "../evil.dll" and "lib/../../evil.dll" would both land here, one level above the staging
    // folder, if the parts were followed.
    EXPECT_FALSE(fs::exists(dir_ / "engines" / "evil.dll"));
    EXPECT_FALSE(fs::exists(dir_ / "evil.dll"));
    EXPECT_FALSE(fs::exists("/abs.dll"));
  }
}

// Extraction checks entries one by one, so the two files before the link are written and stay,
// while the link itself leaves nothing behind.
TEST_F(ExtractTest, LinkEntriesAreRefusedEvenLast) {
  auto result = extract({{"a.txt", "first"}, {"b.txt", "second"}, {"lib.so", "/etc/passwd", true}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ExtractErrorKind::link_entry);
  EXPECT_EQ(result.error().entry, "lib.so");
  EXPECT_EQ(testing::read_file(staging_ / "b.txt"), "second");
  EXPECT_FALSE(fs::exists(staging_ / "lib.so"));
}

// Two separate guards are tested, and the error kinds tell them apart. A linked folder is caught
// when the parent is resolved and gives unsafe_entry; a linked file is caught by O_NOFOLLOW when
// it is opened and gives io.
TEST_F(ExtractTest, ExistingLinkInTheDestinationIsNotFollowed) {
  fs::create_directories(staging_);
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", staging_ / "lib");
  auto through_folder = extract({{"lib/x.dll", "payload"}});
  ASSERT_FALSE(through_folder);
  EXPECT_EQ(through_folder.error().kind, ExtractErrorKind::unsafe_entry);
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "x.dll"));

  // The link points to a file that does not exist, so following it would create target.txt, and
  // the last check would notice.
  fs::create_symlink(dir_ / "outside" / "target.txt", staging_ / "file.txt");
  auto through_file = extract({{"file.txt", "payload"}});
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().kind, ExtractErrorKind::io);
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "target.txt"));
}

TEST_F(ExtractTest, SizeLimit) {
  // 100 + 51 = 151 passes the limit by one byte, and only across both files; neither is too large
  // alone.
  auto over = extract({{"a.bin", std::string(100, 'a')}, {"b.bin", std::string(51, 'b')}}, 150);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ExtractErrorKind::too_large);
  EXPECT_EQ(over.error().written, 151u);
  EXPECT_EQ(over.error().limit, 150u);
  // The block that passed the limit was not written.
  EXPECT_EQ(fs::file_size(staging_ / "b.bin"), 0u);

  fs::remove_all(staging_);
  // Exactly 150 bytes must pass, which pins the comparison as "greater than".
  EXPECT_TRUE(extract({{"a.bin", std::string(100, 'a')}, {"b.bin", std::string(50, 'b')}}, 150));
  fs::remove_all(staging_);
  // A limit of 0 turns the check off rather than forbidding all content.
  EXPECT_TRUE(extract({{"a.bin", std::string(100000, 'a')}}, 0));
}

// Calls extract_archive directly because the callback itself sets the flag. It runs after the
// first block is written, and the loop sees the flag before the next read, so exactly 65536 of the
// 196608 bytes remain.
TEST_F(ExtractTest, CancelBetweenBlocks) {
  write_zip(archive_, {{"big.bin", std::string(3 * 65536, 'c')}});
  auto result = extract_archive(
      archive_, staging_, 0, cancel_, [this](const DownloadProgress&) { cancel_ = true; }, "pkg");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ExtractErrorKind::io);
  EXPECT_EQ(result.error().message, "extraction cancelled");
  EXPECT_EQ(fs::file_size(staging_ / "big.bin"), 65536u);
}

TEST_F(ExtractTest, UnreadableArchive) {
  // Overwrites the path that archive_ names. Both this text and the absent file fail when the
  // archive is opened, and the empty callback shows that progress is optional.
  dir_.write("package.zip", "this is not a zip archive at all");
  auto result = extract_archive(archive_, staging_, 0, cancel_, {}, "pkg");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ExtractErrorKind::unreadable_archive);
  auto missing = extract_archive(dir_ / "absent.zip", staging_, 0, cancel_, {}, "pkg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ExtractErrorKind::unreadable_archive);
}

}  // namespace
}  // namespace lorvex::engine_package
