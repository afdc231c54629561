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
    const fs::path folder = home_.path() / "models" / "rr-good";
    fs::create_directories(folder.parent_path());
    fs::copy(models_.path() / "rr-good", folder, fs::copy_options::recursive);
    json doc = json::parse(catalog::builtin_models_json());
    doc["embeddingModels"].push_back(
        {{"modelId", "rr-good"},
         {"revision", "1"},
         {"baseUrl", "https://example.org/models/rr-good"},
         {"manifestSha256", base::sha256_hex(lorvex::testing::read_file(folder / "manifest.json"))},
         {"dimensions", 1},
         {"task", "rerank"}});
    doc["calibration"]["rerankers"].push_back({{"modelId", "rr-good"}, {"minScore", 0.1}});
    std::ofstream(home_.path() / "models.json", std::ios::trunc) << doc.dump(2);
    ASSERT_TRUE(catalog::reload_catalogs().has_value());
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
  std::lock_guard lock(handles_.runtime->embedding_backend.engine_mutex);
  EXPECT_EQ(handles_.runtime->embedding_backend.engine, nullptr);
}

}  // namespace
}  // namespace lorvex::gui
