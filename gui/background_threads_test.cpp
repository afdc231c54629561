// The idle unloader's pass, the start-up check's log line, and the main window placement rule.
#include "gui/background_threads.h"

#include <gtest/gtest.h>

#include <thread>

#include "gui/testing/recording_event_sink.h"
#include "gui/window_placement.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

using Clock = std::chrono::steady_clock;

// A loaded recogniser stand-in: the slot only holds and drops it.
class IdleRecognizer final : public speech::SpeechRecognizer {
 public:
  std::expected<speech::Transcript, speech::SpeechErrorKind> transcribe(
      std::span<const std::uint8_t>, speech::SpeechLanguage) const override {
    return speech::Transcript{};
  }
};

TEST(IdleUnloader, UnloadsAfterThreeHundredSecondsButNotWhileInUseOrIndexing) {
  RuntimeServices rt;
  const Clock::time_point t0{};
  auto speech = std::make_shared<IdleRecognizer>();
  rt.speech_engine.engine = speech;
  rt.speech_engine.last_use = t0;
  // 299.9 s idle: kept.
  EXPECT_EQ(unload_idle_engines(rt, t0 + std::chrono::milliseconds(299'900)), 0);
  EXPECT_NE(rt.speech_engine.engine, nullptr);
  // An engine in use (its lock held) is skipped for this pass.
  {
    std::lock_guard busy(rt.speech_engine.engine_mutex);
    std::thread([&] {
      EXPECT_EQ(unload_idle_engines(rt, t0 + std::chrono::seconds(400)), 0);
    }).join();
  }
  EXPECT_EQ(unload_idle_engines(rt, t0 + std::chrono::seconds(300)), 1);
  EXPECT_EQ(rt.speech_engine.engine, nullptr);
  EXPECT_FALSE(rt.speech_engine.last_use);
  EXPECT_EQ(speech.use_count(), 1);

  // A last-use time without an engine stays set.
  rt.reranker.last_use = t0;
  EXPECT_EQ(unload_idle_engines(rt, t0 + std::chrono::seconds(1000)), 0);
  EXPECT_TRUE(rt.reranker.last_use);

  // While indexing, the embedding backend stays however idle it is.
  rt.speech_engine.engine = std::make_shared<IdleRecognizer>();
  rt.speech_engine.last_use = t0;
  rt.indexing = true;
  rt.embedding_backend.last_use = t0;
  EXPECT_EQ(unload_idle_engines(rt, t0 + std::chrono::seconds(1000)), 1);  // speech only
  EXPECT_TRUE(rt.embedding_backend.last_use);
}

TEST(StartupCheck, NamesEachEnginePackageAndTheAccelerator) {
  lorvex::testing::TempDir home;
  lorvex::testing::ScopedEnv home_env("LORVEX_HOME", home.path().string());
  EXPECT_EQ(engine_readiness_line("gpu"),
            "engines ort=missing llama=missing directml=missing accelerator=gpu");
}

TEST(StartupCheck, KeepsTheEmbeddingModelReadinessAndSendsTheStatus) {
  lorvex::testing::TempDir home;
  lorvex::testing::ScopedEnv home_env("LORVEX_HOME", home.path().string());
  auto sink = std::make_shared<testing::RecordingEventSink>();
  ServiceHandles handles;
  handles.runtime = std::make_shared<RuntimeServices>();
  handles.events = std::make_shared<EventSinkSlot>();
  handles.events->install(sink);
  startup_model_check(handles);
  {
    std::lock_guard lock(handles.runtime->readiness_mutex);
    ASSERT_TRUE(handles.runtime->readiness.has_value()) << "the readiness answer was not kept";
    EXPECT_EQ(handles.runtime->readiness->kind, ModelReadiness::Kind::absent);
  }
  std::lock_guard lock(sink->mutex);
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "lorvex://rag-status");
  EXPECT_EQ(sink->events[0].second["modelState"], "absent");
  EXPECT_EQ(sink->events[0].second["totalChunks"], 0);
}

TEST(WindowPlacement, MovesOnlyAWindowOutsideEveryMonitor) {
  const PixelRect monitors[] = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  // Wholly right of the rightmost monitor: centred on the primary, size kept.
  EXPECT_EQ(offscreen_fix({4000, 100, 1200, 800}, false, monitors, 0, 1.0),
            (PixelRect{360, 140, 1200, 800}));
  // One pixel of overlap is enough to stay.
  EXPECT_EQ(offscreen_fix({3199, 0, 1200, 800}, false, monitors, 0, 1.0), std::nullopt);
  // Minimized: never moved.
  EXPECT_EQ(offscreen_fix({-32000, -32000, 160, 28}, true, monitors, 0, 1.0), std::nullopt);
  // At the minimized marker but not minimized: the configured size times the scale, clamped.
  EXPECT_EQ(offscreen_fix({-32000, -32000, 160, 28}, false, monitors, 1, 1.5),
            (PixelRect{1920, 0, 1280, 1024}));
  EXPECT_EQ(offscreen_fix({-32000, -32000, 160, 28}, false, monitors, 0, 1.0),
            (PixelRect{360, 140, 1200, 800}));
  // No primary: the first monitor; no monitors: nothing to do.
  EXPECT_EQ(offscreen_fix({9000, 9000, 2000, 2000}, false, monitors, std::nullopt, 1.0),
            (PixelRect{0, 0, 1920, 1080}));
  EXPECT_EQ(offscreen_fix({9000, 9000, 10, 10}, false, {}, std::nullopt, 1.0), std::nullopt);
}

}  // namespace
}  // namespace lorvex::gui
