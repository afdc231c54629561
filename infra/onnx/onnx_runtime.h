// Finding the ONNX Runtime library and starting the runtime once per process.
//
// Search order: ORT_DYLIB_PATH (when set and not empty it is the only candidate); the installed
// "ort" engine package (or the library beside the program); the development folders
// "../../lorvex-deps", "../../lorvex", "../lorvex-deps", "../lorvex" beside the program. The
// start-up binds the library and remembers the outcome - started, or failed with a text - for
// the life of the process: a failed start-up is never retried.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "infra/onnx/ort_api.h"

namespace lorvex::onnx {

std::optional<std::filesystem::path> find_onnxruntime_library();

// Nothing on success, else the remembered failure text. Runs its body at most once; concurrent
// first callers wait for it and all see the same outcome.
std::expected<void, std::string> initialize_onnx_runtime();

// The bound runtime after a successful start-up, else null.
const OrtBinding* onnx_runtime();

// The process-wide runtime environment, created on first use and kept until the process ends;
// the runtime's error text when it cannot be created. Requires a successful start-up.
std::expected<OrtEnv*, std::string> onnx_environment();

}  // namespace lorvex::onnx
