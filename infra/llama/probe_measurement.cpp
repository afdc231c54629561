// The probe child's benchmark: see probe_measurement.h.
#include "infra/llama/probe_measurement.h"

#include <chrono>

#include "core/chat/messages.h"
#include "infra/llama/chatml_prompt.h"
#include "infra/llama/token_sampler.h"
#include "infra/prompts/prompt_file.h"

namespace lorvex::llama {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBuiltInBenchText =
    "知识库问答需要把检索到的内容放进提示词，再由本地模型根据这些内容回答问题。";
constexpr const char* kBuiltInValidationPrompt = "你好，请用一句话介绍你自己。";

// Wraps the text as the only user message of a ChatML prompt and tokenizes that. An empty token
// list is passed on as success; run_bench_measurement checks for it.
std::expected<std::vector<std::int32_t>, BenchFailed> user_prompt_tokens(ModelSession& model,
                                                                         std::string_view text) {
  chat::ChatMessage message;
  message.role = chat::ChatRole::user;
  message.content = std::string(text);
  auto tokens = model.tokenize(build_chatml_prompt(std::span(&message, 1), false));
  if (!tokens) return std::unexpected(BenchFailed{});
  return std::move(*tokens);
}

// Keeps the fraction: 1,500 microseconds give 1.5.
double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

DiagnosticPrompts diagnostic_prompts() {
  if (auto prompts = prompts::prompts_for_ui_language()) {
    return DiagnosticPrompts{(*prompts)->diagnostics.validation_prompt,
                             (*prompts)->diagnostics.bench_text};
  }
  return DiagnosticPrompts{kBuiltInValidationPrompt, kBuiltInBenchText};
}

std::vector<std::int32_t> build_bench_batch(std::span<const std::int32_t> tokens) {
  std::vector<std::int32_t> batch;
  // Needed for termination: repeating an empty list would never make the batch grow.
  if (tokens.empty()) return batch;
  while (batch.size() < kBenchBatchTokens) batch.insert(batch.end(), tokens.begin(), tokens.end());
  // 100 tokens are inserted six times to give 600, then cut to 512, so the last element is token
  // 11 of the list. A list longer than 512 is inserted once and cut.
  batch.resize(kBenchBatchTokens);
  return batch;
}

// Works in two passes, the second skipping the winner by index and not by value, so an equal value
// can still be runner-up. An empty span gives {-1, -1}, a single value {0, -1}.
std::pair<std::int32_t, std::int32_t> best_and_runner_up(std::span<const float> logits) {
  std::int32_t best = -1;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    // Strictly greater, so the first of equal values stays.
    if (best < 0 || total_order_greater(logits[i], logits[static_cast<std::size_t>(best)])) {
      best = static_cast<std::int32_t>(i);
    }
  }
  std::int32_t runner = -1;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (static_cast<std::int32_t>(i) == best) continue;
    // Replaces the runner unless it is strictly greater, so the last of equal values wins: for 1,
    // 9, 4, 4 it moves from 0 to 2 to 3.
    if (runner < 0 || !total_order_greater(logits[static_cast<std::size_t>(runner)], logits[i])) {
      runner = static_cast<std::int32_t>(i);
    }
  }
  return {best, runner};
}

// Returns 0 for an empty span. For 1, 5, 2, 5 the result is 3, where best_and_runner_up would name
// 1 as best.
std::int32_t argmax_highest_id(std::span<const float> logits) {
  std::int32_t best = 0;
  for (std::size_t i = 1; i < logits.size(); ++i) {
    if (!total_order_greater(logits[static_cast<std::size_t>(best)], logits[i])) {
      best = static_cast<std::int32_t>(i);
    }
  }
  return best;
}

std::expected<std::vector<GreedyStep>, BenchFailed> run_greedy_check(ModelSession& model,
                                                                     std::string_view prompt) {
  auto tokens = user_prompt_tokens(model, prompt);
  if (!tokens) return std::unexpected(tokens.error());
  TokenSampler sampler(SamplerSettings{1, 0.0f, 1.0f, 1.0f});
  // Drops what the model evaluated before, so the check starts from the prompt alone.
  model.clear_memory();
  std::vector<float> logits;
  const std::span<const std::int32_t> all(*tokens);
  // A prompt of 300 tokens is evaluated as 128, 128 and 44. Logits are requested for the last
  // chunk only, as just the prompt's final position predicts the first new token.
  for (std::size_t start = 0; start < all.size(); start += kGreedyChunk) {
    const std::size_t n = std::min(kGreedyChunk, all.size() - start);
    const bool last = start + n == all.size();
    if (!model.decode(all.subspan(start, n), last ? &logits : nullptr)) {
      return std::unexpected(BenchFailed{});
    }
  }
  std::vector<GreedyStep> steps;
  std::vector<std::int32_t> generated;
  const std::vector<std::int32_t>& eog = model.eog_tokens();
  for (std::size_t i = 0; i < kGreedySteps; ++i) {
    const std::int32_t token = sampler.sample_next_token(logits, generated);
    // The binary search relies on eog_tokens() being sorted. The ending token itself is not
    // recorded as a step.
    if (std::binary_search(eog.begin(), eog.end(), token)) break;
    const auto [best, runner] = best_and_runner_up(logits);
    // With a single logit there is no runner-up; the step then records id 0 and a gap of 0.
    const float gap = runner < 0 ? 0.0f
                                 : logits[static_cast<std::size_t>(best)] -
                                       logits[static_cast<std::size_t>(runner)];
    steps.push_back(GreedyStep{static_cast<std::uint32_t>(token),
                               static_cast<std::uint32_t>(std::max(runner, 0)), gap});
    generated.push_back(token);
    const std::int32_t one[] = {token};
    // Each recorded step costs one decode, the eighth included, so a full check makes eight
    // single-token calls after the prompt.
    if (!model.decode(one, &logits)) return std::unexpected(BenchFailed{});
  }
  return steps;
}

// The stages share one model, so their order counts. A failure in one of them fails the whole
// measurement; no partial result is returned.
std::expected<BenchMeasurement, BenchFailed> run_bench_measurement(
    ModelSession& model, const DiagnosticPrompts& prompts) {
  auto tokens = user_prompt_tokens(model, prompts.bench_text);
  if (!tokens || tokens->empty()) return std::unexpected(BenchFailed{});
  const std::vector<std::int32_t> batch = build_bench_batch(*tokens);
  // The warm-up takes the same batch as the timed run, asks for no logits and is not timed.
  if (!model.decode(batch, nullptr)) return std::unexpected(BenchFailed{});
  model.clear_memory();
  BenchMeasurement out;
  auto greedy = run_greedy_check(model, prompts.validation_prompt);
  if (!greedy) return std::unexpected(BenchFailed{});
  out.greedy = std::move(*greedy);
  // Removes the check's prompt and steps so that the timed batch starts on an empty context.
  model.clear_memory();

  std::vector<float> logits;
  const auto before = Clock::now();
  if (!model.decode(batch, &logits)) return std::unexpected(BenchFailed{});
  out.prefill_ms = milliseconds(Clock::now() - before);
  Clock::duration summed{};
  for (int step = 0; step < kBenchDecodeSteps; ++step) {
    // The choice is made before the clock starts, so the search through the logits is not counted.
    const std::int32_t one[] = {argmax_highest_id(logits)};
    const auto start = Clock::now();
    if (!model.decode(one, &logits)) return std::unexpected(BenchFailed{});
    // Step 0 runs but is left out of the sum.
    if (step > 0) summed += Clock::now() - start;
  }
  // Mean over the steps 1 to 31: a sum of 62 ms gives 2.0. The divisor is kBenchDecodeSteps - 1
  // and has to change with that constant.
  out.decode_ms_per_token = milliseconds(summed) / 31.0;
  return out;
}

}  // namespace lorvex::llama
