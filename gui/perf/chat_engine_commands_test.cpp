// The local chat engine commands through the real dispatcher, with config.toml in a fresh app
// home: the warm-up (with the real llama.cpp engine and the tiny test model, and every reason it
// does not start), the device, engine and model choices, and the forced re-tuning.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "gui/local_models/chat_model_status.h"
#include "gui/perf/chat_engine_control.h"
#include "gui/testing/headless_driver.h"
#include "infra/catalog/chat_models.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/engine/hardware_facts.h"
#include "infra/engine/performance_profile.h"
#include "infra/llama/probed_devices.h"
#include "infra/testing/llama_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Waits, at most `limit`, until `done` holds; whether it did.
template <typename Done>
bool wait_until(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // `done` is asked before the clock, so a condition that already holds succeeds even with a limit
  // of zero. A steady clock keeps a change of the system time from shortening or stretching the
  // wait.
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Asks for a recorded use as well as an engine, so a slot that was loaded but not yet used does
// not count. The lock is needed because the warm-up thread fills the slot while the tests poll it.
bool engine_loaded(llama::LocalEngineSlot& slot) {
  std::lock_guard lock(slot.lock());
  return slot.engine().has_value() && slot.last_used().has_value();
}

// A failed lookup gives the empty text, so a comparison with a real model id fails as an ordinary
// expectation instead of reading an absent value.
std::string active_chat_model_id() {
  auto active = catalog::chat_model_registry();
  return active ? (*active)->model_id : std::string();
}

std::string default_chat_model() {
  auto id = catalog::default_chat_model_id();
  return id ? *id : std::string();
}

// The process-wide active chat model goes back to the catalogue default after each test.
class ChatEngineChoice : public ::testing::Test {
 protected:
  // Without this, a test that activated another GGUF model would pass it on to the next test in
  // the same process.
  void TearDown() override { (void)catalog::chat_model_spec(""); }
};

// A probed engine device as the probe child reports one.
llama::ProbeDevice probe_device(std::string key, std::string name) {
  llama::ProbeDevice d;
  d.key = std::move(key);
  d.name = std::move(name);
  return d;
}

// Calls the check directly with a given probe result, so neither a configuration nor the recorded
// devices of the process can influence the outcome.
TEST(ChatDeviceChoice, AcceptsAutomaticProcessorAndProbedDevices) {
  struct Case {
    const char* device;
    bool probed;                        // whether a probe result is given
    std::optional<std::string> stored;  // none: CHAT_ENGINE_INVALID
  };
  const std::vector<llama::ProbeDevice> devices = {
      probe_device("Vulkan0|AMD Radeon RX 7900", "AMD Radeon RX 7900"),
      probe_device("CUDA0|NVIDIA GeForce RTX 4090", "NVIDIA GeForce RTX 4090")};
  // The third column shows that the ends are trimmed and the letter case is kept. "Vulkan9"
  // matches the probed "Vulkan0" card by its name, so the number may differ, while "CUDA0" with
  // the AMD name is refused because the kind must match too.
  const std::vector<Case> cases = {
      {"", false, ""},
      {" \t ", false, ""},
      {"\xE3\x80\x80", false, ""},  // an ideographic space alone
      {"CPU", false, "CPU"},
      {"Cpu", false, "Cpu"},
      {" cpu ", false, "cpu"},
      {"cpu0", false, std::nullopt},
      {"cpu0", true, std::nullopt},
      {"Vulkan0|AMD Radeon RX 7900", false, std::nullopt},  // nothing probed yet
      {"Vulkan0|AMD Radeon RX 7900", true, "Vulkan0|AMD Radeon RX 7900"},
      {" Vulkan9|amd radeon rx 7900 ", true, "Vulkan9|amd radeon rx 7900"},
      {"CUDA0|AMD Radeon RX 7900", true, std::nullopt},  // that card offers no CUDA
      {"CUDA0|NVIDIA GeForce RTX 4090", true, "CUDA0|NVIDIA GeForce RTX 4090"},
      {"Metal0|Apple M3", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    // No probe result at all is passed as an absent optional, not as an empty list, since the
    // check tells a machine not yet probed from one that was.
    const auto probed = c.probed ? std::optional(devices) : std::nullopt;
    auto value = check_chat_device_choice(c.device, probed);
    // An empty text is an accepted value (automatic), so the refusal is told by the absent
    // optional and not by emptiness.
    if (c.stored) {
      ASSERT_TRUE(value.has_value()) << value.error().code;
      EXPECT_EQ(*value, *c.stored);
    } else {
      ASSERT_FALSE(value.has_value()) << *value;
      EXPECT_EQ(value.error().code, "CHAT_ENGINE_INVALID");
    }
  }
}

TEST_F(ChatEngineChoice, DeviceSelectStoresTheTrimmedChoice) {
  // Recorded once for all cases: the record belongs to the process, not to a driver, so each new
  // driver below sees the same device.
  llama::record_probed_llama_devices(
      {probe_device("Vulkan0|AMD Radeon RX 7900", "AMD Radeon RX 7900")});
  struct Case {
    const char* name;
    std::string device;
    bool config_file;
    bool gate_held;
    std::string stored;  // what config.toml holds afterwards
    std::string error;   // empty: accepted
  };
  // Without the configuration file in use the command still succeeds and tells the page, but the
  // file on disk keeps "earlier". The last two rows leave it untouched as well, there because the
  // choice was refused.
  const std::vector<Case> cases = {
      {"automatic", "  ", true, false, "", ""},
      {"processor", " Cpu ", true, false, "Cpu", ""},
      {"a probed device by name", "Vulkan0|amd radeon rx 7900", true, false,
       "Vulkan0|amd radeon rx 7900", ""},
      {"without the configuration file", "cpu", false, false, "earlier", ""},
      {"no such device", "Vulkan1|Intel Arc", true, false, "earlier", "CHAT_ENGINE_INVALID"},
      {"a vault being opened", "cpu", true, true, "earlier", "VAULT_BUSY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeadlessDriver::Options options;
    options.config_file_in_use = c.config_file;
    // The driver comes before the configuration is loaded and saved, so that both go to the fresh
    // app home it sets up.
    testing::HeadlessDriver driver(options);
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    // A value that no case asks for, so an untouched file can be told from one where the empty
    // choice was stored.
    config->performance.chat_gpu_device = "earlier";
    ASSERT_TRUE(config::save_global_config(*config).has_value());
    std::optional<GateGuard> held;
    // Holding the gate exclusively stands in for a vault being opened. The command must be refused
    // while it is held, so the call below returns instead of blocking on this same thread.
    if (c.gate_held) held.emplace(std::move(*driver.state().gate->enter_exclusive()));
    auto r = driver.call("chat_gpu_device_select", {{"device", c.device}});
    held.reset();
    auto after = config::load_global_config();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->performance.chat_gpu_device, c.stored);
    if (!c.error.empty()) {
      EXPECT_TRUE(r.rejected_with(c.error)) << r.value.dump();
      // A refused choice must leave the page alone: an event here would mean that work went on
      // after the refusal.
      EXPECT_TRUE(driver.events_named("lorvex://perf-profile").empty());
      continue;
    }
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.contains("effective"));
    EXPECT_EQ(driver.events_named("lorvex://perf-profile").size(), 1u);
  }
}

TEST_F(ChatEngineChoice, LlamaModelSelectStoresTheChoiceAndActivatesIt) {
  const std::string default_id = default_chat_model();
  // An unreadable catalogue would give an empty id here and an empty active id below, and the two
  // would compare equal without proving anything.
  ASSERT_FALSE(default_id.empty());
  struct Case {
    const char* name;
    std::string model_id;
    std::string stored;  // config.toml afterwards
    std::string active;  // the active chat model afterwards
    std::string error;
  };
  // The default's own id is stored as the empty text, like the empty choice, yet the same model
  // becomes active. Refused ids leave both the file and the active model as they were, and the
  // last row shows that the comparison is case-sensitive.
  const std::vector<Case> cases = {
      {"empty: the catalogue default", "", "", default_id, ""},
      {"the default's own id", default_id, "", default_id, ""},
      {"another GGUF model", "qwen3.5-4b-gguf", "qwen3.5-4b-gguf", "qwen3.5-4b-gguf", ""},
      {"not in the catalogue", "no-such-model", "earlier", default_id, "CHAT_MODEL_INVALID"},
      {"other letter case", "QWEN3.5-4B-GGUF", "earlier", default_id, "CHAT_MODEL_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)catalog::chat_model_spec("");
    testing::HeadlessDriver driver;
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    // Saved directly, so this word does not pass the catalogue check that the command applies to
    // its argument.
    config->performance.chat_llama_model = "earlier";
    ASSERT_TRUE(config::save_global_config(*config).has_value());
    auto r = driver.call("chat_llama_model_select", {{"modelId", c.model_id}});
    auto after = config::load_global_config();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->performance.chat_llama_model, c.stored);
    EXPECT_EQ(active_chat_model_id(), c.active);
    if (!c.error.empty()) {
      EXPECT_TRUE(r.rejected_with(c.error)) << r.value.dump();
      EXPECT_TRUE(driver.events_named("lorvex://perf-profile").empty());
      EXPECT_TRUE(driver.events_named("lorvex://chat-model-status").empty());
      continue;
    }
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(driver.events_named("lorvex://perf-profile").size(), 1u);
    // One status per GGUF chat model of the catalogue.
    auto registry = catalog::load_chat_model_registry();
    ASSERT_TRUE(registry.has_value());
    EXPECT_EQ(driver.events_named("lorvex://chat-model-status").size(),
              (*registry)->chat_models.size());
  }
}

// Without an installed chat model: only the empty engine (no readiness check) is stored; a
// misspelt engine is refused before anything else.
TEST_F(ChatEngineChoice, EngineSelectChecksTheWordAndTheModel) {
  struct Case {
    std::string engine;
    std::string error;
  };
  // " llama" shows that the word is not trimmed. The correct words "llama" and "ort" get past that
  // check and stop at the missing model, and the empty word needs no model.
  const std::vector<Case> cases = {
      {"Llama", "CHAT_ENGINE_INVALID"},      {" llama", "CHAT_ENGINE_INVALID"},
      {"gpu", "CHAT_ENGINE_INVALID"},        {"llama", "CHAT_LOCAL_MODEL_NOT_READY"},
      {"ort", "CHAT_LOCAL_MODEL_NOT_READY"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    testing::HeadlessDriver driver;
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    // Both settings start filled, so a refused call that cleared or replaced either of them would
    // show.
    config->performance.chat_engine = "llama";
    config->performance.chat_llama_model = "qwen3.5-4b-gguf";
    ASSERT_TRUE(config::save_global_config(*config).has_value());
    auto r = driver.call("chat_engine_select", {{"engine", c.engine}});
    auto after = config::load_global_config();
    ASSERT_TRUE(after.has_value());
    // Holds for the accepted empty engine too: withdrawing the engine choice does not reset the
    // chosen GGUF model, which happens for "ort" alone.
    EXPECT_EQ(after->performance.chat_llama_model, "qwen3.5-4b-gguf");
    if (!c.error.empty()) {
      EXPECT_TRUE(r.rejected_with(c.error)) << r.value.dump();
      EXPECT_EQ(after->performance.chat_engine, "llama");
      continue;
    }
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(after->performance.chat_engine, "");
    EXPECT_EQ(driver.events_named("lorvex://perf-profile").size(), 1u);
  }
}

// A forced re-tuning asks for a job (whose tuning stage takes the request) and tells the page;
// while a job runs it starts nothing and leaves the request as it was; a vault being opened
// refuses it.
TEST(ChatTuneRedetect, StartsAJobOnlyWhenNoneRuns) {
  struct Case {
    const char* name;
    bool job_running;
    bool gate_held;
  };
  for (const Case& c : {Case{"idle", false, false}, Case{"a job runs", true, false},
                        Case{"a vault being opened", false, true}}) {
    SCOPED_TRACE(c.name);
    testing::HeadlessDriver driver;
    PerfState& perf = *driver.state().runtime->perf;
    // The flag is set by hand with no job behind it, which keeps the case steady: a real job could
    // end before the command looks.
    perf.perf_job_running.store(c.job_running);
    std::optional<GateGuard> held;
    if (c.gate_held) held.emplace(std::move(*driver.state().gate->enter_exclusive()));
    auto r = driver.call("chat_tune_redetect");
    held.reset();
    if (c.gate_held) {
      EXPECT_TRUE(r.rejected_with("VAULT_BUSY")) << r.value.dump();
      // The gate is asked before the request is raised, so a refused command leaves nothing for a
      // later job to pick up.
      EXPECT_FALSE(perf.chat_retune_requested.load());
      EXPECT_TRUE(driver.events_named("lorvex://perf-profile").empty());
      continue;
    }
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.contains("effective"));
    if (c.job_running) {
      EXPECT_FALSE(perf.chat_retune_requested.load());
      EXPECT_TRUE(driver.events_named("lorvex://perf-profile").empty());
      // No real job will lower the flag, so the test puts it back before the driver goes away.
      perf.perf_job_running.store(false);
      continue;
    }
    // At least one and not exactly one, because the job runs alongside and may send profiles of
    // its own.
    EXPECT_GE(driver.events_named("lorvex://perf-profile").size(), 1u);
    // The job's tuning stage takes the request, then the job ends.
    EXPECT_TRUE(wait_until(
        [&] { return !perf.chat_retune_requested.load() && !perf.perf_job_running.load(); }));
  }
}

TEST(ChatEngineWarmup, ConfigurationThatCannotBeRead) {
  // The same broken file is an error when the configuration file is in use and goes unnoticed when
  // it is not, as it is then not read.
  for (bool config_file : {true, false}) {
    SCOPED_TRACE(config_file);
    testing::HeadlessDriver::Options options;
    options.config_file_in_use = config_file;
    testing::HeadlessDriver driver(options);
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the command runs. The unclosed bracket makes it invalid TOML.
    std::ofstream(driver.home() / "config.toml") << "[performance\nnot toml";
    auto r = driver.call("chat_engine_warmup");
    if (config_file) {
      EXPECT_TRUE(r.rejected_with("CONFIG_LOAD_FAILED")) << r.value.dump();
    } else {
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value.dump(), "{}");
    }
  }
}

// The warm-up with the real engine: the tiny model installed as the active chat model pack.
class ChatWarmupReal : public llama::test::TinyModels {
 protected:
  void SetUp() override {
    TinyModels::SetUp();
    // A skip in the base set-up only leaves that function, so this one has to stop by itself
    // before it reads a model that may not be there.
    if (IsSkipped()) return;
    // Read once as binary into memory, since the tests install the same bytes again for each of
    // their cases.
    std::ifstream in(TinyModels::model(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    model_bytes_ = bytes.str();
  }
  std::string model_bytes_;
};

TEST_F(ChatWarmupReal, LoadsTheEngineAndRunsOneToken) {
  // The order of these locals matters: they are destroyed in reverse, so the driver goes first,
  // while the model files and the environment that points at them still exist.
  lorvex::testing::ScopedEnvs env;
  lorvex::testing::TempDir packs;
  ASSERT_NE(llama::test::install_chat_pack(packs.path() / "chat", model_bytes_, env), nullptr);
  testing::HeadlessDriver driver;
  auto slot = local_chat_engine_slot(*driver.state().runtime);
  auto r = driver.call("chat_engine_warmup");
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The answer comes from the command, not from the load, which goes on in its own thread; hence
  // the polling on the next line.
  EXPECT_EQ(r.value.dump(), "{}");
  ASSERT_TRUE(wait_until([&] { return engine_loaded(*slot); }));

  // An engine choice empties the slot: the next turn loads it again.
  auto cleared = driver.call("chat_engine_select", {{"engine", ""}});
  ASSERT_TRUE(cleared.ok) << cleared.value.dump();
  {
    // The inner block gives the lock back before the next command, which unloads the engine from
    // this same slot.
    std::lock_guard lock(slot->lock());
    EXPECT_FALSE(slot->engine().has_value());
  }
  // With the model ready, both engine words are accepted; "ort" keeps "llama" and the default.
  auto ort = driver.call("chat_engine_select", {{"engine", "ort"}});
  ASSERT_TRUE(ort.ok) << ort.value.dump();
  auto after = config::load_global_config();
  ASSERT_TRUE(after.has_value());
  // The accepted word "ort" is not what gets stored: the file reads "llama", although the call
  // before had stored the empty choice. The active model is then the catalogue default, with an
  // empty model setting.
  EXPECT_EQ(after->performance.chat_engine, "llama");
  EXPECT_EQ(after->performance.chat_llama_model, "");
  EXPECT_EQ(active_chat_model_id(), default_chat_model());
}

// Every reason not to warm up: nothing starts and the slot stays empty.
TEST_F(ChatWarmupReal, StartsNothingWhenItCannotWork) {
  struct Case {
    const char* name;
    bool install;
    bool job_running;
    bool no_libraries;
    bool downloading;
  };
  // Each of the first four rows breaks exactly one condition. The last breaks none and proves that
  // the same set-up can start a warm-up, so the refusals above come from the broken condition.
  const std::vector<Case> cases = {
      {"no model installed", false, false, false, false},
      {"a performance job runs", true, true, false, false},
      {"the engine libraries missing", true, false, true, false},
      {"the model being downloaded", true, false, false, true},
      {"everything in place", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lorvex::testing::ScopedEnvs env;
    lorvex::testing::TempDir packs;
    if (c.install) {
      ASSERT_NE(llama::test::install_chat_pack(packs.path() / "chat", model_bytes_, env), nullptr);
    } else {
      // Points at a directory that was not created, so a chat model installed on the machine
      // running the test cannot be found instead.
      env.set("LORVEX_CHAT_MODEL_DIR_GGUF", (packs.path() / "empty").string());
    }
    // This directory holds the model pack but no engine libraries, so the model is ready and the
    // check for the installed runtime is what fails.
    if (c.no_libraries) env.set("LORVEX_LLAMA_LIB_DIR", packs.path().string());
    testing::HeadlessDriver driver;
    driver.state().runtime->perf->perf_job_running.store(c.job_running);
    if (c.downloading) {
      // Filling the slot with the model's label is enough to make it count as not ready, even
      // though its files are complete and nothing is really downloaded.
      ASSERT_NE(driver.state().runtime->downloads.try_fill_slot(default_chat_model()), nullptr);
    }
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    // Called directly because the command hides this result: it answers the same empty object
    // whether or not a thread was started.
    const bool started = start_chat_warmup(driver.state(), *config);
    const bool expected = c.install && !c.job_running && !c.no_libraries && !c.downloading;
    EXPECT_EQ(started, expected);
    auto slot = local_chat_engine_slot(*driver.state().runtime);
    // The wait also keeps the model files and the environment in place until the thread has loaded
    // the engine, since both go away at the end of the round.
    if (expected) EXPECT_TRUE(wait_until([&] { return engine_loaded(*slot); }));
    if (!expected) {
      // No wait is needed here: a false result means that no thread exists which could still fill
      // the slot.
      std::lock_guard lock(slot->lock());
      EXPECT_FALSE(slot->engine().has_value());
    }
  }
}

// The engine a warm-up loads runs with what the configuration and the stored tuning choose: the
// tuned device (tried, then the processor with the reason), the thread count, the prefill chunk
// as its micro-batch and the chat's context window.
TEST_F(ChatWarmupReal, TheStoredTuningAndTheSettingsReachTheEngine) {
  struct Case {
    const char* name;
    std::optional<profile::LlamaBench> tuning;
    std::uint64_t chat_threads;
    std::uint64_t prefill;
    std::uint64_t context_tokens;
    std::string device;
    std::optional<llama::CpuReason> reason;
    std::uint32_t micro_batch;
  };
  // The 256 and the 3 appear in no expected row, on purpose. The thread count set in the
  // configuration (2) wins over the tuned 3, and the engine on the processor takes 128, or the
  // configured chunk, instead of the tuned 256.
  const auto tuned = [](std::string device, std::optional<std::string> reason) {
    profile::LlamaBench l;
    l.device = std::move(device);
    l.cpu_reason = std::move(reason);
    l.n_ubatch = 256;
    l.threads = 3;
    return l;
  };
  // In the second row the tuned GPU is absent: the engine keeps that device name in its options
  // but runs on the processor, with NoGpu as the reason. In the third the chunk of 64 becomes the
  // micro-batch, and the stored "gpu_slower" comes back as GpuSlower.
  const std::vector<Case> cases = {
      {"nothing tuned", std::nullopt, 2, 0, 3000, "", llama::CpuReason::Untested, 128},
      {"tuned for a GPU that is not here", tuned("Vulkan0|Absent GPU", std::nullopt), 2, 0, 2500,
       "Vulkan0|Absent GPU", llama::CpuReason::NoGpu, 128},
      {"tuned to the processor, chunk set", tuned("cpu", "gpu_slower"), 2, 64, 2048, "cpu",
       llama::CpuReason::GpuSlower, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lorvex::testing::ScopedEnvs env;
    lorvex::testing::TempDir packs;
    ASSERT_NE(llama::test::install_chat_pack(packs.path() / "chat", model_bytes_, env), nullptr);
    testing::HeadlessDriver driver;
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    config->performance.chat_threads = c.chat_threads;
    config->performance.chat_prefill_chunk = c.prefill;
    config->chat.context_tokens = c.context_tokens;
    if (c.tuning) {
      profile::Profile stored;
      stored.version = 1;
      // Taken from the machine running the test, so that the stored tuning describes the hardware
      // on which the engine is then loaded.
      stored.facts = engine::build_hardware_facts(engine::probe_hardware());
      stored.llama = c.tuning;
      engine::write_hardware_profile(config->performance.hardware_profile, stored);
    }
    ASSERT_TRUE(config::save_global_config(*config).has_value());
    ASSERT_TRUE(start_chat_warmup(driver.state(), *config));
    auto slot = local_chat_engine_slot(*driver.state().runtime);
    ASSERT_TRUE(wait_until([&] { return engine_loaded(*slot); }));
    // Held to the end of the round because `engine` refers into the slot. Being declared last, the
    // lock is released before the slot pointer and the driver go away.
    std::lock_guard lock(slot->lock());
    const auto& engine = *slot->engine();
    EXPECT_TRUE(engine.on_cpu);
    EXPECT_EQ(engine.reason, c.reason);
    EXPECT_EQ(engine.options.device, c.device);
    EXPECT_EQ(engine.options.micro_batch, c.micro_batch);
    // The setting is capped by the machine: 2 threads stay 2 on eight cores and become 1 on a
    // single one.
    EXPECT_EQ(engine.options.threads,
              std::min<std::uint64_t>(c.chat_threads, std::thread::hardware_concurrency()));
    // Checks the request and the result: the options must carry the configured window, and the
    // loaded model must really have it, so 3000 may not be rounded on the way.
    EXPECT_EQ(engine.options.context_size, c.context_tokens);
    EXPECT_EQ(engine.model->context_size(), c.context_tokens);
  }
}

}  // namespace
}  // namespace lorvex::gui

namespace lorvex::gui {
namespace {

// Every choice is refused at once while a vault is being opened, and nothing changes.
TEST_F(ChatEngineChoice, ChoicesWaitForAVaultBeingOpened) {
  // Each of these arguments would be accepted with the gate free, so a refusal can come from the
  // held gate alone and not from a check of the argument.
  const std::vector<std::pair<std::string, json>> calls = {
      {"chat_engine_select", {{"engine", ""}}},
      {"chat_llama_model_select", {{"modelId", "qwen3.5-4b-gguf"}}},
      {"chat_gpu_device_select", {{"device", "cpu"}}},
      {"chat_tune_redetect", json::object()},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    testing::HeadlessDriver driver;
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    config->performance.chat_engine = "llama";
    config->performance.chat_llama_model = "earlier";
    config->performance.chat_gpu_device = "earlier";
    ASSERT_TRUE(config::save_global_config(*config).has_value());
    // Noted before the call instead of assumed to be the default, so the comparison below tests
    // that nothing changed, whatever was active.
    const std::string active = active_chat_model_id();
    std::optional<GateGuard> held;
    held.emplace(std::move(*driver.state().gate->enter_exclusive()));
    auto r = driver.call(command, args);
    // Released before the checks, so that what they read is the state the refused command left
    // behind.
    held.reset();
    EXPECT_TRUE(r.rejected_with("VAULT_BUSY")) << r.value.dump();
    auto after = config::load_global_config();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->performance.chat_engine, "llama");
    EXPECT_EQ(after->performance.chat_llama_model, "earlier");
    EXPECT_EQ(after->performance.chat_gpu_device, "earlier");
    EXPECT_EQ(active_chat_model_id(), active);
    EXPECT_TRUE(driver.events_named("lorvex://perf-profile").empty());
    // The re-tuning has no setting in the file to compare, so its request flag is what shows that
    // the refused command had no effect.
    EXPECT_FALSE(driver.state().runtime->perf->chat_retune_requested.load());
  }
}

}  // namespace
}  // namespace lorvex::gui
