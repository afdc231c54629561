// The GPU benchmark governor over a scripted subject: the CPU phase and its failures, one
// adapter on the calling thread, several adapters in parallel with a cancel among them.
#include "infra/embedding/gpu_governor.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace lorvex::embedding {
namespace {

// Stores progress rows in arrival order. The mutex is needed because adapter workers report
// through the same sink at once; the readers return copies, so a test never holds a reference into
// the guarded vector.
class GovernorSink : public BenchmarkSink {
 public:
  void progress(const BenchmarkProgress& p) override {
    std::lock_guard lock(mutex_);
    progress_.push_back(p);
  }
  // Records are ignored here: the tests check the ones the governor appends to the results list.
  void record(const BenchmarkRecord&) override {}
  std::vector<BenchmarkProgress> cpu_rows() const {
    std::lock_guard lock(mutex_);
    std::vector<BenchmarkProgress> out;
    for (const auto& p : progress_) {
      if (p.phase == BenchmarkPhase::cpu_reference) out.push_back(p);
    }
    return out;
  }
  std::vector<BenchmarkProgress> all() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<BenchmarkProgress> progress_;
};

// The CPU runner answers [[1, 0]]; an adapter's runner answers the same unless the script says
// otherwise. Adapter "cancel-me" raises the cancel flag while it runs.
class GovernorSubject : public BenchmarkSubject {
 public:
  // Holds the caller's flag by reference. It must be the same flag that is passed to
  // `run_gpu_benchmark`, or a cancel raised by a runner would not reach the governor.
  explicit GovernorSubject(std::atomic<bool>& cancel) : cancel_(cancel) {}
  BenchmarkModelKind kind() const override { return BenchmarkModelKind::reranker; }
  std::string model_id() const override { return "rr"; }
  std::uint64_t work_count() const override { return 48; }
  WeightPrecision weights() const override { return WeightPrecision::int8; }
  bool has_device(std::string_view) const override { return true; }
  std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> open_runner(
      std::string_view id) override {
    {
      // Workers open their runners concurrently, so the set is filled under the lock. The CPU
      // runner is opened through another method and leaves no entry, which lets a test prove that
      // no adapter was reached.
      std::lock_guard lock(mutex);
      adapter_threads.insert(std::this_thread::get_id());
    }
    return std::make_unique<GovernorRunner>(*this, std::string(id));
  }
  std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> open_cpu_runner() override {
    if (cpu_open_error) return std::unexpected(EngineError{*cpu_open_error, false});
    return std::make_unique<GovernorRunner>(*this, "cpu");
  }
  void set_reference(BenchmarkOutputs r) override { reference = std::move(r); }
  float consistency(std::span<const std::string>, const BenchmarkOutputs& gpu) override {
    // Drift is either 0 or 1, far from the 0.2 limit in `judge`. The "drifting" runner answers
    // [[0, 1]] against the reference [[1, 0]], so its drift is 1 and it is rejected.
    return gpu == reference ? 0.0f : 1.0f;  // drift
  }
  std::optional<std::string> judge(double, double, float drift) const override {
    if (drift > 0.2f) return "score_drift_above_threshold";
    return std::nullopt;
  }

  std::mutex mutex;
  std::set<std::thread::id> adapter_threads;
  std::optional<std::string> cpu_open_error;
  bool cancel_in_cpu_run = false;
  BenchmarkOutputs reference;

 private:
  // Keeps a reference to the subject, so a runner must not outlive it.
  struct GovernorRunner : BenchmarkRunner {
    GovernorRunner(GovernorSubject& s, std::string i) : subject(s), id(std::move(i)) {}
    std::expected<BenchmarkOutputs, EngineError> run(const std::atomic<bool>& cancel) override {
      // The flag is raised before it is tested below, so the same call that raises it also returns
      // the cancelled error. Other runners sharing the flag stop at that test too if they reach it
      // later.
      if (id == "cpu" && subject.cancel_in_cpu_run) subject.cancel_.store(true);
      if (id == "cancel-me") subject.cancel_.store(true);
      if (cancel.load()) return std::unexpected(EngineError{"RAG_EMBEDDING_CANCELLED", false});
      if (id == "drifting") return BenchmarkOutputs{{0.0f, 1.0f}};
      return BenchmarkOutputs{{1.0f, 0.0f}};
    }
    std::optional<std::string> gpu_failure() const override { return std::nullopt; }
    GovernorSubject& subject;
    std::string id;
  };
  std::atomic<bool>& cancel_;
};

const std::vector<std::string> kGovernorTexts = {"p1", "p2"};

// Both passes share one subject, sink and results list. The CPU rows are read between the passes,
// which is why exactly two are expected: started and finished.
TEST(GpuGovernor, NoAdapterAndOneAdapter) {
  std::atomic<bool> cancel{false};
  GovernorSubject subject(cancel);
  GovernorSink sink;
  std::vector<BenchmarkRecord> results;
  auto none = run_gpu_benchmark(subject, {}, {}, kGovernorTexts, sink, cancel, results);
  EXPECT_FALSE(none.interrupted);
  EXPECT_FALSE(none.error.has_value());
  EXPECT_TRUE(results.empty());
  auto cpu = sink.cpu_rows();
  ASSERT_EQ(cpu.size(), 2u);
  EXPECT_EQ(cpu[0].step, BenchmarkStep::started);
  EXPECT_EQ(cpu[1].step, BenchmarkStep::finished);
  ASSERT_TRUE(cpu[1].value.has_value());
  EXPECT_GT(*cpu[1].value, 0.0);  // never infinite, even for an instant run
  EXPECT_TRUE(std::isfinite(*cpu[1].value));
  EXPECT_EQ(cpu[1].kind, BenchmarkModelKind::reranker);

  const std::vector<std::string> one = {"dev-1"};
  const BenchmarkAdapter names[] = {{"dev-1", "Card"}};
  auto single = run_gpu_benchmark(subject, one, names, kGovernorTexts, sink, cancel, results);
  EXPECT_FALSE(single.interrupted);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].enabled);  // the output matches the CPU reference
  EXPECT_GT(results[0].cpu_cps, 0.0);
  EXPECT_EQ(results[0].device_name, "Card");
  // The set holds just the calling thread: the pass without adapters added nothing, and the single
  // adapter was measured without a worker.
  EXPECT_EQ(subject.adapter_threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

TEST(GpuGovernor, CpuPhaseFailuresAndCancel) {
  std::atomic<bool> cancel{false};
  GovernorSubject failing(cancel);
  // Opening the CPU runner fails with a code other than the cancelled one, so the governor passes
  // it on in `error` and leaves `interrupted` false.
  failing.cpu_open_error = "RAG_MODEL_LOAD_FAILED";
  GovernorSink sink;
  std::vector<BenchmarkRecord> results;
  const std::vector<std::string> ids = {"dev-1"};
  auto failed = run_gpu_benchmark(failing, ids, {}, kGovernorTexts, sink, cancel, results);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->code, "RAG_MODEL_LOAD_FAILED");
  EXPECT_EQ(sink.cpu_rows().back().step, BenchmarkStep::failed);
  EXPECT_TRUE(results.empty());

  // The first pass never raised the shared flag, so it is still clear here. The reference run
  // raises it, and the timed run is never reached.
  GovernorSubject cancelling(cancel);
  cancelling.cancel_in_cpu_run = true;
  GovernorSink sink2;
  auto cancelled = run_gpu_benchmark(cancelling, ids, {}, kGovernorTexts, sink2, cancel, results);
  EXPECT_TRUE(cancelled.interrupted);
  EXPECT_FALSE(cancelled.error.has_value());
  // A cancel in the CPU phase still sends a failed row, so the sink sees the started step closed;
  // only the returned outcome tells a cancel from an error.
  EXPECT_EQ(sink2.cpu_rows().back().step, BenchmarkStep::failed);
  EXPECT_TRUE(cancelling.adapter_threads.empty());
}

TEST(GpuGovernor, SeveralAdaptersInParallel) {
  std::atomic<bool> cancel{false};
  GovernorSubject subject(cancel);
  GovernorSink sink;
  std::vector<BenchmarkRecord> results;
  // A rejected adapter still yields a record, so "drifting" neither shortens the list nor marks
  // the pass as interrupted.
  const std::vector<std::string> ids = {"dev-1", "drifting", "dev-3"};
  auto out = run_gpu_benchmark(subject, ids, {}, kGovernorTexts, sink, cancel, results);
  EXPECT_FALSE(out.interrupted);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].device_id, "dev-1");  // adapter order, whatever finished first
  EXPECT_EQ(results[1].device_id, "drifting");
  EXPECT_EQ(results[1].reason, "score_drift_above_threshold");
  EXPECT_EQ(results[2].device_id, "dev-3");
  // With more than one id, the calling thread only waits; it must not have opened a runner itself.
  EXPECT_EQ(subject.adapter_threads.count(std::this_thread::get_id()), 0u);

  // A cancel raised while three run: all are awaited, the pass is interrupted.
  std::atomic<bool> cancel2{false};
  // A new flag and subject, so that the cancel raised here cannot affect the finished pass above.
  GovernorSubject second(cancel2);
  std::vector<BenchmarkRecord> partial;
  const std::vector<std::string> with_cancel = {"dev-1", "cancel-me", "dev-3"};
  auto stopped = run_gpu_benchmark(second, with_cancel, {}, kGovernorTexts, sink, cancel2, partial);
  EXPECT_TRUE(stopped.interrupted);
  // Only an upper bound can be checked. "cancel-me" never gives a record, while each of the other
  // two may finish first or see the flag, so the count depends on timing.
  EXPECT_LT(partial.size(), 3u);

  report_llama_probe_progress(sink, "Vulkan0|Card", BenchmarkStep::finished);
  // All workers have been joined by now, so nothing can be added after the probe's row and the
  // last entry is the one just sent.
  const auto last = sink.all().back();
  EXPECT_EQ(last.device_id, "Vulkan0|Card");
  EXPECT_EQ(last.kind, BenchmarkModelKind::chat);
  EXPECT_EQ(static_cast<int>(last.phase), 4);
  // The governor only reads the flag, so it stays raised after the pass; a caller must clear it or
  // use another one before starting again.
  EXPECT_TRUE(cancel_flag_is_set(cancel2));
}

}  // namespace
}  // namespace lorvex::embedding
