// The performance job: the tuning progress percents and payloads (a table of tuner reports), the
// indexing runner pause and its release on every path, the single-run guard, a real tuning of the
// tiny GGUF model through the real probe child with its progress events in order, a cancel and a
// failure.
#include "gui/perf/perf_job.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "core/base/sha256.h"
#include "gui/local_models/chat_model_status.h"
#include "gui/perf/runner_pause.h"
#include "gui/perf/tune_progress.h"
#include "gui/testing/headless_driver.h"
#include "gui/testing/home_models_fixture.h"
#include "gui/testing/recording_event_sink.h"
#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/engine/hardware_facts.h"
#include "infra/engine/performance_profile.h"
#include "infra/engine/resource_plan.h"
#include "infra/maintenance/create_vault.h"
#include "infra/testing/llama_fixture.h"
#include "infra/testing/rerank_fixture.h"
#include "testing/cores.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

using namespace std::chrono_literals;
using llama::TuneStage;
using llama::TuneStageKind;
using nlohmann::json;

// --- progress percents ---------------------------------------------------------------------------

struct ProgressCase {
  // One tuner report and the event expected from it. The input position counts from 1 while the
  // event's index counts from 0, so "Arc" at position 2 of 3 is expected as index 1 with total 3.
  // Reports without a position (0 of 0) keep index 0 and total 0.
  const char* name;
  std::size_t devices;  // probed engine devices
  TuneStage stage;      // the tuner counts positions from 1
  std::string step;
  std::uint32_t index;
  std::uint32_t total;
  std::optional<std::string> device;
  // The expected percent depends on the number of probed devices as well as on the stage: the CPU
  // report is at 25 with no device but at 16 with two, because the device tests still to come take
  // their share of the scale.
  std::uint8_t percent;
};

TEST(TuneProgress, EachReportBecomesOneEventWithItsPercent) {
  // The last case reports position 10 of 2, which would run past the end of the scale. The
  // expected 99 shows the cap, which leaves 100 to the final "done" report.
  const std::vector<ProgressCase> cases = {
      {"devices", 0, {TuneStageKind::devices, "", 0, 0}, "devices", 0, 0, std::nullopt, 0},
      {"cpu without devices", 0, {TuneStageKind::cpu, "", 0, 0}, "cpu", 0, 0, std::nullopt, 25},
      {"cpu with two devices", 2, {TuneStageKind::cpu, "", 0, 0}, "cpu", 0, 0, std::nullopt, 16},
      {"second of three devices",
       3,
       {TuneStageKind::device, "Arc", 2, 3},
       "device",
       1,
       3,
       "Arc",
       28},
      {"first threads step",
       0,
       {TuneStageKind::threads, "", 1, 2},
       "threads",
       0,
       2,
       std::nullopt,
       25},
      {"third ubatch step", 2, {TuneStageKind::ubatch, "", 3, 4}, "ubatch", 2, 4, std::nullopt, 62},
      {"capped below done",
       0,
       {TuneStageKind::threads, "", 10, 2},
       "threads",
       9,
       2,
       std::nullopt,
       99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh state and sink. The percent and the latest progress are carried from
    // report to report, so a shared state would let one case influence the next.
    PerfState state;
    EventSinkSlot events;
    auto sink = std::make_shared<testing::RecordingEventSink>();
    events.install(sink);
    // The device count is handed over as a function, so the test decides how many devices the
    // percents count, whatever hardware the test machine has.
    TuneProgressSink progress(state, events, [&] { return c.devices; });
    progress.on_tune_event(c.stage);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].first, "lorvex://chat-tune-progress");
    const json& p = sink->events[0].second;
    EXPECT_EQ(p["step"], c.step);
    EXPECT_EQ(p["index"], c.index);
    EXPECT_EQ(p["total"], c.total);
    EXPECT_EQ(p["percent"], c.percent);
    EXPECT_EQ(p["engine"], "llama");
    // Only a final report can carry a decode rate. Reports sent while the tuning runs still have
    // the key, with null as its value, so the payload keeps one shape.
    EXPECT_TRUE(p["decodeTps"].is_null());
    if (c.device) {
      EXPECT_EQ(p["device"], *c.device);
    } else {
      EXPECT_TRUE(p["device"].is_null());
    }
    // The latest progress is the record that was sent.
    auto latest = state.tune_progress();
    ASSERT_TRUE(latest.has_value());
    // Comparing whole payloads makes sure that a reader who asks for the latest progress sees the
    // same record as a listener of the event, not merely the same percent.
    EXPECT_EQ(chat_tune_progress_json(*latest), p);
  }
}

TEST(TuneProgress, WaitingKeepsThePercentAndFinalReportsClearTheLatest) {
  // A way for a tuning to end, with the percent its final event must show. Only "done" jumps to
  // 100; "failed" and "cancelled" stay at the last percent reached, here the 25 of the CPU report.
  struct FinalCase {
    std::string step;
    std::optional<std::string> device;
    std::optional<double> decode;
    std::uint8_t percent;
  };
  for (const auto& c : std::vector<FinalCase>{{"done", "Arc", 41.5, 100},
                                              {"failed", std::nullopt, std::nullopt, 25},
                                              {"cancelled", std::nullopt, std::nullopt, 25}}) {
    SCOPED_TRACE(c.step);
    PerfState state;
    EventSinkSlot events;
    auto sink = std::make_shared<testing::RecordingEventSink>();
    events.install(sink);
    // With no devices the CPU report stands at 25. The waiting report must repeat that 25, and an
    // unsuccessful end must still show it, so the displayed progress neither jumps nor falls back
    // while a chat holds up the tuning.
    TuneProgressSink progress(state, events, [] { return std::size_t{0}; });
    progress.on_tune_event({TuneStageKind::cpu, "", 0, 0});
    progress.on_tune_event({TuneStageKind::waiting, "", 0, 0});
    progress.emit_tune_final(c.step, c.device, c.decode);
    ASSERT_EQ(sink->events.size(), 3u);
    EXPECT_EQ(sink->events[1].second["step"], "waiting");
    EXPECT_EQ(sink->events[1].second["percent"], 25);
    const json& final = sink->events[2].second;
    EXPECT_EQ(final["step"], c.step);
    EXPECT_EQ(final["percent"], c.percent);
    // The final report belongs to no numbered step, so its index and total go back to 0.
    EXPECT_EQ(final["index"], 0);
    EXPECT_EQ(final["total"], 0);
    if (c.decode) {
      EXPECT_EQ(final["decodeTps"], *c.decode);
    } else {
      EXPECT_TRUE(final["decodeTps"].is_null());
    }
    // After the final report there is no latest progress any more, so someone asking later does
    // not mistake an ended tuning for a running one.
    EXPECT_FALSE(state.tune_progress().has_value());
    // Keys in ascending order.
    std::vector<std::string> keys;
    for (auto it = final.begin(); it != final.end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // The seven keys are decodeTps, device, engine, index, percent, step and total. They must be
    // present in a final report too, with null where there is no value.
    EXPECT_EQ(keys.size(), 7u);
  }
}

TEST(TuneProgress, CancelledBeforeAnyReportSendsOnlyTheFinalAtZero) {
  PerfState state;
  EventSinkSlot events;
  auto sink = std::make_shared<testing::RecordingEventSink>();
  events.install(sink);
  TuneProgressSink progress(state, events, [] { return std::size_t{0}; });
  // With no earlier report there is no last percent to keep, so the cancelled report starts from 0
  // and is the only event sent.
  progress.emit_tune_final("cancelled", std::nullopt, std::nullopt);
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].second["percent"], 0);
}

// --- the runner pause ----------------------------------------------------------------------------

// Stands in for the runner's yield point: holds (paused flag set) once the pause counter rises.
class HoldingRunner {
 public:
  // The thread is started in the constructor body, after all the members are initialised, so its
  // loop can read the state and the quit flag at once.
  explicit HoldingRunner(std::shared_ptr<rag::RetrievalState> s) : state_(std::move(s)) {
    thread_ = std::thread([this] {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!quit_.load() && std::chrono::steady_clock::now() < deadline) {
        // The flag follows the counter in both directions: it rises within about 5 ms of a pause
        // request and falls again once the counter is back at 0.
        state_->rag_runner_paused.store(state_->probe_busy.load() != 0);
        std::this_thread::sleep_for(5ms);
      }
      // Leaves the state unpaused, however the loop ended.
      state_->rag_runner_paused.store(false);
    });
  }
  ~HoldingRunner() {
    // The quit flag has to be set before the join, or the join would last until the thread's own
    // deadline.
    quit_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<rag::RetrievalState> state_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

TEST(RunnerPause, WaitsForTheRunnerAndReleasesOnEveryPath) {
  // The inputs of the wait and whether it counts as settled. Idle indexing settles without a
  // runner, busy indexing settles only once the runner reports that it holds, and a raised stop
  // ends the wait unsettled.
  struct Case {
    const char* name;
    bool indexing;
    bool runner_holds;
    bool stopped;
    bool settled;
  };
  for (const auto& c :
       std::vector<Case>{{"indexing idle", false, false, false, true},
                         {"runner holds between documents", true, true, false, true},
                         {"stop ends the wait", true, false, true, false}}) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<rag::RetrievalState>();
    std::atomic<bool> indexing{c.indexing};
    std::optional<HoldingRunner> runner;
    if (c.runner_holds) runner.emplace(state);
    {
      RunnerPause pause(
          state, indexing, [&] { return c.stopped; }, 15s);
      // Settled tells only whether the runner is known to hold. The counter is raised in either
      // case, so an unsettled pause still keeps its request up, and the destructor has to take it
      // back in both cases.
      EXPECT_EQ(pause.settled(), c.settled);
      EXPECT_EQ(state->probe_busy.load(), 1u);
    }
    EXPECT_EQ(state->probe_busy.load(), 0u);
  }
  // Indexing that never holds: the wait ends at its bound and the measurement goes on.
  auto state = std::make_shared<rag::RetrievalState>();
  std::atomic<bool> indexing{true};
  {
    // An empty stop function is accepted. Nothing holds and nothing stops here, so the 120 ms
    // bound alone ends the wait.
    RunnerPause pause(state, indexing, {}, 120ms);
    EXPECT_FALSE(pause.settled());
  }
  EXPECT_EQ(state->probe_busy.load(), 0u);
  // An exception unwinding through the guard releases it too.
  try {
    // The stop function answers true at once, so the guard is built without waiting, although
    // indexing counts as running. The exception then leaves the scope and only the destructor can
    // lower the counter.
    RunnerPause pause(state, indexing, [] { return true; });
    throw std::runtime_error("measurement failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(state->probe_busy.load(), 0u);
  // Without a runner nothing is counted.
  RunnerPause none(nullptr, indexing, {});
  // A pause without a retrieval state has no runner that could confirm that it holds, so it is
  // never settled, and its destructor has nothing to lower.
  EXPECT_FALSE(none.settled());
}

// --- the job -------------------------------------------------------------------------------------

// Records events and lets a test act on one (as the page would call a command meanwhile).
class ActingSink final : public AppEventSink {
 public:
  void emit(std::string_view name, json payload) override {
    // The callback runs before the event is recorded and outside the mutex. It can therefore
    // change the application state, such as requesting a cancel, before the sender goes on, and it
    // sees the payload before that is moved into the list.
    if (on_event) on_event(payload);
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), std::move(payload));
  }
  std::function<void(const json&)> on_event;
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

AppState job_app_state(const std::filesystem::path& home) {
  AppStateOptions options;
  // The secrets go into an encrypted file below the test's own home, so the test does not touch
  // the secret store of the user who runs it.
  options.secrets =
      std::make_shared<platform::SecretStore>(platform::open_encrypted_file_backend(home));
  options.config_file_in_use = false;  // nothing read from or saved to config.toml
  return make_app_state(options);
}

// One application with its own home and event recorder. The order of the members matters: the
// application state is built from the path of the home, so the home must be constructed first and
// is destroyed last.
struct JobHarness {
  lorvex::testing::TempDir home;
  AppState app = job_app_state(home.path());
  std::shared_ptr<ActingSink> sink = std::make_shared<ActingSink>();
  JobHarness() { app.events->install(sink); }
  PerfState& perf() { return *app.runtime->perf; }
};

// The tuning waits while a chat runs: while the local chat engine's lock is held (also when the
// engine's slot was made only after the tuning began) or while the vault counts a running chat
// turn; it goes on once neither holds.
TEST(PerfJob, TheTuningWaitsWhileTheChatEngineIsHeldOrAChatTurnRuns) {
  JobHarness h;
  auto runner = std::make_shared<rag::RetrievalState>();
  std::atomic<bool> stop{false};
  // Each reading is stored with a label, so a failed comparison at the end shows which moment gave
  // the wrong answer.
  std::vector<std::pair<std::string, bool>> seen;
  llama::TuneBackend backend;
  backend.list_devices =
      [&](const llama::StopTest&,
          const llama::StopTest& paused) -> std::optional<std::vector<llama::ProbeDevice>> {
    seen.emplace_back("idle", paused());
    {
      // A chat turn takes the engine's lock on another thread.
      auto slot = local_chat_engine_slot(*h.app.runtime);
      std::mutex m;
      std::condition_variable cv;
      bool held = false, release = false;
      // The lock is held by a second thread because the pause test runs on this one, as it would
      // beside a real chat. The condition variable makes sure the lock is really taken before the
      // reading, and released and joined before the next.
      std::thread chat([&] {
        std::lock_guard engine(slot->lock());
        std::unique_lock lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      });
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held; });
      }
      seen.emplace_back("engine lock held", paused());
      {
        std::lock_guard lock(m);
        release = true;
      }
      cv.notify_all();
      chat.join();
    }
    seen.emplace_back("engine lock released", paused());
    // The second reason to wait is independent of the first: the engine's lock is free now, and
    // the counted chat turn alone must hold the tuning back.
    runner->chat_turns_active.fetch_add(1);
    seen.emplace_back("a chat turn runs", paused());
    runner->chat_turns_active.fetch_sub(1);
    seen.emplace_back("the turn ended", paused());
    // The cancel has to be requested inside the run, since a request made before it is cleared at
    // the start. With it set, returning no device list ends the tuning as "cancelled".
    h.perf().chat_tune_cancel_requested = true;
    return std::nullopt;
  };
  ChatTuneTarget target;
  target.model_path = "unused.gguf";
  target.backend = backend;
  target.device_count = [] { return std::size_t{0}; };
  // The precondition of the late slot case: if the slot existed already, the readings would not
  // show that the tuning notices a slot made after its start.
  ASSERT_EQ(h.app.runtime->local_chat_engine, nullptr) << "no chat has made the slot yet";
  const auto end = run_chat_tuning(make_perf_context(h.app), stop, target, runner);
  EXPECT_EQ(end.step, "cancelled");
  const std::vector<std::pair<std::string, bool>> expected = {
      {"idle", false},
      {"engine lock held", true},
      {"engine lock released", false},
      {"a chat turn runs", true},
      {"the turn ended", false},
  };
  EXPECT_EQ(seen, expected);
}

TEST(PerfJob, TheGuardKeepsOneJobAndNeverRunsBesideAProbe) {
  struct Case {
    const char* name;
    bool job_running;
    bool probe_running;
    PerfJobEnd end;
  };
  for (const auto& c :
       std::vector<Case>{{"another job", true, false, PerfJobEnd::busy},
                         {"a probe holds the guard", false, true, PerfJobEnd::gave_up},
                         {"free", false, false, PerfJobEnd::ran}}) {
    SCOPED_TRACE(c.name);
    JobHarness h;
    // Both flags are set by hand and nobody clears them during the run. The case with the probe
    // must therefore use up its whole wait, while the case with another job returns without
    // waiting.
    h.perf().perf_job_running = c.job_running;
    h.perf().gpu_probe_running = c.probe_running;
    int target_asked = 0;
    PerfJobOptions options;
    // The callback runs in the middle of the job, so it can check that the running flag and the
    // start stamp are visible while the job is at work. Returning no target skips the tuning
    // itself.
    options.chat_target = [&](const std::string&) -> std::optional<ChatTuneTarget> {
      ++target_asked;
      EXPECT_TRUE(h.perf().perf_job_running.load());
      EXPECT_TRUE(h.perf().started_at().has_value());
      return std::nullopt;
    };
    // The short bound keeps the case that gives up quick: at a poll of 20 ms it looks at the probe
    // flag a handful of times in 150 ms.
    options.guard_wait = 150ms;
    options.guard_poll = 20ms;
    EXPECT_EQ(run_perf_job(make_perf_context(h.app), "manual", false, options), c.end);
    EXPECT_EQ(target_asked, c.end == PerfJobEnd::ran ? 1 : 0);
    // The flag must end as it began. A job turned away as busy must not clear the flag of the job
    // that owns it, and a job that gave up or ran must not leave its own flag set.
    EXPECT_EQ(h.perf().perf_job_running.load(), c.job_running);
    if (c.end == PerfJobEnd::ran) {
      EXPECT_FALSE(h.perf().started_at().has_value());
      // The job that ran shows itself measuring at its start and no longer at its end.
      ASSERT_EQ(h.sink->events.size(), 2u);
      EXPECT_EQ(h.sink->events[0].first, "lorvex://perf-profile");
      EXPECT_EQ(h.sink->events[0].second["state"], "measuring");
      EXPECT_EQ(h.sink->events[1].first, "lorvex://perf-profile");
      EXPECT_NE(h.sink->events[1].second["state"], "measuring");
    } else {
      // A job that did not pass the guard leaves no trace.
      EXPECT_TRUE(h.sink->events.empty());
    }
  }
}

TEST(PerfJob, AJobWaitingForAProbeRunsOnceTheProbeEnds) {
  JobHarness h;
  h.perf().gpu_probe_running = true;
  std::atomic<bool> asked{false};
  PerfJobOptions options;
  options.chat_target = [&](const std::string&) -> std::optional<ChatTuneTarget> {
    asked = true;
    return std::nullopt;
  };
  // Only the poll is shortened. The wait bound stays at its default of 120 s, so the job passes
  // the guard because the probe ended and not because of a timeout.
  options.guard_poll = 10ms;
  // The probe flag may fall before or after the job first looks at it. Both orders must give the
  // same result, so the test needs no synchronisation between the two threads.
  std::thread probe_end([&] { h.perf().gpu_probe_running = false; });
  EXPECT_EQ(run_perf_job(make_perf_context(h.app), "manual", false, options), PerfJobEnd::ran);
  probe_end.join();
  EXPECT_TRUE(asked.load());
}

TEST(PerfJob, TheRetestTimerRunsOneForcedJobPerProcess) {
  JobHarness h;
  std::mutex mutex;
  std::condition_variable changed;
  int jobs = 0;
  PerfJobOptions options;
  // This runs on the timer's thread, hence the lock around the count. It reaches the mutex, the
  // condition variable and the count by reference, so the test has to stay in scope until the job
  // is over.
  options.chat_target = [&](const std::string&) -> std::optional<ChatTuneTarget> {
    {
      std::lock_guard lock(mutex);
      ++jobs;
    }
    changed.notify_all();
    return std::nullopt;
  };
  // The first value is the delay before the retest, 20 ms instead of 600 s, the second the poll
  // interval, 5 ms instead of 5 s.
  const RetestTiming quick{std::chrono::milliseconds(20), std::chrono::milliseconds(5)};
  ASSERT_TRUE(arm_perf_retest(make_perf_context(h.app), quick, options));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return jobs == 1; }));
  }
  // The armed flag stays set after the job has started. This is what limits the timer to one
  // retest, so a retest that again has low confidence cannot start an endless chain.
  EXPECT_TRUE(h.perf().perf_retest_armed.load());
  // Armed once per process: a second low-confidence result starts nothing.
  EXPECT_FALSE(arm_perf_retest(make_perf_context(h.app), quick, options));
  // The job has ended (its running flag is cleared) and no second one came.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (h.perf().perf_job_running.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(h.perf().perf_job_running.load());
  std::lock_guard lock(mutex);
  EXPECT_EQ(jobs, 1);
}

// Whether a requested job would find work, over a real app home with the machine given by the
// test: only "manual" and "gpu-probe" ask; a missing or stale rerank measurement (with local
// reranking set up) or chat tuning (with a chat model to tune) is due, a valid one is not.
TEST(PerfJob, AJobIsRequestedOnlyWhenAMeasurementIsMissingOrStale) {
  testing::HeadlessDriver driver;
  // Fixed facts make the comparison independent of the machine that runs the test. Only the name
  // of the operating system is the real one.
  profile::HardwareFacts facts;
  facts.os = std::string(engine::current_os_name());
  facts.arch = "x86_64";
  facts.cpu_brand = "Test CPU";
  facts.physical_cores = 4;
  facts.logical_cores = 8;
  facts.total_memory_mb = 16384;
  auto config = load_config_for_command(true);
  ASSERT_TRUE(config.has_value());
  // The key is worked out from the same configuration that the due check will load, so a
  // measurement stored with these values matches the current setup. Fixed values would go stale
  // with the settings or the machine.
  const auto key = engine::rerank_bench_key(*config, false,
                                            engine::plan_embedding_resources(*config).max_threads);
  profile::Profile valid;
  valid.version = 1;
  valid.facts = facts;
  valid.rerank = profile::RerankBench{key.device, key.weights, key.ort_version, 30,
                                      200,        key.threads, 1700000000,      false};
  // The two stale profiles each differ from the valid one in a single point: 8192 MB of memory
  // instead of 16384, or one rerank thread more than the plan. Each case therefore shows that this
  // one difference is enough.
  profile::Profile memory_moved = valid;
  memory_moved.facts.total_memory_mb = 8192;
  profile::Profile other_plan = valid;
  other_plan.rerank->rerank_threads = key.threads + 1;
  struct Case {
    const char* name;
    std::string trigger;
    bool rerank;
    bool chat;
    std::optional<profile::Profile> stored;
    bool due;
  };
  // The last case keeps the valid rerank measurement but has no chat engine section, and local
  // reranking is off, so the missing tuning alone makes the job due. The two cases with the
  // triggers "engine" and "rerank" have both kinds of work open and must still answer no.
  const std::vector<Case> cases = {
      {"nothing set up", "manual", false, false, std::nullopt, false},
      {"reranking, nothing stored", "manual", true, false, std::nullopt, true},
      {"reranking, a valid measurement", "manual", true, false, valid, false},
      {"reranking, the memory moved", "manual", true, false, memory_moved, true},
      {"reranking, another plan", "gpu-probe", true, false, other_plan, true},
      {"an engine change asks nothing", "engine", true, true, std::nullopt, false},
      {"a rerank change asks nothing", "rerank", true, true, std::nullopt, false},
      {"a chat model, never tuned", "gpu-probe", false, true, valid, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same configuration object serves all the cases, so the profile of the previous case is
    // removed before the next one is written.
    config->performance.hardware_profile.clear();
    engine::write_hardware_profile(config->performance.hardware_profile, c.stored);
    ASSERT_TRUE(config::save_global_config(*config).has_value());
    PerfJobOptions options;
    // The due check gets its machine, its reranker and its chat model from these three functions,
    // while the stored profile comes from the saved configuration file. That is why each case
    // saves before it asks.
    options.facts = [facts] { return facts; };
    options.rerank_possible = [&c](const config::GlobalConfig&) { return c.rerank; };
    options.chat_target = [&c](const std::string&) -> std::optional<ChatTuneTarget> {
      if (!c.chat) return std::nullopt;
      ChatTuneTarget t;
      // A digest is enough here: the check compares the target with the stored tuning and runs no
      // tuning.
      t.model_digest = "digest";
      return t;
    };
    EXPECT_EQ(perf_job_due(make_perf_context(driver.state()), c.trigger, options), c.due);
  }
}

class RealTuning : public llama::test::TinyModels {
 protected:
  ChatTuneTarget target(const std::filesystem::path& model) {
    ChatTuneTarget t;
    t.model_path = model;
    t.model_digest = "digest";
    t.probe_executable = llama::test::probe_child_for_tests();
    // Thread candidates around two threads, within the processors this test may use.
    t.default_threads = 2;
    t.logical_processors = static_cast<std::uint32_t>(lorvex::testing::runnable_threads(4));
    // No devices are counted, so the percents do not vary with the graphics hardware of the test
    // machine and the CPU baseline is at 25.
    t.device_count = [] { return std::size_t{0}; };
    return t;
  }
};

TEST_F(RealTuning, ProgressEventsInOrderThenDoneAndThePauseReleased) {
  JobHarness h;
  auto runner = std::make_shared<rag::RetrievalState>();
  std::atomic<bool> indexing{false};
  std::vector<std::uint32_t> paused_at_event;
  // The counter is read at the moment an event is sent, while the tuning is still in progress.
  // Reading it after the return would show only the release.
  h.sink->on_event = [&](const json&) { paused_at_event.push_back(runner->probe_busy.load()); };
  std::atomic<bool> stop{false};
  h.perf().chat_tune_cancel_requested = true;  // left over from an earlier cancel: cleared
  auto end = run_chat_tuning(make_perf_context(h.app), stop, target(TinyModels::model()), runner);
  ASSERT_EQ(end.step, "done") << end.error;
  ASSERT_TRUE(end.bench.has_value());
  EXPECT_GT(end.bench->decode_tps, 0);
  ASSERT_GE(h.sink->events.size(), 3u);
  int last_percent = -1;
  // The last event is left out because it is the final report, with rules of its own. The others
  // must not go backwards and must stay below 100.
  for (std::size_t i = 0; i + 1 < h.sink->events.size(); ++i) {
    const json& p = h.sink->events[i].second;
    EXPECT_EQ(h.sink->events[i].first, "lorvex://chat-tune-progress");
    EXPECT_NE(p["step"], "done");
    EXPECT_GE(p["percent"].get<int>(), last_percent) << p.dump();
    EXPECT_LE(p["percent"].get<int>(), 99);
    last_percent = p["percent"].get<int>();
  }
  // Detecting devices, the CPU baseline (which also times the default thread count), one report
  // per further thread candidate, then the final report.
  const auto tuned = target(TinyModels::model());
  const auto candidates =
      profile::llama_thread_candidates(tuned.default_threads, tuned.logical_processors);
  std::vector<std::string> steps;
  for (const auto& [name, p] : h.sink->events) steps.push_back(p["step"]);
  // The expected list is built from the candidates because their number depends on the processors
  // available. If they were 1, 2 and 4 with a default of 2, two "threads" steps would be expected,
  // as the baseline has already timed 2.
  std::vector<std::string> expected = {"devices", "cpu"};
  expected.insert(expected.end(),
                  static_cast<std::size_t>(
                      std::count_if(candidates.begin(), candidates.end(),
                                    [&](std::uint32_t n) { return n != tuned.default_threads; })),
                  "threads");
  expected.push_back("done");
  EXPECT_EQ(steps, expected);
  const json& final = h.sink->events.back().second;
  EXPECT_EQ(final["step"], "done");
  EXPECT_EQ(final["percent"], 100);
  EXPECT_TRUE(final["device"].is_null());  // the CPU is not among tested GPUs
  EXPECT_DOUBLE_EQ(final["decodeTps"].get<double>(), end.bench->decode_tps);
  // The runner was paused for every report and released afterwards.
  for (auto count : paused_at_event) EXPECT_EQ(count, 1u);
  EXPECT_EQ(runner->probe_busy.load(), 0u);
  EXPECT_FALSE(h.perf().tune_progress().has_value());
}

TEST_F(RealTuning, CancelAndFailureEndWithTheirFinalEventAndReleaseThePause) {
  struct Case {
    const char* name;
    bool missing_model;
    bool cancel_at_cpu;
    std::string step;
  };
  lorvex::testing::TempDir dir;
  for (const auto& c : std::vector<Case>{{"cancel during the baseline", false, true, "cancelled"},
                                         {"model file missing", true, false, "failed"}}) {
    SCOPED_TRACE(c.name);
    JobHarness h;
    auto runner = std::make_shared<rag::RetrievalState>();
    h.sink->on_event = [&](const json& p) {
      // The cancel is requested from within the delivery of the CPU event, at a known point of the
      // run, so the result does not depend on timing.
      if (c.cancel_at_cpu && p["step"] == "cpu") h.perf().chat_tune_cancel_requested = true;
    };
    std::atomic<bool> stop{false};
    // The missing file fails only when the real probe child tries to use it. The run must turn
    // that into a "failed" end with an error code instead of a result.
    const auto model = c.missing_model ? dir.path() / "absent.gguf" : TinyModels::model();
    auto end = run_chat_tuning(make_perf_context(h.app), stop, target(model), runner);
    EXPECT_EQ(end.step, c.step);
    EXPECT_FALSE(end.bench.has_value());
    if (c.step == "failed") {
      EXPECT_FALSE(end.error.empty());
    }
    ASSERT_FALSE(h.sink->events.empty());
    const json& final = h.sink->events.back().second;
    EXPECT_EQ(final["step"], c.step);
    EXPECT_TRUE(final["decodeTps"].is_null());
    if (c.cancel_at_cpu) {
      EXPECT_EQ(final["percent"], 25);  // the last percent, the CPU baseline's
    }
    EXPECT_EQ(runner->probe_busy.load(), 0u);
    EXPECT_FALSE(h.perf().tune_progress().has_value());
  }
}

TEST_F(RealTuning, TheJobStoresTheTuningAndTunesAgainOnlyWhenDueOrAsked) {
  testing::HeadlessDriver driver;  // its own app home; config.toml is read and saved
  const auto context = make_perf_context(driver.state());
  auto& perf = *driver.state().runtime->perf;
  PerfJobOptions options;
  options.chat_target = [this](const std::string&) {
    return std::optional<ChatTuneTarget>(target(TinyModels::model()));
  };
  struct Case {
    const char* name;
    bool retune_requested;
    bool tunes;
  };
  // The cases build on each other in this order: the first stores the tuning that the second finds
  // valid and the third replaces on request. They share one driver, and so one configuration file.
  const std::vector<Case> cases = {
      {"nothing stored yet", false, true},
      {"stored tuning still valid", false, false},
      {"a retune was asked for", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver.clear_events();
    perf.chat_retune_requested = c.retune_requested;
    EXPECT_EQ(run_perf_job(context, "chat", false, options), PerfJobEnd::ran);
    // The job uses up the request, so asking once leads to one new tuning and the next job goes
    // back to the due check.
    EXPECT_FALSE(perf.chat_retune_requested.load());
    const auto events = driver.events_named("lorvex://chat-tune-progress");
    EXPECT_EQ(!events.empty(), c.tunes);
    if (c.tunes) {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().payload["step"], "done");
    }
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    auto stored = engine::read_performance_profile(config->performance.hardware_profile);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->version, 1u);
    ASSERT_TRUE(stored->llama.has_value());
    EXPECT_EQ(stored->llama->model_sha, "digest");
    // The stored profile never carries a chat section, since storing drops it; the tuning is kept
    // in the llama section alone.
    EXPECT_FALSE(stored->chat.has_value());
  }
}

// The job's events in order: the profile (measuring) first, the tuning's progress, the profile
// (no longer measuring) last.
TEST_F(RealTuning, TheJobShowsItselfMeasuringAroundTheTuningsProgress) {
  testing::HeadlessDriver driver;
  PerfJobOptions options;
  options.chat_target = [this](const std::string&) {
    return std::optional<ChatTuneTarget>(target(TinyModels::model()));
  };
  ASSERT_EQ(run_perf_job(make_perf_context(driver.state()), "chat", false, options),
            PerfJobEnd::ran);
  std::vector<std::string> order;
  std::vector<json> profiles;
  for (const auto& e : driver.events()) {
    if (e.name == "lorvex://perf-profile") {
      order.push_back("profile");
      profiles.push_back(e.payload);
    } else if (e.name == "lorvex://chat-tune-progress") {
      // A run of progress events is recorded as one entry, because their number depends on the
      // thread candidates. A profile event in the middle of the tuning would still split the run
      // and fail the comparison.
      if (order.empty() || order.back() != "progress") order.push_back("progress");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"profile", "progress", "profile"}));
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0]["state"], "measuring");
  EXPECT_NE(profiles[1]["state"], "measuring");
  // The stored tuning shows in the closing profile.
  EXPECT_FALSE(profiles[1]["effective"]["chat"]["measuredAt"].is_null());
}

// The retrieval stage times the real tiny reranker (installed in the home's catalogue with a
// calibrated threshold) while the open vault's indexing holds, stores the result for this machine
// and does not measure again while it still holds; without a reranker it records why, and a
// stop stores nothing.
class RerankMeasurement : public ::testing::Test {
 protected:
  void SetUp() override {
    // The measurement needs the ONNX Runtime library and a model built by a Python script. Where
    // either is missing the test is skipped, as its absence says nothing about the job.
    if (auto missing = embedding::test::onnx_runtime_missing(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    if (!embedding::test::run_model_script(models_.path(), embedding::test::kRerankModelScript)) {
      GTEST_SKIP() << "python3-onnx could not build the test models";
    }
  }
  // The catalogue slots outlive a single test, so they are emptied here; the entry for the tiny
  // reranker would otherwise stay visible to later tests.
  void TearDown() override { catalog::clear_catalog_slots(); }

  void use_reranker(const std::filesystem::path& home, bool installed) {
    // A failed assertion inside a helper returns only from that helper. The wrapper passes the
    // failure on, so the configuration is not saved for a model that could not be listed.
    ASSERT_NO_FATAL_FAILURE(testing::list_home_model(
        home, models_.path() / "rr-good", testing::tiny_reranker_entry(), installed, 0.1));
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    config->rerank.enabled = true;
    config->rerank.model = "rr-good";
    config->embedding.local.weights = "fp32";
    ASSERT_TRUE(config::save_global_config(*config).has_value());
  }

  lorvex::testing::TempDir models_;
  lorvex::testing::TempDir homes_;
};

TEST_F(RerankMeasurement, TheJobTimesTheRerankerAndStoresTheResult) {
  enum class Expect { measured, failure, nothing };
  struct Case {
    const char* name;
    bool installed;
    bool force_possible;  // measure even though local reranking is not set up
    bool stop;
    Expect expect;
  };
  // The second case forces the measurement although no reranker is installed. Without the override
  // the job would skip the stage, as the third case shows, and there would be no failure to store.
  const std::vector<Case> cases = {
      {"measured", true, false, false, Expect::measured},
      {"no reranker to time", false, true, false, Expect::failure},
      {"local reranking not set up", false, false, false, Expect::nothing},
      {"stopped", true, false, true, Expect::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeadlessDriver driver(testing::HeadlessDriver::Options{homes_.path() / c.name});
    ASSERT_NO_FATAL_FAILURE(use_reranker(driver.home(), c.installed));
    // A vault of this test's own (no runtime runs for it): the job pauses its indexing.
    auto vault = maintenance::create_vault(driver.home() / "library" / "main.vault");
    ASSERT_TRUE(vault.has_value());
    // This must be the same state the job reaches through the vault in its context, since the test
    // reads the pause counter from it.
    auto runner = rag::retrieval_state_for(*vault);
    RuntimeServices& rt = *driver.state().runtime;
    std::vector<std::uint32_t> paused_while_timed;
    PerfJobOptions options;
    options.chat_target = [](const std::string&) { return std::optional<ChatTuneTarget>(); };
    if (c.force_possible)
      options.rerank_possible = [](const config::GlobalConfig&) { return true; };
    // The clock serves as a probe: each reading notes the pause counter, so the list shows whether
    // anything was timed at all and whether the indexing was held at every reading.
    options.bench_clock.now = [&] {
      paused_while_timed.push_back(runner->probe_busy.load());
      return std::chrono::steady_clock::now();
    };
    if (c.stop) {
      // The job takes its stop flag from the runtime services, so a flag that is already raised
      // stands in for a runtime being shut down. It is replaced under the mutex that guards the
      // pointer.
      std::lock_guard lock(rt.rag_runner_stop_mutex);
      rt.rag_runner_stop = std::make_shared<std::atomic<bool>>(true);
    }
    auto context = make_perf_context(driver.state());
    // The context holds the vault weakly, so the result of the creation above must stay in scope
    // until the job has ended.
    context.vault = *vault;
    driver.clear_events();
    ASSERT_EQ(run_perf_job(context, "gpu-probe", false, options), PerfJobEnd::ran);
    EXPECT_EQ(runner->probe_busy.load(), 0u) << "the pause outlived the measurement";
    const std::string text = config::load_global_config()->performance.hardware_profile;
    const auto stored = engine::read_performance_profile(text);
    switch (c.expect) {
      case Expect::nothing:
        EXPECT_EQ(text, "");
        break;
      case Expect::failure:
        ASSERT_TRUE(stored.has_value()) << text;
        EXPECT_FALSE(stored->rerank.has_value());
        EXPECT_EQ(stored->last_failure, std::optional<std::string>("RAG_MODEL_NOT_READY"));
        break;
      case Expect::measured: {
        ASSERT_TRUE(stored.has_value()) << text;
        ASSERT_TRUE(stored->rerank.has_value());
        EXPECT_GT(stored->rerank->ms_per_pair_ref, 0);
        EXPECT_EQ(stored->rerank->weights, "fp32");
        EXPECT_EQ(stored->rerank->device, "cpu");
        // The thread count belongs to what makes a measurement valid, so the stored number must
        // equal the current plan's, or the second job below would measure again.
        EXPECT_EQ(stored->rerank->rerank_threads,
                  engine::plan_embedding_resources(*config::load_global_config()).max_threads);
        EXPECT_GT(stored->rerank->tested_at, 0);
        EXPECT_FALSE(stored->last_failure.has_value());
        // No facts function is given in the options, so the job probes the real machine; the
        // expected value is built in the same way.
        EXPECT_EQ(stored->facts, engine::build_hardware_facts(engine::probe_hardware()));
        ASSERT_FALSE(paused_while_timed.empty());
        for (auto held : paused_while_timed) EXPECT_EQ(held, 1u);
        const auto profiles = driver.events_named("lorvex://perf-profile");
        ASSERT_EQ(profiles.size(), 2u);
        EXPECT_EQ(profiles.back().payload["state"], "ready");
        EXPECT_EQ(profiles.back().payload["source"], "probe");
        // Still valid for this machine and setup: a second job measures nothing.
        paused_while_timed.clear();
        ASSERT_EQ(run_perf_job(context, "gpu-probe", false, options), PerfJobEnd::ran);
        EXPECT_TRUE(paused_while_timed.empty());
        EXPECT_EQ(config::load_global_config()->performance.hardware_profile, text);
        break;
      }
    }
    {
      std::lock_guard lock(rt.rag_runner_stop_mutex);
      rt.rag_runner_stop = std::make_shared<std::atomic<bool>>(false);
    }
  }
}

}  // namespace
}  // namespace lorvex::gui
