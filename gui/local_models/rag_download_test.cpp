// The embedding and rerank model download task against a mirror on 127.0.0.1: progress and the
// final events, a verified folder that needs no traffic, a failing second model, cancellation
// and resume, the remembered failure and the recorded precision.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/local_models/rag_model_download.h"
#include "gui/testing/headless_driver.h"
#include "gui/testing/local_models_fixture.h"
#include "infra/config/config_load.h"
#include "testing/eventually.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using ::lorvex::testing::eventually;
using testing::HeadlessDriver;
using namespace std::chrono_literals;

// Serves generated model packs over a local HTTP server and drives the download task against them,
// with a headless driver recording the events it emits. A test publishes a pack, builds a task
// from the returned catalogue entry, and either runs the task body on its own thread or starts the
// real background thread. It then checks the emitted events, the files on disk, the download slot
// and the requests the server saw. Events and requests accumulate, so a test with two runs clears
// the events or compares request counts in between.
class RagModelTask : public ::testing::Test {
 protected:
  // Publishes a model pack under /models/<id> and returns its catalogue entry.
  catalog::ModelSpecHandle publish(const std::string& id, std::string task = "",
                                   bool break_digest = false) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"tokenizer.json", R"({"tok":")" + id + R"("})"},
        {id + ".onnx", patterned_bytes(200 * 1024, 1)},
        {id + ".fp16.onnx", patterned_bytes(300 * 1024, 2)},
        {id + ".int8.onnx", patterned_bytes(600 * 1024, 3)}};
    std::string list;
    for (const auto& [name, content] : files) {
      if (!list.empty()) list += ",";
      // Size and digest come from the served content itself, so a complete copy passes the
      // installer's file check.
      list += R"({"name":")" + name + R"(","size":)" + std::to_string(content.size()) +
              R"(,"sha256":")" + base::sha256_hex(content) + R"("})";
      host_.put("/models/" + id + "/" + name, content);
    }
    const bool rerank = task == "rerank";
    // The id, revision and dimensions here have to equal the entry filled in below, because the
    // installer refuses a manifest that differs from it even when its digest matches.
    const std::string manifest = R"({"schema":1,"modelId":")" + id +
                                 R"(","revision":"1","queryPrefix":"",)" +
                                 (rerank ? R"("task":"rerank","pooling":"none","dimensions":1)"
                                         : R"("pooling":"mean","dimensions":8)") +
                                 R"(,"maxSeq":16,"files":[)" + list + "]}";
    host_.put("/models/" + id + "/manifest.json", manifest);
    auto spec = std::make_shared<catalog::ModelSpec>();
    spec->model_id = id;
    spec->revision = "1";
    spec->base_url = server_.url("/models/" + id);
    // With `break_digest` the entry names a digest the manifest does not hash to, so the
    // installation stops right after the manifest was fetched.
    spec->manifest_sha256 = break_digest ? std::string(64, '0') : base::sha256_hex(manifest);
    spec->task = task;
    spec->dimensions = rerank ? 1 : 8;
    return spec;
  }

  RagModelDownloadTask task(std::vector<catalog::ModelSpecHandle> models) {
    RagModelDownloadTask t;
    t.models = std::move(models);
    t.handles = service_handles(driver_.state());
    t.agent_for =
        [](std::string_view text) -> std::expected<http::AgentForUrl, catalog::EngineError> {
      auto parsed = url::parse_url(text);
      if (!parsed) return std::unexpected(catalog::engine_error("RAG_MODEL_INTEGRITY_FAILURE"));
      return http::AgentForUrl{std::make_shared<const http::HttpAgent>(), *parsed};
    };
    return t;
  }
  // Runs the thread body on this thread, with the slot filled as the command fills it.
  void run_now(RagModelDownloadTask t) {
    // The task body dereferences the cancel flag and expects a claimed slot, so both are set up
    // here. A null flag means another download still holds the slot.
    t.cancel = downloads().try_fill_slot(t.models.front()->model_id);
    ASSERT_TRUE(t.cancel != nullptr);
    run_rag_model_download(std::move(t));
  }

  ModelDownloadState& downloads() const { return driver_.state().runtime->downloads; }
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : driver_.events_named(event_name(AppEvent::RagModelProgress)))
      out.push_back(e.payload);
    return out;
  }
  // Working phases are skipped, which keeps the result independent of how many progress events the
  // throttle let through.
  std::vector<std::string> finals() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e["phase"] == "ready") out.push_back("ready");
      if (e["phase"] == "error") out.push_back("error:" + e["code"].get<std::string>());
    }
    return out;
  }
  // Counts by prefix, so one test's model ids must not begin with one another.
  std::size_t requests_for(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target.starts_with("/models/" + id) ? 1 : 0;
    return n;
  }

  // Declaration order matters: the server takes its handler from `host_`, so the host must be
  // built before it and destroyed after it.
  HeadlessDriver driver_;
  MirrorHost host_;
  lorvex::testing::HttpServer server_{host_.handler()};
};

TEST_F(RagModelTask, InstallsTheChosenVariantThenNeedsNoTraffic) {
  auto model = publish("tiny-emb");
  auto t = task({model});
  t.weights = onnx::WeightVariant::fp16;
  t.apply_settings = true;
  run_now(t);
  EXPECT_EQ(finals(), (std::vector<std::string>{"ready"}));
  // The tokenizer is fetched without a progress callback, so the first event comes from the weight
  // file.
  EXPECT_EQ(events().front()["phase"], "download");
  const fs::path folder = driver_.home() / "models" / "tiny-emb";
  EXPECT_TRUE(fs::exists(folder / "tiny-emb.fp16.onnx"));
  EXPECT_FALSE(fs::exists(folder / "tiny-emb.int8.onnx"));  // only the chosen precision
  EXPECT_TRUE(fs::exists(folder / ".verified"));
  EXPECT_FALSE(downloads().slot_label().has_value());
  EXPECT_FALSE(downloads().rag_failure().has_value());
  EXPECT_FALSE(driver_.events_named("lorvex://rag-status").empty());
  // Reads the settings back from the saved file, which shows that the precision was written and
  // not just changed in memory.
  auto config = config::load_global_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->embedding.local.weights, "fp16");

  driver_.clear_events();
  const std::size_t before = server_.request_count();
  auto again = task({model});
  again.weights = onnx::WeightVariant::fp16;
  run_now(again);
  EXPECT_EQ(finals(), (std::vector<std::string>{"ready"}));
  // The folder verifies at once, so there are no working events and the single event is "ready".
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(RagModelTask, SecondModelFailingKeepsTheFirst) {
  auto good = publish("good-emb");
  auto bad = publish("bad-emb", "", /*break_digest=*/true);
  run_now(task({good, bad}));
  // Without `select_model` each model reports on its own, so the first "ready" goes out before the
  // second model is tried.
  EXPECT_EQ(finals(), (std::vector<std::string>{"ready", "error:RAG_MODEL_INTEGRITY_FAILURE"}));
  EXPECT_TRUE(fs::exists(driver_.home() / "models" / "good-emb" / ".verified"));
  EXPECT_EQ(requests_for("bad-emb"), 1u);  // the manifest only
  ASSERT_TRUE(downloads().rag_failure().has_value());
  EXPECT_FALSE(downloads().rag_failure()->empty());

  // A task of rerank models only leaves the remembered failure alone.
  downloads().set_rag_failure(std::nullopt);
  // The same broken digest as above, but with the rerank task: the only difference that keeps the
  // failure from being remembered.
  auto bad_rerank = publish("bad-rr", "rerank", /*break_digest=*/true);
  run_now(task({bad_rerank}));
  EXPECT_FALSE(downloads().rag_failure().has_value());
}

TEST_F(RagModelTask, CancelThenResume) {
  auto model = publish("big-emb");
  {
    std::lock_guard lock(host_.mutex);
    // The default int8 weights are 600 KiB and the hold is set at 300 KiB, so the cancel arrives
    // with the file only partly fetched.
    host_.hold_path = "/models/big-emb/big-emb.int8.onnx";
    host_.hold_after = 300 * 1024;
  }
  ASSERT_TRUE(start_rag_model_download(task({model})).has_value());
  // The first call claims the slot before it returns, so this refusal does not depend on the
  // thread having started.
  EXPECT_EQ(start_rag_model_download(task({model})).error().code, "CHAT_MODEL_BUSY");
  // 256 KiB lies below the 300 KiB hold, so this point is reached while the transfer is still
  // held.
  ASSERT_TRUE(eventually([&] { return downloads().progress().first >= 256 * 1024; }));
  EXPECT_EQ(downloads().slot_label(), "big-emb");
  downloads().cancel_running();
  ASSERT_TRUE(eventually([&] { return !finals().empty(); }));
  host_.release();
  // The emitter stays silent once the flag is set, and the task body sends the cancellation itself
  // after the loop.
  EXPECT_EQ(finals(), (std::vector<std::string>{"error:RAG_MODEL_DOWNLOAD_CANCELLED"}));
  ASSERT_TRUE(eventually([&] { return !downloads().slot_label().has_value(); }));
  EXPECT_FALSE(downloads().rag_failure().has_value());

  driver_.clear_events();
  run_now(task({model}));
  EXPECT_EQ(finals(), (std::vector<std::string>{"ready"}));
  bool resumed = false;
  // The list covers both runs. A Range header on the weight file shows that the second run
  // continued the partial file.
  for (const auto& r : server_.requests()) {
    if (r.target == "/models/big-emb/big-emb.int8.onnx" && r.header("range")) resumed = true;
  }
  EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace lorvex::gui
