// The local embedding engine end to end on the CPU: 1,000 texts of 200 tokens each through
// `embed_batch` (length ordering, tokenisation, batches of 16, the ONNX Runtime session, mean
// pooling over the mask and unit scaling), and single questions through `embed_query`.
//
// The model is a token table returning [batch, tokens, 384] hidden states (the width of small
// sentence models), built at start by infra/embedding/testdata/make_embedding_models.py with
// Debian's python3-onnx; the runtime comes from ORT_DYLIB_PATH (source scripts/env.sh). A table
// lookup costs far less than a transformer, so the figures measure the engine's own share:
// tokenisation, tensors, pooling and normalisation.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "infra/embedding/onnx_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace lorvex;

constexpr std::size_t kTexts = 1000;

const char* const kWords[] = {"hello",  "world",  "lorvex",   "knowledge", "base",  "search",
                              "vector", "answer", "question", "document",  "chunk", "index",
                              "local",  "model",  "tiny",     "test",      "中",    "文"};

std::string source_dir() {
  const char* s = std::getenv("LORVEX_SOURCE_DIR");
  if (s != nullptr && *s != '\0') return s;
  return fs::path(__FILE__).parent_path().parent_path().string();
}

// The model folder, built once for the program; removed at exit.
struct Fixture {
  fs::path dir;
  std::string error;
  std::shared_ptr<embedding::OnnxEmbeddingEngine> engine;
  std::vector<std::string> texts;

  Fixture() {
    char tmpl[] = "/tmp/lorvex-embed-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error = "no temporary folder";
      return;
    }
    dir = tmpl;
    const std::string cmd = "/usr/bin/python3 '" + source_dir() +
                            "/infra/embedding/testdata/make_embedding_models.py' '" + dir.string() +
                            "' > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      error = "python3-onnx could not build the model";
      return;
    }
    const auto plan =
        engine::plan_from_facts(engine::measure_machine(), {}, engine::EmbeddingDevice::Cpu);
    auto loaded = embedding::load_onnx_embedding_engine(dir / "wide-384",
                                                        embedding::WeightPrecision::fp32, "", plan);
    if (!loaded) {
      error = "model did not load: " + loaded.error().code;
      return;
    }
    engine = std::move(*loaded);
    // 198 words (one token each) plus [CLS] and [SEP]: 200 tokens per text.
    std::uint64_t seed = 7;
    for (std::size_t i = 0; i < kTexts; ++i) {
      std::string t;
      for (int w = 0; w < 198; ++w) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        t += kWords[(seed >> 33) % std::size(kWords)];
        t += ' ';
      }
      texts.push_back(std::move(t));
    }
  }
  ~Fixture() {
    engine.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_EmbedBatch(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    auto vectors = f.engine->embed_batch(f.texts, cancel);
    if (!vectors) {
      state.SkipWithError(vectors.error().code.c_str());
      return;
    }
    benchmark::DoNotOptimize(vectors->data());
  }
  state.counters["texts/s"] = benchmark::Counter(static_cast<double>(kTexts * state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["batch_threads"] = static_cast<double>(f.engine->model().run_threads);
}

void BM_EmbedQuery(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  // A question of about 20 tokens.
  const std::string question =
      "which document in the knowledge base answers the search question "
      "about the local vector index and its chunk model";
  for (auto _ : state) {
    auto v = f.engine->embed_query(question);
    if (!v) {
      state.SkipWithError(v.error().code.c_str());
      return;
    }
    benchmark::DoNotOptimize(v->data());
  }
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_EmbedBatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbedQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
