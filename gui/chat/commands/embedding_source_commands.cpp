// The embedding settings page's list of sources (the catalogue's local models and the vault's
// OpenAI-compatible embedding providers, each with its state and how much of the vault is indexed
// in its space) and the one-off probe of an endpoint that is not stored yet.
//
// Neither command changes a setting; listing may write a model folder's verification stamp.
// The probe's key is handed to the request and dropped; no answer or error carries it.
#include <nlohmann/json.hpp>

#include "core/rag/spaces.h"
#include "gui/chat/commands/rag_model_commands.h"
#include "gui/command_family.h"
#include "gui/rag_status.h"
#include "gui/runtime_callbacks.h"
#include "gui/vault_access.h"
#include "infra/catalog/model_registry.h"
#include "infra/common/file_io.h"
#include "infra/embedding/embedding_probe.h"
#include "infra/i18n/message_keys.h"
#include "infra/onnx/local_model.h"
#include "infra/onnx/model_manifest.h"
#include "infra/providers/provider_record.h"
#include "infra/rag/index_state.h"

namespace lorvex::gui {

using nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultExternalDimensions = 1024;

// The space a catalogue model's vectors land in: taken from the installed manifest when it
// reads (its pooling and query prefix decide the id), else the catalogue's form.
std::string local_option_space(const catalog::ModelSpec& model, onnx::WeightVariant weights) {
  if (auto folder = catalog::rag_model_dir(model.model_id)) {
    if (auto text = common::read_file(*folder / "manifest.json")) {
      if (auto manifest = onnx::parse_model_manifest(*text);
          manifest && manifest->model_id == model.model_id) {
        return onnx::local_embedding_space(*manifest, weights).space_id;
      }
    }
  }
  return model.model_id + "@" + model.revision + "|d" + std::to_string(model.dimensions) +
         "|cls|bgeq1|" + std::string(onnx::weight_variant_label(weights));
}

// (indexed, total) chunks of the space in the vault; zeros without one.
std::expected<std::pair<std::uint64_t, std::uint64_t>, CommandError> space_counts(
    const std::shared_ptr<vault::Vault>& vault, const std::string& space_id) {
  if (!vault) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  auto counts = rag::compute_index_counts(*vault, space_id);
  if (!counts) return std::unexpected(io_error_record());
  return std::pair{counts->indexed_chunks, counts->total_chunks};
}

json source_option(std::string_view kind, const std::string& id, const std::string& name,
                   const std::string& model_name, std::uint64_t dimensions,
                   const std::string& state, const std::string& error,
                   std::pair<std::uint64_t, std::uint64_t> counts, bool active, bool recommended) {
  json o = json::object();
  o["kind"] = kind;
  o["id"] = id;
  o["name"] = name;
  o["modelName"] = model_name;
  o["dimensions"] = dimensions;
  o["state"] = state;
  o["error"] = error;
  o["indexedChunks"] = counts.first;
  o["totalChunks"] = counts.second;
  o["isActive"] = active;
  o["recommended"] = recommended;
  return o;
}

CommandResult rag_source_options(CommandContext& ctx, const args::rag_source_options&) {
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  const std::shared_ptr<vault::Vault> vault = current_vault(*ctx.state.vault_slot);
  std::string configured;
  if (auto resolved = catalog::resolve_embedding_model(*config)) configured = (*resolved)->model_id;
  const onnx::WeightVariant weights =
      onnx::weight_variant_from_setting(config->embedding.local.weights);
  const bool external_in_use = vault && remote_embedding_provider(*vault, "embedding");
  // The catalogue list carries each model's state (downloading, the kept readiness of the
  // configured one, a file check of the others) and the recommendation.
  auto catalogue = build_model_catalog(ctx.state);
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  json out = json::array();
  for (const json& entry : *catalogue) {
    const std::string id = entry["id"];
    auto spec = catalog::find_embedding_model(id);
    if (!spec) return std::unexpected(rag_command_error(spec.error().code, spec.error().retryable));
    auto counts = space_counts(vault, local_option_space(**spec, weights));
    if (!counts) return std::unexpected(std::move(counts.error()));
    out.push_back(source_option("local", id, id, id, entry["dimensions"], entry["state"],
                                entry["error"], *counts, id == configured && !external_in_use,
                                entry["recommended"]));
  }
  if (!vault) return out;
  auto listed = providers::list_provider_configs_by_type(*vault, "embedding");
  if (!listed) return std::unexpected(io_error_record());
  for (const providers::ProviderRecord& p : *listed) {
    if (p.provider_type != providers::kProviderOpenAiCompatible || !p.endpoint ||
        p.endpoint->empty()) {
      continue;
    }
    const std::uint64_t dims = p.dimensions && *p.dimensions > 0
                                   ? static_cast<std::uint64_t>(*p.dimensions)
                                   : kDefaultExternalDimensions;
    const rag::SpaceRecord space = rag::external_space_id(p.id, *p.endpoint, p.model_name, dims);
    auto counts = space_counts(vault, space.id);
    if (!counts) return std::unexpected(std::move(counts.error()));
    out.push_back(source_option("external", p.id, p.name, p.model_name, dims, "ready", "", *counts,
                                p.is_active, false));
  }
  return out;
}

CommandResult model_probe_embedding(CommandContext&, const args::model_probe_embedding& a) {
  embedding::EmbeddingProbe probe;
  probe.endpoint = a.endpoint;
  probe.model = a.modelName;
  // A negative count can never pass the range check.
  probe.dimensions = a.dimensions < 0 ? 0 : static_cast<std::uint64_t>(a.dimensions);
  probe.api_key = a.apiKey.value_or("");
  auto dims = embedding::probe_embedding_endpoint(probe);
  if (!dims) {
    if (dims.error().code == embedding::kEmbeddingProbeFailed) {
      return std::unexpected(command_error(
          "PROVIDER_TEST_FAILED", i18n::keys::backend::error::provider_test_failed_24faf96138,
          i18n::keys::backend::next::provider_test_failed_6ebc52d98e, true));
    }
    return std::unexpected(rag_command_error(dims.error().code, false));
  }
  json out = json::object();
  out["ok"] = true;
  out["dimensions"] = *dims;
  return out;
}

}  // namespace

const CommandHandler rag_source_options_handler = command_handler<rag_source_options>();
const CommandHandler model_probe_embedding_handler = command_handler<model_probe_embedding>();

}  // namespace lorvex::gui
