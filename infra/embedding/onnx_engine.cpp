// The local ONNX embedding engine: batching by length, GPU fallback, pooling and normalisation.
#include "infra/embedding/onnx_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "core/base/utf8.h"
#include "infra/onnx/batch_order.h"

namespace lorvex::embedding {
namespace {

// Turns texts into unit-length vectors. A batch call sorts its texts by length, cuts them into
// groups and sends each through tokenizing, a lazily created session, pooling and normalising,
// then puts the vectors back in the caller's order. A query takes the same steps as a single row
// on the session that came with the model. The sessions, the GPU failure flag and its cause live
// in the shared model object, so the mutexes and the atomic flag there coordinate concurrent
// calls. Errors travel back as values, and one that the GPU fallback cannot absorb ends the whole
// call.
constexpr std::string_view kEmbeddingFailed = "RAG_EMBEDDING_FAILED";
// The code a GPU failure that survived the retry in smaller groups leaves behind.
constexpr std::string_view kGpuRuntimeFailed = "RAG_GPU_RUNTIME_FAILED";
// The smallest weight total mean pooling divides by.
constexpr float kMinPoolWeight = 1e-9f;

EngineError failed(bool retryable) { return EngineError{std::string(kEmbeddingFailed), retryable}; }

std::expected<onnx::OnnxSession, EngineError> default_session(const std::filesystem::path& weights,
                                                              std::uint64_t threads, bool gpu,
                                                              std::int32_t adapter) {
  return onnx::create_onnx_session(weights, threads, gpu, adapter);
}

}  // namespace

WeightPrecision parse_weight_precision(std::string_view text) {
  return onnx::weight_variant_from_setting(text);
}

OnnxEmbeddingEngine::OnnxEmbeddingEngine(std::shared_ptr<onnx::LocalOnnxModel> model,
                                         BatchSessionFactory factory)
    : model_(std::move(model)), factory_(std::move(factory)) {
  // Calling an empty std::function throws, so the default must be in place before the first batch
  // needs a session.
  if (!factory_) factory_ = default_session;
  identity_.space_id = model_->space.space_id;
  identity_.model_id = model_->space.model_id;
  identity_.dimensions = model_->space.dimensions;
  identity_.source_kind = model_->space.source_kind;
}

EmbeddingIdentity OnnxEmbeddingEngine::identity() const { return identity_; }

bool OnnxEmbeddingEngine::batches_on_gpu() const {
  // Tells where the next session would be created, not where an existing one runs. The flag is
  // atomic, so run_embedding_batch can ask this while it holds the session mutex.
  return model_->gpu_enabled && !model_->gpu_failed.load();
}

bool OnnxEmbeddingEngine::has_batch_session() const {
  // Waits for a running batch, because run_embedding_batch holds this mutex for its whole run.
  std::lock_guard lock(model_->gpu_session_mutex);
  return model_->gpu_session.has_value();
}

std::expected<std::vector<Vector>, EngineError> OnnxEmbeddingEngine::embed_batch(
    std::span<const std::string> texts, const std::atomic<bool>& cancel) {
  // Comes before the cancel check, so an empty list succeeds even when cancel is already set.
  if (texts.empty()) return std::vector<Vector>{};
  std::vector<std::uint64_t> lengths;
  lengths.reserve(texts.size());
  for (const auto& t : texts) lengths.push_back(base::utf8_char_count(t));
  // order[i] is the index of the text that runs in place i: lengths 1, 100, 10 give 0, 2, 1.
  const std::vector<std::size_t> order = onnx::order_by_length(lengths);
  std::vector<std::optional<Vector>> slots(texts.size());

  std::vector<std::string_view> batch;
  for (std::size_t next = 0; next < order.size();) {
    // Chosen anew for each group, since a fallback can happen mid-call. With 40 texts and no GPU
    // runtime, the first 32 end up on the CPU as 16 and 16, and the last 8 form their own group.
    const std::size_t size = batches_on_gpu() ? kGpuBatchTexts : kCpuBatchTexts;
    const std::size_t end = std::min(order.size(), next + size);
    batch.clear();
    for (std::size_t i = next; i < end; ++i) batch.push_back(texts[order[i]]);
    // Cancellation is seen between groups; a group that has started finishes, retries included.
    // Vectors already computed are dropped.
    if (cancel.load()) return std::unexpected(catalog::engine_error(kRagEmbeddingCancelled));

    auto vectors = run_embedding_batch(batch);
    if (!vectors && batches_on_gpu()) {
      std::string_view cause = catalog::kRagGpuEngineMissing;
      bool recovered = false;
      // A missing runtime would fail the same way at any group size, so the retry is skipped for
      // it.
      if (vectors.error().code != catalog::kRagGpuEngineMissing) {
        // One more try on the GPU in smaller groups before giving the GPU up.
        auto retried = run_in_sub_batches(batch);
        if (retried) {
          vectors = std::move(retried);
          recovered = true;
        } else {
          cause = kGpuRuntimeFailed;
        }
      }
      if (!recovered) {
        {
          // The old session must go, or run_embedding_batch would reuse it instead of creating a
          // CPU one. The lock must end with this block, because that method takes the same mutex.
          std::lock_guard lock(model_->gpu_session_mutex);
          model_->gpu_session.reset();
        }
        // Must be set before the run below, which reads it through batches_on_gpu when it creates
        // the new session.
        model_->gpu_failed.store(true);
        {
          std::lock_guard lock(model_->gpu_failure_mutex);
          model_->last_gpu_failure = std::string(cause);
        }
        vectors = run_in_sub_batches(batch);
      }
    }
    if (!vectors) return std::unexpected(vectors.error());
    // The bound keeps both index ranges valid if the counts ever differ; a short result leaves
    // slots empty, which the final loop reports.
    const std::size_t n = std::min(vectors->size(), end - next);
    for (std::size_t i = 0; i < n; ++i) slots[order[next + i]] = std::move((*vectors)[i]);
    next = end;
  }

  std::vector<Vector> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    // A gap fails the whole call, since leaving it out would shift the later vectors onto the
    // wrong texts.
    if (!slot) return std::unexpected(failed(true));
    out.push_back(std::move(*slot));
  }
  return out;
}

std::expected<std::vector<Vector>, EngineError> OnnxEmbeddingEngine::run_embedding_batch(
    std::span<const std::string_view> texts) {
  // Tokenizing happens before the lock, so concurrent callers queue for the session and not for
  // this work.
  auto tokens = tokenize_batch(*model_->tokenizer, texts);
  if (!tokens) return std::unexpected(tokens.error());
  // Held until the run returns, so release_batch_session cannot destroy the session while it is in
  // use.
  std::lock_guard lock(model_->gpu_session_mutex);
  if (!model_->gpu_session) {
    const bool gpu = batches_on_gpu();
    auto session =
        factory_(model_->weights_path, model_->run_threads, gpu, gpu ? model_->adapter_index : -1);
    // Nothing is stored on failure, so the next call tries to create the session again.
    if (!session) return std::unexpected(session.error());
    model_->gpu_session.emplace(std::move(*session));
  }
  return run_embedding_session(*model_, *model_->gpu_session, *tokens);
}

std::expected<std::vector<Vector>, EngineError> OnnxEmbeddingEngine::run_in_sub_batches(
    std::span<const std::string_view> texts) {
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); i += kCpuBatchTexts) {
    // 20 texts give groups of 16 and 4. Appending them in sequence keeps the input order that
    // embed_batch relies on when it fills its slots.
    auto part = run_embedding_batch(texts.subspan(i, std::min(kCpuBatchTexts, texts.size() - i)));
    if (!part) return std::unexpected(part.error());
    for (auto& v : *part) out.push_back(std::move(v));
  }
  return out;
}

std::expected<Vector, EngineError> OnnxEmbeddingEngine::embed_query(std::string_view text) {
  // The prefix is added here and not in embed_batch, so the same text can give different vectors
  // as a query and as a passage.
  const std::string query = model_->query_prefix + std::string(text);
  const std::string_view one[] = {query};
  auto tokens = tokenize_batch(*model_->tokenizer, one);
  if (!tokens) return std::unexpected(tokens.error());
  std::expected<std::vector<Vector>, EngineError> vectors;
  {
    std::lock_guard lock(model_->cpu_session_mutex);
    vectors = run_embedding_session(*model_, model_->cpu_session, *tokens);
  }
  if (!vectors) return std::unexpected(vectors.error());
  if (vectors->empty()) return std::unexpected(failed(true));
  return std::move(vectors->back());
}

void OnnxEmbeddingEngine::release_batch_session() {
  // Blocks until a running batch is done. The next batch then creates a session on whatever device
  // batches_on_gpu names at that moment.
  std::lock_guard lock(model_->gpu_session_mutex);
  model_->gpu_session.reset();
}

std::optional<std::string> OnnxEmbeddingEngine::last_gpu_failure() const {
  std::lock_guard lock(model_->gpu_failure_mutex);
  return model_->last_gpu_failure;
}

void OnnxEmbeddingEngine::reset_gpu_fallback() {
  // The batch session is left alone: after a fallback, batches return to the GPU once
  // release_batch_session has also dropped the CPU session.
  model_->gpu_failed.store(false);
  std::lock_guard lock(model_->gpu_failure_mutex);
  model_->last_gpu_failure.reset();
}

std::expected<TokenBatch, EngineError> tokenize_batch(const tokenizer::Tokenizer& tokenizer,
                                                      std::span<const std::string_view> texts) {
  auto encodings = tokenizer.encode_batch(texts, true);
  // Rows are matched to texts by position, so there must be exactly one encoding per text.
  if (!encodings || encodings->size() != texts.size()) return std::unexpected(failed(true));
  TokenBatch batch;
  batch.rows = encodings->size();
  batch.columns = batch.rows == 0 ? 0 : encodings->front().ids.size();
  for (const auto& e : *encodings) {
    // Equal lengths are what make cell t of row r sit at r * columns + t in the flat arrays.
    if (e.ids.size() != batch.columns || e.attention_mask.size() != batch.columns ||
        e.type_ids.size() != batch.columns) {
      return std::unexpected(failed(true));
    }
  }
  const std::size_t cells = batch.rows * batch.columns;
  batch.input_ids.reserve(cells);
  batch.attention_mask.reserve(cells);
  batch.token_type_ids.reserve(cells);
  for (const auto& e : *encodings) {
    batch.input_ids.insert(batch.input_ids.end(), e.ids.begin(), e.ids.end());
    batch.attention_mask.insert(batch.attention_mask.end(), e.attention_mask.begin(),
                                e.attention_mask.end());
    batch.token_type_ids.insert(batch.token_type_ids.end(), e.type_ids.begin(), e.type_ids.end());
  }
  return batch;
}

std::expected<std::vector<Vector>, EngineError> run_embedding_session(
    const onnx::LocalOnnxModel& model, const onnx::OnnxSession& session, const TokenBatch& batch) {
  const std::size_t cells = batch.rows * batch.columns;
  if (batch.input_ids.size() != cells || batch.attention_mask.size() != cells ||
      (model.inputs.token_type_ids && batch.token_type_ids.size() != cells) ||
      batch.rows > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) ||
      batch.columns > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(failed(true));
  }
  const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(batch.rows),
                                           static_cast<std::int64_t>(batch.columns)};
  std::vector<onnx::Int64Input> inputs = {
      {model.inputs.input_ids, shape, batch.input_ids},
      {model.inputs.attention_mask, shape, batch.attention_mask}};
  // The tokenizer supplies type ids regardless; they are passed on when the model declares that
  // input.
  if (model.inputs.token_type_ids) {
    inputs.push_back({*model.inputs.token_type_ids, shape, batch.token_type_ids});
  }
  if (session.outputs().empty()) return std::unexpected(failed(true));
  const std::string first_output[] = {session.outputs().front().name};
  auto outputs = session.run(inputs, first_output);
  if (!outputs || outputs->size() != 1) return std::unexpected(failed(true));
  const onnx::FloatOutput& hidden = outputs->front();
  if (hidden.shape.size() != 3) return std::unexpected(failed(true));
  const std::int64_t a = hidden.shape[0];
  const std::int64_t b = hidden.shape[1];
  const std::int64_t c = hidden.shape[2];
  // Fewer tokens than input columns are accepted, but more would make the pooling loop read mask
  // cells beyond the row. Negative sizes are refused before the casts to unsigned.
  if (a != shape[0] || b < 0 || b > shape[1] || c < 0) return std::unexpected(failed(true));
  const auto tokens = static_cast<std::size_t>(b);
  const auto width = static_cast<std::size_t>(c);
  // Keeps the pointer arithmetic below in bounds: 2 rows of 3 tokens at width 8 need exactly 48
  // floats.
  if (hidden.data.size() != batch.rows * tokens * width) return std::unexpected(failed(true));
  if (width != model.dimensions) {
    return std::unexpected(catalog::engine_error(kRagEmbeddingDimMismatch));
  }
  if (width == 0) return std::unexpected(failed(false));

  const bool mean = model.pooling == "mean";
  std::vector<Vector> out;
  out.reserve(batch.rows);
  for (std::size_t r = 0; r < batch.rows; ++r) {
    const float* row = hidden.data.data() + r * tokens * width;
    Vector pooled(width, 0.0f);
    if (mean) {
      // The output's tokens are the first `tokens` columns of the input mask.
      float total = 0.0f;
      for (std::size_t t = 0; t < tokens; ++t) {
        // The mask keeps the input's row length, so its stride is batch.columns and not tokens.
        const std::int64_t m = batch.attention_mask[r * batch.columns + t];
        // Skips padding. Larger values act as weights: a mask of 2, 1, 0 gives (2 * first +
        // second) / 3.
        if (m < 1) continue;
        const auto weight = static_cast<float>(m);
        const float* token = row + t * width;
        for (std::size_t k = 0; k < width; ++k) pooled[k] += weight * token[k];
        total += weight;
      }
      // With a fully masked row the total is 0; the floor avoids 0 / 0, the vector stays zero, and
      // normalize_unit refuses it.
      const float divisor = std::max(total, kMinPoolWeight);
      for (float& x : pooled) x /= divisor;
    } else if (tokens > 0) {
      // Any pooling other than "mean" takes the first token's states. With no tokens the vector
      // stays zero and is refused below.
      std::copy_n(row, width, pooled.begin());
    }
    auto unit = normalize_unit(std::move(pooled));
    // One refused row fails the batch, so a returned list has one vector per row.
    if (!unit) return std::unexpected(unit.error());
    out.push_back(std::move(*unit));
  }
  return out;
}

std::expected<Vector, EngineError> normalize_unit(Vector vector) {
  if (vector.empty()) return std::unexpected(failed(false));
  float sum = 0.0f;
  for (float x : vector) sum += x * x;
  const float norm = std::sqrt(sum);
  // The sum is a float, so {3e19, 3e19} overflows to infinity and is refused; NaN also fails
  // isfinite. {3, -4} has norm 5 and becomes {0.6, -0.8}.
  if (!std::isfinite(norm) || norm <= std::numeric_limits<float>::epsilon()) {
    return std::unexpected(failed(false));
  }
  for (float& x : vector) x /= norm;
  return vector;
}

std::expected<std::shared_ptr<OnnxEmbeddingEngine>, EngineError> load_onnx_embedding_engine(
    const std::filesystem::path& folder, WeightPrecision wanted,
    std::string_view configured_adapter_id, const engine::EmbeddingResourcePlan& plan,
    BatchSessionFactory factory) {
  auto model = onnx::load_onnx_model(folder, wanted, configured_adapter_id, plan);
  if (!model) return std::unexpected(model.error());
  // No batch session is made here, so a GPU that cannot start shows up in the first embed_batch,
  // where the fallback handles it.
  return std::make_shared<OnnxEmbeddingEngine>(std::move(*model), std::move(factory));
}

}  // namespace lorvex::embedding
