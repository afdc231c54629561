// The performance profile measured over a real app home (config.toml read through the command
// configuration loader, the built-in model catalogue) with the machine given by the test: its
// state rules, the settings in effect and the pinned ones, the chat device resolution and the
// device list from probed engine devices or, without them, from the graphics adapters; and the
// rag_perf_profile command answering the same record.
#include "gui/perf/perf_profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "gui/testing/headless_driver.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/engine/hardware_facts.h"
#include "infra/engine/performance_profile.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// Checks the performance profile in two layers. The pure rules (state, default threads, device
// keys, log line) run over tables of input and wanted output, while the fixture tests save a real
// configuration with configure, read it back through measure and inspect the JSON. The small
// builders here supply hardware, probed devices and adapters, so expected numbers do not depend on
// the host. Only the last test asks the real machine, and it compares those facts just with a
// second answer. Cases within one fixture test share a driver and its configuration file, so each
// case first resets the configuration.
profile::HardwareFacts machine(std::uint32_t physical, std::uint32_t logical) {
  profile::HardwareFacts f;
  f.os = std::string(engine::current_os_name());
  f.arch = "x86_64";
  f.cpu_brand = "Test CPU";
  f.physical_cores = physical;
  f.logical_cores = logical;
  f.total_memory_mb = 16384;
  f.has_avx2 = true;
  return f;
}

// The order of the aliases matters: the profile lists a card's main key first and then its
// fallback keys in the order given here.
llama::ProbeDevice device(std::string key, std::string name, std::vector<std::string> aliases) {
  llama::ProbeDevice d;
  d.key = std::move(key);
  d.name = std::move(name);
  d.fallback_keys = std::move(aliases);
  return d;
}

// Each closure keeps its own copy of the data, so the sources outlive the arguments. For `probed`,
// std::nullopt means no probe has run yet, while an empty vector means a probe ran and found
// nothing; the device test covers both.
PerfProfileSources sources(profile::HardwareFacts facts,
                           std::optional<std::vector<llama::ProbeDevice>> probed,
                           std::vector<engine::GpuAdapter> adapters = {}) {
  PerfProfileSources s;
  s.facts = [facts] { return facts; };
  s.probed_devices = [probed] { return probed; };
  s.adapters = [adapters] { return adapters; };
  return s;
}

TEST(PerfProfile, StateFollowsTheJobTheStoredMeasurementAndTheRerankModel) {
  profile::Profile measured;
  measured.version = 1;
  // An empty rerank measurement is enough, because the state rule looks at whether one is stored
  // and not at its numbers.
  measured.rerank.emplace();
  profile::Profile failed;
  failed.version = 1;
  // A recorded failure without a rerank measurement. It shows as "failed" only when the model is
  // ready; without a model the same profile gives "none".
  failed.last_failure = "RAG_PROFILE_TIMEOUT";
  struct Case {
    const char* name;
    bool job;
    std::optional<profile::Profile> stored;
    bool ready;
    std::string_view state;
  };
  // The rows go in order of precedence. A running job wins over a measurement, and a measurement
  // gives "ready" even when the model is not ready. Readiness only decides between "none" and the
  // fallback or failed states when nothing was measured.
  const std::vector<Case> cases = {
      {"job running over a measurement", true, measured, true, "measuring"},
      {"job running, nothing stored", true, std::nullopt, false, "measuring"},
      {"measured", false, measured, false, "ready"},
      {"nothing stored, model ready", false, std::nullopt, true, "fallback"},
      {"failure recorded, model ready", false, failed, true, "failed"},
      {"failure recorded, no model", false, failed, false, "none"},
      {"nothing stored, no model", false, std::nullopt, false, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(perf_profile_state(c.job, c.stored, c.ready), c.state) << c.name;
  }
}

TEST(PerfProfile, DefaultChatThreadsDeviceApisAndTheConfiguredDevice) {
  // The rows sit on the edges of the formula: 3 logical processors are below the limit and give 1,
  // 4 give 4 / 2 - 1 = 1, 16 give 7, and 18 are the first to reach the cap with 18 / 2 - 1 = 8.
  // For 64 the formula gives 31, which is cut to 8.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> threads = {
      {0, 1}, {2, 1}, {3, 1}, {4, 1}, {8, 3}, {16, 7}, {18, 8}, {64, 8}};
  for (auto [logical, want] : threads) EXPECT_EQ(default_chat_threads(logical), want) << logical;

  // "x|CUDA0" gives nothing because only the text before the bar counts, and "cuda0" gives nothing
  // because the match respects case.
  const std::vector<std::pair<std::string, std::string>> apis = {
      {"CUDA0", "cuda"},     {"CUDA0|NVIDIA RTX", "cuda"},
      {"Vulkan1", "vulkan"}, {"Vulkan0|AMD", "vulkan"},
      {"cuda0", ""},         {"x|CUDA0", ""},
      {"cpu", ""},           {"", ""}};
  for (const auto& [key, want] : apis) EXPECT_EQ(device_key_api(key), want) << key;

  const std::vector<llama::ProbeDevice> cards = {
      device("Vulkan0", "AMD Radeon", {"Vulkan0|AMD Radeon"}),
      device("CUDA0", "NVIDIA RTX 4090", {"Vulkan1"}),
  };
  struct Case {
    std::string setting;
    std::vector<llama::ProbeDevice> cards;
    std::string key;
  };
  // The processor needs no probed card, so "cpu" resolves even with an empty list, while "CUDA0"
  // does not. An empty setting and a card that is not there both give an empty key, so the key
  // alone cannot tell them apart.
  const std::vector<Case> cases = {
      {" CPU ", cards, "cpu"},
      {"cpu", {}, "cpu"},
      {"", cards, ""},
      {"CUDA0", cards, "CUDA0"},
      {"Vulkan1", cards, "Vulkan1"},
      {"CUDA0", {}, ""},
      {"CUDA7", cards, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_device_choice_key(c.setting, c.cards), c.key) << "'" << c.setting << "'";
  }
}

TEST(PerfProfile, TheLogLineNamesStateSourceRerankingAndChatDevice) {
  // The second row pins how a switched-off reranker reads: its candidate count is a JSON null and
  // must print as "null" instead of failing as a non-number. The device figure is the length of
  // the array, so one empty object counts as 1.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"state", "ready"},
        {"source", "probe"},
        {"effective",
         {{"rerank", {{"state", "on"}, {"fusedTop", 12}}},
          {"chat", {{"backend", "gpu"}, {"devices", json::array({json::object()})}}}}}},
       "state=ready source=probe rerank=on/12 chat=gpu devices=1"},
      {{{"state", "none"},
        {"source", "fallback"},
        {"effective",
         {{"rerank", {{"state", "offUser"}, {"fusedTop", nullptr}}},
          {"chat", {{"backend", "cpu"}, {"devices", json::array()}}}}}},
       "state=none source=fallback rerank=offUser/null chat=cpu devices=0"},
  };
  for (const auto& [profile, line] : cases) EXPECT_EQ(perf_profile_summary(profile), line);
}

class MeasuredProfile : public ::testing::Test {
 protected:
  // Loads, changes and saves the file that measure later reads. An ASSERT here only returns from
  // this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void configure(const std::function<void(config::GlobalConfig&)>& change) {
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    change(*config);
    ASSERT_TRUE(config::save_global_config(*config).has_value());
  }
  // Passes true so that the saved file is read and not the built-in defaults. A failure is an
  // EXPECT because ASSERT cannot be used in a function that returns a value; the caller gets a
  // null JSON and must check is_object() before indexing it.
  json measure(const PerfProfileSources& s) {
    auto measured = measure_perf_profile(driver_.state(), true, s);
    // The error is read only when there is one, since calling error() on an expected that holds a
    // value is undefined.
    EXPECT_TRUE(measured.has_value()) << (measured ? "" : measured.error().code);
    return measured ? *measured : json();
  }
  // The test framework builds a new fixture for each test, so settings never carry over between
  // tests, only between the cases of one loop.
  testing::HeadlessDriver driver_;
};

TEST_F(MeasuredProfile, SettingsInEffectAndPinnedSettingsFollowTheConfiguration) {
  profile::Profile stored;
  stored.version = 1;
  stored.facts = machine(8, 16);
  stored.rerank.emplace();
  // The speed is 1000 / 50. The `slow` copy below changes nothing but this figure, so the switch
  // to "offPerformance" can come only from the speed.
  stored.rerank->ms_per_pair_ref = 50;  // 20 pairs a second
  stored.rerank->tested_at = 1700000000;
  stored.rerank->low_confidence = true;
  profile::Profile slow = stored;
  slow.rerank->ms_per_pair_ref = 200;  // 5 pairs a second: too slow
  struct Case {
    const char* name;
    std::function<void(config::GlobalConfig&)> change;
    std::optional<profile::Profile> stored;
    bool job_running;
    std::function<void(const json&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults, nothing measured", [](config::GlobalConfig&) {}, std::nullopt, false,
       [](const json& p) {
         // With nothing stored and no rerank model ready, the state is "none" and not "fallback".
         // Reranking still reads "on" below: that value follows the setting and the speed, not
         // whether the model is installed.
         EXPECT_EQ(p["state"], "none");
         EXPECT_EQ(p["source"], "fallback");
         EXPECT_TRUE(p["measuredAt"].is_null());
         EXPECT_EQ(p["lowConfidence"], false);
         EXPECT_EQ(p["failureCode"], "");
         EXPECT_EQ(p["autoDisable"], true);
         // Eight physical cores without a measurement: 14 candidates, no estimate.
         EXPECT_EQ(p["effective"]["rerank"]["state"], "on");
         EXPECT_EQ(p["effective"]["rerank"]["fusedTop"], 14);
         EXPECT_TRUE(p["effective"]["rerank"]["estimatedMs"].is_null());
         for (const auto& [key, pinned] : p["overrides"].items()) EXPECT_EQ(pinned, false) << key;
         EXPECT_EQ(p["facts"]["physicalCores"], 8);
         EXPECT_EQ(p["facts"]["cpuBrand"], "Test CPU");
         // From the 16 logical processors: 16 / 2 - 1 = 7. The 8 physical cores play no part in
         // this default.
         EXPECT_EQ(p["effective"]["chat"]["defaultThreads"], 7);
         EXPECT_EQ(p["effective"]["chat"]["defaultPrefillChunk"], 128);
         EXPECT_EQ(p["effective"]["chat"]["source"], "default");
         EXPECT_EQ(p["effective"]["chat"]["nUbatch"], 512);
         EXPECT_EQ(p["effective"]["chat"]["backend"], "cpu");
         EXPECT_TRUE(p["effective"]["chat"]["tuning"].is_null());
       }},
      {"a stored measurement", [](config::GlobalConfig&) {}, stored, false,
       [](const json& p) {
         EXPECT_EQ(p["state"], "ready");
         EXPECT_EQ(p["source"], "probe");
         EXPECT_EQ(p["measuredAt"], 1700000000);
         EXPECT_EQ(p["lowConfidence"], true);
         EXPECT_EQ(p["effective"]["rerank"]["fusedTop"], 20);
         // 20 candidates at 50 ms a pair make 1000 ms.
         EXPECT_EQ(p["effective"]["rerank"]["estimatedMs"], 1000.0);
       }},
      {"a job running over a stored measurement", [](config::GlobalConfig&) {}, stored, true,
       [](const json& p) {
         EXPECT_EQ(p["state"], "measuring");
         // The job changes only the state; the numbers still come from the stored measurement, so
         // the source stays "probe".
         EXPECT_EQ(p["source"], "probe");
       }},
      {"a measurement too slow to rerank", [](config::GlobalConfig&) {}, slow, false,
       [](const json& p) {
         EXPECT_EQ(p["effective"]["rerank"]["state"], "offPerformance");
         EXPECT_TRUE(p["effective"]["rerank"]["fusedTop"].is_null());
       }},
      {"reranking switched off", [](config::GlobalConfig& c) { c.rerank.enabled = false; }, stored,
       false,
       [](const json& p) {
         EXPECT_EQ(p["effective"]["rerank"]["state"], "offUser");
         EXPECT_TRUE(p["effective"]["rerank"]["fusedTop"].is_null());
         EXPECT_TRUE(p["effective"]["rerank"]["estimatedMs"].is_null());
         // Switching reranking off is itself a user choice, so it counts as pinned. It also wins
         // over the stored measurement, which alone would have allowed 20 candidates.
         EXPECT_EQ(p["overrides"]["rerank"], true);
       }},
      {"precision in capitals and pinned threads",
       [](config::GlobalConfig& c) {
         c.performance.vector_precision = "F32";
         c.performance.index_threads = 3;
         c.performance.chat_threads = 64;
         c.performance.chat_prefill_chunk = 4;
         c.performance.accelerator = "AUTO";
       },
       std::nullopt, false,
       [](const json& p) {
         // Being pinned and being in effect are judged apart: "F32" ends up as "auto" in effect
         // and is still reported as pinned. The accelerator's "AUTO" is recognised in capitals and
         // is therefore not a pin.
         EXPECT_EQ(p["effective"]["vectorPrecision"], "auto");
         EXPECT_EQ(p["overrides"]["vectorPrecision"], true);
         EXPECT_EQ(p["overrides"]["accelerator"], false);
         EXPECT_EQ(p["overrides"]["indexThreads"], true);
         EXPECT_EQ(p["overrides"]["chatThreads"], true);
         EXPECT_EQ(p["overrides"]["chatPrefillChunk"], true);
         EXPECT_EQ(p["effective"]["indexThreads"], 3);
         EXPECT_EQ(p["effective"]["chat"]["threads"], 16);  // capped at the logical cores
         // The configured 4 is raised to 16. The pin above is still reported, since it tells that
         // the user set a value and not that the value was used unchanged.
         EXPECT_EQ(p["effective"]["chat"]["prefillChunk"], 16);
       }},
      {"exact precision and the processor pinned for chat",
       [](config::GlobalConfig& c) {
         c.performance.vector_precision = "sq8";
         c.performance.chat_gpu_device = " CPU ";
       },
       std::nullopt, false,
       [](const json& p) {
         EXPECT_EQ(p["effective"]["vectorPrecision"], "sq8");
         // The choice is reported exactly as configured, spaces included, while the key beside it
         // is trimmed and in lower case. It is not missing although no card was probed, because
         // the processor needs none.
         EXPECT_EQ(p["effective"]["chat"]["deviceChoice"], " CPU ");
         EXPECT_EQ(p["effective"]["chat"]["deviceChoiceKey"], "cpu");
         EXPECT_EQ(p["effective"]["chat"]["deviceChoiceMissing"], false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(configure([&](config::GlobalConfig& config) {
      // Starts from the built-in defaults instead of the loaded file, which still holds the
      // previous case's settings. The stored profile is written last, into the same configuration,
      // so that one save carries both.
      config = *load_config_for_command(false);
      c.change(config);
      engine::write_hardware_profile(config.performance.hardware_profile, c.stored);
    }));
    // The flag lives in the state shared by all cases, so it is set around a single measurement
    // and cleared before an assertion can leave the test.
    driver_.state().runtime->perf->perf_job_running.store(c.job_running);
    const json p = measure(sources(machine(8, 16), std::nullopt));
    driver_.state().runtime->perf->perf_job_running.store(false);
    ASSERT_TRUE(p.is_object());
    c.check(p);
  }
}

TEST_F(MeasuredProfile, ChatDevicesComeFromTheProbedCardsElseFromTheAdapters) {
  profile::Profile stored;
  stored.version = 1;
  stored.facts = machine(8, 16);
  stored.llama.emplace();
  stored.llama->device = "CUDA0";
  stored.llama->decode_tps = 40;
  stored.llama->prefill_tps = 900;
  stored.llama->tested_at = 1700000100;
  // In each row the prefill speed comes before the decode speed. The zeros of the second row stand
  // for speeds that were not measured and must come out as null, while its verdict is kept.
  stored.llama->devices = {{"CUDA0", "card0", "RTX", 900, 40, "usable"},
                           {"Vulkan1", "card0", "RTX", 0, 0, "gpu_slower"}};
  engine::GpuAdapter nvidia;
  nvidia.id = "10de:2684:00000000:a1";
  nvidia.name = "NVIDIA RTX";
  nvidia.vendor = "NVIDIA";
  engine::GpuAdapter amd;
  amd.id = "1002:73bf:00000000:c1";
  amd.name = "Radeon";
  amd.vendor = "AMD";
  // A copy that differs only in id and in not being selectable. It is handed over between the
  // other two, so leaving it out must not disturb their order.
  engine::GpuAdapter hidden = amd;
  hidden.id = "1002:0000:00000000:00";
  hidden.selectable = false;
  // The last two members are JSON so that a row can ask for null as well as for a number or a
  // text.
  struct Want {
    std::string key, api, name;
    json decode, verdict;
  };
  struct Case {
    const char* name;
    std::string chat_device;
    std::optional<std::vector<llama::ProbeDevice>> probed;
    std::vector<Want> devices;
    std::string choice_key;
    bool missing;
  };
  // A probed card gives one entry per key, all with the card's name. Stored speeds and verdicts
  // are matched on the full key, so "Vulkan1|RTX" gets none although "Vulkan1" has a verdict. An
  // adapter's key is its interface, a colon and its id, with cuda for the NVIDIA card and vulkan
  // for the AMD one. "CUDA0" matches no such key and is reported missing; an empty setting names
  // no device, so nothing is missing.
  const std::vector<Case> cases = {
      {"a card with two aliases",
       "CUDA0",
       std::vector{device("CUDA0", "RTX", {"Vulkan1", "Vulkan1|RTX"})},
       {{"CUDA0", "cuda", "RTX", 40.0, "usable"},
        {"Vulkan1", "vulkan", "RTX", nullptr, "gpu_slower"},
        {"Vulkan1|RTX", "vulkan", "RTX", nullptr, nullptr}},
       "CUDA0",
       false},
      {"nothing probed: the selectable adapters",
       "CUDA0",
       std::nullopt,
       {{"cuda:10de:2684:00000000:a1", "cuda", "NVIDIA RTX", nullptr, nullptr},
        {"vulkan:1002:73bf:00000000:c1", "vulkan", "Radeon", nullptr, nullptr}},
       "",
       true},
      {"an empty probe: the adapters too",
       "",
       std::vector<llama::ProbeDevice>{},
       {{"cuda:10de:2684:00000000:a1", "cuda", "NVIDIA RTX", nullptr, nullptr},
        {"vulkan:1002:73bf:00000000:c1", "vulkan", "Radeon", nullptr, nullptr}},
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(configure([&](config::GlobalConfig& config) {
      config = *load_config_for_command(false);
      config.performance.chat_gpu_device = c.chat_device;
      engine::write_hardware_profile(config.performance.hardware_profile, stored);
    }));
    // The adapters are handed over in every case, so the first case also shows that probed cards
    // replace them and are not merged with them.
    const json p = measure(sources(machine(8, 16), c.probed, {nvidia, hidden, amd}));
    ASSERT_TRUE(p.is_object());
    const json& chat = p["effective"]["chat"];
    // Must be fatal: the loop below indexes both lists by the same position.
    ASSERT_EQ(chat["devices"].size(), c.devices.size()) << chat["devices"].dump();
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      const json& d = chat["devices"][i];
      EXPECT_EQ(d["key"], c.devices[i].key);
      EXPECT_EQ(d["api"], c.devices[i].api);
      EXPECT_EQ(d["name"], c.devices[i].name);
      EXPECT_EQ(d["decodeTps"], c.devices[i].decode);
      EXPECT_EQ(d["prefillTps"].is_null(), c.devices[i].decode.is_null());
      EXPECT_EQ(d["verdict"], c.devices[i].verdict);
    }
    EXPECT_EQ(chat["deviceChoiceKey"], c.choice_key);
    EXPECT_EQ(chat["deviceChoiceMissing"], c.missing);
    // This is the time of the chat tuning. No rerank measurement is stored in this test, so it
    // cannot come from there.
    EXPECT_EQ(chat["measuredAt"], 1700000100);
    // This holds for the second case too, where "CUDA0" resolves to no key: the speeds do not
    // depend on the device being found.
    if (!c.chat_device.empty()) {
      // The stored tuning's own device: its speeds are the chosen device's.
      EXPECT_EQ(chat["source"], "user");
      EXPECT_EQ(chat["decodeTps"], 40.0);
      EXPECT_EQ(chat["prefillTps"], 900.0);
    }
  }
}

TEST_F(MeasuredProfile, TheCatalogueChatModelsAndTheCommandAnswer) {
  // The command measured further down asks the real machine, so the same sources are needed here
  // for the two sets of facts to agree.
  const json p = measure(system_perf_profile_sources());
  ASSERT_TRUE(p.is_object());
  const json& chat = p["effective"]["chat"];
  ASSERT_TRUE(chat["llamaModels"].is_array());
  ASSERT_FALSE(chat["llamaModels"].empty()) << "the built-in catalogue lists GGUF chat models";
  // Counted over the whole list, because the rule is that exactly one model is selected, whichever
  // it is.
  int selected = 0;
  for (const auto& m : chat["llamaModels"]) {
    EXPECT_FALSE(m["id"].get<std::string>().empty());
    EXPECT_FALSE(m["label"].get<std::string>().empty());
    EXPECT_EQ(m["state"], "absent") << "a fresh home has no chat model";
    EXPECT_GT(m["bytes"].get<std::uint64_t>(), 0u);
    selected += m["selected"].get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(selected, 1);
  EXPECT_EQ(chat["modelReady"], false);
  EXPECT_EQ(chat["engine"], "llama");
  EXPECT_EQ(chat["llamaSupported"], true);
  EXPECT_EQ(chat["ortModelState"], chat["llamaModelState"]);

  auto answered = driver_.call("rag_perf_profile");
  ASSERT_TRUE(answered.ok) << answered.value.dump();
  for (const char* key : {"state", "facts", "overrides", "source", "measuredAt", "lowConfidence",
                          "failureCode", "autoDisable"}) {
    EXPECT_EQ(answered.value[key], p[key]) << key;
  }
  EXPECT_EQ(answered.value["effective"]["chat"]["llamaModels"], chat["llamaModels"]);
  // nlohmann::json keeps object members sorted by name, so the expected list is alphabetical.
  // Comparing whole lists also catches an added member, which the checks by key would let through.
  std::vector<std::string> keys;
  for (const auto& [key, value] : answered.value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"autoDisable", "effective", "facts", "failureCode",
                                            "lowConfidence", "measuredAt", "overrides", "source",
                                            "state"}));
}

}  // namespace
}  // namespace lorvex::gui
