// The local chat model commands of the model settings page: download (one at a time, in the
// background, optionally making the model the current one), cancel, and deletion. The download
// thread is gui/local_models/chat_model_download's; the pack files are infra/model_pack's.
//
// A deletion removes only what the model pack's manifest names and its stamp, never through a
// link, and never the folder a user named through LORVEX_CHAT_MODEL_DIR(_GGUF). While it runs,
// the same model cannot be claimed for a download (the download slot's removal reservation), so
// a download never writes into a folder that is being emptied.
#include <nlohmann/json.hpp>

#include "gui/chat/chat_services.h"
#include "gui/command_family.h"
#include "gui/local_models/chat_model_download.h"
#include "gui/local_models/chat_model_status.h"
#include "gui/local_models/rag_model_download.h"
#include "infra/llama/local_chat.h"
#include "infra/model_pack/pack_removal.h"

namespace lorvex::gui {
namespace {

CommandResult chat_model_download(CommandContext& ctx, const args::chat_model_download& args) {
  auto is_llama = parse_chat_engine(args.engine);
  if (!is_llama) return std::unexpected(std::move(is_llama.error()));
  auto entry = resolve_local_chat_model(*is_llama, args.modelId);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // A new request forgets the last failure, also when it is refused below.
  ctx.state.runtime->downloads.set_chat_failure(std::nullopt);
  auto started = start_chat_model_download(service_handles(ctx.state), args.engine, *entry,
                                           args.select, chat_model_pack_options());
  if (!started) return std::unexpected(std::move(started.error()));
  return nlohmann::json::object();
}

CommandResult chat_model_cancel_download(CommandContext& ctx,
                                         const args::chat_model_cancel_download&) {
  // The download thread sends the final status once it has stopped; a status sent from here
  // could arrive after that one and show the model still downloading.
  cancel_chat_model_download(service_handles(ctx.state));
  return nlohmann::json::object();
}

CommandError chat_model_delete_failed() {
  return command_error("CHAT_MODEL_DELETE_FAILED", "backend.error.chat_model_download_failed", "",
                       false);
}

// Removes the pack of `model` while its removal reservation is held.
std::expected<void, CommandError> delete_reserved_model(const AppState& state,
                                                        const catalog::ChatModelSpec& model,
                                                        bool is_llama) {
  const ServiceHandles handles = service_handles(state);
  state.runtime->downloads.set_chat_failure(std::nullopt);
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  auto current = catalog::chat_model_registry();
  if (!current) return std::unexpected(rag_download_command_error(current.error()));
  bool unloaded = false;
  if ((*current)->model_id == model.model_id && is_llama) {
    llama::unload_local_chat_engine(*local_chat_engine_slot(*state.runtime));
    unloaded = true;
  }
  auto folder = llama::chat_model_dir(model);
  if (!folder) return std::unexpected(chat_model_delete_failed());
  // A folder a user named stays, with whatever the pack did not bring.
  const model_pack::PackRemovalOptions options{.remove_empty_folder =
                                                   !llama::chat_model_dir_overridden(model)};
  if (auto removed = model_pack::remove_model_pack_files(*folder, options); !removed) {
    return std::unexpected(chat_model_delete_failed());
  }
  if (unloaded) rebuild_chat_services(handles, *config);
  return {};
}

CommandResult chat_model_delete(CommandContext& ctx, const args::chat_model_delete& args) {
  auto is_llama = parse_chat_engine(args.engine);
  if (!is_llama) return std::unexpected(std::move(is_llama.error()));
  auto entry = resolve_local_chat_model(*is_llama, args.modelId);
  if (!entry) return std::unexpected(std::move(entry.error()));
  ModelDownloadState& downloads = ctx.state.runtime->downloads;
  const std::string& id = (*entry)->model_id;
  if (!downloads.begin_removal(id)) {
    return std::unexpected(
        command_error("CHAT_MODEL_BUSY", "backend.operation.chat_model_busy", "", false));
  }
  auto deleted = delete_reserved_model(ctx.state, **entry, *is_llama);
  downloads.end_removal(id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  emit_chat_model_status(service_handles(ctx.state));
  return nlohmann::json::object();
}

}  // namespace

const CommandHandler chat_model_download_handler = command_handler<chat_model_download>();
const CommandHandler chat_model_cancel_download_handler =
    command_handler<chat_model_cancel_download>();
const CommandHandler chat_model_delete_handler = command_handler<chat_model_delete>();

}  // namespace lorvex::gui
