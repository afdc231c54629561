// Library lookup, the start-up once-cell and the shared environment.
#include "infra/onnx/onnx_runtime.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "infra/engine/engine_dirs.h"

namespace lorvex::onnx {
namespace {

namespace fs = std::filesystem;

// The `error_code` overload turns a missing or unreadable path into false instead of an exception.
// A folder gives false, and a symbolic link counts as what it points to.
bool regular_file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

struct StartUp {
  std::once_flag once;
  std::optional<OrtBinding> binding;
  std::string failure;
};

StartUp& start_up() {
  static StartUp* s = new StartUp();  // lives until exit; never destroyed under running threads
  return *s;
}

// An empty string means success, so every failure path must return some text. `binding` is set
// only as the last step, after all libraries have loaded.
std::string run_start_up() {
  auto library = find_onnxruntime_library();
  if (!library) return "ONNX Runtime 引擎尚未安装";
  const fs::path runtime_dir = library->parent_path();
  // Provider libraries are loaded by full path before the runtime so that it finds them
  // already resident. DirectML has no library on this platform; the provider bridge does.
  const fs::path bridge = runtime_dir / engine::kOnnxProvidersSharedName;
  if (regular_file_exists(bridge)) {
    // RTLD_NOW resolves the symbols at once, so an unmet dependency shows up here with its text.
    // The handle is not kept: the library stays loaded for the life of the process.
    if (dlopen(bridge.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      const char* why = dlerror();
      return fmt::format("加载 {} 失败: {}", bridge.string(), why ? why : "unknown error");
    }
  }
  auto binding = OrtBinding::load(*library);
  if (!binding) return fmt::format("{}: {}", library->string(), binding.error());
  start_up().binding = std::move(*binding);
  return {};
}

}  // namespace

std::optional<fs::path> find_onnxruntime_library() {
  if (const char* env = std::getenv("ORT_DYLIB_PATH"); env != nullptr && *env != '\0') {
    fs::path p(env);
    if (regular_file_exists(p)) return p;
    return std::nullopt;
  }
  if (auto dir = engine::installed_engine_dir(catalog::EnginePackageKind::ort)) {
    return *dir / engine::kOnnxRuntimeLibraryName;
  }
  auto exe = engine::executable_dir();
  if (!exe) return std::nullopt;
  // The first hit wins. Candidates keep their ".." parts, since the path is joined and never
  // normalised.
  for (const char* rel : {"../../lorvex-deps", "../../lorvex", "../lorvex-deps", "../lorvex"}) {
    fs::path candidate = *exe / rel / engine::kOnnxRuntimeLibraryName;
    if (regular_file_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<void, std::string> initialize_onnx_runtime() {
  StartUp& s = start_up();
  std::call_once(s.once, [&] { s.failure = run_start_up(); });
  if (!s.failure.empty()) return std::unexpected(s.failure);
  return {};
}

// This reads `binding` without the once flag, so the caller must have come through
// `initialize_onnx_runtime` first; that call orders the write before this read.
const OrtBinding* onnx_runtime() {
  StartUp& s = start_up();
  return s.binding ? &*s.binding : nullptr;
}

std::expected<OrtEnv*, std::string> onnx_environment() {
  static std::mutex mutex;
  static OrtEnv* env = nullptr;  // shared by every session; never released
  const OrtBinding* rt = onnx_runtime();
  if (rt == nullptr) return std::unexpected(std::string("ONNX Runtime is not started"));
  std::lock_guard lock(mutex);
  // Only success is stored. After a failed creation `env` stays null and the next call tries
  // again, unlike the start-up, whose failure is final.
  if (env != nullptr) return env;
  OrtEnv* created = nullptr;
  std::string error =
      rt->take_error(rt->api().CreateEnv(kOrtLoggingLevelWarning, "lorvex", &created));
  if (!error.empty() || created == nullptr) {
    return std::unexpected(error.empty() ? std::string("no environment") : error);
  }
  env = created;
  return env;
}

}  // namespace lorvex::onnx
