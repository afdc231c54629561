// A GGUF model loaded into llama.cpp with one context, and the primitive operations every user
// of the local engine builds on: tokenising, decoding (optionally reading the logits of the last
// token) and clearing the KV memory. On a GPU the requested window shrinks to what the device
// memory holds after the weights, with a 1 GiB reserve and a 90 % margin.
//
// `ModelSession` is the seam between these operations and the code above them (generation, the
// chat engine, the probe child): `LoadedModel` is the real one; tests put scripted sessions in
// its place. A session is used by one thread at a time (the engine slot's lock or the probe
// child's single thread guarantees it).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/llama/gpu_devices.h"
#include "infra/llama/local_engine_error.h"

struct llama_model;
struct llama_context;
struct llama_vocab;

namespace lorvex::llama {

struct LlamaLibrary;

struct ModelLoadParams {
  std::uint64_t context_size = 0;
  std::uint64_t threads = 1;        // 0 counts as 1
  std::uint32_t micro_batch = 512;  // 0 counts as 1, above 512 as 512
  bool cpu_only = false;
};

// The batch size handed to the library, and so the longest run of tokens one decode call takes.
inline constexpr std::uint32_t kDecodeBatch = 512;

class ModelSession {
 public:
  virtual ~ModelSession() = default;
  virtual std::expected<std::vector<std::int32_t>, LocalEngineError> tokenize(
      std::string_view text) = 0;
  // Decodes in chunks of at most 512 tokens; with `logits`, fills it with the row of the last
  // token. An empty list succeeds at once and leaves `logits` alone.
  virtual std::expected<void, LocalEngineError> decode(std::span<const std::int32_t> tokens,
                                                       std::vector<float>* logits) = 0;
  virtual void clear_memory() = 0;
  // llama_token_to_piece without stripping a leading space and without rendering special
  // tokens: the byte count written, or minus the room needed.
  virtual std::int32_t token_to_piece(std::int32_t token, char* buffer, std::int32_t length) = 0;
  // Sorted ascending, without duplicates, never empty.
  virtual const std::vector<std::int32_t>& eog_tokens() const = 0;
  virtual std::uint64_t context_size() const = 0;
  virtual std::uint64_t vocab_size() const = 0;
};

class LoadedModel final : public ModelSession {
 public:
  LoadedModel(std::shared_ptr<const LlamaLibrary> library, llama_model* model,
              llama_context* context);
  ~LoadedModel() override;  // the context first, then the model
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;

  std::expected<std::vector<std::int32_t>, LocalEngineError> tokenize(
      std::string_view text) override;
  std::expected<void, LocalEngineError> decode(std::span<const std::int32_t> tokens,
                                               std::vector<float>* logits) override;
  void clear_memory() override;
  std::int32_t token_to_piece(std::int32_t token, char* buffer, std::int32_t length) override;
  const std::vector<std::int32_t>& eog_tokens() const override { return eog_tokens_; }
  std::uint64_t context_size() const override { return context_size_; }
  std::uint64_t vocab_size() const override { return vocab_size_; }

  const LlamaLibrary& library() const { return *library_; }
  llama_context* context() const { return context_; }
  const llama_vocab* vocabulary() const { return vocabulary_; }

 private:
  friend std::expected<std::unique_ptr<LoadedModel>, LocalEngineError> load_llama_model(
      std::shared_ptr<const LlamaLibrary>, const std::filesystem::path&, const LlamaGpu*,
      const ModelLoadParams&);

  std::shared_ptr<const LlamaLibrary> library_;
  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  const llama_vocab* vocabulary_ = nullptr;
  std::uint64_t vocab_size_ = 0;
  std::uint64_t context_size_ = 0;
  std::vector<std::int32_t> eog_tokens_;
  std::vector<std::int32_t> scratch_;  // reused by every decode chunk
};

// Loads the model on `gpu` (fully offloaded) or, without one, on the CPU.
std::expected<std::unique_ptr<LoadedModel>, LocalEngineError> load_llama_model(
    std::shared_ptr<const LlamaLibrary> library, const std::filesystem::path& model_path,
    const LlamaGpu* gpu, const ModelLoadParams& params);

std::expected<std::vector<std::int32_t>, LocalEngineError> tokenize_text(
    const LlamaLibrary& library, const llama_vocab* vocabulary, std::string_view text);

// 4 x n_layer x n_head_kv x (n_embd / n_head); nothing when n_head is 0 or a value is negative;
// the largest u64 when the product before the factor 4 reaches 2^62.
std::optional<std::uint64_t> kv_bytes_per_token(std::int32_t n_layer, std::int32_t n_head,
                                                std::int32_t n_head_kv, std::int32_t n_embd);

struct ContextFit {
  std::uint64_t context_size = 0;
  std::optional<std::string> message;  // the standard-error line when the window shrank
};

// The window on a device of `memory_total` bytes for a model file of `file_size` bytes.
ContextFit fit_context_to_device(std::uint64_t requested, std::uint64_t memory_total,
                                 std::uint64_t file_size,
                                 std::optional<std::uint64_t> per_token_bytes);

// The end-of-generation ids of a tokenizer: "<|im_end|>" and "<|endoftext|>" when each is one
// token that `is_eog` confirms, sorted and de-duplicated.
std::vector<std::int32_t> collect_eog_tokens(ModelSession& session,
                                             const std::function<bool(std::int32_t)>& is_eog);

}  // namespace lorvex::llama
