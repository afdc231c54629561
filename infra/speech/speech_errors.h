// The failure kinds of speech recognition and the transcript it produces.
//
// `SpeechErrorKind` covers the local recogniser, its loading and the outside transcription
// services; `PlatformSpeechErrorKind` the platform's transcription. The numbers are fixed: the
// speech commands turn each into its "SPEECH_" command error code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::speech {

enum class SpeechErrorKind : std::uint16_t {
  not_configured = 0,
  engine_not_installed = 1,
  model_not_ready = 2,
  model_load_failed = 3,
  inference_failed = 4,
  provider_missing = 5,
  key_missing = 6,
  confirmation_required = 7,
  audio_invalid = 8,
  audio_too_short = 9,
  audio_too_long = 10,
  audio_silent = 11,
  no_speech = 12,
  busy = 13,
  provider_rejected = 14,
  provider_rate_limited = 15,
  provider_failed = 16,
  timeout = 17,
  network = 18,
};

struct SpeechError {
  SpeechErrorKind kind = SpeechErrorKind::inference_failed;
  std::optional<std::uint16_t> http_status;  // with provider_rejected and provider_failed
  bool operator==(const SpeechError&) const = default;
};

enum class PlatformSpeechErrorKind : std::uint8_t {
  not_connected = 0,
  upgrade_required = 1,
  credit_exhausted = 2,
  in_progress = 3,
  unknown_outcome = 4,
  result_expired = 5,
  failed = 6,
  network = 7,
  timeout = 8,
  result_mismatch = 9,
  no_speech = 10,
};

// "SPEECH_NOT_CONFIGURED" ... "SPEECH_NETWORK".
std::string_view speech_error_code(SpeechErrorKind kind);
// Loading failures, a busy recogniser and the provider's transient failures may be retried.
bool speech_error_retryable(SpeechErrorKind kind);
// "SPEECH_PLATFORM_NOT_CONNECTED" ... "SPEECH_NO_SPEECH".
std::string_view platform_speech_error_code(PlatformSpeechErrorKind kind);
bool platform_speech_error_retryable(PlatformSpeechErrorKind kind);

struct Transcript {
  std::string text;
  std::optional<std::uint64_t> duration_ms;
  bool operator==(const Transcript&) const = default;
};

}  // namespace lorvex::speech
