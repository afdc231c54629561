// The error of every local engine operation: an error code text and whether the engine itself
// failed. Only CHAT_LOCAL_ENGINE_FAILED is an engine fault; readiness problems and a prompt that
// does not fit are not.
#pragma once

#include <string>
#include <string_view>

namespace lorvex::llama {

inline constexpr std::string_view kChatLocalEngineFailed = "CHAT_LOCAL_ENGINE_FAILED";
inline constexpr std::string_view kChatLocalModelNotReady = "CHAT_LOCAL_MODEL_NOT_READY";
inline constexpr std::string_view kChatLocalRuntimeMissing = "CHAT_LOCAL_RUNTIME_MISSING";
inline constexpr std::string_view kChatContextTooSmall = "CHAT_CONTEXT_TOO_SMALL";

struct LocalEngineError {
  std::string code;
  bool engine_fault = false;
  bool operator==(const LocalEngineError&) const = default;
};

inline LocalEngineError local_engine_error(std::string_view code) {
  return LocalEngineError{std::string(code), code == kChatLocalEngineFailed};
}

// Writes "Lorvex: 端侧对话引擎出错: {detail}" to standard error and returns the engine failure.
LocalEngineError engine_failure(std::string_view detail);

}  // namespace lorvex::llama
