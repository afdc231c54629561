// The engine package installation task (`lorvex-engine-download`): installs one or more engine
// packages in a row from the engine catalogue, reporting `lorvex://engine-progress` (working
// events at most every 250 ms per kind, then one final "ready" or "error" event per kind). The
// first failure ends the task; kinds already installed at the catalogue's state are not fetched
// again, and files already complete are kept, so a repeated installation resumes. After the last
// kind a llama package lets the local engine list its devices again.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/catalog/engine_packages.h"
#include "infra/catalog/installed_stamp.h"
#include "infra/engine_package/package_install.h"

namespace lorvex::gui {

// The catalogue entry of a kind (the real catalogue unless a test supplies its own).
using EngineCatalogLookup =
    std::function<std::expected<catalog::PackageTrustHandle, catalog::EngineError>(
        catalog::EnginePackageKind)>;

struct EngineInstallTask {
  std::vector<catalog::EnginePackageKind> kinds;
  ServiceHandles handles;
  std::shared_ptr<std::atomic<bool>> cancel;
  EngineCatalogLookup lookup = catalog::load_engine_catalog;
  engine_package::InstallOptions options;
  // Runs after the last kind when a llama kind was installed (default: a device probe thread).
  std::function<void(const ServiceHandles&)> redetect_llama;
};

void install_engine_packages(EngineInstallTask task);

// Where the commands fetch packages from: with no mirror installed, the catalogue's address of
// each package through the provider URL policy's agent. A mirror (a test's server on the
// loopback) names the base address for a package id and the agent that reaches it; the digests
// and sizes still come from the catalogue.
struct EnginePackageMirror {
  std::function<std::string(std::string_view id)> base_url;
  engine_package::AgentFactory agent_for;
};
void set_engine_package_mirror(std::optional<EnginePackageMirror> mirror);

// A task for `kinds` with its catalogue lookup and options set by the installed mirror (if any).
EngineInstallTask engine_install_task(std::vector<catalog::EnginePackageKind> kinds);

// The command's part: RAG_ENGINE_UNAVAILABLE for a kind the catalogue does not publish here,
// ENGINE_BUSY while a download runs; otherwise fills the slot and starts the thread.
std::expected<void, CommandError> start_engine_download(const ServiceHandles& handles,
                                                        EngineInstallTask task);

}  // namespace lorvex::gui
