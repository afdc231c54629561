// The RAG runner's callbacks: the status kept in the hub, the once-a-second limit on repeated
// reports, and the embedding plan of a machine without a local model.
#include "gui/runtime_callbacks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/testing/recording_event_sink.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

class RunnerCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    handles.runtime = std::make_shared<RuntimeServices>();
    handles.events = std::make_shared<EventSinkSlot>();
    handles.events->install(recorder);
  }
  static rag::RunnerStatus report(std::string_view state, std::optional<std::string> code = {}) {
    rag::RunnerStatus s;
    s.state = std::string(state);
    s.code = std::move(code);
    return s;
  }
  lorvex::testing::TempDir home;
  lorvex::testing::ScopedEnv home_env{"LORVEX_HOME", home.path().string()};
  ServiceHandles handles;
  std::shared_ptr<testing::RecordingEventSink> recorder =
      std::make_shared<testing::RecordingEventSink>();
};

TEST_F(RunnerCallbacks, RepeatedReportsReachThePageAtMostOnceASecond) {
  for (int i = 0; i < 10; ++i) on_rag_runner_status(handles, report(rag::kRunnerIndexing));
  // The first switches the flag; the first repeat is let through; the rest come too soon.
  ASSERT_EQ(recorder->events.size(), 2u);
  EXPECT_EQ(recorder->events[0].first, "lorvex://rag-status");
  EXPECT_EQ(recorder->events[0].second["indexing"], true);
  EXPECT_TRUE(handles.runtime->indexing.load());
  // A report that changes the flag is never held back.
  on_rag_runner_status(handles, report(rag::kRunnerIdle));
  ASSERT_EQ(recorder->events.size(), 3u);
  EXPECT_EQ(recorder->events[2].second["indexing"], false);
}

TEST_F(RunnerCallbacks, KeepsTheLastErrorByTheRunnersRules) {
  auto& rt = *handles.runtime;
  on_rag_runner_status(handles, report(rag::kRunnerError, "RAG_STORAGE_FAILED"));
  EXPECT_EQ(rt.rag_last_error, "RAG_STORAGE_FAILED");
  // A model that is not ready does not hide a storage failure...
  on_rag_runner_status(handles, report(rag::kRunnerError, "RAG_MODEL_NOT_READY"));
  EXPECT_EQ(rt.rag_last_error, "RAG_STORAGE_FAILED");
  // ...and as a model error it clears it; other model errors are kept.
  on_rag_runner_status(handles, report(rag::kRunnerModelError, "RAG_MODEL_NOT_READY"));
  EXPECT_FALSE(rt.rag_last_error);
  on_rag_runner_status(handles, report(rag::kRunnerModelError, "RAG_MODEL_CANARY_FAILED"));
  EXPECT_EQ(rt.rag_last_error, "RAG_MODEL_CANARY_FAILED");
  on_rag_runner_status(handles, report(rag::kRunnerIdle));
  EXPECT_FALSE(rt.rag_last_error);
}

TEST_F(RunnerCallbacks, AGpuFallbackTheRunnerReportsShowsInTheStatus) {
  auto& rt = *handles.runtime;
  on_rag_runner_status(handles, report(rag::kRunnerIndexing));
  EXPECT_FALSE(rt.embedding_gpu_disabled_reason);
  ASSERT_FALSE(recorder->events.empty());
  EXPECT_NE(recorder->events.back().second["gpuDisabledReason"], "DXGI_ERROR_DEVICE_REMOVED");
  // After a batch the runner passes on the engine's GPU failure.
  rag::RunnerStatus fell_back = report(rag::kRunnerIdle);
  fell_back.message = "DXGI_ERROR_DEVICE_REMOVED";
  on_rag_runner_status(handles, fell_back);
  EXPECT_EQ(rt.embedding_gpu_disabled_reason, "DXGI_ERROR_DEVICE_REMOVED");
  const json& sent = recorder->events.back().second;
  EXPECT_EQ(sent["device"], "cpu");
  EXPECT_EQ(sent["gpuState"], "disabled");
  EXPECT_EQ(sent["gpuDisabledReason"], "DXGI_ERROR_DEVICE_REMOVED");
  // A report without a GPU note keeps what was recorded.
  on_rag_runner_status(handles, report(rag::kRunnerIndexing));
  EXPECT_EQ(rt.embedding_gpu_disabled_reason, "DXGI_ERROR_DEVICE_REMOVED");
}

TEST_F(RunnerCallbacks, WithoutAnInstalledModelThePlanIsNotReady) {
  auto plan = plan_embedding_backend(handles);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code, "RAG_MODEL_NOT_READY");
  EXPECT_FALSE(plan.error().configuration);
  home.write("config.toml", "[broken");
  plan = plan_embedding_backend(handles);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code, "RAG_CONFIG_UNAVAILABLE");
  EXPECT_TRUE(plan.error().configuration);
}

}  // namespace
}  // namespace lorvex::gui
