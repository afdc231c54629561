// The local chat model commands through the desktop dispatcher, against a model-pack mirror on
// 127.0.0.1 whose manifest digest the test publishes as the trusted one: progress and status
// events, a broken transfer resumed with a range, cancel, a refused digest, the selection read
// back from config.toml, and deletions that never reach past the pack's own files.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "gui/local_models/chat_model_download.h"
#include "gui/testing/headless_driver.h"
#include "gui/testing/local_models_fixture.h"
#include "infra/catalog/chat_models.h"
#include "infra/config/config_load.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using ::lorvex::testing::eventually;
using nlohmann::json;

constexpr std::string_view kChatProgress = "lorvex://chat-model-progress";
constexpr std::string_view kChatStatus = "lorvex://chat-model-status";

class ChatModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = catalog::load_chat_model_registry();
    ASSERT_TRUE(registry.has_value());
    for (const auto& m : (*registry)->chat_models) {
      if (m->format == "gguf" && !model_)
        model_ = m;
      else if (m->format == "gguf" && !other_)
        other_ = m;
    }
    ASSERT_TRUE(model_ && other_);
    weights_ = patterned_bytes(900 * 1024);
    manifest_ = R"({"schema":1,"modelId":")" + model_->model_id +
                R"(","revision":"1","files":[{"name":"tokenizer.json","size":7,"sha256":")" +
                base::sha256_hex(R"({"v":1})") + R"("},{"name":"w.gguf","size":)" +
                std::to_string(weights_.size()) + R"(,"sha256":")" + base::sha256_hex(weights_) +
                R"("}]})";
    host_.put("/pack/manifest.json", manifest_);
    host_.put("/pack/tokenizer.json", R"({"v":1})");
    host_.put("/pack/w.gguf", weights_);
    env_.set("LORVEX_CHAT_MODEL_BASE_URL_GGUF", server_.url("/pack"));
    env_.set("LORVEX_CHAT_MODEL_MANIFEST_SHA256_GGUF", base::sha256_hex(manifest_));
    // The mirror is plain HTTP on the loopback, which the provider URL policy refuses.
    set_chat_model_pack_agent(
        [](const url::Url&) -> std::expected<http::SharedHttpAgent, std::string> {
          return std::make_shared<const http::HttpAgent>();
        });
  }
  void TearDown() override {
    host_.release();
    EXPECT_TRUE(eventually([&] { return !driver_.state().runtime->downloads.slot_label(); }));
    set_chat_model_pack_agent(std::nullopt);
  }

  std::vector<json> progress() const {
    std::vector<json> out;
    for (const auto& e : driver_.events_named(kChatProgress)) out.push_back(e.payload);
    return out;
  }
  // The last status event of the model, once the download thread has finished.
  json settled_status(const std::string& id) {
    json last;
    EXPECT_TRUE(eventually([&] {
      if (driver_.state().runtime->downloads.slot_label()) return false;
      const auto events = progress();
      if (events.empty() ||
          (events.back()["phase"] != "ready" && events.back()["phase"] != "error"))
        return false;
      for (const auto& e : driver_.events_named(kChatStatus)) {
        if (e.payload["modelId"] == id) last = e.payload;
      }
      return !last.is_null() && last["state"] != "downloading";
    }));
    return last;
  }
  json status(const std::string& id) {
    auto r = driver_.call("chat_model_status", {{"engine", "llama"}, {"modelId", id}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  json download(bool select, std::string id = {}) {
    json args{{"engine", "llama"}, {"select", select}};
    args["modelId"] = id.empty() ? model_->model_id : id;
    return driver_.call("chat_model_download", args).value;
  }
  fs::path pack_dir() const { return driver_.home() / "models" / "chat" / model_->model_id; }

  testing::HeadlessDriver driver_;
  MirrorHost host_;
  lorvex::testing::HttpServer server_{host_.handler()};
  lorvex::testing::ScopedEnvs env_;
  catalog::ChatModelSpecHandle model_, other_;
  std::string weights_, manifest_;
};

TEST_F(ChatModelCommands, DownloadWithSelectionReportsProgressAndWritesTheChoice) {
  EXPECT_EQ(download(true), json::object());
  const json final_status = settled_status(model_->model_id);
  EXPECT_EQ(final_status["state"], "ready");
  const auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["phase"], "download");
  EXPECT_EQ(events.back()["phase"], "ready");
  EXPECT_EQ(events.back()["modelId"], model_->model_id);
  // The status went out as "downloading" when the download began.
  const auto statuses = driver_.events_named(kChatStatus);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front().payload["state"], "downloading");
  EXPECT_TRUE(fs::exists(pack_dir() / "w.gguf"));
  // Read back from config.toml itself.
  auto config = config::load_global_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->performance.chat_engine, "llama");
  const auto default_id = catalog::default_chat_model_id();
  EXPECT_EQ(config->performance.chat_llama_model,
            default_id && *default_id == model_->model_id ? "" : model_->model_id);
  EXPECT_EQ(status(model_->model_id)["state"], "ready");
}

TEST_F(ChatModelCommands, BrokenTransferFailsThenResumesWithARange) {
  {
    std::lock_guard lock(host_.mutex);
    host_.cut_path = "/pack/w.gguf";
    host_.cut_after = 400 * 1024;
  }
  download(false);
  EXPECT_EQ(settled_status(model_->model_id)["state"], "error");
  EXPECT_EQ(progress().back()["code"], "CHAT_MODEL_DOWNLOAD_FAILED");
  EXPECT_EQ(status(model_->model_id)["state"], "error");
  driver_.clear_events();
  download(false);
  EXPECT_EQ(settled_status(model_->model_id)["state"], "ready");
  bool resumed = false;
  for (const auto& r : server_.requests()) {
    if (r.target == "/pack/w.gguf" && r.header("range")) resumed = true;
  }
  EXPECT_TRUE(resumed);
  // Without selection nothing of the choice changed.
  auto config = config::load_global_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_NE(config->performance.chat_engine, "llama");
}

TEST_F(ChatModelCommands, CancelAndBusyAndDeletionOfTheDownloadingModel) {
  {
    std::lock_guard lock(host_.mutex);
    host_.hold_path = "/pack/w.gguf";
    host_.hold_after = 300 * 1024;
  }
  download(false);
  ASSERT_TRUE(eventually(
      [&] { return driver_.state().runtime->downloads.progress().first >= 256 * 1024; }));
  EXPECT_EQ(status(model_->model_id)["state"], "downloading");
  // Any download blocks another, retryable; this model cannot be deleted meanwhile.
  auto busy = driver_.call("chat_model_download",
                           {{"engine", "llama"}, {"modelId", other_->model_id}, {"select", false}});
  EXPECT_TRUE(busy.rejected_with("CHAT_MODEL_BUSY"));
  EXPECT_EQ(busy.value["retryable"], true);
  auto in_use =
      driver_.call("chat_model_delete", {{"engine", "llama"}, {"modelId", model_->model_id}});
  EXPECT_TRUE(in_use.rejected_with("CHAT_MODEL_BUSY"));
  EXPECT_EQ(in_use.value["retryable"], false);
  // Another model can go.
  EXPECT_TRUE(
      driver_.call("chat_model_delete", {{"engine", "llama"}, {"modelId", other_->model_id}}).ok);
  // An engine cancel leaves the model download alone.
  EXPECT_TRUE(driver_.call("engine_cancel_download").ok);
  EXPECT_EQ(status(model_->model_id)["state"], "downloading");
  EXPECT_EQ(driver_.call("chat_model_cancel_download").value, json::object());
  const json after = settled_status(model_->model_id);
  EXPECT_EQ(progress().back()["code"], "RAG_MODEL_DOWNLOAD_CANCELLED");
  EXPECT_NE(after["state"], "error");  // a cancel is no failure
}

TEST_F(ChatModelCommands, ADigestMismatchIsRefused) {
  host_.put("/pack/manifest.json", manifest_ + " ");  // other bytes than the trusted digest
  download(false);
  EXPECT_EQ(settled_status(model_->model_id)["state"], "error");
  EXPECT_EQ(progress().back()["code"], "CHAT_MODEL_INTEGRITY_FAILURE");
  EXPECT_FALSE(fs::exists(pack_dir() / "w.gguf"));
}

TEST_F(ChatModelCommands, ArgumentsAreChecked) {
  struct Case {
    json args;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{{"engine", "LLAMA"}, {"select", false}}, "CHAT_ENGINE_INVALID"},
      {{{"engine", ""}, {"select", false}}, "CHAT_ENGINE_INVALID"},
      {{{"engine", "ort"}, {"modelId", "x"}, {"select", false}}, "CHAT_MODEL_INVALID"},
      {{{"engine", "llama"}, {"modelId", "no-such-model"}, {"select", false}},
       "CHAT_MODEL_INVALID"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(driver_.call("chat_model_download", c.args).rejected_with(c.code)) << c.args;
    json del = c.args;
    del.erase("select");
    EXPECT_TRUE(driver_.call("chat_model_delete", del).rejected_with(c.code)) << del;
  }
  // A wrongly typed flag is refused before the command runs.
  EXPECT_FALSE(driver_.call("chat_model_download", {{"engine", "llama"}, {"select", "yes"}}).ok);
  EXPECT_FALSE(driver_.state().runtime->downloads.slot_label().has_value());
}

// Deletion with the pack in a folder the user named, holding a link and a file of the user's:
// only what the manifest names goes, a link goes as a link, the folder stays.
TEST_F(ChatModelCommands, DeletionKeepsTheOverrideFolderAndNeverFollowsALink) {
  lorvex::testing::TempDir dir;
  const fs::path folder = dir / "my-models";
  const fs::path outside = dir.write("elsewhere/tokenizer.json", "not the pack's");
  dir.write("my-models/manifest.json", manifest_);
  dir.write("my-models/w.gguf", weights_);
  dir.write("my-models/.verified", "{}");
  dir.write("my-models/readme.txt", "mine");
  fs::create_symlink(outside, folder / "tokenizer.json");
  env_.set("LORVEX_CHAT_MODEL_DIR_GGUF", folder.string());
  EXPECT_TRUE(
      driver_.call("chat_model_delete", {{"engine", "llama"}, {"modelId", model_->model_id}}).ok);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(lorvex::testing::read_file(folder / "readme.txt"), "mine");
  EXPECT_FALSE(fs::exists(folder / "w.gguf"));
  EXPECT_FALSE(fs::exists(folder / "manifest.json"));
  EXPECT_FALSE(fs::exists(folder / ".verified"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder / "tokenizer.json")));
  EXPECT_EQ(lorvex::testing::read_file(outside), "not the pack's");
  EXPECT_EQ(status(model_->model_id)["state"], "absent");
  EXPECT_FALSE(driver_.events_named(kChatStatus).empty());

  // An override that is itself a link is refused and nothing behind it is touched.
  dir.write("real/manifest.json", manifest_);
  dir.write("real/w.gguf", weights_);
  fs::create_symlink(dir / "real", dir / "linked");
  env_.set("LORVEX_CHAT_MODEL_DIR_GGUF", (dir / "linked").string());
  EXPECT_TRUE(
      driver_.call("chat_model_delete", {{"engine", "llama"}, {"modelId", model_->model_id}})
          .rejected_with("CHAT_MODEL_DELETE_FAILED"));
  EXPECT_TRUE(fs::exists(dir / "real" / "w.gguf"));
}

}  // namespace
}  // namespace lorvex::gui
