// GPU probe runs: the run record and its step rules, the start refusals, a run on this machine
// (no GPU runtime: it fails with RAG_GPU_ENGINE_MISSING and stores nothing), the merge and the
// device choice driven through a fake adapter list and engine benchmark, the pause released on
// the error path, and the chat benchmark over the real probe child: a CPU baseline with an
// adapter no engine device matches, and a cancel that kills the child in mid-measurement.
#include "gui/perf/gpu_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "gui/command_error.h"
#include "gui/rag_status.h"
#include "infra/testing/llama_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::BenchmarkModelKind;
using engine::BenchmarkRecord;
using nlohmann::json;

// Keeps the payloads in arrival order behind a mutex, because several threads may report into one
// run at the same time.
class ProbeEventSink final : public AppEventSink {
 public:
  void emit(std::string_view name, json payload) override {
    // The hook runs before the mutex is taken, so it may call payloads() itself; std::mutex is not
    // recursive and would deadlock otherwise. The event in hand is not in the list yet at that
    // point.
    if (on_event) on_event(payload);
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), std::move(payload));
  }
  // Returns copies made under the lock, so a test can index and compare them while later events
  // are still being added.
  std::vector<json> payloads() {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const auto& [n, p] : events) out.push_back(p);
    return out;
  }
  std::function<void(const json&)> on_event;
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

// One application state per test, with its own home directory and event sink. Members are
// destroyed in reverse order, so `app`, whose secret store was opened on the path of `home`, goes
// before `home` does.
struct ProbeHarness {
  lorvex::testing::TempDir home;
  AppState app;
  std::shared_ptr<ProbeEventSink> sink = std::make_shared<ProbeEventSink>();
  int perf_jobs_requested = 0;
  ProbeHarness() {
    AppStateOptions options;
    options.secrets =
        std::make_shared<platform::SecretStore>(platform::open_encrypted_file_backend(home.path()));
    options.config_file_in_use = false;  // the run's own copy; nothing saved
    app = make_app_state(options);
    // The sink can only be installed once make_app_state has created `events`, and it has to be
    // there before a run starts, or the first event would not be recorded.
    app.events->install(sink);
  }
  // Builds a new context on each call. Tests mix contexts from separate calls freely because the
  // run itself lives in the state that `app` holds, not in the context.
  PerfContext context() const { return make_perf_context(app); }
  PerfState& perf() { return *app.runtime->perf; }
  // Swaps only the performance job request for a counter, so no real job starts when a run ends.
  // The lambda holds `this`, so the environment must not outlive the harness.
  GpuProbeEnvironment recorded(GpuProbeEnvironment env) {
    env.request_perf_job = [this](const PerfContext&) { ++perf_jobs_requested; };
    return env;
  }
};

config::GlobalConfig default_config() {
  auto config = load_config_for_command(false);
  // EXPECT rather than ASSERT, since ASSERT needs a function returning void. A failed load
  // therefore marks the test failed and goes on with a default-built configuration.
  EXPECT_TRUE(config.has_value());
  return config ? *config : config::GlobalConfig{};
}

engine::GpuAdapter adapter(std::string id, std::string name, std::uint64_t mb) {
  engine::GpuAdapter a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.vendor = "NVIDIA";
  a.dedicated_mb = mb;
  // Follows the 1 GiB rule of the adapter list: 512 MB gives an integrated adapter, 8192 MB a
  // discrete one.
  a.kind = mb < 1024 ? engine::GpuAdapterKind::integrated : engine::GpuAdapterKind::discrete;
  return a;
}

TEST(GpuProbe, NothingIsStoredOrReportedBeforeTheFirstRun) {
  ProbeHarness h;
  EXPECT_FALSE(gpu_probe_snapshot(h.perf()).has_value());
  // Without a stored run there is nothing to report into, so both calls are dropped: no event goes
  // out and no run record comes into being.
  emit_gpu_probe_step(h.context(), GpuProbeStep{});
  emit_gpu_probe_record(h.context(), BenchmarkRecord{});
  EXPECT_TRUE(h.sink->payloads().empty());
  EXPECT_FALSE(gpu_probe_snapshot(h.perf()).has_value());
}

TEST(GpuProbe, AStartIsRefusedBesideARunOrAJob) {
  struct Case {
    const char* name;
    bool job;
    bool probe;
    bool busy;
  };
  for (const auto& c : std::vector<Case>{{"performance job", true, false, true},
                                         {"another run", false, true, true},
                                         {"free", false, false, false}}) {
    SCOPED_TRACE(c.name);
    ProbeHarness h;
    // The flags are set by hand, so each kind of refusal is reached without a job or a run
    // actually working.
    h.perf().perf_job_running = c.job;
    h.perf().gpu_probe_running = c.probe;
    auto started = start_gpu_probe_run(h.context(), default_config(), {"a", "b"}, "manual");
    EXPECT_EQ(std::holds_alternative<GpuProbeBusy>(started), c.busy);
    // A refused start must leave no trace: neither an event nor a stored run.
    if (c.busy) {
      EXPECT_TRUE(h.sink->payloads().empty());
      EXPECT_FALSE(gpu_probe_snapshot(h.perf()).has_value());
      continue;
    }
    // An accepted start leaves the flag set, and run_gpu_probe clears it at the end. Nobody
    // executes the run here, so the second start below meets a run that is still active.
    EXPECT_TRUE(h.perf().gpu_probe_running.load());
    auto events = h.sink->payloads();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["state"], "running");
    EXPECT_EQ(events[0]["trigger"], "manual");
    EXPECT_EQ(events[0]["deviceIds"], json::array({"a", "b"}));
    EXPECT_EQ(events[0]["runId"].get<std::string>().size(), 36u);
    // A second start while this one runs is refused and leaves the run as it is.
    EXPECT_TRUE(std::holds_alternative<GpuProbeBusy>(
        start_gpu_probe_run(h.context(), default_config(), {}, "manual")));
    EXPECT_EQ(gpu_probe_snapshot(h.perf())->run_id, events[0]["runId"]);
  }
}

TEST(GpuProbe, AStepWithTheSameTripleIsReplacedOthersAppended) {
  ProbeHarness h;
  ASSERT_TRUE(std::holds_alternative<GpuProbeRunContext>(
      start_gpu_probe_run(h.context(), default_config(), {"a"}, "manual")));
  const auto e = BenchmarkModelKind::embedding;
  struct Report {
    GpuProbeStep step;
    std::size_t steps_after;
  };
  // A step is identified by device, model and step kind. The second report repeats the first
  // triple, so the count stays at 1 and only the state changes. The others differ in one part
  // each: no device gives 2, another model gives 3, another step kind gives 4.
  const std::vector<Report> reports = {
      {{"a", e, ProbeStepKind::load, ProbeStepState::running, {}}, 1},
      {{"a", e, ProbeStepKind::load, ProbeStepState::done, {}}, 1},
      {{std::nullopt, e, ProbeStepKind::load, ProbeStepState::running, {}}, 2},
      {{"a", BenchmarkModelKind::reranker, ProbeStepKind::load, ProbeStepState::running, {}}, 3},
      {{"a", e, ProbeStepKind::throughput, ProbeStepState::done, std::nan("")}, 4},
  };
  for (const auto& r : reports) {
    emit_gpu_probe_step(h.context(), r.step);
    EXPECT_EQ(gpu_probe_snapshot(h.perf())->steps.size(), r.steps_after);
  }
  // Each event carries the whole run record, so the last payload alone shows all the steps in
  // order of first report.
  const json last = h.sink->payloads().back();
  EXPECT_EQ(last["steps"][0]["state"], "done");  // replaced in place
  EXPECT_TRUE(last["steps"][1]["deviceId"].is_null());
  EXPECT_TRUE(last["steps"][3]["value"].is_null());  // not a finite number
}

TEST(GpuProbe, OnThisMachineARunReportsNoGpuEngineAndStoresNothing) {
  ProbeHarness h;
  auto runner = std::make_shared<rag::RetrievalState>();
  auto env = h.recorded(system_gpu_probe_environment());
  // The rest only holds without a GPU runtime. Stopping here keeps a machine that has one from
  // running the real benchmark inside this test.
  ASSERT_FALSE(env.gpu_runtime_available());
  auto config = default_config();
  const std::string cache_before = config.performance.gpu_benchmark_cache;
  auto started = start_gpu_probe_run(h.context(), config, {"10de:2684:00000000:a1"}, "manual");
  ASSERT_TRUE(std::holds_alternative<GpuProbeRunContext>(started));
  auto out = run_gpu_probe(h.context(), runner, std::get<GpuProbeRunContext>(started), env);
  auto snap = gpu_probe_snapshot(h.perf());
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->state, "failed");
  EXPECT_EQ(snap->error_code, "RAG_GPU_ENGINE_MISSING");
  // The run's error text is the same message the commands give for this code, so the two must not
  // drift apart.
  EXPECT_EQ(snap->error, rag_command_error("RAG_GPU_ENGINE_MISSING", false).message);
  EXPECT_FALSE(snap->error.empty());
  EXPECT_TRUE(snap->steps.empty());
  EXPECT_TRUE(snap->records.empty());
  // The returned configuration is the one to keep, so an untouched cache here means that the
  // failed run merged nothing.
  EXPECT_EQ(out.performance.gpu_benchmark_cache, cache_before);
  EXPECT_FALSE(h.perf().gpu_probe_running.load());
  // The pause count must be back at zero after a failure too; a count left above zero would keep
  // indexing paused.
  EXPECT_EQ(runner->probe_busy.load(), 0u);
  // The performance job is requested after a failed run as well, and exactly once.
  EXPECT_EQ(h.perf_jobs_requested, 1);
  EXPECT_EQ(h.sink->payloads().back()["state"], "failed");
}

// A fake GPU: two adapters and an engine benchmark that reports the steps a real one would and
// appends one embedding record per adapter.
struct FakeGpu {
  std::vector<engine::GpuAdapter> adapters = {adapter("10de:0001:00000000:a1", "Fast", 8192),
                                              adapter("10de:0002:00000000:a1", "Faster", 8192)};
  // Both speeds are far above the processor's 10 that the benchmark below reports (3 and 4.5
  // times), so both adapters are accepted and the choice rests on speed alone: 45 wins over 30.
  std::map<std::string, double> gpu_cps = {{"10de:0001:00000000:a1", 30},
                                           {"10de:0002:00000000:a1", 45}};
  // When set, the benchmark returns this code after its processor step and before any adapter
  // record.
  std::optional<std::string> error;
  // The runner's pause count as seen inside the benchmark, with one entry per benchmark call. It
  // shows both that indexing was paused and how often the benchmark ran.
  std::vector<std::uint32_t> paused_during;

  // The lambdas hold `this`, so the fake must outlive the environment, while the runner is shared.
  // The two rerank members stay empty; the test of the rerank stage fills them in.
  GpuProbeEnvironment env(const std::shared_ptr<rag::RetrievalState>& runner) {
    GpuProbeEnvironment env;
    env.gpu_runtime_available = [] { return true; };
    env.list_adapters = [this] { return adapters; };
    env.embedding_benchmark =
        [this, runner](const PerfContext& context, const std::vector<std::string>& ids,
                       const std::vector<engine::GpuAdapter>&, const std::atomic<bool>&,
                       std::vector<BenchmarkRecord>& records) -> std::expected<bool, std::string> {
      paused_during.push_back(runner->probe_busy.load());
      emit_gpu_probe_step(context, {std::nullopt, BenchmarkModelKind::embedding,
                                    ProbeStepKind::cpu_baseline, ProbeStepState::done, 10.0});
      if (error) return std::unexpected(*error);
      // The benchmark is not handed the run's configuration, so the model id is resolved from a
      // freshly loaded one.
      const auto config = load_config_for_command(false);
      for (const auto& id : ids) {
        BenchmarkRecord r;
        r.key = engine::ort_version_label();
        r.model = BenchmarkModelKind::embedding;
        r.model_id = engine::resolved_model_ids(*config).embedding;
        r.device_id = id;
        r.weights = "int8";
        r.cpu_cps = 10;
        r.gpu_cps = gpu_cps[id];
        r.min_cosine = 0.999f;
        r.enabled = true;
        r.tested_at = unix_now_seconds();
        // A record goes two ways: emitting it puts it into the run record that the events show,
        // and appending it to `records` hands it to the run for the merge and the device choice.
        // Leaving out either one makes the two disagree.
        emit_gpu_probe_record(context, r);
        records.push_back(r);
      }
      // False means the stage was not cancelled, so the run goes on to its next stage.
      return false;
    };
    // No chat target skips the chat stage, so no child program is started.
    env.chat_target = [] { return std::nullopt; };
    return env;
  }
};

TEST(GpuProbe, RecordsAreMergedAndTheFastestAcceptedAdapterChosenWhenAutomatic) {
  struct Case {
    const char* name;
    std::string accelerator;
    std::vector<std::string> ids;
    std::string chosen;
  };
  // With two adapters the automatic choice is the second, at 45 against 30. With the accelerator
  // pinned to the processor the same records are stored, but the device id stays empty. With one
  // adapter the slower one wins for want of a rival.
  const std::vector<Case> cases = {
      {"automatic picks the fastest",
       "auto",
       {"10de:0001:00000000:a1", "10de:0002:00000000:a1"},
       "10de:0002:00000000:a1"},
      {"pinned to the processor keeps the key",
       "cpu",
       {"10de:0001:00000000:a1", "10de:0002:00000000:a1"},
       ""},
      {"one adapter", "auto", {"10de:0001:00000000:a1"}, "10de:0001:00000000:a1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeHarness h;
    auto runner = std::make_shared<rag::RetrievalState>();
    FakeGpu gpu;
    auto config = default_config();
    config.performance.accelerator = c.accelerator;
    auto started = start_gpu_probe_run(h.context(), config, c.ids, "manual");
    ASSERT_TRUE(std::holds_alternative<GpuProbeRunContext>(started));
    auto out = run_gpu_probe(h.context(), runner, std::get<GpuProbeRunContext>(started),
                             h.recorded(gpu.env(runner)));
    EXPECT_EQ(out.performance.gpu_device_id, c.chosen);
    auto cached = engine::parse_benchmark_records(out.performance.gpu_benchmark_cache);
    ASSERT_TRUE(cached.has_value());
    // ASSERT, because the loop below indexes the cache by position. The records are expected in
    // the order the adapters were requested.
    ASSERT_EQ(cached->size(), c.ids.size());
    for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ((*cached)[i].device_id, c.ids[i]);
    auto snap = gpu_probe_snapshot(h.perf());
    EXPECT_EQ(snap->state, "done");
    EXPECT_EQ(snap->records.size(), c.ids.size());
    // One call covers all the adapters of a run, and the pause is held exactly once while it
    // works.
    EXPECT_EQ(gpu.paused_during, std::vector<std::uint32_t>{1});
    EXPECT_EQ(runner->probe_busy.load(), 0u);
    EXPECT_FALSE(h.perf().gpu_probe_running.load());
  }
}

TEST(GpuProbe, AFailedRunDropsItsRecordsAndReleasesThePause) {
  struct Case {
    const char* name;
    std::string trigger;
    std::size_t cached;  // an automatic run remembers the failure per adapter
  };
  for (const auto& c : std::vector<Case>{{"manual", "manual", 0}, {"automatic", "auto", 2}}) {
    SCOPED_TRACE(c.name);
    ProbeHarness h;
    auto runner = std::make_shared<rag::RetrievalState>();
    FakeGpu gpu;
    gpu.error = "RAG_MODEL_LOAD_FAILED";
    auto started =
        start_gpu_probe_run(h.context(), default_config(),
                            {"10de:0001:00000000:a1", "10de:0002:00000000:a1"}, c.trigger);
    auto out = run_gpu_probe(h.context(), runner, std::get<GpuProbeRunContext>(started),
                             h.recorded(gpu.env(runner)));
    auto snap = gpu_probe_snapshot(h.perf());
    EXPECT_EQ(snap->state, "failed");
    EXPECT_EQ(snap->error_code, "RAG_MODEL_LOAD_FAILED");
    // The run record shows no records for either trigger, even when the automatic run writes
    // failure records into the cache.
    EXPECT_TRUE(snap->records.empty());
    auto cached = engine::parse_benchmark_records(out.performance.gpu_benchmark_cache);
    // A cache that does not parse counts as zero, the same as an empty list, so the manual case
    // does not depend on what an unwritten cache looks like.
    EXPECT_EQ(cached ? cached->size() : 0u, c.cached);
    if (cached) {
      for (const auto& r : *cached) {
        EXPECT_EQ(r.reason, "RAG_MODEL_LOAD_FAILED");
        EXPECT_FALSE(r.enabled);
      }
    }
    // The failure records are not enabled, so the automatic choice finds nothing to pick and the
    // device id stays as it was.
    EXPECT_EQ(out.performance.gpu_device_id, "");
    EXPECT_EQ(runner->probe_busy.load(), 0u);
    EXPECT_FALSE(h.perf().gpu_probe_running.load());
  }
}

// The rerank stage between the embedding and the chat stage, through the fake GPU: measured
// records join the run, a failed benchmark leaves one RAG_MODEL_LOAD_FAILED record per adapter
// and the run goes on, a cancel ends the run before the chat stage, and without reranking (or a
// verified rerank model) nothing of the stage happens.
TEST(GpuProbe, TheRerankStageRunsBetweenEmbeddingAndChat) {
  enum class Bench { measured, failed, cancelled };
  struct Case {
    const char* name;
    bool rerank_enabled;
    bool model_verified;
    Bench bench;
    std::string state;
    int rerank_runs;
    int chat_asked;
    std::vector<std::string> rerank_reasons;  // of the reranker records, in adapter order
  };
  const std::vector<Case> cases = {
      {"measured", true, true, Bench::measured, "done", 1, 1, {"", ""}},
      {"benchmark failed",
       true,
       true,
       Bench::failed,
       "done",
       1,
       1,
       {"RAG_MODEL_LOAD_FAILED", "RAG_MODEL_LOAD_FAILED"}},
      {"cancelled", true, true, Bench::cancelled, "cancelled", 1, 0, {}},
      {"reranking off", false, true, Bench::measured, "done", 0, 1, {}},
      {"rerank model not verified", true, false, Bench::measured, "done", 0, 1, {}},
  };
  const std::vector<std::string> ids = {"10de:0001:00000000:a1", "10de:0002:00000000:a1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeHarness h;
    auto runner = std::make_shared<rag::RetrievalState>();
    FakeGpu gpu;
    auto env = h.recorded(gpu.env(runner));
    int rerank_runs = 0, chat_asked = 0, targets_asked = 0;
    // The calls are counted so that the case with reranking off can prove the setting is checked
    // before the model lookup, not after it.
    env.rerank_target = [&](const config::GlobalConfig&) -> std::optional<RerankProbeTarget> {
      ++targets_asked;
      if (!c.model_verified) return std::nullopt;
      return RerankProbeTarget{"rr-model", "fp16"};
    };
    env.rerank_benchmark =
        [&](const PerfContext& context, const std::vector<std::string>& adapter_ids,
            const std::vector<engine::GpuAdapter>&, const std::atomic<bool>&,
            std::vector<BenchmarkRecord>& records) -> std::expected<bool, std::string> {
      ++rerank_runs;
      // Deliberately a different code from the one expected in the records: the run must write
      // RAG_MODEL_LOAD_FAILED whatever the benchmark returned.
      if (c.bench == Bench::failed) return std::unexpected(std::string("RAG_GPU_DEVICE_LOST"));
      // True ends the run as cancelled, so the chat target is not asked for afterwards.
      if (c.bench == Bench::cancelled) return true;
      for (const auto& id : adapter_ids) {
        BenchmarkRecord r;
        r.key = engine::ort_version_label();
        r.model = BenchmarkModelKind::reranker;
        // Differs from the target's "rr-model". A measured record keeps what the benchmark wrote,
        // while a record made for a failure takes its model from the target, as checked below.
        r.model_id = engine::resolved_model_ids(default_config()).reranker;
        r.device_id = id;
        r.weights = "fp16";
        r.cpu_cps = 10;
        r.gpu_cps = 20;
        r.enabled = true;
        emit_gpu_probe_record(context, r);
        records.push_back(r);
      }
      return false;
    };
    env.chat_target = [&]() -> std::optional<ChatBenchTarget> {
      ++chat_asked;
      return std::nullopt;
    };
    auto config = default_config();
    config.rerank.enabled = c.rerank_enabled;
    auto started = start_gpu_probe_run(h.context(), config, ids, "manual");
    ASSERT_TRUE(std::holds_alternative<GpuProbeRunContext>(started));
    (void)run_gpu_probe(h.context(), runner, std::get<GpuProbeRunContext>(started), env);
    auto snap = gpu_probe_snapshot(h.perf());
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->state, c.state);
    EXPECT_EQ(rerank_runs, c.rerank_runs);
    EXPECT_EQ(chat_asked, c.chat_asked);
    if (!c.rerank_enabled) {
      EXPECT_EQ(targets_asked, 0) << "reranking off asks for no model";
    }
    // Picks out the reranker records in run order, so one comparison checks their number, order
    // and reasons. A cancelled or skipped stage gives an empty list.
    std::vector<std::string> reasons;
    for (const auto& r : snap->records) {
      if (r.model != BenchmarkModelKind::reranker) continue;
      reasons.push_back(r.reason);
      if (c.bench == Bench::failed) {
        // The benchmark left no records, so the run builds these itself: model id and weights from
        // the rerank target, the device name from the adapter list, and a GPU speed of 0.
        EXPECT_EQ(r.model_id, "rr-model");
        EXPECT_EQ(r.weights, "fp16");
        EXPECT_FALSE(r.enabled);
        EXPECT_EQ(r.gpu_cps, 0);
        EXPECT_EQ(r.device_name, r.device_id == ids[0] ? "Fast" : "Faster");
      }
    }
    EXPECT_EQ(reasons, c.rerank_reasons);
    // The embedding records come first, in adapter order, then the rerank records.
    ASSERT_GE(snap->records.size(), 2u);
    EXPECT_EQ(snap->records[0].model, BenchmarkModelKind::embedding);
    EXPECT_EQ(snap->records[1].model, BenchmarkModelKind::embedding);
    EXPECT_EQ(runner->probe_busy.load(), 0u);
    EXPECT_FALSE(h.perf().gpu_probe_running.load());
  }
}

// The adapter ids a probe start accepts, against a fake adapter list.
TEST(GpuProbe, RequestedAdapterIdsAreCheckedAgainstTheAdapterList) {
  const auto a = adapter("10de:0001:00000000:a1", "A", 8192);
  const auto b = adapter("10de:0002:00000000:a1", "B", 8192);
  // At 512 MB this one is integrated. With no id requested, `b` is therefore chosen although
  // `small` stands first in the list.
  const auto small = adapter("8086:0003:00000000:01", "Small", 512);
  struct Case {
    const char* name;
    std::vector<engine::GpuAdapter> adapters;
    std::vector<std::string> requested;
    std::optional<std::vector<std::string>> accepted;  // none: RAG_GPU_DEVICE_MISSING
  };
  // Ids are compared exactly, so another letter case is refused. One unknown id refuses the whole
  // request, even after a known one. The empty id is a result when nothing was asked and no
  // adapter exists, but it is not accepted as a request.
  const std::vector<Case> cases = {
      {"repeats dropped, order kept", {a, b}, {a.id, a.id, b.id}, std::vector{a.id, b.id}},
      {"none asked: the discrete default", {small, b}, {}, std::vector{b.id}},
      {"none asked, no adapter: the empty id", {}, {}, std::vector<std::string>{""}},
      {"an empty id", {a}, {""}, std::nullopt},
      {"another letter case", {a}, {"10DE:0001:00000000:A1"}, std::nullopt},
      {"no adapter at all", {}, {a.id}, std::nullopt},
      {"unknown after a known one", {a}, {a.id, "1002:9999:00000000:00"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = validate_gpu_device_ids(c.requested, c.adapters);
    ASSERT_EQ(out.has_value(), c.accepted.has_value());
    if (out) {
      EXPECT_EQ(*out, *c.accepted);
    } else {
      EXPECT_EQ(out.error().code, "RAG_GPU_DEVICE_MISSING");
      // Repeating the same request would not help, so the error is not marked retryable.
      EXPECT_FALSE(out.error().retryable);
    }
  }
}

// A run whose thread could not start is marked failed (without an error code) and reported;
// before any run nothing is marked or reported.
TEST(GpuProbe, ARunWithoutItsThreadIsMarkedFailed) {
  ProbeHarness h;
  mark_gpu_probe_failed(h.context());
  EXPECT_TRUE(h.sink->payloads().empty());
  ASSERT_TRUE(std::holds_alternative<GpuProbeRunContext>(
      start_gpu_probe_run(h.context(), default_config(), {"a"}, "manual")));
  mark_gpu_probe_failed(h.context());
  auto snap = gpu_probe_snapshot(h.perf());
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->state, "failed");
  EXPECT_EQ(snap->error_code, "");
  EXPECT_EQ(snap->error, "");
  const auto events = h.sink->payloads();
  // One event from the start and one from the marking. The shared run id shows that the stored run
  // was changed, not replaced by a new one.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back()["state"], "failed");
  EXPECT_EQ(events.back()["runId"], events.front()["runId"]);
}

// Which embedding record the engine runs on, against a fake adapter list.
TEST(GpuProbe, TheBestEmbeddingRecordIsTheFastestAcceptedOnAPresentAdapter) {
  const auto a = adapter("10de:0001:00000000:a1", "A", 8192);
  const auto b = adapter("10de:0002:00000000:a1", "B", 8192);
  // Sets just the fields the cases vary. The version key, model id and enabled flag keep their
  // defaults, so no case depends on them.
  const auto record = [](std::string device, std::string weights, double cpu, double gpu,
                         float cosine, BenchmarkModelKind model = BenchmarkModelKind::embedding) {
    BenchmarkRecord r;
    r.model = model;
    r.device_id = std::move(device);
    r.weights = std::move(weights);
    r.cpu_cps = cpu;
    r.gpu_cps = gpu;
    r.min_cosine = cosine;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<BenchmarkRecord> records;
    std::optional<std::string> chosen;
  };
  // The speed rule shows in 20 against 10 passing and 14 against 10 failing. The cosine floor
  // depends on the weights: int8 passes at 0.995 while fp16 fails at 0.998, and the label's letter
  // case does not matter. A processor speed of 0 or a NaN cosine never qualifies, and a speed of
  // 90 does not help an absent adapter or a reranker record.
  const std::vector<Case> cases = {
      {"no record", {}, std::nullopt},
      {"int8 in capitals at 0.995", {record(a.id, "INT8", 10, 20, 0.995f)}, a.id},
      {"fp16 at 0.998", {record(a.id, "fp16", 10, 20, 0.998f)}, std::nullopt},
      {"1.4 times the processor", {record(a.id, "fp32", 10, 14, 0.9999f)}, std::nullopt},
      {"no processor speed", {record(a.id, "fp32", 0, 14, 0.9999f)}, std::nullopt},
      {"not a number", {record(a.id, "fp32", 10, 20, std::nanf(""))}, std::nullopt},
      {"the faster one", {record(b.id, "fp32", 10, 40, 1), record(a.id, "fp32", 10, 30, 1)}, b.id},
      {"equal speed: the later one",
       {record(a.id, "fp32", 10, 30, 1), record(b.id, "fp32", 10, 30, 1)},
       b.id},
      {"an adapter no longer there",
       {record("1002:0003:00000000:00", "fp32", 10, 90, 1)},
       std::nullopt},
      {"the default adapter", {record("", "fp32", 10, 30, 1)}, ""},
      {"rerank records do not count",
       {record(a.id, "fp32", 10, 90, 1, BenchmarkModelKind::reranker)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto best = best_embedding_record(c.records, {a, b});
    // Presence is compared first because an empty device id is a valid choice, the default
    // adapter, and differs from having no choice.
    ASSERT_EQ(best.has_value(), c.chosen.has_value());
    if (best) EXPECT_EQ(best->device_id, *c.chosen);
  }
}

// Worked values: 6 gives 6 / 2 - 1 = 2, 16 gives 7, 18 gives 8, and 64 would give 31 but is capped
// at 8. Counts up to 3 need their own branch, since 0 / 2 - 1 would wrap round in unsigned
// arithmetic.
TEST(GpuProbe, ChatBenchThreadCounts) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {6, 2}, {16, 7}, {18, 8}, {64, 8}};
  for (auto [n, want] : cases) EXPECT_EQ(chat_bench_threads(n), want) << n;
}

// --- the chat benchmark over the real probe child ------------------------------------------------

// The parent process id of a /proc entry, or -1.
int parent_of(const fs::path& proc_entry) {
  std::ifstream in(proc_entry / "stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last one. For "42 (a b) S 7" the rest is "S 7": the state, then
  // parent 7. A process that has already gone gives empty text and -1.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// This process's children now running the given program (other test programs may run the same
// program at the same time).
std::vector<int> children_running(const fs::path& program) {
  std::vector<int> out;
  std::error_code ec;
  // The exe link in /proc names the resolved file, so the wanted path must have its symbolic links
  // resolved too, or the comparison below would fail.
  const auto wanted = fs::weakly_canonical(program, ec);
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit names are processes; this also keeps std::stoi below from throwing on other
    // entries.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A separate error code, because the loop condition tests `ec`. A process that exits during
    // the scan, or whose link may not be read, is then skipped without ending the scan.
    std::error_code link_ec;
    const auto exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (link_ec || exe != wanted) continue;
    if (parent_of(it->path()) == static_cast<int>(::getpid())) out.push_back(std::stoi(name));
  }
  return out;
}

class ChatBench : public llama::test::TinyModels {
 protected:
  // The quantization is left empty, which is why the record below carries "int4". Two logical
  // processors give the child a single thread.
  ChatBenchTarget target() {
    ChatBenchTarget t;
    t.model_path = TinyModels::model();
    t.model_id = "tiny-chat";
    t.executable = llama::test::probe_child_for_tests();
    t.logical_processors = 2;
    return t;
  }
};

TEST_F(ChatBench, AnAdapterNoEngineDeviceMatchesGetsAFailedLoad) {
  ProbeHarness h;
  // The stage is called directly, without run_gpu_probe, but a run must be stored first or its
  // steps and records would be dropped.
  ASSERT_TRUE(std::holds_alternative<GpuProbeRunContext>(
      start_gpu_probe_run(h.context(), default_config(), {"10de:0001:00000000:a1"}, "manual")));
  const std::vector<engine::GpuAdapter> adapters = {
      adapter("10de:0001:00000000:a1", "Imaginary GPU", 8192)};
  std::vector<BenchmarkRecord> records;
  std::atomic<bool> cancel{false};
  const bool cancelled = run_chat_gpu_benchmark(h.context(), {"10de:0001:00000000:a1"}, adapters,
                                                cancel, records, target());
  // An adapter that cannot be used is a result, not a cancel: the stage ends normally and leaves a
  // record with the reason.
  EXPECT_FALSE(cancelled);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].model, BenchmarkModelKind::chat);
  EXPECT_EQ(records[0].reason, "RAG_CHAT_DEVICE_UNAVAILABLE");
  EXPECT_EQ(records[0].weights, "int4");
  // The processor is measured before any adapter, so even the record of a failed load carries a
  // real baseline speed.
  EXPECT_GT(records[0].cpu_cps, 0);
  auto snap = gpu_probe_snapshot(h.perf());
  // Two steps only: the processor baseline and the failed load. No throughput step follows a load
  // that failed.
  ASSERT_EQ(snap->steps.size(), 2u);
  EXPECT_EQ(snap->steps[0].step, ProbeStepKind::cpu_baseline);
  EXPECT_EQ(snap->steps[0].state, ProbeStepState::done);
  ASSERT_TRUE(snap->steps[0].value.has_value());
  EXPECT_GT(*snap->steps[0].value, 0);
  EXPECT_EQ(snap->steps[1].step, ProbeStepKind::load);
  EXPECT_EQ(snap->steps[1].state, ProbeStepState::failed);
  EXPECT_EQ(snap->records.size(), 1u);
}

TEST_F(ChatBench, ACancelKillsTheProbeChildMidMeasurement) {
  ProbeHarness h;
  ASSERT_TRUE(std::holds_alternative<GpuProbeRunContext>(
      start_gpu_probe_run(h.context(), default_config(), {"10de:0001:00000000:a1"}, "manual")));
  const auto child = target().executable;
  // A child already running would make the watcher cancel before this stage started its own, and
  // would upset the check at the end.
  ASSERT_TRUE(children_running(child).empty());
  std::atomic<bool> cancel{false};
  // Kept apart from `cancel`, which is set after a timeout too. It tells a cancel that met a
  // running child from one that merely ended the wait.
  std::atomic<bool> seen_child{false};
  // Cancels once the child is running.
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!children_running(child).empty()) {
        seen_child = true;
        break;
      }
      // A short poll, because the tiny model is measured quickly and the child must be caught
      // while it is still running.
      std::this_thread::sleep_for(1ms);
    }
    // Set on both ways out of the loop, so the stage is told to stop even if no child was seen
    // within 30 seconds.
    cancel = true;
  });
  std::vector<BenchmarkRecord> records;
  // The adapter list is empty because the cancel is meant to land during the processor baseline,
  // before any adapter is looked up.
  const bool cancelled =
      run_chat_gpu_benchmark(h.context(), {"10de:0001:00000000:a1"}, {}, cancel, records, target());
  // Joined before the ASSERT below, which may return early: destroying a std::thread that is still
  // joinable ends the program.
  watcher.join();
  ASSERT_TRUE(seen_child.load());
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(records.empty());
  auto snap = gpu_probe_snapshot(h.perf());
  // Only the baseline step exists, and it ends as failed instead of staying at running. No adapter
  // step was begun and no record was written.
  ASSERT_EQ(snap->steps.size(), 1u);
  EXPECT_EQ(snap->steps[0].state, ProbeStepState::failed);
  // The child is gone once the stage returned.
  EXPECT_TRUE(children_running(child).empty());
}

}  // namespace
}  // namespace lorvex::gui
