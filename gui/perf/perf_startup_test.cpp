// The performance side through the desktop dispatcher, with a real app home, a real vault and a
// tiny ONNX embedding model built for the test:
// - start-up with and without the model: opening a vault publishes the performance profile and
//   the retrieval status, which rag_perf_profile and rag_status read back; this machine has no
//   GPU engine, so no probe runs and no GPU is reported;
// - rag_gpu_probe_start: its refusals, a run on this machine (it fails with the missing GPU
//   engine, stores nothing and releases the flag and the gate), and a second start answered with
//   the running probe's record;
// - rag_perf_redetect: the stored measurements forgotten, or the refusal or the running job's
//   profile;
// - the automatic probe a first embedding load runs: on this machine it records the missing GPU
//   engine for every adapter, so it is not asked again; beside a running job it does not start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "gui/app_log.h"
#include "gui/perf/gpu_probe.h"
#include "gui/perf/perf_hooks.h"
#include "gui/perf/perf_profile.h"
#include "gui/rag_status.h"
#include "gui/testing/headless_driver.h"
#include "gui/testing/home_models_fixture.h"
#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/embedding/rag_model_files.h"
#include "infra/embedding/verification.h"
#include "infra/engine/hardware_facts.h"
#include "infra/engine/performance_profile.h"
#include "infra/rag/retrieval_state.h"
#include "infra/testing/llama_fixture.h"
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

class PerfStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* lib = std::getenv("ORT_DYLIB_PATH");
    if (lib == nullptr || !fs::is_regular_file(lib)) GTEST_SKIP() << "no ONNX Runtime library";
    // The first load checks the model with fixed questions: it knows their words.
    const auto texts = testing::with_canary_texts({"The tide rises twice a day."});
    if (!rag::test::build_corpus_model(models_.path(), rag::test::corpus_vocabulary(texts), {})) {
      GTEST_SKIP() << "python3-onnx is not available to build the test model";
    }
  }
  void TearDown() override {
    device_probe_program() = nullptr;
    catalog::clear_catalog_slots();
  }

  // The home's catalogue lists the model, the configuration names it (full precision), and with
  // `installed` its files lie in the home's models folder.
  void prepare_home(const fs::path& home, bool installed) {
    ASSERT_NO_FATAL_FAILURE(
        testing::list_home_model(home, models_.path() / std::string(kModelId),
                                 {{"modelId", kModelId},
                                  {"revision", "1"},
                                  {"baseUrl", "https://example.org/models/corpus-embed"},
                                  {"dimensions", 64},
                                  {"pooling", "mean"}},
                                 installed));
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    config->embedding.local.model = std::string(kModelId);
    config->embedding.local.weights = "fp32";
    ASSERT_TRUE(config::save_global_config(*config).has_value());
  }

  static std::string stored_hardware_profile() {
    auto config = config::load_global_config();
    EXPECT_TRUE(config.has_value());
    return config ? config->performance.hardware_profile : std::string();
  }

  static bool gate_free(const testing::HeadlessDriver& driver) {
    return driver.state().gate->enter_exclusive().has_value();
  }

  lorvex::testing::TempDir models_;
  lorvex::testing::TempDir homes_;
};

TEST_F(PerfStartup, OpeningAVaultPublishesTheProfileAndTheStatus) {
  struct Case {
    const char* name;
    bool installed;
    std::string model_state;
  };
  for (const Case& c : std::vector<Case>{{"without the model", false, "absent"},
                                         {"with the model", true, "ready"}}) {
    SCOPED_TRACE(c.name);
    testing::HeadlessDriver driver(testing::HeadlessDriver::Options{homes_.path() / c.name});
    ASSERT_NO_FATAL_FAILURE(prepare_home(driver.home(), c.installed));
    // The real probe child answers the device probe (the test program is none).
    device_probe_program() = [] { return llama::test::probe_child_for_tests(); };
    auto init =
        driver.call("vault_init", {{"path", (driver.home() / "library" / "main.vault").string()}});
    ASSERT_TRUE(init.ok) << init.value.dump();

    auto profile = driver.wait_for_event("lorvex://perf-profile");
    ASSERT_TRUE(profile.has_value()) << "the start-up published no performance profile";
    const json& p = profile->payload;
    // No rerank model installed and nothing measured: the profile says so.
    EXPECT_EQ(p["state"], "none");
    EXPECT_EQ(p["source"], "fallback");
    EXPECT_GT(p["facts"]["logicalCores"].get<std::uint32_t>(), 0u);
    EXPECT_EQ(p["facts"]["os"], engine::current_os_name());
    EXPECT_EQ(p["effective"]["chat"]["backend"], "cpu");
    EXPECT_TRUE(p["effective"]["chat"]["devices"].is_array());
    auto status = driver.wait_for_event(
        "lorvex://rag-status", std::chrono::seconds(30),
        [&](const json& s) { return s.value("modelState", std::string()) == c.model_state; });
    ASSERT_TRUE(status.has_value()) << "the start-up published no retrieval status";
    EXPECT_EQ(status->payload["device"], "cpu");

    auto read = driver.call("rag_perf_profile");
    ASSERT_TRUE(read.ok) << read.value.dump();
    EXPECT_EQ(read.value["state"], p["state"]);
    EXPECT_EQ(read.value["facts"], p["facts"]);
    EXPECT_EQ(read.value["overrides"], p["overrides"]);
    auto rag = driver.call("rag_status");
    ASSERT_TRUE(rag.ok) << rag.value.dump();
    EXPECT_EQ(rag.value["modelState"], c.model_state);
    EXPECT_EQ(rag.value["modelId"], kModelId);
    if (c.installed) {
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(driver.state().runtime->embedding_backend.engine_mutex);
        return driver.state().runtime->embedding_backend.engine != nullptr;
      })) << "the warm-up did not load the embedding engine";
    }
    // The log names what the start-up published.
    EXPECT_TRUE(eventually([&] {
      return lorvex::testing::read_file(log_dir() / "lorvex.log")
                 .find("performance profile at start: state=none source=fallback") !=
             std::string::npos;
    }));
    // No GPU engine here: no probe ran and no GPU was reported.
    EXPECT_TRUE(driver.events_named("lorvex://gpu-probe").empty());
    EXPECT_FALSE(gpu_probe_snapshot(*driver.state().runtime->perf).has_value());
  }
}

TEST_F(PerfStartup, AGpuProbeStartIsRefusedWithoutTrace) {
  struct Case {
    const char* name;
    bool installed;
    bool gate_held;
    bool job_running;
    json device_ids;
    std::string code;  // empty: rejected for the argument's type
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"a vault being opened", true, true, false, json::array(), "VAULT_BUSY", false},
      {"a performance job running", true, false, true, json::array(), "RAG_PROFILE_BUSY", true},
      {"the model not installed", false, false, false, json::array(), "RAG_MODEL_NOT_READY", false},
      {"an adapter that is not there", true, false, false, json::array({"10de:ffff:00000000:a1"}),
       "RAG_GPU_DEVICE_MISSING", false},
      {"an empty adapter id", true, false, false, json::array({""}), "RAG_GPU_DEVICE_MISSING",
       false},
      {"ids that are not a list", true, false, false, "10de:ffff:00000000:a1", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeadlessDriver driver(testing::HeadlessDriver::Options{homes_.path() / c.name});
    ASSERT_NO_FATAL_FAILURE(prepare_home(driver.home(), c.installed));
    auto& perf = *driver.state().runtime->perf;
    perf.perf_job_running.store(c.job_running);
    std::optional<GateGuard> held;
    if (c.gate_held) {
      auto guard = driver.state().gate->enter_exclusive();
      ASSERT_TRUE(guard.has_value());
      held.emplace(std::move(*guard));
    }
    auto r = driver.call("rag_gpu_probe_start", {{"deviceIds", c.device_ids}});
    held.reset();
    perf.perf_job_running.store(false);
    ASSERT_FALSE(r.ok) << r.value.dump();
    if (c.code.empty()) {
      EXPECT_NE(r.shell_text().find("deviceIds"), std::string::npos) << r.value.dump();
    } else {
      EXPECT_EQ(r.error_code(), c.code) << r.value.dump();
      EXPECT_EQ(r.value["retryable"], c.retryable);
    }
    EXPECT_FALSE(perf.gpu_probe_running.load());
    EXPECT_FALSE(gpu_probe_snapshot(perf).has_value());
    EXPECT_TRUE(driver.events_named("lorvex://gpu-probe").empty());
  }
}

TEST_F(PerfStartup, AProbeStartedHereReportsTheMissingGpuEngineAndReleasesEverything) {
  for (bool with_vault : {false, true}) {
    SCOPED_TRACE(with_vault ? "with a vault open" : "without a vault");
    testing::HeadlessDriver driver(
        testing::HeadlessDriver::Options{homes_.path() / (with_vault ? "vault" : "bare")});
    ASSERT_NO_FATAL_FAILURE(prepare_home(driver.home(), true));
    if (with_vault) {
      ASSERT_TRUE(
          driver.call("vault_init", {{"path", (driver.home() / "library" / "main.vault").string()}})
              .ok);
      // The warm-up checks the model meanwhile; a start during that check is refused as not
      // ready yet.
      EXPECT_TRUE(eventually([&] {
        return check_rag_model_ready(*driver.state().runtime, true, false).kind ==
               ModelReadiness::Kind::ready;
      }));
    }
    const std::string cache_before = config::load_global_config()->performance.gpu_benchmark_cache;
    driver.clear_events();
    auto r = driver.call("rag_gpu_probe_start", {{"deviceIds", json::array()}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["trigger"], "manual");
    EXPECT_EQ(r.value["runId"].get<std::string>().size(), 36u);
    // No adapter asked for: the default adapter of this machine's list (the empty id when none).
    EXPECT_EQ(r.value["deviceIds"],
              json::array({embedding::default_gpu_adapter_of(engine::list_gpu_adapters(true))}));

    auto ended = driver.wait_for_event(
        "lorvex://gpu-probe", std::chrono::seconds(30),
        [](const json& s) { return s.value("state", std::string()) != "running"; });
    ASSERT_TRUE(ended.has_value()) << "the probe run never ended";
    EXPECT_EQ(ended->payload["state"], "failed");
    EXPECT_EQ(ended->payload["errorCode"], "RAG_GPU_ENGINE_MISSING");
    EXPECT_EQ(ended->payload["error"], rag_command_error("RAG_GPU_ENGINE_MISSING", false).message);
    EXPECT_EQ(ended->payload["runId"], r.value["runId"]);
    EXPECT_TRUE(ended->payload["records"].empty());
    EXPECT_TRUE(driver.wait_for_event("lorvex://rag-status").has_value());

    // The flag, the vault gate and the engine slots are released once the thread ends.
    auto& perf = *driver.state().runtime->perf;
    EXPECT_TRUE(eventually([&] { return !perf.gpu_probe_running.load() && gate_free(driver); }));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(driver.state().runtime->embedding_backend.engine_mutex);
      return driver.state().runtime->embedding_backend.engine == nullptr;
    }));
    // A failed manual run stores nothing.
    EXPECT_EQ(config::load_global_config()->performance.gpu_benchmark_cache, cache_before);
    auto snap = driver.call("rag_gpu_probe_snapshot");
    ASSERT_TRUE(snap.ok);
    EXPECT_EQ(snap.value["state"], "failed");
  }
}

TEST_F(PerfStartup, ASecondStartAnswersTheRunningProbe) {
  testing::HeadlessDriver driver(testing::HeadlessDriver::Options{homes_.path() / "second"});
  ASSERT_NO_FATAL_FAILURE(prepare_home(driver.home(), true));
  const PerfContext context = make_perf_context(driver.state());
  auto started =
      start_gpu_probe_run(context, *load_config_for_command(true), {"a-running-one"}, "manual");
  ASSERT_TRUE(std::holds_alternative<GpuProbeRunContext>(started));
  const std::string run_id = gpu_probe_snapshot(*driver.state().runtime->perf)->run_id;
  auto r = driver.call("rag_gpu_probe_start", {{"deviceIds", json::array()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["runId"], run_id);
  EXPECT_EQ(r.value["state"], "running");
  EXPECT_EQ(r.value["deviceIds"], json::array({"a-running-one"}));
  driver.state().runtime->perf->gpu_probe_running.store(false);
}

TEST_F(PerfStartup, RedetectForgetsTheStoredMeasurementsUnlessAProbeOrAJobRuns) {
  profile::Profile stored;
  stored.version = 1;
  stored.facts.os = std::string(engine::current_os_name());
  stored.rerank.emplace();
  stored.rerank->ms_per_pair_ref = 40;
  struct Case {
    const char* name;
    bool probe_running;
    bool job_running;
    bool gate_held;
    std::string code;  // empty: answered with the profile
    bool forgotten;
  };
  const std::vector<Case> cases = {
      {"forgotten", false, false, false, "", true},
      {"a probe running", true, false, false, "RAG_GPU_PROBE_INDEXING_BUSY", false},
      {"a job running", false, true, false, "", false},
      {"a vault being opened", false, false, true, "VAULT_BUSY", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeadlessDriver driver(testing::HeadlessDriver::Options{homes_.path() / c.name});
    ASSERT_NO_FATAL_FAILURE(prepare_home(driver.home(), true));
    {
      auto config = config::load_global_config();
      engine::write_hardware_profile(config->performance.hardware_profile, stored);
      ASSERT_TRUE(config::save_global_config(*config).has_value());
    }
    const std::string before = stored_hardware_profile();
    ASSERT_FALSE(before.empty());
    auto& perf = *driver.state().runtime->perf;
    perf.gpu_probe_running.store(c.probe_running);
    perf.perf_job_running.store(c.job_running);
    std::optional<GateGuard> held;
    if (c.gate_held) held.emplace(std::move(*driver.state().gate->enter_exclusive()));
    driver.clear_events();
    auto r = driver.call("rag_perf_redetect");
    held.reset();
    perf.gpu_probe_running.store(false);
    perf.perf_job_running.store(false);
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value["state"], c.job_running ? "measuring" : "none");
    } else {
      EXPECT_EQ(r.error_code(), c.code) << r.value.dump();
      EXPECT_EQ(r.value["retryable"], c.code == "RAG_GPU_PROBE_INDEXING_BUSY");
    }
    EXPECT_EQ(stored_hardware_profile().empty(), c.forgotten);
    if (!c.forgotten) {
      EXPECT_EQ(stored_hardware_profile(), before);
    }
    EXPECT_EQ(perf.chat_retune_requested.load(), c.forgotten);
    EXPECT_EQ(driver.events_named("lorvex://perf-profile").size(), c.forgotten ? 1u : 0u);
    EXPECT_EQ(driver.events_named("lorvex://rag-status").empty(), !c.forgotten);
  }
}

TEST_F(PerfStartup, TheAutomaticProbeRecordsTheMissingGpuEngineForEveryAdapter) {
  struct Case {
    const char* name;
    bool job_running;
    bool started;
  };
  for (const Case& c : std::vector<Case>{{"free", false, true}, {"a job running", true, false}}) {
    SCOPED_TRACE(c.name);
    testing::HeadlessDriver driver(testing::HeadlessDriver::Options{homes_.path() / c.name});
    ASSERT_NO_FATAL_FAILURE(prepare_home(driver.home(), true));
    auto& perf = *driver.state().runtime->perf;
    perf.perf_job_running.store(c.job_running);
    const std::vector<std::string> ids = {"10de:0001:00000000:a1", "10de:0002:00000000:a1"};
    auto config = load_config_for_command(true);
    ASSERT_TRUE(config.has_value());
    auto out = run_auto_gpu_probe(service_handles(driver.state()), *config, ids,
                                  system_gpu_probe_environment(), std::chrono::milliseconds(0));
    perf.perf_job_running.store(false);
    ASSERT_EQ(out.has_value(), c.started);
    if (!c.started) {
      EXPECT_FALSE(gpu_probe_snapshot(perf).has_value());
      continue;
    }
    auto snap = gpu_probe_snapshot(perf);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->trigger, "auto");
    EXPECT_EQ(snap->state, "failed");
    EXPECT_EQ(snap->error_code, "RAG_GPU_ENGINE_MISSING");
    EXPECT_TRUE(snap->records.empty()) << "the failure records go only to the cache";
    // The returned configuration and config.toml hold one failure record per adapter.
    for (const std::string& cache :
         {out->performance.gpu_benchmark_cache,
          config::load_global_config()->performance.gpu_benchmark_cache}) {
      auto records = engine::parse_benchmark_records(cache);
      ASSERT_TRUE(records.has_value()) << cache;
      ASSERT_EQ(records->size(), ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ((*records)[i].device_id, ids[i]);
        EXPECT_EQ((*records)[i].reason, "RAG_GPU_ENGINE_MISSING");
        EXPECT_EQ((*records)[i].model_id, kModelId);
        EXPECT_FALSE((*records)[i].enabled);
      }
    }
    EXPECT_FALSE(perf.gpu_probe_running.load());
  }
}

// A restart puts the stored rerank measurement into effect when the vault opens, before any job:
// the runner's rerank pool and its tuner start from the stored candidates and tokens per pair.
// Nothing here sets up local reranking, so no job runs to measure again.
TEST(PerfStartupMeasurement, AReopenedVaultRerankerStartsFromTheStoredMeasurement) {
  struct Case {
    const char* name;
    std::optional<double> ms_per_pair;  // none: nothing stored
    std::uint32_t tokens;
    bool auto_disable;
    std::uint64_t pool;             // 0: the automatic count for this machine
    std::uint64_t tokens_per_pair;  // what the tuner counts per passage
  };
  const std::vector<Case> cases = {
      {"ten pairs a second", 100.0, 123, true, 10, 123},
      {"more pairs than the cap", 10.0, 250, true, 20, 250},
      {"no token count stored", 125.0, 0, true, 8, 300},
      {"too slow but kept", 500.0, 90, false, 6, 90},
      {"nothing measured", std::nullopt, 0, true, 0, 300},
  };
  lorvex::testing::TempDir home;
  const auto vault_path = home.path() / "library" / "main.vault";
  const auto runner_of = [](const testing::HeadlessDriver& driver) {
    auto vault = driver.state().vault_slot->vault();
    return vault ? rag::retrieval_state_for(vault) : nullptr;
  };
  const auto applied = [](rag::RetrievalState& runner) {
    std::lock_guard lock(runner.tuner_mutex);
    return runner.tuner.max_pool != 0;
  };
  {
    testing::HeadlessDriver first(testing::HeadlessDriver::Options{home.path()});
    auto init = first.call("vault_init", {{"path", vault_path.string()}});
    ASSERT_TRUE(init.ok) << init.value.dump();
    auto runner = runner_of(first);
    ASSERT_NE(runner, nullptr);
    EXPECT_TRUE(eventually([&] { return applied(*runner); }))
        << "the first start applied no settings";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh back end on the same app home.
    testing::HeadlessDriver driver(testing::HeadlessDriver::Options{home.path()});
    {
      auto config = config::load_global_config();
      ASSERT_TRUE(config.has_value());
      config->rerank.enabled = true;
      config->rerank.auto_disable = c.auto_disable;
      std::optional<profile::Profile> stored;
      if (c.ms_per_pair) {
        profile::Profile p;
        p.version = 1;
        p.facts = engine::build_hardware_facts(engine::probe_hardware());
        profile::RerankBench r;
        r.device = "cpu";
        r.weights = "int8";
        r.ms_per_pair_ref = *c.ms_per_pair;
        r.ref_tokens_per_pair = c.tokens;
        r.tested_at = 1;
        p.rerank = r;
        stored = p;
      }
      engine::write_hardware_profile(config->performance.hardware_profile, stored);
      ASSERT_TRUE(config::save_global_config(*config).has_value());
    }
    auto opened = driver.call("vault_open", {{"path", vault_path.string()}});
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    auto runner = runner_of(driver);
    ASSERT_NE(runner, nullptr);
    ASSERT_TRUE(eventually([&] { return applied(*runner); })) << "nothing was applied";
    std::lock_guard lock(runner->tuner_mutex);
    const auto pool = runner->rerank_pool.load();
    if (c.pool != 0) {
      EXPECT_EQ(pool, c.pool);
    } else {
      EXPECT_TRUE(pool == 6 || pool == 10 || pool == 14) << pool;
    }
    EXPECT_EQ(runner->tuner.max_pool, pool);
    EXPECT_EQ(runner->tuner.pool, pool);
    EXPECT_EQ(runner->tuner.tokens_per_passage, c.tokens_per_pair);
    ASSERT_TRUE(runner->tuner.samples.has_value());
    EXPECT_TRUE(runner->tuner.samples->empty());
    // No job measured over it.
    EXPECT_EQ(config::load_global_config()->performance.hardware_profile.empty(),
              !c.ms_per_pair.has_value());
  }
}

}  // namespace
}  // namespace lorvex::gui
