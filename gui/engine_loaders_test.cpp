// The retrieval engine loaders against an app home with a tiny ONNX rerank model installed and
// listed in the home's model catalogue: the reranker loads on first use into the runtime's slot
// unless reranking is off, or switched off automatically by a slow rerank measurement, which
// also drops a loaded reranker; the embedding loader stores nothing when no model is installed.
#include "gui/engine_loaders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "gui/testing/home_models_fixture.h"
#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/engine/performance_profile.h"
#include "infra/platform/secret_store.h"
#include "infra/testing/local_embedding_model_fixture.h"
#include "infra/testing/rerank_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class EngineLoaders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = embedding::test::onnx_runtime_missing(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    if (!embedding::test::run_model_script(models_.path(), embedding::test::kRerankModelScript)) {
      GTEST_SKIP() << "python3-onnx could not build the test models";
    }
    catalog::clear_catalog_slots();
    handles_.runtime = std::make_shared<RuntimeServices>();
    handles_.secrets = std::make_shared<platform::SecretStore>(
        platform::open_encrypted_file_backend(home_.path()));
  }
  void TearDown() override { catalog::clear_catalog_slots(); }

  // rr-good as the home's reranker, with a calibrated minimum score.
  void install_reranker() {
    ASSERT_NO_FATAL_FAILURE(testing::list_home_model(home_.path(), models_.path() / "rr-good",
                                                     testing::tiny_reranker_entry(), true, 0.1));
  }

  // Rerank settings, and a stored rerank measurement of `ms_per_pair` (none: no measurement).
  static void configure(bool enabled, bool auto_disable, std::optional<double> ms_per_pair) {
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    config->rerank.enabled = enabled;
    config->rerank.auto_disable = auto_disable;
    config->rerank.model = "rr-good";
    config->embedding.local.weights = "fp32";
    std::optional<profile::Profile> measured;
    if (ms_per_pair) {
      measured.emplace();
      measured->version = 1;
      measured->rerank.emplace();
      measured->rerank->ms_per_pair_ref = *ms_per_pair;
    }
    config->performance.hardware_profile.clear();
    engine::write_hardware_profile(config->performance.hardware_profile, measured);
    ASSERT_TRUE(config::save_global_config(*config).has_value());
  }

  embedding::SharedRerankEngine loaded_reranker() {
    std::lock_guard lock(handles_.runtime->reranker.engine_mutex);
    return handles_.runtime->reranker.engine;
  }

  lorvex::testing::TempDir models_;
  lorvex::testing::TempDir home_;
  lorvex::testing::ScopedEnv home_env_{"LORVEX_HOME", home_.path().string()};
  ServiceHandles handles_;
};

TEST_F(EngineLoaders, RerankerLoadsOnFirstUseUnlessOffOrTooSlow) {
  ASSERT_NO_FATAL_FAILURE(install_reranker());
  struct Case {
    const char* what;
    bool enabled;
    bool auto_disable;
    std::optional<double> ms_per_pair;
    bool loads;
  };
  // Each case that gives none follows one that loaded, so the drop of a loaded reranker shows.
  const std::vector<Case> cases = {
      {"20 pairs a second", true, true, 50.0, true},
      {"4 pairs a second, may switch off", true, true, 250.0, false},
      {"4 pairs a second, kept on", true, false, 250.0, true},
      {"switched off", false, true, 50.0, false},
      {"switched on again", true, true, 50.0, true},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(configure(c.enabled, c.auto_disable, c.ms_per_pair)) << c.what;
    auto engine = get_rerank_engine(handles_);
    EXPECT_EQ(engine != nullptr, c.loads) << c.what;
    EXPECT_EQ(loaded_reranker(), engine) << c.what;
    if (engine) {
      EXPECT_EQ(engine->model_id(), "rr-good") << c.what;
      // A second use takes the loaded one.
      EXPECT_EQ(get_rerank_engine(handles_), engine) << c.what;
      std::lock_guard lock(handles_.runtime->reranker.last_use_mutex);
      EXPECT_TRUE(handles_.runtime->reranker.last_use.has_value()) << c.what;
    }
    std::lock_guard lock(handles_.runtime->rerank_error_mutex);
    EXPECT_FALSE(handles_.runtime->rerank_last_error.has_value()) << c.what;
  }
  // The bundle's loader reaches the same slot, and loads nothing once the hub is gone.
  auto loader = reranker_loader(handles_);
  EXPECT_EQ(loader(), loaded_reranker());
  handles_.runtime.reset();
  EXPECT_EQ(loader(), nullptr);
}

TEST_F(EngineLoaders, AnUninstalledEmbeddingModelLoadsNothing) {
  auto engine = get_embedding_engine(handles_);
  ASSERT_FALSE(engine.has_value());
  EXPECT_FALSE(engine.error().configuration);
  EXPECT_FALSE(engine.error().code.empty());
  {
    std::lock_guard lock(handles_.runtime->embedding_backend.engine_mutex);
    EXPECT_EQ(handles_.runtime->embedding_backend.engine, nullptr);
  }
  // A missing model is not remembered: it must load as soon as it is there.
  std::lock_guard gate(handles_.runtime->embedding_load_gate);
  EXPECT_FALSE(handles_.runtime->embedding_load_failure.has_value());
}

TEST_F(EngineLoaders, AFailedLoadOfAnInstalledModelIsRememberedForAWhile) {
  if (!embedding::test::local_models_dir()) GTEST_SKIP() << "python3-onnx is not available";
  // tiny-embed whose full-precision weights file is not a model, listed with its right size and
  // digest: the files verify, the load fails. (Its int8 weights load but fail the model check.)
  const fs::path folder = home_.path() / "models" / "tiny-embed";
  fs::create_directories(folder.parent_path());
  fs::copy(*embedding::test::local_models_dir() / "tiny-embed", folder,
           fs::copy_options::recursive);
  const std::string garbage(4096, 'x');
  std::ofstream(folder / "tiny-embed.onnx", std::ios::trunc | std::ios::binary) << garbage;
  json manifest = json::parse(lorvex::testing::read_file(folder / "manifest.json"));
  for (auto& file : manifest["files"]) {
    if (file["name"] == "tiny-embed.onnx") {
      file["size"] = garbage.size();
      file["sha256"] = base::sha256_hex(garbage);
    }
  }
  const std::string manifest_text = manifest.dump();
  std::ofstream(folder / "manifest.json", std::ios::trunc) << manifest_text;
  json doc = json::parse(catalog::builtin_models_json());
  doc["embeddingModels"].push_back({{"modelId", "tiny-embed"},
                                    {"revision", manifest["revision"]},
                                    {"baseUrl", "https://example.org/models/tiny-embed"},
                                    {"manifestSha256", base::sha256_hex(manifest_text)},
                                    {"dimensions", manifest["dimensions"]}});
  std::ofstream(home_.path() / "models.json", std::ios::trunc) << doc.dump(2);
  ASSERT_TRUE(catalog::reload_catalogs().has_value());
  auto config = config::load_global_config();
  ASSERT_TRUE(config.has_value());
  config->embedding.local.model = "tiny-embed";
  config->embedding.local.weights = "fp32";
  ASSERT_TRUE(config::save_global_config(*config).has_value());
  RuntimeServices& rt = *handles_.runtime;
  auto remembered = [&rt]() {
    std::lock_guard gate(rt.embedding_load_gate);
    return rt.embedding_load_failure;
  };

  auto first = get_embedding_engine(handles_);
  ASSERT_FALSE(first.has_value());
  const std::string code = first.error().code;
  auto failure = remembered();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->subject, "tiny-embed|fp32");
  EXPECT_EQ(failure->code, code);

  // Within the minute the remembered answer is given (a different code shows no load ran).
  auto plant = [&rt](std::string code_text, std::chrono::steady_clock::duration age) {
    std::lock_guard gate(rt.embedding_load_gate);
    rt.embedding_load_failure->code = std::move(code_text);
    rt.embedding_load_failure->at = std::chrono::steady_clock::now() - age;
  };
  struct Case {
    const char* what;
    std::chrono::seconds age;
    const char* weights;
    bool from_memory;
  };
  const std::vector<Case> cases = {
      {"a moment later", std::chrono::seconds(1), "fp32", true},
      {"almost a minute later", kEmbeddingLoadRetryAfter - std::chrono::seconds(2), "fp32", true},
      {"a minute later", kEmbeddingLoadRetryAfter + std::chrono::seconds(1), "fp32", false},
      {"other weights", std::chrono::seconds(1), "int8", false},
  };
  for (const Case& c : cases) {
    auto changed = config::load_global_config();
    ASSERT_TRUE(changed.has_value());
    changed->embedding.local.weights = c.weights;
    ASSERT_TRUE(config::save_global_config(*changed).has_value());
    plant("REMEMBERED", c.age);
    auto again = get_embedding_engine(handles_);
    ASSERT_FALSE(again.has_value()) << c.what;
    EXPECT_EQ(again.error().code == "REMEMBERED", c.from_memory) << c.what;
    // A load that ran is remembered afresh, for the weights it was for.
    failure = remembered();
    ASSERT_TRUE(failure.has_value()) << c.what;
    EXPECT_EQ(failure->subject, std::string("tiny-embed|") + c.weights) << c.what;
    if (!c.from_memory) {
      EXPECT_EQ(failure->code, again.error().code) << c.what;
    }
  }

  // After an install the model is tried at once.
  plant("REMEMBERED", std::chrono::seconds(1));
  forget_embedding_load_failure(rt);
  EXPECT_FALSE(remembered().has_value());
}

TEST(AutoProbeDeviceIds, SelectableAdaptersInListOrderElseTheDefaultAdapter) {
  auto adapter = [](std::string id, bool selectable, engine::GpuAdapterKind kind) {
    engine::GpuAdapter a;
    a.id = std::move(id);
    a.selectable = selectable;
    a.kind = kind;
    return a;
  };
  using K = engine::GpuAdapterKind;
  struct Case {
    std::string name;
    std::vector<engine::GpuAdapter> adapters;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"no adapter", {}, {""}},
      {"two selectable, one not",
       {adapter("10de:2684:1:a1", true, K::discrete),
        adapter("8086:a7a0:2:04", false, K::integrated),
        adapter("1002:744c:3:c8", true, K::discrete)},
       {"10de:2684:1:a1", "1002:744c:3:c8"}},
      {"only a system adapter", {adapter("1414:008c:0:00", false, K::system)}, {""}},
      {"none selectable", {adapter("8086:a7a0:2:04", false, K::integrated)}, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auto_probe_device_ids_of(c.adapters), c.ids) << c.name;
  }
}

TEST(AutoGpuProbeDue, OnlyWhileTheAutomaticChoiceHasNoRecordAndTheModelIsReady) {
  // The device facts are passed in: this machine has no GPU engine and no adapter.
  const engine::DeviceFacts gpu_here{true, true};
  const engine::DeviceFacts no_engine{false, true};
  struct Case {
    std::string name;
    std::string accelerator;
    engine::DeviceFacts facts;
    ModelReadiness::Kind readiness;
    bool due;
  };
  using Kind = ModelReadiness::Kind;
  const std::vector<Case> cases = {
      {"automatic, no record, model ready", "auto", gpu_here, Kind::ready, true},
      {"empty accelerator counts as automatic", "", gpu_here, Kind::ready, true},
      {"any other word counts as automatic", "Auto", gpu_here, Kind::ready, true},
      {"processor chosen", "cpu", gpu_here, Kind::ready, false},
      {"GPU chosen without a record", "gpu", gpu_here, Kind::ready, false},
      {"no GPU engine installed", "auto", no_engine, Kind::ready, false},
      {"model not downloaded", "auto", gpu_here, Kind::absent, false},
      {"model being verified", "auto", gpu_here, Kind::verifying, false},
  };
  for (const Case& c : cases) {
    config::PerformanceConfig performance;
    performance.accelerator = c.accelerator;
    const auto choice = engine::choose_embedding_device_with(
        performance, engine::ResolvedModelIds{"bge-small-zh-v1.5", "", ""}, c.facts);
    EXPECT_EQ(auto_gpu_probe_due(c.accelerator, choice, c.readiness), c.due) << c.name;
  }
}

}  // namespace
}  // namespace lorvex::gui

namespace lorvex::gui {
namespace {

// The routing judge's reranker, with the tiny reranker standing in as the judge model: the
// loaded reranker when it is that model (nothing opened), else that model opened on its own and
// kept out of the slot; an engine-less judge while the model is not installed or not calibrated;
// no judge at all for a model the catalogue does not list or whose files fail their check.
TEST_F(EngineLoaders, RerankJudgeUsesItsOwnModel) {
  struct Case {
    const char* what;
    bool install;                     // the model files in the home
    std::optional<double> min_score;  // its calibration
    bool corrupt;                     // a weights file changed after install
    std::string judge;                // the judge model asked for
    std::optional<bool> engine;       // none: no judge; else whether it has an engine
  };
  const std::vector<Case> cases = {
      {"installed and calibrated", true, 0.1, false, "rr-good", true},
      {"not installed", false, 0.1, false, "rr-good", false},
      {"not calibrated", true, std::nullopt, false, "rr-good", false},
      {"files fail their check", true, 0.1, true, "rr-good", std::nullopt},
      {"not in the catalogue", true, 0.1, false, "no-such-reranker", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(home_.path() / "models", ec);
    ASSERT_NO_FATAL_FAILURE(testing::list_home_model(home_.path(), models_.path() / "rr-good",
                                                     testing::tiny_reranker_entry(), c.install,
                                                     c.min_score));
    if (c.corrupt) {
      for (const auto& f : fs::directory_iterator(home_.path() / "models" / "rr-good")) {
        if (f.path().extension() == ".onnx") std::ofstream(f.path(), std::ios::app) << "x";
      }
    }
    ASSERT_NO_FATAL_FAILURE(configure(true, false, std::nullopt));
    auto judge = rerank_judge_engine(handles_, c.judge);
    ASSERT_EQ(judge.has_value(), c.engine.has_value());
    if (judge) {
      EXPECT_EQ(*judge != nullptr, *c.engine);
      if (*judge) EXPECT_EQ((*judge)->model_id(), c.judge);
    }
    EXPECT_EQ(loaded_reranker(), nullptr) << "the judge keeps its own engine out of the slot";
  }

  // The application's reranker is the judge model: it is shared, nothing else is opened.
  std::error_code ec;
  fs::remove_all(home_.path() / "models", ec);
  ASSERT_NO_FATAL_FAILURE(install_reranker());
  ASSERT_NO_FATAL_FAILURE(configure(true, false, std::nullopt));
  auto loaded = get_rerank_engine(handles_);
  ASSERT_NE(loaded, nullptr);
  auto shared = rerank_judge_engine(handles_, "rr-good");
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(*shared, loaded);
  // A loaded reranker of another model is not the judge's.
  auto other = rerank_judge_engine(handles_, "no-such-reranker");
  EXPECT_FALSE(other.has_value());
}

}  // namespace
}  // namespace lorvex::gui
