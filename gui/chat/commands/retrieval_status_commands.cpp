// The status commands the chat page reads; see the header.
//
// The retrieval status is a best-effort snapshot: every source (download slot, byte counters,
// recorded failures, the in-memory index, the index counts) is read under its own short lock,
// one after the other, never two at once. None of these commands takes the vault access gate or
// needs an open vault; without one they report the vault-less values.
#include "gui/chat/commands/retrieval_status_commands.h"

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "gui/command_family.h"
#include "gui/events.h"
#include "gui/local_models/chat_model_status.h"
#include "gui/local_models/rag_model_download.h"
#include "gui/runtime_callbacks.h"
#include "gui/vault_access.h"
#include "infra/catalog/chat_models.h"
#include "infra/catalog/model_registry.h"
#include "infra/embedding/rag_model_files.h"
#include "infra/embedding/verification.h"
#include "infra/engine/resource_plan.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/message_keys.h"
#include "infra/media_settings/generation_settings.h"
#include "infra/onnx/local_model.h"
#include "infra/rag/index_state.h"
#include "infra/rag/retrieval_state.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// A 32-bit setting written as the shortest decimal that reads back as the same float.
json shortest_float_json(float value) {
  if (!std::isfinite(value)) return json(nullptr);
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc()) return json(static_cast<double>(value));
  double out = 0;
  std::from_chars(text, end, out);
  return json(out);
}

std::string_view embedding_gpu_word(engine::EmbeddingDevice device) {
  switch (device) {
    case engine::EmbeddingDevice::Gpu:
      return "enabled";
    case engine::EmbeddingDevice::Untested:
      return "untested";
    case engine::EmbeddingDevice::Disabled:
      return "disabled";
    case engine::EmbeddingDevice::Cpu:
      break;
  }
  return "unavailable";
}

// modelState / modelError of the configured local embedding model.
void fill_rag_model_state(const AppState& state, const config::GlobalConfig& config,
                          const std::string& model_id, json& out) {
  auto& downloads = state.runtime->downloads;
  const auto running = downloads.slot_label();
  if (running && !running->starts_with("engine:") && catalog::find_embedding_model(*running)) {
    const auto [done, total] = downloads.progress();
    out["downloadingModelId"] = *running;
    out["downloadedBytes"] = done;
    out["totalBytes"] = total;
    if (*running == model_id) {
      out["modelState"] = "downloading";
      return;
    }
  }
  auto model = catalog::find_embedding_model(model_id);
  if (!model) return;  // "absent" for a model the catalogue does not know
  const auto wanted = onnx::weight_variant_from_setting(config.embedding.local.weights);
  const auto verdict = embedding::verify_rag_model(**model, wanted);
  switch (verdict.kind) {
    case embedding::ModelStateKind::ready:
      out["modelState"] = "ready";
      return;
    case embedding::ModelStateKind::verifying:
    case embedding::ModelStateKind::downloading:
      out["modelState"] = "verifying";
      return;
    case embedding::ModelStateKind::error:
      out["modelState"] = "error";
      out["modelError"] =
          verdict.error
              ? rag_download_command_error(*verdict.error).message
              : i18n::text(i18n::keys::backend::error::rag_embedding_unavailable_30293a57d5);
      return;
    case embedding::ModelStateKind::absent:
      break;
  }
  if (auto failure = downloads.rag_failure()) {
    out["modelState"] = "error";
    out["modelError"] = *failure;
  }
}

// The active space, its counts and the in-memory index of an open vault.
std::expected<void, CommandError> fill_rag_vault_state(const std::shared_ptr<vault::Vault>& vault,
                                                       json& out) {
  auto space = rag::active_index_state(*vault);
  if (!space) return std::unexpected(map_vault_error(space.error()));
  if (*space) {
    out["spaceId"] = (*space)->space_id;
    out["dimensions"] = (*space)->dimensions;
    auto counts = rag::compute_index_counts(*vault, (*space)->space_id);
    if (!counts) return std::unexpected(map_vault_error(counts.error()));
    out["totalChunks"] = counts->total_chunks;
    out["indexedChunks"] = counts->indexed_chunks;
    out["pendingDocuments"] = counts->pending_documents;
    out["failedDocuments"] = counts->failed_documents;
  }
  auto retrieval = rag::retrieval_state_for(vault);
  {
    std::shared_lock lock(retrieval->settings_lock);
    out["budgetMb"] = retrieval->settings.memory_budget_mb;
  }
  out["loading"] = retrieval->building.load();
  std::shared_lock lock(retrieval->index_lock);
  if (retrieval->index) {
    const auto& index = *retrieval->index;
    out["tier"] = index.categories ? "scoped" : (index.sq8 ? "sq8" : "f32");
    out["memoryMb"] = index.estimated_bytes >> 20;
    out["memLocked"] = index.memory_locked();
  }
  return {};
}

CommandResult rag_status(CommandContext& ctx, const args::rag_status&) {
  auto status = build_rag_status(ctx.state, current_vault(*ctx.state.vault_slot));
  if (!status) return std::unexpected(std::move(status.error()));
  return std::move(*status);
}

CommandResult rag_perf_get_config(CommandContext& ctx, const args::rag_perf_get_config&) {
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  bool video = false;
  if (auto vault = current_vault(*ctx.state.vault_slot)) {
    auto provider = media::resolve_video_provider(*vault, nullptr);
    video = provider && provider->has_value();
  }
  const auto& p = config->performance;
  const auto& c = config->chat;
  json performance = json::object();
  performance["accelerator"] = p.accelerator;
  performance["rerankDevice"] = p.rerank_device;
  performance["indexThreads"] = p.index_threads;
  performance["chatThreads"] = p.chat_threads;
  performance["chatPrefillChunk"] = p.chat_prefill_chunk;
  performance["memoryBudgetMb"] = p.memory_budget_mb;
  performance["vectorPrecision"] = p.vector_precision;
  json chat = json::object();
  chat["contextTokens"] = c.context_tokens;
  chat["maxOutputTokens"] = c.max_output_tokens;
  chat["maxOutputTokensAuto"] = c.max_output_tokens_auto;
  chat["agentTokenBudget"] = c.agent_token_budget;
  chat["historyTurns"] = c.history_turns;
  chat["autoFailover"] = c.auto_failover;
  chat["pptxMaxSlides"] = c.pptx_max_slides;
  chat["deckMaxImages"] = c.deck_max_images;
  chat["deckVideoEnabled"] = c.deck_video_enabled;
  chat["maxAttachmentImages"] = c.max_attachment_images;
  chat["deckVideoAvailable"] = video;
  chat["contextCompactionThreshold"] = c.context_compaction_threshold;
  chat["temperature"] = shortest_float_json(c.temperature);
  chat["groundedOnlyDefault"] = c.grounded_only_default;
  chat["showThinking"] = c.show_thinking;
  chat["webSearchToolbarVisible"] = c.web_search_toolbar_visible;
  chat["disabledTools"] = c.disabled_tools;
  chat["disabledSkills"] = c.disabled_skills;
  json network = json::object();
  network["connectTimeoutSecs"] = config->network.connect_timeout_secs;
  json out = json::object();
  out["performance"] = std::move(performance);
  out["chat"] = std::move(chat);
  out["network"] = std::move(network);
  return out;
}

CommandError chat_model_invalid_error() {
  return command_error("CHAT_MODEL_INVALID", "backend.error.chat_model_invalid",
                       "backend.next.chat_model_invalid", false);
}

// The catalogue entry the chat model commands act on: the current chat model without an id,
// else a gguf chat model of the catalogue (only for the llama engine).
std::expected<catalog::ChatModelSpecHandle, CommandError> resolve_local_chat_model(
    bool is_llama, const std::optional<std::string>& model_id) {
  if (!model_id || model_id->empty()) {
    auto current = catalog::chat_model_registry();
    if (!current) return std::unexpected(rag_download_command_error(current.error()));
    return *current;
  }
  // Only a "gguf" chat model of the catalogue, and only for the llama engine.
  if (!is_llama) return std::unexpected(chat_model_invalid_error());
  auto registry = catalog::load_chat_model_registry();
  if (!registry) return std::unexpected(chat_model_invalid_error());
  for (const auto& entry : (*registry)->chat_models) {
    if (entry->model_id == *model_id && entry->format == "gguf") return entry;
  }
  return std::unexpected(chat_model_invalid_error());
}

CommandResult chat_model_status(CommandContext& ctx, const args::chat_model_status& args) {
  const std::optional<std::string>& engine = args.engine;
  const std::optional<std::string>& model_id = args.modelId;
  bool is_llama = true;
  if (engine) {
    if (*engine != "llama" && *engine != "ort") {
      return std::unexpected(command_error("CHAT_ENGINE_INVALID",
                                           "backend.error.chat_engine_invalid",
                                           "backend.next.chat_engine_invalid", false));
    }
    is_llama = *engine == "llama";
  } else if (!model_id || model_id->empty()) {
    auto config = load_config_for_command(ctx.state.config_file_in_use);
    if (!config) return std::unexpected(std::move(config.error()));
  }
  auto entry = resolve_local_chat_model(is_llama, model_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto status = build_chat_model_status(service_handles(ctx.state), is_llama, **entry);
  if (!status) return std::unexpected(std::move(status.error()));
  return chat_model_status_json(*status);
}

}  // namespace

std::expected<json, CommandError> build_rag_status(const AppState& state,
                                                   const std::shared_ptr<vault::Vault>& vault) {
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  json out = json::object();
  out["modelState"] = "absent";
  out["modelError"] = "";
  out["indexError"] = "";
  out["modelId"] = "";
  out["downloadingModelId"] = "";
  out["downloadedBytes"] = 0;
  out["totalBytes"] = 0;
  out["source"] = "local";
  out["spaceId"] = "";
  out["dimensions"] = 0;
  out["device"] = "cpu";
  out["gpuState"] = "unavailable";
  out["gpuDisabledReason"] = "";
  out["gpuSupported"] = true;
  out["gpuDeviceId"] = config->performance.gpu_device_id;
  const auto& weights = config->embedding.local.weights;
  out["weights"] = weights == "fp32" || weights == "fp16" ? weights : std::string("int8");
  out["indexing"] = state.runtime->indexing.load();
  out["rerankGpuState"] = "";
  out["rerankGpuReason"] = "";
  out["totalChunks"] = 0;
  out["indexedChunks"] = 0;
  out["pendingDocuments"] = 0;
  out["failedDocuments"] = 0;
  out["tier"] = "none";
  out["memoryMb"] = 0;
  out["budgetMb"] = engine::index_memory_budget(*config).first;
  out["memLocked"] = false;
  out["loading"] = false;

  std::uint64_t model_dimensions = 0;
  if (auto model = catalog::resolve_embedding_model(*config)) {
    out["modelId"] = (*model)->model_id;
    model_dimensions = (*model)->dimensions;
    fill_rag_model_state(state, *config, (*model)->model_id, out);
    engine::ResolvedModelIds ids;
    ids.embedding = (*model)->model_id;
    const auto choice = engine::choose_embedding_device(config->performance, ids);
    const auto plan = engine::plan_embedding_resources(*config);
    out["device"] = plan.device == engine::EmbeddingDevice::Gpu ? "gpu" : "cpu";
    out["gpuState"] = embedding_gpu_word(choice.device);
    out["gpuDisabledReason"] = choice.reason;
  }
  {
    std::lock_guard lock(state.runtime->gpu_probe_mutex);
    if (state.runtime->gpu_probe) {
      out["gpuState"] = "testing";
      out["gpuDisabledReason"] = "";
    }
  }
  {
    std::lock_guard lock(state.runtime->rag_error_mutex);
    if (state.runtime->rag_last_error) {
      out["indexError"] =
          rag_download_command_error(catalog::EngineError{*state.runtime->rag_last_error, false})
              .message;
    }
  }
  const auto remote = vault ? current_remote_embedding_provider(service_handles(state))
                            : std::optional<embedding::RemoteEmbeddingSettings>();
  if (remote) out["source"] = "external";
  out["dimensions"] = remote ? (remote->dimensions ? remote->dimensions : 1024) : model_dimensions;
  if (vault) {
    if (auto filled = fill_rag_vault_state(vault, out); !filled) {
      return std::unexpected(std::move(filled.error()));
    }
  }
  return out;
}

std::expected<json, CommandError> publish_rag_status(const AppState& state,
                                                     const std::shared_ptr<vault::Vault>& vault) {
  auto status = build_rag_status(state, vault);
  if (!status) return status;
  emit_app_event(*state.events, AppEvent::RagStatus, *status);
  return status;
}

// A failed worker of these commands answers IO_ERROR.
const CommandHandler rag_status_handler = command_handler<rag_status>();
const CommandHandler rag_perf_get_config_handler = command_handler<rag_perf_get_config>();
const CommandHandler chat_model_status_handler = command_handler<chat_model_status>();

}  // namespace lorvex::gui
