// Model load and token operations: see loaded_model.h.
#include "infra/llama/loaded_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <system_error>

#include "infra/llama/llama_library.h"

namespace lorvex::llama {
namespace {

namespace fs = std::filesystem;

// Held back from the memory left after the weights before `fit_context_to_device` sizes the
// window.
constexpr std::uint64_t kGiB = 1073741824ull;

}  // namespace

// The detail goes only to standard error. The caller receives the same fixed error code for every
// failure, so the printed line is what tells them apart.
LocalEngineError engine_failure(std::string_view detail) {
  const std::string line = fmt::format("Lorvex: 端侧对话引擎出错: {}\n", detail);
  std::fputs(line.c_str(), stderr);
  return local_engine_error(kChatLocalEngineFailed);
}

LoadedModel::LoadedModel(std::shared_ptr<const LlamaLibrary> library, llama_model* model,
                         llama_context* context)
    : library_(std::move(library)), model_(model), context_(context) {}

// `library_` is a member, so it outlives this body and its functions can still be called here. The
// failure returns of `load_llama_model` after construction rely on this cleanup.
LoadedModel::~LoadedModel() {
  if (context_ != nullptr) library_->free_context(context_);
  if (model_ != nullptr) library_->model_free(model_);
}

std::expected<std::vector<std::int32_t>, LocalEngineError> LoadedModel::tokenize(
    std::string_view text) {
  return tokenize_text(*library_, vocabulary_, text);
}

std::expected<void, LocalEngineError> LoadedModel::decode(std::span<const std::int32_t> tokens,
                                                          std::vector<float>* logits) {
  if (tokens.empty()) return {};
  // llama.cpp lowers its batch to a context shorter than 512 and aborts the process on a longer
  // batch; chunks no longer than the context make an overfull context an error return instead.
  const std::size_t chunk = static_cast<std::size_t>(
      context_size_ == 0 ? kDecodeBatch : std::min<std::uint64_t>(context_size_, kDecodeBatch));
  // With a 4096-token context, 1200 tokens go in as 512, 512 and 176; with a 300-token context, as
  // four chunks of 300.
  for (std::size_t start = 0; start < tokens.size(); start += chunk) {
    const std::size_t n = std::min<std::size_t>(chunk, tokens.size() - start);
    scratch_.assign(tokens.begin() + static_cast<std::ptrdiff_t>(start),
                    tokens.begin() + static_cast<std::ptrdiff_t>(start + n));
    const std::int32_t result =
        shim_decode(&library_->shims, context_, scratch_.data(), static_cast<std::uint32_t>(n));
    // Any non-zero status ends the call. Chunks decoded before it are not rolled back, so the
    // context may hold part of the input until `clear_memory`.
    if (result != 0)
      return std::unexpected(engine_failure(fmt::format("llama_decode 返回 {}", result)));
  }
  if (logits != nullptr) {
    // Index -1 asks for the last output row, read only after the final chunk. The row belongs to
    // the context and a later decode may overwrite it, hence the copy into the caller's vector.
    const float* row = library_->get_logits_ith(context_, -1);
    if (row == nullptr) return std::unexpected(engine_failure("没有 logits 输出"));
    logits->resize(vocab_size_);
    std::copy(row, row + vocab_size_, logits->begin());
  }
  return {};
}

// `true` clears the data buffers as well as the cell metadata.
void LoadedModel::clear_memory() { library_->memory_clear(library_->get_memory(context_), true); }

std::int32_t LoadedModel::token_to_piece(std::int32_t token, char* buffer, std::int32_t length) {
  return library_->token_to_piece(vocabulary_, token, buffer, length, 0, false);
}

std::expected<std::vector<std::int32_t>, LocalEngineError> tokenize_text(
    const LlamaLibrary& library, const llama_vocab* vocabulary, std::string_view text) {
  // The library takes the length as a signed 32-bit value, so a longer text must be refused before
  // the cast below.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(engine_failure("文本过长"));
  }
  // A first guess that usually avoids a second pass: 100 bytes of text get 66 slots. If it is too
  // small, the loop learns the exact count and retries.
  std::vector<std::int32_t> tokens(text.size() / 2 + 16);
  const auto length = static_cast<std::int32_t>(text.size());
  for (;;) {
    // `false` adds no special tokens such as a start marker. `true` parses special-token text,
    // which lets `collect_eog_tokens` see "<|im_end|>" as a single id.
    const std::int32_t n = library.tokenize(vocabulary, text.data(), length, tokens.data(),
                                            static_cast<std::int32_t>(tokens.size()), false, true);
    if (n >= 0) {
      tokens.resize(std::min<std::size_t>(static_cast<std::size_t>(n), tokens.size()));
      return tokens;
    }
    // This value signals overflow and has no positive counterpart in 32 bits, so it must be caught
    // before the negation below.
    if (n == std::numeric_limits<std::int32_t>::min()) {
      return std::unexpected(engine_failure("分词失败"));
    }
    // A negative result is minus the number of slots needed: -90 resizes the buffer to 90 and the
    // next round fits.
    tokens.assign(static_cast<std::size_t>(-n), 0);
  }
}

// For example, 32 layers, 32 heads, 8 key-value heads and an embedding of 4096 give a head size of
// 128, a product of 32768 and 131072 bytes per token.
std::optional<std::uint64_t> kv_bytes_per_token(std::int32_t n_layer, std::int32_t n_head,
                                                std::int32_t n_head_kv, std::int32_t n_embd) {
  if (n_head == 0 || n_layer < 0 || n_head < 0 || n_head_kv < 0 || n_embd < 0) return std::nullopt;
  const auto head_dim = static_cast<unsigned __int128>(n_embd / n_head);
  const unsigned __int128 product = static_cast<unsigned __int128>(n_layer) *
                                    static_cast<unsigned __int128>(n_head_kv) * head_dim;
  // Three 31-bit factors fit in 128 bits, so the product itself is exact. From 2^62 on, the factor
  // 4 would overflow 64 bits.
  if (product >= (static_cast<unsigned __int128>(1) << 62)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(product) * 4;
}

ContextFit fit_context_to_device(std::uint64_t requested, std::uint64_t memory_total,
                                 std::uint64_t file_size,
                                 std::optional<std::uint64_t> per_token_bytes) {
  // Without a usable per-token cost or any memory beyond the file size, no estimate is possible
  // and the request passes unchanged.
  if (!per_token_bytes || *per_token_bytes == 0 || memory_total <= file_size) {
    return {requested, std::nullopt};
  }
  const std::uint64_t budget = memory_total - file_size;
  // The comparison keeps the unsigned subtraction from wrapping when less than 1 GiB remains.
  const std::uint64_t usable = budget > kGiB ? budget - kGiB : 0;
  // Dividing before multiplying avoids overflow. With 8 GiB of memory, a 4 GiB file and 131072
  // bytes per token, 3 GiB is usable and the window is 22118 tokens.
  std::uint64_t fit = ((usable / 100) * 90) / *per_token_bytes;
  // The floor applies even when nothing is usable. A request below 512 still stays as asked,
  // because the smaller of the two is taken next.
  fit = std::max<std::uint64_t>(fit, 512);
  ContextFit out{std::min(fit, requested), std::nullopt};
  if (fit < requested) {
    out.message = fmt::format(
        "Lorvex: 上下文窗口按设备内存收敛: 请求 {} → {} tokens (每 token KV {} B, 预算 {} MiB)\n",
        requested, fit, *per_token_bytes, budget >> 20);
  }
  return out;
}

std::vector<std::int32_t> collect_eog_tokens(ModelSession& session,
                                             const std::function<bool(std::int32_t)>& is_eog) {
  std::vector<std::int32_t> ids;
  for (std::string_view text : {"<|im_end|>", "<|endoftext|>"}) {
    auto tokens = session.tokenize(text);
    // A marker that splits into several tokens is not a single id in this vocabulary and is
    // skipped, as is one that fails to tokenize.
    if (tokens && tokens->size() == 1) ids.push_back(tokens->front());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::erase_if(ids, [&](std::int32_t id) { return !is_eog(id); });
  return ids;
}

std::expected<std::unique_ptr<LoadedModel>, LocalEngineError> load_llama_model(
    std::shared_ptr<const LlamaLibrary> library, const fs::path& model_path, const LlamaGpu* gpu,
    const ModelLoadParams& params) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(model_path, ec);
  const std::uint64_t file_size = ec ? 0 : static_cast<std::uint64_t>(size);
  const std::string path = model_path.string();
  // `c_str()` would be read only up to an embedded null, so a different path would be opened.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(engine_failure("模型路径含有空字符"));
  }
  llama_model* model =
      shim_load_model(&library->shims, path.c_str(), gpu != nullptr ? gpu->handle : nullptr);
  if (model == nullptr) return std::unexpected(engine_failure("llama.cpp 无法加载模型"));

  std::uint64_t context_size = params.context_size;
  // Only a GPU load shrinks the window; on the CPU the requested size is kept.
  if (gpu != nullptr) {
    const auto per_token =
        kv_bytes_per_token(library->model_n_layer(model), library->model_n_head(model),
                           library->model_n_head_kv(model), library->model_n_embd(model));
    ContextFit fit = fit_context_to_device(context_size, gpu->memory_total, file_size, per_token);
    if (fit.message) std::fputs(fit.message->c_str(), stderr);
    context_size = fit.context_size;
  }
  const std::uint32_t micro_batch = std::clamp<std::uint32_t>(params.micro_batch, 1, kDecodeBatch);
  const std::uint64_t threads =
      std::clamp<std::uint64_t>(params.threads, 1, std::numeric_limits<std::int32_t>::max());
  // Saturates instead of wrapping: 2^32 would otherwise become 0, which llama.cpp reads as a
  // request for the model's own context length.
  const auto n_ctx = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(context_size, std::numeric_limits<std::uint32_t>::max()));
  llama_context* context =
      shim_new_context(&library->shims, model, n_ctx, kDecodeBatch, micro_batch,
                       static_cast<std::uint32_t>(threads), params.cpu_only);
  // No `LoadedModel` owns the model yet, so it must be freed by hand here.
  if (context == nullptr) {
    library->model_free(model);
    return std::unexpected(engine_failure("llama.cpp 无法创建上下文"));
  }
  // Ownership of the model and context passes to `loaded`; the error returns below free both
  // through its destructor.
  auto loaded = std::unique_ptr<LoadedModel>(new LoadedModel(library, model, context));
  // Must be set before `collect_eog_tokens`, which tokenizes through this object.
  loaded->vocabulary_ = library->model_get_vocab(model);
  const std::int32_t n_vocab = library->vocab_n_tokens(loaded->vocabulary_);
  if (n_vocab <= 0) return std::unexpected(engine_failure("词表为空"));
  loaded->vocab_size_ = static_cast<std::uint64_t>(n_vocab);
  loaded->context_size_ = n_ctx;
  const llama_vocab* vocabulary = loaded->vocabulary_;
  loaded->eog_tokens_ = collect_eog_tokens(
      *loaded, [&](std::int32_t id) { return library->vocab_is_eog(vocabulary, id); });
  // Upholds the promise of `ModelSession` that the end-token list is never empty.
  if (loaded->eog_tokens_.empty()) return std::unexpected(engine_failure("模型没有结束标记"));
  return loaded;
}

}  // namespace lorvex::llama
