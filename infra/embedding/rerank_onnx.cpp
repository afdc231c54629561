// The local reranker. Invariants: scores are written back to the input position of their
// passage whatever order the batches ran in; a failing batch ends the call with no scores; once
// the engine has left the GPU it never returns to it.
#include "infra/embedding/rerank_onnx.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/base/utf8.h"
#include "infra/onnx/batch_order.h"

namespace lorvex::embedding {
namespace {

// Every failure inside a batch gives this one retryable error, so callers cannot tell a tokenizer
// failure from a bad model output.
EngineError batch_failed() { return EngineError{"RAG_EMBEDDING_FAILED", true}; }

}  // namespace

// A logit of 0 gives 0.5 and 2 gives about 0.88. For a very negative logit exp overflows to
// infinity and the score becomes 0. NaN passes through, so run_rerank_batch filters it out
// beforehand.
std::vector<float> sigmoid_scores(std::span<const float> logits) {
  std::vector<float> out;
  out.reserve(logits.size());
  for (float x : logits) out.push_back(1.0f / (1.0f + std::exp(-x)));
  return out;
}

// on_gpu_ reads the member parts_, because the parameter has been moved from by then. This needs
// parts_ to be declared before on_gpu_ in the class.
OnnxRerankEngine::OnnxRerankEngine(RerankModelParts parts, onnx::OnnxSession session)
    : parts_(std::move(parts)), session_(std::move(session)), on_gpu_(parts_.on_gpu) {}

std::optional<std::string> OnnxRerankEngine::last_gpu_failure() const {
  std::lock_guard lock(gpu_failure_mutex_);
  return last_gpu_failure_;
}

std::expected<RerankScores, EngineError> OnnxRerankEngine::run_rerank_batch(
    std::string_view query, std::span<const std::string_view> passages) const {
  // The empty check also protects the front() call on the encodings below.
  if (passages.empty() || !parts_.tokenizer) return std::unexpected(batch_failed());
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(passages.size());
  for (std::string_view p : passages) pairs.emplace_back(query, p);
  auto encodings = parts_.tokenizer->encode_pair_batch(pairs, true);
  if (!encodings || encodings->size() != passages.size()) return std::unexpected(batch_failed());
  const std::size_t seq = encodings->front().ids.size();
  if (seq == 0) return std::unexpected(batch_failed());
  // The rows are joined into flat buffers and read back by shape alone. Two rows of 5 tokens
  // become 10 values with shape {2, 5}, so a row of another length would shift those after it.
  for (const auto& e : *encodings) {
    if (e.ids.size() != seq || e.attention_mask.size() != seq || e.type_ids.size() != seq) {
      return std::unexpected(batch_failed());
    }
  }
  const std::size_t batch = encodings->size();
  std::vector<std::int64_t> ids, mask, types;
  ids.reserve(batch * seq);
  mask.reserve(batch * seq);
  types.reserve(batch * seq);
  std::uint64_t tokens = 0;
  for (const auto& e : *encodings) {
    ids.insert(ids.end(), e.ids.begin(), e.ids.end());
    mask.insert(mask.end(), e.attention_mask.begin(), e.attention_mask.end());
    types.insert(types.end(), e.type_ids.begin(), e.type_ids.end());
    // Padding has mask 0, so a row with mask 1, 1, 1, 0 adds 3 tokens.
    for (std::int64_t m : e.attention_mask) tokens += static_cast<std::uint64_t>(m);
  }
  const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(batch),
                                           static_cast<std::int64_t>(seq)};
  std::vector<onnx::Int64Input> inputs = {{parts_.inputs.input_ids, shape, ids},
                                          {parts_.inputs.attention_mask, shape, mask}};
  if (parts_.inputs.token_type_ids) inputs.push_back({*parts_.inputs.token_type_ids, shape, types});

  std::expected<std::vector<onnx::FloatOutput>, std::string> outputs;
  {
    // The lock covers both the name lookup and the run, so fall_back_to_cpu cannot swap the
    // session between them. Tokenizing stays outside it.
    std::lock_guard lock(session_mutex_);
    const auto names = session_.output_names();
    if (names.empty()) return std::unexpected(batch_failed());
    const std::string first[] = {names.front()};
    outputs = session_.run(inputs, first);
  }
  if (!outputs || outputs->empty()) return std::unexpected(batch_failed());
  const std::vector<float>& logits = outputs->front().data;
  if (logits.size() != batch) return std::unexpected(batch_failed());
  // The sigmoid would turn an infinite logit into an ordinary-looking 0 or 1, so the check has to
  // come first.
  for (float x : logits) {
    if (!std::isfinite(x)) return std::unexpected(batch_failed());
  }
  return RerankScores{sigmoid_scores(logits), tokens};
}

std::expected<void, EngineError> OnnxRerankEngine::fall_back_to_cpu() {
  // Held for the whole switch, so calls that fail together queue here and the later ones find the
  // flag already cleared.
  std::lock_guard fallback(fallback_mutex_);
  if (!on_gpu_.load()) return {};  // another call switched already
  auto cpu = onnx::create_onnx_session(parts_.weights_path, parts_.threads, false, 0);
  // On failure nothing has changed yet: the engine still counts as being on the GPU, and a later
  // failing call will try the switch again.
  if (!cpu) return std::unexpected(cpu.error());
  {
    std::lock_guard lock(session_mutex_);
    session_ = std::move(*cpu);
  }
  // Cleared after the session is replaced. In the other order, a second failing call could return
  // early and rerun its batch on the old session.
  on_gpu_.store(false);
  std::lock_guard lock(gpu_failure_mutex_);
  last_gpu_failure_ = std::string(kRagGpuRuntimeFailed);
  return {};
}

std::expected<RerankScores, EngineError> OnnxRerankEngine::score_pairs(
    std::string_view query, std::span<const std::string> passages) {
  RerankScores result;
  if (passages.empty()) return result;
  std::vector<std::size_t> order;
  // Putting passages of similar length in one batch reduces padding. order holds input positions,
  // so the passages themselves do not move.
  if (parts_.length_ordering) {
    std::vector<std::uint64_t> lengths;
    lengths.reserve(passages.size());
    for (const auto& p : passages) lengths.push_back(base::utf8_char_count(p));
    order = onnx::order_by_length_stable(lengths);
  } else {
    order.resize(passages.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  }
  result.scores.assign(passages.size(), 0.0f);
  // With batches of 8, nine passages give the ranges 0 to 8 and 8 to 9; the min cuts the last one
  // short.
  for (std::size_t start = 0; start < order.size(); start += kRerankBatchPairs) {
    const std::size_t end = std::min(order.size(), start + kRerankBatchPairs);
    std::vector<std::string_view> batch;
    batch.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) batch.push_back(passages[order[i]]);
    auto scored = run_rerank_batch(query, batch);
    if (!scored) {
      if (!on_gpu_.load()) return std::unexpected(scored.error());
      // The GPU error itself is discarded: the CPU session decides the outcome.
      if (auto switched = fall_back_to_cpu(); !switched) {
        return std::unexpected(switched.error());
      }
      // Only the failed batch runs again. Scores from earlier batches are kept, so one result can
      // combine GPU and CPU scores.
      scored = run_rerank_batch(query, batch);
      if (!scored) return std::unexpected(scored.error());
    }
    // i is a place in the run order, order[i] the input position and i - start the row in this
    // batch. If order[8] is 0, the first row of the second batch fills scores[0].
    for (std::size_t i = start; i < end; ++i) result.scores[order[i]] = scored->scores[i - start];
    result.token_count += scored->token_count;
  }
  return result;
}

std::expected<std::vector<float>, EngineError> OnnxRerankEngine::score_only(
    std::string_view query, std::span<const std::string> passages) {
  auto r = score_pairs(query, passages);
  if (!r) return std::unexpected(r.error());
  // The explicit move is needed because a member of a local is not moved automatically on return.
  return std::move(r->scores);
}

}  // namespace lorvex::embedding
