// Speech error codes; see the header.
#include "infra/speech/speech_errors.h"

#include <array>

namespace lorvex::speech {

// Uses the kind's number as an index into the table, so the strings must stay in the order of
// SpeechErrorKind: busy is 13 and finds "SPEECH_BUSY". The returned view points at a string
// literal and never expires.
std::string_view speech_error_code(SpeechErrorKind kind) {
  // The size is written out, so a twentieth string does not compile until it is raised, and a size
  // larger than the list would leave empty codes at the end.
  static constexpr std::array<std::string_view, 19> kCodes = {"SPEECH_NOT_CONFIGURED",
                                                              "SPEECH_ENGINE_NOT_INSTALLED",
                                                              "SPEECH_MODEL_NOT_READY",
                                                              "SPEECH_MODEL_LOAD_FAILED",
                                                              "SPEECH_INFERENCE_FAILED",
                                                              "SPEECH_PROVIDER_MISSING",
                                                              "SPEECH_KEY_MISSING",
                                                              "SPEECH_CONFIRMATION_REQUIRED",
                                                              "SPEECH_AUDIO_INVALID",
                                                              "SPEECH_AUDIO_TOO_SHORT",
                                                              "SPEECH_AUDIO_TOO_LONG",
                                                              "SPEECH_AUDIO_SILENT",
                                                              "SPEECH_NO_SPEECH",
                                                              "SPEECH_BUSY",
                                                              "SPEECH_PROVIDER_REJECTED",
                                                              "SPEECH_PROVIDER_RATE_LIMITED",
                                                              "SPEECH_PROVIDER_FAILED",
                                                              "SPEECH_TIMEOUT",
                                                              "SPEECH_NETWORK"};
  // The enum can hold any 16-bit number, so a value cast from outside, such as 19, is caught by
  // the bound and gets the inference failure code.
  const auto i = static_cast<std::size_t>(kind);
  return i < kCodes.size() ? kCodes[i] : "SPEECH_INFERENCE_FAILED";
}

// Kinds not listed fall to the default and count as final, so a new kind that may be retried has
// to be added here; the default also keeps the compiler from pointing out the omission.
bool speech_error_retryable(SpeechErrorKind kind) {
  switch (kind) {
    case SpeechErrorKind::model_load_failed:
    case SpeechErrorKind::busy:
    case SpeechErrorKind::provider_rate_limited:
    case SpeechErrorKind::provider_failed:
    case SpeechErrorKind::timeout:
    case SpeechErrorKind::network:
      return true;
    default:
      return false;
  }
}

// Indexed by number like `speech_error_code`, but over PlatformSpeechErrorKind. Four strings are
// shared with the other table (provider failed, network, timeout, no speech), so the text alone
// does not tell which enum it came from.
std::string_view platform_speech_error_code(PlatformSpeechErrorKind kind) {
  static constexpr std::array<std::string_view, 11> kCodes = {"SPEECH_PLATFORM_NOT_CONNECTED",
                                                              "SPEECH_PLATFORM_UPGRADE_REQUIRED",
                                                              "SPEECH_PLATFORM_CREDIT_EXHAUSTED",
                                                              "SPEECH_PLATFORM_IN_PROGRESS",
                                                              "SPEECH_PLATFORM_UNKNOWN_OUTCOME",
                                                              "SPEECH_PLATFORM_RESULT_EXPIRED",
                                                              "SPEECH_PROVIDER_FAILED",
                                                              "SPEECH_NETWORK",
                                                              "SPEECH_TIMEOUT",
                                                              "SPEECH_PLATFORM_RESULT_MISMATCH",
                                                              "SPEECH_NO_SPEECH"};
  // A number of 11 or more gets the same code as `failed`.
  const auto i = static_cast<std::size_t>(kind);
  return i < kCodes.size() ? kCodes[i] : "SPEECH_PROVIDER_FAILED";
}

// `in_progress` and `unknown_outcome` are not retryable: in both, an earlier attempt may still be
// running or may already have finished.
bool platform_speech_error_retryable(PlatformSpeechErrorKind kind) {
  return kind == PlatformSpeechErrorKind::failed || kind == PlatformSpeechErrorKind::network ||
         kind == PlatformSpeechErrorKind::timeout;
}

}  // namespace lorvex::speech
