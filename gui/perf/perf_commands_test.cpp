// The performance commands through the real dispatcher: the GPU probe snapshot and cancel before,
// during and after a run, and the chat tuning cancel request.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "gui/command_error.h"
#include "gui/perf/gpu_probe.h"
#include "gui/testing/headless_driver.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

TEST(PerfCommands, ChatTuneCancelAnswersAnEmptyObjectAndLeavesTheRequest) {
  testing::HeadlessDriver driver;
  auto& perf = *driver.state().runtime->perf;
  ASSERT_FALSE(perf.chat_tune_cancel_requested.load());
  for (int call = 0; call < 2; ++call) {
    auto r = driver.call("chat_tune_cancel");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value.dump(), "{}");
    EXPECT_TRUE(perf.chat_tune_cancel_requested.load());
  }
}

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
  EXPECT_FALSE(gpu_probe_snapshot(perf).has_value());

  // During a run: its record with the steps so far; a cancel sets the run's flag (twice is once).
  auto context = make_perf_context(driver.state());
  auto config = load_config_for_command(false);
  ASSERT_TRUE(config.has_value());
  auto started = start_gpu_probe_run(context, *config, {"10de:0001:00000000:a1"}, "manual");
  ASSERT_TRUE(std::holds_alternative<GpuProbeRunContext>(started));
  const auto& run = std::get<GpuProbeRunContext>(started);
  emit_gpu_probe_step(context, {std::nullopt,
                                engine::BenchmarkModelKind::embedding,
                                ProbeStepKind::prepare,
                                ProbeStepState::running,
                                {}});
  auto during = driver.call("rag_gpu_probe_snapshot");
  ASSERT_TRUE(during.ok);
  EXPECT_EQ(during.value["state"], "running");
  ASSERT_EQ(during.value["steps"].size(), 1u);
  EXPECT_EQ(during.value["steps"][0]["step"], "prepare");
  std::vector<std::string> keys;
  for (auto it = during.value.begin(); it != during.value.end(); ++it) keys.push_back(it.key());
  // Exactly the eight members of the run record.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceIds", "error", "errorCode", "records", "runId",
                                            "state", "steps", "trigger"}));
  for (int call = 0; call < 2; ++call) {
    auto r = driver.call("rag_gpu_probe_cancel");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value.dump(), "{}");
    EXPECT_TRUE(run.cancel->load());
  }
  // The snapshot itself is unchanged by the cancel.
  EXPECT_EQ(driver.call("rag_gpu_probe_snapshot").value, during.value);
}

}  // namespace
}  // namespace lorvex::gui
