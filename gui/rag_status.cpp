// The retrieval status; see rag_status.h.
#include "gui/rag_status.h"

#include <array>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "gui/events.h"
#include "gui/runtime_callbacks.h"
#include "infra/catalog/model_registry.h"
#include "infra/embedding/verification.h"
#include "infra/engine/benchmark_records.h"
#include "infra/engine/resource_plan.h"
#include "infra/i18n/message_keys.h"
#include "infra/onnx/local_model.h"
#include "infra/rag/index_state.h"
#include "infra/rag/retrieval_state.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
namespace error_keys = i18n::keys::backend::error;
namespace next_keys = i18n::keys::backend::next;

// How `rag_command_error` words a code: the code sent, the two keys, and whether the record is
// retryable (`as_passed`: as the caller says).
struct RagErrorRow {
  // Compared as a whole and with case: "rag_model_absent" does not match the "RAG_MODEL_ABSENT"
  // row and gets the general wording at the end of `rag_command_error`.
  std::string_view code;
  // May differ from `code`: the storage, blocked and cancelled download codes all go out as
  // RAG_MODEL_DOWNLOAD_FAILED, so a reader of the record cannot tell them apart.
  std::string_view sent;
  std::string_view message_key;
  std::string_view next_key;
  // `never` and `always` override the caller's flag in either direction; only `as_passed` lets it
  // through.
  enum class Retry : std::uint8_t { never, always, as_passed } retry;
};

using Retry = RagErrorRow::Retry;

// Searched from the top and the first match wins, so a second row for the same code would have no
// effect. A code without a row still gets an answer, only a less specific one.
constexpr std::array kRagErrors = {
    RagErrorRow{"RAG_MODEL_ABSENT", "RAG_MODEL_ABSENT", error_keys::rag_model_absent_6c1d2ab430,
                next_keys::rag_model_absent_9f0e5d7a18, Retry::never},
    RagErrorRow{"RAG_PROFILE_BUSY", "RAG_PROFILE_BUSY", error_keys::rag_profile_busy_f92f7de8c5,
                next_keys::rag_profile_busy_8f432bee27, Retry::as_passed},
    RagErrorRow{"RAG_MODEL_NOT_READY", "RAG_MODEL_NOT_READY",
                error_keys::rag_model_not_ready_d70c568667,
                next_keys::rag_model_not_ready_346326b04f, Retry::never},
    RagErrorRow{"RAG_GPU_UNAVAILABLE", "RAG_GPU_UNAVAILABLE",
                error_keys::rag_gpu_unavailable_2bf86de419,
                next_keys::rag_gpu_unavailable_375ebcbae4, Retry::never},
    RagErrorRow{"RAG_ENGINE_UNAVAILABLE", "RAG_ENGINE_UNAVAILABLE",
                "backend.error.rag_engine_unavailable", "backend.next.rag_engine_unavailable",
                Retry::never},
    RagErrorRow{"RAG_GPU_DEVICE_MISSING", "RAG_GPU_DEVICE_MISSING",
                error_keys::rag_gpu_device_missing_e7ce177507,
                next_keys::rag_gpu_device_missing_ce34018a09, Retry::never},
    RagErrorRow{"RAG_GPU_ENGINE_MISSING", "RAG_GPU_ENGINE_MISSING",
                "backend.error.rag_gpu_engine_missing", "backend.next.rag_gpu_engine_missing",
                Retry::never},
    RagErrorRow{"RAG_MODEL_CANARY_FAILED", "RAG_MODEL_CANARY_FAILED",
                error_keys::rag_model_canary_failed_5d4771633f,
                next_keys::rag_model_integrity_failure_b0a8e5394c, Retry::never},
    RagErrorRow{"RAG_ENGINE_NOT_INSTALLED", "RAG_ENGINE_NOT_INSTALLED",
                "backend.error.rag_engine_not_installed", "backend.next.rag_engine_not_installed",
                Retry::never},
    RagErrorRow{"RAG_MODEL_STORAGE_FAILED", "RAG_MODEL_DOWNLOAD_FAILED",
                error_keys::rag_model_download_failed_aef3d1d41b,
                next_keys::rag_model_download_failed_de243d3be5, Retry::as_passed},
    RagErrorRow{"RAG_MODEL_DOWNLOAD_FAILED", "RAG_MODEL_DOWNLOAD_FAILED",
                error_keys::rag_model_download_failed_aef3d1d41b,
                next_keys::rag_model_download_failed_de243d3be5, Retry::as_passed},
    RagErrorRow{"RAG_MODEL_DOWNLOAD_BLOCKED", "RAG_MODEL_DOWNLOAD_FAILED",
                error_keys::rag_model_download_failed_aef3d1d41b,
                next_keys::rag_model_download_failed_de243d3be5, Retry::as_passed},
    RagErrorRow{"RAG_MODEL_DOWNLOAD_CANCELLED", "RAG_MODEL_DOWNLOAD_FAILED",
                error_keys::rag_model_download_failed_aef3d1d41b,
                next_keys::rag_model_download_failed_de243d3be5, Retry::as_passed},
    RagErrorRow{"RAG_EMBEDDING_DIM_MISMATCH", "RAG_EMBEDDING_DIM_MISMATCH",
                error_keys::rag_embedding_dim_mismatch_5570648ba9,
                next_keys::rag_embedding_dim_mismatch_474cfe2227, Retry::never},
    RagErrorRow{"RAG_MODEL_INTEGRITY_FAILURE", "RAG_MODEL_INTEGRITY_FAILURE",
                error_keys::rag_model_integrity_failure_4d0000eee2,
                next_keys::rag_model_integrity_failure_b0a8e5394c, Retry::never},
    RagErrorRow{"RAG_GPU_PROBE_INDEXING_BUSY", "RAG_GPU_PROBE_INDEXING_BUSY",
                error_keys::rag_gpu_probe_indexing_busy_c5867fb91c,
                next_keys::rag_gpu_probe_indexing_busy_51bad8cb67, Retry::as_passed},
    RagErrorRow{"RAG_EMBEDDING_REQUEST_FAILED", "RAG_EMBEDDING_REQUEST_FAILED",
                error_keys::rag_embedding_request_failed_afd2385480,
                next_keys::rag_embedding_request_failed_4d1f7a6c22, Retry::always},
    RagErrorRow{"RAG_EMBEDDING_RESPONSE_INVALID", "RAG_EMBEDDING_RESPONSE_INVALID",
                error_keys::rag_embedding_response_invalid_d5c04b6f40,
                next_keys::rag_embedding_response_invalid_8b7e0c5d31, Retry::never},
};

// The switch has no default, so a compiler can point out an enumerator that was added but not
// handled. `Cpu` leaves the switch and shares the final return with values outside the
// enumeration.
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

// Leaves the subject empty; `check_rag_model_ready` fills it in before it keeps or returns the
// answer.
ModelReadiness error_readiness(std::string code) {
  return ModelReadiness{ModelReadiness::Kind::error, std::move(code), {}};
}

// What a readiness check is about: the configured model's folder, digest and weight variant, or
// the answer already when the configuration cannot name them.
struct ReadinessQuestion {
  // Once set, the folder and digest below may be unfilled, so it has to be tested before they are
  // used.
  std::optional<ModelReadiness> settled;
  // Stays empty when the configuration cannot be read or names no resolvable model, and is already
  // set when only the folder lookup fails.
  std::string subject;  // "<model id>|<weight variant>"
  std::filesystem::path folder;
  std::string manifest_sha256;
  onnx::WeightVariant variant = onnx::WeightVariant::int8;
};

// Reads the configuration anew on each call, which is how a changed model or weight setting is
// noticed. The first step that fails settles the question and the later steps are left out.
ReadinessQuestion readiness_question(bool config_file_in_use) {
  ReadinessQuestion q;
  auto config = load_config_for_command(config_file_in_use);
  if (!config) {
    q.settled = error_readiness(std::string(rag::kRagModelNotReady));
    return q;
  }
  auto model = catalog::resolve_embedding_model(*config);
  if (!model) {
    // The registry's own code is passed on unchanged; `rag_command_error` finds words for it
    // later, also when its table has no such row.
    q.settled = error_readiness(model.error().code);
    return q;
  }
  q.variant = onnx::weight_variant_from_setting(config->embedding.local.weights);
  // Set before the folder lookup so that a folder failure is still tied to this model and variant.
  // The text has the form "other-model|int8"; another weight variant gives another subject, and
  // with it a new check.
  q.subject = (*model)->model_id + "|" + std::string(onnx::weight_variant_label(q.variant));
  auto folder = catalog::rag_model_dir((*model)->model_id);
  if (!folder) {
    q.settled = error_readiness(folder.error().code);
    return q;
  }
  q.folder = std::move(*folder);
  q.manifest_sha256 = (*model)->manifest_sha256;
  return q;
}

// One check of the model files.
ModelReadiness answer_readiness(const ReadinessQuestion& q) {
  // Must come first: a settled question may have neither a folder nor a digest to verify.
  if (q.settled) return *q.settled;
  const auto state = embedding::verify_model_files(q.folder, q.manifest_sha256, q.variant);
  switch (state.kind) {
    case embedding::ModelStateKind::ready:
      return ModelReadiness{ModelReadiness::Kind::ready, {}, {}};
    case embedding::ModelStateKind::error:
      // An error state may come without details; the general not-ready code then stands in, so
      // that the code is not empty.
      return error_readiness(state.error ? state.error->code : std::string(rag::kRagModelNotReady));
    // All three count as absent here. A running download is reported from the download slot by
    // `fill_rag_model_state`, and a running check by `check_rag_model_ready`.
    case embedding::ModelStateKind::absent:
    case embedding::ModelStateKind::downloading:
    case embedding::ModelStateKind::verifying:
      break;
  }
  return ModelReadiness{ModelReadiness::Kind::absent, {}, {}};
}

// modelState / modelError of the configured local embedding model, and the running download.
void fill_rag_model_state(const ServiceHandles& handles, const std::string& model_id, bool force,
                          json& out) {
  RuntimeServices& rt = *handles.runtime;
  auto& downloads = rt.downloads;
  const auto running = downloads.slot_label();
  // The slot is shared with engine downloads, whose labels start with "engine:". A label that is
  // no known embedding model is passed over too, and the download fields keep their zero and empty
  // defaults.
  if (running && !running->starts_with("engine:") && catalog::find_embedding_model(*running)) {
    const auto [done, total] = downloads.progress();
    out["downloadingModelId"] = *running;
    out["downloadedBytes"] = done;
    out["totalBytes"] = total;
    // Only a download of the configured model decides `modelState`, and the return then skips the
    // file check. While another model downloads, its progress is shown and the configured one is
    // still checked.
    if (!model_id.empty() && *running == model_id) {
      out["modelState"] = "downloading";
      return;
    }
  }
  const ModelReadiness readiness = check_rag_model_ready(rt, handles.config_file_in_use, force);
  switch (readiness.kind) {
    case ModelReadiness::Kind::ready:
      out["modelState"] = "ready";
      return;
    case ModelReadiness::Kind::verifying:
      out["modelState"] = "verifying";
      return;
    case ModelReadiness::Kind::error:
      out["modelState"] = "error";
      // Only the message is taken from the command error, so the retry flag passed here does not
      // reach the record.
      out["modelError"] = rag_command_error(readiness.code, false).message;
      return;
    // "absent" is already in the record from `build_rag_status`; what is left is to see whether a
    // failed download explains it.
    case ModelReadiness::Kind::absent:
      break;
  }
  // Reached only with absent files, so an old download failure cannot hide a model that is ready.
  // It turns "absent" into "error", which also changes the reason `embeddings_missing_reason`
  // gives for a configured model.
  if (auto failure = downloads.rag_failure()) {
    out["modelState"] = "error";
    out["modelError"] = *failure;
  }
}

// The active space, its counts and the in-memory index of an open vault. The counts are taken
// with or without an active space: chunks are searchable by keyword before any vector exists.
std::expected<void, CommandError> fill_rag_vault_state(const std::shared_ptr<vault::Vault>& vault,
                                                       json& out) {
  // Two levels: the outer result says whether the vault could be read, the inner one whether a
  // space is active. Without a space, `spaceId` stays empty and `dimensions` keeps the value the
  // caller has set.
  auto space = rag::active_index_state(*vault);
  if (!space) return std::unexpected(map_vault_error(space.error()));
  if (*space) {
    out["spaceId"] = (*space)->space_id;
    out["dimensions"] = (*space)->dimensions;
  }
  auto retrieval = rag::retrieval_state_for(vault);
  // Counted afresh at most once a second while nothing is written (a large vault's counts are
  // not free, and the runner reports often).
  auto counts =
      rag::cached_index_counts(*vault, *retrieval, *space ? (*space)->space_id : std::string());
  // A vault that cannot be counted fails the whole record instead of showing zeros, which would
  // read as an empty index.
  if (!counts) return std::unexpected(map_vault_error(counts.error()));
  out["totalChunks"] = counts->total_chunks;
  out["indexedChunks"] = counts->indexed_chunks;
  out["pendingDocuments"] = counts->pending_documents;
  out["failedDocuments"] = counts->failed_documents;
  {
    // The block ends this lock before `index_lock` is taken, so the two are not held together. The
    // value replaces the budget worked out from the configuration.
    std::shared_lock lock(retrieval->settings_lock);
    out["budgetMb"] = retrieval->settings.memory_budget_mb;
  }
  out["loading"] = retrieval->building.load();
  // Held to the end of the function, because the reference below is read field by field and asked
  // for its lock state.
  std::shared_lock lock(retrieval->index_lock);
  if (retrieval->index) {
    const auto& index = *retrieval->index;
    // Categories are looked at first, so an index that has both categories and sq8 data is
    // "scoped". With neither it is "f32"; with no index at all the default "none" remains.
    out["tier"] = index.categories ? "scoped" : (index.sq8 ? "sq8" : "f32");
    // Bytes to whole MiB, rounded down: 1,572,864 bytes give 1, and anything under 1,048,576 gives
    // 0.
    out["memoryMb"] = index.estimated_bytes >> 20;
    out["memLocked"] = index.memory_locked();
  }
  return {};
}

// A running GPU probe shows every reported GPU verdict as "testing".
bool gpu_probe_running(RuntimeServices& rt) {
  // The lock covers only the pointer test; a probe may start or end right after the return, so the
  // answer is good for display and not for deciding to start one.
  std::lock_guard lock(rt.gpu_probe_mutex);
  return rt.gpu_probe != nullptr;
}

// device / gpuState / gpuDisabledReason of the embedding engine, and rerankGpuState /
// rerankGpuReason of the reranker.
void fill_gpu_states(RuntimeServices& rt, const config::GlobalConfig& config, json& out) {
  const engine::ResolvedModelIds ids = engine::resolved_model_ids(config);
  // Asked once, so that the embedding and reranker verdicts of one record agree even if the probe
  // ends in between.
  const bool probing = gpu_probe_running(rt);
  std::optional<std::string> left_gpu;
  {
    // Copied out so that the planning below runs without the error lock.
    std::lock_guard lock(rt.rag_error_mutex);
    left_gpu = rt.embedding_gpu_disabled_reason;
  }
  if (left_gpu) {
    // The engine fell back to the processor while it ran.
    out["device"] = "cpu";
    // A probe replaces the word and blanks the reason, but `device` stays "cpu" because the engine
    // has in fact left the GPU.
    out["gpuState"] = probing ? "testing" : "disabled";
    out["gpuDisabledReason"] = probing ? std::string() : *left_gpu;
  } else {
    // `device` comes from the resource plan and `gpuState` from the device choice below, so during
    // a probe the record can still say "gpu" or "cpu" while the state is "testing".
    const auto plan = engine::plan_embedding_resources(config);
    out["device"] = plan.device == engine::EmbeddingDevice::Gpu ? "gpu" : "cpu";
    if (probing) {
      out["gpuState"] = "testing";
      out["gpuDisabledReason"] = "";
    } else {
      const auto choice = engine::choose_embedding_device(config.performance, ids);
      out["gpuState"] = embedding_gpu_word(choice.device);
      out["gpuDisabledReason"] = choice.reason;
    }
  }
  // The reranker's slot is only tried: a reranker being built counts as not loaded.
  std::optional<engine::EmbeddingDeviceChoice> verdict;
  {
    // Waiting here would stall the status for as long as a reranker is being built. When the slot
    // is taken, `loaded` stays empty and only a recorded build failure can still give a verdict.
    std::unique_lock slot(rt.reranker.engine_mutex, std::try_to_lock);
    const embedding::SharedRerankEngine loaded =
        slot.owns_lock() ? rt.reranker.engine : embedding::SharedRerankEngine();
    std::optional<std::string> build_failure;
    {
      std::lock_guard lock(rt.rerank_error_mutex);
      build_failure = rt.rerank_last_error;
    }
    // The order decides which cause is shown. A loaded reranker's own GPU failure beats a recorded
    // build error, which may be older; a build error in turn beats the plain device choice of a
    // loaded reranker.
    if (auto failed = loaded ? loaded->last_gpu_failure() : std::nullopt) {
      verdict = engine::EmbeddingDeviceChoice{engine::EmbeddingDevice::Disabled, *failed};
    } else if (build_failure) {
      verdict = engine::EmbeddingDeviceChoice{engine::EmbeddingDevice::Disabled, *build_failure};
    } else if (loaded) {
      verdict = engine::choose_embedding_device(config.performance, ids);
    }
  }
  // Nothing loaded and nothing failed: both fields keep their empty defaults, even while a probe
  // runs.
  if (!verdict) return;
  out["rerankGpuState"] = probing ? "testing" : embedding_gpu_word(verdict->device);
  out["rerankGpuReason"] = probing ? std::string() : verdict->reason;
}

}  // namespace

// Chunks are searchable by keyword once chunked; this says why some still lack a vector.
std::string_view embeddings_missing_reason(const json& status) {
  // Missing fields read as the defaults given here, but `status` must be a JSON object: `value`
  // throws on any other kind, and on a field of an unfitting type.
  const auto total = status.value("totalChunks", std::uint64_t{0});
  const auto indexed = status.value("indexedChunks", std::uint64_t{0});
  // The comparison also covers an indexed count above the total, and an empty index needs no
  // reason whatever the model's state is.
  if (total == 0 || indexed >= total) return {};
  const bool index_error = !status.value("indexError", std::string()).empty();
  // `modelId` and `modelState` describe the local model, so with an external provider they are
  // ignored and only `indexError` tells failing from working.
  if (status.value("source", std::string()) == "external") {
    return index_error ? kVectorsEngineNotLoaded : kVectorsIndexing;
  }
  const std::string state = status.value("modelState", std::string());
  // Comes before the error tests: without a model id the reason is "noModel" even if `modelState`
  // is "error".
  if (status.value("modelId", std::string()).empty() || state == "absent") return kVectorsNoModel;
  // Ahead of the index error, so a failure left from an earlier load does not hide a download that
  // is under way.
  if (state == "downloading" || state == "verifying") return kVectorsModelDownloading;
  if (state == "error" || index_error) return kVectorsEngineNotLoaded;
  return kVectorsIndexing;
}

// The mutex is held for the whole file check, which keeps checks from running side by side;
// `readiness_running` lets other callers find that out without waiting.
ModelReadiness check_rag_model_ready(RuntimeServices& rt, bool config_file_in_use, bool refresh) {
  // The kept answer holds only for the model and weights the configuration names now (a changed
  // setting or interface language may name another model).
  const ReadinessQuestion question = readiness_question(config_file_in_use);
  std::unique_lock lock(rt.readiness_mutex, std::defer_lock);
  if (refresh) {
    // A forced caller waits its turn and then checks again itself, even if the thread it waited
    // for has only just stored an answer.
    lock.lock();
  } else {
    if (!lock.try_lock()) {
      // Another thread holds the lock: while it checks the files, say so instead of waiting.
      if (rt.readiness_running.load()) {
        return ModelReadiness{ModelReadiness::Kind::verifying, {}, question.subject};
      }
      // The holder is not checking files at this moment, for example because it is resetting the
      // answer, so the wait is expected to be short.
      lock.lock();
    }
    // Tested under the lock, and also after a wait, so an answer another thread has stored
    // meanwhile is used instead of a second check.
    if (rt.readiness && rt.readiness->subject == question.subject) return *rt.readiness;
  }
  rt.readiness_running.store(true);
  ModelReadiness answer = answer_readiness(question);
  // Needed before the answer is kept: with an empty subject it would not match the next question
  // about the same model.
  answer.subject = question.subject;
  rt.readiness = answer;
  rt.readiness_running.store(false);
  return answer;
}

void reset_rag_model_readiness(RuntimeServices& rt) {
  // Waits for a running check to finish, so an answer worked out from the files before the change
  // is dropped as well.
  std::lock_guard lock(rt.readiness_mutex);
  rt.readiness.reset();
}

CommandError rag_command_error(std::string_view code, bool retryable) {
  for (const RagErrorRow& row : kRagErrors) {
    if (row.code != code) continue;
    // With `retryable` true, RAG_MODEL_ABSENT still gives false and RAG_PROFILE_BUSY gives true;
    // with false, RAG_EMBEDDING_REQUEST_FAILED still gives true.
    const bool retry = row.retry == Retry::always || (row.retry == Retry::as_passed && retryable);
    return command_error(row.sent, row.message_key, row.next_key, retry);
  }
  // Both are mistakes in the settings, so they go out as INVALID_INPUT; the original code survives
  // only as the "reason" argument.
  if (code == "RAG_EMBEDDING_CONFIG_INVALID" || code == "RAG_EMBEDDING_ENDPOINT_INVALID") {
    return command_error("INVALID_INPUT", error_keys::invalid_rag_config_40c0857e9a,
                         "error.invalid_input_next_step", false, {{"reason", code}});
  }
  // Takes codes from other parts of the program too, such as CHAT_MODEL_REGISTRY_FAILED. The
  // incoming code is not carried in the result.
  return command_error("RAG_EMBEDDING_UNAVAILABLE",
                       error_keys::rag_embedding_unavailable_30293a57d5,
                       next_keys::rag_embedding_unavailable_148ca19ef9, retryable);
}

std::expected<json, CommandError> build_rag_status(const ServiceHandles& handles,
                                                   const std::shared_ptr<vault::Vault>& vault,
                                                   bool force) {
  RuntimeServices& rt = *handles.runtime;
  auto config = load_config_for_command(handles.config_file_in_use);
  // Here an unreadable configuration fails the record, while `check_rag_model_ready` turns the
  // same failure into an error answer.
  if (!config) return std::unexpected(std::move(config.error()));
  json out = json::object();
  // Each field gets a default first, because the fill functions write only what they know and
  // return early; the record thus has the same fields in each case.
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
  // Any setting other than "fp32" or "fp16" is shown as "int8".
  out["weights"] = weights == "fp32" || weights == "fp16" ? weights : std::string("int8");
  out["indexing"] = rt.indexing.load();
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
  out["embeddingsMissing"] = "";

  std::uint64_t model_dimensions = 0;
  std::string model_id;
  // An unresolvable model does not fail the record: the id stays empty, the dimensions 0, and the
  // readiness check reports the cause.
  if (auto model = catalog::resolve_embedding_model(*config)) {
    model_id = (*model)->model_id;
    model_dimensions = (*model)->dimensions;
    out["modelId"] = model_id;
  }
  fill_rag_model_state(handles, model_id, force, out);
  fill_gpu_states(rt, *config, out);
  {
    std::lock_guard lock(rt.rag_error_mutex);
    if (rt.rag_last_error) out["indexError"] = rag_command_error(*rt.rag_last_error, true).message;
  }
  // Providers are looked up in the vault, so without an open vault the source stays "local".
  const auto remote = vault ? remote_embedding_provider(*vault, "embedding")
                            : std::optional<embedding::RemoteEmbeddingSettings>();
  if (remote) out["source"] = "external";
  // A provider that states no size counts as 1024, one that states 768 shows 768. This has to run
  // before the vault step, which overwrites the value with that of the active space.
  out["dimensions"] = remote ? (remote->dimensions ? remote->dimensions : 1024) : model_dimensions;
  if (vault) {
    if (auto filled = fill_rag_vault_state(vault, out); !filled) {
      return std::unexpected(std::move(filled.error()));
    }
  }
  // Must stay last: it reads the counts, source, model and error fields that the steps above have
  // put into `out`.
  out["embeddingsMissing"] = std::string(embeddings_missing_reason(out));
  return out;
}

void emit_rag_status(const ServiceHandles& handles, const std::shared_ptr<vault::Vault>& vault,
                     bool force) {
  auto status = build_rag_status(handles, vault, force);
  // The error is dropped because background callers have nobody to hand it to; listeners simply
  // get no event this time.
  if (!status) return;
  emit_app_event(*handles.events, AppEvent::RagStatus, std::move(*status));
}

}  // namespace lorvex::gui
