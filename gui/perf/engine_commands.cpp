// The engine package commands of the model settings page: the status of the ten packages, what a
// use still needs, download (in the background, one download of any kind at a time), cancel and
// removal. Installation itself is gui/local_models/engine_install_task's; the rules of what a
// use needs are infra/engine_package's.
//
// A removal holds the download slot under its own label ("engine-remove:" and the id) while it
// deletes, so no download can install into the shared folder meanwhile; that label marks no
// package as downloading.
#include <nlohmann/json.hpp>

#include "gui/chat/chat_services.h"
#include "gui/command_family.h"
#include "gui/engine_loaders.h"
#include "gui/local_models/chat_model_status.h"
#include "gui/local_models/engine_install_task.h"
#include "gui/perf/cuda_facts.h"
#include "gui/rag_status.h"
#include "infra/engine/engine_dirs.h"
#include "infra/engine_package/engine_requirements.h"
#include "infra/engine_package/package_install.h"
#include "infra/engine_package/package_removal.h"
#include "infra/llama/local_chat.h"
#include "infra/onnx/onnx_runtime.h"

namespace lorvex::gui {
namespace {

using catalog::EnginePackageKind;
using nlohmann::json;

constexpr std::string_view kEngineKeyPrefix = "engine:";

CommandError engine_invalid() {
  return command_error("ENGINE_INVALID", "backend.error.engine_invalid",
                       "backend.next.engine_invalid", false);
}

CommandError engine_busy() {
  return command_error("ENGINE_BUSY", "backend.operation.engine_busy", "", true);
}

CommandError engine_remove_failed() {
  return command_error("ENGINE_REMOVE_FAILED", "backend.error.engine_remove_failed",
                       "backend.next.engine_remove_failed", true);
}

bool is_llama_kind(EnginePackageKind kind) { return static_cast<int>(kind) >= 2; }

CommandResult engine_status(CommandContext& ctx, const args::engine_status&) {
  json out = json::array();
  for (EnginePackageKind kind : catalog::kEnginePackageKinds) {
    const engine_package::EnginePackageInfo info = engine_package::engine_package_info(kind);
    const std::string id(catalog::engine_package_id(kind));
    const std::optional<std::string> key = ctx.state.runtime->downloads.slot_label();
    const bool downloading = key && *key == std::string(kEngineKeyPrefix) + id;
    json entry = json::object();
    entry["id"] = id;
    entry["applicable"] = true;
    entry["published"] = info.version.has_value();
    entry["version"] = info.version ? json(*info.version) : json(nullptr);
    entry["totalBytes"] = info.installed_bytes;
    entry["downloadBytes"] = info.download_bytes;
    entry["state"] = downloading ? "downloading" : info.installed ? "ready" : "absent";
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<EnginePackageKind> gpu_llama_packages(RuntimeServices& runtime) {
  std::vector<EnginePackageKind> installed;
  for (EnginePackageKind kind : catalog::kEnginePackageKinds) {
    if (engine_package::engine_package_installed(kind)) installed.push_back(kind);
  }
  return engine_package::applicable_gpu_llama_packages(installed, cuda_facts(runtime));
}

CommandResult engine_requirements(CommandContext& ctx, const args::engine_requirements& args) {
  const auto purpose = engine_package::engine_purpose(args.purpose);
  if (!purpose) return std::unexpected(engine_invalid());
  RuntimeServices& runtime = *ctx.state.runtime;
  const auto candidates = engine_package::engine_candidates(
      *purpose, args.gpu, [&runtime] { return gpu_llama_packages(runtime); });
  json out = json::array();
  for (EnginePackageKind kind : candidates) {
    if (engine::installed_engine_dir(kind)) continue;
    // The ONNX Runtime the local models load is found where the runtime itself looks for it (a
    // library named by the environment, or the development folders beside the program): a use
    // that would load it needs no package.
    if (kind == EnginePackageKind::ort && onnx::find_onnxruntime_library()) continue;
    const engine_package::EnginePackageInfo info = engine_package::engine_package_info(kind);
    json entry = json::object();
    entry["id"] = std::string(catalog::engine_package_id(kind));
    entry["published"] = info.version.has_value();
    entry["totalBytes"] = info.installed_bytes;
    entry["downloadBytes"] = info.download_bytes;
    out.push_back(std::move(entry));
  }
  return out;
}

CommandResult engine_download(CommandContext& ctx, const args::engine_download& args) {
  std::vector<EnginePackageKind> kinds;
  for (const std::string& id : args.ids) {
    const auto kind = catalog::engine_package_kind(id);
    if (!kind) return std::unexpected(engine_invalid());
    if (std::ranges::find(kinds, *kind) == kinds.end()) kinds.push_back(*kind);
  }
  if (kinds.empty()) return std::unexpected(engine_invalid());
  for (EnginePackageKind kind : kinds) {
    if (!engine_package::engine_package_info(kind).version) {
      return std::unexpected(rag_command_error("RAG_ENGINE_UNAVAILABLE", false));
    }
  }
  // The builds that cannot live beside the requested ones go first.
  for (EnginePackageKind kind : kinds) {
    if (!engine_package::remove_sibling_engine_variants(kind)) {
      return std::unexpected(engine_remove_failed());
    }
  }
  auto started =
      start_engine_download(service_handles(ctx.state), engine_install_task(std::move(kinds)));
  if (!started) return std::unexpected(std::move(started.error()));
  return json::object();
}

CommandResult engine_cancel_download(CommandContext& ctx, const args::engine_cancel_download&) {
  (void)ctx.state.runtime->downloads.cancel_running_with_prefix(kEngineKeyPrefix);
  return json(nullptr);
}

// The removal proper, with the download slot held by the removal.
std::expected<void, CommandError> remove_held_package(const AppState& state,
                                                      EnginePackageKind kind) {
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  RuntimeServices& rt = *state.runtime;
  if (is_llama_kind(kind)) {
    llama::unload_local_chat_engine(*local_chat_engine_slot(rt));
  } else {
    {
      std::lock_guard lock(rt.embedding_backend.engine_mutex);
      rt.embedding_backend.engine.reset();
    }
    {
      std::lock_guard lock(rt.reranker.engine_mutex);
      rt.reranker.engine.reset();
    }
    reset_rag_model_readiness(rt);
  }
  if (auto folder = engine::engine_dir(is_llama_kind(kind))) {
    if (!engine_package::remove_engine_package(*folder, kind)) {
      return std::unexpected(engine_remove_failed());
    }
  }
  if (is_llama_kind(kind)) rebuild_chat_services(service_handles(state), *config);
  return {};
}

CommandResult engine_remove(CommandContext& ctx, const args::engine_remove& args) {
  const auto kind = catalog::engine_package_kind(args.id);
  if (!kind) return std::unexpected(engine_invalid());
  ModelDownloadState& downloads = ctx.state.runtime->downloads;
  if (!downloads.try_fill_slot("engine-remove:" + args.id)) return std::unexpected(engine_busy());
  auto removed = remove_held_package(ctx.state, *kind);
  downloads.clear_slot();
  if (!removed) return std::unexpected(std::move(removed.error()));
  return json::object();
}

}  // namespace

const CommandHandler engine_status_handler = command_handler<engine_status>();
const CommandHandler engine_requirements_handler = command_handler<engine_requirements>();
const CommandHandler engine_download_handler = command_handler<engine_download>();
const CommandHandler engine_cancel_download_handler = command_handler<engine_cancel_download>();
const CommandHandler engine_remove_handler = command_handler<engine_remove>();

}  // namespace lorvex::gui
