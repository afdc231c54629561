// The status of a local chat model as the page shows it (absent, downloading, verifying, ready or
// error, with size, format and the local engine's state), and its broadcast for every local chat
// model of the catalogue as `lorvex://chat-model-status`.
//
// Precedence: the download running now, then the last failed download of that model, then the
// model folder on disk. The three shared slots are read one at a time; the record is assembled
// without holding any of them.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/catalog/chat_models.h"
#include "infra/config/global_config.h"
#include "infra/llama/chat_runtime_settings.h"
#include "infra/llama/local_engine.h"

namespace lorvex::gui {

inline constexpr std::uint64_t kDefaultChatModelEstimate = 550000000;

struct ChatEngineState {
  std::optional<std::string> backend;  // "cpu" or "gpu"
  std::optional<std::string> reason;
  std::optional<std::string> device;
  bool loaded = false;
};

struct ChatModelStatus {
  std::string model_id;
  std::string label;
  std::string engine_kind;  // "llama" or "ort"
  std::string state;        // "absent", "downloading", "verifying", "ready", "error"
  std::string error;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t estimated_size = kDefaultChatModelEstimate;
  std::string format;
  std::string quantization;
  std::string install_path;
  ChatEngineState engine;
};

nlohmann::json chat_model_status_json(const ChatModelStatus& status);

// The settings the local chat engine runs with under this configuration on this machine (the
// machine's processor count, the stored hardware profile); the engine's readiness information is
// refreshed on the way. `facts`: none probes the machine.
llama::LocalChatSettings load_hardware_profile(
    const config::GlobalConfig& config, const std::optional<profile::HardwareFacts>& facts = {});
// The engine's load settings of the same: what the chat, the warm-up and the status use.
llama::LocalEngineSettings local_engine_settings(
    const config::GlobalConfig& config, const std::optional<profile::HardwareFacts>& facts = {});

// The local chat engine of the hub (created on first use).
std::shared_ptr<llama::LocalEngineSlot> local_chat_engine_slot(RuntimeServices& runtime);

std::expected<ChatModelStatus, CommandError> build_chat_model_status(
    const ServiceHandles& handles, bool is_llama, const catalog::ChatModelSpec& model);

// The engine word of the chat model commands: exactly "llama" (true) or "ort" (false), else
// CHAT_ENGINE_INVALID.
std::expected<bool, CommandError> parse_chat_engine(std::string_view engine);

// The catalogue entry the chat model commands act on: the current chat model without an id (or
// with the empty one), else a "gguf" chat model of the catalogue, only for the llama engine
// (CHAT_MODEL_INVALID otherwise).
std::expected<catalog::ChatModelSpecHandle, CommandError> resolve_local_chat_model(
    bool is_llama, const std::optional<std::string>& model_id);

// For every "gguf" chat model of the catalogue, in catalogue order; failures are swallowed.
void emit_chat_model_status(const ServiceHandles& handles);

}  // namespace lorvex::gui
