// The measurement of one model on one device: the sequence of progress and the verdict for
// every way a run can end (a scripted subject drives those), the record fields, and a real
// run of a tiny embedding model through the ONNX engine on this machine, which has no GPU
// runtime for ONNX models.
#include "infra/embedding/device_benchmark.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "infra/engine/gpu_adapters.h"
#include "infra/testing/local_embedding_model_fixture.h"

namespace lorvex::embedding {
namespace {

namespace fs = std::filesystem;

using test::LocalModels;

// Runs run_device_benchmark against subjects with scripted answers, and once against a real ONNX
// model, then compares the returned record with what reached the sink. RecordingSink keeps events
// in arrival order under one mutex, so a test can compare a whole run as a list of number pairs.
// ScriptedSubject plays back its Script and notes what the measurement handed to it, and measure
// joins the two for a single run. Separate tests call build_benchmark_record and benchmark_rate
// directly, without a subject or sink.
class RecordingSink : public BenchmarkSink {
 public:
  void progress(const BenchmarkProgress& p) override {
    std::lock_guard lock(mutex_);
    progress_.push_back(p);
  }
  void record(const BenchmarkRecord& r) override {
    std::lock_guard lock(mutex_);
    records_.push_back(r);
  }
  // Reduces each event to its phase and step numbers, so a finished load_and_first_run becomes {2,
  // 1}. Device id and value are dropped; tests that need them use progress_list.
  std::vector<std::pair<int, int>> steps() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<int, int>> out;
    for (const auto& p : progress_)
      out.emplace_back(static_cast<int>(p.phase), static_cast<int>(p.step));
    return out;
  }
  std::vector<BenchmarkProgress> progress_list() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::vector<BenchmarkRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  // Mutable because the const readers lock it too. They return copies, so a result stays usable
  // after the lock is gone.
  mutable std::mutex mutex_;
  std::vector<BenchmarkProgress> progress_;
  std::vector<BenchmarkRecord> records_;
};

// A subject whose every answer is set by the test. Its runner returns [[call number]] and fails
// on the calls the script names.
struct Script {
  // The defaults describe an accepted run, so a case names only the fields that make it differ.
  // Designated initialisers must follow this declaration order, so moving a field can break the
  // cases below.
  BenchmarkModelKind kind = BenchmarkModelKind::embedding;
  bool has_device = true;
  std::optional<std::string> open_error;
  // Call 0 is the run inside the load phase and call 1 is the timed run, so an entry for 1 fails
  // only after step {2, 1} has been reported.
  std::map<int, std::string> run_errors;  // call number (0 first) -> code
  std::optional<std::string> gpu_failure;
  std::optional<std::string> rejection;
  float score = 0.9995f;
};

class ScriptedSubject : public BenchmarkSubject {
 public:
  explicit ScriptedSubject(Script s) : script_(std::move(s)) {}
  BenchmarkModelKind kind() const override { return script_.kind; }
  std::string model_id() const override { return "subject-model"; }
  std::uint64_t work_count() const override { return 64; }
  WeightPrecision weights() const override { return WeightPrecision::fp16; }
  bool has_device(std::string_view) const override { return script_.has_device; }
  std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> open_runner(
      std::string_view) override {
    // Counted before the scripted error is looked at, so a failed open counts as well and zero
    // proves that open_runner was not reached.
    ++opened;
    if (script_.open_error) return std::unexpected(EngineError{*script_.open_error, false});
    return std::make_unique<Runner>(*this);
  }
  // Keeps the outputs it was given, because their content tells which run was scored. The returned
  // score comes from the script and does not depend on them.
  float consistency(std::span<const std::string> texts, const BenchmarkOutputs& outputs) override {
    consistency_texts = texts.size();
    consistency_outputs = outputs;
    return script_.score;
  }
  std::optional<std::string> judge(double cpu, double gpu, float score) const override {
    // Stays empty until the judge is called, and holds the exact arguments of the latest call. The
    // member is mutable because judge is const.
    judged = {cpu, gpu, score};
    return script_.rejection;
  }

  int opened = 0;
  // Set by the runner's constructor and cleared by its destructor. It starts false, so the release
  // check also holds when no runner was ever created.
  bool runner_alive = false;
  bool runner_released_before_judge = false;
  std::size_t consistency_texts = 0;
  BenchmarkOutputs consistency_outputs;
  mutable std::optional<std::tuple<double, double, float>> judged;

 private:
  // Refers back to the subject for its script and its alive flag, so the subject must outlive the
  // runner.
  struct Runner : BenchmarkRunner {
    explicit Runner(ScriptedSubject& s) : subject(s) { subject.runner_alive = true; }
    ~Runner() override { subject.runner_alive = false; }
    std::expected<BenchmarkOutputs, EngineError> run(const std::atomic<bool>&) override {
      // The number is taken before the error lookup, so a failing call uses one up too. A new
      // runner starts again at 0.
      const int n = calls++;
      if (auto it = subject.script_.run_errors.find(n); it != subject.script_.run_errors.end()) {
        return std::unexpected(EngineError{it->second, false});
      }
      // One row holding the call number: {{0}} from the first run and {{1}} from the second, which
      // makes the two runs distinguishable.
      return BenchmarkOutputs{{static_cast<float>(n)}};
    }
    // Independent of run, which can succeed while this is set. That is the state of a runner that
    // finished its work after leaving the GPU.
    std::optional<std::string> gpu_failure() const override { return subject.script_.gpu_failure; }
    ScriptedSubject& subject;
    int calls = 0;
  };
  Script script_;
};

// The returned record and the records sent to the sink are kept apart, so a test can check that
// both agree.
struct Outcome {
  std::optional<BenchmarkRecord> record;
  std::vector<std::pair<int, int>> steps;
  std::vector<BenchmarkRecord> sunk;
};

// Measures "dev-2", the second adapter, so the name "Card Two" can only come from a match by id
// and not from taking the first entry. With cancelled true the flag is already set when the
// measurement starts.
Outcome measure(ScriptedSubject& subject, bool cancelled = false) {
  RecordingSink sink;
  std::atomic<bool> cancel{cancelled};
  const std::vector<std::string> texts = {"a", "b", "c"};
  const BenchmarkAdapter adapters[] = {{"dev-1", "Card One"}, {"dev-2", "Card Two"}};
  // The context only borrows the adapters, sink, flag and texts, so these locals must live until
  // the measurement returns.
  BenchmarkContext context{adapters, sink, cancel, 25.0, texts};
  Outcome o;
  o.record = run_device_benchmark(subject, context, "dev-2");
  o.steps = sink.steps();
  o.sunk = sink.records();
  return o;
}

using Steps = std::vector<std::pair<int, int>>;

TEST(DeviceBenchmark, EveryEndingGivesItsRecordAndProgress) {
  struct Case {
    const char* what;
    Script script;
    bool enabled;
    std::string reason;
    Steps steps;
    bool measured;  // GPU rate and score were taken
  };
  const Steps full = {{2, 0}, {2, 1}, {3, 0}, {3, 1}, {4, 0}, {4, 1}};
  const Case cases[] = {
      {"accepted", {}, true, "", full, true},
      {"device missing", {.has_device = false}, false, "RAG_GPU_DEVICE_MISSING", {}, false},
      {"runner cannot open",
       {.open_error = "RAG_MODEL_LOAD_FAILED"},
       false,
       "RAG_MODEL_LOAD_FAILED",
       {{2, 0}, {2, 2}},
       false},
      {"first run fails",
       {.run_errors = {{0, "RAG_EMBEDDING_FAILED"}}},
       false,
       "RAG_EMBEDDING_FAILED",
       {{2, 0}, {2, 2}},
       false},
      {"timed run fails",
       {.run_errors = {{1, "RAG_GPU_RUNTIME_FAILED"}}},
       false,
       "RAG_GPU_RUNTIME_FAILED",
       {{2, 0}, {2, 1}, {3, 0}, {3, 2}},
       false},
      // Whatever the judge would say, a runner that left the GPU is not accepted.
      {"left the GPU",
       {.gpu_failure = "RAG_GPU_RUNTIME_FAILED"},
       false,
       "RAG_GPU_RUNTIME_FAILED",
       full,
       true},
      {"judged too slow",
       {.rejection = "speedup_below_threshold"},
       false,
       "speedup_below_threshold",
       full,
       true},
  };
  // A fresh subject and sink for each case keep call numbers, flags and recorded steps from
  // carrying over.
  for (const auto& c : cases) {
    ScriptedSubject subject(c.script);
    Outcome o = measure(subject);
    // Fatal, because the next line dereferences the optional; the size check below likewise guards
    // the index 0.
    ASSERT_TRUE(o.record.has_value()) << c.what;
    const BenchmarkRecord& r = *o.record;
    ASSERT_EQ(o.sunk.size(), 1u) << c.what;
    EXPECT_EQ(o.sunk[0].reason, r.reason) << c.what;
    EXPECT_EQ(o.steps, c.steps) << c.what;
    EXPECT_EQ(r.enabled, c.enabled) << c.what;
    EXPECT_EQ(r.reason, c.reason) << c.what;
    // The identifying fields are checked for every ending, so a missing device or a failed open
    // must still give a fully labelled record.
    EXPECT_EQ(r.key, engine::ort_version_label());
    EXPECT_EQ(r.model, BenchmarkModelKind::embedding);
    EXPECT_EQ(r.model_id, "subject-model");
    EXPECT_EQ(r.device_id, "dev-2");
    EXPECT_EQ(r.device_name, "Card Two");
    EXPECT_EQ(r.weights, "fp16");
    // The CPU rate is an input from the context, so it is present even when nothing ran on the
    // device.
    EXPECT_EQ(r.cpu_cps, 25.0) << c.what;
    EXPECT_EQ(r.max_diff, 0.0f);
    if (c.measured) {
      EXPECT_GT(r.gpu_cps, 0.0) << c.what;
      EXPECT_FLOAT_EQ(r.min_cosine, 0.9995f) << c.what;
    } else {
      // A failed timed run lands here as well: its first run succeeded, but no rate was obtained
      // and the score was not taken, so both stay zero.
      EXPECT_EQ(r.gpu_cps, 0.0) << c.what;
      EXPECT_EQ(r.min_cosine, 0.0f) << c.what;
    }
    EXPECT_FALSE(subject.runner_alive) << c.what;  // released at the end in every case
  }
}

// Builds its own context instead of using measure, because it needs an empty adapter list and the
// values attached to the progress events.
TEST(DeviceBenchmark, ConsistencyUsesTheFirstRunAndTheJudgeGetsTheMeasuredRates) {
  ScriptedSubject subject({});
  RecordingSink sink;
  std::atomic<bool> cancel{false};
  const std::vector<std::string> texts = {"a", "b", "c"};
  BenchmarkContext context{{}, sink, cancel, 25.0, texts};
  auto record = run_device_benchmark(subject, context, "unlisted");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->device_name, "");  // not in the adapter list
  EXPECT_EQ(subject.consistency_texts, 3u);
  // The scripted runner numbers its outputs, so scoring the timed run by mistake would show {{1}}
  // here.
  EXPECT_EQ(subject.consistency_outputs, (BenchmarkOutputs{{0.0f}}));  // the first run's
  ASSERT_TRUE(subject.judged.has_value());
  EXPECT_EQ(std::get<0>(*subject.judged), 25.0);
  // Compared exactly: the judge, the record and the progress event must carry the same double, not
  // rates computed separately.
  EXPECT_EQ(std::get<1>(*subject.judged), record->gpu_cps);
  EXPECT_FLOAT_EQ(std::get<2>(*subject.judged), 0.9995f);
  // The progress values: the GPU rate after the timed run, the score after the check.
  const auto progress = sink.progress_list();
  ASSERT_EQ(progress.size(), 6u);
  // Indexes 0, 2 and 4 are the three starts and 1 is the end of the load. Only 3 and 5, the ends
  // of the timed run and the check, carry a value.
  for (std::size_t i : {0u, 1u, 2u, 4u}) EXPECT_FALSE(progress[i].value.has_value()) << i;
  EXPECT_EQ(progress[3].value, std::optional<double>(record->gpu_cps));
  EXPECT_FLOAT_EQ(static_cast<float>(*progress[5].value), 0.9995f);
  EXPECT_EQ(progress[0].device_id, "unlisted");
}

TEST(DeviceBenchmark, CancellationLeavesNoRecord) {
  ScriptedSubject before({});
  Outcome o = measure(before, true);
  EXPECT_FALSE(o.record.has_value());
  EXPECT_TRUE(o.steps.empty());
  EXPECT_TRUE(o.sunk.empty());
  // The flag is read before any runner is opened, so an early cancel costs no model load.
  EXPECT_EQ(before.opened, 0);

  // Seen when the runner answers with the cancellation code: no failure progress either.
  ScriptedSubject during({.run_errors = {{1, "RAG_EMBEDDING_CANCELLED"}}});
  o = measure(during);
  EXPECT_FALSE(o.record.has_value());
  // The timed phase has started but gets neither a finished nor a failed step, so a sink must not
  // count on a closing event after cancellation.
  EXPECT_EQ(o.steps, (Steps{{2, 0}, {2, 1}, {3, 0}}));
  EXPECT_TRUE(o.sunk.empty());
}

// The unused score field must stay zero, so that a reader does not take a reranker's difference
// for a cosine.
TEST(DeviceBenchmark, RerankScoresGoToMaxDiff) {
  ScriptedSubject subject({.kind = BenchmarkModelKind::reranker, .score = 0.004f});
  Outcome o = measure(subject);
  ASSERT_TRUE(o.record.has_value());
  EXPECT_EQ(o.record->model, BenchmarkModelKind::reranker);
  EXPECT_FLOAT_EQ(o.record->max_diff, 0.004f);
  EXPECT_EQ(o.record->min_cosine, 0.0f);
}

TEST(BenchmarkRecordBuild, ReasonsScoresAndStamp) {
  // The clock is read in whole seconds before and after the build, so the stamp may equal either
  // bound when everything falls within one second.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto disabled = build_benchmark_record("m", BenchmarkModelKind::embedding, "d", "n", "int8",
                                         false, std::nullopt, 1.0, 2.0, 0.5f);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_EQ(disabled.reason, "RAG_GPU_DISABLED");
  EXPECT_GE(disabled.tested_at, before);
  EXPECT_LE(disabled.tested_at, after);
  EXPECT_TRUE(disabled.key.starts_with("ort=")) << disabled.key;
  EXPECT_TRUE(disabled.key.ends_with("|directml")) << disabled.key;
  EXPECT_FLOAT_EQ(disabled.min_cosine, 0.5f);

  // A reason passed together with enabled true is dropped, so an accepted record has an empty
  // reason.
  auto enabled = build_benchmark_record("m", BenchmarkModelKind::reranker, "d", "n", "fp32", true,
                                        "ignored when enabled", 1.0, 2.0, 0.01f);
  EXPECT_EQ(enabled.reason, "");
  EXPECT_FLOAT_EQ(enabled.max_diff, 0.01f);
  EXPECT_EQ(enabled.min_cosine, 0.0f);

  // A chat model has neither kind of score, so the 0.7 passed in must appear in neither field.
  auto chat = build_benchmark_record("m", BenchmarkModelKind::chat, "d", "n", "fp32", true,
                                     std::nullopt, 1.0, 2.0, 0.7f);
  EXPECT_EQ(chat.min_cosine, 0.0f);
  EXPECT_EQ(chat.max_diff, 0.0f);
}

TEST(BenchmarkRate, NeverDividesByLessThanANanosecond) {
  // 64 units over the floor of 1e-9 seconds give 64e9. Without the floor, zero would divide by
  // zero and 1e-12 would give 64e12.
  EXPECT_DOUBLE_EQ(benchmark_rate(64, 0.0), 64e9);
  EXPECT_DOUBLE_EQ(benchmark_rate(64, 1e-12), 64e9);
  EXPECT_DOUBLE_EQ(benchmark_rate(10, 2.0), 5.0);
}

// The embedding model as the governor measures it: the workload embedded on a device and
// compared with the same workload on the CPU by the smallest cosine.
class OnnxEmbeddingSubject : public BenchmarkSubject {
 public:
  OnnxEmbeddingSubject(fs::path folder, std::vector<std::string> texts)
      : folder_(std::move(folder)), texts_(std::move(texts)) {}

  BenchmarkModelKind kind() const override { return BenchmarkModelKind::embedding; }
  // The last component of the folder path, which is how "hidden-mean" ends up in the record.
  std::string model_id() const override { return folder_.filename().string(); }
  std::uint64_t work_count() const override { return texts_.size(); }
  WeightPrecision weights() const override { return WeightPrecision::fp32; }
  bool has_device(std::string_view id) const override {
    return engine::find_gpu_adapter(id).has_value();
  }
  std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> open_runner(
      std::string_view id) override {
    auto engine = load_onnx_embedding_engine(folder_, WeightPrecision::fp32, id,
                                             test::plan_for(engine::EmbeddingDevice::Gpu));
    // The load error is passed on unchanged, since its code becomes the reason of the record.
    if (!engine) return std::unexpected(engine.error());
    return std::make_unique<Runner>(std::move(*engine), texts_);
  }
  // Computes the CPU reference on demand by loading a second engine and embedding the same texts.
  // The flag passed to it is never set, so this step does not respond to cancellation of the
  // measurement.
  float consistency(std::span<const std::string> texts, const BenchmarkOutputs& gpu) override {
    auto cpu = load_onnx_embedding_engine(folder_, WeightPrecision::fp32, "",
                                          test::plan_for(engine::EmbeddingDevice::Cpu));
    std::atomic<bool> never{false};
    auto want = (*cpu)->embed_batch(std::vector<std::string>(texts.begin(), texts.end()), never);
    // A failed CPU run or a different number of vectors scores 0, and the early return keeps the
    // loop from indexing past the reference.
    if (!want || want->size() != gpu.size()) return 0.0f;
    // Starting at 1 caps the result there, even if rounding lifts a product slightly above it.
    float min_cosine = 1.0f;
    for (std::size_t i = 0; i < gpu.size(); ++i) {
      // Engines return unit-length vectors, so the plain dot product is the cosine. The worst text
      // decides: products of 0.9999 and 0.98 give 0.98.
      float dot = 0;
      for (std::size_t k = 0; k < gpu[i].size(); ++k) dot += gpu[i][k] * (*want)[i][k];
      min_cosine = std::min(min_cosine, dot);
    }
    return min_cosine;
  }
  // Applies the engine's real acceptance rule, with the same weights label that weights() reports.
  std::optional<std::string> judge(double cpu, double gpu, float score) const override {
    return engine::judge_embedding_gpu_benchmark(cpu, gpu, score, "fp32");
  }

 private:
  struct Runner : BenchmarkRunner {
    // The engine is shared but the texts are only referenced, so the subject that owns them must
    // outlive the runner.
    Runner(std::shared_ptr<OnnxEmbeddingEngine> e, const std::vector<std::string>& t)
        : engine(std::move(e)), texts(t) {}
    std::expected<BenchmarkOutputs, EngineError> run(const std::atomic<bool>& cancel) override {
      return engine->embed_batch(texts, cancel);
    }
    std::optional<std::string> gpu_failure() const override { return engine->last_gpu_failure(); }
    std::shared_ptr<OnnxEmbeddingEngine> engine;
    const std::vector<std::string>& texts;
  };
  fs::path folder_;
  std::vector<std::string> texts_;
};

TEST_F(LocalModels, RealEmbeddingRunOnThisMachineReportsTheGpuUnavailable) {
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back("hello world search " + std::to_string(i));
  OnnxEmbeddingSubject subject(model("hidden-mean"), texts);
  RecordingSink sink;
  std::atomic<bool> cancel{false};
  BenchmarkContext context{{}, sink, cancel, 100.0, texts};

  // The default adapter: the model loads, its batches leave for the CPU at once because there
  // is no GPU runtime, and the record says so with the rate and score of what did run.
  auto record = run_device_benchmark(subject, context, "");
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->enabled);
  EXPECT_EQ(record->reason, "RAG_GPU_ENGINE_MISSING");
  EXPECT_GT(record->gpu_cps, 0.0);
  // With the batches on the CPU both sides compute the same thing, so the score is close to 1. The
  // record is still disabled, because the GPU failure outweighs a good score.
  EXPECT_NEAR(record->min_cosine, 1.0f, 1e-5);
  EXPECT_EQ(record->model_id, "hidden-mean");
  EXPECT_EQ(sink.steps(), (Steps{{2, 0}, {2, 1}, {3, 0}, {3, 1}, {4, 0}, {4, 1}}));

  // An adapter this machine does not have.
  auto missing = run_device_benchmark(subject, context, "10de:ffff:00000000:ff");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->reason, "RAG_GPU_DEVICE_MISSING");
  EXPECT_EQ(missing->gpu_cps, 0.0);
  // Both measurements share the sink, and each leaves one record, including the one that never
  // opened a runner.
  EXPECT_EQ(sink.records().size(), 2u);
}

}  // namespace
}  // namespace lorvex::embedding
