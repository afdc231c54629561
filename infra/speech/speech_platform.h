// Dictation through the maker's platform: the recording uploaded as an artifact, transcribed by
// a platform execution of operation "asr" (submitted, polled every 700 ms for up to 180 s from
// the submission), its result taken inline or downloaded and acknowledged, and the request
// journal told how it ended. The attempt id is derived from the model and the recording, so the
// same recording for the same model addresses the same execution.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/platform_client/platform_client.h"
#include "infra/speech/sense_voice.h"
#include "infra/speech/speech_errors.h"

namespace lorvex::speech {

inline constexpr std::string_view kPlatformArtifactsPath = "/api/v1/lorvex/platform/artifacts";
inline constexpr std::string_view kPlatformTranscriptionsPath =
    "/api/v1/lorvex/platform/audio/transcriptions";

// The waiting of the poll loop; tests shorten it.
struct PlatformSpeechTiming {
  std::chrono::milliseconds poll_interval{700};
  std::chrono::milliseconds deadline{180000};
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
};

std::expected<Transcript, PlatformSpeechErrorKind> transcribe_via_platform(
    const platform_client::PlatformClient& client, std::string_view catalog_id,
    std::span<const std::uint8_t> wav, SpeechLanguage language,
    const PlatformSpeechTiming& timing = {});

// The upload's reply body, or the platform error (one renewal after a 401 when the client can).
std::expected<std::string, platform_client::PlatformCallError> upload_speech_audio(
    const platform_client::PlatformClient& client, std::string_view path_with_query,
    std::string_view digest, std::span<const std::uint8_t> wav);

PlatformSpeechErrorKind platform_speech_error_kind(const platform_client::PlatformCallError& e);

// An object with a string "text" (trimmed) and an optional "duration_ms" (an integer from 0 to
// 2^32 - 1; anything else counts as absent).
std::optional<Transcript> parse_speech_transcript(const nlohmann::json& value);

}  // namespace lorvex::speech
