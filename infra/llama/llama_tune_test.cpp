// The tuning pass: its decisions over scripted probe answers on a stepped clock (GPU verdicts,
// the choice, the deadline, pauses, tuning picks), the GPU adapter matching, and one real pass
// over the tiny GGUF model through the real probe child on the CPU.
#include "infra/llama/llama_tune.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>

#include "core/profile/profile_checks.h"
#include "infra/llama/adapter_matching.h"
#include "infra/llama/local_engine.h"
#include "infra/testing/llama_fixture.h"
#include "testing/cores.h"
#include "testing/temp_dir.h"

namespace lorvex::llama {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A measurement whose time(m) is `ms` (prefill `ms` - 32, 1 ms per decoded token).
BenchTiming timing(double ms,
                   std::vector<GreedyStep> greedy = {{1, 2, 1}, {3, 4, 1}, {5, 6, 1}, {7, 8, 1}}) {
  return BenchTiming{std::move(greedy), ms - 32, 1.0};
}

struct ScriptedProbe {
  Clock::time_point t{};
  std::vector<ProbeDevice> devices;
  struct Answer {
    std::expected<BenchTiming, ProbeOutcomeKind> result;
    std::chrono::seconds takes{1};
  };
  // Keyed by "device/ubatch/threads"; a missing entry fails.
  std::map<std::string, std::vector<Answer>> answers;
  std::vector<std::string> requests;
  std::vector<std::uint64_t> limits;
  std::function<void(const std::string&)> on_request;

  TuneBackend backend() {
    TuneBackend b;
    b.list_devices = [this](const StopTest&, const StopTest&) {
      return std::optional<std::vector<ProbeDevice>>(devices);
    };
    b.bench = [this](const BenchRequest& r, std::uint64_t limit, const StopTest&,
                     const StopTest&) -> std::expected<BenchTiming, ProbeOutcomeKind> {
      const std::string id =
          r.device + "/" + std::to_string(r.n_ubatch) + "/" + std::to_string(r.threads);
      requests.push_back(id);
      limits.push_back(limit);
      if (on_request) on_request(id);
      auto it = answers.find(id);
      if (it == answers.end() || it->second.empty())
        return std::unexpected(ProbeOutcomeKind::failed);
      Answer a = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      t += a.takes;
      return a.result;
    };
    b.now = [this] { return t; };
    b.sleep = [this](std::chrono::milliseconds d) { t += d; };
    b.unix_now = [] { return std::int64_t{1700000000}; };
    return b;
  }
};

struct TuneRun {
  ScriptedProbe probe;
  std::vector<TuneStage> stages;
  std::string preferred;
  std::uint32_t default_threads = 4;
  std::uint32_t logical = 8;
  std::function<bool()> paused;
  testing::TempDir dir;

  LlamaTuneOutcome run() {
    LlamaTuneInputs in;
    in.model_path = dir.path() / "model.gguf";
    in.model_digest = "digest";
    in.default_threads = default_threads;
    in.logical_processors = logical;
    in.preferred_device = preferred;
    in.is_cancelled = [] { return false; };
    in.is_paused = paused ? paused : [] { return false; };
    in.on_stage = [this](const TuneStage& s) { stages.push_back(s); };
    in.backend = probe.backend();
    return run_llama_tune(in);
  }
};

ProbeDevice device(std::string key, std::string name, std::vector<std::string> fallbacks = {}) {
  return ProbeDevice{std::move(key), std::move(name), false, 8ULL << 30, std::move(fallbacks)};
}

TEST(LlamaTune, GreedyConsistency) {
  const std::vector<GreedyStep> b = {
      {1, 2, 0.4f}, {3, 4, 0.1f}, {5, 6, 0.3f}, {7, 8, 1}, {9, 9, 1}};
  auto g = b;
  g[4].id = 42;
  EXPECT_TRUE(greedy_consistent(b, g));  // agree in the first four
  g = b;
  g[2] = {6, 5, 0.5f};  // top and runner-up swapped at a near tie
  EXPECT_TRUE(greedy_consistent(b, g));
  g[2].gap = 0.51f;
  EXPECT_FALSE(greedy_consistent(b, g));
  g[2] = {6, 5, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_FALSE(greedy_consistent(b, g));
  EXPECT_FALSE(greedy_consistent({{1, 2, 0}, {3, 4, 0}, {5, 6, 0}}, {{1, 2, 0}, {3, 4, 0}}));
  EXPECT_FALSE(greedy_consistent({}, b));
}

TEST(LlamaTune, NoDevicesTunesThreadsOnTheCpu) {
  TuneRun r;
  r.probe.answers["/512/4"] = {{timing(1000)}};
  r.probe.answers["/512/2"] = {{timing(900)}};  // exactly 0.9: taken
  r.probe.answers["/512/6"] = {{timing(850)}};
  auto out = r.run();
  ASSERT_TRUE(std::holds_alternative<profile::LlamaBench>(out));
  const auto& bench = std::get<profile::LlamaBench>(out);
  EXPECT_EQ(bench.cpu_reason, "no_gpu");
  EXPECT_TRUE(bench.devices.empty());
  EXPECT_EQ(bench.device, "");
  EXPECT_EQ(bench.threads, 6u);
  EXPECT_EQ(bench.n_ubatch, 512u);
  EXPECT_EQ(bench.runtime, "b11633");
  EXPECT_EQ(bench.model_sha, "digest");
  EXPECT_FALSE(bench.low_confidence);
  EXPECT_DOUBLE_EQ(bench.cpu_prefill_tps, 512.0 / (968.0 / 1000.0));
  EXPECT_DOUBLE_EQ(bench.prefill_tps, 512.0 / (818.0 / 1000.0));
  EXPECT_EQ(r.stages, (std::vector<TuneStage>{{TuneStageKind::devices},
                                              {TuneStageKind::cpu},
                                              {TuneStageKind::threads, "", 1, 2},
                                              {TuneStageKind::threads, "", 2, 2}}));
}

TEST(LlamaTune, GpuVerdictsChoiceAndMicroBatch) {
  TuneRun r;
  r.probe.devices = {device("Vulkan0|Card A", "Card A"), device("CUDA0|Card B", "Card B")};
  r.probe.answers["/512/4"] = {{timing(1200)}};
  r.probe.answers["Vulkan0|Card A/512/4"] = {{timing(1000)}};  // 1.2 × 1000 = cpu: usable
  r.probe.answers["CUDA0|Card B/512/4"] = {{timing(1000)}};    // equal: the first stays
  r.probe.answers["Vulkan0|Card A/128/4"] = {{timing(910)}};   // 0.91: not taken
  r.probe.answers["Vulkan0|Card A/256/4"] = {{timing(900)}};
  auto out = r.run();
  const auto& bench = std::get<profile::LlamaBench>(out);
  EXPECT_EQ(bench.device, "Vulkan0|Card A");
  EXPECT_FALSE(bench.cpu_reason.has_value());
  EXPECT_EQ(bench.n_ubatch, 256u);
  EXPECT_EQ(bench.threads, 4u);
  ASSERT_EQ(bench.devices.size(), 2u);
  EXPECT_EQ(bench.devices[0].verdict, "usable");
  EXPECT_EQ(bench.devices[1].verdict, "usable");
  // The CUDA back end gets the long limit.
  EXPECT_EQ(r.probe.limits[2], 240u);

  TuneRun slower;
  slower.probe.devices = {device("Vulkan0|A", "A")};
  slower.probe.answers["/512/4"] = {{timing(1000)}};
  slower.probe.answers["Vulkan0|A/512/4"] = {{timing(834)}};  // a hair slower than 1.2×
  auto s = std::get<profile::LlamaBench>(slower.run());
  EXPECT_EQ(s.cpu_reason, "gpu_slower");
  EXPECT_EQ(s.devices.at(0).verdict, "slower");
  // The preferred device forces its back end even when slower.
  slower.preferred = "Vulkan0|A";
  slower.probe.answers["Vulkan0|A/512/4"] = {{timing(834)}};
  slower.probe.answers["/512/4"] = {{timing(1000)}};
  slower.stages.clear();
  auto forced = std::get<profile::LlamaBench>(slower.run());
  EXPECT_EQ(forced.device, "Vulkan0|A");
  EXPECT_FALSE(forced.cpu_reason.has_value());
}

TEST(LlamaTune, MismatchLoadFailureAndFallbackKeys) {
  TuneRun r;
  r.probe.devices = {device("CUDA0|X", "X", {"Vulkan0|X"})};
  r.probe.answers["/512/4"] = {{timing(1000, {})}};  // an empty baseline agrees with nothing
  r.probe.answers["Vulkan0|X/512/4"] = {{timing(100)}};
  auto bench = std::get<profile::LlamaBench>(r.run());
  ASSERT_EQ(bench.devices.size(), 2u);
  EXPECT_EQ(bench.devices[0].verdict, "load_failed");
  EXPECT_EQ(bench.devices[0].key, "CUDA0|X");
  EXPECT_EQ(bench.devices[1].verdict, "mismatch");
  EXPECT_EQ(bench.devices[1].card, "CUDA0|X");
  EXPECT_EQ(bench.cpu_reason, "gpu_mismatch");
  EXPECT_EQ(bench.threads, 4u);  // no tuning result agrees with an empty baseline
}

TEST(LlamaTune, DeadlineCutsTheGpuTrials) {
  TuneRun r;
  r.probe.devices = {device("Vulkan0|A", "A"), device("Vulkan1|B", "B", {"Other|B"}),
                     device("Vulkan2|C", "C")};
  r.probe.answers["/512/4"] = {{timing(1000), 10s}};
  r.probe.answers["Vulkan0|A/512/4"] = {{timing(5000), 100s}};  // mismatch-free but slower
  r.probe.answers["Vulkan1|B/512/4"] = {{timing(5000), 60s}};   // the deadline passes in here
  auto bench = std::get<profile::LlamaBench>(r.run());
  ASSERT_EQ(bench.devices.size(), 4u);
  EXPECT_EQ(bench.devices[1].verdict, "slower");  // that run completes and is judged
  // The device's next back end and the later device's first are failed without a run.
  EXPECT_EQ(bench.devices[2].key, "Other|B");
  EXPECT_EQ(bench.devices[2].verdict, "load_failed");
  EXPECT_EQ(bench.devices[3].key, "Vulkan2|C");
  EXPECT_EQ(bench.devices[3].verdict, "load_failed");
  EXPECT_TRUE(bench.low_confidence);
  EXPECT_EQ(r.probe.requests.size(), 3u);  // nothing runs after the deadline
  std::size_t device_stages = 0;
  for (const auto& s : r.stages) device_stages += s.kind == TuneStageKind::device ? 1 : 0;
  EXPECT_EQ(device_stages, 3u);
}

TEST(LlamaTune, PauseRerunsTheBenchAndMovesTheDeadline) {
  TuneRun r;
  r.probe.devices = {device("CUDA0|A", "A")};
  bool pausing = false;
  int pause_polls = 0;
  r.paused = [&] {
    if (!pausing) return false;
    if (++pause_polls > 5) pausing = false;
    return pausing;
  };
  r.probe.answers["/512/4"] = {{timing(1000)}};
  r.probe.on_request = [&](const std::string& id) {
    if (id == "CUDA0|A/512/4" && pause_polls == 0) pausing = true;
  };
  r.probe.answers["CUDA0|A/512/4"] = {{std::unexpected(ProbeOutcomeKind::paused), 200s},
                                      {timing(500)}};
  auto bench = std::get<profile::LlamaBench>(r.run());
  EXPECT_EQ(bench.device, "CUDA0|A");
  // The same back end ran again after the pause; the 200 s run did not use up the budget
  // because a CUDA run moves the deadline by its own time.
  EXPECT_EQ(std::count(r.probe.requests.begin(), r.probe.requests.end(), "CUDA0|A/512/4"), 2);
  auto waiting = std::find(r.stages.begin(), r.stages.end(), TuneStage{TuneStageKind::waiting});
  ASSERT_NE(waiting, r.stages.end());
  ASSERT_NE(waiting + 1, r.stages.end());
  EXPECT_EQ((waiting + 1)->kind, TuneStageKind::device);  // the last stage announced again
  EXPECT_FALSE(bench.low_confidence);
}

TEST(LlamaTune, BaselineFailureTimeoutAndCancel) {
  TuneRun failed;
  EXPECT_EQ(std::get<TuneFailed>(failed.run()).code, "CHAT_TUNE_FAILED");
  TuneRun late;
  late.probe.devices = {};
  // The device listing itself takes the whole budget.
  TuneBackend b = late.probe.backend();
  auto list = b.list_devices;
  late.probe.answers["/512/4"] = {{timing(1000)}};
  LlamaTuneInputs in;
  in.model_path = late.dir.path() / "m.gguf";
  in.backend = b;
  in.backend->list_devices = [&](const StopTest& c, const StopTest& p) {
    late.probe.t += 151s;
    return list(c, p);
  };
  EXPECT_EQ(std::get<TuneFailed>(run_llama_tune(in)).code, "CHAT_TUNE_TIMEOUT");
  in.is_cancelled = [] { return true; };
  EXPECT_TRUE(std::holds_alternative<TuneCancelled>(run_llama_tune(in)));
}

engine::GpuAdapter gpu_adapter(std::string id, std::string name, bool integrated) {
  engine::GpuAdapter a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.kind = integrated ? engine::GpuAdapterKind::integrated : engine::GpuAdapterKind::discrete;
  return a;
}

TEST(AdapterMatching, BothIdentitiesMeetInOnePlace) {
  const std::vector<ProbeDevice> probe = {
      ProbeDevice{"Vulkan0|AMD Radeon(TM) Graphics", "AMD Radeon(TM) Graphics", true, 0, {}},
      ProbeDevice{"CUDA0|NVIDIA GeForce RTX 4090", "CUDA0 NVIDIA GeForce RTX 4090", false, 0, {}}};
  const std::vector<engine::GpuAdapter> adapters = {
      gpu_adapter("1002:1:2:3", "Radeon 780M", true),
      gpu_adapter("10de:2684:0:a1", "NVIDIA GeForce RTX 4090", false)};
  // Contained name (a back-end prefix in front).
  EXPECT_EQ(match_llama_device("NVIDIA GeForce RTX 4090", "10de:2684:0:a1", adapters, probe),
            &probe[1]);
  // The empty name is contained in every name: the first device.
  EXPECT_EQ(match_llama_device("", "x", adapters, probe), &probe[0]);
  // By tokens.
  EXPECT_EQ(match_llama_device("GeForce RTX 4090 Laptop", "?", adapters, probe), &probe[1]);
  // By integration: the only integrated device.
  EXPECT_EQ(match_llama_device("Radeon 780M", "1002:1:2:3", adapters, probe), &probe[0]);
  // Nothing decides between two devices.
  EXPECT_EQ(match_llama_device("Arc A770", "8086:1", adapters, probe), nullptr);
  const std::vector<ProbeDevice> one = {probe[1]};
  EXPECT_EQ(match_llama_device("Arc A770", "8086:1", adapters, one), &one[0]);
  EXPECT_EQ(match_llama_device("Arc A770", "8086:1", adapters, {}), nullptr);
}

// --- the real probe child on the tiny model ------------------------------------------------------

class RealTune : public test::TinyModels {};

TEST_F(RealTune, TunesTheTinyModelOnTheCpuWithinTheBudget) {
  testing::TempDir dir;
  const fs::path model = dir.path() / "model.gguf";
  fs::copy_file(TinyModels::model(), model);
  std::ofstream(dir.path() / kCrashedMarkerName) << "Vulkan0|Gone";
  std::vector<TuneStage> stages;
  LlamaTuneInputs in;
  in.model_path = model;
  in.model_digest = "abc";
  in.probe_executable = test::probe_child_for_tests();
  in.default_threads = 2;
  // Thread candidates 1, 2 and 3; 1 and 2 where only two processors may be used, since a count
  // above them would time the spinning of threads that are not running.
  in.logical_processors = static_cast<std::uint32_t>(testing::runnable_threads(4));
  in.is_cancelled = [] { return false; };
  in.is_paused = [] { return false; };
  in.on_stage = [&](const TuneStage& s) { stages.push_back(s); };
  const auto start = Clock::now();
  auto out = run_llama_tune(in);
  ASSERT_TRUE(std::holds_alternative<profile::LlamaBench>(out));
  EXPECT_LT(Clock::now() - start, kTuneBudget);
  const auto& bench = std::get<profile::LlamaBench>(out);
  EXPECT_EQ(bench.cpu_reason, "no_gpu");
  EXPECT_TRUE(bench.devices.empty());
  EXPECT_FALSE(bench.low_confidence);
  EXPECT_TRUE(bench.threads == 1 || bench.threads == 2 || bench.threads == 3);
  EXPECT_GT(bench.cpu_prefill_tps, 0);
  EXPECT_GT(bench.decode_tps, 0);
  // The baseline, then one stage per thread candidate.
  EXPECT_EQ(stages.size(),
            1 + profile::llama_thread_candidates(in.default_threads, in.logical_processors).size());
  EXPECT_FALSE(fs::exists(dir.path() / kCrashedMarkerName));

  // A pass cancelled once the baseline started leaves the marker.
  std::ofstream(dir.path() / kCrashedMarkerName) << "Vulkan0|Gone";
  std::atomic<bool> cancel{false};
  in.is_cancelled = [&] { return cancel.load(); };
  in.on_stage = [&](const TuneStage& s) {
    if (s.kind == TuneStageKind::cpu) cancel = true;
  };
  EXPECT_TRUE(std::holds_alternative<TuneCancelled>(run_llama_tune(in)));
  EXPECT_TRUE(fs::exists(dir.path() / kCrashedMarkerName));
}

}  // namespace
}  // namespace lorvex::llama
