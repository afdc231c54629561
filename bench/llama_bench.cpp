// Local chat generation: the engine's streaming path (ChatML prompt, prefill, sampler with its
// repetition penalty, token text with held-back characters, callbacks) against a raw decode loop
// over the same libraries, model and thread count (llama_decode and an argmax over the logits
// row, nothing else). Both start every run from a cleared context and the same prompt, so
// prefill is part of both, and the raw loop decodes exactly as many tokens as the engine
// generated (the engine may stop at an end token). Reports tokens per second and the time to the
// first token, for the tiny model built by testdata/models/make_gguf_model.py and, when
// LORVEX_BENCH_GGUF names a GGUF file, for that model too. LORVEX_BENCH_THREADS sets the thread
// count (default 1: the tiny model's steps are too short to share). The libraries come from
// LORVEX_LLAMA_LIB_DIR (source scripts/env.sh); set LORVEX_SOURCE_DIR to the repository.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "infra/llama/chatml_prompt.h"
#include "infra/llama/llama_library.h"
#include "infra/llama/loaded_model.h"
#include "infra/llama/local_chat.h"

namespace {

namespace fs = std::filesystem;
using namespace lorvex;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kNewTokens = 128;
constexpr std::uint64_t kContext = 2048;

std::string source_dir() {
  const char* s = std::getenv("LORVEX_SOURCE_DIR");
  if (s != nullptr && *s != '\0') return s;
  return fs::path(__FILE__).parent_path().parent_path().string();
}

std::uint64_t thread_count() {
  const char* t = std::getenv("LORVEX_BENCH_THREADS");
  return t != nullptr && std::atoi(t) > 0 ? static_cast<std::uint64_t>(std::atoi(t)) : 1;
}

// The tiny model, built once per run; empty when it cannot be built.
fs::path tiny_model() {
  static const fs::path path = [] {
    char tmpl[] = "/tmp/lorvex-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return fs::path();
    const char* src = std::getenv("LORVEX_LLAMA_SRC_DIR");
    if (src == nullptr) return fs::path();
    const fs::path out = fs::path(tmpl) / "tiny.gguf";
    const std::string cmd = "/usr/bin/python3 '" + source_dir() +
                            "/testdata/models/make_gguf_model.py' '" + std::string(src) +
                            "/gguf-py' '" + out.string() + "' > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? out : fs::path();
  }();
  return path;
}

fs::path model_for(int which) {
  if (which == 0) return tiny_model();
  const char* given = std::getenv("LORVEX_BENCH_GGUF");
  return given == nullptr ? fs::path() : fs::path(given);
}

std::vector<chat::ChatMessage> conversation() {
  chat::ChatMessage system;
  system.role = chat::ChatRole::system;
  system.content = "You answer questions from the passages of a personal knowledge base.";
  chat::ChatMessage user;
  user.content = "Which documents describe how the index ranks chunks, and what do they cite?";
  return {system, user};
}

llama::LocalChatRequest greedy_request() {
  llama::LocalChatRequest request;
  request.messages = conversation();
  request.context_limit = kContext;
  request.max_output = kNewTokens;
  request.temperature = 0.0f;  // greedy
  request.thinking = false;
  return request;
}

// The loaded model of a benchmark, or the reason to skip it.
std::unique_ptr<llama::LoadedModel> load(benchmark::State& state, int which) {
  const fs::path path = model_for(which);
  if (path.empty()) {
    state.SkipWithError(which == 0 ? "the tiny model could not be built (gguf-py, python3-numpy)"
                                   : "LORVEX_BENCH_GGUF is not set");
    return nullptr;
  }
  auto library = llama::llama_library();
  if (!library) {
    state.SkipWithError(library.error().text().c_str());
    return nullptr;
  }
  auto model = llama::load_llama_model(*library, path, nullptr,
                                       llama::ModelLoadParams{kContext, thread_count(), 512, true});
  if (!model) {
    state.SkipWithError(("the model did not load: " + model.error().code).c_str());
    return nullptr;
  }
  return std::move(*model);
}

std::int32_t argmax(const float* row, std::uint64_t n) {
  std::int32_t best = 0;
  for (std::uint64_t i = 1; i < n; ++i) {
    if (row[i] > row[best]) best = static_cast<std::int32_t>(i);
  }
  return best;
}

void BM_RawDecodeLoop(benchmark::State& state) {
  auto model = load(state, static_cast<int>(state.range(0)));
  if (!model) return;
  const llama::LlamaLibrary& lib = model->library();
  auto prompt = model->tokenize(llama::build_chatml_prompt(conversation(), false));
  if (!prompt) {
    state.SkipWithError("tokenising failed");
    return;
  }
  // As many steps as the engine generates from this prompt.
  auto engine_run = llama::generate_local_chat(
      *model, greedy_request(), [](std::string_view) {}, nullptr);
  if (!engine_run || engine_run->completion_tokens == 0) {
    state.SkipWithError("the engine generated nothing");
    return;
  }
  const std::uint64_t steps = engine_run->completion_tokens;
  std::uint64_t generated = 0;
  double first_token_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    lib.memory_clear(lib.get_memory(model->context()), true);
    std::vector<std::int32_t> tokens = *prompt;
    if (shim_decode(&lib.shims, model->context(), tokens.data(),
                    static_cast<std::uint32_t>(tokens.size())) != 0) {
      state.SkipWithError("decode failed");
      return;
    }
    for (std::uint64_t i = 0; i < steps; ++i) {
      std::int32_t t = argmax(lib.get_logits_ith(model->context(), -1), model->vocab_size());
      if (i == 0) {
        first_token_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
      ++generated;
      if (i + 1 == steps) break;
      if (shim_decode(&lib.shims, model->context(), &t, 1) != 0) {
        state.SkipWithError("decode failed");
        return;
      }
    }
  }
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(generated), benchmark::Counter::kIsRate);
  state.counters["first_token_ms"] = first_token_ms / static_cast<double>(state.iterations());
  state.counters["tokens_per_run"] =
      static_cast<double>(generated) / static_cast<double>(state.iterations());
}

void BM_EngineStreaming(benchmark::State& state) {
  auto model = load(state, static_cast<int>(state.range(0)));
  if (!model) return;
  const llama::LocalChatRequest request = greedy_request();
  std::uint64_t generated = 0;
  double first_token_ms = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    bool first = true;
    auto outcome = llama::generate_local_chat(
        *model, request,
        [&](std::string_view piece) {
          if (first) {
            first_token_ms +=
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            first = false;
          }
          bytes += piece.size();
        },
        nullptr);
    if (!outcome) {
      state.SkipWithError(("generation failed: " + outcome.error().code).c_str());
      return;
    }
    generated += outcome->completion_tokens;
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(generated), benchmark::Counter::kIsRate);
  state.counters["first_token_ms"] = first_token_ms / static_cast<double>(state.iterations());
  state.counters["tokens_per_run"] =
      static_cast<double>(generated) / static_cast<double>(state.iterations());
}

// 0: the tiny model; 1: the model of LORVEX_BENCH_GGUF, only when that is set.
void model_args(benchmark::internal::Benchmark* b) {
  b->Arg(0);
  if (std::getenv("LORVEX_BENCH_GGUF") != nullptr) b->Arg(1);
}

BENCHMARK(BM_RawDecodeLoop)->Apply(model_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineStreaming)->Apply(model_args)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
