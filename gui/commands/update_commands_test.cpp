// The update commands through the real dispatcher against an update service on 127.0.0.1: the
// check's three decisions and its failures, and every way update_apply stops on this system
// (nothing offered, no checksum, a package that fails verification, package kinds it never
// installs, the missing installer tooling, an archive without a program), with the progress
// events of the download.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/base/sha256.h"
#include "gui/testing/headless_driver.h"
#include "infra/archive/zip_writer.h"
#include "infra/i18n/language.h"
#include "infra/i18n/message_keys.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lorvex::testing::HttpResponseWriter;
using lorvex::testing::HttpServer;
using lorvex::testing::RecordedRequest;
using lorvex::testing::ScopedEnv;
using testing::HeadlessDriver;

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  lorvex::testing::TempDir dir;
  auto zip = archive::ZipWriter::create(dir / "p.zip");
  EXPECT_TRUE(zip);
  if (!zip) return {};
  for (const auto& [name, data] : entries) {
    EXPECT_TRUE(zip->start_entry(name, archive::ZipMethod::Deflate, 1));
    EXPECT_TRUE(zip->write(data));
  }
  EXPECT_TRUE(zip->finish());
  return lorvex::testing::read_file(dir / "p.zip");
}

// The release record at the check path and one package under /pkg/<name>.
struct UpdateService {
  std::string package = zip_of({{"app/lorvex-gui.exe", std::string(300000, 'p')}});
  std::string record = "{}";
  HttpServer server{[this](const RecordedRequest& request, HttpResponseWriter& writer) {
    if (request.target.starts_with("/common/app/version/latest?")) {
      writer.reply(200, record, {{"Content-Type", "application/json"}});
    } else if (request.target.starts_with("/pkg/")) {
      writer.reply(200, package);
    } else {
      writer.reply(404, "");
    }
  }};

  // `file` is a name under /pkg/ or, starting with '/', a whole path.
  std::string release(const std::string& version, const json& sha256, bool force = false,
                      const std::string& file = "lorvex.zip") const {
    json r{{"versionName", version},
           {"versionCode", 0},
           {"downloadUrl", server.url(file.starts_with("/") ? file : "/pkg/" + file)},
           {"releaseNotes", "notes"},
           {"isForce", force},
           {"sha256", sha256}};
    return r.dump();
  }
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target.starts_with("/pkg/") ? 1 : 0;
    return n;
  }
};

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    restore_ = i18n::current_language();
    i18n::set_current_language(i18n::Language::English);
    write_config("[server]\norigin = \"" + service.server.url("") + "/\"\n");
  }
  void TearDown() override { i18n::set_current_language(restore_); }

  void write_config(const std::string& text) {
    std::ofstream(d.home() / "config.toml", std::ios::binary | std::ios::trunc) << text;
  }
  // Every regular file the update left under the temporary folder (the driver keeps its app
  // home there too).
  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_ / "t")) {
      if (e.is_regular_file() && e.path().string().find("/lorvex-driver-") == std::string::npos) {
        out.push_back(e.path());
      }
    }
    return out;
  }

  static std::string made_folder(const fs::path& path) {
    fs::create_directories(path);
    return path.string();
  }

  UpdateService service;
  lorvex::testing::TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", made_folder(tmp_ / "t")};
  ScopedEnv system_root_{"SystemRoot", std::nullopt};
  HeadlessDriver d;
  i18n::Language restore_ = i18n::Language::English;
};

TEST_F(UpdateCommands, CheckAnswersTheDecisionAndTheRecord) {
  for (const char* empty : {"{}", "null", "  ", ""}) {
    service.record = empty;
    auto r = d.call("update_check");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value,
              json({{"decision", "up_to_date"}, {"currentVersion", "0.1.1"}, {"update", nullptr}}))
        << empty;
  }
  const auto request = service.server.requests().back();
  EXPECT_EQ(request.target,
            "/common/app/version/latest?client_type=lorvex_desktop&platform=10&arch=x64");
  EXPECT_EQ(request.header("User-Agent").value_or(""), "LorVEX-Desktop/0.1.1");

  struct Case {
    std::string version;
    bool force;
    const char* decision;
  };
  const Case cases[] = {{"0.2.0", false, "available"},
                        {"v0.1.2", true, "force_required"},
                        {"0.1.1", true, "up_to_date"},
                        {"0.0.9", false, "up_to_date"}};
  for (const Case& c : cases) {
    service.record = service.release(c.version, "ab", c.force);
    auto r = d.call("update_check");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["decision"], c.decision) << c.version;
    if (std::string(c.decision) == "up_to_date") {
      EXPECT_TRUE(r.value["update"].is_null());
      continue;
    }
    const json& u = r.value["update"];
    EXPECT_EQ(u.size(), 16u) << u.dump();
    EXPECT_EQ(u["versionName"], c.version);
    EXPECT_EQ(u["isForce"], c.force);
    EXPECT_EQ(u["sha256"], "ab");
    EXPECT_TRUE(u["md5"].is_null());
  }
}

TEST_F(UpdateCommands, CheckFailuresSayOnlyWhatKindTheyAre) {
  HttpServer down(HttpServer::fixed(503, "busy"));
  write_config("[server]\norigin = \"" + down.url("") + "\"\n");
  for (const char* command : {"update_check", "update_apply"}) {
    auto r = d.call(command);
    ASSERT_TRUE(r.rejected_with("UPDATE_CHECK_FAILED")) << r.value.dump();
    EXPECT_EQ(r.value["retryable"], true);
    EXPECT_EQ(r.value["params"], json::object());
    EXPECT_EQ(r.value["message_key"], i18n::keys::backend::error::network_unavailable_156c4a73d3);
  }
  // A remote origin over plain http is refused before any request.
  write_config("[server]\norigin = \"http://example.invalid\"\n");
  EXPECT_TRUE(d.call("update_check").rejected_with("UPDATE_CHECK_FAILED"));
  // A blank origin asks nothing and offers nothing.
  write_config("[server]\norigin = \"   \"\n");
  const std::size_t before = service.server.request_count();
  auto blank = d.call("update_check");
  ASSERT_TRUE(blank.ok) << blank.value.dump();
  EXPECT_EQ(blank.value["decision"], "up_to_date");
  EXPECT_TRUE(d.call("update_apply").rejected_with("UPDATE_NOT_AVAILABLE"));
  EXPECT_EQ(service.server.request_count(), before);
  write_config("not = = toml");
  for (const char* command : {"update_check", "update_apply"}) {
    auto r = d.call(command);
    EXPECT_TRUE(r.rejected_with("CONFIG_LOAD_FAILED")) << r.value.dump();
    EXPECT_EQ(r.value["next_step_key"], "error.config_load_next_step");
  }
}

TEST_F(UpdateCommands, ApplyStopsBeforeDownloadingWhatCannotBeVerified) {
  service.record = "{}";
  auto none = d.call("update_apply");
  ASSERT_TRUE(none.rejected_with("UPDATE_NOT_AVAILABLE")) << none.value.dump();
  EXPECT_EQ(none.value["message"], "No update is available to install");
  EXPECT_EQ(none.value["retryable"], false);
  for (const json& sum : {json(nullptr), json(""), json("  \t ")}) {
    service.record = service.release("0.2.0", sum);
    auto r = d.call("update_apply");
    ASSERT_TRUE(r.rejected_with("UPDATE_CHECKSUM_MISSING")) << sum.dump() << r.value.dump();
    EXPECT_EQ(r.value["retryable"], false);
  }
  EXPECT_EQ(service.package_requests(), 0u);
}

TEST_F(UpdateCommands, ApplyVerifiesThePackageThenRefusesWhatThisSystemCannotInstall) {
  const std::string digest = base::sha256_hex(service.package);
  // A package whose digest differs is refused and deleted.
  service.record = service.release("0.2.0", std::string(64, '0'));
  auto mismatch = d.call("update_apply");
  ASSERT_TRUE(mismatch.rejected_with("UPDATE_CHECKSUM_MISMATCH")) << mismatch.value.dump();
  EXPECT_EQ(mismatch.value["retryable"], true);
  for (const auto& file : temp_files()) ADD_FAILURE() << "left behind: " << file;

  // The package the service cannot deliver.
  service.record = service.release("0.2.0", digest, false, "/nothing/here.zip");
  auto failed = d.call("update_apply");
  ASSERT_TRUE(failed.rejected_with("UPDATE_FAILED")) << failed.value.dump();
  EXPECT_EQ(failed.value["retryable"], true);
  EXPECT_EQ(failed.value["message_key"],
            i18n::keys::backend::error::network_unavailable_156c4a73d3);

  // Kinds that are never installed: verified, then refused.
  for (const char* file : {"lorvex.dmg", "lorvex.tar.gz", "LORVEX.EXE"}) {
    service.record = service.release("0.2.0", digest, false, file);
    auto r = d.call("update_apply");
    ASSERT_TRUE(r.rejected_with("UPDATE_INSTALL_FAILED")) << file << r.value.dump();
    EXPECT_EQ(r.value["message"], "The update was downloaded but could not be installed");
  }

  // A verified archive (its checksum published in upper case), with progress on the way: this
  // system has no installer tooling, so it says so and unpacks nothing.
  d.clear_events();
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  service.record = service.release("0.2.0", upper, true);
  auto r = d.call("update_apply");
  ASSERT_TRUE(r.rejected_with("UPDATE_UNSUPPORTED_PLATFORM")) << r.value.dump();
  EXPECT_EQ(r.value["message"], "Automatic updates are not supported on this platform");
  EXPECT_EQ(r.value["retryable"], false);
  const auto progress = d.events_named("update-progress");
  ASSERT_FALSE(progress.empty());
  const json& last = progress.back().payload;
  EXPECT_EQ(last["percent"], 100);
  EXPECT_EQ(last["downloaded"], service.package.size());
  EXPECT_EQ(last["total"], service.package.size());
  for (const auto& e : fs::directory_iterator(tmp_ / "t")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("lorvex-stage-")) << e.path();
  }
}

TEST_F(UpdateCommands, AnArchiveWithoutAProgramIsNotInstalled) {
  // A stand-in for the system's signature tool that calls every file unsigned: the running
  // program is then unsigned too, and would accept any package it is asked about.
  const fs::path tool =
      tmp_ / "root" / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  fs::create_directories(tool.parent_path());
  std::ofstream(tool) << "#!/bin/sh\nprintf 'NotSigned||'\n";
  ::chmod(tool.c_str(), 0755);
  ScopedEnv root("SystemRoot", (tmp_ / "root").string());
  service.package = zip_of({{"payload/library.dll", "code"}, {"readme.txt", "hello"}});
  service.record = service.release("0.2.0", base::sha256_hex(service.package));
  auto r = d.call("update_apply");
  ASSERT_TRUE(r.rejected_with("UPDATE_INSTALL_FAILED")) << r.value.dump();
  for (const auto& file : temp_files()) {
    EXPECT_NE(file.extension(), ".cmd") << "no replacement script: " << file;
  }
}

}  // namespace
}  // namespace lorvex::gui
