// Manifest, tokenizer, session and space of a local model folder.
#include "infra/onnx/local_model.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "infra/common/file_io.h"
#include "infra/engine/gpu_adapters.h"

namespace lorvex::onnx {
namespace {

using catalog::load_failure;

}  // namespace

// Turns a local model folder into a LocalOnnxModel that is ready to run. load_onnx_model leads: it
// reads the manifest, picks a weight file the manifest lists, then gets the tokenizer, the session
// and its input names, and returns the first error it meets. The weights actually picked also go
// into the embedding space id. Tokenizers are shared across models through a process-wide cache. A
// setting other than "fp32" or "fp16", the empty one included, means int8.
WeightVariant weight_variant_from_setting(std::string_view text) {
  if (text == "fp32") return WeightVariant::fp32;
  if (text == "fp16") return WeightVariant::fp16;
  return WeightVariant::int8;
}

std::string_view weight_variant_label(WeightVariant v) {
  switch (v) {
    case WeightVariant::fp32:
      return "fp32";
    case WeightVariant::fp16:
      return "fp16";
    case WeightVariant::int8:
      return "int8";
  }
  // Reached only by a value outside the enum; the label then matches the default of
  // weight_variant_from_setting.
  return "int8";
}

std::string weight_file_name(const Manifest& manifest, WeightVariant v) {
  switch (v) {
    case WeightVariant::fp32:
      return manifest.model_id + ".onnx";
    case WeightVariant::fp16:
      return manifest.model_id + ".fp16.onnx";
    case WeightVariant::int8:
      return manifest.model_id + ".int8.onnx";
  }
  return {};
}

// Goes by the manifest's file list and does not look at the disk. The result follows the fixed
// order fp32, fp16, int8, whatever the order in the manifest, and load_onnx_model relies on that
// for its fallback.
std::vector<WeightVariant> available_weight_variants(const Manifest& manifest) {
  std::vector<WeightVariant> out;
  for (auto v : {WeightVariant::fp32, WeightVariant::fp16, WeightVariant::int8}) {
    const std::string name = weight_file_name(manifest, v);
    for (const auto& f : manifest.files) {
      if (f.name == name) {
        out.push_back(v);
        break;
      }
    }
  }
  return out;
}

// The id names what shapes the vectors, so a change of revision, pooling or weights gives a new
// space. Model m at revision r1 with 512 dimensions, no query prefix and int8 weights starts with
// "m@r1|d512|" and ends with "|none|int8".
EmbeddingSpace local_embedding_space(const Manifest& manifest, WeightVariant variant) {
  EmbeddingSpace s;
  s.space_id =
      fmt::format("{}@{}|d{}|{}|{}|{}", manifest.model_id, manifest.revision, manifest.dimensions,
                  manifest.pooling, manifest.query_prefix.empty() ? "none" : "bgeq1",
                  weight_variant_label(variant));
  s.model_id = manifest.model_id;
  s.dimensions = manifest.dimensions;
  s.source_kind = rag::SpaceSourceKind::local;
  return s;
}

std::expected<SharedTokenizer, EngineError> load_tokenizer(const std::filesystem::path& folder,
                                                           std::uint64_t max_length) {
  auto text = common::read_file(folder / "tokenizer.json");
  if (!text) return std::unexpected(load_failure());
  std::string compact;
  try {
    auto doc = nlohmann::json::parse(*text);
    if (doc.is_object()) {
      // Padding and truncation are set anew below, so they are left out of the cache key: two
      // files that differ only there share one tokenizer. Parsing and dumping also evens out
      // spacing and member order.
      doc.erase("padding");
      doc.erase("truncation");
    }
    compact = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(load_failure());
  }
  // The length limit is part of the key because truncation is fixed inside the shared tokenizer;
  // limits of 512 and 1024 need two.
  const std::string key =
      fmt::format("{}|{}|batch-longest", base::to_hex(base::blake3(compact)), max_length);

  static std::mutex mutex;
  // Weak pointers let a tokenizer go with the last model that uses it. An expired entry stays in
  // the map until the same key is built again and overwrites it.
  static std::map<std::string, std::weak_ptr<const tokenizer::Tokenizer>> cache;
  // Held while building, so a tokenizer shared by several models is never built twice.
  std::lock_guard lock(mutex);
  if (auto it = cache.find(key); it != cache.end()) {
    if (auto alive = it->second.lock()) return alive;
  }
  auto built = tokenizer::Tokenizer::from_json(*text);
  if (!built) return std::unexpected(load_failure());
  built->set_padding(tokenizer::PaddingParams{});
  built->set_truncation(tokenizer::TruncationParams{static_cast<std::size_t>(max_length),
                                                    tokenizer::TruncationStrategy::LongestFirst,
                                                    tokenizer::Direction::Right});
  auto shared = std::make_shared<const tokenizer::Tokenizer>(std::move(*built));
  cache[key] = shared;
  return shared;
}

// The ids and the mask are required, and a model without either fails to load. Token type ids are
// optional, and their name is filled in only when the session has that input.
std::expected<OnnxInputNames, EngineError> onnx_input_names(const OnnxSession& session) {
  OnnxInputNames names;
  bool ids = false;
  bool mask = false;
  for (const auto& n : session.input_names()) {
    if (n == "input_ids") ids = true;
    if (n == "attention_mask") mask = true;
    if (n == "token_type_ids") names.token_type_ids = n;
  }
  if (!ids || !mask) return std::unexpected(load_failure());
  return names;
}

std::expected<std::shared_ptr<LocalOnnxModel>, EngineError> load_onnx_model(
    const std::filesystem::path& folder, WeightVariant preferred,
    std::string_view configured_adapter_id, const engine::EmbeddingResourcePlan& plan) {
  auto manifest = read_model_manifest(folder);
  if (!manifest) return std::unexpected(manifest.error());
  auto variants = available_weight_variants(*manifest);
  if (variants.empty()) {
    return std::unexpected(catalog::engine_error(catalog::kRagModelWeightsUnavailable));
  }
  // The preferred weights win if listed, else the first in the fixed order: with fp16 and int8
  // listed and fp32 preferred, fp16 is loaded.
  WeightVariant chosen = variants.front();
  for (auto v : variants) {
    if (v == preferred) chosen = v;
  }
  const auto weights = folder / weight_file_name(*manifest, chosen);
  auto tok = load_tokenizer(folder, manifest->max_seq);
  if (!tok) return std::unexpected(tok.error());
  auto session = create_onnx_session(weights, plan.session_threads, false, -1);
  if (!session) return std::unexpected(session.error());
  auto inputs = onnx_input_names(*session);
  if (!inputs) return std::unexpected(inputs.error());
  // The input names were read first because the session is moved into the model here.
  auto model = std::make_shared<LocalOnnxModel>(std::move(*session));
  // Built from the chosen variant, not the preferred one, so the id stays true after a fallback.
  model->space = local_embedding_space(*manifest, chosen);
  model->pooling = manifest->pooling;
  model->query_prefix = manifest->query_prefix;
  model->weights_path = weights;
  model->inputs = std::move(*inputs);
  model->tokenizer = std::move(*tok);
  model->dimensions = manifest->dimensions;
  model->run_threads = plan.index_threads;
  // An adapter that is not found becomes -1 rather than an error, so the model still loads.
  model->adapter_index = engine::find_gpu_adapter(configured_adapter_id).value_or(-1);
  model->gpu_enabled = plan.device == engine::EmbeddingDevice::Gpu;
  return model;
}

}  // namespace lorvex::onnx
