// The performance commands through the real dispatcher: the GPU probe snapshot and cancel before,
// during and after a run, and the chat tuning cancel request.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "gui/command_error.h"
#include "gui/perf/gpu_probe.h"
#include "gui/testing/headless_driver.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/engine/benchmark_records.h"
#include "infra/engine/performance_profile.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// No tuning run is started here, so the command has to succeed with nothing to cancel. It only
// raises a flag in the shared performance state, and the test reads that flag directly.
TEST(PerfCommands, ChatTuneCancelAnswersAnEmptyObjectAndLeavesTheRequest) {
  testing::HeadlessDriver driver;
  auto& perf = *driver.state().runtime->perf;
  ASSERT_FALSE(perf.chat_tune_cancel_requested.load());
  // The second round begins with the flag already true. It must stay true and give the same
  // answer, which rules out a command that toggles the flag or clears it after answering.
  for (int call = 0; call < 2; ++call) {
    auto r = driver.call("chat_tune_cancel");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value.dump(), "{}");
    EXPECT_TRUE(perf.chat_tune_cancel_requested.load());
  }
}

// The run is built by hand with `start_gpu_probe_run` and one emitted step, so the states do not
// depend on an adapter being probed. The commands and the direct calls work on the same `perf`
// object, which is why each side sees what the other did.
TEST(PerfCommands, GpuProbeSnapshotAndCancelFollowTheStoredRun) {
  testing::HeadlessDriver driver;
  auto& perf = *driver.state().runtime->perf;
  // Before any run: null, and a cancel changes nothing.
  auto none = driver.call("rag_gpu_probe_snapshot");
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
  auto cancel_none = driver.call("rag_gpu_probe_cancel");
  ASSERT_TRUE(cancel_none.ok);
  EXPECT_EQ(cancel_none.value.dump(), "{}");
  // Asks the function directly as well: a cancel without a run must not leave a stored record
  // behind.
  EXPECT_FALSE(gpu_probe_snapshot(perf).has_value());

  // During a run: its record with the steps so far; a cancel sets the run's flag (twice is once).
  auto context = make_perf_context(driver.state());
  // The argument says whether the configuration file is in use; with false the run does not depend
  // on a saved file.
  auto config = load_config_for_command(false);
  ASSERT_TRUE(config.has_value());
  auto started = start_gpu_probe_run(context, *config, {"10de:0001:00000000:a1"}, "manual");
  // The start answers with a variant. The alternative is asserted first because `std::get` on the
  // wrong one throws instead of failing the check cleanly.
  ASSERT_TRUE(std::holds_alternative<GpuProbeRunContext>(started));
  // A reference into `started`, which therefore has to outlive the uses of `run.cancel` below.
  const auto& run = std::get<GpuProbeRunContext>(started);
  emit_gpu_probe_step(context, {std::nullopt,
                                engine::BenchmarkModelKind::embedding,
                                ProbeStepKind::prepare,
                                ProbeStepState::running,
                                {}});
  // Taken before the cancel calls and kept, since the last check compares a later snapshot with
  // this one.
  auto during = driver.call("rag_gpu_probe_snapshot");
  ASSERT_TRUE(during.ok);
  EXPECT_EQ(during.value["state"], "running");
  // Asserted rather than expected because the next check indexes the first step.
  ASSERT_EQ(during.value["steps"].size(), 1u);
  EXPECT_EQ(during.value["steps"][0]["step"], "prepare");
  // The keys are compared as one complete list, so an added member fails as surely as a missing
  // one. Whoever extends the run record has to extend this list too.
  std::vector<std::string> keys;
  for (auto it = during.value.begin(); it != during.value.end(); ++it) keys.push_back(it.key());
  // Exactly the eight members of the run record.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceIds", "error", "errorCode", "records", "runId",
                                            "state", "steps", "trigger"}));
  // The command's answer is the same empty object with or without a run, so the flag held by the
  // run context is what shows that the cancel reached this run.
  for (int call = 0; call < 2; ++call) {
    auto r = driver.call("rag_gpu_probe_cancel");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value.dump(), "{}");
    EXPECT_TRUE(run.cancel->load());
  }
  // The snapshot itself is unchanged by the cancel.
  EXPECT_EQ(driver.call("rag_gpu_probe_snapshot").value, during.value);
}

// Every pinned retrieval and chat engine setting back to automatic, saved only with the
// configuration-file switch; the accelerator and the adapter stay; the page gets the profile and
// the retrieval status; a vault being opened refuses it without a change.
TEST(PerfCommands, RestoreAutoPutsEveryPinnedSettingBack) {
  // `config_file` becomes the driver's switch for using config.toml, and `gate_held` makes the
  // test hold the vault gate while the command runs.
  struct Case {
    const char* name;
    bool config_file;
    bool gate_held;
  };
  for (const auto& c : std::vector<Case>{{"saved", true, false},
                                         {"without the configuration file", false, false},
                                         {"a vault being opened", true, true}}) {
    SCOPED_TRACE(c.name);
    testing::HeadlessDriver::Options options;
    options.config_file_in_use = c.config_file;
    testing::HeadlessDriver driver(options);
    // Loaded and saved directly, not through a command, so config.toml holds the pinned values
    // even in the case where the commands do not use the file. The driver is created first because
    // the file belongs to its home.
    auto pinned = config::load_global_config();
    ASSERT_TRUE(pinned.has_value());
    // Each value down to the precision differs from its automatic one (0, an empty text or
    // "auto"), so a setting the command forgets shows up in the checks at the end.
    pinned->performance.index_threads = 3;
    pinned->performance.chat_threads = 4;
    pinned->performance.chat_prefill_chunk = 64;
    pinned->performance.chat_gpu_device = "cpu";
    pinned->performance.memory_budget_mb = 512;
    pinned->performance.vector_precision = "f32";
    // These two are pinned as well but are expected back unchanged in all three cases: the restore
    // covers neither the accelerator nor the adapter.
    pinned->performance.accelerator = "cpu";
    pinned->performance.gpu_device_id = "10de:0001:00000000:a1";
    pinned->rerank.enabled = false;
    pinned->rerank.auto_disable = false;
    ASSERT_TRUE(config::save_global_config(*pinned).has_value());
    std::optional<GateGuard> held;
    // An exclusive hold puts the gate in the state it has while a vault is being opened, so the
    // command cannot enter and answers VAULT_BUSY.
    if (c.gate_held) held.emplace(std::move(*driver.state().gate->enter_exclusive()));
    auto r = driver.call("rag_perf_restore_auto");
    // Releases the gate once the answer is in; on an empty optional this does nothing, so the
    // other cases pass through unharmed.
    held.reset();
    auto after = config::load_global_config();
    ASSERT_TRUE(after.has_value());
    if (c.gate_held) {
      EXPECT_EQ(r.error_code(), "VAULT_BUSY");
      // A refused call must not tell the page about a new profile, because nothing changed.
      EXPECT_TRUE(driver.events_named("lorvex://perf-profile").empty());
    } else {
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(driver.events_named("lorvex://perf-profile").size(), 1u);
      EXPECT_EQ(driver.events_named("lorvex://rag-status").size(), 1u);
      // The answer is measured on what the command worked with.
      EXPECT_EQ(r.value["overrides"]["indexThreads"], false);
      EXPECT_EQ(r.value["overrides"]["rerank"], false);
      EXPECT_EQ(r.value["overrides"]["vectorPrecision"], false);
      // In the case without the configuration file, config.toml still says "cpu" at this point,
      // yet the answer shows no choice. The profile therefore has to come from the reset settings
      // in memory, not from a fresh read of the file.
      EXPECT_EQ(r.value["effective"]["chat"]["deviceChoice"], "");
    }
    // Only the first case gives true: the second lacks the file and the third is refused. One
    // block of checks then serves all three, for instance index threads 0 in the first case and 3
    // in the others.
    const bool reset = c.config_file && !c.gate_held;
    EXPECT_EQ(after->performance.index_threads, reset ? 0u : 3u);
    EXPECT_EQ(after->performance.chat_threads, reset ? 0u : 4u);
    EXPECT_EQ(after->performance.chat_prefill_chunk, reset ? 0u : 64u);
    EXPECT_EQ(after->performance.chat_gpu_device, reset ? "" : "cpu");
    EXPECT_EQ(after->performance.memory_budget_mb, reset ? 0u : 512u);
    EXPECT_EQ(after->performance.vector_precision, reset ? "auto" : "f32");
    // Both switches were pinned to false and their automatic value is true, so each must equal
    // `reset` itself.
    EXPECT_EQ(after->rerank.enabled, reset);
    EXPECT_EQ(after->rerank.auto_disable, reset);
    EXPECT_EQ(after->performance.accelerator, "cpu");
    EXPECT_EQ(after->performance.gpu_device_id, "10de:0001:00000000:a1");
  }
}

// The recommended settings: the embedding engine on the fastest accepted adapter (here the
// default adapter, the one id every machine has), on the processor when records exist but none
// passes, untouched without records; the other settings back to automatic, the stored chat
// measurement forgotten, and the answer with the status, the profile and the model suites.
TEST(PerfCommands, ApplyRecommendedChoosesFromTheBenchmarkRecords) {
  // The adapter is three times as fast as the processor (30 against 10) in each record, which
  // leaves the cosine to decide whether it passes. The model id is filled in per case, once the
  // configuration is loaded.
  const auto record = [](float cosine) {
    engine::BenchmarkRecord r;
    r.key = engine::ort_version_label();
    r.model = engine::BenchmarkModelKind::embedding;
    r.device_id = "";
    r.weights = "fp32";
    r.cpu_cps = 10;
    r.gpu_cps = 30;
    r.min_cosine = cosine;
    r.enabled = true;
    return r;
  };
  // Two sections are filled so that the test can tell removing the chat measurement from wiping
  // the whole profile.
  profile::Profile with_chat;
  with_chat.version = 1;
  with_chat.chat.emplace();
  with_chat.chat->threads = 3;
  with_chat.llama.emplace();
  with_chat.llama->device = "cpu";
  struct Case {
    const char* name;
    std::vector<engine::BenchmarkRecord> records;
    std::string stored_profile;  // as written to config.toml
    std::string outcome;
    std::string accelerator;
    std::string device;
  };
  std::string with_chat_text;
  engine::write_hardware_profile(with_chat_text, with_chat);
  // The pinned adapter survives unless a record is accepted: without records the accelerator stays
  // "auto", with a cosine of 0.9 it becomes "cpu", and with 1.0 it becomes "gpu" and the id is
  // replaced by the record's empty one. The middle case also stores a text that is no profile, to
  // see that it is kept.
  const std::vector<Case> cases = {
      {"no records", {}, with_chat_text, "untested", "auto", "10de:0009:00000000:a1"},
      {"records none passes",
       {record(0.9f)},
       "not a profile",
       "cpu",
       "cpu",
       "10de:0009:00000000:a1"},
      {"an accepted record", {record(1.0f)}, with_chat_text, "gpu", "gpu", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeadlessDriver driver;
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    // Copied because the table is const and the model id depends on this driver's configuration.
    auto records = c.records;  // written for the model the home uses
    for (auto& r : records) r.model_id = engine::resolved_model_ids(*config).embedding;
    config->performance.gpu_benchmark_cache = engine::serialize_gpu_benchmarks(records);
    // No record carries this id, so a kept adapter and a chosen one cannot be confused.
    config->performance.gpu_device_id = "10de:0009:00000000:a1";
    config->performance.hardware_profile = c.stored_profile;
    config->performance.chat_threads = 4;
    config->performance.chat_gpu_device = "cpu";
    config->rerank.enabled = false;
    ASSERT_TRUE(config::save_global_config(*config).has_value());

    auto r = driver.call("rag_perf_apply_recommended");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["outcome"], c.outcome);
    EXPECT_EQ(r.value["accelerator"], c.accelerator);
    EXPECT_EQ(r.value["deviceId"], c.device);
    EXPECT_EQ(r.value["deviceName"], "");
    // The answer names a device, while the stored choice is emptied; the two are checked
    // separately.
    EXPECT_EQ(r.value["chatDevice"], "CPU");
    EXPECT_TRUE(r.value["status"].contains("modelState"));
    EXPECT_TRUE(r.value["profile"].contains("effective"));
    ASSERT_EQ(r.value["hardwareProfile"]["tiers"].size(), 4u);
    EXPECT_EQ(r.value["hardwareProfile"]["tiers"][0]["tier"], "low");
    EXPECT_TRUE(r.value["hardwareProfile"]["tiers"][0]["rerankModelId"].is_null());

    auto after = config::load_global_config();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->performance.accelerator, c.accelerator);
    EXPECT_EQ(after->performance.gpu_device_id, c.device);
    EXPECT_EQ(after->performance.chat_threads, 0u);
    EXPECT_EQ(after->performance.chat_gpu_device, "");
    EXPECT_TRUE(after->rerank.enabled);
    // The readable profile must come back parsed, without its chat section but with the other one.
    // Unreadable text goes to the other branch and has to match exactly.
    if (c.stored_profile == with_chat_text) {
      auto stored = engine::read_performance_profile(after->performance.hardware_profile);
      ASSERT_TRUE(stored.has_value());
      EXPECT_FALSE(stored->chat.has_value()) << "the chat measurement stays";
      EXPECT_TRUE(stored->llama.has_value()) << "only the chat measurement goes";
    } else {
      EXPECT_EQ(after->performance.hardware_profile, c.stored_profile);
    }
    EXPECT_EQ(driver.events_named("lorvex://perf-profile").size(), 1u);
    EXPECT_EQ(driver.events_named("lorvex://rag-status").size(), 1u);
  }
}

// The optimisation: the recommended embedding device saved with the chat device made automatic;
// without records nothing is saved and the engines stay; a vault being opened refuses it.
TEST(PerfCommands, GpuOptimizeSavesTheRecommendedDeviceOnlyWhenRecordsExist) {
  // The device id is left at its default here, and the passing case below expects an empty id.
  const auto record = [](float cosine) {
    engine::BenchmarkRecord r;
    r.key = engine::ort_version_label();
    r.model = engine::BenchmarkModelKind::embedding;
    r.weights = "fp32";
    r.cpu_cps = 10;
    r.gpu_cps = 30;
    r.min_cosine = cosine;
    return r;
  };
  // The last three texts are what config.toml must hold after the call; in the refused case they
  // are the values from before it.
  struct Case {
    const char* name;
    std::vector<engine::BenchmarkRecord> records;
    bool gate_held;
    std::string outcome;  // empty: VAULT_BUSY
    std::string accelerator;
    std::string device;
    std::string chat_device;
  };
  // The two cosines bracket the bar: 0.998 is refused and 1.0 accepted at the same speeds. Without
  // records the chat device keeps "cpu", unlike the recommended settings, which reset it even
  // then.
  const std::vector<Case> cases = {
      {"no records: nothing saved", {}, false, "untested", "auto", "10de:0009:00000000:a1", "cpu"},
      {"none passes: the processor",
       {record(0.998f)},
       false,
       "cpu",
       "cpu",
       "10de:0009:00000000:a1",
       ""},
      {"one passes: that adapter", {record(1.0f)}, false, "gpu", "gpu", "", ""},
      {"a vault being opened", {record(1.0f)}, true, "", "auto", "10de:0009:00000000:a1", "cpu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeadlessDriver driver;
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    auto records = c.records;
    for (auto& r : records) r.model_id = engine::resolved_model_ids(*config).embedding;
    config->performance.gpu_benchmark_cache = engine::serialize_gpu_benchmarks(records);
    config->performance.gpu_device_id = "10de:0009:00000000:a1";
    config->performance.chat_gpu_device = "cpu";
    ASSERT_TRUE(config::save_global_config(*config).has_value());
    std::optional<GateGuard> held;
    if (c.gate_held) held.emplace(std::move(*driver.state().gate->enter_exclusive()));
    auto r = driver.call("rag_gpu_optimize");
    held.reset();
    if (c.outcome.empty()) {
      EXPECT_EQ(r.error_code(), "VAULT_BUSY");
    } else {
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value["outcome"], c.outcome);
      EXPECT_EQ(r.value["accelerator"], c.accelerator);
      EXPECT_EQ(r.value["deviceId"], c.device);
      EXPECT_EQ(r.value["deviceName"], "");
      EXPECT_TRUE(r.value["status"].contains("modelState"));
      // The status is sent once in each accepted case, including the one that saves nothing.
      EXPECT_EQ(driver.events_named("lorvex://rag-status").size(), 1u);
    }
    auto after = config::load_global_config();
    ASSERT_TRUE(after.has_value());
    // The test never sets the accelerator, so "auto" is simply the value a fresh configuration
    // has.
    EXPECT_EQ(after->performance.accelerator, c.accelerator);
    EXPECT_EQ(after->performance.gpu_device_id, c.device);
    EXPECT_EQ(after->performance.chat_gpu_device, c.chat_device);
  }
}

}  // namespace
}  // namespace lorvex::gui
