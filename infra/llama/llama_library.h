// The llama.cpp binding: the library folder is found, the three core libraries of the pinned
// release are opened at run time, 30 functions are bound by name into one process-wide record,
// the ggml back ends are loaded and llama.cpp is initialised, once per process.
//
// Invariants: the load runs at most once (a failed load is answered again, never retried); the
// libraries are never closed while the process runs; `libraries` only grows, under its own lock,
// which `load_llama_backends` holds for its whole run. Every other part of the local engine
// reaches llama.cpp through `LlamaLibrary` only. This header carries the llama.cpp headers:
// include it from source files of the engine, not from widely used headers.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/llama/llama_load_error.h"
#include "infra/llama/llama_shims.h"

namespace lorvex::llama {

// The bound entry points (their types come from the release's headers).
struct LlamaSymbols {
  decltype(&::ggml_backend_load_all_from_path) backend_load_all_from_path = nullptr;
  decltype(&::llama_backend_init) backend_init = nullptr;  // only called by the load
  decltype(&::llama_log_set) log_set = nullptr;            // only called by the load
  LlamaShimTable shims{};
  decltype(&::llama_model_free) model_free = nullptr;
  decltype(&::llama_free) free_context = nullptr;
  decltype(&::llama_model_get_vocab) model_get_vocab = nullptr;
  decltype(&::llama_vocab_n_tokens) vocab_n_tokens = nullptr;
  decltype(&::llama_tokenize) tokenize = nullptr;
  decltype(&::llama_token_to_piece) token_to_piece = nullptr;
  decltype(&::llama_vocab_is_eog) vocab_is_eog = nullptr;
  decltype(&::llama_get_logits_ith) get_logits_ith = nullptr;
  decltype(&::llama_get_memory) get_memory = nullptr;
  decltype(&::llama_memory_clear) memory_clear = nullptr;
  decltype(&::llama_model_n_layer) model_n_layer = nullptr;
  decltype(&::llama_model_n_head) model_n_head = nullptr;
  decltype(&::llama_model_n_head_kv) model_n_head_kv = nullptr;
  decltype(&::llama_model_n_embd) model_n_embd = nullptr;
  decltype(&::ggml_backend_dev_get_props) dev_get_props = nullptr;
  decltype(&::ggml_backend_dev_count) dev_count = nullptr;
  decltype(&::ggml_backend_dev_get) dev_get = nullptr;
  decltype(&::ggml_backend_dev_name) dev_name = nullptr;
  decltype(&::ggml_backend_dev_description) dev_description = nullptr;
  decltype(&::ggml_backend_dev_type) dev_type = nullptr;
  decltype(&::ggml_backend_dev_memory) dev_memory = nullptr;
};

// The process-wide record: the bound functions and the open library handles (closed in list
// order when the record is released, which never happens while the process runs).
struct LlamaLibrary : LlamaSymbols {
  LlamaLibrary() = default;
  LlamaLibrary(const LlamaLibrary&) = delete;
  LlamaLibrary& operator=(const LlamaLibrary&) = delete;
  ~LlamaLibrary();

  mutable std::mutex libraries_mutex;
  mutable std::vector<void*> libraries;  // core libraries first, then preloaded CUDA runtimes
};

using SharedLlamaLibrary = std::shared_ptr<const LlamaLibrary>;

// Looks a symbol up; null when no open library exports it.
using SymbolLookup = std::function<void*(const char* name)>;
// Opens a shared library file; null on failure.
using LibraryOpener = std::function<void*(const std::filesystem::path& path)>;

// The library folder: LORVEX_LLAMA_LIB_DIR when it is an absolute path (not tested for
// existence), else the installed llama engine package, else the program's folder or its parent
// when libggml-base.so lies there as a regular file; nothing otherwise.
std::optional<std::filesystem::path> find_llama_library_dir();

// All three core libraries are regular files in the folder (not links, not folders).
bool has_llama_libraries(const std::filesystem::path& folder);

// The shared record, loading it on first use; Missing ("libggml-base.so") without a complete
// folder (then nothing is remembered, so a package installed later is found on the next call).
std::expected<SharedLlamaLibrary, LlamaLoadError> llama_library();

// The folders back ends load from: the library folder alone when LORVEX_LLAMA_LIB_DIR names it;
// otherwise also the app home's "engines/llama" when that is another existing folder.
std::vector<std::filesystem::path> llama_backend_dirs(const std::filesystem::path& library_dir);

// Preloads CUDA runtimes beside a CUDA back end and loads the ggml back ends of every folder.
void load_llama_backends(const LlamaLibrary& library,
                         const std::vector<std::filesystem::path>& folders);

// Binds the symbols in binding order through `lookup`; LoadFailed ("missing symbol {}") names
// the first one missing.
std::expected<LlamaSymbols, LlamaLoadError> bind_llama_symbols(const SymbolLookup& lookup);

// When `folder` holds libggml-cuda.so: opens the CUDA 12 then the CUDA 13 runtime files present
// there, appending each opened handle to `handles`, and returns the diagnostic text of each set
// that loaded only partly (nothing for 0 or 3 of 3).
std::string preload_cuda_runtime(const std::filesystem::path& folder, const LibraryOpener& open,
                                 std::vector<void*>& handles);

// The log callback handed to llama.cpp: only errors reach standard error.
void llama_log_hook(enum ggml_log_level level, const char* text, void* user_data);
// The line the hook writes for an error text, or nothing for another level or a null text.
std::optional<std::string> llama_log_line(int level, const char* text);

}  // namespace lorvex::llama
