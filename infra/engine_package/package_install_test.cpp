/*
 * Exercises the manifest rules, the removal of packages and both installation routes against a
 * local HTTP server and a temporary app home. The installation tests publish files on the server,
 * build a catalogue entry whose digests and sizes match or deliberately miss them, run the
 * installation and then look at the shared folder, the stamp, the progress records and the
 * requests the server saw. Most of them use an agent without the provider URL policy, because the
 * policy refuses the local server; one test keeps the default agent to show just that.
 */
#include "infra/engine_package/package_install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "infra/catalog/installed_stamp.h"
#include "infra/engine/engine_dirs.h"
#include "infra/engine_package/engine_manifest.h"
#include "infra/engine_package/package_removal.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/engine_package_fixture.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lorvex::engine_package {
namespace {

namespace fs = std::filesystem;
using catalog::EnginePackageKind;
using download::DownloadProgress;
using download::ProgressStage;
using testing::HttpServer;

using catalog::integrity_failure;

// Serves fixed files by path; counts what was asked for.
class FileServer {
 public:
  // A second put on the same path replaces the body, which lets a test publish several archives in
  // turn under one address.
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  // The handler keeps a pointer to this object, so the object must outlive the server that was
  // given the handler.
  testing::HttpHandler handler() {
    return [this](const testing::RecordedRequest& r, testing::HttpResponseWriter& w) {
      std::lock_guard lock(mutex_);
      auto it = files_.find(r.target);
      // A path nobody published answers 404, so a request for an unexpected file shows up as a
      // failed download.
      if (it == files_.end()) {
        w.reply(404, "");
        return;
      }
      // HTTP requires the quotes inside an ETag value. The tag is the same for all files, even
      // after a body is replaced.
      w.reply(200, it->second, {{"ETag", "\"e1\""}});
    };
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
};

// Takes the place of the default agent factory and skips the provider URL policy, so that the
// local server can be reached. The short connect timeout keeps a broken setup from hanging the
// run.
std::expected<http::AgentForUrl, EngineError> direct_agent(std::string_view url_text) {
  auto parsed = url::parse_url(url_text);
  if (!parsed) return std::unexpected(integrity_failure());
  auto agent = std::make_shared<http::HttpAgent>();
  agent->connect_timeout = std::chrono::seconds(5);
  return http::AgentForUrl{agent, *parsed};
}

TEST(EngineManifest, Rules) {
  const std::vector<PackageFile> files = {{"libllama.so", "abc"}, {"ggml.so", "de"}};
  const std::string good = manifest_for("llama-vulkan", "b100", files);
  // The total of 5 is the sum of the two contents, 3 and 2 bytes. The last check below passes with
  // the same entry and a single file of 1 byte, so the parser is not expected to compare the sum
  // with the total.
  catalog::PackageTrust entry = entry_for("llama-vulkan", "https://x", good, 5);
  auto parsed = parse_engine_manifest(good, entry);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->files.size(), 2u);
  EXPECT_EQ(parsed->files[1].name, "ggml.so");
  EXPECT_EQ(parsed->files[1].size, 2u);

  // A well-formed digest is 64 lower-case hexadecimal digits; the bad cases vary the case and the
  // length.
  const std::string digest(64, 'a');
  // Writes one member of the files list. Names are inserted without JSON escaping, so they must
  // not contain quotes or backslashes.
  auto file = [&](std::string name, int size, std::string sha) {
    return R"({"name":")" + name + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + sha +
           R"("})";
  };
  // Wraps a files list in a complete manifest. The default head matches the entry, so a case that
  // passes its own head is refused for the head and the others for their files.
  auto manifest = [&](std::string files_json,
                      std::string head =
                          R"("schema":1,"package":"llama-vulkan","version":"b100")") {
    return "{" + head + R"(,"files":[)" + files_json + "]}";
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text departs from an acceptable manifest in one respect, so a rule that stops working
  // shows up as one named case. The repeated name carries two different sizes, which would leave
  // it open which of them holds.
  const std::vector<Case> bad = {
      {"other package",
       manifest(file("a.so", 1, digest), R"("schema":1,"package":"llama","version":"b100")")},
      {"other version",
       manifest(file("a.so", 1, digest), R"("schema":1,"package":"llama-vulkan","version":"b99")")},
      {"schema 2", manifest(file("a.so", 1, digest),
                            R"("schema":2,"package":"llama-vulkan","version":"b100")")},
      {"repeated member",
       manifest(file("a.so", 1, digest),
                R"("schema":1,"schema":1,"package":"llama-vulkan","version":"b100")")},
      {"no files", manifest("")},
      {"hidden file", manifest(file(".hidden", 1, digest))},
      {"empty file", manifest(file("a.so", 0, digest))},
      {"path in name", manifest(file("lib/a.so", 1, digest))},
      {"parent name", manifest(file("..", 1, digest))},
      {"upper-case digest", manifest(file("a.so", 1, std::string(64, 'A')))},
      {"short digest", manifest(file("a.so", 1, std::string(63, 'a')))},
      {"repeated name", manifest(file("a.so", 1, digest) + "," + file("a.so", 2, digest))},
      {"not json", "{"},
      {"files missing", R"({"schema":1,"package":"llama-vulkan","version":"b100"})"},
  };
  for (const Case& c : bad) {
    auto result = parse_engine_manifest(c.text, entry);
    ASSERT_FALSE(result) << c.name;
    // All of these are expected to end in the same integrity error, whether the text is broken
    // JSON or describes another package.
    EXPECT_EQ(result.error(), integrity_failure()) << c.name;
  }
  // Members the format does not define are ignored.
  EXPECT_TRUE(parse_engine_manifest(
      R"({"schema":1,"package":"llama-vulkan","version":"b100","built":"x","files":[)" +
          file("a.so", 1, digest) + "]}",
      entry));
}

// Gives each test an app home of its own with an existing llama folder, and a way to write a stamp
// that claims a package is installed.
class RemovalTest : public ::testing::Test {
 protected:
  void stamp(EnginePackageKind kind, std::vector<catalog::StampFile> files) {
    // The version and digest are fillers; what these tests care about is the list of files.
    catalog::InstalledStamp s{"b100", std::string(64, 'a'), std::move(files)};
    ASSERT_TRUE(catalog::write_installed_stamp(folder_, kind, s));
  }
  config::ScopedAppHome home_;
  // Initialised after home_, because the folder is looked up under the app home that home_ sets
  // up. Swapping the two members would take the path from another home.
  fs::path folder_ = *engine::engine_dir(true);
  void SetUp() override { fs::create_directories(folder_); }
};

TEST_F(RemovalTest, ListedFilesAndStampGo) {
  home_.write("engines/llama/libggml-cuda.so", "12345");
  home_.write("engines/llama/keep.so", "keep");
  home_.write("engines/outside.txt", "outside");
  // Covers three kinds of listed name: a file that is there, one already gone, which must not
  // count as an error, and one that points out of the folder. The last has the true size of its
  // target, 7 bytes for "outside", so a size mismatch cannot be the reason it survives.
  stamp(EnginePackageKind::llama_cuda13,
        {{"libggml-cuda.so", 5}, {"already-gone.so", 3}, {"../outside.txt", 7}});
  ASSERT_TRUE(remove_engine_package(folder_, EnginePackageKind::llama_cuda13));
  EXPECT_FALSE(fs::exists(folder_ / "libggml-cuda.so"));
  EXPECT_FALSE(fs::exists(catalog::installed_stamp_path(folder_, EnginePackageKind::llama_cuda13)));
  // A file the stamp does not list is left alone, as it may belong to another package in the same
  // folder.
  EXPECT_TRUE(fs::exists(folder_ / "keep.so"));
  EXPECT_TRUE(fs::exists(home_.file("engines/outside.txt")));
  // Not installed: nothing to do.
  EXPECT_TRUE(remove_engine_package(folder_, EnginePackageKind::llama_cuda13));
}

// A stamp that cannot be parsed gives no list of files, so the library stays and just the stamp
// goes, after which the package no longer counts as installed.
TEST_F(RemovalTest, DamagedStampIsDeletedAlone) {
  home_.write("engines/llama/libllama.so", "x");
  home_.write("engines/llama/.llama.installed.json", "{not json");
  ASSERT_TRUE(remove_engine_package(folder_, EnginePackageKind::llama));
  EXPECT_TRUE(fs::exists(folder_ / "libllama.so"));
  EXPECT_FALSE(fs::exists(folder_ / ".llama.installed.json"));
}

TEST_F(RemovalTest, UndeletableFileKeepsTheStamp) {
  // Removing a single path fails on a folder that is not empty, which provokes a deletion error
  // without relying on file permissions.
  home_.write("engines/llama/busy.so/inner", "x");  // a folder that cannot be removed as a file
  stamp(EnginePackageKind::llama, {{"busy.so", 1}});
  auto result = remove_engine_package(folder_, EnginePackageKind::llama);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), catalog::engine_error(catalog::kRagModelStorageFailed));
  // The stamp has to survive the failure, since it holds the list of files a later removal needs.
  EXPECT_TRUE(fs::exists(catalog::installed_stamp_path(folder_, EnginePackageKind::llama)));
}

// The CUDA builds form one group of variants and the ROCm builds another. Installing one member
// removes the others of its group and leaves the other group as it is.
TEST_F(RemovalTest, SiblingVariants) {
  home_.write("engines/llama/cuda13.so", "13");
  home_.write("engines/llama/rocm.so", "r");
  stamp(EnginePackageKind::llama_cuda13, {{"cuda13.so", 2}});
  stamp(EnginePackageKind::llama_rocm_rdna2, {{"rocm.so", 1}});
  // No sibling installed, or no siblings at all: nothing is touched.
  ASSERT_TRUE(remove_sibling_engine_variants(EnginePackageKind::ort));
  ASSERT_TRUE(remove_sibling_engine_variants(EnginePackageKind::llama_vulkan));
  // A kind is not its own sibling, so asking for llama_cuda13 must not delete the installed
  // llama_cuda13.
  ASSERT_TRUE(remove_sibling_engine_variants(EnginePackageKind::llama_cuda13));
  EXPECT_TRUE(fs::exists(folder_ / "cuda13.so"));
  EXPECT_TRUE(fs::exists(folder_ / "rocm.so"));

  // llama_cuda12 displaces llama_cuda13, while the ROCm file stays until a ROCm kind is asked for
  // below.
  ASSERT_TRUE(remove_sibling_engine_variants(EnginePackageKind::llama_cuda12));
  EXPECT_FALSE(fs::exists(folder_ / "cuda13.so"));
  EXPECT_TRUE(fs::exists(folder_ / "rocm.so"));
  ASSERT_TRUE(remove_sibling_engine_variants(EnginePackageKind::llama_rocm_rdna35));
  EXPECT_FALSE(fs::exists(folder_ / "rocm.so"));

  // Three siblings and not four, because the kind that was asked about is left out.
  EXPECT_EQ(sibling_engine_variants(EnginePackageKind::llama_rocm_rdna3).size(), 3u);
  EXPECT_TRUE(sibling_engine_variants(EnginePackageKind::ort_directml).empty());
}

// Holds what an installation needs: a temporary app home, a server with its files, a cancel flag
// that stays false, and a record of the progress reports. The members depend on each other in the
// order they are declared.
class InstallTest : public ::testing::Test {
 protected:
  // Calls the entry-level installation with an entry made by the test, which bypasses the real
  // catalogue, and keeps each progress record for later checks.
  std::expected<void, EngineError> install(const catalog::PackageTrust& entry,
                                           EnginePackageKind kind = EnginePackageKind::llama) {
    InstallOptions options;
    options.agent_for = direct_agent;
    return install_engine_package_entry(
        entry, kind, folder_, cancel_, [this](const DownloadProgress& p) { records_.push_back(p); },
        options);
  }
  // A package served as one archive.
  catalog::PackageTrust archive_package(const std::vector<ZipItem>& items,
                                        const std::string& manifest, std::uint64_t total) {
    // The archive is built on disk and read back, because its digest and size in the entry must be
    // those of the exact bytes served. The download check therefore passes, and a refusal has to
    // come from a later step unless the test changes the entry.
    write_zip(dir_ / "archive.zip", items);
    const std::string bytes = testing::read_file(dir_ / "archive.zip");
    files_.put("/pkgs/llama-b100.zip", bytes);
    // The manifest and the total are given apart from the items, so a test can promise something
    // other than what the archive holds.
    catalog::PackageTrust entry =
        entry_for("llama", server_.url("/pkgs/llama-b100"), manifest, total);
    entry.archive_url = server_.url("/pkgs/llama-b100.zip");
    entry.archive_sha256 = base::sha256_hex(bytes);
    entry.archive_bytes = bytes.size();
    return entry;
  }
  // Compares the folder with the given entry, unlike engine_package_installed(kind), which takes
  // no entry.
  bool installed(const catalog::PackageTrust& entry,
                 EnginePackageKind kind = EnginePackageKind::llama) {
    return catalog::engine_package_installed(folder_, kind, entry);
  }

  config::ScopedAppHome home_;
  testing::TempDir dir_;
  fs::path folder_ = *engine::engine_dir(true);
  // Declared before server_, whose handler points to it. Members are destroyed in reverse order,
  // so the server is gone before its files.
  FileServer files_;
  HttpServer server_{files_.handler()};
  std::atomic<bool> cancel_{false};
  std::vector<DownloadProgress> records_;
  // The sizes add up to 70004, the total used by most entries here. The first file is large enough
  // to stand out against the limit on unpacked bytes, the second small enough to follow in the
  // progress numbers.
  const std::vector<PackageFile> contents_ = {{"libllama.so", std::string(70000, 'L')},
                                              {"libggml.so", "ggml"}};
  // Built from contents_ and therefore declared after it.
  const std::string manifest_ = manifest_for("llama", "b100", contents_);
};

TEST_F(InstallTest, ArchiveRouteChecksStagesAndStamps) {
  // The readme is in the archive but not in the manifest. It is extracted with the rest, yet only
  // listed files and the manifest itself are moved, so it disappears with the staging folder.
  auto entry = archive_package({{"manifest.json", manifest_},
                                {"libllama.so", contents_[0].content},
                                {"libggml.so", contents_[1].content},
                                {"docs/readme.txt", "not listed"}},
                               manifest_, 70004);
  ASSERT_TRUE(install(entry));
  EXPECT_EQ(testing::read_file(folder_ / "libllama.so"), contents_[0].content);
  EXPECT_EQ(testing::read_file(folder_ / "libggml.so"), "ggml");
  EXPECT_EQ(testing::read_file(folder_ / "manifest.json"), manifest_);
  // A finished installation leaves neither its staging folder nor the archive behind.
  EXPECT_FALSE(fs::exists(folder_ / ".staging_llama"));
  EXPECT_FALSE(fs::exists(folder_ / "llama-b100.zip"));
  EXPECT_FALSE(fs::exists(folder_ / "docs"));
  EXPECT_TRUE(installed(entry));
  auto stamp = catalog::parse_installed_stamp(
      testing::read_file(catalog::installed_stamp_path(folder_, EnginePackageKind::llama)));
  ASSERT_TRUE(stamp);
  // Two files and not three: the manifest is put into the folder as well but is not part of its
  // own list, from which the stamp is made.
  EXPECT_EQ(stamp->files.size(), 2u);
  EXPECT_EQ(stamp->files[0].name, "libllama.so");
  EXPECT_EQ(stamp->files[0].size, 70000u);

  // A stage may report many times, so runs of the same stage are folded into one and just the
  // order of the stages is compared.
  std::vector<ProgressStage> stages;
  for (const auto& r : records_) {
    if (stages.empty() || stages.back() != r.stage) stages.push_back(r.stage);
  }
  EXPECT_EQ(stages,
            (std::vector<ProgressStage>{ProgressStage::downloading, ProgressStage::verifying,
                                        ProgressStage::extracting, ProgressStage::finished}));
  EXPECT_EQ(records_.back(),
            download::make_progress("llama", 70004, 70004, ProgressStage::finished));
}

TEST_F(InstallTest, HostileArchiveIsRefused) {
  // The first two items are in order; the third climbs two folders up. One bad name must refuse
  // the whole archive, including the good library before it.
  auto entry = archive_package({{"manifest.json", manifest_},
                                {"libllama.so", contents_[0].content},
                                {"../../escape.so", "payload"}},
                               manifest_, 70004);
  auto result = install(entry);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), integrity_failure());
  // Two places are checked because the name could be resolved from two folders: two levels above
  // the shared folder is the app home, two levels above the staging folder is engines.
  EXPECT_FALSE(fs::exists(home_.file("escape.so")));
  EXPECT_FALSE(fs::exists(home_.file("engines/escape.so")));
  EXPECT_FALSE(fs::exists(folder_ / "libllama.so"));
  EXPECT_FALSE(installed(entry));

  // Here the library is stored as a symbolic link to a path outside the folder. Its name is
  // harmless, so the refusal has to come from the type of the item.
  auto linked = archive_package(
      {{"manifest.json", manifest_}, {"libllama.so", "/etc/passwd", true}}, manifest_, 70004);
  ASSERT_FALSE(install(linked));
  EXPECT_FALSE(fs::is_symlink(folder_ / "libllama.so"));
  EXPECT_FALSE(installed(linked));
}

TEST_F(InstallTest, StagedContentMustMatchTheCatalogue) {
  struct Case {
    const char* name;
    std::vector<ZipItem> items;
  };
  // This manifest agrees with the content packed beside it, so the case can fail only on the
  // digest in the catalogue entry.
  const std::string other_manifest = manifest_for("llama", "b100", {{"libllama.so", "other"}});
  // The altered library keeps its size of 70000 bytes, so comparing sizes would miss it and the
  // digest has to catch it.
  const std::vector<Case> cases = {
      {"manifest with another digest",
       {{"manifest.json", other_manifest}, {"libllama.so", "other"}}},
      {"listed file altered",
       {{"manifest.json", manifest_},
        {"libllama.so", std::string(70000, 'X')},
        {"libggml.so", "ggml"}}},
      {"listed file missing", {{"manifest.json", manifest_}, {"libggml.so", "ggml"}}},
      {"no manifest", {{"libllama.so", contents_[0].content}, {"libggml.so", "ggml"}}},
  };
  for (const Case& c : cases) {
    // Each round publishes its archive under the same address and reuses the folder, so leftovers
    // of one case would disturb the next.
    auto entry = archive_package(c.items, manifest_, 70004);
    auto result = install(entry);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), integrity_failure()) << c.name;
    // A failed check must clear the staging folder and the archive, and must not have moved even
    // the files that were right.
    EXPECT_FALSE(fs::exists(folder_ / ".staging_llama")) << c.name;
    EXPECT_FALSE(fs::exists(folder_ / "llama-b100.zip")) << c.name;
    EXPECT_FALSE(fs::exists(folder_ / "libllama.so")) << c.name;
    EXPECT_FALSE(installed(entry)) << c.name;
  }

  // An archive other than the catalogue's is refused by its digest before extraction.
  auto entry = archive_package({{"manifest.json", manifest_}}, manifest_, 70004);
  // Changed after the helper has filled in the true digest, so the entry and the served bytes now
  // disagree.
  entry.archive_sha256 = std::string(64, '0');
  ASSERT_EQ(install(entry).error(), integrity_failure());
  // No staging folder means that the archive was refused before extraction began; the partial
  // download must be gone too.
  EXPECT_FALSE(fs::exists(folder_ / ".staging_llama"));
  EXPECT_FALSE(fs::exists(folder_ / "llama-b100.zip.part"));
}

TEST_F(InstallTest, ArchiveLargerThanTheLimitIsRefused) {
  // The catalogue promises 10 bytes; the archive unpacks to far more.
  auto entry = archive_package(
      {{"manifest.json", manifest_}, {"libllama.so", contents_[0].content}}, manifest_, 10);
  // A total of 10 allows 15 bytes, while libllama.so alone unpacks to 70000. The manifest digest
  // is right, so the size limit is what this case aims at.
  ASSERT_EQ(install(entry).error(), integrity_failure());
  EXPECT_FALSE(installed(entry));
}

TEST_F(InstallTest, FileByFileRouteSkipsMatchingFiles) {
  files_.put("/pkgs/llama-b100/manifest.json", manifest_);
  // The library is published although it should not be requested: if skipping broke, the
  // installation would still succeed and the list of requests below would show the extra one.
  files_.put("/pkgs/llama-b100/libllama.so", contents_[0].content);
  files_.put("/pkgs/llama-b100/libggml.so", contents_[1].content);
  home_.write("engines/llama/libllama.so", contents_[0].content);  // already in place
  // The entry has no archive fields, which selects the route without an archive.
  auto entry = entry_for("llama", server_.url("/pkgs/llama-b100"), manifest_, 70004);
  ASSERT_TRUE(install(entry));
  EXPECT_TRUE(installed(entry));
  std::vector<std::string> targets;
  for (const auto& r : server_.requests()) targets.push_back(r.target);
  // The order counts as well: the manifest comes first, then the one file that is missing from the
  // folder.
  EXPECT_EQ(targets, (std::vector<std::string>{"/pkgs/llama-b100/manifest.json",
                                               "/pkgs/llama-b100/libggml.so"}));
  // Progress counts the files handled before and the package total.
  ASSERT_GE(records_.size(), 2u);
  // The 4 bytes of libggml.so come on top of the 70000 of the library that was skipped, so the
  // first record already stands at 70004 of 70004.
  EXPECT_EQ(records_[0],
            download::make_progress("libggml.so", 70004, 70004, ProgressStage::downloading));
  EXPECT_EQ(records_.back().stage, ProgressStage::finished);
}

TEST_F(InstallTest, FileByFileRouteChecksTheManifestFirst) {
  // The served manifest is well formed and names the right package and version, but the entry
  // carries the digest of another one.
  files_.put("/pkgs/llama-b100/manifest.json", manifest_for("llama", "b100", {{"evil.so", "x"}}));
  auto entry = entry_for("llama", server_.url("/pkgs/llama-b100"), manifest_, 70004);
  ASSERT_EQ(install(entry).error(), integrity_failure());
  // A single request shows that the installation stopped at the manifest and asked for no file it
  // names.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_FALSE(fs::exists(folder_ / "evil.so"));
}

TEST_F(InstallTest, InstallingReplacesTheSiblingVariant) {
  home_.write("engines/llama/libggml-cuda13.so", "13");
  // The older variant is set up by hand with a file and a stamp that lists it, because the stamp
  // is what tells the removal which files to delete.
  ASSERT_TRUE(catalog::write_installed_stamp(
      folder_, EnginePackageKind::llama_cuda13,
      catalog::InstalledStamp{"b100", std::string(64, 'a'), {{"libggml-cuda13.so", 2}}}));
  const std::string manifest = manifest_for("llama-cuda12", "b100", contents_);
  files_.put("/pkgs/cuda12/manifest.json", manifest);
  files_.put("/pkgs/cuda12/libllama.so", contents_[0].content);
  files_.put("/pkgs/cuda12/libggml.so", contents_[1].content);
  auto entry = entry_for("llama-cuda12", server_.url("/pkgs/cuda12"), manifest, 70004);
  ASSERT_TRUE(install(entry, EnginePackageKind::llama_cuda12));
  // The new manifest does not contain this name, so its absence can come only from the removal of
  // the sibling, not from being overwritten.
  EXPECT_FALSE(fs::exists(folder_ / "libggml-cuda13.so"));
  EXPECT_TRUE(installed(entry, EnginePackageKind::llama_cuda12));
}

TEST_F(InstallTest, AddressesPassTheProviderPolicy) {
  files_.put("/pkgs/llama-b100/manifest.json", manifest_);
  auto entry = entry_for("llama", server_.url("/pkgs/llama-b100"), manifest_, 70004);
  // No options are passed, so the default agent factory applies. The empty progress callback is
  // allowed.
  auto result = install_engine_package_entry(entry, EnginePackageKind::llama, folder_, cancel_, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), download::download_blocked());
  // The same refusal is expected on the archive route, which asks for its agent with the archive
  // address instead of the manifest address.
  auto archived = archive_package({{"manifest.json", manifest_}}, manifest_, 70004);
  EXPECT_EQ(install_engine_package_entry(archived, EnginePackageKind::llama, folder_, cancel_, {})
                .error(),
            download::download_blocked());
  // The refusal must come before a connection is opened, not after the server has been contacted.
  EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(InstallTest, CatalogueQueries) {
  // This platform's catalogue has no ONNX Runtime package.
  EXPECT_EQ(install_engine_package(EnginePackageKind::ort, cancel_, {}).error(),
            catalog::engine_error(kRagEngineUnavailable));
  // Without an entry the query still answers: the version is absent, the sizes are 0 and the kind
  // is the one asked for.
  const EnginePackageInfo ort = engine_package_info(EnginePackageKind::ort);
  EXPECT_FALSE(ort.version);
  EXPECT_EQ(ort.installed_bytes, 0u);
  EXPECT_EQ(ort.download_bytes, 0u);
  EXPECT_EQ(ort.kind, EnginePackageKind::ort);

  // The llama kind needs an entry on this platform, as the last check of this test would otherwise
  // end at the missing entry and never reach the app home.
  auto llama_entry = catalog::load_engine_catalog(EnginePackageKind::llama);
  ASSERT_TRUE(llama_entry && *llama_entry);
  const EnginePackageInfo llama = engine_package_info(EnginePackageKind::llama);
  EXPECT_EQ(llama.version, (*llama_entry)->version);
  EXPECT_EQ(llama.installed_bytes, (*llama_entry)->total_bytes);
  // The download size is that of the archive where the entry has one, and the installed total
  // otherwise, so the test holds for both forms of entry.
  EXPECT_EQ(llama.download_bytes,
            (*llama_entry)->archive_bytes.value_or((*llama_entry)->total_bytes));
  // The app home of the test is new, so nothing can be installed in it yet.
  EXPECT_FALSE(llama.installed);
  EXPECT_FALSE(engine_package_installed(EnginePackageKind::llama_cuda12));

  // Takes effect for the rest of the scope, which is why it comes after the checks that need an
  // app home.
  config::ScopedNoAppHome none;
  EXPECT_EQ(install_engine_package(EnginePackageKind::llama, cancel_, {}).error(),
            catalog::engine_error(catalog::kRagHomeUnavailable));
}

}  // namespace
}  // namespace lorvex::engine_package
