// The local embedding and rerank model commands of the model settings page (catalogue, download,
// cancel, activation, deletion, weight variants, pruning, failed-job requeue, rerank settings),
// and the pieces they share: the list of catalogue embedding models with their states, and the
// words the page shows for an installed-model state.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/embedding/verification.h"
#include "infra/onnx/local_model.h"

namespace lorvex::gui {

// ("verifying" | "ready" | "error" | "downloading" | "absent", the error's message text in the
// interface language for "error", else empty).
std::pair<std::string, std::string> describe_model_state(const embedding::ModelState& state);

// The texts of the variants, same order.
nlohmann::json weight_variant_names(const std::vector<onnx::WeightVariant>& variants);

// RAG_MODEL_BUSY: a download holds the slot.
CommandError model_busy_error();

// One entry per catalogue embedding model (rerank models left out), in catalogue order: id,
// dimensions, state, error, whether it is recommended for the interface language, and the weight
// variants on disk. May write or delete a folder's verification stamp; changes nothing else.
std::expected<nlohmann::json, CommandError> build_model_catalog(const AppState& state);

// The rerank page's record: the rerank model in effect with its state, whether reranking is on,
// every catalogue rerank model with its state, the configured and the calibrated minimum score.
std::expected<nlohmann::json, CommandError> build_rerank_status(const AppState& state);

}  // namespace lorvex::gui
