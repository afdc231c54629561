// Engine folders under the app home and beside the program.
#include "infra/engine/engine_dirs.h"

#include <system_error>

#include "infra/catalog/installed_stamp.h"
#include "infra/common/app_home.h"

namespace lorvex::engine {

namespace fs = std::filesystem;
using catalog::EnginePackageKind;

std::optional<fs::path> engine_dir(bool llama) {
  auto home = common::app_home_dir();
  if (!home) return std::nullopt;
  return *home / "engines" / (llama ? "llama" : "ort");
}

std::optional<std::string_view> engine_marker_file(EnginePackageKind kind) {
  switch (kind) {
    case EnginePackageKind::ort:
      return kOnnxRuntimeLibraryName;
    case EnginePackageKind::llama:
      // The last core library in load order stands for the whole kind; the other two are not
      // looked for.
      return kLlamaCoreLibraries[2];
    case EnginePackageKind::llama_vulkan:
      return "libggml-vulkan.so";
    // DirectML has no library on this platform, and the GPU builds of llama.cpp are found only
    // in their engine folder.
    default:
      return std::nullopt;
  }
}

namespace {

std::mutex& executable_dir_mutex() {
  static std::mutex m;
  return m;
}

// Callers must hold executable_dir_mutex for as long as they use the returned reference.
std::optional<fs::path>& executable_dir_override() {
  static std::optional<fs::path> dir;
  return dir;
}

}  // namespace

void set_executable_dir_override(std::optional<fs::path> dir) {
  std::lock_guard lock(executable_dir_mutex());
  executable_dir_override() = std::move(dir);
}

std::optional<fs::path> executable_dir() {
  {
    std::lock_guard lock(executable_dir_mutex());
    // The copy is made while the lock is held, so a concurrent set_executable_dir_override cannot
    // change it halfway.
    if (executable_dir_override()) return executable_dir_override();
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> installed_engine_dir(EnginePackageKind kind) {
  // Relies on the enumerator order: the two ONNX Runtime kinds come first, the llama.cpp kinds
  // from 2 on.
  bool llama = static_cast<int>(kind) >= 2;
  auto folder = engine_dir(llama);
  if (folder) {
    auto entry = catalog::load_engine_catalog(kind);
    // A stamped package in the engine folder wins over a library beside the program.
    if (entry && *entry && catalog::engine_package_installed(*folder, kind, **entry)) {
      return folder;
    }
  }
  auto marker = engine_marker_file(kind);
  // Kinds without a marker, such as llama_cuda12, end here and can only come from their engine
  // folder.
  if (!marker) return std::nullopt;
  auto dir = executable_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  // With the error code, an unreadable path counts as absent instead of throwing.
  if (fs::is_regular_file(*dir / *marker, ec)) return dir;
  return std::nullopt;
}

bool directml_available() { return false; }

}  // namespace lorvex::engine
