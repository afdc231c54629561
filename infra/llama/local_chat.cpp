// Local generation: see local_chat.h.
#include "infra/llama/local_chat.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/base/utf8.h"
#include "infra/llama/chatml_prompt.h"
#include "infra/llama/token_sampler.h"

namespace lorvex::llama {
namespace {

constexpr std::uint64_t kDefaultContextLimit = 8192;
// Extra prompt tokens admitted beyond the window minus the output; such a prompt shortens the
// answer instead of being refused.
constexpr std::uint64_t kPromptGrace = 1024;
constexpr std::size_t kPrefillChunk = 512;
constexpr std::int32_t kPieceBuffer = 64;
// Upper bound for the buffer a single token may ask for.
constexpr std::int32_t kPieceLimit = 1048576;
constexpr float kPenaltyThinking = 1.15f;
constexpr float kPenaltyAnswer = 1.05f;
// U+FFFD in UTF-8. Text that ends with it is taken for a character whose remaining bytes are still
// to come.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool cancelled(const LocalChatRequest& request) {
  return request.cancel != nullptr && request.cancel->load();
}

}  // namespace

// Example: context 2048, limit 0, output 1024, prompt 1500. The window is min(2048, 8192) = 2048
// and the allowance 1024 + 1024 = 2048, so the prompt is admitted; 548 tokens remain, and the
// thinking budget is 274.
std::optional<GenerationLimits> generation_limits(std::uint64_t model_context,
                                                  std::uint64_t context_limit,
                                                  std::uint64_t max_output,
                                                  std::uint64_t prompt_tokens) {
  const std::uint64_t c =
      std::min(model_context, context_limit == 0 ? kDefaultContextLimit : context_limit);
  // The values are unsigned, so an output larger than the window is caught before subtracting;
  // then only the grace is left.
  const std::uint64_t allowance = (max_output > c ? 0 : c - max_output) + kPromptGrace;
  if (prompt_tokens == 0 || prompt_tokens > allowance) return std::nullopt;
  // A prompt admitted by the grace can exceed the window. With a window of 512, an output of 1024
  // and a prompt of 800 this is 0, which is raised to 1 below.
  const std::uint64_t n = std::min(prompt_tokens > c ? 0 : c - prompt_tokens, max_output);
  GenerationLimits limits;
  limits.window = c;
  limits.token_limit = std::max<std::uint64_t>(n, 1);
  // A limit of 40 gives 32 and one of 4000 gives 768. For very small limits the budget exceeds the
  // limit, which then ends the generation first.
  limits.thinking_budget = std::clamp<std::uint64_t>(limits.token_limit / 2, 32, 768);
  return limits;
}

// Collects the raw bytes of all tokens and converts them once at the end, so a character split
// over neighbouring tokens comes out whole.
std::expected<std::string, LocalEngineError> tokens_to_text(ModelSession& model,
                                                            std::span<const std::int32_t> tokens) {
  std::string bytes;
  std::vector<char> big;
  for (const std::int32_t token : tokens) {
    char buffer[kPieceBuffer];
    std::int32_t n = model.token_to_piece(token, buffer, kPieceBuffer);
    if (n >= 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // The smallest 32-bit value has no positive counterpart, so it is ruled out before `-n` is
    // evaluated.
    if (n == std::numeric_limits<std::int32_t>::min() || -n > kPieceLimit) {
      return std::unexpected(engine_failure("无法还原词元"));
    }
    // A negative count is the size needed, so the second call gets exactly that much room.
    big.resize(static_cast<std::size_t>(-n));
    n = model.token_to_piece(token, big.data(), static_cast<std::int32_t>(big.size()));
    if (n < 0) return std::unexpected(engine_failure("无法还原词元"));
    bytes.append(big.data(), static_cast<std::size_t>(n));
  }
  return base::utf8_lossy(bytes);
}

std::optional<std::int32_t> find_think_end_token(ModelSession& model) {
  auto tokens = model.tokenize("</think>");
  if (tokens && tokens->size() == 1) return tokens->front();
  return std::nullopt;
}

std::expected<LocalChatOutcome, LocalEngineError> generate_local_chat(
    ModelSession& model, const LocalChatRequest& request, const TextSink& text,
    const TextSink* thinking) {
  const std::string prompt = build_chatml_prompt(request.messages, request.thinking);
  auto prompt_tokens = model.tokenize(prompt);
  if (!prompt_tokens) return std::unexpected(prompt_tokens.error());
  LocalChatOutcome outcome;
  outcome.prompt_tokens = prompt_tokens->size();
  const auto limits = generation_limits(model.context_size(), request.context_limit,
                                        request.max_output, prompt_tokens->size());
  // The grace above may admit a prompt longer than the loaded context itself, which the engine
  // cannot hold at all.
  if (!limits || prompt_tokens->size() > model.context_size()) {
    // This code has its own meaning for run_local_chat: the engine is healthy and stays loaded.
    return std::unexpected(local_engine_error(kChatContextTooSmall));
  }

  // The whole prompt is fed anew, so anything an earlier chat left in the context has to go first.
  model.clear_memory();
  std::vector<float> logits;
  const std::span<const std::int32_t> all(*prompt_tokens);
  for (std::size_t start = 0; start < all.size(); start += kPrefillChunk) {
    if (cancelled(request)) {
      outcome.finish = LocalChatFinish::cancelled;
      return outcome;
    }
    const std::size_t n = std::min(kPrefillChunk, all.size() - start);
    // Only the logits after the final prompt token are needed for the first draw. An empty prompt
    // was refused above, so some chunk is the last and fills them.
    const bool last = start + n == all.size();
    if (auto fed = model.decode(all.subspan(start, n), last ? &logits : nullptr); !fed) {
      return std::unexpected(fed.error());
    }
  }

  bool thinking_on = request.thinking;
  TokenSampler sampler(SamplerSettings{20, request.temperature, 0.8f,
                                       thinking_on ? kPenaltyThinking : kPenaltyAnswer});
  std::vector<std::int32_t> generated;
  // The cap keeps a very large output limit from reserving memory up front; the vector still grows
  // beyond it.
  generated.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limits->token_limit, 65536)));
  // Index of the first generated token whose text has not been sent yet.
  std::size_t pending = 0;
  const std::optional<std::int32_t> think_end = find_think_end_token(model);
  const std::vector<std::int32_t>& eog = model.eog_tokens();
  auto finish = [&](LocalChatFinish why) {
    outcome.completion_tokens = generated.size();
    outcome.finish = why;
    return outcome;
  };
  auto reached_limit = [&] { return generated.size() >= limits->token_limit; };

  // At the top of each round everything in `generated` has been decoded and `logits` belongs to
  // the position after it. Every path that continues must restore this.
  for (;;) {
    if (cancelled(request)) return finish(LocalChatFinish::cancelled);
    const std::int32_t t = sampler.sample_next_token(logits, generated);
    // The end token is neither counted nor decoded. The search relies on the list being sorted.
    if (std::binary_search(eog.begin(), eog.end(), t)) return finish(LocalChatFinish::stop);

    if (thinking_on && think_end && t == *think_end) {
      sampler.settings().repeat_penalty = kPenaltyAnswer;
      // Sends text still held back before the channel changes; an unfinished character is left out
      // because no later token can complete it.
      if (pending < generated.size()) {
        auto held = tokens_to_text(model, std::span(generated).subspan(pending));
        if (held && !held->empty() && !held->ends_with(kReplacement) && thinking != nullptr &&
            *thinking) {
          (*thinking)(*held);
        }
      }
      generated.push_back(t);
      if (reached_limit()) return finish(LocalChatFinish::length);
      const std::int32_t one[] = {t};
      if (auto fed = model.decode(one, &logits); !fed) return std::unexpected(fed.error());
      thinking_on = false;
      // Moves past the tag, so its text reaches neither channel.
      pending = generated.size();
      continue;
    }

    generated.push_back(t);
    // Converts everything since the last send, not just the new token. For a character spread over
    // three tokens the first two rounds end in U+FFFD and send nothing; the third sends it whole.
    auto piece = tokens_to_text(model, std::span(generated).subspan(pending));
    if (!piece) return std::unexpected(piece.error());
    if (!piece->empty() && !piece->ends_with(kReplacement)) {
      if (thinking_on) {
        if (thinking != nullptr && *thinking) (*thinking)(*piece);
      } else if (text) {
        text(*piece);
      }
      // Advances even without a receiver, otherwise unsent text would pile up and later appear in
      // the wrong channel.
      pending = generated.size();
    }

    if (thinking_on &&
        (generated.size() >= limits->thinking_budget || is_repeating_tail(generated))) {
      sampler.settings().repeat_penalty = kPenaltyAnswer;
      if (think_end) {
        generated.push_back(*think_end);
        if (reached_limit()) return finish(LocalChatFinish::length);
        // `t` was drawn but not yet decoded, so it goes in ahead of the forced end tag; the model
        // then continues as if it had closed the thinking itself.
        const std::int32_t two[] = {t, *think_end};
        if (auto fed = model.decode(two, &logits); !fed) return std::unexpected(fed.error());
        thinking_on = false;
        pending = generated.size();
        continue;
      }
      // With no single end token there is nothing to insert: the following text simply goes to the
      // answer, and `t` is decoded below as usual.
      thinking_on = false;
    }
    // Checked after sending and before decoding, so the last token is delivered without computing
    // logits nobody will use.
    if (reached_limit()) return finish(LocalChatFinish::length);
    const std::int32_t one[] = {t};
    if (auto fed = model.decode(one, &logits); !fed) return std::unexpected(fed.error());
  }
}

std::expected<LocalChatOutcome, LocalEngineError> run_local_chat(
    LocalEngineSlot& slot, const catalog::ChatModelSpec& model, const LocalEngineSettings& settings,
    const LocalChatRequest& request, const TextSink& text, const TextSink* thinking) {
  std::unique_lock lock(slot.lock());
  auto engine = ensure_local_chat_engine(slot, lock, model, settings);
  if (!engine) return std::unexpected(engine.error());
  // Stamped before and after the generation, so the time a long answer takes does not count as
  // idle time.
  slot.last_used() = std::chrono::steady_clock::now();
  auto outcome = generate_local_chat(*(*engine)->model, request, text, thinking);
  // A cancelled chat is a result and not an error, so it keeps the engine. For real failures the
  // GPU is noted first, because the reset destroys the engine in the slot.
  if (!outcome && outcome.error().code != kChatContextTooSmall) {
    remember_gpu_runtime_failure(slot, **engine);
    slot.engine().reset();
  }
  slot.last_used() = std::chrono::steady_clock::now();
  return outcome;
}

void unload_local_chat_engine(LocalEngineSlot& slot) {
  std::lock_guard lock(slot.lock());
  slot.engine().reset();
}

}  // namespace lorvex::llama
