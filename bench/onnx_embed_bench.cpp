// Local embedding end to end with a tiny model: 1,000 texts of 200 tokens each are ordered by
// length, tokenised in batches of 16 and run through an ONNX Runtime CPU session (token table,
// mean pooling, L2 normalisation). Reports texts per second and the share of the time spent in
// tokenisation. The model is built at start by testdata/models/make_onnx_models.py (Debian's
// python3-onnx); the runtime comes from ORT_DYLIB_PATH (source scripts/env.sh).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "infra/onnx/batch_order.h"
#include "infra/onnx/local_model.h"

namespace {

namespace fs = std::filesystem;
using namespace lorvex;

constexpr std::size_t kTexts = 1000;
// 1,000 is not a multiple of 16, so a pass has 62 full batches and a last one of 8.
constexpr std::size_t kBatch = 16;

// The modulus 18 in the text generator must match the number of entries. Each word has to be a
// single token for a text to come to 200.
const char* const kWords[] = {"hello",  "world",  "lorvex",   "knowledge", "base",  "search",
                              "vector", "answer", "question", "document",  "chunk", "index",
                              "local",  "model",  "tiny",     "test",      "中",    "文"};

// A non-empty LORVEX_SOURCE_DIR wins. Otherwise the root is two levels above this source file:
// /src/bench/onnx_embed_bench.cpp gives /src.
std::string source_dir() {
  const char* s = std::getenv("LORVEX_SOURCE_DIR");
  if (s != nullptr && *s != '\0') return s;
  return fs::path(__FILE__).parent_path().parent_path().string();
}

void BM_EmbedThousandTexts(benchmark::State& state) {
  // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char tmpl[] = "/tmp/lorvex-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = tmpl;
  // The quotes keep a path with spaces as one argument. The script's output is discarded, so its
  // exit status is the only sign of failure.
  const std::string cmd = "/usr/bin/python3 '" + source_dir() +
                          "/testdata/models/make_onnx_models.py' '" + dir.string() +
                          "' > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("python3-onnx could not build the model");
    return;
  }
  engine::EmbeddingResourcePlan plan =
      engine::plan_from_facts(engine::measure_machine(), {}, engine::EmbeddingDevice::Cpu);
  auto model = onnx::load_onnx_model(dir / "bench-embed", onnx::WeightVariant::fp32, "", plan);
  if (!model) {
    state.SkipWithError(("model did not load: " + model.error().code).c_str());
    return;
  }
  // 198 words (one token each) plus [CLS] and [SEP]: 200 tokens per text.
  std::vector<std::string> texts;
  // A fixed seed, so every run embeds the same texts.
  std::uint64_t seed = 99;
  for (std::size_t i = 0; i < kTexts; ++i) {
    std::string t;
    for (int w = 0; w < 198; ++w) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      t += kWords[(seed >> 33) % 18];
      t += ' ';
    }
    texts.push_back(std::move(t));
  }
  std::vector<std::uint64_t> keys;
  // Keys are lengths in bytes, not tokens. Texts all have 198 words but differ in bytes, since the
  // words differ in length.
  for (const auto& t : texts) keys.push_back(t.size());
  const std::vector<std::string> outputs = {"sentence_embedding"};
  // Refers into model, which must therefore stay alive until the loop ends.
  const auto& m = **model;

  double tokenize_seconds = 0;
  double total_seconds = 0;
  std::size_t tokens = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto begin = Clock::now();
    // order[k] is the index of the text at sorted position k. Sorting is inside the measured time,
    // as part of the embedding work.
    auto order = onnx::order_by_length(keys);
    std::vector<float> vectors(kTexts * m.dimensions);
    for (std::size_t b = 0; b < kTexts; b += kBatch) {
      // Shortens the last batch: at b = 992 only 8 texts remain.
      std::size_t n = std::min(kBatch, kTexts - b);
      std::vector<std::string_view> batch;
      // The views point into texts, which must not change while a batch is in use.
      for (std::size_t i = 0; i < n; ++i) batch.push_back(texts[order[b + i]]);
      // Only encode_batch lies between these clock readings. Gathering the batch and flattening
      // its ids count towards the total but not towards tokenisation.
      auto t0 = Clock::now();
      auto enc = m.tokenizer->encode_batch(batch, true);
      tokenize_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      if (!enc) {
        state.SkipWithError(enc.error().message.c_str());
        return;
      }
      // The first encoding's length stands for the whole batch, so all rows must be equally long:
      // the shape promises n * len values, 3,200 for 16 texts of 200 tokens.
      const std::size_t len = (*enc)[0].ids.size();
      std::vector<std::int64_t> ids, mask, types;
      for (const auto& e : *enc) {
        ids.insert(ids.end(), e.ids.begin(), e.ids.end());
        mask.insert(mask.end(), e.attention_mask.begin(), e.attention_mask.end());
        types.insert(types.end(), e.type_ids.begin(), e.type_ids.end());
      }
      tokens += ids.size();
      const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(n),
                                               static_cast<std::int64_t>(len)};
      std::vector<onnx::Int64Input> in = {{"input_ids", shape, ids},
                                          {"attention_mask", shape, mask},
                                          {"token_type_ids", shape, types}};
      auto out = m.cpu_session.run(in, outputs);
      if (!out) {
        state.SkipWithError(out.error().c_str());
        return;
      }
      // Row i of the output belongs to text order[b + i], so each vector is copied back to that
      // text's place. If order[19] is 742, row 3 of the batch at b = 16 lands at 742 * dimensions,
      // and the vectors end up in the order of texts.
      for (std::size_t i = 0; i < n; ++i) {
        std::copy_n((*out)[0].data.begin() + static_cast<std::ptrdiff_t>(i * m.dimensions),
                    m.dimensions,
                    vectors.begin() + static_cast<std::ptrdiff_t>(order[b + i] * m.dimensions));
      }
    }
    benchmark::DoNotOptimize(vectors.data());
    total_seconds += std::chrono::duration<double>(Clock::now() - begin).count();
  }
  state.counters["texts/s"] = benchmark::Counter(static_cast<double>(kTexts * state.iterations()),
                                                 benchmark::Counter::kIsRate);
  // Averages over all iterations, because tokens is never reset; it shows whether the texts really
  // come to 200 tokens each.
  state.counters["tokens/text"] =
      static_cast<double>(tokens) / static_cast<double>(kTexts * state.iterations());
  // Both sums come from the same clock over the same iterations, so the ratio is a fraction from 0
  // to 1. The test avoids dividing by zero when nothing was timed.
  state.counters["tokenize_share"] = total_seconds > 0 ? tokenize_seconds / total_seconds : 0;
  state.counters["session_threads"] = static_cast<double>(plan.session_threads);
  fs::remove_all(dir);
}

// Wall time, since the session may run on several threads whose work the main thread's CPU time
// does not include.
BENCHMARK(BM_EmbedThousandTexts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
