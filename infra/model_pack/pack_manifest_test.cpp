// Model pack check and stamp: manifest rules, the states a folder reads as, the stamp that lets
// later checks skip hashing, and the cases where the stamp must not be trusted.
#include "infra/model_pack/pack_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/base/sha256.h"
#include "testing/temp_dir.h"

namespace lorvex::model_pack {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string manifest_for(const std::vector<std::pair<std::string, std::string>>& files,
                         bool upper = false) {
  std::string out = R"({"schema":1,"modelId":"m","revision":"r1","files":[)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string digest = base::sha256_hex(files[i].second);
    if (upper) {
      for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (i > 0) out += ",";
    out += R"({"name":")" + files[i].first + R"(","size":)" +
           std::to_string(files[i].second.size()) + R"(,"sha256":")" + digest + R"("})";
  }
  return out + "]}";
}

class Pack : public ::testing::Test {
 protected:
  // Writes the files and the manifest; returns the manifest digest.
  std::string write_pack(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, content] : files) dir_.write(name, content);
    const std::string manifest = manifest_for(files);
    dir_.write("manifest.json", manifest);
    return base::sha256_hex(manifest);
  }
  ModelPackState check(std::string_view expected) {
    return check_model_pack(dir_.path(), expected);
  }
  static ModelPackState error(std::string_view code) {
    return {ModelPackStateKind::error, std::string(code)};
  }
  static ModelPackState ready() { return {ModelPackStateKind::ready, {}}; }
  TempDir dir_;
};

TEST(PackManifest, ReadingRulesAndFileNames) {
  auto ok = parse_pack_manifest(R"({"files":[{"name":"a.gguf","size":3,"sha256":"x","more":1}],)"
                                R"("schema":2,"modelId":"m","revision":"r","extra":[]} )");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->schema, 2u);
  ASSERT_EQ(ok->files.size(), 1u);
  EXPECT_EQ(ok->files[0].size, 3u);
  for (
      std::string_view bad : {
          R"({"schema":1,"modelId":"m","revision":"r"})",
          R"({"schema":1,"modelId":"m","revision":"r","files":[],"files":[]})",
          R"({"schema":-1,"modelId":"m","revision":"r","files":[]})",
          R"({"schema":4294967296,"modelId":"m","revision":"r","files":[]})",
          R"({"schema":1,"modelId":"m","revision":"r","files":[{"name":"a","size":1.5,"sha256":"x"}]})",
          R"({"schema":1,"modelId":"m","revision":"r","files":[]} x)",
          R"([1])",
      }) {
    auto parsed = parse_pack_manifest(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_TRUE(parsed.error().message.starts_with("Failed to parse manifest: ")) << bad;
    EXPECT_EQ(parsed.error().code, "CHAT_MODEL_INTEGRITY_FAILURE");
  }
  const std::vector<std::string> names{
      "../x", "a/b", "a\\\\b", "c:d", ".verified", ".hidden", "", std::string(129, 'n'), ".."};
  for (const std::string& name : names) {
    const std::string text = R"({"schema":1,"modelId":"m","revision":"r","files":[{"name":")" +
                             name + R"(","size":1,"sha256":"x"}]})";
    auto parsed = parse_pack_manifest(text);
    ASSERT_FALSE(parsed.has_value()) << name;
    if (name != "a\\\\b") {
      EXPECT_EQ(parsed.error().message, "Manifest file name is invalid: " + name);
    }
  }
  EXPECT_TRUE(parse_pack_manifest(R"({"schema":1,"modelId":"m","revision":"r","files":[{"name":")" +
                                  std::string(128, 'n') + R"(","size":1,"sha256":"x"}]})")
                  .has_value());
}

TEST_F(Pack, AbsentFolderManifestOrFirstFile) {
  EXPECT_EQ(check_model_pack(dir_.path() / "missing", "d"), ModelPackState{});
  EXPECT_EQ(check("d"), ModelPackState{});  // no manifest
  fs::create_directory(dir_.path() / "manifest.json");
  EXPECT_EQ(check("d"), ModelPackState{});  // a folder in its place
  fs::remove(dir_.path() / "manifest.json");
  // The first file is missing, a later one damaged: still absent (an unfinished download).
  const std::string digest = write_pack({{"a.bin", "aaaa"}, {"b.bin", "bbbb"}});
  fs::remove(dir_.path() / "a.bin");
  dir_.write("b.bin", "XXXX");
  EXPECT_EQ(check(digest), ModelPackState{});
}

TEST_F(Pack, DigestSizeAndHashFailures) {
  const std::string digest = write_pack({{"w.gguf", "weights"}, {"t.json", "{}"}});
  EXPECT_EQ(check(digest), ready());
  // One byte more in the manifest (a trailing line feed) no longer matches.
  const std::string manifest = manifest_for({{"w.gguf", "weights"}, {"t.json", "{}"}});
  dir_.write("manifest.json", manifest + "\n");
  EXPECT_EQ(check(digest), error("CHAT_MODEL_INTEGRITY_FAILURE"));
  dir_.write("manifest.json", manifest);
  EXPECT_EQ(check(std::string(digest.size(), '0')), error("CHAT_MODEL_INTEGRITY_FAILURE"));
  // Upper-case digests in the manifest never verify.
  const std::string upper = manifest_for({{"w.gguf", "weights"}}, true);
  dir_.write("manifest.json", upper);
  EXPECT_EQ(check(base::sha256_hex(upper)), error("CHAT_MODEL_INTEGRITY_FAILURE"));
  // Wrong size, wrong content of the right size, an unparsable manifest.
  const std::string d2 = write_pack({{"w.gguf", "weights"}});
  dir_.write("w.gguf", "weight");
  EXPECT_EQ(check(d2), error("CHAT_MODEL_INTEGRITY_FAILURE"));
  dir_.write("w.gguf", "WEIGHTS");
  EXPECT_EQ(check(d2), error("CHAT_MODEL_INTEGRITY_FAILURE"));
  dir_.write("manifest.json", "{");
  EXPECT_EQ(check(base::sha256_hex("{")), error("CHAT_MODEL_INTEGRITY_FAILURE"));
  // An empty file list is ready at once.
  const std::string empty = R"({"schema":1,"modelId":"m","revision":"r","files":[]})";
  dir_.write("manifest.json", empty);
  EXPECT_EQ(check(base::sha256_hex(empty)), ready());
}

TEST_F(Pack, StampSkipsHashingUntilAFileChanges) {
  const std::string digest = write_pack({{"w.gguf", "weights"}});
  EXPECT_FALSE(fs::exists(dir_.path() / ".verified"));
  EXPECT_EQ(check(digest), ready());
  const std::string stamp = testing::read_file(dir_.path() / ".verified");
  EXPECT_TRUE(stamp.starts_with(R"({"schema":1,"manifestSha256":")" + digest +
                                R"(","files":[{"name":"w.gguf","size":7,"modifiedNanos":)"))
      << stamp;
  EXPECT_FALSE(fs::exists(dir_.path() / ".verified.tmp"));

  // With a matching stamp no pack file is read: unreadable content still counts as ready.
  ::chmod((dir_.path() / "w.gguf").c_str(), 0);
  if (::access((dir_.path() / "w.gguf").c_str(), R_OK) != 0) {
    EXPECT_EQ(check(digest), ready());
    EXPECT_TRUE(stamp_matches(dir_.path(), digest,
                              parse_pack_manifest(manifest_for({{"w.gguf", "weights"}}))->files));
  }
  ::chmod((dir_.path() / "w.gguf").c_str(), 0644);

  // Touched (same size, new time): hashed again and stamped anew.
  const auto later = fs::last_write_time(dir_.path() / "w.gguf") + std::chrono::seconds(5);
  fs::last_write_time(dir_.path() / "w.gguf", later);
  EXPECT_EQ(check(digest), ready());
  EXPECT_NE(testing::read_file(dir_.path() / ".verified"), stamp);
  // Replaced with damage of the same size after stamping: the time changed, so it is caught.
  dir_.write("w.gguf", "WEIGHTS");
  fs::last_write_time(dir_.path() / "w.gguf", later + std::chrono::seconds(5));
  EXPECT_EQ(check(digest), error("CHAT_MODEL_INTEGRITY_FAILURE"));
}

TEST_F(Pack, StampsThatAreNotTrusted) {
  const std::string digest = write_pack({{"w.gguf", "weights"}});
  const auto files = parse_pack_manifest(manifest_for({{"w.gguf", "weights"}}))->files;
  write_verified_stamp(dir_.path(), digest, files);
  ASSERT_TRUE(stamp_matches(dir_.path(), digest, files));
  const std::string good = testing::read_file(dir_.path() / ".verified");
  auto variant = [&](std::string from, std::string to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    dir_.write(".verified", s);
    return stamp_matches(dir_.path(), digest, files);
  };
  EXPECT_FALSE(variant(R"("schema":1)", R"("schema":2)"));
  EXPECT_FALSE(variant(digest, std::string(64, 'a')));
  EXPECT_FALSE(variant(R"("name":"w.gguf")", R"("name":"other")"));
  EXPECT_FALSE(variant(R"("size":7)", R"("size":8)"));
  EXPECT_FALSE(variant(R"("schema":1)", R"("schema":1,"schema":1)"));
  EXPECT_FALSE(variant(R"("files":[)", R"("files":[])"));
  // A file listed twice: only the first entry counts.
  const std::string entry =
      good.substr(good.find(R"({"name")"), good.rfind('}') - 1 - good.find(R"({"name")"));
  EXPECT_TRUE(variant(entry, entry + R"(,{"name":"w.gguf","size":1,"modifiedNanos":1})"));
  EXPECT_FALSE(variant(entry, R"({"name":"w.gguf","size":1,"modifiedNanos":1},)" + entry));
  // Stamp entries for other names are ignored.
  EXPECT_TRUE(variant(entry, entry + R"(,{"name":"gone","size":1,"modifiedNanos":1})"));
  // A stamp for a schema-2 or foreign digest is replaced after a full check.
  variant(R"("schema":1)", R"("schema":2)");
  EXPECT_EQ(check(digest), ready());
  EXPECT_EQ(testing::read_file(dir_.path() / ".verified"), good);
}

TEST_F(Pack, ReadOnlyFolderIsReadyWithoutAStamp) {
  const std::string digest = write_pack({{"w.gguf", "weights"}});
  ::chmod(dir_.path().c_str(), 0555);
  if (::access(dir_.path().c_str(), W_OK) == 0) {
    ::chmod(dir_.path().c_str(), 0755);
    GTEST_SKIP() << "running with the right to write into read-only folders";
  }
  EXPECT_EQ(check(digest), ready());
  EXPECT_EQ(check(digest), ready());
  EXPECT_FALSE(fs::exists(dir_.path() / ".verified"));
  ::chmod(dir_.path().c_str(), 0755);
}

}  // namespace
}  // namespace lorvex::model_pack
