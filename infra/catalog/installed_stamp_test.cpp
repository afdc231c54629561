/*
 * Tests the record an engine package leaves in its install folder and the check that decides from
 * it whether the package is in place. A fixture gives each test a fresh folder with two small
 * files and a matching stamp held in memory. A test must put that stamp on disk itself before
 * asking engine_package_installed, which compares the catalogue entry's version and digest with
 * the stamp and the listed sizes with the folder. The tests then change one side at a time, so
 * each refusal has a single cause.
 */
#include "infra/catalog/installed_stamp.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace lorvex::catalog {
namespace {

namespace fs = std::filesystem;

// total_bytes is 1 although the fixture's files add up to 5 + 3 = 8 bytes, and the check is still
// expected to succeed, so that total plays no part in the answer.
PackageTrust entry_of(std::string version, std::string digest) {
  PackageTrust p;
  p.id = "llama";
  p.platform = "linux-x86_64";
  p.version = std::move(version);
  p.manifest_sha256 = std::move(digest);
  p.total_bytes = 1;
  return p;
}

// Lowercase on purpose: 64 times 'A' is the same hexadecimal value, and InstalledCheck uses it to
// show that digests are compared as text.
const std::string kDigest(64, 'a');

class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("libllama.so", "12345");
    dir_.write("lib/ggml.so", "abc");
    stamp_.version = "b11633";
    stamp_.manifest_sha256 = kDigest;
    // Sizes must equal the byte counts written above, "12345" giving 5 and "abc" giving 3. The
    // name "lib/ggml.so" covers a file in a subfolder.
    stamp_.files = {{"libllama.so", 5}, {"lib/ggml.so", 3}};
  }
  testing::TempDir dir_;
  InstalledStamp stamp_;
};

TEST_F(StampTest, PathAndWrittenForm) {
  // The file name carries the kind in hyphenated form, unlike the enumerator's underscore, and
  // starts with a dot.
  EXPECT_EQ(installed_stamp_path(dir_.path(), EnginePackageKind::ort_directml),
            dir_.path() / ".ort-directml.installed.json");
  // Compared as exact text, so member order, the order of files and the absence of spaces are all
  // part of the written form.
  EXPECT_EQ(serialize_installed_stamp(stamp_),
            R"({"version":"b11633","manifestSha256":")" + kDigest +
                R"(","files":[{"name":"libllama.so","size":5},{"name":"lib/ggml.so","size":3}]})");
  ASSERT_TRUE(write_installed_stamp(dir_.path(), EnginePackageKind::llama, stamp_));
  EXPECT_EQ(testing::read_file(dir_.path() / ".llama.installed.json"),
            serialize_installed_stamp(stamp_));
  // A finished write must leave no temporary sibling beside the stamp.
  EXPECT_FALSE(fs::exists(dir_.path() / ".llama.installed.json.tmp"));
  auto back = parse_installed_stamp(serialize_installed_stamp(stamp_));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files.size(), 2u);
  EXPECT_EQ(back->files[1].name, "lib/ggml.so");
  EXPECT_EQ(back->files[1].size, 3u);

  // The target folder does not exist; the write must report a storage error rather than create it.
  auto failed = write_installed_stamp(dir_.path() / "missing", EnginePackageKind::llama, stamp_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, kRagModelStorageFailed);
}

TEST_F(StampTest, InstalledCheck) {
  ASSERT_TRUE(write_installed_stamp(dir_.path(), EnginePackageKind::llama, stamp_));
  EXPECT_TRUE(
      engine_package_installed(dir_.path(), EnginePackageKind::llama, entry_of("b11633", kDigest)));
  // The catalogue moved on, or differs only in letter case.
  EXPECT_FALSE(
      engine_package_installed(dir_.path(), EnginePackageKind::llama, entry_of("b11700", kDigest)));
  EXPECT_FALSE(engine_package_installed(dir_.path(), EnginePackageKind::llama,
                                        entry_of("b11633", std::string(64, 'A'))));
  // A trailing space is enough to differ: the version is not trimmed before the comparison.
  EXPECT_FALSE(engine_package_installed(dir_.path(), EnginePackageKind::llama,
                                        entry_of("b11633 ", kDigest)));
  // Another kind has no stamp here.
  EXPECT_FALSE(engine_package_installed(dir_.path(), EnginePackageKind::llama_vulkan,
                                        entry_of("b11633", kDigest)));
  // A listed file one byte short, a folder in a file's place, a file gone.
  dir_.write("libllama.so", "1234");
  EXPECT_FALSE(
      engine_package_installed(dir_.path(), EnginePackageKind::llama, entry_of("b11633", kDigest)));
  dir_.write("libllama.so", "12345");
  // The file has to go first, since a folder cannot be created under a name already in use.
  fs::remove(dir_.path() / "lib/ggml.so");
  fs::create_directory(dir_.path() / "lib/ggml.so");
  EXPECT_FALSE(
      engine_package_installed(dir_.path(), EnginePackageKind::llama, entry_of("b11633", kDigest)));
  fs::remove(dir_.path() / "lib/ggml.so");
  EXPECT_FALSE(
      engine_package_installed(dir_.path(), EnginePackageKind::llama, entry_of("b11633", kDigest)));
  // A link to a file of the right size counts.
  dir_.write("real.so", "abc");
  // The name is free again after the removal above. The stamp on disk is still the one written at
  // the start, so "lib/ggml.so" must again resolve to 3 bytes.
  fs::create_symlink(dir_.path() / "real.so", dir_.path() / "lib/ggml.so");
  EXPECT_TRUE(
      engine_package_installed(dir_.path(), EnginePackageKind::llama, entry_of("b11633", kDigest)));
}

// Both stamps list libllama.so and share one digest, so only the version tells them apart. The
// last check asks the second kind for b11633, which is true of the first kind's stamp alone and
// must fail.
TEST_F(StampTest, KindsSharingAFolderAnswerFromTheirOwnStamps) {
  InstalledStamp cuda = stamp_;
  cuda.version = "b11634";
  cuda.files = {{"libllama.so", 5}};
  ASSERT_TRUE(write_installed_stamp(dir_.path(), EnginePackageKind::llama, stamp_));
  ASSERT_TRUE(write_installed_stamp(dir_.path(), EnginePackageKind::llama_cuda12, cuda));
  EXPECT_TRUE(
      engine_package_installed(dir_.path(), EnginePackageKind::llama, entry_of("b11633", kDigest)));
  EXPECT_TRUE(engine_package_installed(dir_.path(), EnginePackageKind::llama_cuda12,
                                       entry_of("b11634", kDigest)));
  EXPECT_FALSE(engine_package_installed(dir_.path(), EnginePackageKind::llama_cuda12,
                                        entry_of("b11633", kDigest)));
}

TEST_F(StampTest, StampTexts) {
  const std::string head = R"({"version":"b11633","manifestSha256":")" + kDigest + "\",";
  struct Case {
    std::string text;
    bool ok;
    bool installed;  // with the files of SetUp and the entry b11633
  };
  // An empty list counts as installed because no file is left to check, and unknown members are
  // ignored. Sizes must be plain non-negative integers: 5.0 and 5e0 are refused although they
  // equal 5, and 18446744073709551616 is one more than 64 unsigned bits can hold.
  const std::vector<Case> cases = {
      {head + R"("files":[]})", true, true},
      {head + R"("files":[],"extra":{"a":1}})", true, true},
      {head + R"("files":[{"name":"libllama.so","size":5,"sha256":"x"}]})", true, true},
      {head + R"("files":[]} )" + "\n", true, true},
      {head + R"("note":1})", false, false},  // files missing
      {head + R"("files":{}})", false, false},
      {head + R"("files":[{"name":"libllama.so","size":-5}]})", false, false},
      {head + R"("files":[{"name":"libllama.so","size":5.0}]})", false, false},
      {head + R"("files":[{"name":"libllama.so","size":5e0}]})", false, false},
      {head + R"("files":[{"name":"libllama.so","size":18446744073709551616}]})", false, false},
      {head + R"("files":[{"name":"libllama.so"}]})", false, false},
      {head + R"("files":[{"name":"libllama.so","size":5,"size":5}]})", false, false},
      {head + R"("files":[],"version":"b11633"})", false, false},  // repeated member
      {head + R"("files":[]}x)", false, false},
      {R"({"version":1,"manifestSha256":"x","files":[]})", false, false},
      {"[]", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_installed_stamp(c.text).has_value(), c.ok) << c.text;
    // Written directly, not through write_installed_stamp, so that malformed text reaches the
    // check as well.
    dir_.write(".llama.installed.json", c.text);
    EXPECT_EQ(engine_package_installed(dir_.path(), EnginePackageKind::llama,
                                       entry_of("b11633", kDigest)),
              c.installed)
        << c.text;
  }
  // The check never changes the stamp.
  EXPECT_EQ(testing::read_file(dir_.path() / ".llama.installed.json"), "");
  // The loop leaves a stamp file behind; removing it covers an absent stamp as opposed to an
  // unreadable one.
  fs::remove(dir_.path() / ".llama.installed.json");
  EXPECT_FALSE(
      engine_package_installed(dir_.path(), EnginePackageKind::llama, entry_of("b11633", kDigest)));
}

}  // namespace
}  // namespace lorvex::catalog
