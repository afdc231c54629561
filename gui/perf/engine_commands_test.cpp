// The engine package commands through the desktop dispatcher, against a package mirror on
// 127.0.0.1: the app home's engines.json is the built-in catalogue with this platform's llama.cpp
// packages pointed at the mirror and carrying the real digests of what it serves.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "gui/local_models/engine_install_task.h"
#include "gui/perf/cuda_facts.h"
#include "gui/testing/headless_driver.h"
#include "gui/testing/local_models_fixture.h"
#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/catalog/installed_stamp.h"
#include "infra/testing/engine_package_fixture.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using ::lorvex::testing::eventually;
using nlohmann::json;

constexpr std::string_view kProgress = "lorvex://engine-progress";

class EngineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    json doc = json::parse(catalog::builtin_engines_json());
    for (json& entry : doc["packages"]) {
      if (entry["platform"] != catalog::kEnginePlatform) continue;
      const std::string id = entry["id"];
      const std::vector<engine_package::PackageFile> files = {
          {"lib" + id + ".so", patterned_bytes(id == "llama" ? 700 * 1024 : 2048, id.size())},
          {"notice-" + id + ".txt", "licence " + id}};
      const std::string manifest =
          engine_package::manifest_for(id, entry["version"].get<std::string>(), files);
      host_.put("/engines/" + id + "/manifest.json", manifest);
      for (const auto& f : files) host_.put("/engines/" + id + "/" + f.name, f.content);
      entry["manifestSha256"] = base::sha256_hex(manifest);
      entry["totalBytes"] = files[0].content.size() + files[1].content.size();
      entry.erase("archiveUrl");
      entry.erase("archiveSha256");
      entry.erase("archiveBytes");
      entry["allowOverride"] = true;
    }
    std::ofstream(driver_.home() / "engines.json") << doc.dump(2);
    auto reloaded = catalog::reload_catalogs();
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().code;
    // The catalogue keeps its public addresses; the commands fetch from the loopback mirror.
    EnginePackageMirror mirror;
    mirror.base_url = [this](std::string_view id) {
      return server_.url("/engines/" + std::string(id));
    };
    mirror.agent_for =
        [](std::string_view text) -> std::expected<http::AgentForUrl, catalog::EngineError> {
      auto parsed = url::parse_url(text);
      if (!parsed) return std::unexpected(catalog::engine_error("RAG_MODEL_INTEGRITY_FAILURE"));
      return http::AgentForUrl{std::make_shared<const http::HttpAgent>(), *parsed};
    };
    set_engine_package_mirror(std::move(mirror));
  }
  void TearDown() override {
    host_.release();
    EXPECT_TRUE(eventually([&] { return !driver_.state().runtime->downloads.slot_label(); }));
    set_engine_package_mirror(std::nullopt);
    set_cached_cuda_facts(std::nullopt);
    catalog::clear_catalog_slots();
  }

  std::vector<json> finals() const {
    std::vector<json> out;
    for (const auto& e : driver_.events_named(kProgress)) {
      if (e.payload["phase"] == "ready" || e.payload["phase"] == "error") out.push_back(e.payload);
    }
    return out;
  }
  // The final events once the download thread let go of the slot.
  std::vector<json> settled(std::size_t count) {
    EXPECT_TRUE(eventually([&] {
      return finals().size() >= count && !driver_.state().runtime->downloads.slot_label();
    }));
    return finals();
  }
  std::map<std::string, json> status_by_id() {
    auto r = driver_.call("engine_status");
    EXPECT_TRUE(r.ok) << r.value.dump();
    std::map<std::string, json> out;
    for (const auto& e : r.value) out[e["id"]] = e;
    return out;
  }
  fs::path llama_dir() const { return driver_.home() / "engines" / "llama"; }

  testing::HeadlessDriver driver_;
  MirrorHost host_;
  lorvex::testing::HttpServer server_{host_.handler()};
};

TEST_F(EngineCommands, StatusDownloadAndRequirements) {
  auto status = status_by_id();
  ASSERT_EQ(status.size(), 10u);
  auto listed = driver_.call("engine_status").value;
  EXPECT_EQ(listed[0]["id"], "ort");
  EXPECT_EQ(listed[9]["id"], "llama-rocm-rdna4");
  for (const auto& [id, e] : status) {
    EXPECT_EQ(e["state"], "absent") << id;
    EXPECT_EQ(e["applicable"], true);
  }
  // Not published for this platform: no version, no sizes.
  EXPECT_EQ(status["ort"]["published"], false);
  EXPECT_EQ(status["ort"]["version"], nullptr);
  EXPECT_EQ(status["ort"]["totalBytes"], 0);
  EXPECT_EQ(status["llama"]["published"], true);

  auto needed = driver_.call("engine_requirements", {{"purpose", "chat_llama\n"}, {"gpu", false}});
  ASSERT_TRUE(needed.ok);
  ASSERT_EQ(needed.value.size(), 1u);
  EXPECT_EQ(needed.value[0]["id"], "llama");
  EXPECT_EQ(needed.value[0]["published"], true);

  // A repeated id counts once; white space around an id is dropped.
  EXPECT_EQ(driver_.call("engine_download", {{"ids", {" llama ", "llama"}}}).value, json::object());
  EXPECT_EQ(driver_.state().runtime->downloads.slot_label(), "engine:llama");
  const auto done = settled(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["phase"], "ready");
  EXPECT_EQ(done[0]["id"], "llama");
  EXPECT_EQ(driver_.events_named(kProgress).front().payload["phase"], "download");
  EXPECT_EQ(status_by_id()["llama"]["state"], "ready");
  EXPECT_EQ(driver_.call("engine_requirements", {{"purpose", "chat_llama"}, {"gpu", false}}).value,
            json::array());

  // With GPU acceleration on a machine with a CUDA 12.8 driver and an 8.6 device.
  set_cached_cuda_facts(engine_package::CudaFacts{12080, {{8, 6}}});
  auto gpu = driver_.call("engine_requirements", {{"purpose", "chat_llama"}, {"gpu", true}});
  ASSERT_EQ(gpu.value.size(), 2u);
  EXPECT_EQ(gpu.value[0]["id"], "llama-vulkan");
  EXPECT_EQ(gpu.value[1]["id"], "llama-cuda12");
}

// The ONNX Runtime has no package for this platform; a use of the local models needs none when
// the runtime finds its library (named by ORT_DYLIB_PATH), and is told it is missing and cannot
// be downloaded when it does not.
TEST_F(EngineCommands, OnnxRuntimeFoundByTheRuntimeIsNotMissing) {
  lorvex::testing::TempDir dir;
  const fs::path library = dir.path() / "libonnxruntime.so.1";
  std::ofstream(library) << "library";
  struct Case {
    std::string purpose;
    bool gpu;
    std::optional<std::string> ort_path;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"embedding", false, library.string(), {}},
      {"rerank", false, library.string(), {}},
      {"speech", false, library.string(), {}},
      // The GPU build of the runtime is still a package of its own.
      {"embedding", true, library.string(), {"ort-directml"}},
      {"embedding", false, (dir.path() / "absent.so").string(), {"ort"}},
      {"chat_ort", false, (dir.path() / "absent.so").string(), {"ort"}},
  };
  for (const Case& c : cases) {
    const lorvex::testing::ScopedEnv env("ORT_DYLIB_PATH", c.ort_path);
    auto answer = driver_.call("engine_requirements", {{"purpose", c.purpose}, {"gpu", c.gpu}});
    ASSERT_TRUE(answer.ok) << c.purpose;
    std::vector<std::string> ids;
    for (const json& entry : answer.value) {
      ids.push_back(entry["id"]);
      // Neither runtime build is published for this platform: the gate must refuse, not fetch.
      EXPECT_EQ(entry["published"], false) << entry;
    }
    EXPECT_EQ(ids, c.missing) << c.purpose << " gpu " << c.gpu << " " << *c.ort_path;
  }
}

TEST_F(EngineCommands, RefusalsChangeNothing) {
  struct Case {
    json args;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{{"ids", {"llama", "nope"}}}, "ENGINE_INVALID"},
      {{{"ids", json::array()}}, "ENGINE_INVALID"},
      {{{"ids", {"LLAMA"}}}, "ENGINE_INVALID"},
      {{{"ids", {"ort"}}}, "RAG_ENGINE_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(driver_.call("engine_download", c.args).rejected_with(c.code)) << c.args;
  }
  EXPECT_FALSE(driver_.state().runtime->downloads.slot_label().has_value());
  EXPECT_EQ(server_.request_count(), 0u);
  for (const char* purpose : {"CHAT_LLAMA", "", "gpu"}) {
    EXPECT_TRUE(driver_.call("engine_requirements", {{"purpose", purpose}, {"gpu", false}})
                    .rejected_with("ENGINE_INVALID"))
        << purpose;
  }
  EXPECT_TRUE(driver_.call("engine_remove", {{"id", "vulkan"}}).rejected_with("ENGINE_INVALID"));
  // Nothing installed: removal is a success.
  EXPECT_EQ(driver_.call("engine_remove", {{"id", "ort"}}).value, json::object());
  // The cancel of an engine download answers null, also with nothing to cancel.
  EXPECT_EQ(driver_.call("engine_cancel_download").value, nullptr);
}

TEST_F(EngineCommands, DigestMismatchIsRefusedAndCancelThenResume) {
  host_.put("/engines/llama-vulkan/libllama-vulkan.so", patterned_bytes(2048, 99));
  driver_.call("engine_download", {{"ids", {"llama-vulkan"}}});
  auto done = settled(1);
  EXPECT_EQ(done.back()["code"], "RAG_MODEL_INTEGRITY_FAILURE");
  EXPECT_EQ(status_by_id()["llama-vulkan"]["state"], "absent");

  driver_.clear_events();
  {
    std::lock_guard lock(host_.mutex);
    host_.hold_path = "/engines/llama/libllama.so";
    host_.hold_after = 300 * 1024;
  }
  driver_.call("engine_download", {{"ids", {"llama"}}});
  ASSERT_TRUE(eventually([&] { return status_by_id()["llama"]["state"] == "downloading"; }));
  EXPECT_TRUE(driver_.call("engine_download", {{"ids", {"llama"}}}).rejected_with("ENGINE_BUSY"));
  auto busy = driver_.call("engine_remove", {{"id", "llama"}});
  EXPECT_TRUE(busy.rejected_with("ENGINE_BUSY"));
  EXPECT_EQ(busy.value["retryable"], true);
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : driver_.events_named(kProgress)) {
      if (e.payload["downloaded"].get<std::uint64_t>() >= 256 * 1024) return true;
    }
    return false;
  }));
  EXPECT_EQ(driver_.call("engine_cancel_download").value, nullptr);
  done = settled(1);
  EXPECT_EQ(done.back()["phase"], "error");
  EXPECT_EQ(done.back()["code"], "RAG_MODEL_DOWNLOAD_CANCELLED");
  host_.release();

  driver_.clear_events();
  driver_.call("engine_download", {{"ids", {"llama"}}});
  EXPECT_EQ(settled(1).back()["phase"], "ready");
  bool resumed = false;
  for (const auto& r : server_.requests()) {
    if (r.target == "/engines/llama/libllama.so" && r.header("range")) resumed = true;
  }
  EXPECT_TRUE(resumed);
}

TEST_F(EngineCommands, ConflictingBuildGoesAndRemovalSkipsUnsafeNames) {
  driver_.call("engine_download", {{"ids", {"llama-cuda12"}}});
  ASSERT_EQ(settled(1).back()["phase"], "ready");
  ASSERT_TRUE(fs::exists(llama_dir() / "libllama-cuda12.so"));
  // A model download holds the slot: the conflicting build is still removed, then busy.
  auto chat = driver_.state().runtime->downloads.try_fill_slot("some-chat-model");
  EXPECT_TRUE(
      driver_.call("engine_download", {{"ids", {"llama-cuda13"}}}).rejected_with("ENGINE_BUSY"));
  EXPECT_FALSE(fs::exists(llama_dir() / "libllama-cuda12.so"));
  EXPECT_FALSE(fs::exists(
      catalog::installed_stamp_path(llama_dir(), catalog::EnginePackageKind::llama_cuda12)));
  // An engine cancel leaves a model download alone.
  driver_.call("engine_cancel_download");
  EXPECT_FALSE(chat->load());
  driver_.state().runtime->downloads.clear_slot();

  driver_.clear_events();
  driver_.call("engine_download", {{"ids", {"llama-vulkan"}}});
  ASSERT_EQ(settled(1).back()["phase"], "ready");
  // A stamp naming files outside the folder: those names are skipped, the package's own go.
  const fs::path outside = driver_.home() / "outside.txt";
  std::ofstream(outside) << "keep";
  std::ofstream(llama_dir() / "keep.txt") << "keep";
  catalog::InstalledStamp stamp;
  stamp.version = "b11633";
  stamp.manifest_sha256 = std::string(64, '0');
  stamp.files = {{"libllama-vulkan.so", 1},
                 {"../outside.txt", 1},
                 {"..", 1},
                 {"a:b", 1},
                 {"sub\\keep.txt", 1}};
  ASSERT_TRUE(
      catalog::write_installed_stamp(llama_dir(), catalog::EnginePackageKind::llama_vulkan, stamp)
          .has_value());
  EXPECT_EQ(driver_.call("engine_remove", {{"id", " llama-vulkan "}}).value, json::object());
  EXPECT_FALSE(fs::exists(llama_dir() / "libllama-vulkan.so"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(llama_dir() / "keep.txt"));
  EXPECT_EQ(status_by_id()["llama-vulkan"]["state"], "absent");
  EXPECT_FALSE(driver_.state().runtime->downloads.slot_label().has_value());
}

}  // namespace
}  // namespace lorvex::gui
