// The chat model status and the chat model and engine package download tasks, end to end
// against a file mirror on 127.0.0.1 with real digests: progress events and their throttle,
// cancellation, resume after a broken transfer, remembered failures, activation in config.toml,
// and the one-download-at-a-time slot.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "gui/local_models/chat_engine_warmup.h"
#include "gui/local_models/chat_model_download.h"
#include "gui/local_models/chat_model_status.h"
#include "gui/local_models/engine_install_task.h"
#include "gui/testing/headless_driver.h"
#include "gui/testing/local_models_fixture.h"
#include "infra/config/config_load.h"
#include "infra/testing/catalog_fixture.h"
#include "infra/testing/engine_package_fixture.h"
#include "testing/eventually.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessDriver;
using namespace std::chrono_literals;

// Runs the download tasks against files that two fixtures publish on a MirrorHost, and reads the
// results back from the events recorded by the HeadlessDriver, the download slot and the disk.
// Some tests claim the slot themselves and call the run function directly, so everything has
// happened when it returns. Others go through the start functions, which claim the slot and work
// on another thread, so these tests wait with `eventually`. The throttle and the slot are also
// tested alone, without a server.
std::string pack_manifest(const std::string& model_id,
                          const std::vector<std::pair<std::string, std::string>>& files) {
  std::string m = R"({"schema":1,"modelId":")" + model_id + R"(","revision":"1","files":[)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) m += ",";
    m += R"({"name":")" + files[i].first + R"(","size":)" + std::to_string(files[i].second.size()) +
         R"(,"sha256":")" + base::sha256_hex(files[i].second) + R"("})";
  }
  return m + "]}";
}

// The downloads go through the provider URL policy, which refuses plain HTTP; the loopback
// mirror is reached through a direct agent, as a local mirror would be.
model_pack::PackDownloadOptions mirror_pack_options() {
  model_pack::PackDownloadOptions o;
  // The URL is ignored: whatever address is asked for gets a plain direct agent.
  o.agent_for = [](const url::Url&) -> std::expected<http::SharedHttpAgent, std::string> {
    return std::make_shared<const http::HttpAgent>();
  };
  return o;
}

engine_package::InstallOptions mirror_install_options() {
  engine_package::InstallOptions o;
  // The installer passes the address as text, so the agent is returned together with the parsed
  // URL. Text that does not parse becomes an engine error.
  o.agent_for =
      [](std::string_view text) -> std::expected<http::AgentForUrl, catalog::EngineError> {
    auto parsed = url::parse_url(text);
    if (!parsed) return std::unexpected(catalog::engine_error("RAG_MODEL_INTEGRITY_FAILURE"));
    return http::AgentForUrl{std::make_shared<const http::HttpAgent>(), *parsed};
  };
  return o;
}

// Waits until the condition holds (the tasks run on their own threads).
using ::lorvex::testing::eventually;

// Publishes a pack of two files for the catalogue's first chat model and points the download at it
// through two environment variables. The base address ends in slashes and a space on purpose: the
// tests later expect requests for exactly "/mirror/w.gguf", so that tail has to be trimmed on the
// way.
class ChatModelTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = catalog::load_chat_model_registry();
    ASSERT_TRUE(registry.has_value());
    model_ = (*registry)->chat_models.front();  // the catalogue's first local chat model
    ASSERT_EQ(model_->format, "gguf");
    // 900 KiB leaves room to cut the transfer at 400 KiB or hold it at 300 KiB with data still to
    // come.
    weights_ = patterned_bytes(900 * 1024);
    // The manifest carries the size and digest of the very bytes published below; changing one
    // without the other makes the download fail its check.
    const std::string manifest =
        pack_manifest(model_->model_id, {{"tokenizer.json", R"({"v":1})"}, {"w.gguf", weights_}});
    host_.put("/mirror/manifest.json", manifest);
    host_.put("/mirror/tokenizer.json", R"({"v":1})");
    host_.put("/mirror/w.gguf", weights_);
    // The catalogue's placeholder digest can never pass; the test publishes a real one.
    env_.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
        {"LORVEX_CHAT_MODEL_BASE_URL_GGUF", server_.url("/mirror") + "/// "},
        {"LORVEX_CHAT_MODEL_MANIFEST_SHA256_GGUF", base::sha256_hex(manifest)}});
  }

  ServiceHandles handles() const { return service_handles(driver_.state()); }

  // Claims the slot as the start function would, because the run function is called directly. The
  // expectation fails if an earlier run left the slot filled.
  ChatModelDownloadTask task(bool select = false) {
    auto cancel = handles().runtime->downloads.try_fill_slot(model_->model_id);
    EXPECT_TRUE(cancel != nullptr);
    return ChatModelDownloadTask{model_, cancel, handles(), true, select, mirror_pack_options()};
  }

  std::vector<nlohmann::json> progress_events() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : driver_.events_named(event_name(AppEvent::ChatModelProgress)))
      out.push_back(e.payload);
    return out;
  }

  HeadlessDriver driver_;
  MirrorHost host_;
  // Built from the handler of `host_`, so it has to be declared after it; it is then also
  // destroyed first, while the host still exists.
  lorvex::testing::HttpServer server_{host_.handler()};
  // Optional because its values, the server address and the manifest digest, are known only in
  // SetUp. Destroying it with the fixture ends the override.
  std::optional<catalog::ScopedEnv> env_;
  catalog::ChatModelSpecHandle model_;
  std::string weights_;
};

TEST_F(ChatModelTasks, DownloadReportsProgressThenReadyAndActivates) {
  // Runs on the test's own thread, so the events below are complete and need no waiting.
  run_chat_model_download(task(/*select=*/true));
  auto events = progress_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["phase"], "download");  // the first working event always passes
  EXPECT_EQ(events.back()["phase"], "ready");
  EXPECT_EQ(events.back()["code"], nullptr);
  EXPECT_EQ(events.back()["engineKind"], "llama");
  EXPECT_EQ(events.back()["modelId"], model_->model_id);
  // Working events are throttled to one per 250 ms; a fast local download sends few.
  EXPECT_LT(events.size(), 6u);
  // The test does not clear the slot here; the task has to do it.
  EXPECT_FALSE(handles().runtime->downloads.slot_label().has_value());
  // The total is the weights plus the 7 bytes of {"v":1}, so 921600 + 7 = 921607. The manifest
  // itself is not counted.
  EXPECT_EQ(handles().runtime->downloads.progress().second, weights_.size() + 7);

  auto status = build_chat_model_status(handles(), true, *model_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, "ready");
  EXPECT_EQ(status->engine.backend, "cpu");
  // Installing and selecting the model does not load it into the engine.
  EXPECT_FALSE(status->engine.loaded);
  EXPECT_TRUE(fs::exists(fs::path(status->install_path) / "w.gguf"));
  // The model's status went out as the download began and again after the outcome, last.
  const auto statuses = driver_.events_named(event_name(AppEvent::ChatModelStatus));
  std::vector<std::string> states;
  for (const auto& e : statuses) {
    // The broadcast covers the other "gguf" models of the catalogue too, so the events are
    // filtered by id before they are counted.
    if (e.payload["modelId"] == model_->model_id) states.push_back(e.payload["state"]);
  }
  ASSERT_EQ(states.size(), 2u);
  EXPECT_NE(states.front(), "ready");
  EXPECT_EQ(states.back(), "ready");

  // Selecting the catalogue's default model stores the empty id and the llama engine.
  auto config = config::load_global_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->performance.chat_engine, "llama");
  const auto default_id = catalog::default_chat_model_id();
  ASSERT_TRUE(default_id.has_value());
  EXPECT_EQ(config->performance.chat_llama_model,
            *default_id == model_->model_id ? "" : model_->model_id);
}

// Breaks the first transfer part of the way, checks what is remembered, then runs the download
// again and expects it to continue from the partial file.
TEST_F(ChatModelTasks, BrokenTransferIsRememberedThenResumesWithARange) {
  {
    // The server's handler uses the same host object while requests run, so its settings are
    // changed under its mutex.
    std::lock_guard lock(host_.mutex);
    host_.cut_path = "/mirror/w.gguf";
    host_.cut_after = 400 * 1024;
  }
  run_chat_model_download(task());
  auto events = progress_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["phase"], "error");
  // The closing error event carries no file and no byte count, although 400 KiB had arrived; the
  // page cannot read the progress from it.
  EXPECT_EQ(events.back()["file"], "");
  EXPECT_EQ(events.back()["downloaded"], 0);
  EXPECT_EQ(events.back()["code"], "CHAT_MODEL_DOWNLOAD_FAILED");
  auto failed = build_chat_model_status(handles(), true, *model_);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->state, "error");
  EXPECT_FALSE(failed->error.empty());

  // While the model is in the slot it reports "downloading", the failure notwithstanding.
  auto cancel = handles().runtime->downloads.try_fill_slot(model_->model_id);
  // Set by hand, so the 5 and 10 read back can only come from the slot's progress and not from the
  // partial file.
  handles().runtime->downloads.set_progress(5, 10);
  auto live = build_chat_model_status(handles(), true, *model_);
  EXPECT_EQ(live->state, "downloading");
  EXPECT_EQ(live->downloaded_bytes, 5u);
  EXPECT_EQ(live->total_bytes, 10u);
  // The second run starts with the slot empty: the run function works with the flag it is handed
  // and does not claim the slot itself.
  handles().runtime->downloads.clear_slot();

  // Drops the first run's events, so that the last event checked below belongs to the second run.
  driver_.clear_events();
  run_chat_model_download(
      ChatModelDownloadTask{model_, cancel, handles(), true, false, mirror_pack_options()});
  EXPECT_EQ(progress_events().back()["phase"], "ready");
  bool resumed = false;
  // The request list still holds both runs. The first had no partial file to continue, so a range
  // header points to the second.
  for (const auto& r : server_.requests()) {
    if (r.target == "/mirror/w.gguf" && r.header("range")) resumed = true;
  }
  EXPECT_TRUE(resumed);
  EXPECT_EQ(build_chat_model_status(handles(), true, *model_)->state, "ready");
  // Success also forgets the failure; otherwise the status would go on reporting it ahead of the
  // finished folder.
  EXPECT_FALSE(handles().runtime->downloads.chat_failure().has_value());
}

// Holds the transfer open in the middle, so that the refusals and the cancellation are tested
// while a download is certainly running.
TEST_F(ChatModelTasks, CancelledDownloadEndsWithOneErrorEventAndNoRememberedFailure) {
  {
    std::lock_guard lock(host_.mutex);
    // The mirror stops sending after 300 KiB and keeps the connection waiting until release() is
    // called.
    host_.hold_path = "/mirror/w.gguf";
    host_.hold_after = 300 * 1024;
  }
  ASSERT_TRUE(start_chat_model_download(handles(), "llama", model_, false, mirror_pack_options())
                  .has_value());
  // A second download is refused while the slot is taken.
  auto busy = start_chat_model_download(handles(), "llama", model_, false, mirror_pack_options());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, "CHAT_MODEL_BUSY");
  // The slot is still taken, yet the answer is not CHAT_MODEL_BUSY: the engine word is checked
  // before the slot.
  EXPECT_EQ(start_chat_model_download(handles(), "vulkan", model_, false).error().code,
            "CHAT_ENGINE_INVALID");
  // Waits for 256 KiB, below the 300 KiB at which the mirror stalls. A limit above the hold point
  // would never be reached.
  ASSERT_TRUE(
      eventually([&] { return handles().runtime->downloads.progress().first >= 256 * 1024; }));
  EXPECT_EQ(build_chat_model_status(handles(), true, *model_)->state, "downloading");
  cancel_chat_model_download(handles());
  // The error event has to arrive while the mirror is still holding, so this also shows that
  // cancelling ends a stalled transfer.
  ASSERT_TRUE(eventually([&] {
    auto events = progress_events();
    return !events.empty() && events.back()["phase"] == "error";
  }));
  // Lets the waiting request finish, now that the cancellation has been observed.
  host_.release();
  int errors = 0;
  // Counts over the whole run, since a second error event could follow the first unnoticed if the
  // last one alone were checked.
  for (const auto& e : progress_events()) errors += e["phase"] == "error" ? 1 : 0;
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(progress_events().back()["code"], "RAG_MODEL_DOWNLOAD_CANCELLED");
  // Cancelling is the user's choice and is not remembered, so the model does not show an error
  // afterwards.
  EXPECT_FALSE(handles().runtime->downloads.chat_failure().has_value());
  // The task empties the slot on its own thread, so the test waits and does not rely on the order
  // of slot and event.
  ASSERT_TRUE(eventually([&] { return !handles().runtime->downloads.slot_label(); }));
  // The partial file stays for the next attempt; the status falls back to the folder.
  EXPECT_NE(build_chat_model_status(handles(), true, *model_)->state, "downloading");
}

// Uses a specification with nothing but an id, so that each default of the status shows.
TEST_F(ChatModelTasks, StatusDefaultsAndAnEngineInstallDoesNotCountAsDownloading) {
  catalog::ChatModelSpec bare;
  bare.model_id = "bare-model";
  auto s = build_chat_model_status(handles(), false, bare);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->label, "bare-model");
  EXPECT_EQ(s->format, "onnx");
  EXPECT_EQ(s->quantization, "int4");
  EXPECT_EQ(s->estimated_size, 550000000u);
  EXPECT_EQ(s->engine_kind, "ort");
  EXPECT_EQ(s->state, "absent");
  const nlohmann::json j = chat_model_status_json(*s);
  // The key has to be present even when there is no reason, so that the page can read it without a
  // check.
  EXPECT_TRUE(j["engine"].contains("reason"));
  EXPECT_EQ(j["error"], "");

  // A model that is not installed is not warmed up.
  EXPECT_FALSE(start_chat_engine_warmup(handles(), model_, {}));

  // An engine package takes the same slot under an "engine:" label, which is not the model's id,
  // so the status falls through to the disk.
  ASSERT_TRUE(handles().runtime->downloads.try_fill_slot("engine:llama") != nullptr);
  EXPECT_EQ(build_chat_model_status(handles(), true, *model_)->state, "absent");
  handles().runtime->downloads.clear_slot();
}

// Shows that the status needs a readable configuration, and that the broadcast passes over the
// failure quietly.
TEST(ChatModelStatusConfig, UnreadableConfigurationEmitsNothing) {
  HeadlessDriver driver;
  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // anything reads it.
  std::ofstream(driver.home() / "config.toml") << "this is = = not toml";
  const ServiceHandles h = service_handles(driver.state());
  auto registry = catalog::load_chat_model_registry();
  ASSERT_TRUE(registry.has_value());
  EXPECT_FALSE(build_chat_model_status(h, true, *(*registry)->chat_models.front()).has_value());
  // Each model fails on the same configuration, so no event at all is expected, not merely one
  // fewer.
  emit_chat_model_status(h);
  EXPECT_TRUE(driver.events_named(event_name(AppEvent::ChatModelStatus)).empty());
}

// --- engine packages -----------------------------------------------------------------------------

class EngineTasks : public ::testing::Test {
 protected:
  // Publishes a package of two files for the kind under /engines/<id>.
  void publish(catalog::EnginePackageKind kind, std::size_t size) {
    const std::string id(catalog::engine_package_id(kind));
    // The kind's number is the seed of the pattern, which gives each package its own library
    // bytes.
    const std::vector<engine_package::PackageFile> files = {
        {"lib" + id + ".so", patterned_bytes(size, static_cast<int>(kind))},
        {"notice.txt", "licence " + id}};
    const std::string manifest = engine_package::manifest_for(id, "b100", files);
    host_.put("/engines/" + id + "/manifest.json", manifest);
    for (const auto& f : files) host_.put("/engines/" + id + "/" + f.name, f.content);
    // The entry is made from the manifest just published and from the size of both files together,
    // so the installer's checks run against real values.
    entries_[kind] = std::make_shared<const catalog::PackageTrust>(
        engine_package::entry_for(id, server_.url("/engines/" + id), manifest,
                                  files[0].content.size() + files[1].content.size()));
  }

  // Leaves `cancel` and `handles` unset: start_engine_download fills them in, while a test that
  // calls install_engine_packages directly has to do so itself.
  EngineInstallTask task(std::vector<catalog::EnginePackageKind> kinds) {
    EngineInstallTask t;
    t.kinds = std::move(kinds);
    // An unpublished kind gives a null handle and not an error, which is the other way a package
    // can be unavailable.
    t.lookup = [this](catalog::EnginePackageKind kind)
        -> std::expected<catalog::PackageTrustHandle, catalog::EngineError> {
      auto it = entries_.find(kind);
      return it == entries_.end() ? nullptr : it->second;
    };
    // Replaces the probing of real devices with a counter, so a test can tell whether and how
    // often it was asked for.
    t.redetect_llama = [this](const ServiceHandles&) { ++redetects_; };
    t.options = mirror_install_options();
    return t;
  }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : driver_.events_named(event_name(AppEvent::EngineProgress)))
      out.push_back(e.payload);
    return out;
  }
  // Keeps the closing events, of which each attempted kind sends one; the working events between
  // them vary with timing.
  std::vector<nlohmann::json> finals() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events()) {
      if (e["phase"] == "ready" || e["phase"] == "error") out.push_back(e);
    }
    return out;
  }

  ServiceHandles handles() const { return service_handles(driver_.state()); }

  HeadlessDriver driver_;
  MirrorHost host_;
  lorvex::testing::HttpServer server_{host_.handler()};
  std::map<catalog::EnginePackageKind, catalog::PackageTrustHandle> entries_;
  // Atomic because a started task increments it on its own thread while the test reads it.
  std::atomic<int> redetects_{0};
};

TEST_F(EngineTasks, InstallsKindsInOrderThenOnlyReportsReady) {
  using K = catalog::EnginePackageKind;
  publish(K::llama_vulkan, 600 * 1024);
  publish(K::ort, 100 * 1024);
  auto first = task({K::llama_vulkan, K::ort});
  first.cancel = handles().runtime->downloads.try_fill_slot("engine:llama-vulkan");
  first.handles = handles();
  std::vector<std::optional<std::string>> labels;
  // Called directly, so both kinds are finished when it returns.
  install_engine_packages(first);
  auto all = events();
  // At least one working event and the two closing ones.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front()["id"], "llama-vulkan");
  EXPECT_EQ(all.front()["phase"], "download");
  EXPECT_EQ(all.front()["code"], nullptr);
  auto done = finals();
  ASSERT_EQ(done.size(), 2u);
  // The closing event has an empty string as its code, whereas the working event above has null.
  EXPECT_EQ(done[0], (nlohmann::json{{"id", "llama-vulkan"},
                                     {"file", ""},
                                     {"downloaded", 0},
                                     {"total", 0},
                                     {"phase", "ready"},
                                     {"code", ""}}));
  EXPECT_EQ(done[1]["id"], "ort");
  EXPECT_FALSE(handles().runtime->downloads.slot_label().has_value());
  EXPECT_EQ(redetects_.load(), 1);  // a llama kind was installed
  EXPECT_TRUE(fs::exists(driver_.home() / "engines" / "llama" / "libllama-vulkan.so"));

  // Installed already: exactly one "ready" event and no network traffic.
  driver_.clear_events();
  // Remembers the count so that the second installation can be shown to send no request at all.
  const std::size_t before = server_.request_count();
  auto again = task({K::ort});
  again.cancel = handles().runtime->downloads.try_fill_slot("engine:ort");
  again.handles = handles();
  install_engine_packages(again);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(events().front()["phase"], "ready");
  EXPECT_EQ(server_.request_count(), before);
  // Still 1: this task held only the ONNX runtime, which asks for no device search.
  EXPECT_EQ(redetects_.load(), 1);
}

// Puts a damaged package between two good ones, to show that the first stays reported as ready and
// the third is not begun.
TEST_F(EngineTasks, FailureOfTheSecondKindStopsTheTask) {
  using K = catalog::EnginePackageKind;
  publish(K::ort, 1024);
  publish(K::llama, 1024);
  publish(K::llama_vulkan, 1024);
  // Same size, other bytes: the digest no longer matches.
  host_.put("/engines/llama/libllama.so", patterned_bytes(1024, 99));
  auto t = task({K::ort, K::llama, K::llama_vulkan});
  t.cancel = handles().runtime->downloads.try_fill_slot("engine:ort");
  t.handles = handles();
  install_engine_packages(t);
  auto done = finals();
  // One closing event for each kind attempted: ready for "ort", error for "llama", nothing for the
  // third.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["phase"], "ready");
  EXPECT_EQ(done[1]["id"], "llama");
  EXPECT_EQ(done[1]["phase"], "error");
  EXPECT_EQ(done[1]["code"], "RAG_MODEL_INTEGRITY_FAILURE");
  for (const auto& e : events()) EXPECT_NE(e["id"], "llama-vulkan");
  EXPECT_FALSE(handles().runtime->downloads.slot_label().has_value());
  // The task returned on the failure, before the point where the devices are searched again.
  EXPECT_EQ(redetects_.load(), 0);
}

TEST_F(EngineTasks, CancelThroughTheCommandPathAndResume) {
  using K = catalog::EnginePackageKind;
  publish(K::llama, 900 * 1024);
  {
    std::lock_guard lock(host_.mutex);
    host_.hold_path = "/engines/llama/libllama.so";
    host_.hold_after = 300 * 1024;
  }
  // This kind was not published. The refusal comes before the slot is claimed, which is why the
  // next start succeeds.
  auto missing = task({K::llama_cuda13});
  EXPECT_EQ(start_engine_download(handles(), missing).error().code, "RAG_ENGINE_UNAVAILABLE");
  ASSERT_TRUE(start_engine_download(handles(), task({K::llama})).has_value());
  // Holds as soon as the start returns, because the slot is filled before the thread begins.
  EXPECT_EQ(handles().runtime->downloads.slot_label(), "engine:llama");
  EXPECT_EQ(start_engine_download(handles(), task({K::llama})).error().code, "ENGINE_BUSY");
  // An engine installation never writes the model download progress.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events()) {
      // Follows the progress through the events, since the shared progress numbers stay at zero
      // for engine packages.
      if (e["phase"] == "download" && e["downloaded"].get<std::uint64_t>() >= 256 * 1024) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(handles().runtime->downloads.progress(),
            (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  handles().runtime->downloads.cancel_running();
  ASSERT_TRUE(eventually([&] { return finals().size() == 1; }));
  EXPECT_EQ(finals()[0]["code"], "RAG_MODEL_DOWNLOAD_CANCELLED");
  host_.release();
  // The slot has to be empty before the next start, which would otherwise be refused with
  // ENGINE_BUSY.
  ASSERT_TRUE(eventually([&] { return !handles().runtime->downloads.slot_label(); }));

  // The next installation resumes the partial file with a range.
  driver_.clear_events();
  ASSERT_TRUE(start_engine_download(handles(), task({K::llama})).has_value());
  ASSERT_TRUE(eventually([&] { return finals().size() == 1; }));
  EXPECT_EQ(finals()[0]["phase"], "ready");
  bool resumed = false;
  for (const auto& r : server_.requests()) {
    if (r.target == "/engines/llama/libllama.so" && r.header("range")) resumed = true;
  }
  EXPECT_TRUE(resumed);
  // The device search comes after the "ready" event, so seeing that event is not enough and the
  // counter is waited for.
  EXPECT_TRUE(eventually([&] { return redetects_.load() == 1; }));
}

}  // namespace
}  // namespace lorvex::gui

namespace lorvex::gui {
namespace {

// The time is passed in, so the intervals are tested exactly and without sleeping.
TEST(DownloadThrottle, OneEventPerIntervalAndNoneWhenTheClockGoesBack) {
  ThrottleCell cell;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(cell.pass(t0, std::chrono::milliseconds(250)));  // the first always passes
  EXPECT_FALSE(cell.pass(t0 + std::chrono::milliseconds(100), std::chrono::milliseconds(250)));
  // Exactly 250 ms after the last event that passed is enough; the refused call at 100 ms did not
  // move the start of the interval.
  EXPECT_TRUE(cell.pass(t0 + std::chrono::milliseconds(250), std::chrono::milliseconds(250)));
  EXPECT_FALSE(cell.pass(t0, std::chrono::milliseconds(250)));  // backwards
  cell.reset();
  // The same moment that was refused as backwards passes after the reset, which forgets the last
  // time.
  EXPECT_TRUE(cell.pass(t0, std::chrono::milliseconds(250)));
}

// Checks the slot's life: one owner at a time, a label that can change under it, and a cancel flag
// shared with the owner.
TEST(DownloadThrottle, SlotHoldsOneDownload) {
  ModelDownloadState state;
  // With nothing running there is nothing to cancel, and the result says so.
  EXPECT_FALSE(state.cancel_running());
  auto cancel = state.try_fill_slot("a");
  ASSERT_TRUE(cancel != nullptr);
  EXPECT_EQ(state.try_fill_slot("b"), nullptr);
  state.relabel_slot("engine:ort");
  EXPECT_EQ(state.slot_label(), "engine:ort");
  EXPECT_TRUE(state.cancel_running());
  // The flag handed out under the label "a" is still the one that is set after relabelling.
  EXPECT_TRUE(cancel->load());
  state.clear_slot();
  state.relabel_slot("c");  // an empty slot stays empty
  EXPECT_FALSE(state.slot_label().has_value());
}

// A model's files must not be removed while they are being downloaded, nor downloaded while they
// are being removed; both sides are checked here.
TEST(DownloadThrottle, PrefixCancelAndRemovalExcludeEachOther) {
  ModelDownloadState state;
  auto chat = state.try_fill_slot("chat-a");
  // An engine cancel leaves a model download alone.
  EXPECT_FALSE(state.cancel_running_with_prefix("engine:"));
  EXPECT_FALSE(chat->load());
  // The model downloading cannot be removed; another one can, once at a time.
  EXPECT_FALSE(state.begin_removal("chat-a"));
  ASSERT_TRUE(state.begin_removal("chat-b"));
  EXPECT_FALSE(state.begin_removal("chat-b"));
  // Empties the slot first, so the refusal below is due to the removal and not to a taken slot.
  state.clear_slot();
  // While its files go, the model cannot be claimed; others can.
  EXPECT_EQ(state.try_fill_slot("chat-b"), nullptr);
  state.end_removal("chat-b");
  auto engine = state.try_fill_slot("engine:llama");
  ASSERT_TRUE(engine != nullptr);
  EXPECT_TRUE(state.cancel_running_with_prefix("engine:"));
  EXPECT_TRUE(engine->load());
  // Cancelling just sets the flag; the slot stays taken until it is cleared.
  state.clear_slot();
  EXPECT_TRUE(state.try_fill_slot("chat-b") != nullptr);
}

}  // namespace
}  // namespace lorvex::gui
