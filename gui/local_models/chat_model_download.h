// The local chat model download: the command's start (one download at a time through the
// download slot) and the body of the `lorvex-chat-model-download` thread, which downloads the
// model pack with resume, reports `lorvex://chat-model-progress` (download and verify phases at
// most every 250 ms), remembers a failure (never a cancellation), optionally makes the model the
// active local chat model, and finally broadcasts the chat model statuses.
//
// The slot is emptied before any event of the outcome, so the final status no longer reports
// "downloading". There is no retry; a later download resumes from the files already complete.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/catalog/chat_models.h"
#include "infra/model_pack/pack_download.h"

namespace lorvex::gui {

struct ChatModelDownloadTask {
  catalog::ChatModelSpecHandle model;
  std::shared_ptr<std::atomic<bool>> cancel;
  ServiceHandles handles;
  bool is_llama = true;
  bool select = false;
  model_pack::PackDownloadOptions options;  // the agent of the download (tests: a local mirror)
};

// The thread body.
void run_chat_model_download(ChatModelDownloadTask task);

// The command's part: refuses CHAT_ENGINE_INVALID for an engine word other than "llama" or
// "ort", CHAT_MODEL_BUSY while the slot is occupied; otherwise fills the slot, resets the
// progress and the remembered failure, starts the thread and broadcasts the statuses.
std::expected<void, CommandError> start_chat_model_download(
    const ServiceHandles& handles, std::string_view engine, catalog::ChatModelSpecHandle model,
    bool select, model_pack::PackDownloadOptions options = {});

// The options the commands download chat model packs with: the provider URL policy's agent,
// unless a test installed the agent of its loopback mirror (nothing: the policy again).
model_pack::PackDownloadOptions chat_model_pack_options();
void set_chat_model_pack_agent(std::optional<model_pack::PackAgentFactory> agent);

// `chat_model_cancel_download`: raises the running download's cancel flag.
void cancel_chat_model_download(const ServiceHandles& handles);

}  // namespace lorvex::gui
