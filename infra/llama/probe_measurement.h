// The probe child's benchmark of a loaded model: a warm-up over a 512-token prompt batch, a
// greedy check (the first steps of greedy decoding on a short prompt, which the parent compares
// between devices), then the timed evaluation of the same 512 tokens and 32 decode steps of which
// the last 31 are timed. Times cover only the evaluation calls (monotonic clock); the context is
// cleared before the greedy check and before the timed evaluation.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/llama/loaded_model.h"
#include "infra/llama/probe_protocol.h"

namespace lorvex::llama {

inline constexpr std::size_t kBenchBatchTokens = 512;
inline constexpr int kBenchDecodeSteps = 32;
inline constexpr std::size_t kGreedySteps = 8;
inline constexpr std::size_t kGreedyChunk = 128;

// The two texts of the interface language's prompt set that the bench uses (the process starts
// in English and the child reads no configuration); the built-in texts when the prompt set
// cannot be loaded. An entry that is present but empty is used as it is.
struct DiagnosticPrompts {
  std::string validation_prompt;  // the greedy check's user message
  std::string bench_text;         // the benchmark's user message
};
DiagnosticPrompts diagnostic_prompts();

struct BenchMeasurement {
  std::vector<GreedyStep> greedy;
  double prefill_ms = 0;
  double decode_ms_per_token = 0;
};

struct BenchFailed {};

std::expected<BenchMeasurement, BenchFailed> run_bench_measurement(
    ModelSession& model, const DiagnosticPrompts& prompts);

// Up to 8 greedy steps after the ChatML prompt of one user message holding `prompt`.
std::expected<std::vector<GreedyStep>, BenchFailed> run_greedy_check(ModelSession& model,
                                                                     std::string_view prompt);

// The token list repeated until it holds at least 512 tokens, then cut to exactly 512.
std::vector<std::int32_t> build_bench_batch(std::span<const std::int32_t> tokens);

// The best (equal values: lowest id) and the runner-up among all other tokens (equal values:
// highest id), in the IEEE 754 total order.
std::pair<std::int32_t, std::int32_t> best_and_runner_up(std::span<const float> logits);

// The highest value, equal values resolved to the highest id (the timed decode steps' choice).
std::int32_t argmax_highest_id(std::span<const float> logits);

}  // namespace lorvex::llama
