// Engine folders and the DirectML question.
//
// Engine packages install under the app home: "engines/ort" for the two ONNX Runtime kinds,
// "engines/llama" for the llama.cpp kinds. `installed_engine_dir` answers where a kind can be
// loaded from: its engine folder when the installed stamp matches the engine catalogue, else
// the running program's own folder when the kind's library lies there (ONNX Runtime and the
// two basic llama.cpp kinds only), else nothing.
//
// DirectML is a Windows-only GPU runtime; this platform has none, so `directml_available` is
// false and every GPU request of the ONNX engines falls back to the CPU as on a machine without
// a usable GPU. Nothing here fails or keeps state.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "infra/catalog/engine_packages.h"

namespace lorvex::engine {

// The library file of the ONNX Runtime engine on this platform.
inline constexpr std::string_view kOnnxRuntimeLibraryName = "libonnxruntime.so.1";
// The three core llama.cpp libraries, in load order. They carry the version of the pinned release
// in their names: parameter blocks pass by value between this program and them, so only that
// release may be bound.
inline constexpr std::array<std::string_view, 3> kLlamaCoreLibraries{
    "libggml-base.so", "libggml.v0.5.0.so", "libllama.v0.5.0.so"};
// ONNX Runtime's provider bridge library, pre-loaded from the runtime's folder when present.
inline constexpr std::string_view kOnnxProvidersSharedName = "libonnxruntime_providers_shared.so";

// App home / "engines" / ("llama" when `llama`, else "ort"); nothing without an app home.
std::optional<std::filesystem::path> engine_dir(bool llama);

// The file whose presence beside the program stands for an installed kind, if the kind has one.
std::optional<std::string_view> engine_marker_file(catalog::EnginePackageKind kind);

std::optional<std::filesystem::path> installed_engine_dir(catalog::EnginePackageKind kind);

// The folder of the running executable (from /proc/self/exe), or the folder set below.
std::optional<std::filesystem::path> executable_dir();
// Makes `executable_dir` answer `dir` (nothing: the real folder again). For tests, which must not
// put files beside a test program that other test processes run from at the same time.
void set_executable_dir_override(std::optional<std::filesystem::path> dir);

bool directml_available();

}  // namespace lorvex::engine
