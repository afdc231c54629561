// Retrieval at start-up and when the embedding model arrives, through the desktop dispatcher with
// a real vault, a tiny ONNX embedding model built for the test (its vocabulary is the test's
// words) and, for the download, a model mirror on 127.0.0.1:
// - start-up with and without the model installed: the start-up check keeps the readiness answer
//   and `rag_status` reads back the model, index, memory and device state; opening a vault warms
//   up the engines, so with the model the embedding engine is loaded on the processor before any
//   document asks for it, and without it nothing is loaded and the status says why;
// - a document imported while no model is installed is chunked (searchable by keyword) but not
//   embedded, and the status says "noModel"; once the model is downloaded, the index runner
//   embeds it and the status shows the vectors complete.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "gui/background_threads.h"
#include "gui/engine_loaders.h"
#include "gui/local_models/rag_model_download.h"
#include "gui/rag_status.h"
#include "gui/testing/headless_driver.h"
#include "gui/testing/local_models_fixture.h"
#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/catalog/model_registry.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/embedding/verification.h"
#include "infra/testing/local_embedding_model_fixture.h"
#include "infra/testing/retrieval_fixture.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using lorvex::testing::eventually;
using nlohmann::json;

constexpr std::string_view kModelId = "corpus-embed";
constexpr std::uint64_t kModelDimensions = 64;

const std::string kNote =
    "# Tide tables\n\nThe tide rises twice a day along the harbour wall.\n\n"
    "## 潮汐\n\n潮水每天涨落两次。\n";

// Every key of the retrieval status record, in the order the page reads them.
const std::vector<std::string>& status_keys() {
  static const std::vector<std::string> keys = {"modelState",
                                                "modelError",
                                                "indexError",
                                                "modelId",
                                                "downloadingModelId",
                                                "downloadedBytes",
                                                "totalBytes",
                                                "source",
                                                "spaceId",
                                                "dimensions",
                                                "device",
                                                "gpuState",
                                                "gpuDisabledReason",
                                                "gpuSupported",
                                                "gpuDeviceId",
                                                "weights",
                                                "indexing",
                                                "rerankGpuState",
                                                "rerankGpuReason",
                                                "totalChunks",
                                                "indexedChunks",
                                                "pendingDocuments",
                                                "failedDocuments",
                                                "tier",
                                                "memoryMb",
                                                "budgetMb",
                                                "memLocked",
                                                "loading",
                                                "embeddingsMissing"};
  return keys;
}

void expect_every_key(const json& status, std::string_view when) {
  ASSERT_TRUE(status.is_object()) << when;
  EXPECT_EQ(status.size(), status_keys().size()) << when << ": " << status.dump();
  for (const std::string& key : status_keys()) {
    EXPECT_TRUE(status.contains(key)) << when << ": no " << key;
  }
}

class RetrievalStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* lib = std::getenv("ORT_DYLIB_PATH");
    if (lib == nullptr || !fs::is_regular_file(lib)) GTEST_SKIP() << "no ONNX Runtime library";
    std::vector<std::string> texts = {kNote};
    // The model check of a first load embeds these fixed questions: the model knows their words.
    for (bool english : {true, false}) {
      for (const auto& t : embedding::canary_triples(english)) {
        texts.emplace_back(t.query);
        texts.emplace_back(t.related);
        texts.emplace_back(t.unrelated);
      }
    }
    if (!rag::test::build_corpus_model(models_.path(), rag::test::corpus_vocabulary(texts), {})) {
      GTEST_SKIP() << "python3-onnx is not available to build the test model";
    }
  }
  void TearDown() override { catalog::clear_catalog_slots(); }

  fs::path model_folder() const { return models_.path() / std::string(kModelId); }

  // The home's catalogue lists the model (fetched from `base_url`) and the configuration names it
  // with its full-precision weights.
  void configure_model(const fs::path& home, const std::string& base_url) {
    const std::string manifest = lorvex::testing::read_file(model_folder() / "manifest.json");
    json doc = json::parse(catalog::builtin_models_json());
    doc["embeddingModels"].push_back({{"modelId", kModelId},
                                      {"revision", "1"},
                                      {"baseUrl", base_url},
                                      {"manifestSha256", base::sha256_hex(manifest)},
                                      {"dimensions", kModelDimensions},
                                      {"pooling", "mean"}});
    std::ofstream(home / "models.json", std::ios::trunc) << doc.dump(2);
    ASSERT_TRUE(catalog::reload_catalogs().has_value());
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    config->embedding.local.model = std::string(kModelId);
    config->embedding.local.weights = "fp32";
    ASSERT_TRUE(config::save_global_config(*config).has_value());
  }

  // The model folder copied into the home, stamped as verified the way a download leaves it.
  void install_model(const fs::path& home) {
    const fs::path folder = home / "models" / std::string(kModelId);
    fs::create_directories(folder.parent_path());
    fs::copy(model_folder(), folder, fs::copy_options::recursive);
    configure_model(home, "https://example.org/models/corpus-embed");
  }

  // The configuration names the model; `installed` puts its files in the home too.
  void prepare_home(const fs::path& home, bool installed) {
    if (installed) {
      install_model(home);
    } else {
      configure_model(home, "https://example.org/unused");
    }
  }

  static embedding::SharedEmbeddingEngine loaded_engine(const testing::HeadlessDriver& driver) {
    auto& slot = driver.state().runtime->embedding_backend;
    std::lock_guard lock(slot.engine_mutex);
    return slot.engine;
  }

  static std::optional<ModelReadiness> kept_readiness(const testing::HeadlessDriver& driver) {
    RuntimeServices& rt = *driver.state().runtime;
    std::lock_guard lock(rt.readiness_mutex);
    return rt.readiness;
  }

  lorvex::testing::TempDir models_;
  lorvex::testing::TempDir homes_;
};

TEST_F(RetrievalStartup, StatusAndEngineWarmUpWithAndWithoutTheEmbeddingModel) {
  struct Case {
    std::string name;
    bool installed;
    std::string model_state;
    ModelReadiness::Kind readiness;
    bool engine_loaded;
    std::string missing_after_note;  // embeddingsMissing once the note is chunked
  };
  const std::vector<Case> cases = {
      {"without the model", false, "absent", ModelReadiness::Kind::absent, false,
       std::string(kVectorsNoModel)},
      {"with the model", true, "ready", ModelReadiness::Kind::ready, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeadlessDriver driver(testing::HeadlessDriver::Options{homes_.path() / c.name});
    ASSERT_NO_FATAL_FAILURE(prepare_home(driver.home(), c.installed));
    // The start-up check: the readiness answer is kept and the status goes to the page.
    startup_model_check(service_handles(driver.state()));
    auto kept = kept_readiness(driver);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->kind, c.readiness);
    auto sent = driver.wait_for_event("lorvex://rag-status", std::chrono::seconds(10));
    ASSERT_TRUE(sent.has_value()) << "the start-up check sent no status";
    EXPECT_EQ(sent->payload["modelState"], c.model_state);

    auto bare = driver.call("rag_status");
    ASSERT_TRUE(bare.ok) << bare.value.dump();
    ASSERT_NO_FATAL_FAILURE(expect_every_key(bare.value, "before a vault"));
    EXPECT_EQ(bare.value["modelState"], c.model_state);
    EXPECT_EQ(bare.value["modelError"], "");
    EXPECT_EQ(bare.value["modelId"], kModelId);
    EXPECT_EQ(bare.value["dimensions"], kModelDimensions);
    EXPECT_EQ(bare.value["weights"], "fp32");
    EXPECT_EQ(bare.value["source"], "local");
    EXPECT_EQ(bare.value["spaceId"], "");
    EXPECT_EQ(bare.value["tier"], "none");
    EXPECT_EQ(bare.value["memoryMb"], 0);
    EXPECT_GT(bare.value["budgetMb"].get<std::uint64_t>(), 0u);
    // No adapter on this machine: the model runs on the processor, and nothing failed on a GPU.
    EXPECT_EQ(bare.value["device"], "cpu");
    EXPECT_NE(bare.value["gpuState"], "enabled");
    EXPECT_EQ(bare.value["gpuState"] == "disabled",
              !bare.value["gpuDisabledReason"].get<std::string>().empty())
        << bare.value.dump();
    EXPECT_EQ(bare.value["rerankGpuState"], "");
    EXPECT_EQ(bare.value["gpuSupported"], true);
    EXPECT_EQ(loaded_engine(driver), nullptr) << "no engine is loaded before a vault is open";

    // Opening a vault warms up: the configured model's engine is loaded when it is ready.
    auto init =
        driver.call("vault_init", {{"path", (driver.home() / "library" / "main.vault").string()}});
    ASSERT_TRUE(init.ok) << init.value.dump();
    if (c.engine_loaded) {
      EXPECT_TRUE(eventually([&] { return loaded_engine(driver) != nullptr; }))
          << "the warm-up did not load the embedding engine";
      auto engine = loaded_engine(driver);
      ASSERT_NE(engine, nullptr);
      EXPECT_EQ(engine->identity().dimensions, kModelDimensions);
      EXPECT_FALSE(engine->last_gpu_failure().has_value());
    }

    ASSERT_TRUE(
        driver.call("docs_create_from_text", {{"title", "Tide tables"}, {"markdown", kNote}}).ok);
    auto settled =
        driver.wait_for_event("lorvex://rag-status", std::chrono::seconds(30), [&](const json& p) {
          const auto total = p.value("totalChunks", std::uint64_t{0});
          return total > 0 && p.value("pendingDocuments", std::uint64_t{1}) == 0 &&
                 (c.installed ? p.value("indexedChunks", std::uint64_t{0}) == total
                              : p.value("embeddingsMissing", std::string()) == kVectorsNoModel);
        });
    const auto statuses = driver.events_named("lorvex://rag-status");
    ASSERT_TRUE(settled.has_value())
        << "last status: " << (statuses.empty() ? "none" : statuses.back().payload.dump());
    auto open = driver.call("rag_status");
    ASSERT_TRUE(open.ok) << open.value.dump();
    ASSERT_NO_FATAL_FAILURE(expect_every_key(open.value, "with a vault"));
    EXPECT_EQ(open.value["modelState"], c.model_state);
    EXPECT_EQ(open.value["embeddingsMissing"], c.missing_after_note);
    EXPECT_EQ(open.value["totalChunks"], settled->payload["totalChunks"]);
    EXPECT_EQ(open.value["device"], "cpu");
    if (c.installed) {
      EXPECT_EQ(open.value["indexedChunks"], open.value["totalChunks"]);
      EXPECT_TRUE(open.value["spaceId"].get<std::string>().starts_with(std::string(kModelId)))
          << open.value["spaceId"];
      EXPECT_EQ(open.value["dimensions"], kModelDimensions);
    } else {
      EXPECT_EQ(open.value["indexedChunks"], 0);
      EXPECT_EQ(loaded_engine(driver), nullptr) << "an absent model loaded an engine";
    }
  }
}

TEST_F(RetrievalStartup, TheRunnerEmbedsAnImportedDocumentOnceTheModelIsDownloaded) {
  MirrorHost host;
  lorvex::testing::HttpServer server(host.handler());
  for (const auto& entry : fs::directory_iterator(model_folder())) {
    host.put("/models/corpus-embed/" + entry.path().filename().string(),
             lorvex::testing::read_file(entry.path()));
  }
  testing::HeadlessDriver driver(testing::HeadlessDriver::Options{homes_.path() / "download"});
  ASSERT_NO_FATAL_FAILURE(
      configure_model(driver.home(), "https://example.org/models/corpus-embed"));
  auto init =
      driver.call("vault_init", {{"path", (driver.home() / "library" / "main.vault").string()}});
  ASSERT_TRUE(init.ok) << init.value.dump();

  // A Markdown file imported while no model is installed: chunked, not embedded, and said why.
  const fs::path file = driver.home() / "incoming" / "tides.md";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << kNote;
  auto imported = driver.call(
      "docs_import", {{"paths", {file.string()}}, {"recursive", false}, {"resume", false}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["parse_result"]["succeeded"], 1);
  auto chunked =
      driver.wait_for_event("lorvex://rag-status", std::chrono::seconds(30), [](const json& p) {
        return p.value("totalChunks", std::uint64_t{0}) > 0 &&
               p.value("embeddingsMissing", std::string()) == kVectorsNoModel;
      });
  ASSERT_TRUE(chunked.has_value())
      << "the runner never reported the imported document; last status: "
      << (driver.events_named("lorvex://rag-status").empty()
              ? "none"
              : driver.events_named("lorvex://rag-status").back().payload.dump());
  EXPECT_EQ(chunked->payload["indexedChunks"], 0);
  EXPECT_EQ(chunked->payload["modelState"], "absent");

  // The model arrives through the download task, from the mirror.
  // (The catalogue only takes https addresses; the task is pointed at the mirror.)
  auto listed = catalog::find_embedding_model(std::string(kModelId));
  ASSERT_TRUE(listed.has_value());
  auto spec = std::make_shared<catalog::ModelSpec>(**listed);
  spec->base_url = server.url("/models/corpus-embed");
  RagModelDownloadTask task;
  task.models = {spec};
  task.handles = service_handles(driver.state());
  task.apply_settings = true;
  task.weights = onnx::WeightVariant::fp32;
  task.agent_for =
      [](std::string_view text) -> std::expected<http::AgentForUrl, catalog::EngineError> {
    auto parsed = url::parse_url(text);
    if (!parsed) return std::unexpected(catalog::engine_error("RAG_MODEL_INTEGRITY_FAILURE"));
    return http::AgentForUrl{std::make_shared<const http::HttpAgent>(), *parsed};
  };
  task.cancel = driver.state().runtime->downloads.try_fill_slot(std::string(kModelId));
  ASSERT_NE(task.cancel, nullptr);
  run_rag_model_download(std::move(task));
  ASSERT_FALSE(driver.state().runtime->downloads.rag_failure().has_value())
      << *driver.state().runtime->downloads.rag_failure();

  auto embedded =
      driver.wait_for_event("lorvex://rag-status", std::chrono::seconds(30), [](const json& p) {
        const auto total = p.value("totalChunks", std::uint64_t{0});
        return total > 0 && p.value("indexedChunks", std::uint64_t{0}) == total;
      });
  const auto statuses = driver.events_named("lorvex://rag-status");
  ASSERT_TRUE(embedded.has_value()) << "the runner never embedded the document; last status: "
                                    << (statuses.empty() ? "none" : statuses.back().payload.dump());
  auto status = driver.call("rag_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value["modelState"], "ready");
  EXPECT_EQ(status.value["embeddingsMissing"], "");
  EXPECT_EQ(status.value["indexedChunks"], chunked->payload["totalChunks"]);
  EXPECT_EQ(status.value["dimensions"], kModelDimensions);
  EXPECT_FALSE(status.value["spaceId"].get<std::string>().empty());
}

// This machine has no GPU engine, so the device chooser settles on the processor and no first
// load asks the probe, whatever the accelerator; the engine still loads (or, without the model,
// fails) as before. When the probe is due is tested with the device facts passed in
// (engine_loaders_test).
TEST_F(RetrievalStartup, WithoutAGpuEngineNoLoadAsksTheProbe) {
  struct Case {
    std::string name;
    bool installed;
    std::string accelerator;
    bool probed;
  };
  const std::vector<Case> cases = {
      {"automatic choice, model ready", true, "auto", false},
      {"processor chosen", true, "cpu", false},
      {"GPU chosen without records", true, "gpu", false},
      {"automatic choice, model not installed", false, "auto", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeadlessDriver driver(testing::HeadlessDriver::Options{homes_.path() / c.name});
    ASSERT_NO_FATAL_FAILURE(prepare_home(driver.home(), c.installed));
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    config->performance.accelerator = c.accelerator;
    ASSERT_TRUE(config::save_global_config(*config).has_value());
    // No GPU here: the probe is a stand-in at the probe seam that records its call and answers
    // the configuration unchanged, as a run that found nothing better than the processor.
    std::vector<std::vector<std::string>> calls;
    auto_gpu_probe() = [&calls](const ServiceHandles&, const config::GlobalConfig& given,
                                const std::vector<std::string>& ids) {
      calls.push_back(ids);
      return std::optional<config::GlobalConfig>(given);
    };
    const ServiceHandles handles = service_handles(driver.state());
    auto first = get_embedding_engine(handles);
    auto second = get_embedding_engine(handles);
    auto_gpu_probe() = nullptr;
    EXPECT_EQ(first.has_value(), c.installed);
    EXPECT_EQ(calls.size(), c.probed ? 1u : 0u) << "the second load must take the kept engine";
  }
}

}  // namespace
}  // namespace lorvex::gui
