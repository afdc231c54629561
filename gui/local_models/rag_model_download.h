// The embedding and rerank model download task (`lorvex-model-download`): for each requested
// model, a verified copy already in its folder is kept; otherwise the manifest is fetched and
// checked against the catalogue digest and entry, the chosen weight variant's files are fetched
// (files already complete are kept, partial ones resume) and the folder is stamped as verified.
// Progress goes out as `lorvex://rag-model-progress` (download phases at most every 200 ms).
// Afterwards the chosen precision may be recorded, the new embedding engine opened, the open
// vault switched to its space and its indexing runner woken; the RAG status is emitted last.
//
// The first failure ends the run; what was completed before stays.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/catalog/model_registry.h"
#include "infra/download/download_request.h"
#include "infra/onnx/local_model.h"

namespace lorvex::gui {

// The download agent of an address (the provider URL policy unless a test supplies a mirror's).
using RagDownloadAgent =
    std::function<std::expected<http::AgentForUrl, catalog::EngineError>(std::string_view url)>;

struct RagModelDownloadTask {
  std::vector<catalog::ModelSpecHandle> models;
  ServiceHandles handles;
  std::shared_ptr<std::atomic<bool>> cancel;
  bool apply_settings = false;
  bool switch_to_local = false;
  // When not empty, the embedding model chosen with this download: it becomes
  // `embedding.local.model` only once every file is in and its engine has opened, so a cancel or
  // a failure keeps the previous choice.
  std::string select_model;
  onnx::WeightVariant weights = onnx::WeightVariant::int8;
  RagDownloadAgent agent_for = download::download_agent;
  download::DownloadTimeouts timeouts;
};

void run_rag_model_download(RagModelDownloadTask task);

// Where the model commands fetch packs from: with no mirror installed, the catalogue's address
// of each model through the provider URL policy's agent. A mirror (a test's server on the
// loopback) names the base address for a model id and the agent that reaches it; the digests
// still come from the catalogue.
struct RagModelMirror {
  std::function<std::string(std::string_view model_id)> base_url;
  RagDownloadAgent agent_for;
};
void set_rag_model_mirror(std::optional<RagModelMirror> mirror);

// A task for `models` with the handles, the precision and the two switches, its source set by
// the installed mirror (if any).
RagModelDownloadTask rag_model_download_task(std::vector<catalog::ModelSpecHandle> models,
                                             ServiceHandles handles, onnx::WeightVariant weights,
                                             bool apply_settings, bool switch_to_local);

// The command's part: fills the slot with the first model's id (CHAT_MODEL_BUSY while another
// download runs), resets the progress and the remembered failure, starts the thread.
std::expected<void, CommandError> start_rag_model_download(RagModelDownloadTask task);

// The command error of a failed model download or engine start.
CommandError rag_download_command_error(const catalog::EngineError& error);

}  // namespace lorvex::gui
