// Loading a local ONNX embedding or rerank model from its folder: the manifest, the weight
// variants it offers, the tokenizer (shared through a process-wide cache), the first inference
// session, the model's input names and the embedding space the model produces.
//
// The space id is stored with every indexed vector: two loads of the same files and variant give
// the same text, and another precision or query prefix gives another space.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rag/spaces.h"
#include "infra/engine/resource_plan.h"
#include "infra/onnx/model_manifest.h"
#include "infra/onnx/onnx_session.h"
#include "infra/tokenizer/tokenizer.h"

namespace lorvex::onnx {

enum class WeightVariant : std::uint8_t { fp32 = 0, fp16 = 1, int8 = 2 };

// "fp32" -> fp32, "fp16" -> fp16, anything else -> int8.
WeightVariant weight_variant_from_setting(std::string_view text);
// "fp32", "fp16", "int8".
std::string_view weight_variant_label(WeightVariant v);
// modelId + ".onnx", ".fp16.onnx" or ".int8.onnx".
std::string weight_file_name(const Manifest& manifest, WeightVariant v);

struct EmbeddingSpace {
  std::string space_id;
  std::string model_id;
  std::uint64_t dimensions = 0;
  rag::SpaceSourceKind source_kind = rag::SpaceSourceKind::local;
};

struct OnnxInputNames {
  std::string input_ids = "input_ids";
  std::string attention_mask = "attention_mask";
  std::optional<std::string> token_type_ids;
};

using SharedTokenizer = std::shared_ptr<const tokenizer::Tokenizer>;

// A loaded local model; shared by the embedding threads, each mutable part behind its own lock.
struct LocalOnnxModel {
  EmbeddingSpace space;
  std::string pooling;
  std::string query_prefix;
  std::filesystem::path weights_path;
  OnnxInputNames inputs;
  SharedTokenizer tokenizer;
  std::uint64_t dimensions = 0;
  mutable std::mutex cpu_session_mutex;
  OnnxSession cpu_session;
  mutable std::mutex gpu_session_mutex;
  std::optional<OnnxSession> gpu_session;
  std::uint64_t run_threads = 1;
  mutable std::mutex gpu_failure_mutex;
  std::optional<std::string> last_gpu_failure;
  std::int32_t adapter_index = -1;
  bool gpu_enabled = false;
  std::atomic<bool> gpu_failed{false};

  explicit LocalOnnxModel(OnnxSession session) : cpu_session(std::move(session)) {}
};

// The variants whose weight file the manifest lists, in the order fp32, fp16, int8.
std::vector<WeightVariant> available_weight_variants(const Manifest& manifest);

EmbeddingSpace local_embedding_space(const Manifest& manifest, WeightVariant variant);

// Loads `<folder>/tokenizer.json` with the system's settings: truncation to `max_length`
// (longest first, on the right) and padding of each batch to its longest encoding (on the right,
// "[PAD]", id 0, type id 0). The padding and truncation written in the file never apply; they
// are left out of the cache key, which is BLAKE3(the document without them) | max_length |
// "batch-longest". RAG_MODEL_LOAD_FAILED for a missing or invalid file.
std::expected<SharedTokenizer, EngineError> load_tokenizer(const std::filesystem::path& folder,
                                                           std::uint64_t max_length);

// "input_ids" and "attention_mask" must be inputs of the model; "token_type_ids" is used when
// it is one. RAG_MODEL_LOAD_FAILED otherwise.
std::expected<OnnxInputNames, EngineError> onnx_input_names(const OnnxSession& session);

std::expected<std::shared_ptr<LocalOnnxModel>, EngineError> load_onnx_model(
    const std::filesystem::path& folder, WeightVariant preferred,
    std::string_view configured_adapter_id, const engine::EmbeddingResourcePlan& plan);

}  // namespace lorvex::onnx
