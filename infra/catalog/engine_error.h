// The error record of the model and engine code. Failures of catalogue loading, model and chat
// registries, engine packages and ONNX Runtime reach callers only as an upper-case code with a
// retryable flag; the commands map the codes to their own texts. Every code made by the catalogue
// and engine layer is not retryable.
#pragma once

#include <string>
#include <string_view>

namespace lorvex::catalog {

inline constexpr std::string_view kRagHomeUnavailable = "RAG_HOME_UNAVAILABLE";
inline constexpr std::string_view kRagModelIntegrityFailure = "RAG_MODEL_INTEGRITY_FAILURE";
inline constexpr std::string_view kRagModelUnknown = "RAG_MODEL_UNKNOWN";
inline constexpr std::string_view kChatModelUnknown = "CHAT_MODEL_UNKNOWN";
inline constexpr std::string_view kRagModelWeightsUnavailable = "RAG_MODEL_WEIGHTS_UNAVAILABLE";
inline constexpr std::string_view kRagEngineNotInstalled = "RAG_ENGINE_NOT_INSTALLED";
inline constexpr std::string_view kRagModelLoadFailed = "RAG_MODEL_LOAD_FAILED";
inline constexpr std::string_view kRagGpuEngineMissing = "RAG_GPU_ENGINE_MISSING";
inline constexpr std::string_view kRagModelStorageFailed = "RAG_MODEL_STORAGE_FAILED";

struct EngineError {
  std::string code;
  bool retryable = false;

  bool operator==(const EngineError&) const = default;
};

// A non-retryable error with the given code.
inline EngineError engine_error(std::string_view code) {
  return EngineError{std::string(code), false};
}

// The two failures that model and package checks report most.
inline EngineError integrity_failure() { return engine_error(kRagModelIntegrityFailure); }
inline EngineError load_failure() { return engine_error(kRagModelLoadFailed); }

}  // namespace lorvex::catalog
