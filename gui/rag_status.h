// The retrieval status the page shows: whether the configured embedding model is ready
// (`check_rag_model_ready`, whose answer the hub keeps), how far the open vault's index has come,
// and why passages still lack vectors. `build_rag_status` makes the record that the `rag_status`
// command returns and that `emit_rag_status` sends as lorvex://rag-status from background work
// (the index runner, downloads, the start-up check).
//
// The record is a best-effort snapshot: every source (download slot and byte counters, recorded
// failures, the readiness answer, the in-memory index, the index counts) is read under its own
// short lock, one after the other, never two at once.
//
// The two counts mean: `totalChunks`, the passages of indexable documents that are chunked, and
// with that searchable by keyword; `indexedChunks`, those of them that also have a vector in the
// active embedding space. `embeddingsMissing` says why some lack one.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/vault/vault.h"

namespace lorvex::gui {

// Why passages lack vectors (`embeddingsMissing`); empty when none does.
inline constexpr std::string_view kVectorsNoModel = "noModel";  // no local model installed
inline constexpr std::string_view kVectorsModelDownloading = "modelDownloading";  // or verifying
inline constexpr std::string_view kVectorsEngineNotLoaded = "engineNotLoaded";    // a load failed
inline constexpr std::string_view kVectorsIndexing = "indexing";  // the runner embeds them

// The `embeddingsMissing` reason of a status record from its other fields (`totalChunks`,
// `indexedChunks`, `source`, `modelId`, `modelState`, `indexError`).
std::string_view embeddings_missing_reason(const nlohmann::json& status);

// The readiness of the configured local embedding model. With `refresh`, checks the files again
// (waiting for a check another thread runs); without, answers from the hub's last answer, or
// "verifying" at once while another thread checks. RAG_MODEL_NOT_READY when the configuration
// cannot be read. Never fails.
ModelReadiness check_rag_model_ready(RuntimeServices& runtime, bool config_file_in_use,
                                     bool refresh);
// Forgets the kept answer (after models were installed or removed).
void reset_rag_model_readiness(RuntimeServices& runtime);

// The command error of a retrieval error code, worded for the page.
CommandError rag_command_error(std::string_view code, bool retryable);

// The status record; `vault` is the open vault or none. `force` checks the model files again.
std::expected<nlohmann::json, CommandError> build_rag_status(
    const ServiceHandles& handles, const std::shared_ptr<vault::Vault>& vault, bool force);

// Builds the record and emits it as lorvex://rag-status; nothing when it cannot be built.
void emit_rag_status(const ServiceHandles& handles, const std::shared_ptr<vault::Vault>& vault,
                     bool force = false);

}  // namespace lorvex::gui
