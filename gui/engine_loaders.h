// The loaders of the retrieval engines: the embedding back end and the reranker, each built on
// first use and kept in its slot of the runtime hub (`RuntimeServices`), where the idle unloader
// may empty it again; the next use loads it anew. The index runner and the chat services bundle
// share them, so a chat turn finds vectors whether or not the runner happens to hold an engine.
//
// Locking: the embedding load gate serialises slow loads and is always taken before the slot's
// engine mutex; the engine mutex is held while an engine is opened, so callers on the fast path
// wait for a load in progress instead of opening a second engine. The reranker is built under its
// slot's engine mutex alone. No other lock is held while a model is verified or opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_state.h"
#include "infra/embedding/engine.h"
#include "infra/engine/gpu_adapters.h"
#include "infra/engine/resource_plan.h"

namespace lorvex::gui {

inline constexpr std::string_view kRagConfigUnavailable = "RAG_CONFIG_UNAVAILABLE";

// A loader failure: the code, and whether it is the configuration's (RAG_CONFIG_UNAVAILABLE).
struct BackendPlanError {
  std::string code;
  bool configuration = false;
};

// How long a failed load of a local embedding model is answered from memory before the same
// model and weights are tried again.
inline constexpr std::chrono::seconds kEmbeddingLoadRetryAfter{60};

// The loaded embedding engine, or the one opened now from the configuration (the active remote
// provider, else the configured local model) and stored in the runtime's slot. Writes "Lorvex:
// embedding backend loaded in <n> ms" to standard error after a load. A failure stores no
// engine; a local model's failure is remembered and given again without a load for
// `kEmbeddingLoadRetryAfter` (forgotten sooner by `forget_embedding_load_failure`).
std::expected<embedding::SharedEmbeddingEngine, BackendPlanError> get_embedding_engine(
    const ServiceHandles& handles);

// The adapters an automatic GPU probe measures: every selectable adapter of `adapters`, in list
// order; without one, the default adapter (the empty id).
std::vector<std::string> auto_probe_device_ids_of(const std::vector<engine::GpuAdapter>& adapters);
// `auto_probe_device_ids_of` over this machine's adapter list.
std::vector<std::string> auto_probe_device_ids();

// The automatic GPU probe run before a first load while the GPU choice is still open (accelerator
// neither "cpu" nor "gpu", no benchmark record for the adapter yet, the configured model ready).
// It gets the configuration and the adapter ids, runs on the loading thread and answers the
// configuration the run leaves (it may have chosen `performance.gpu_device_id`), or none when it
// could not start (a performance job or another probe holds the machine). None installed: the
// engine loads without a probe, on the device the records there are choose. The GPU probe family
// installs it.
// Whether that probe is due: the accelerator is neither exactly "cpu" nor exactly "gpu", the
// device chooser has no record for the adapter yet (untested) and the model is ready.
bool auto_gpu_probe_due(std::string_view accelerator, const engine::EmbeddingDeviceChoice& choice,
                        ModelReadiness::Kind readiness);
using AutoGpuProbe = std::function<std::optional<config::GlobalConfig>(
    const ServiceHandles&, const config::GlobalConfig&, const std::vector<std::string>&)>;
AutoGpuProbe& auto_gpu_probe();

// Forgets a remembered load failure (after models were installed or removed).
void forget_embedding_load_failure(RuntimeServices& runtime);

// The reranker a search uses, or none: none while reranking is switched off, or switched off
// automatically on a machine too slow for it (by the stored rerank measurement, else the physical
// core count; both also drop a loaded reranker); otherwise `acquire_rerank_engine`.
embedding::SharedRerankEngine get_rerank_engine(const ServiceHandles& handles);

// The reranker of the runtime's slot, built on first use from the configured local rerank model
// when it is installed, verified and calibrated. A failure to build records its code in
// `rerank_last_error` and gives none; a model that is simply not installed gives none and no
// error.
embedding::SharedRerankEngine acquire_rerank_engine(const ServiceHandles& handles);

// The reranker the routing judge scores with (`judge_model`, a catalogue rerank model id): the
// application's loaded reranker when it is that model, else that model opened on its own (not kept
// in the slot). None when the catalogue has no judge model or its files fail their check or load;
// an engine-less judge (none inside) when the model is not installed or has no calibration.
std::optional<embedding::SharedRerankEngine> rerank_judge_engine(const ServiceHandles& handles,
                                                                 std::string_view judge_model);

// The loaders the chat services bundle carries. They keep the runtime hub only weakly (the hub
// keeps the bundle): once it is gone they load nothing.
using EmbeddingBackendLoader = std::function<embedding::SharedEmbeddingEngine()>;
using RerankerLoader = std::function<embedding::SharedRerankEngine()>;
EmbeddingBackendLoader embedding_backend_loader(const ServiceHandles& handles);
RerankerLoader reranker_loader(const ServiceHandles& handles);

}  // namespace lorvex::gui
