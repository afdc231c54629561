// The failure of a chat step and of every model call: an upper-case code, an optional readable
// detail from a lower layer (a provider's error text, a request failure code, a platform code),
// the failure class with the HTTP status, whether the connection or the stream failed, and
// whether the caller may send the same request again.
//
// Failover decides by the class, the status and `network_failure`; the command layer reads
// `retryable`. A detail never carries a secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::chat {

inline constexpr std::string_view kChatProviderRequired = "CHAT_PROVIDER_REQUIRED";
inline constexpr std::string_view kKeychainError = "KEYCHAIN_ERROR";
inline constexpr std::string_view kChatProviderError = "CHAT_PROVIDER_ERROR";
inline constexpr std::string_view kChatProviderAuthFailed = "CHAT_PROVIDER_AUTH_FAILED";
inline constexpr std::string_view kChatStreamIdleTimeout = "CHAT_STREAM_IDLE_TIMEOUT";
inline constexpr std::string_view kChatStreamReadFailed = "CHAT_STREAM_READ_FAILED";
inline constexpr std::string_view kChatProviderStreamError = "CHAT_PROVIDER_STREAM_ERROR";
inline constexpr std::string_view kChatStreamFailed = "CHAT_STREAM_FAILED";
inline constexpr std::string_view kChatPlatformNotConnected = "CHAT_PLATFORM_NOT_CONNECTED";
inline constexpr std::string_view kChatPlatformModelUnavailable = "CHAT_PLATFORM_MODEL_UNAVAILABLE";
inline constexpr std::string_view kChatPlatformInProgress = "CHAT_PLATFORM_IN_PROGRESS";
inline constexpr std::string_view kChatPlatformAlreadyCompleted = "CHAT_PLATFORM_ALREADY_COMPLETED";
inline constexpr std::string_view kChatPlatformUnknownOutcome = "CHAT_PLATFORM_UNKNOWN_OUTCOME";
inline constexpr std::string_view kChatPlatformCreditExhausted = "CHAT_PLATFORM_CREDIT_EXHAUSTED";
inline constexpr std::string_view kChatPlatformResultExpired = "CHAT_PLATFORM_RESULT_EXPIRED";
inline constexpr std::string_view kChatPlatformUpgradeRequired = "CHAT_PLATFORM_UPGRADE_REQUIRED";

enum class ChatFailureClass : std::uint8_t {
  transport,     // no HTTP answer: the request, the connection or the stream failed
  error_status,  // the provider answered with an error status (`status`)
  other,         // a local failure
};

struct ChatError {
  std::string code;
  std::optional<std::string> detail;
  ChatFailureClass failure_class = ChatFailureClass::other;
  std::uint16_t status = 0;      // for error_status
  bool network_failure = false;  // the connection, the stream read or its idle time-out failed
  bool retryable = false;
  bool operator==(const ChatError&) const = default;
};

// A local failure: class other, no detail.
inline ChatError chat_failure(std::string_view code, bool retryable = false) {
  return ChatError{std::string(code), std::nullopt, ChatFailureClass::other, 0, false, retryable};
}

}  // namespace lorvex::chat
