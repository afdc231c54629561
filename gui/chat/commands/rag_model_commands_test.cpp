// The local embedding and rerank model commands through the desktop dispatcher, against a model
// mirror on 127.0.0.1 installed as the commands' pack source: the app home's models.json is the
// built-in catalogue carrying the real digests of the manifests the mirror serves. A real vault
// is open, settings go to the driver's config.toml.
#include "gui/chat/commands/rag_model_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/sha256.h"
#include "core/rag/spaces.h"
#include "gui/local_models/rag_model_download.h"
#include "gui/testing/chat_commands_fixture.h"
#include "gui/testing/local_models_fixture.h"
#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/config/config_load.h"
#include "infra/config/config_writer.h"
#include "infra/providers/provider_store.h"
#include "infra/rag/index_writes.h"
#include "infra/testing/rag_fixture.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using chat_test::ChatCommandTest;
using chat_test::json;
using ::lorvex::testing::eventually;

constexpr std::string_view kProgress = "lorvex://rag-model-progress";

struct PackFile {
  std::string name;
  std::string content;
};

class RagModelCommands : public ChatCommandTest {
 protected:
  void SetUp() override {
    ChatCommandTest::SetUp();
    install_mirror();
    // The configured model is the Chinese one; the others are free to download and delete.
    auto config = saved_config();
    config.embedding.local.model = "bge-small-zh-v1.5";
    save_config(config);
  }
  void install_mirror() {
    RagModelMirror mirror;
    mirror.base_url = [this](std::string_view id) {
      return server_.url("/models/" + std::string(id));
    };
    mirror.agent_for =
        [](std::string_view text) -> std::expected<http::AgentForUrl, catalog::EngineError> {
      auto parsed = url::parse_url(text);
      if (!parsed) return std::unexpected(catalog::engine_error("RAG_MODEL_INTEGRITY_FAILURE"));
      return http::AgentForUrl{std::make_shared<const http::HttpAgent>(), *parsed};
    };
    set_rag_model_mirror(std::move(mirror));
  }
  void TearDown() override {
    set_rag_model_mirror(std::nullopt);
    host_.release();
    // A download thread still running would outlive the driver's home.
    EXPECT_TRUE(eventually([&] { return !downloads().slot_label(); }));
    catalog::clear_catalog_slots();
    ChatCommandTest::TearDown();
  }

  // The files of a pack of the model `id`: the tokenizer and the three weight variants.
  static std::vector<PackFile> pack_files(const std::string& id) {
    return {{"tokenizer.json", R"({"tok":")" + id + R"("})"},
            {id + ".onnx", patterned_bytes(200 * 1024, 1)},
            {id + ".fp16.onnx", patterned_bytes(300 * 1024, 2)},
            {id + ".int8.onnx", patterned_bytes(600 * 1024, 3)}};
  }
  static std::string manifest_of(const std::string& id, std::uint64_t dims, bool rerank) {
    std::string list;
    for (const auto& f : pack_files(id)) {
      if (!list.empty()) list += ",";
      list += R"({"name":")" + f.name + R"(","size":)" + std::to_string(f.content.size()) +
              R"(,"sha256":")" + base::sha256_hex(f.content) + R"("})";
    }
    return R"({"schema":1,"modelId":")" + id + R"(","revision":"1","queryPrefix":"",)" +
           (rerank ? R"("task":"rerank","pooling":"none","dimensions":1)"
                   : R"("pooling":"mean","dimensions":)" + std::to_string(dims)) +
           R"(,"maxSeq":16,"files":[)" + list + "]}";
  }

  // Serves the pack of every catalogue embedding and rerank model from the mirror and writes the
  // catalogue with their addresses and real digests; `wrong_digest` lists models whose catalogue
  // digest does not match what the mirror serves.
  void publish_catalogue(const std::set<std::string>& wrong_digest = {}) {
    json doc = json::parse(catalog::builtin_models_json());
    for (json& entry : doc["embeddingModels"]) {
      const std::string id = entry["modelId"];
      const bool rerank = entry.value("task", "") == "rerank";
      const std::string manifest = manifest_of(id, entry["dimensions"], rerank);
      host_.put("/models/" + id + "/manifest.json", manifest);
      for (const auto& f : pack_files(id)) host_.put("/models/" + id + "/" + f.name, f.content);
      entry["allowOverride"] = true;  // the digests differ from the built-in ones
      entry["manifestSha256"] =
          wrong_digest.contains(id) ? std::string(64, 'a') : base::sha256_hex(manifest);
    }
    std::ofstream(driver.home() / "models.json") << doc.dump(2);
    auto reloaded = catalog::reload_catalogs();
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().code;
  }

  // Puts the pack of `id` into its folder directly, with the weight files of `variants`.
  void install(const std::string& id, std::uint64_t dims, const std::set<std::string>& variants) {
    const fs::path folder = model_dir(id);
    fs::create_directories(folder);
    std::ofstream(folder / "manifest.json") << manifest_of(id, dims, false);
    for (const auto& f : pack_files(id)) {
      const bool weight = f.name.ends_with(".onnx");
      std::string variant = "fp32";
      if (f.name.ends_with(".fp16.onnx")) variant = "fp16";
      if (f.name.ends_with(".int8.onnx")) variant = "int8";
      if (weight && !variants.contains(variant)) continue;
      std::ofstream(folder / f.name, std::ios::binary) << f.content;
    }
  }

  fs::path model_dir(const std::string& id) const { return driver.home() / "models" / id; }
  ModelDownloadState& downloads() const { return driver.state().runtime->downloads; }

  std::vector<json> progress() const {
    std::vector<json> out;
    for (const auto& e : driver.events_named(kProgress)) out.push_back(e.payload);
    return out;
  }
  // The phase of the final progress event ("ready" or "error:<code>"), once the download thread
  // is done: its last act, after emptying the slot, is the retrieval status it sends.
  std::string wait_outcome() {
    std::string outcome;
    EXPECT_TRUE(eventually([&] {
      if (downloads().slot_label()) return false;
      outcome.clear();
      bool status_after = false;
      for (const auto& e : driver.events()) {
        if (e.name == kProgress && e.payload["phase"] == "ready") outcome = "ready";
        if (e.name == kProgress && e.payload["phase"] == "error") {
          outcome = "error:" + e.payload["code"].get<std::string>();
        }
        if (e.name == kProgress && (e.payload["phase"] == "ready" || e.payload["phase"] == "error"))
          status_after = false;
        if (e.name == "lorvex://rag-status" && !outcome.empty()) status_after = true;
      }
      return !outcome.empty() && status_after;
    }));
    return outcome;
  }
  json catalog_entry(const std::string& id) {
    auto list = call("rag_model_catalog");
    EXPECT_TRUE(list.ok) << list.value.dump();
    for (const auto& e : list.value) {
      if (e["id"] == id) return e;
    }
    return json();
  }
  std::vector<std::string> ranged_requests(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.target == path && r.header("range")) out.push_back(*r.header("range"));
    }
    return out;
  }
  std::size_t requests_for(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target.starts_with("/models/" + id + "/");
    return n;
  }

  MirrorHost host_;
  lorvex::testing::HttpServer server_{host_.handler()};
};

TEST_F(RagModelCommands, CatalogueListsEmbeddingModelsWithTheirStates) {
  publish_catalogue();
  install("bge-small-en-v1.5", 384, {"int8", "fp16"});
  auto list = call("rag_model_catalog");
  ASSERT_TRUE(list.ok) << list.value.dump();
  std::vector<std::string> ids;
  for (const auto& e : list.value) ids.push_back(e["id"]);
  // Rerank models are left out; catalogue order.
  EXPECT_EQ(ids, (std::vector<std::string>{"bge-small-zh-v1.5", "bge-small-en-v1.5",
                                           "gte-multilingual-base"}));
  const json en = catalog_entry("bge-small-en-v1.5");
  EXPECT_EQ(en["dimensions"], 384);
  EXPECT_EQ(en["state"], "ready");
  EXPECT_EQ(en["error"], "");
  EXPECT_EQ(en["weights"], json::array({"fp16", "int8"}));
  const json gte = catalog_entry("gte-multilingual-base");
  EXPECT_EQ(gte["state"], "absent");
  EXPECT_EQ(gte["error"], "");
  EXPECT_EQ(gte["weights"], json::array());

  // A damaged weight file is an error with the message text, never a null.
  std::ofstream(model_dir("bge-small-en-v1.5") / "bge-small-en-v1.5.int8.onnx", std::ios::binary)
      << patterned_bytes(600 * 1024, 9);
  const json broken = catalog_entry("bge-small-en-v1.5");
  EXPECT_EQ(broken["state"], "error");
  EXPECT_FALSE(broken["error"].get<std::string>().empty());
}

TEST_F(RagModelCommands, DownloadReportsProgressInOrderAndInstallsTheModel) {
  publish_catalogue();
  driver.clear_events();
  // The id is trimmed; the rest of the catalogue is untouched.
  auto r = call("rag_model_download", {{"modelId", "  bge-small-en-v1.5 "}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, json::object());
  EXPECT_EQ(wait_outcome(), "ready");
  const auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["phase"], "download");
  EXPECT_EQ(events.back()["phase"], "ready");
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_NE(events[i]["phase"], "ready");
    EXPECT_NE(events[i]["phase"], "error");
    if (events[i]["file"] == "bge-small-en-v1.5.int8.onnx") {
      EXPECT_GE(events[i]["downloaded"].get<std::uint64_t>(), last);  // never goes back
      last = events[i]["downloaded"];
    }
  }
  EXPECT_FALSE(driver.events_named("lorvex://rag-status").empty());
  EXPECT_TRUE(fs::is_regular_file(model_dir("bge-small-en-v1.5") / ".verified"));
  const json entry = catalog_entry("bge-small-en-v1.5");
  EXPECT_EQ(entry["state"], "ready");
  EXPECT_EQ(entry["weights"], json::array({"int8"}));
  // A download changes no setting.
  EXPECT_EQ(saved_config().embedding.local.model, "bge-small-zh-v1.5");
}

TEST_F(RagModelCommands, BrokenTransferResumesWithRange) {
  publish_catalogue();
  {
    std::lock_guard lock(host_.mutex);
    host_.cut_path = "/models/gte-multilingual-base/gte-multilingual-base.int8.onnx";
    host_.cut_after = 256 * 1024;
  }
  ASSERT_TRUE(call("rag_model_download", {{"modelId", "gte-multilingual-base"}}).ok);
  EXPECT_EQ(wait_outcome(), "error:RAG_MODEL_DOWNLOAD_FAILED");
  EXPECT_EQ(catalog_entry("gte-multilingual-base")["state"], "absent");
  EXPECT_TRUE(ranged_requests(host_.cut_path).empty());

  driver.clear_events();
  ASSERT_TRUE(call("rag_model_download", {{"modelId", "gte-multilingual-base"}}).ok);
  EXPECT_EQ(wait_outcome(), "ready");
  // The second transfer asked only for what was missing.
  const auto ranges = ranged_requests(host_.cut_path);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_NE(ranges.front(), "bytes=0-");
  EXPECT_EQ(catalog_entry("gte-multilingual-base")["state"], "ready");
}

TEST_F(RagModelCommands, ManifestWithAnotherDigestIsRefused) {
  publish_catalogue({"gte-multilingual-base"});
  ASSERT_TRUE(call("rag_model_download", {{"modelId", "gte-multilingual-base"}}).ok);
  EXPECT_EQ(wait_outcome(), "error:RAG_MODEL_INTEGRITY_FAILURE");
  // Only the manifest was fetched, and nothing was kept.
  EXPECT_EQ(requests_for("gte-multilingual-base"), 1u);
  EXPECT_FALSE(fs::exists(model_dir("gte-multilingual-base") / "manifest.json"));
  EXPECT_EQ(catalog_entry("gte-multilingual-base")["state"], "absent");
}

TEST_F(RagModelCommands, CancelStopsTheRunningDownloadAndBlocksNothingAfter) {
  publish_catalogue();
  const std::string held = "/models/gte-multilingual-base/gte-multilingual-base.int8.onnx";
  {
    std::lock_guard lock(host_.mutex);
    host_.hold_path = held;
    host_.hold_after = 300 * 1024;
  }
  ASSERT_TRUE(call("rag_model_download", {{"modelId", "gte-multilingual-base"}}).ok);
  ASSERT_TRUE(eventually([&] { return downloads().progress().first >= 256 * 1024; }));
  EXPECT_EQ(catalog_entry("gte-multilingual-base")["state"], "downloading");

  // While it runs: a second download starts nothing, and the busy refusals.
  const std::size_t before = requests_for("bge-small-en-v1.5");
  auto second = call("rag_model_download", {{"modelId", "bge-small-en-v1.5"}});
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.value, json::object());
  EXPECT_EQ(requests_for("bge-small-en-v1.5"), before);
  struct Busy {
    std::string command;
    json args;
  };
  for (const Busy& b : {Busy{"rag_model_delete", {{"modelId", "bge-small-en-v1.5"}}},
                        Busy{"rag_model_activate", {{"modelId", "gte-multilingual-base"}}},
                        Busy{"rag_model_prune_weights", json::object()}}) {
    auto r = call(b.command, b.args);
    EXPECT_TRUE(r.rejected_with("RAG_MODEL_BUSY")) << b.command << " " << r.value.dump();
    EXPECT_EQ(r.value["retryable"], true) << b.command;
  }

  auto cancel = call("rag_model_cancel_download");
  ASSERT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.value, json::object());
  EXPECT_EQ(wait_outcome(), "error:RAG_MODEL_DOWNLOAD_CANCELLED");
  host_.release();
  EXPECT_NE(catalog_entry("gte-multilingual-base")["state"], "ready");
  // Nothing runs now: cancelling again changes nothing.
  EXPECT_EQ(call("rag_model_cancel_download").value, json::object());
}

TEST_F(RagModelCommands, RefusalsOfTheModelCommands) {
  publish_catalogue();
  struct Case {
    std::string command;
    json args;
    std::string code;
  };
  const std::vector<Case> cases = {
      // Ids compare exactly and with case; rerank models are not embedding models.
      {"rag_model_download", {{"modelId", "BGE-SMALL-EN-V1.5"}}, "RAG_EMBEDDING_UNAVAILABLE"},
      {"rag_model_download", {{"modelId", "../escape"}}, "RAG_EMBEDDING_UNAVAILABLE"},
      {"rag_model_activate", {{"modelId", "bge-reranker-base"}}, "RAG_EMBEDDING_UNAVAILABLE"},
      {"rag_model_activate", {{"modelId", "no-such-model"}}, "RAG_EMBEDDING_UNAVAILABLE"},
      {"rag_model_activate", {{"modelId", "gte-multilingual-base"}}, "RAG_MODEL_ABSENT"},
      {"rag_model_activate",
       {{"modelId", "gte-multilingual-base"}, {"downloadIfAbsent", false}},
       "RAG_MODEL_ABSENT"},
      {"rag_model_delete", {{"modelId", "no-such-model"}}, "RAG_EMBEDDING_UNAVAILABLE"},
      // The model in effect cannot be deleted.
      {"rag_model_delete", {{"modelId", " bge-small-zh-v1.5"}}, "RAG_MODEL_IN_USE"},
  };
  for (const Case& c : cases) {
    auto r = call(c.command, c.args);
    EXPECT_TRUE(r.rejected_with(c.code))
        << c.command << " " << c.args.dump() << " " << r.value.dump();
  }
  // Wrong argument types never reach the command.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"rag_model_activate", {{"modelId", 7}}},
           {"rag_model_activate", {{"modelId", "bge-small-en-v1.5"}, {"downloadIfAbsent", "yes"}}},
           {"rag_model_delete", json::object()},
           {"rag_model_download", {{"modelId", true}}}}) {
    auto r = call(command, args);
    EXPECT_FALSE(r.ok) << command << " " << args.dump();
    EXPECT_FALSE(r.shell_text().empty()) << command << " " << r.value.dump();
  }
  EXPECT_EQ(saved_config().embedding.local.model, "bge-small-zh-v1.5");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(RagModelCommands, ActivationWithADownloadKeepsThePreviousChoiceUntilTheModelRuns) {
  publish_catalogue();
  const std::string held = "/models/gte-multilingual-base/gte-multilingual-base.int8.onnx";
  {
    std::lock_guard lock(host_.mutex);
    host_.hold_path = held;
    host_.hold_after = 300 * 1024;
  }
  auto r = call("rag_model_activate",
                {{"modelId", "gte-multilingual-base"}, {"downloadIfAbsent", true}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The answer is the retrieval status record; while the files arrive the old model is in effect.
  EXPECT_TRUE(r.value.contains("modelState"));
  ASSERT_TRUE(eventually([&] { return downloads().progress().first >= 256 * 1024; }));
  EXPECT_EQ(saved_config().embedding.local.model, "bge-small-zh-v1.5");
  // A second activation while the slot is taken could never be applied: refused, not dropped.
  auto second =
      call("rag_model_activate", {{"modelId", "bge-small-en-v1.5"}, {"downloadIfAbsent", true}});
  EXPECT_TRUE(second.rejected_with("RAG_MODEL_BUSY")) << second.value.dump();

  // A cancel leaves the previous choice.
  ASSERT_TRUE(call("rag_model_cancel_download").ok);
  EXPECT_EQ(wait_outcome(), "error:RAG_MODEL_DOWNLOAD_CANCELLED");
  host_.release();
  EXPECT_EQ(saved_config().embedding.local.model, "bge-small-zh-v1.5");

  // Complete files whose engine cannot start (placeholder weights): the failure is the engine's,
  // never a download failure, and the choice is still the previous one.
  {
    std::lock_guard lock(host_.mutex);
    host_.hold_path.clear();
  }
  driver.clear_events();
  ASSERT_TRUE(
      call("rag_model_activate", {{"modelId", "gte-multilingual-base"}, {"downloadIfAbsent", true}})
          .ok);
  const std::string outcome = wait_outcome();
  EXPECT_TRUE(outcome.starts_with("error:")) << outcome;
  EXPECT_NE(outcome, "error:RAG_MODEL_DOWNLOAD_FAILED");
  // A page waiting for the end of the switch never hears "ready" before the engine was tried.
  for (const auto& e : progress()) EXPECT_NE(e["phase"], "ready") << e.dump();
  EXPECT_TRUE(fs::is_regular_file(model_dir("gte-multilingual-base") / ".verified"));
  EXPECT_EQ(config::load_global_config()->embedding.local.model, "bge-small-zh-v1.5");
}

TEST_F(RagModelCommands, DeletionRemovesOnlyWhatTheManifestNames) {
  publish_catalogue();
  ASSERT_TRUE(call("rag_model_download", {{"modelId", "bge-small-en-v1.5"}}).ok);
  ASSERT_EQ(wait_outcome(), "ready");
  const fs::path folder = model_dir("bge-small-en-v1.5");
  // Beside the pack: a file of the user's, a listed file replaced by a link to a file outside,
  // and a folder under a listed name's partial download.
  const fs::path outside = driver.home() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.json") << "mine";
  std::ofstream(folder / "user-notes.txt") << "notes";
  fs::remove(folder / "tokenizer.json");
  fs::create_symlink(outside / "keep.json", folder / "tokenizer.json");
  // An override folder of the chat model holding files of the same names.
  const fs::path override_dir = driver.home() / "override-chat";
  fs::create_directories(override_dir);
  std::ofstream(override_dir / "manifest.json") << "{}";
  std::ofstream(override_dir / "bge-small-en-v1.5.int8.onnx") << "x";
  lorvex::testing::ScopedEnvs env;
  env.set("LORVEX_CHAT_MODEL_DIR", override_dir.string());
  env.set("LORVEX_CHAT_MODEL_DIR_GGUF", override_dir.string());
  // The whole folder of another model is a link to a folder outside.
  const fs::path linked_target = driver.home() / "linked-pack";
  fs::create_directories(linked_target);
  std::ofstream(linked_target / "manifest.json")
      << manifest_of("gte-multilingual-base", 768, false);
  std::ofstream(linked_target / "gte-multilingual-base.int8.onnx") << "weights";
  fs::create_symlink(linked_target, model_dir("gte-multilingual-base"));

  auto r = call("rag_model_delete", {{"modelId", "bge-small-en-v1.5"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  json en;
  for (const auto& e : r.value) {
    if (e["id"] == "bge-small-en-v1.5") en = e;
  }
  EXPECT_EQ(en["state"], "absent");
  EXPECT_EQ(en["weights"], json::array());
  for (const char* gone : {"manifest.json", ".verified", "bge-small-en-v1.5.int8.onnx"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / gone))) << gone;
  }
  // The link went as a link; what it pointed to, the user's file and the folder stay.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "tokenizer.json")));
  EXPECT_EQ(lorvex::testing::read_file(outside / "keep.json"), "mine");
  EXPECT_TRUE(fs::is_regular_file(folder / "user-notes.txt"));
  EXPECT_TRUE(fs::is_regular_file(override_dir / "manifest.json"));
  EXPECT_TRUE(fs::is_regular_file(override_dir / "bge-small-en-v1.5.int8.onnx"));

  // Deleting the linked model removes the link only.
  ASSERT_TRUE(call("rag_model_delete", {{"modelId", "gte-multilingual-base"}}).ok);
  EXPECT_FALSE(fs::exists(fs::symlink_status(model_dir("gte-multilingual-base"))));
  EXPECT_TRUE(fs::is_regular_file(linked_target / "manifest.json"));
  EXPECT_TRUE(fs::is_regular_file(linked_target / "gte-multilingual-base.int8.onnx"));

  // A clean folder goes whole; a model never downloaded deletes without an error.
  ASSERT_TRUE(call("rag_model_download", {{"modelId", "bge-small-en-v1.5"}}).ok);
  ASSERT_EQ(wait_outcome(), "ready");
  fs::remove(folder / "user-notes.txt");
  ASSERT_TRUE(call("rag_model_delete", {{"modelId", "bge-small-en-v1.5"}}).ok);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(call("rag_model_delete", {{"modelId", "bge-reranker-base"}}).ok);
}

TEST_F(RagModelCommands, WeightVariantsAndPruning) {
  publish_catalogue();
  install("bge-small-zh-v1.5", 512, {"int8", "fp16"});
  auto weights = call("rag_local_weights_get");
  ASSERT_TRUE(weights.ok) << weights.value.dump();
  EXPECT_EQ(weights.value["model"], "bge-small-zh-v1.5");
  EXPECT_EQ(weights.value["weights"], "int8");
  EXPECT_EQ(weights.value["availableWeights"], json::array({"fp32", "fp16", "int8"}));
  EXPECT_EQ(weights.value["installedWeights"], json::array({"fp16", "int8"}));
  EXPECT_EQ(weights.value["hasUnusedWeights"], true);
  EXPECT_EQ(weights.value["recommendedWeights"], "int8");  // no GPU here
  EXPECT_EQ(weights.value["recommendedReason"], "cpu");

  const fs::path folder = model_dir("bge-small-zh-v1.5");
  // fp32 in effect: its file is missing, the folder is not ready for it, nothing of it goes.
  auto config = saved_config();
  config.embedding.local.weights = "fp32";
  save_config(config);
  auto skipped = call("rag_model_prune_weights");
  ASSERT_TRUE(skipped.ok) << skipped.value.dump();
  EXPECT_EQ(skipped.value["freedBytes"], 0);
  EXPECT_TRUE(fs::exists(folder / "bge-small-zh-v1.5.fp16.onnx"));

  config.embedding.local.weights = "int8";
  save_config(config);
  auto pruned = call("rag_model_prune_weights");
  ASSERT_TRUE(pruned.ok) << pruned.value.dump();
  EXPECT_EQ(pruned.value["freedBytes"], 300 * 1024);
  EXPECT_FALSE(fs::exists(folder / "bge-small-zh-v1.5.fp16.onnx"));
  for (const char* kept : {"bge-small-zh-v1.5.int8.onnx", "manifest.json", "tokenizer.json"}) {
    EXPECT_TRUE(fs::is_regular_file(folder / kept)) << kept;
  }
  // The stamp was dropped; the status check that followed verified the folder anew, so a stamp
  // there now names only what is left.
  if (fs::exists(folder / ".verified")) {
    EXPECT_EQ(lorvex::testing::read_file(folder / ".verified").find("fp16"), std::string::npos);
  }
  EXPECT_EQ(call("rag_model_prune_weights").value["freedBytes"], 0);
  EXPECT_EQ(call("rag_local_weights_get").value["hasUnusedWeights"], false);
}

TEST_F(RagModelCommands, SwitchingTheVariantDownloadsWhatIsMissingFirst) {
  publish_catalogue();
  // The rerank model is installed in int8 only; the embedding model was never downloaded.
  ASSERT_TRUE(call("rag_rerank_select_model", {{"modelId", "bge-reranker-base"}}).ok);
  ASSERT_TRUE(call("rag_model_download", {{"modelId", "bge-reranker-base"}}).ok);
  ASSERT_EQ(wait_outcome(), "ready");
  driver.clear_events();

  // Refusals change nothing.
  for (const char* refused : {"FP16", "int4", "fp 16", ""}) {
    auto r = call("rag_local_weights_save", {{"weights", refused}});
    EXPECT_TRUE(r.rejected_with("INVALID_INPUT")) << refused << " " << r.value.dump();
  }
  EXPECT_FALSE(call("rag_local_weights_save", {{"weights", 16}}).ok);
  EXPECT_EQ(saved_config().embedding.local.weights, "int8");

  auto r = call("rag_local_weights_save", {{"weights", "fp16"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The old variant stays in effect until the fp16 files are there ...
  EXPECT_EQ(r.value["weights"], "int8");
  EXPECT_EQ(wait_outcome(), "ready");
  // ... then the download switches the setting.
  EXPECT_EQ(saved_config().embedding.local.weights, "fp16");
  const fs::path folder = model_dir("bge-reranker-base");
  EXPECT_TRUE(fs::is_regular_file(folder / "bge-reranker-base.fp16.onnx"));
  EXPECT_TRUE(fs::is_regular_file(folder / "bge-reranker-base.int8.onnx"));
  auto weights = call("rag_local_weights_get");
  EXPECT_EQ(weights.value["weights"], "fp16");
  EXPECT_EQ(weights.value["hasUnusedWeights"], true);

  // Back to int8, which is on disk: switched at once, nothing fetched.
  driver.clear_events();
  const std::size_t before = server_.request_count();
  auto back = call("rag_local_weights_save", {{"weights", "int8"}});
  ASSERT_TRUE(back.ok) << back.value.dump();
  EXPECT_EQ(back.value["weights"], "int8");
  EXPECT_EQ(saved_config().embedding.local.weights, "int8");
  EXPECT_FALSE(downloads().slot_label().has_value());
  EXPECT_EQ(server_.request_count(), before);
  EXPECT_TRUE(progress().empty());

  // While a download runs, a switch that needs one is refused.
  {
    std::lock_guard lock(host_.mutex);
    host_.hold_path = "/models/gte-multilingual-base/gte-multilingual-base.int8.onnx";
    host_.hold_after = 300 * 1024;
  }
  ASSERT_TRUE(call("rag_model_download", {{"modelId", "gte-multilingual-base"}}).ok);
  ASSERT_TRUE(eventually([&] { return downloads().progress().first >= 256 * 1024; }));
  EXPECT_TRUE(
      call("rag_local_weights_save", {{"weights", "fp32"}}).rejected_with("RAG_MODEL_BUSY"));
  EXPECT_EQ(saved_config().embedding.local.weights, "int8");
  call("rag_model_cancel_download");
  EXPECT_EQ(wait_outcome(), "error:RAG_MODEL_DOWNLOAD_CANCELLED");
}

TEST_F(RagModelCommands, RequeueOfFailedIndexJobs) {
  const std::string few = rag::test::add_document(*vault, "two failures");
  const std::string vf = rag::test::add_version(*vault, few, "x");
  const std::string many = rag::test::add_document(*vault, "six failures");
  const std::string vm = rag::test::add_version(*vault, many, "x");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rag::record_index_failure(*vault, few, vf, "E"));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(rag::record_index_failure(*vault, many, vm, "E"));
  const std::string failed_rows = "SELECT COUNT(*) FROM rag.rag_index_job WHERE status = 'failed'";
  auto r = call("rag_reindex_failed");
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The count of documents at the attempt limit before the delete; every failed row went.
  EXPECT_EQ(r.value, (json{{"requeued", 1}}));
  EXPECT_EQ(rag::test::count(*vault, failed_rows), 0);
  EXPECT_EQ(call("rag_reindex_failed").value, (json{{"requeued", 0}}));

  ASSERT_TRUE(call("vault_close").ok);
  EXPECT_TRUE(call("rag_reindex_failed").rejected_with("VAULT_NOT_OPEN"));
}

}  // namespace
}  // namespace lorvex::gui

namespace lorvex::gui {
namespace {

class RerankCommands : public RagModelCommands {
 protected:
  std::vector<std::string> active_items(const json& status) {
    std::vector<std::string> out;
    for (const auto& m : status["models"]) {
      if (m["isActive"] == true) out.push_back(m["id"]);
    }
    return out;
  }
};

TEST_F(RerankCommands, StatusShowsTheModelInEffectAndEveryRerankModel) {
  publish_catalogue();
  auto r = call("rag_rerank_status");
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Nothing configured: the catalogue's reranker, not installed.
  EXPECT_EQ(r.value["id"], "gte-multilingual-reranker-base");
  EXPECT_EQ(r.value["state"], "absent");
  EXPECT_EQ(r.value["error"], "");
  EXPECT_EQ(r.value["enabled"], true);
  EXPECT_TRUE(r.value["minScore"].is_null());
  EXPECT_FLOAT_EQ(r.value["defaultMinScore"].get<float>(), 0.45f);
  std::vector<std::string> ids;
  for (const auto& m : r.value["models"]) ids.push_back(m["id"]);
  // The local decision model shares the rerank task in the catalogue but is no reranker.
  EXPECT_EQ(ids, (std::vector<std::string>{"bge-reranker-base", "gte-multilingual-reranker-base"}));
  EXPECT_EQ(active_items(r.value), (std::vector<std::string>{"gte-multilingual-reranker-base"}));
  auto decision =
      call("rag_rerank_select_model", {{"modelId", "DevazUvu-Decision-v1.1-0.8B-Instant"}});
  EXPECT_TRUE(decision.rejected_with("INVALID_INPUT")) << decision.value.dump();
  EXPECT_EQ(saved_config().rerank.model, "");

  // Downloaded, it is ready in the record and in its list item.
  ASSERT_TRUE(call("rag_model_download", {{"modelId", "bge-reranker-base"}}).ok);
  ASSERT_EQ(wait_outcome(), "ready");
  auto selected = call("rag_rerank_select_model", {{"modelId", "bge-reranker-base"}});
  ASSERT_TRUE(selected.ok) << selected.value.dump();
  EXPECT_EQ(selected.value["id"], "bge-reranker-base");
  EXPECT_EQ(selected.value["state"], "ready");
  EXPECT_EQ(active_items(selected.value), (std::vector<std::string>{"bge-reranker-base"}));
  // Its calibration is used as it stands, below the floor of the multilingual one.
  EXPECT_FLOAT_EQ(selected.value["defaultMinScore"].get<float>(), 0.08f);

  // Deleting the configured rerank model is allowed; it then shows absent.
  ASSERT_TRUE(call("rag_model_delete", {{"modelId", "bge-reranker-base"}}).ok);
  EXPECT_EQ(call("rag_rerank_status").value["state"], "absent");
}

TEST_F(RerankCommands, SettingsAreSavedAndAnswered) {
  publish_catalogue();
  auto off = call("rag_rerank_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.ok) << off.value.dump();
  EXPECT_EQ(off.value["enabled"], false);
  EXPECT_FALSE(saved_config().rerank.enabled);

  // An unknown model is refused and nothing is saved, reranking stays off.
  auto unknown = call("rag_rerank_select_model", {{"modelId", "no-such-reranker"}});
  EXPECT_TRUE(unknown.rejected_with("INVALID_INPUT")) << unknown.value.dump();
  EXPECT_FALSE(saved_config().rerank.enabled);
  // An embedding model is no rerank model.
  EXPECT_TRUE(call("rag_rerank_select_model", {{"modelId", "bge-small-en-v1.5"}})
                  .rejected_with("INVALID_INPUT"));
  // Choosing switches reranking on; the empty id means the catalogue's default.
  auto chosen = call("rag_rerank_select_model", {{"modelId", ""}});
  ASSERT_TRUE(chosen.ok) << chosen.value.dump();
  EXPECT_EQ(chosen.value["enabled"], true);
  EXPECT_EQ(chosen.value["id"], "gte-multilingual-reranker-base");
  EXPECT_TRUE(saved_config().rerank.enabled);
  EXPECT_EQ(saved_config().rerank.model, "");

  struct ScoreCase {
    std::optional<json> argument;  // none: the key is left out
    std::optional<float> stored;
  };
  const std::vector<ScoreCase> cases = {
      {0.3, 0.3f}, {0, 0.0f},  {1, 1.0f},           {0.75, 0.75f},
      {1.5, {}},   {-0.1, {}}, {json(nullptr), {}}, {std::nullopt, {}},
  };
  for (const ScoreCase& c : cases) {
    json args = json::object();
    if (c.argument) args["minScore"] = *c.argument;
    auto r = call("rag_rerank_set_min_score", args);
    ASSERT_TRUE(r.ok) << args.dump() << " " << r.value.dump();
    EXPECT_EQ(saved_config().rerank.min_score, c.stored) << args.dump();
    if (c.stored) {
      EXPECT_EQ(r.value["minScore"].get<double>(), config::shortest_float(*c.stored));
    } else {
      EXPECT_TRUE(r.value["minScore"].is_null()) << args.dump();
    }
    EXPECT_FLOAT_EQ(r.value["defaultMinScore"].get<float>(), 0.45f);
  }
  // The shortest text is what reaches the file (0.3, not 0.30000001192092896).
  call("rag_rerank_set_min_score", {{"minScore", 0.3}});
  const std::string text = lorvex::testing::read_file(driver.home() / "config.toml");
  EXPECT_NE(text.find("min_score = 0.3\n"), std::string::npos) << text;
  // A text is no number.
  EXPECT_FALSE(call("rag_rerank_set_min_score", {{"minScore", "0.3"}}).ok);
  EXPECT_FALSE(call("rag_rerank_set_enabled", {{"enabled", "true"}}).ok);
}

}  // namespace
}  // namespace lorvex::gui

namespace lorvex::gui {
namespace {

// The embedding sources page: the catalogue's local models and the vault's OpenAI-compatible
// embedding providers, and the probe of an endpoint not stored yet.
class EmbeddingSources : public RagModelCommands {
 protected:
  void save_provider(const std::string& id, const std::string& provider_type,
                     std::optional<std::string> endpoint, std::optional<std::int64_t> dimensions,
                     bool active) {
    providers::ProviderConfigInput input;
    input.id = id;
    input.name = "name " + id;
    input.provider_type = provider_type;
    input.endpoint = std::move(endpoint);
    input.model_name = "model-" + id;
    input.model_type = "embedding";
    input.dimensions = dimensions;
    input.is_active = active;
    ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
  }
  json option(const json& list, const std::string& id) {
    for (const auto& o : list) {
      if (o["id"] == id) return o;
    }
    return json();
  }
  // A document of two chunks; the first has a vector in `space`.
  void index_two_chunks(const std::string& space, std::size_t dims) {
    const std::string doc = rag::test::add_document(*vault, "indexed");
    const std::string version = rag::test::add_version(*vault, doc, "alpha\n\nbeta");
    std::vector<rag::ChunkToWrite> chunks(2);
    chunks[0].content = "alpha";
    chunks[0].end_byte = 5;
    chunks[1].content = "beta";
    chunks[1].ordinal = 1;
    chunks[1].start_byte = 7;
    chunks[1].end_byte = 11;
    for (auto& c : chunks) c.terms = rag::build_chunk_terms(c);
    ASSERT_TRUE(rag::write_document_chunks(*vault, doc, version, chunks, {}));
    const std::string first =
        rag::test::text(*vault, "SELECT id FROM rag.rag_chunk WHERE version_id = '" + version +
                                    "' AND ordinal = 0");
    const std::vector<rag::ChunkVector> vectors = {{first, rag::test::fake_embedding("a", dims)}};
    ASSERT_TRUE(rag::write_chunk_embeddings(*vault, space, vectors));
  }
};

TEST_F(EmbeddingSources, LocalModelsThenStoredEndpointsWithStatesAndCounts) {
  publish_catalogue();
  install("bge-small-en-v1.5", 384, {"int8"});
  save_provider("p-ext", "openai_compatible", "http://127.0.0.1:9/v1/embeddings", std::nullopt,
                false);
  save_provider("p-empty", "openai_compatible", "", 256, false);
  save_provider("p-platform", "corvane_platform", "https://relay.example/v1", 512, false);
  const rag::SpaceRecord ext_space =
      rag::external_space_id("p-ext", "http://127.0.0.1:9/v1/embeddings", "model-p-ext", 1024);
  index_two_chunks(ext_space.id, 1024);

  auto r = call("rag_source_options");
  ASSERT_TRUE(r.ok) << r.value.dump();
  std::vector<std::string> ids;
  for (const auto& o : r.value) ids.push_back(o["id"]);
  // Catalogue order, rerank models left out; only the usable OpenAI-compatible record after.
  EXPECT_EQ(ids, (std::vector<std::string>{"bge-small-zh-v1.5", "bge-small-en-v1.5",
                                           "gte-multilingual-base", "p-ext"}));
  const json en = option(r.value, "bge-small-en-v1.5");
  EXPECT_EQ(en, (json{{"kind", "local"},
                      {"id", "bge-small-en-v1.5"},
                      {"name", "bge-small-en-v1.5"},
                      {"modelName", "bge-small-en-v1.5"},
                      {"dimensions", 384},
                      {"state", "ready"},
                      {"error", ""},
                      {"indexedChunks", 0},
                      {"totalChunks", 2},
                      {"isActive", false},
                      {"recommended", en["recommended"]}}));
  EXPECT_EQ(option(r.value, "gte-multilingual-base")["state"], "absent");
  EXPECT_EQ(option(r.value, "bge-small-zh-v1.5")["isActive"], true);
  // No stored dimensions: 1024, in the answer and in the space its counts come from.
  const json ext = option(r.value, "p-ext");
  EXPECT_EQ(ext["kind"], "external");
  EXPECT_EQ(ext["name"], "name p-ext");
  EXPECT_EQ(ext["modelName"], "model-p-ext");
  EXPECT_EQ(ext["dimensions"], 1024);
  EXPECT_EQ(ext["state"], "ready");
  EXPECT_EQ(ext["indexedChunks"], 1);
  EXPECT_EQ(ext["totalChunks"], 2);
  EXPECT_EQ(ext["isActive"], false);
  EXPECT_EQ(ext["recommended"], false);

  // An active external endpoint: it is the active source and no local model is.
  exec("UPDATE provider_config SET is_active = 1 WHERE id = 'p-ext'");
  auto external = call("rag_source_options");
  ASSERT_TRUE(external.ok);
  for (const auto& o : external.value) {
    EXPECT_EQ(o["isActive"], o["id"] == "p-ext") << o.dump();
  }

  // Without a vault: local options only, every count zero, the configured model active.
  ASSERT_TRUE(call("vault_close").ok);
  auto closed = call("rag_source_options");
  ASSERT_TRUE(closed.ok) << closed.value.dump();
  ASSERT_EQ(closed.value.size(), 3u);
  for (const auto& o : closed.value) {
    EXPECT_EQ(o["totalChunks"], 0);
    EXPECT_EQ(o["isActive"], o["id"] == "bge-small-zh-v1.5");
  }
}

TEST_F(EmbeddingSources, DownloadingModelShowsDownloading) {
  publish_catalogue();
  {
    std::lock_guard lock(host_.mutex);
    host_.hold_path = "/models/bge-small-zh-v1.5/bge-small-zh-v1.5.int8.onnx";
    host_.hold_after = 300 * 1024;
  }
  ASSERT_TRUE(call("rag_model_download").ok);
  ASSERT_TRUE(eventually([&] { return downloads().progress().first >= 256 * 1024; }));
  const json zh = option(call("rag_source_options").value, "bge-small-zh-v1.5");
  EXPECT_EQ(zh["state"], "downloading");
  EXPECT_EQ(zh["error"], "");
  ASSERT_TRUE(call("rag_model_cancel_download").ok);
  wait_outcome();
}

// A fake OpenAI-compatible endpoint on 127.0.0.1 answering what each case sets.
class EmbeddingProbe : public ChatCommandTest {
 protected:
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  lorvex::testing::HttpServer server_{
      [this](const lorvex::testing::RecordedRequest&, lorvex::testing::HttpResponseWriter& w) {
        std::lock_guard lock(mutex_);
        w.reply(status_, body_, {{"Content-Type", "application/json"}});
      }};
};

TEST_F(EmbeddingProbe, AnswersTheLengthOfTheFirstVectorAndSendsTheKeyAsBearer) {
  answer(200, R"({"data":[{"index":0,"embedding":[0.1,0.2,0.3]}]})");
  auto r = call("model_probe_embedding", {{"endpoint", server_.url("/v1/embeddings")},
                                          {"modelName", "m-1"},
                                          {"dimensions", 1024},
                                          {"apiKey", "  sk-secret  "}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The vector's own length, whatever was asked for.
  EXPECT_EQ(r.value, (json{{"ok", true}, {"dimensions", 3}}));
  ASSERT_EQ(server_.request_count(), 1u);
  const auto sent = server_.requests().front();
  EXPECT_EQ(sent.target, "/v1/embeddings");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-secret");
  EXPECT_EQ(json::parse(sent.body), (json{{"model", "m-1"}, {"input", {"连通性检测"}}}));
  EXPECT_EQ(r.value.dump().find("sk-secret"), std::string::npos);

  // A key of blanks sends no credential.
  ASSERT_TRUE(call("model_probe_embedding", {{"endpoint", server_.url("/v1/embeddings")},
                                             {"modelName", "m-1"},
                                             {"dimensions", 3},
                                             {"apiKey", "   "}})
                  .ok);
  EXPECT_FALSE(server_.requests().back().header("authorization").has_value());
}

TEST_F(EmbeddingProbe, RefusalsAndUnreadableAnswers) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    json endpoint;
    std::int64_t dimensions;
    std::string code;
  };
  const std::string url = server_.url("/v1/embeddings");
  const std::vector<Case> cases = {
      {"unauthorized", 401, R"({"error":"no key"})", url, 8, "RAG_EMBEDDING_RESPONSE_INVALID"},
      {"server error", 500, "", url, 8, "RAG_EMBEDDING_RESPONSE_INVALID"},
      {"not json", 200, "<html>", url, 8, "RAG_EMBEDDING_RESPONSE_INVALID"},
      {"empty data", 200, R"({"data":[]})", url, 8, "RAG_EMBEDDING_RESPONSE_INVALID"},
      {"empty vector", 200, R"({"data":[{"embedding":[]}]})", url, 8,
       "RAG_EMBEDDING_RESPONSE_INVALID"},
      {"vector not an array", 200, R"({"data":[{"embedding":"0.1"}]})", url, 8,
       "RAG_EMBEDDING_RESPONSE_INVALID"},
      {"zero dimensions", 200, "", url, 0, "INVALID_INPUT"},
      {"too many dimensions", 200, "", url, 5000, "INVALID_INPUT"},
      {"negative dimensions", 200, "", url, -3, "INVALID_INPUT"},
      {"public plain http", 200, "", "http://example.com/v1/embeddings", 8, "INVALID_INPUT"},
      {"file scheme", 200, "", "file:///etc/passwd", 8, "INVALID_INPUT"},
      {"nothing listens", 200, "", "http://127.0.0.1:1/v1/embeddings", 8, "PROVIDER_TEST_FAILED"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    const std::size_t before = server_.request_count();
    auto r = call("model_probe_embedding", {{"endpoint", c.endpoint},
                                            {"modelName", "m"},
                                            {"dimensions", c.dimensions},
                                            {"apiKey", "sk-hidden"}});
    EXPECT_TRUE(r.rejected_with(c.code)) << c.name << " " << r.value.dump();
    EXPECT_EQ(r.value.dump().find("sk-hidden"), std::string::npos) << c.name;
    if (c.code == "INVALID_INPUT") EXPECT_EQ(server_.request_count(), before) << c.name;
  }
  auto failed = call("model_probe_embedding",
                     {{"endpoint", "http://127.0.0.1:1/x"}, {"modelName", "m"}, {"dimensions", 8}});
  EXPECT_EQ(failed.value["retryable"], true) << failed.value.dump();
  // Wrong argument types never reach the command.
  EXPECT_FALSE(
      call("model_probe_embedding", {{"endpoint", url}, {"modelName", "m"}, {"dimensions", "8"}})
          .ok);
  EXPECT_FALSE(call("model_probe_embedding", {{"endpoint", url}, {"modelName", "m"}}).ok);
}

}  // namespace
}  // namespace lorvex::gui
