// Tests of the directory scan on real folders: what is taken, skipped or refused, links never
// followed, the vault's own folder protected, batches and their per-file fallback, checked
// reads, and a scan racing against files being replaced under it.
#include "infra/library/directory_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "infra/blob/blob_store.h"
#include "infra/testing/library_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/scoped_env.h"

namespace lorvex::library {
namespace {

namespace fs = std::filesystem;
using vault::ImportFailureCode;

// Exercises the folder scan end to end: each test lays out real files in a temporary folder, calls
// `scan_directories` or the checked read, and compares the returned items with rows in a vault
// opened for that test. The vault sits in its own subfolder `v`, because the scan refuses the
// database's folder and those above it; the scanned trees are its siblings. Counting rows as well
// as reading items shows that a refused file also left nothing in the database.
class DirectoryScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = test::open_template_vault(dir_ / "v" / "scan.vault");
    // A fatal failure in `SetUp` keeps the test body from running, so `v()` is not called on a
    // null vault.
    ASSERT_NE(vault_, nullptr);
  }
  vault::Vault& v() { return *vault_; }
  std::int64_t count(const std::string& sql) { return test::count_rows(v(), sql); }
  fs::path put(const std::string& rel, std::string_view content) {
    return dir_.write(rel, content);
  }
  const ScanItem* item_for(const std::vector<ScanItem>& items, const fs::path& p) {
    for (const auto& i : items) {
      if (i.path == fs::canonical(p.parent_path()).string() + "/" + p.filename().string())
        return &i;
    }
    return nullptr;
  }

  // Declared first because the two members below are built from it. Destruction runs in reverse,
  // so the vault is released before the environment variable is restored and the folder goes.
  lorvex::testing::TempDir dir_;
  lorvex::testing::ScopedEnv home_env_{"LORVEX_HOME", (dir_ / "home").string()};
  std::shared_ptr<vault::Vault> vault_;
};

// One bad root is an error of the whole call, not an item in its result.
TEST_F(DirectoryScanTest, WholeScanRefusals) {
  auto none = scan_directories(v(), {}, true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_operation("SCAN_DIRECTORY_REQUIRED"));
  EXPECT_EQ(none.error().operation()->diagnostic, "at least one directory required");

  // An importable file lies behind the link and below `dir_`. Had any of these roots been walked,
  // it would have become a source, and the zero count at the end would fail.
  put("in/a.md", "# a");
  fs::create_directory_symlink(dir_ / "in", dir_ / "linked");
  struct Case {
    fs::path root;
    const char* code;
  };
  const Case cases[] = {
      {dir_ / "linked", "SCAN_LINK_BLOCKED"},
      {dir_ / "v", "SCAN_PROTECTED_DIRECTORY"},                 // the vault's folder
      {dir_.path(), "SCAN_PROTECTED_DIRECTORY"},                // a folder above it
      {dir_ / "v" / "scan.vault", "SCAN_PROTECTED_DIRECTORY"},  // the database itself
      {"/dev/null", "SCAN_PROTECTED_DIRECTORY"},                // neither file nor folder
  };
  for (const Case& c : cases) {
    auto r = scan_directories(v(), {c.root}, true);
    ASSERT_FALSE(r) << c.root;
    EXPECT_TRUE(r.error().is_operation(c.code)) << c.root << ": " << r.error().message();
  }
  EXPECT_EQ(count("SELECT count(*) FROM source"), 0);
}

TEST_F(DirectoryScanTest, WhatAFolderYields) {
  put("in/notes.MD", "# Notes");
  put("in/README", "no extension");
  put("in/short.md", std::string("SQLite format", 13) + "xx");  // 15 bytes: an ordinary file
  put("in/sub/deep.txt", "deep");
  put("in/z-last.pdf", "%PDF-1.4 not really");
  {
    // The length is given because the header's sixteenth byte is a NUL: built from the pointer
    // alone, the string would stop after 15 bytes and no longer be a database header.
    std::string db("SQLite format 3\0", 16);
    db += "rest of a database";
    put("in/fake.md", db);
  }
  put("elsewhere/target.md", "# target");
  // Both links lead out of `in`, so a scan that followed either would record a location ending in
  // `target.md`, which is looked for below.
  fs::create_symlink(dir_ / "elsewhere" / "target.md", dir_ / "in" / "link.md");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "in" / "junction");
  put("in/twice.md", "# hard linked");
  // The second name lies outside the scanned folder, yet it raises the link count of `in/twice.md`
  // to two, and that alone makes the checked read refuse the file.
  fs::create_hard_link(dir_ / "in" / "twice.md", dir_ / "hardlink-elsewhere.md");

  auto flat = scan_directories(v(), {dir_ / "in"}, false);
  ASSERT_TRUE(flat) << flat.error().message();
  // Items carry canonical paths, so the expected ones must start from the canonical folder too;
  // the temporary folder may itself be reached through a link.
  const fs::path in = fs::canonical(dir_ / "in");
  std::vector<std::string> paths;
  for (const auto& i : *flat) paths.push_back(i.path);
  // Sorted by path; the subfolder yields nothing when not recursive.
  EXPECT_EQ(paths,
            (std::vector<std::string>{(in / "README").string(), (in / "fake.md").string(),
                                      (in / "junction").string(), (in / "link.md").string(),
                                      (in / "notes.MD").string(), (in / "short.md").string(),
                                      (in / "twice.md").string(), (in / "z-last.pdf").string()}));
  // The indexes below follow the bytewise order just checked: upper-case `README` is 0, ahead of
  // `fake.md` at 1, and `z-last.pdf` is 7.
  auto code_of = [&](std::size_t i) { return (*flat)[i].failure_code; };
  EXPECT_TRUE((*flat)[0].unsupported);
  EXPECT_EQ(code_of(1), ImportFailureCode::PROTECTED_SOURCE);
  EXPECT_FALSE((*flat)[1].failure_message);
  EXPECT_EQ(code_of(2), ImportFailureCode::SOURCE_LINK_UNVERIFIED);
  EXPECT_EQ(code_of(3), ImportFailureCode::SOURCE_LINK_UNVERIFIED);
  EXPECT_TRUE((*flat)[4].stored());
  EXPECT_TRUE((*flat)[5].stored());
  EXPECT_EQ(code_of(6), ImportFailureCode::SOURCE_LINK_UNVERIFIED);
  EXPECT_EQ((*flat)[6].failure_message, "invalid operation: SOURCE_LINK_UNVERIFIED");
  // Stored although its content is no real PDF: the scan does not parse what it takes.
  EXPECT_TRUE((*flat)[7].stored());
  // Links were not followed: the target was never imported.
  EXPECT_EQ(count("SELECT count(*) FROM source_location WHERE path LIKE '%target.md'"), 0);
  // The three are `notes.MD`, `short.md` and `z-last.pdf`; the other five of the eight items
  // stored nothing.
  EXPECT_EQ(count("SELECT count(*) FROM source"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM local_document WHERE content_status='discovered'"), 3);

  auto deep = scan_directories(v(), {dir_ / "in"}, true);
  ASSERT_TRUE(deep);
  // The eight entries from before plus `sub/deep.txt`. It comes last although `sub` sorts before
  // `twice.md`, so files of a subfolder follow the folder's own entries.
  ASSERT_EQ(deep->size(), 9u);
  EXPECT_EQ(deep->back().path, (in / "sub" / "deep.txt").string());
  EXPECT_TRUE(deep->back().stored());
  // Stored again at the same paths: still one source per content.
  EXPECT_EQ(count("SELECT count(*) FROM source"), 4);
}

// A root that cannot be found becomes an item and the scan goes on to the next root, unlike the
// refusals above. Its path stays as given, while the root that exists is reported in canonical
// form.
TEST_F(DirectoryScanTest, SingleFileAndMissingRoots) {
  const fs::path file = put("in/one.md", "# one");
  auto r = scan_directories(v(), {dir_ / "missing", file}, true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].path, (dir_ / "missing").string());
  EXPECT_EQ((*r)[0].failure_code, ImportFailureCode::SOURCE_NOT_FOUND);
  EXPECT_EQ((*r)[1].path, fs::canonical(file).string());
  EXPECT_TRUE((*r)[1].stored());

  // A root that is not there reads as not found; one whose metadata cannot be read otherwise
  // (here a name longer than the file system allows) stays a read failure.
  const struct {
    fs::path root;
    ImportFailureCode code;
  } cases[] = {
      {dir_ / "missing" / "deeper", ImportFailureCode::SOURCE_NOT_FOUND},
      {file / "under-a-file", ImportFailureCode::SOURCE_NOT_FOUND},
      {dir_ / std::string(300, 'n'), ImportFailureCode::SOURCE_READ_FAILED},
  };
  // A path below a regular file fails in the system call as "not a directory" rather than "no such
  // file"; the scan reports both as not found.
  for (const auto& c : cases) {
    auto one = scan_directories(v(), {c.root}, true);
    ASSERT_TRUE(one) << one.error().message();
    ASSERT_EQ(one->size(), 1u) << c.root;
    EXPECT_EQ((*one)[0].path, c.root.string());
    EXPECT_EQ((*one)[0].failure_code, c.code) << c.root;
  }
}

// Six files are far below the batch limit of 100, so they share one transaction. The bad name
// makes it fail, and the five good files must then come through the file-by-file fallback.
TEST_F(DirectoryScanTest, OneBadFileFailsAloneInItsBatch) {
  for (int i = 0; i < 5; ++i)
    put("in/good" + std::to_string(i) + ".md", "# good " + std::to_string(i));
  // A folder whose name is not UTF-8: its file can be read but not registered.
  const fs::path bad_dir = dir_ / "in" / std::string("\xff\xfe");
  // The bytes 0xFF and 0xFE never occur in valid UTF-8. Placing them in a subfolder also puts the
  // bad file last in the results, which `back()` relies on.
  fs::create_directories(bad_dir);
  std::ofstream(bad_dir / "bad.md") << "# bad";
  auto r = scan_directories(v(), {dir_ / "in"}, true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 6u);
  int stored = 0;
  for (const auto& i : *r) stored += i.stored() ? 1 : 0;
  EXPECT_EQ(stored, 5);
  const ScanItem& bad = r->back();
  EXPECT_EQ(bad.failure_code, ImportFailureCode::SOURCE_PATH_INVALID);
  EXPECT_EQ(bad.failure_message, "invalid operation: invalid source path");
  EXPECT_EQ(count("SELECT count(*) FROM source"), 5);
}

TEST_F(DirectoryScanTest, FullBatchesStayWhenALaterRootEndsTheScan) {
  for (int i = 0; i < 100; ++i)
    put("full/f" + std::to_string(1000 + i) + ".md", "# f" + std::to_string(i));
  put("pending/p.md", "# pending");
  fs::create_directory_symlink(dir_ / "pending", dir_ / "linked");
  // The order of the roots matters. The 100 files of `full` fill a batch, which is committed at
  // once; `p.md` then waits in the next batch, and the linked root ends the scan before that one
  // is written.
  auto r = scan_directories(v(), {dir_ / "full", dir_ / "pending", dir_ / "linked"}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_operation("SCAN_LINK_BLOCKED"));
  EXPECT_EQ(count("SELECT count(*) FROM source"), 100);
  EXPECT_EQ(count("SELECT count(*) FROM source_location WHERE path LIKE '%pending%'"), 0);
}

TEST_F(DirectoryScanTest, CheckedReads) {
  const fs::path exact = dir_ / "in" / "exact.txt";
  const fs::path over = dir_ / "in" / "over.txt";
  fs::create_directories(exact.parent_path());
  std::ofstream(exact).close();
  std::ofstream(over).close();
  // Resizing extends the empty files with zero bytes, so no 64 MiB of data has to be written here.
  // The limit itself is still accepted; one byte more is refused.
  fs::resize_file(exact, kScanFileLimit);
  fs::resize_file(over, kScanFileLimit + 1);
  auto meta = file_metadata_no_follow(exact);
  ASSERT_TRUE(meta);
  auto ok = read_source_file(exact, *meta);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size, kScanFileLimit);
  EXPECT_EQ(ok->bytes.size(), kScanFileLimit);
  auto too_big = read_source_file(over, *file_metadata_no_follow(over));
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().is_operation("SOURCE_TOO_LARGE"));

  // Rewritten between the walk and the read: refused as unverified.
  const fs::path changing = put("in/changing.md", "before");
  // Taken before the rewrite, as the walk would. The size goes from 6 to 17 bytes, so the change
  // shows even if both writes got the same modification time.
  auto seen = file_metadata_no_follow(changing);
  std::ofstream(changing, std::ios::trunc) << "after, and longer";
  auto changed = read_source_file(changing, *seen);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().is_operation("SOURCE_LINK_UNVERIFIED"));

  // The modification text is seconds and nanoseconds.
  const fs::path timed = put("in/timed.md", "t");
  // The first entry is the access time, the second the modification time, here 5 nanoseconds past
  // the second. The text below ends in `.5` because the nanoseconds are not padded: it is a pair
  // of numbers, not a decimal fraction.
  struct timespec times[2] = {{0, 0}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, timed.c_str(), times, 0), 0);
  auto t = read_source_file(timed, *file_metadata_no_follow(timed));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->mtime, "1700000000.5");
  auto fifo_path = dir_ / "in" / "pipe.md";
  // No process has the pipe open for writing, so an ordinary blocking open for reading would hang
  // the test instead of returning an error.
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  auto fifo = read_source_file(fifo_path, *file_metadata_no_follow(fifo_path));
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().is_operation("SOURCE_LINK_UNVERIFIED"));
}

// Files are replaced (by rename) and grown while the scan reads them. Every stored file must hold
// one complete version as it was written, never a mixture; the others carry a change code.
TEST_F(DirectoryScanTest, SurvivesFilesChangingDuringTheScan) {
  constexpr int kFiles = 40;
  // Builds content that can be made again from its own header. For file 3 in round 43 it is
  // `v43:3:` followed by 4096 + 1 * 512 = 4608 times the letter `r`, since 43 % 7 is 1 and 43 % 26
  // is 17.
  auto body = [](int file, int round) {
    std::string s = "v" + std::to_string(round) + ":" + std::to_string(file) + ":";
    s.append(4096 + static_cast<std::size_t>(round % 7) * 512, static_cast<char>('a' + round % 26));
    return s;
  };
  for (int f = 0; f < kFiles; ++f) put("busy/f" + std::to_string(f) + ".md", body(f, 0));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 1; round < 400 && !stop.load(); ++round) {
      const int f = round % kFiles;
      const fs::path target = dir_ / "busy" / ("f" + std::to_string(f) + ".md");
      // The new version is written outside `busy`, so the walk cannot list it half-written, but
      // under the same temporary folder, so the rename can replace the target in one step.
      const fs::path temp = dir_ / ("tmp" + std::to_string(round));
      std::ofstream(temp, std::ios::binary) << body(f, round);
      fs::rename(temp, target);
      if (round % 5 == 0) std::ofstream(target, std::ios::app) << "";  // touch
    }
  });
  std::vector<ScanItem> all;
  for (int pass = 0; pass < 3; ++pass) {
    auto r = scan_directories(v(), {dir_ / "busy"}, false);
    ASSERT_TRUE(r) << r.error().message();
    all.insert(all.end(), r->begin(), r->end());
  }
  stop = true;
  writer.join();
  int stored = 0;
  for (const ScanItem& item : all) {
    // A file lost to the race may carry only one of these three codes; being unsupported or
    // protected would be a wrong verdict for these files.
    if (!item.stored()) {
      ASSERT_TRUE(item.failure_code);
      EXPECT_TRUE(*item.failure_code == ImportFailureCode::SOURCE_CHANGED ||
                  *item.failure_code == ImportFailureCode::SOURCE_LINK_UNVERIFIED ||
                  *item.failure_code == ImportFailureCode::SOURCE_READ_FAILED)
          << static_cast<int>(*item.failure_code);
      continue;
    }
    ++stored;
    // The bytes come from the vault's blob store, not from the folder, where the writer may have
    // replaced the file since.
    const std::string blob_id =
        test::query_text(v(), "SELECT blob_hash FROM source WHERE id=?1", *item.source_id);
    auto bytes = blob::read_blob(v().path(), blob_id);
    ASSERT_TRUE(bytes);
    const std::string content(bytes->begin(), bytes->end());
    // `stoi` stops at the colon, so `v43:3:` gives round 43 here and file 3 on the next line.
    const int round = std::stoi(content.substr(1));
    const int file = std::stoi(content.substr(content.find(':') + 1));
    // Rebuilding the whole text catches a mixture: bytes of two rounds would differ in letter or
    // length from what the header promises.
    EXPECT_EQ(content, body(file, round));
  }
  // Without this the test would also pass when every file was refused.
  EXPECT_GT(stored, 0);
}

}  // namespace
}  // namespace lorvex::library
