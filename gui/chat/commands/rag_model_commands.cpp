// The local embedding and rerank model commands of the model settings page: the catalogue with
// each model's state, download and cancel, activation and deletion of an embedding model, the
// weight variants in effect and on disk, pruning the unused ones, and requeueing failed index
// jobs. The downloads themselves run in gui/local_models/rag_model_download; the file checks are
// infra/embedding's. These bodies only choose, check and hand over.
//
// Every `ModelRuntime` lock is taken alone and briefly; none is held while files are checked,
// removed or an engine is opened. Every config.toml change holds `config::config_lock()` from
// its load to its save.
#include "gui/chat/commands/rag_model_commands.h"

#include <nlohmann/json.hpp>

#include "gui/chat/commands/retrieval_status_commands.h"
#include "gui/command_family.h"
#include "gui/engine_loaders.h"
#include "gui/local_models/rag_model_download.h"
#include "gui/rag_status.h"
#include "gui/runtime_callbacks.h"
#include "gui/vault_access.h"
#include "gui/vault_runtime.h"
#include "infra/catalog/model_registry.h"
#include "infra/config/config_save.h"
#include "infra/config/config_setter.h"
#include "infra/embedding/backend_selection.h"
#include "infra/embedding/rag_model_files.h"
#include "infra/engine/benchmark_records.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/version_writer.h"
#include "infra/providers/provider_store.h"
#include "infra/rag/index_queries.h"
#include "infra/rag/index_state.h"
#include "infra/rag/retrieval_state.h"

namespace lorvex::gui {

using nlohmann::json;

// Gives the state word and the error text the page shows. The text is empty unless the state is
// error; an error state without details is worded from an empty code. The absent case leaves the
// switch to share the last return.
std::pair<std::string, std::string> describe_model_state(const embedding::ModelState& state) {
  switch (state.kind) {
    case embedding::ModelStateKind::verifying:
      return {"verifying", ""};
    case embedding::ModelStateKind::ready:
      return {"ready", ""};
    case embedding::ModelStateKind::error: {
      const std::string code = state.error ? state.error->code : std::string();
      return {"error", rag_command_error(code, false).message};
    }
    case embedding::ModelStateKind::downloading:
      return {"downloading", ""};
    case embedding::ModelStateKind::absent:
      break;
  }
  return {"absent", ""};
}

// No variants give an empty array, not null.
json weight_variant_names(const std::vector<onnx::WeightVariant>& variants) {
  json out = json::array();
  for (onnx::WeightVariant v : variants) out.push_back(std::string(onnx::weight_variant_label(v)));
  return out;
}

// The refusal given when a download stands in the way. Deletion and pruning give it for any
// download in the slot, activation of an installed model just for a download of that same model.
CommandError model_busy_error() {
  return command_error("RAG_MODEL_BUSY", "backend.operation.rag_model_busy",
                       "error.invalid_input_next_step", true);
}

namespace {

// Carries over the code and whether a retry makes sense, so the caller sees the same reason the
// engine gave.
CommandError engine_command_error(const catalog::EngineError& error) {
  return rag_command_error(error.code, error.retryable);
}

// Reads the variant from the given config copy, not from an open engine. In rag_local_weights_save
// the two can differ for a while.
onnx::WeightVariant configured_weights(const config::GlobalConfig& config) {
  return onnx::weight_variant_from_setting(config.embedding.local.weights);
}

// The installed-model state the readiness check reports, in the file checks' words.
embedding::ModelState readiness_state(const ModelReadiness& readiness) {
  switch (readiness.kind) {
    case ModelReadiness::Kind::ready:
      return {embedding::ModelStateKind::ready, std::nullopt};
    case ModelReadiness::Kind::verifying:
      return {embedding::ModelStateKind::verifying, std::nullopt};
    case ModelReadiness::Kind::error:
      // The readiness check keeps a bare code; it is wrapped as an engine error so that
      // describe_model_state can word it.
      return {embedding::ModelStateKind::error, catalog::engine_error(readiness.code)};
    case ModelReadiness::Kind::absent:
      break;
  }
  return {};
}

// An embedding model of the registry; with `rerank_too`, the rerank models are searched first.
std::expected<catalog::ModelSpecHandle, CommandError> find_catalogue_model(std::string_view id,
                                                                           bool rerank_too) {
  auto registry = catalog::embedding_model_registry();
  if (!registry) return std::unexpected(engine_command_error(registry.error()));
  // Download and deletion accept rerank models; activation does not, so a rerank id counts as
  // unknown there.
  if (rerank_too) {
    for (const auto& spec : (*registry)->rerank_models) {
      if (spec->model_id == id) return spec;
    }
  }
  for (const auto& spec : (*registry)->embedding_models) {
    if (spec->model_id == id) return spec;
  }
  return std::unexpected(rag_command_error(catalog::kRagModelUnknown, false));
}

// Empty when the slot is free. The slot is shared with other kinds of download, so the label need
// not be a model id. It is a snapshot: a download can start or end right after it was read.
std::optional<std::string> active_download_key(const AppState& state) {
  return state.runtime->downloads.slot_label();
}

// Success does not tell whether a download began, since a taken slot is also reported as success.
// A caller that depends on the start has to check the slot first, as rag_local_weights_save does,
// or start the task itself, as activate_after_download does.
std::expected<void, CommandError> start_download(const AppState& state,
                                                 std::vector<catalog::ModelSpecHandle> models,
                                                 onnx::WeightVariant weights, bool write_weights,
                                                 bool apply_when_done) {
  auto started = start_rag_model_download(rag_model_download_task(
      std::move(models), service_handles(state), weights, write_weights, apply_when_done));
  // Another download holds the slot: nothing is queued, and that is not the caller's failure.
  if (!started && started.error().code != "IO_ERROR") return {};
  if (!started) return std::unexpected(std::move(started.error()));
  // The status shows the download at once.
  emit_rag_status(service_handles(state), current_vault(*state.vault_slot));
  return {};
}

CommandResult rag_model_catalog(CommandContext& ctx, const args::rag_model_catalog&) {
  auto list = build_model_catalog(ctx.state);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::move(*list);
}

CommandResult rag_model_download(CommandContext& ctx, const args::rag_model_download& args) {
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  catalog::ModelSpecHandle model;
  // A missing id and an empty one mean the same: the embedding model the config resolves to.
  if (args.modelId && !args.modelId->empty()) {
    auto found = find_catalogue_model(*args.modelId, true);
    if (!found) return std::unexpected(std::move(found.error()));
    model = *found;
  } else {
    auto resolved = catalog::resolve_embedding_model(*config);
    if (!resolved) return std::unexpected(engine_command_error(resolved.error()));
    model = *resolved;
  }
  // Both flags are false, so this fetches files without changing the weights setting or the model
  // in use.
  if (auto started = start_download(ctx.state, {model}, configured_weights(*config), false, false);
      !started) {
    return std::unexpected(std::move(started.error()));
  }
  return json::object();
}

CommandResult rag_model_cancel_download(CommandContext& ctx,
                                        const args::rag_model_cancel_download&) {
  // Stops whatever download holds the slot, an engine package or chat model included.
  ctx.state.runtime->downloads.cancel_running();
  return json::object();
}

// The ready branch of the activation: the engine must open before anything is saved.
CommandResult activate_installed_model(const AppState& state, const catalog::ModelSpec& model) {
  const ServiceHandles handles = service_handles(state);
  RuntimeServices& rt = *state.runtime;
  // Held over the load, the opening of the engine and the save. Released in between, another
  // command could save its own change, which this save would then overwrite with the older copy.
  std::unique_lock config_guard(config::config_lock());
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  // Changes just the loaded copy; each return before the save leaves the file as it was.
  if (auto set = config::set_config_value(*config, "embedding.local.model", model.model_id); !set) {
    return std::unexpected(invalid_config_input_error(set.error()));
  }
  const std::shared_ptr<vault::Vault> vault = current_vault(*state.vault_slot);
  // Opened with the new model while the file still names the old one. A model that cannot be
  // opened ends the command here, with the remote provider and the setting untouched.
  auto engine = embedding::open_embedding_engine(*config, *handles.secrets, std::nullopt);
  if (!engine) return std::unexpected(engine_command_error(engine.error()));
  // An active remote embedding provider would compete with the local model being chosen, so it is
  // turned off first. If the vault refuses, nothing has been saved yet.
  if (vault && remote_embedding_provider(*vault, "embedding")) {
    if (auto off = providers::deactivate_provider_type(*vault, "embedding"); !off) {
      return std::unexpected(map_vault_error(off.error()));
    }
  }
  if (state.config_file_in_use) {
    if (auto saved = config::save_global_config(*config); !saved) {
      return std::unexpected(config_save_error(saved.error()));
    }
  }
  // The file is written, so the lock ends here. The steps below take the runtime's own mutexes,
  // one at a time.
  config_guard.unlock();
  {
    // The cached engine was opened for the earlier setting; if it were kept, it would go on
    // serving the previous model.
    std::lock_guard lock(rt.embedding_backend.engine_mutex);
    rt.embedding_backend.engine.reset();
  }
  // The remembered readiness and load failure also belong to the previous model and would
  // otherwise be reported for the new one.
  reset_rag_model_readiness(rt);
  forget_embedding_load_failure(rt);
  if (vault) {
    // The identity comes from the engine that was just opened, so the index space is the one its
    // vectors belong to, with their real dimensions.
    const embedding::EmbeddingIdentity id = (*engine)->identity();
    if (auto a = rag::activate_index_space(
            *vault, rag::IndexState{id.space_id, id.source_kind, id.model_id, id.dimensions});
        !a) {
      return std::unexpected(map_vault_error(a.error()));
    }
  }
  rt.downloads.set_rag_failure(std::nullopt);
  if (vault) {
    // Comes after the index space was activated, so the runner wakes up to the new one.
    library::notify_rag_runner(*vault);
    if (runtime_starters().build_chat_services) {
      // Built before the mutex is taken, which then covers no more than the assignment.
      auto services = runtime_starters().build_chat_services(handles, vault, *config);
      std::lock_guard lock(rt.chat_services_mutex);
      rt.chat_services = std::move(services);
    }
  }
  // The engine was opened as a proof and for its identity. The arrow reaches the pointer inside
  // the result, so this gives up the function's own hold on the engine before the status is
  // published.
  engine->reset();
  auto status = publish_rag_status(state, vault);
  if (!status) return std::unexpected(std::move(status.error()));
  return std::move(*status);
}

// The absent branch with `downloadIfAbsent`: the download applies the choice once the model is
// in and its engine opens; until then the previous model stays in effect, so a cancelled or
// failed download leaves the setting as it was.
CommandResult activate_after_download(const AppState& state,
                                      const catalog::ModelSpecHandle& model) {
  // A starting value that the block below replaces with the configured variant.
  onnx::WeightVariant weights = onnx::WeightVariant::int8;
  {
    // Needs no config lock: the altered copy serves as a trial and is dropped at the end of the
    // block, never saved.
    auto config = load_config_for_command(state.config_file_in_use);
    if (!config) return std::unexpected(std::move(config.error()));
    // Refuse now what the download could not apply later.
    if (auto set = config::set_config_value(*config, "embedding.local.model", model->model_id);
        !set) {
      return std::unexpected(invalid_config_input_error(set.error()));
    }
    weights = configured_weights(*config);
  }
  // Cleared before the start; clearing it afterwards could wipe out a failure of the new download.
  state.runtime->downloads.set_rag_failure(std::nullopt);
  // The flags leave the weights setting alone and ask for the result to be applied. The model to
  // switch to is named on the task itself, which is why start_download is not used here.
  RagModelDownloadTask task =
      rag_model_download_task({model}, service_handles(state), weights, false, true);
  task.select_model = model->model_id;
  if (auto started = start_rag_model_download(std::move(task)); !started) {
    // Another download holds the slot: nothing would ever apply the choice.
    if (started.error().code != "IO_ERROR") return std::unexpected(model_busy_error());
    return std::unexpected(std::move(started.error()));
  }
  auto status = publish_rag_status(state, current_vault(*state.vault_slot));
  if (!status) return std::unexpected(std::move(status.error()));
  return std::move(*status);
}

// Checks first and then takes one of two ways: a model that is ready is switched to now, an absent
// one after its download. The shared gate is held to the end, so the vault is not switched in the
// middle.
CommandResult rag_model_activate(CommandContext& ctx, const args::rag_model_activate& args) {
  auto gate = ctx.state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto model = find_catalogue_model(args.modelId, false);
  if (!model) return std::unexpected(std::move(model.error()));
  // An empty slot equals no id. A download of some other model passes here and does not hinder an
  // installed model, but an absent one is then refused as busy when its own download cannot start.
  if (active_download_key(ctx.state) == (*model)->model_id) {
    return std::unexpected(model_busy_error());
  }
  // Read for the weight variant alone; activate_installed_model loads the config again under the
  // lock before it changes it.
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  auto folder = catalog::rag_model_dir((*model)->model_id);
  if (!folder) return std::unexpected(rag_command_error("RAG_MODEL_NOT_READY", false));
  // Ready here means ready in the configured variant, checked against the registry's manifest
  // hash.
  const embedding::ModelState state = embedding::verify_model_files(
      *folder, (*model)->manifest_sha256, configured_weights(*config));
  switch (state.kind) {
    case embedding::ModelStateKind::ready:
      return activate_installed_model(ctx.state, **model);
    case embedding::ModelStateKind::absent:
      // Leaving the argument out counts as false, so no download starts unless it was asked for.
      if (!args.downloadIfAbsent.value_or(false)) {
        return std::unexpected(rag_command_error("RAG_MODEL_ABSENT", false));
      }
      return activate_after_download(ctx.state, *model);
    // Covers files that are being checked and files with an error. With downloadIfAbsent set,
    // these are still refused and not fetched again.
    default:
      return std::unexpected(rag_command_error("RAG_MODEL_NOT_READY", false));
  }
}

// The refusals come first and the files go last, so a refused deletion has removed nothing.
CommandResult rag_model_delete(CommandContext& ctx, const args::rag_model_delete& args) {
  auto model = find_catalogue_model(args.modelId, true);
  if (!model) return std::unexpected(std::move(model.error()));
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  // Compares with the embedding model in effect. If none resolves, no model counts as in use. A
  // configured rerank model may be deleted; its engine is dropped further down.
  if (auto in_use = catalog::resolve_embedding_model(*config);
      in_use && (*in_use)->model_id == (*model)->model_id) {
    return std::unexpected(command_error("RAG_MODEL_IN_USE", "backend.operation.rag_model_in_use",
                                         "error.invalid_input_next_step", false));
  }
  // Any download blocks the deletion, not just one of this model.
  if (active_download_key(ctx.state)) return std::unexpected(model_busy_error());
  auto folder = catalog::rag_model_dir((*model)->model_id);
  if (!folder) return std::unexpected(engine_command_error(folder.error()));
  if (auto removed = embedding::remove_model_folder_files(*folder); !removed) {
    return std::unexpected(rag_command_error(removed.error().code, false));
  }
  RuntimeServices& rt = *ctx.state.runtime;
  {
    // Done whichever model was deleted, as it may have been the one the reranker has open. The
    // embedding engine can stay, because the model in effect was refused above.
    std::lock_guard lock(rt.reranker.engine_mutex);
    rt.reranker.engine.reset();
  }
  emit_rag_status(service_handles(ctx.state), current_vault(*ctx.state.vault_slot));
  // Built after the removal, so the returned list reflects what is now on disk.
  auto list = build_model_catalog(ctx.state);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::move(*list);
}

// The embedding model in effect, then the configured rerank model, each when it resolves.
std::vector<catalog::ModelSpecHandle> local_rag_models(const config::GlobalConfig& config) {
  std::vector<catalog::ModelSpecHandle> out;
  if (auto embedding_model = catalog::resolve_embedding_model(config)) {
    out.push_back(*embedding_model);
  }
  // Included whether or not reranking is on, unlike in models_lacking, so the unused weights of an
  // idle rerank model are also found and pruned.
  if (auto rerank_model = embedding::configured_reranker_model()) out.push_back(*rerank_model);
  return out;
}

CommandResult rag_local_weights_get(CommandContext& ctx, const args::rag_local_weights_get&) {
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  const onnx::WeightVariant in_effect = configured_weights(*config);
  // Lists the embedding model's variants alone, while the search for unused ones below takes in
  // the rerank model. The flag can therefore be true when this list shows nothing but the variant
  // in effect.
  json installed = json::array();
  if (auto model = catalog::resolve_embedding_model(*config)) {
    installed = weight_variant_names(embedding::installed_embedding_variants((*model)->model_id));
  }
  bool unused = false;
  for (const auto& model : local_rag_models(*config)) {
    for (onnx::WeightVariant v : embedding::installed_embedding_variants(model->model_id)) {
      // With int8 in effect and both fp16 and int8 on disk, fp16 sets the flag; with int8 alone it
      // stays false.
      unused = unused || v != in_effect;
    }
    if (unused) break;
  }
  const auto ids = engine::resolved_model_ids(*config);
  // The advice follows the device that the performance settings choose for the resolved models:
  // fp16 on a GPU, int8 otherwise. It is a suggestion and changes no setting.
  const engine::EmbeddingDeviceChoice choice =
      engine::choose_embedding_device(config->performance, ids);
  const bool gpu = choice.device == engine::EmbeddingDevice::Gpu;
  json out = json::object();
  out["model"] = config->embedding.local.model;
  out["weights"] = std::string(onnx::weight_variant_label(in_effect));
  out["availableWeights"] = json::array({"fp32", "fp16", "int8"});
  out["installedWeights"] = std::move(installed);
  out["hasUnusedWeights"] = unused;
  out["recommendedWeights"] = gpu ? "fp16" : "int8";
  out["recommendedReason"] = gpu ? "gpu" : "cpu";
  return out;
}

// "local|" + the embedding model id in effect (empty when none resolves) + "|" + the stored
// weights text: equal keys mean the same local model in the same variant.
std::string local_embedding_key(const config::GlobalConfig& config) {
  // With no model resolved and int8 stored, the key is "local||int8". rag_local_weights_save
  // compares the keys before and after its change to decide whether an engine has to be opened.
  auto model = catalog::resolve_embedding_model(config);
  return "local|" + (model ? (*model)->model_id : std::string()) + "|" +
         config.embedding.local.weights;
}

// The models in effect that have a variant on disk but are not ready in `wanted`: the
// embedding model, then the rerank model while reranking is on.
std::vector<catalog::ModelSpecHandle> models_lacking(const config::GlobalConfig& config,
                                                     onnx::WeightVariant wanted) {
  std::vector<catalog::ModelSpecHandle> candidates;
  if (auto model = catalog::resolve_embedding_model(config)) candidates.push_back(*model);
  // A rerank model that is switched off must not hold back a change of weights or start a
  // download.
  if (config.rerank.enabled) {
    if (auto model = embedding::configured_reranker_model()) candidates.push_back(*model);
  }
  std::vector<catalog::ModelSpecHandle> lacking;
  for (auto& model : candidates) {
    // A model never downloaded does not lack anything.
    if (embedding::installed_embedding_variants(model->model_id).empty()) continue;
    // If fp16 is wanted and just int8 is on disk, the model is lacking. So is one whose fp16 files
    // are there but do not check as ready.
    if (embedding::verify_rag_model(*model, wanted).kind != embedding::ModelStateKind::ready) {
      lacking.push_back(std::move(model));
    }
  }
  return lacking;
}

// Takes one of two ways. With the files present, the new variant is tried, saved and put in effect
// now. With files missing, the copy is set back to the old variant, the steps in between run with
// that, and the download started near the end switches the setting later.
CommandResult rag_local_weights_save(CommandContext& ctx, const args::rag_local_weights_save& a) {
  auto gate = ctx.state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  const ServiceHandles handles = service_handles(ctx.state);
  RuntimeServices& rt = *ctx.state.runtime;
  std::unique_lock config_guard(config::config_lock());
  auto old_config = load_config_for_command(ctx.state.config_file_in_use);
  if (!old_config) return std::unexpected(std::move(old_config.error()));
  // A separate copy, because the old variant and the old key are still needed for comparison after
  // the change.
  config::GlobalConfig config = *old_config;
  if (auto set = config::set_config_value(config, "embedding.local.weights", a.weights); !set) {
    return std::unexpected(invalid_config_input_error(set.error()));
  }
  const onnx::WeightVariant old_variant = configured_weights(*old_config);
  const onnx::WeightVariant wanted = configured_weights(config);
  std::vector<catalog::ModelSpecHandle> lacking;
  if (wanted != old_variant) {
    lacking = models_lacking(config, wanted);
    if (!lacking.empty()) {
      // start_download would pass over a taken slot in silence, and the setting would then never
      // switch. Refusing here comes before anything is saved.
      if (active_download_key(ctx.state)) return std::unexpected(model_busy_error());
      // The old variant stays in effect until the missing files are there; the download
      // switches the setting when it has finished.
      if (auto set = config::set_config_value(config, "embedding.local.weights",
                                              onnx::weight_variant_label(old_variant));
          !set) {
        return std::unexpected(invalid_config_input_error(set.error()));
      }
    }
  }
  const std::shared_ptr<vault::Vault> vault = current_vault(*ctx.state.vault_slot);
  // Stays null with a remote provider, an unchanged local key or a model that is not ready; the
  // index space is then left alone.
  embedding::SharedEmbeddingEngine engine;
  // When files are missing, the copy was set back: going from int8 to fp16, both keys end in int8
  // again and no engine is opened.
  if (!current_remote_embedding_provider(handles) &&
      local_embedding_key(*old_config) != local_embedding_key(config)) {
    if (check_rag_model_ready(rt, ctx.state.config_file_in_use, true).kind ==
        ModelReadiness::Kind::ready) {
      // Opened before the save, so a variant that will not open leaves the config file unchanged.
      auto opened = embedding::open_embedding_engine(config, *handles.secrets, std::nullopt);
      if (!opened) return std::unexpected(engine_command_error(opened.error()));
      engine = *opened;
    }
  }
  // Asks the config and not the wanted variant: after a set-back the two sides are equal and the
  // measurements are kept.
  if (configured_weights(config) != old_variant) {
    // Measurements of the old variant no longer apply.
    engine::prune_gpu_benchmarks(config.performance, engine::resolved_model_ids(config),
                                 static_cast<std::uint8_t>(configured_weights(config)));
  }
  if (ctx.state.config_file_in_use) {
    if (auto saved = config::save_global_config(config); !saved) {
      return std::unexpected(config_save_error(saved.error()));
    }
  }
  config_guard.unlock();
  {
    // This engine and the reranker below were opened under the earlier weights; both are dropped
    // so that neither keeps running in the old variant.
    std::lock_guard lock(rt.embedding_backend.engine_mutex);
    rt.embedding_backend.engine.reset();
  }
  {
    std::lock_guard lock(rt.reranker.engine_mutex);
    rt.reranker.engine.reset();
  }
  if (engine && vault) {
    // Read from the engine that was opened with the new weights, so the active index space fits
    // the vectors it will produce.
    const embedding::EmbeddingIdentity id = engine->identity();
    if (auto act = rag::activate_index_space(
            *vault, rag::IndexState{id.space_id, id.source_kind, id.model_id, id.dimensions});
        !act) {
      return std::unexpected(map_vault_error(act.error()));
    }
  }
  // The identity has been used, so the trial engine is let go before the chat services are built.
  engine.reset();
  if (vault) {
    apply_index_memory_settings(*rag::retrieval_state_for(vault), config);
    library::notify_rag_runner(*vault);
    if (runtime_starters().build_chat_services) {
      auto services = runtime_starters().build_chat_services(handles, vault, config);
      std::lock_guard lock(rt.chat_services_mutex);
      rt.chat_services = std::move(services);
    }
  }
  // Starts after the lock is released and the old variant is saved. The wanted variant is passed
  // on its own because the config no longer names it, and the first flag has the finished download
  // write it to the setting.
  if (!lacking.empty()) {
    if (auto started = start_download(ctx.state, std::move(lacking), wanted, true, false);
        !started) {
      return std::unexpected(std::move(started.error()));
    }
  }
  auto status = publish_rag_status(ctx.state, vault);
  if (!status) return std::unexpected(std::move(status.error()));
  return std::move(*status);
}

CommandResult rag_model_prune_weights(CommandContext& ctx, const args::rag_model_prune_weights&) {
  // A running download may be fetching the very variant that is not yet in effect. With int8 in
  // effect and fp16 on its way, pruning would take the new files for unused ones.
  if (active_download_key(ctx.state)) return std::unexpected(model_busy_error());
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  const onnx::WeightVariant in_effect = configured_weights(*config);
  std::uint64_t freed = 0;
  for (const auto& model : local_rag_models(*config)) {
    auto folder = catalog::rag_model_dir(model->model_id);
    // A model whose folder cannot be named is passed over, so the others are still pruned.
    if (!folder) continue;
    // Only a folder that checks as ready for the variant in effect loses the others.
    const embedding::ModelState state =
        embedding::verify_model_files(*folder, model->manifest_sha256, in_effect);
    if (state.kind != embedding::ModelStateKind::ready) continue;
    auto removed = embedding::remove_other_weight_variants(*folder, in_effect);
    // A failure ends the command with an error and no byte count, though models handled earlier
    // have already lost their unused files.
    if (!removed) {
      return std::unexpected(rag_command_error(removed.error().code, removed.error().retryable));
    }
    freed += *removed;
  }
  emit_rag_status(service_handles(ctx.state), current_vault(*ctx.state.vault_slot));
  return json{{"freedBytes", freed}};
}

// The order matters: the failed documents are counted while they are still marked, then the marks
// are cleared, then the runner is told that there is work.
CommandResult rag_reindex_failed(CommandContext& ctx, const args::rag_reindex_failed&) {
  auto gate = ctx.state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto space = rag::active_index_state(**vault);
  if (!space) return std::unexpected(map_vault_error(space.error()));
  // The state is optional even when the read succeeded; without an active space the count is made
  // with an empty id.
  auto counts = rag::compute_index_counts(**vault, *space ? (*space)->space_id : std::string());
  if (!counts) return std::unexpected(map_vault_error(counts.error()));
  if (auto cleared = rag::clear_all_failed_index_jobs(**vault); !cleared) {
    return std::unexpected(map_vault_error(cleared.error()));
  }
  library::notify_rag_runner(**vault);
  // The number of failed documents counted before the clearing; counting afterwards would miss
  // those just requeued.
  return json{{"requeued", counts->failed_documents}};
}

}  // namespace

// Lists the registry's embedding models, each with its state and variants; rerank models are not
// in it. The catalogue command and the deletion both answer with this list.
std::expected<json, CommandError> build_model_catalog(const AppState& state) {
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  std::string in_effect;
  // Stays empty when no model resolves, and the entries are then judged by their files alone.
  if (auto resolved = catalog::resolve_embedding_model(*config)) in_effect = (*resolved)->model_id;
  std::string recommended;
  if (auto model = catalog::language_embedding_model(config->ui.language)) {
    recommended = (*model)->model_id;
  }
  const onnx::WeightVariant weights = configured_weights(*config);
  // Read once, so that entries further down do not see a different download from those above.
  const std::optional<std::string> downloading = active_download_key(state);
  auto registry = catalog::embedding_model_registry();
  if (!registry) return std::unexpected(engine_command_error(registry.error()));
  json out = json::array();
  for (const auto& model : (*registry)->embedding_models) {
    embedding::ModelState installed;
    // The download is asked about first, since files that are still arriving would otherwise be
    // judged as absent or broken.
    if (downloading == model->model_id) {
      installed.kind = embedding::ModelStateKind::downloading;
    } else if (model->model_id == in_effect) {
      // For the model in effect the runtime's readiness is used, so that the list agrees with what
      // the runtime believes; the other models are checked on disk in the configured variant.
      installed =
          readiness_state(check_rag_model_ready(*state.runtime, state.config_file_in_use, false));
    } else {
      installed = embedding::verify_rag_model(*model, weights);
    }
    auto [word, error] = describe_model_state(installed);
    json entry = json::object();
    entry["id"] = model->model_id;
    entry["dimensions"] = model->dimensions;
    entry["state"] = word;
    // Text for the user, empty unless the state word is "error".
    entry["error"] = error;
    entry["recommended"] = model->model_id == recommended;
    entry["weights"] =
        weight_variant_names(embedding::installed_embedding_variants(model->model_id));
    out.push_back(std::move(entry));
  }
  return out;
}

// The command bodies sit in the unnamed namespace; each is given to command_handler as a template
// argument, which wraps it for the dispatcher.
const CommandHandler rag_model_catalog_handler = command_handler<rag_model_catalog>();
const CommandHandler rag_model_download_handler = command_handler<rag_model_download>();
const CommandHandler rag_model_cancel_download_handler =
    command_handler<rag_model_cancel_download>();
const CommandHandler rag_model_activate_handler = command_handler<rag_model_activate>();
const CommandHandler rag_model_delete_handler = command_handler<rag_model_delete>();
const CommandHandler rag_local_weights_get_handler = command_handler<rag_local_weights_get>();
const CommandHandler rag_local_weights_save_handler = command_handler<rag_local_weights_save>();
const CommandHandler rag_model_prune_weights_handler = command_handler<rag_model_prune_weights>();
const CommandHandler rag_reindex_failed_handler = command_handler<rag_reindex_failed>();

}  // namespace lorvex::gui
