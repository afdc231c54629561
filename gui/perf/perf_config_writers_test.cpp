// The performance side's writers of config.toml (the embedding and chat device choices, the
// profile store, the end of a GPU probe run) running at the same time as the settings saves: each
// holds the one configuration lock from its load to its save, so no writer loses another's change.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gui/perf/gpu_probe.h"
#include "gui/perf/perf_job.h"
#include "gui/perf/perf_settings.h"
#include "gui/testing/headless_driver.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/engine/benchmark_records.h"
#include "infra/engine/performance_profile.h"

namespace lorvex::gui {
namespace {

using engine::BenchmarkModelKind;
using engine::BenchmarkRecord;
using nlohmann::json;

// Adapters made here differ in their id alone, so the checks tell the GPUs apart by that id.
engine::GpuAdapter discrete_gpu(std::string id) {
  engine::GpuAdapter a;
  a.id = std::move(id);
  a.name = "Test GPU";
  a.vendor = "NVIDIA";
  a.dedicated_mb = 8192;
  return a;
}

// The commands enumerate the given adapters while this lives.
class FixedAdapters {
 public:
  // The source is copied into saved_ before the body replaces it, which gives the destructor the
  // earlier one to put back.
  explicit FixedAdapters(std::vector<engine::GpuAdapter> adapters)
      : saved_(gpu_adapter_source()) {
    // Each call returns a copy of a captured list that is not changed again, so several writer
    // threads may enumerate at the same time.
    gpu_adapter_source() = [adapters = std::move(adapters)] { return adapters; };
  }
  ~FixedAdapters() { gpu_adapter_source() = saved_; }
  // A copy would put the saved source back twice, the first time while the other object still
  // lives.
  FixedAdapters(const FixedAdapters&) = delete;
  FixedAdapters& operator=(const FixedAdapters&) = delete;

 private:
  std::function<std::vector<engine::GpuAdapter>()> saved_;
};

// A probe environment whose embedding benchmark at once gives each adapter one accepted record
// with the given GPU speed.
GpuProbeEnvironment quick_probe(std::vector<engine::GpuAdapter> adapters, double gpu_cps) {
  GpuProbeEnvironment env;
  env.gpu_runtime_available = [] { return true; };
  env.list_adapters = [adapters] { return adapters; };
  env.embedding_benchmark = [gpu_cps](const PerfContext&, const std::vector<std::string>& ids,
                                      const std::vector<engine::GpuAdapter>&,
                                      const std::atomic<bool>&,
                                      std::vector<BenchmarkRecord>& records)
      -> std::expected<bool, std::string> {
    const auto config = load_config_for_command(false);
    for (const auto& id : ids) {
      BenchmarkRecord r;
      r.key = engine::ort_version_label();
      r.model = BenchmarkModelKind::embedding;
      r.model_id = engine::resolved_model_ids(*config).embedding;
      r.device_id = id;
      r.weights = "int8";
      // The callers pass GPU speeds from 20 to 25, so the GPU comes out 2 to 2.5 times as fast as
      // this CPU figure.
      r.cpu_cps = 10;
      r.gpu_cps = gpu_cps;
      r.min_cosine = 0.999f;
      r.enabled = true;
      r.tested_at = unix_now_seconds();
      records.push_back(std::move(r));
    }
    return false;
  };
  env.chat_target = [] { return std::nullopt; };
  // Does nothing, so the end of a probe run starts no performance job through this hook that could
  // run on into the next round.
  env.request_perf_job = [](const PerfContext&) {};
  return env;
}

// Runs each writer on a thread of its own, all at once, and waits for them.
void run_at_once(const std::vector<std::function<void()>>& writers) {
  // The writers capture the round's locals by reference, so every thread must be joined before
  // this returns.
  std::vector<std::thread> threads;
  for (const auto& w : writers) threads.emplace_back(w);
  for (auto& t : threads) t.join();
}

// Each round gives every writer a value that the round before did not store, runs all writers
// together and then reads the file once. A lost change therefore shows up as an old value. Round
// 3, for example, expects the second adapter, the chat device "cpu", a GPU speed of 23, thinking
// shown and 4 jobs.
TEST(PerfConfigWriters, ParallelWithTheSettingsSavesLoseNoChange) {
  const std::vector<engine::GpuAdapter> adapters = {discrete_gpu("10de:0001:00000000:a1"),
                                                    discrete_gpu("10de:0002:00000000:a1")};
  // Declared before the driver, so the driver is destroyed first and the fixed adapter list
  // outlives it.
  FixedAdapters fixed(adapters);
  testing::HeadlessDriver driver;
  {
    // Pinned to the GPU, so the probe's end stores its records and leaves the adapter choice to
    // the device command.
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    config->performance.accelerator = "gpu";
    ASSERT_TRUE(config::save_global_config(*config).has_value());
  }
  const PerfContext context = make_perf_context(driver.state());

  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The two devices and the thinking flag alternate with the parity of the round, while the
    // brand, the GPU speed and the job count are new each time.
    const bool odd = round % 2 == 1;
    const std::string device = adapters[round % 2].id;
    const std::string brand = "CPU of round " + std::to_string(round);
    const double gpu_cps = 20.0 + round;
    const std::string chat_device = odd ? "cpu" : "";
    // Atomic because the writers count from their own threads. ADD_FAILURE does not end the test,
    // so the count is what lets the main thread stop before it reads the file.
    std::atomic<int> failures{0};
    const auto expect_ok = [&failures](const testing::CallResult& r) {
      if (!r.ok) {
        ++failures;
        ADD_FAILURE() << r.value.dump();
      }
    };
    const std::vector<std::function<void()>> writers = {
        [&] { expect_ok(driver.call("rag_gpu_select_device", {{"deviceId", device}})); },
        [&] { expect_ok(driver.call("chat_gpu_device_select", {{"device", chat_device}})); },
        [&] {
          profile::Profile p;
          p.version = 1;
          p.facts.os = "linux";
          p.facts.arch = "x86_64";
          p.facts.cpu_brand = brand;
          p.facts.physical_cores = 4;
          p.facts.logical_cores = 8;
          p.last_failure = "RAG_MODEL_NOT_READY";
          // The first argument makes the call save to config.toml; with false the profile would
          // change only a copy in memory and the check on the brand would fail.
          store_hardware_profile(true, p);
        },
        [&] {
          // Only the first adapter is probed, although both are listed.
          auto started = start_gpu_probe_run(context, *load_config_for_command(true),
                                             {adapters[0].id}, "manual");
          if (!std::holds_alternative<GpuProbeRunContext>(started)) {
            // The return leaves this writer only; the others run to their end and the count stops
            // the test after the join.
            ++failures;
            ADD_FAILURE() << "the probe run did not start";
            return;
          }
          (void)run_gpu_probe(context, nullptr, std::get<GpuProbeRunContext>(std::move(started)),
                              quick_probe(adapters, gpu_cps));
        },
        [&] { expect_ok(driver.call("settings_patch", {{"patch", {{"chat_show_thinking", odd}}}})); },
        [&] {
          auto updated = config::update_global_config([&](config::GlobalConfig& c) {
            // Runs from 1 to 6, so no round writes zero jobs.
            c.process.jobs = static_cast<std::uint64_t>(round + 1);
            return true;
          });
          if (!updated) ++failures;
        },
    };
    run_at_once(writers);
    // Fatal on purpose: after a failed writer the comparisons below would report differences that
    // have nothing to do with a lost change.
    ASSERT_EQ(failures.load(), 0);

    const auto after = config::load_global_config();
    ASSERT_TRUE(after.has_value());
    // Set once before the rounds, so it has to survive each later save.
    EXPECT_EQ(after->performance.accelerator, "gpu");
    EXPECT_EQ(after->performance.gpu_device_id, device);
    EXPECT_EQ(after->performance.chat_gpu_device, chat_device);
    const auto stored = engine::read_performance_profile(after->performance.hardware_profile);
    ASSERT_TRUE(stored.has_value()) << after->performance.hardware_profile;
    EXPECT_EQ(stored->facts.cpu_brand, brand);
    auto cached = engine::parse_benchmark_records(after->performance.gpu_benchmark_cache);
    ASSERT_TRUE(cached.has_value()) << after->performance.gpu_benchmark_cache;
    // One adapter is probed per round, so a second record would mean that the new result joined
    // the earlier round's instead of replacing it.
    ASSERT_EQ(cached->size(), 1u);
    // The speeds are whole numbers, exact in a double, so plain equality holds after the trip
    // through the stored text.
    EXPECT_EQ((*cached)[0].gpu_cps, gpu_cps);
    EXPECT_EQ(after->chat.show_thinking, odd);
    EXPECT_EQ(after->process.jobs, std::optional<std::uint64_t>(round + 1));
  }
}

// The pinned performance settings put back to automatic while the settings are saved: both
// changes stay.
TEST(PerfConfigWriters, RestoringTheAutomaticSettingsBesideTheSettingsSavesLosesNoChange) {
  testing::HeadlessDriver driver;
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool odd = round % 2 == 1;
    // Pinned again in each round because the round before left both settings automatic; without
    // this the later rounds would pass even if the restore did nothing.
    ASSERT_TRUE(config::update_global_config([](config::GlobalConfig& c) {
                  c.performance.index_threads = 3;
                  c.performance.vector_precision = "f32";
                  return true;
                }).has_value());
    std::atomic<int> failures{0};
    run_at_once({
        [&] {
          if (auto r = driver.call("rag_perf_restore_auto"); !r.ok) {
            ++failures;
            ADD_FAILURE() << r.value.dump();
          }
        },
        [&] {
          if (!driver.call("settings_patch", {{"patch", {{"chat_show_thinking", odd}}}}).ok) {
            ++failures;
          }
        },
        [&] {
          if (!config::update_global_config([&](config::GlobalConfig& c) {
                c.process.jobs = static_cast<std::uint64_t>(round + 1);
                return true;
              })) {
            ++failures;
          }
        },
    });
    ASSERT_EQ(failures.load(), 0);
    const auto after = config::load_global_config();
    ASSERT_TRUE(after.has_value());
    // Still finding 3 or "f32" here would mean that another writer saved a copy loaded before the
    // restore.
    EXPECT_EQ(after->performance.index_threads, 0u);
    EXPECT_EQ(after->performance.vector_precision, "auto");
    EXPECT_EQ(after->chat.show_thinking, odd);
    EXPECT_EQ(after->process.jobs, std::optional<std::uint64_t>(round + 1));
  }
}

}  // namespace
}  // namespace lorvex::gui
