// The llama.cpp binding: see llama_library.h.
//
// Libraries are opened with dlopen(RTLD_NOW | RTLD_LOCAL) by full path; the core libraries carry
// RUNPATH $ORIGIN, so their own dependencies resolve from their folder first. Symbols are looked
// up in each open library in load order and the first library that exports one wins.
#include "infra/llama/llama_library.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/base/utf8.h"
#include "infra/common/app_home.h"
#include "infra/engine/engine_dirs.h"

namespace lorvex::llama {
namespace {

namespace fs = std::filesystem;

// Finds the llama.cpp folder, opens the core libraries from it, binds their functions into one
// record and loads the back ends, with CUDA runtimes opened beforehand. The public entry point
// checks the folder on each call and then runs the load under a once flag, whose outcome, good or
// bad, is kept for later callers. Order matters throughout: libraries before symbols, symbols
// before back ends, back ends before initialisation. Library handles collect in the record, which
// closes them when it is destroyed.
constexpr const char* kLibDirVariable = "LORVEX_LLAMA_LIB_DIR";
constexpr std::string_view kCudaBackendFile = "libggml-cuda.so";

struct CudaSet {
  const char* major;
  std::array<std::string_view, 3> files;
};
// The files are opened in this order. libcublas depends on libcublasLt, which therefore stands
// before it.
constexpr std::array<CudaSet, 2> kCudaSets{{
    {"12", {"libcudart.so.12", "libcublasLt.so.12", "libcublas.so.12"}},
    {"13", {"libcudart.so.13", "libcublasLt.so.13", "libcublas.so.13"}},
}};

// lstat does not follow links, so a symbolic link to a library fails this test even when its
// target is a regular file.
bool is_regular_file_no_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// LORVEX_LLAMA_LIB_DIR when it is set to an absolute path.
std::optional<fs::path> absolute_lib_dir_variable() {
  // Unset, empty and relative values are treated alike: the search goes on as if the variable did
  // not exist.
  const char* value = std::getenv(kLibDirVariable);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

void* open_library_file(const fs::path& path) {
  // RTLD_NOW resolves function symbols at once, so an unresolved one fails here and not at its
  // first call. RTLD_LOCAL keeps the exports out of the global scope, hence the lookups by handle.
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Reading dlerror also clears it, so call this once, directly after the failed dlopen and before
// any other dl call.
std::string loader_failure_text() {
  const char* reason = ::dlerror();
  if (reason == nullptr) return "dlopen failed, but system did not report the error";
  return fmt::format("dlopen failed: {}", reason);
}

// Clearing the list matters on the failure paths of the load: the record's destructor runs this
// again and must find nothing left to close.
void close_libraries(std::vector<void*>& handles) {
  for (void* handle : handles) ::dlclose(handle);
  handles.clear();
}

// The name is stored only on failure. Since the caller chains these calls with &&, it stays that
// of the first symbol not found.
template <typename F>
bool bind_one(const SymbolLookup& lookup, const char* name, F& out, std::string& missing) {
  void* address = lookup(name);
  if (address == nullptr) {
    missing = name;
    return false;
  }
  out = reinterpret_cast<F>(address);
  return true;
}

using LoadOutcome = std::expected<SharedLlamaLibrary, LlamaLoadError>;

LlamaLoadError missing_core_library() {
  return LlamaLoadError{LlamaLoadErrorKind::Missing, std::string(engine::kLlamaCoreLibraries[0])};
}

// Runs inside the once flag of llama_library. An error before the back ends load closes the
// libraries opened so far and leaves no record behind.
LoadOutcome load_llama_library() {
  ::setenv("CUDA_CACHE_MAXSIZE", "1073741824", 0);
  const auto folder = find_llama_library_dir();
  if (!folder || !has_llama_libraries(*folder)) return std::unexpected(missing_core_library());

  auto library = std::make_shared<LlamaLibrary>();
  for (std::string_view name : engine::kLlamaCoreLibraries) {
    void* handle = open_library_file(*folder / name);
    if (handle == nullptr) {
      // The error text is taken before the cleanup, because dlclose may replace the pending
      // dlerror message.
      LlamaLoadError error{LlamaLoadErrorKind::LoadFailed, loader_failure_text()};
      close_libraries(library->libraries);
      return std::unexpected(std::move(error));
    }
    library->libraries.push_back(handle);
  }
  // The lookup walks a copy of the handles, which holds just the core libraries at this point;
  // CUDA runtimes are added later and are not searched.
  const std::vector<void*> opened = library->libraries;
  auto symbols = bind_llama_symbols([&opened](const char* name) -> void* {
    for (void* handle : opened) {
      if (void* address = ::dlsym(handle, name)) return address;
    }
    return nullptr;
  });
  if (!symbols) {
    close_libraries(library->libraries);
    return std::unexpected(symbols.error());
  }
  // Assigns the base part only, leaving the handle list and the mutex of the record as they are.
  static_cast<LlamaSymbols&>(*library) = *symbols;
  // The hook is installed last, so messages from loading the back ends and from initialisation do
  // not pass through it.
  load_llama_backends(*library, llama_backend_dirs(*folder));
  library->backend_init();
  library->log_set(llama_log_hook, nullptr);
  return SharedLlamaLibrary(std::move(library));
}

}  // namespace

std::string LlamaLoadError::text() const {
  // LoadFailed leaves the switch and shares the final return, which also covers a value outside
  // the enum.
  switch (kind) {
    case LlamaLoadErrorKind::Unavailable:
      return "llama.cpp is not available on this platform";
    case LlamaLoadErrorKind::Missing:
      return fmt::format("llama.cpp library missing: {}", detail);
    case LlamaLoadErrorKind::LoadFailed:
      break;
  }
  return fmt::format("llama.cpp could not be loaded: {}", detail);
}

LlamaLibrary::~LlamaLibrary() { close_libraries(libraries); }

// The first source that answers wins, even if its folder is incomplete. A variable naming an empty
// folder thus hides an installed package, and has_llama_libraries then rejects the folder.
std::optional<fs::path> find_llama_library_dir() {
  if (auto variable = absolute_lib_dir_variable()) return variable;
  if (auto installed = engine::installed_engine_dir(catalog::EnginePackageKind::llama)) {
    return installed;
  }
  if (auto exe = engine::executable_dir()) {
    const std::string_view marker = engine::kLlamaCoreLibraries[0];
    if (is_regular_file_no_link(*exe / marker)) return exe;
    const fs::path parent = exe->parent_path();
    // The parent of a root folder is the root itself; the comparison avoids testing the same place
    // twice.
    if (!parent.empty() && parent != *exe && is_regular_file_no_link(parent / marker)) {
      return parent;
    }
  }
  return std::nullopt;
}

bool has_llama_libraries(const fs::path& folder) {
  for (std::string_view name : engine::kLlamaCoreLibraries) {
    if (!is_regular_file_no_link(folder / name)) return false;
  }
  return true;
}

// The folder check stands outside the once flag, so a call without a complete folder does not use
// up the single load attempt. It is repeated on every call, also after a successful load.
std::expected<SharedLlamaLibrary, LlamaLoadError> llama_library() {
  const auto folder = find_llama_library_dir();
  if (!folder || !has_llama_libraries(*folder)) return std::unexpected(missing_core_library());
  static std::once_flag once;
  // The stored outcome holds a shared reference for the rest of the process, so the libraries stay
  // open even when all callers have dropped theirs.
  static std::optional<LoadOutcome> outcome;
  std::call_once(once, [] { outcome = load_llama_library(); });
  return *outcome;
}

std::vector<fs::path> llama_backend_dirs(const fs::path& library_dir) {
  std::vector<fs::path> dirs{library_dir};
  if (absolute_lib_dir_variable()) return dirs;
  if (auto engines = engine::engine_dir(true)) {
    // With an error code, is_directory reports a missing or unreadable folder as false and does
    // not throw.
    std::error_code ec;
    if (*engines != library_dir && fs::is_directory(*engines, ec)) dirs.push_back(*engines);
  }
  return dirs;
}

std::string preload_cuda_runtime(const fs::path& folder, const LibraryOpener& open,
                                 std::vector<void*>& handles) {
  std::string diagnostics;
  if (!is_regular_file_no_link(folder / kCudaBackendFile)) return diagnostics;
  for (const CudaSet& set : kCudaSets) {
    int loaded = 0;
    for (std::string_view name : set.files) {
      const fs::path path = folder / name;
      if (!is_regular_file_no_link(path)) continue;
      // Only files that really open are counted; one that is present but fails to load counts like
      // an absent one.
      if (void* handle = open(path)) {
        handles.push_back(handle);
        ++loaded;
      }
    }
    // 0 means the set is not there and 3 that it is complete, so both stay silent. With two files
    // opened the message shows 2/3, and their handles are kept all the same.
    if (loaded == 1 || loaded == 2) {
      diagnostics +=
          fmt::format("Lorvex: CUDA {} 运行库不完整（已加载 {}/{}），CUDA 后端将被跳过\n",
                      set.major, loaded, 3);
    }
  }
  return diagnostics;
}

void load_llama_backends(const LlamaLibrary& library, const std::vector<fs::path>& folders) {
  // The record is const for its users, but its handle list is mutable and grows here, so the lock
  // covers the whole run.
  std::lock_guard lock(library.libraries_mutex);
  // Runtimes from all folders are opened before the first back end loads. A CUDA back end in one
  // folder can then use a runtime that was found in another.
  for (const fs::path& folder : folders) {
    const std::string diagnostics =
        preload_cuda_runtime(folder, open_library_file, library.libraries);
    if (!diagnostics.empty()) std::fputs(diagnostics.c_str(), stderr);
  }
  for (const fs::path& folder : folders) {
    const std::string text = folder.string();
    // A path with an embedded null would be cut short by c_str and name a different folder.
    if (text.find('\0') != std::string::npos) continue;
    library.backend_load_all_from_path(text.c_str());
  }
}

std::expected<LlamaSymbols, LlamaLoadError> bind_llama_symbols(const SymbolLookup& lookup) {
  LlamaSymbols s;
  std::string missing;
  // The chain stops at the first failure, so its order decides which symbol the error names. The
  // record is returned only when all are bound, so its users need no null checks on these
  // functions.
  const bool bound =
      bind_one(lookup, "ggml_backend_load_all_from_path", s.backend_load_all_from_path, missing) &&
      bind_one(lookup, "llama_backend_init", s.backend_init, missing) &&
      bind_one(lookup, "llama_log_set", s.log_set, missing) &&
      bind_one(lookup, "llama_model_default_params", s.shims.model_default_params, missing) &&
      bind_one(lookup, "llama_context_default_params", s.shims.context_default_params, missing) &&
      bind_one(lookup, "llama_model_load_from_file", s.shims.model_load_from_file, missing) &&
      bind_one(lookup, "llama_init_from_model", s.shims.init_from_model, missing) &&
      bind_one(lookup, "llama_batch_get_one", s.shims.batch_get_one, missing) &&
      bind_one(lookup, "llama_decode", s.shims.decode, missing) &&
      bind_one(lookup, "llama_model_free", s.model_free, missing) &&
      bind_one(lookup, "llama_free", s.free_context, missing) &&
      bind_one(lookup, "llama_model_get_vocab", s.model_get_vocab, missing) &&
      bind_one(lookup, "llama_vocab_n_tokens", s.vocab_n_tokens, missing) &&
      bind_one(lookup, "llama_tokenize", s.tokenize, missing) &&
      bind_one(lookup, "llama_token_to_piece", s.token_to_piece, missing) &&
      bind_one(lookup, "llama_vocab_is_eog", s.vocab_is_eog, missing) &&
      bind_one(lookup, "llama_get_logits_ith", s.get_logits_ith, missing) &&
      bind_one(lookup, "llama_get_memory", s.get_memory, missing) &&
      bind_one(lookup, "llama_memory_clear", s.memory_clear, missing) &&
      bind_one(lookup, "llama_model_n_layer", s.model_n_layer, missing) &&
      bind_one(lookup, "llama_model_n_head", s.model_n_head, missing) &&
      bind_one(lookup, "llama_model_n_head_kv", s.model_n_head_kv, missing) &&
      bind_one(lookup, "llama_model_n_embd", s.model_n_embd, missing) &&
      bind_one(lookup, "ggml_backend_dev_get_props", s.dev_get_props, missing) &&
      bind_one(lookup, "ggml_backend_dev_count", s.dev_count, missing) &&
      bind_one(lookup, "ggml_backend_dev_get", s.dev_get, missing) &&
      bind_one(lookup, "ggml_backend_dev_name", s.dev_name, missing) &&
      bind_one(lookup, "ggml_backend_dev_description", s.dev_description, missing) &&
      bind_one(lookup, "ggml_backend_dev_type", s.dev_type, missing) &&
      bind_one(lookup, "ggml_backend_dev_memory", s.dev_memory, missing);
  if (!bound) {
    return std::unexpected(
        LlamaLoadError{LlamaLoadErrorKind::LoadFailed, fmt::format("missing symbol {}", missing)});
  }
  return s;
}

std::optional<std::string> llama_log_line(int level, const char* text) {
  if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return std::nullopt;
  std::string decoded = base::utf8_lossy(text);
  // Trailing white space goes so that the line ends in exactly one newline: "bad model\n" becomes
  // "Lorvex: llama.cpp: bad model\n". A text of white space alone leaves just the prefix.
  while (!decoded.empty() && std::strchr(" \t\n\r\f\v", decoded.back()) != nullptr) {
    decoded.pop_back();
  }
  return fmt::format("Lorvex: llama.cpp: {}\n", decoded);
}

void llama_log_hook(enum ggml_log_level level, const char* text, void* /*user_data*/) {
  if (auto line = llama_log_line(static_cast<int>(level), text)) std::fputs(line->c_str(), stderr);
}

}  // namespace lorvex::llama
