// The rerank page's commands: the status record, and switching reranking on or off, choosing
// the rerank model and setting the minimum relevance score. Each change is one load, change and
// save of config.toml under the configuration lock, then takes effect at once (the loaded
// reranker is dropped, or the chat services are rebuilt for the new score), and the answer is
// the fresh status record.
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/rag/calibration.h"
#include "gui/chat/commands/rag_model_commands.h"
#include "gui/command_family.h"
#include "gui/rag_status.h"
#include "gui/vault_access.h"
#include "gui/vault_runtime.h"
#include "infra/catalog/model_registry.h"
#include "infra/config/config_save.h"
#include "infra/config/config_setter.h"
#include "infra/config/config_writer.h"
#include "infra/embedding/rag_model_files.h"

namespace lorvex::gui {

using nlohmann::json;

namespace {

// The floor of the calibrated score of the multilingual reranker, whose calibration runs low.
constexpr float kRerankScoreFloor = 0.45f;
// The one model whose calibrated score is raised to the floor. Other models keep a calibrated
// score even when it lies below 0.45.
constexpr std::string_view kFlooredReranker = "gte-multilingual-reranker-base";

// JSON has no number for NaN or infinity, so such a value goes out as null.
json float_json(float value) {
  if (!std::isfinite(value)) return json(nullptr);
  return json(config::shortest_float(value));
}

embedding::ModelState rerank_model_state(const AppState& state, const catalog::ModelSpec& model,
                                         onnx::WeightVariant weights) {
  // The download slot is asked before the files are: while this model is being fetched, its folder
  // may be incomplete, and verifying it would report a state that only reflects the unfinished
  // copy.
  if (state.runtime->downloads.slot_label() == model.model_id) {
    return {embedding::ModelStateKind::downloading, std::nullopt};
  }
  return embedding::verify_rag_model(model, weights);
}

float default_min_score(std::string_view model_id) {
  const std::optional<float> calibrated = rag::reranker_min_score(model_id);
  if (!calibrated) return kRerankScoreFloor;
  if (model_id == kFlooredReranker) {
    // NaN fails the comparison and gives the floor.
    return *calibrated >= kRerankScoreFloor ? *calibrated : kRerankScoreFloor;
  }
  return *calibrated;
}

// Load, change and save config.toml in one hold of the lock; the first refused value ends it
// with nothing saved.
std::expected<config::GlobalConfig, CommandError> save_settings(
    const AppState& state, const std::vector<std::pair<std::string, std::string>>& settings) {
  // Held from the load to the save, so two changes made under this lock cannot both start from the
  // same old file and the later save undo the earlier one.
  std::lock_guard guard(config::config_lock());
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  for (const auto& [key, value] : settings) {
    // Only the copy in memory changes here. When the second of two settings is refused, the first
    // is discarded with it.
    if (auto set = config::set_config_value(*config, key, value); !set) {
      return std::unexpected(invalid_config_input_error(set.error()));
    }
  }
  // With no configuration file in use nothing is written and the call still succeeds; the changed
  // settings then exist only in the returned value.
  if (state.config_file_in_use) {
    if (auto saved = config::save_global_config(*config); !saved) {
      return std::unexpected(config_save_error(saved.error()));
    }
  }
  return config;
}

void drop_loaded_reranker(const AppState& state) {
  // Declared outside the locked block so that, if this is the last reference, the engine is
  // destroyed after the mutex is free and nobody waits on the lock meanwhile.
  embedding::SharedRerankEngine released;
  {
    std::lock_guard lock(state.runtime->reranker.engine_mutex);
    released = std::move(state.runtime->reranker.engine);
    // Leaves the slot empty whatever state the move left it in.
    state.runtime->reranker.engine.reset();
  }
}

// Builds the record from a fresh load of the configuration, not from the value just saved, so it
// has to run after the save.
CommandResult answer_status(const AppState& state) {
  auto status = build_rerank_status(state);
  if (!status) return std::unexpected(std::move(status.error()));
  return std::move(*status);
}

CommandResult rag_rerank_status(CommandContext& ctx, const args::rag_rerank_status&) {
  return answer_status(ctx.state);
}

CommandResult rag_rerank_set_enabled(CommandContext& ctx, const args::rag_rerank_set_enabled& a) {
  auto saved = save_settings(ctx.state, {{"rerank.enabled", a.enabled ? "true" : "false"}});
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Reached only after a successful save: a refused change leaves the loaded engine in place. The
  // engine is dropped when switching on as well as off.
  drop_loaded_reranker(ctx.state);
  return answer_status(ctx.state);
}

CommandResult rag_rerank_select_model(CommandContext& ctx, const args::rag_rerank_select_model& a) {
  // Choosing a model also switches reranking on. Both settings go into one save, so a refused
  // model id leaves the switch as it was.
  auto saved = save_settings(ctx.state, {{"rerank.model", a.modelId}, {"rerank.enabled", "true"}});
  if (!saved) return std::unexpected(std::move(saved.error()));
  drop_loaded_reranker(ctx.state);
  return answer_status(ctx.state);
}

// A score in 0..1 as the shortest text of its 32-bit value; anything else clears the setting.
std::string min_score_text(std::optional<double> value) {
  // The range test is written as a negation so that NaN, which fails both comparisons, also ends
  // up as "default". The bounds 0.0 and 1.0 themselves are accepted.
  if (!value || !(*value >= 0.0 && *value <= 1.0)) return "default";
  // Narrowing first keeps the text short: 0.44999998807907104, the double form of the float
  // nearest 0.45, is written as "0.45".
  const float narrowed = static_cast<float>(*value);
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, narrowed, std::chars_format::fixed);
  // Fixed notation spells out leading zeros, so a tiny score such as 1e-40 does not fit in 32
  // characters and is treated as no score.
  if (ec != std::errc()) return "default";
  return std::string(text, end);
}

CommandResult rag_rerank_set_min_score(CommandContext& ctx,
                                       const args::rag_rerank_set_min_score& a) {
  auto saved = save_settings(ctx.state, {{"rerank.min_score", min_score_text(a.minScore)}});
  if (!saved) return std::unexpected(std::move(saved.error()));
  // The score reaches running chats through the chat services, so those are rebuilt and the loaded
  // reranker stays. With no open vault or no registered builder, saving is all that happens.
  if (auto vault = current_vault(*ctx.state.vault_slot);
      vault && runtime_starters().build_chat_services) {
    // Built before the mutex is taken, from the configuration just saved, so the lock covers only
    // the exchange of pointers.
    auto services =
        runtime_starters().build_chat_services(service_handles(ctx.state), vault, *saved);
    // Outlives the lock, so the old services, if nobody else holds them, are destroyed after it is
    // released. A holder of the old pointer keeps using the old score.
    std::shared_ptr<const ChatServices> released;
    {
      std::lock_guard lock(ctx.state.runtime->chat_services_mutex);
      released = std::exchange(ctx.state.runtime->chat_services, std::move(services));
    }
  }
  return answer_status(ctx.state);
}

}  // namespace

std::expected<json, CommandError> build_rerank_status(const AppState& state) {
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  auto model = embedding::configured_reranker_model();
  if (!model)
    return std::unexpected(rag_command_error(model.error().code, model.error().retryable));
  // The reranker has no weights setting of its own here: the variant set for the local embedding
  // model decides which files are verified, for the active model and for every listed one.
  const onnx::WeightVariant weights =
      onnx::weight_variant_from_setting(config->embedding.local.weights);
  const auto [word, error] = describe_model_state(rerank_model_state(state, **model, weights));
  json models = json::array();
  // A registry that cannot be read leaves the list empty and does not fail the record, unlike a
  // configuration or active model that cannot be resolved.
  if (auto registry = catalog::embedding_model_registry()) {
    for (const auto& entry : (*registry)->rerank_models) {
      if (!catalog::is_reranker(*entry)) continue;
      const auto [entry_word, entry_error] =
          describe_model_state(rerank_model_state(state, *entry, weights));
      models.push_back(json{{"id", entry->model_id},
                            {"state", entry_word},
                            {"error", entry_error},
                            {"isActive", entry->model_id == (*model)->model_id}});
    }
  }
  json out = json::object();
  out["id"] = (*model)->model_id;
  out["state"] = word;
  out["error"] = error;
  out["enabled"] = config->rerank.enabled;
  out["models"] = std::move(models);
  // Null means that no score is set. The default below is filled in either case, so the page can
  // show it next to a chosen score.
  out["minScore"] =
      config->rerank.min_score ? float_json(*config->rerank.min_score) : json(nullptr);
  out["defaultMinScore"] = float_json(default_min_score((*model)->model_id));
  return out;
}

const CommandHandler rag_rerank_status_handler = command_handler<rag_rerank_status>();
const CommandHandler rag_rerank_set_enabled_handler = command_handler<rag_rerank_set_enabled>();
const CommandHandler rag_rerank_select_model_handler = command_handler<rag_rerank_select_model>();
const CommandHandler rag_rerank_set_min_score_handler = command_handler<rag_rerank_set_min_score>();

}  // namespace lorvex::gui
