// Dictation through an outside transcription service with an OpenAI-style endpoint: the
// recording POSTed as multipart form data ("model" and the file "audio.wav"), answered with a
// JSON object whose "text" is the transcription, and the consent fingerprint that ties the user's
// confirmation to one provider id, endpoint and model.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/http/provider_request.h"
#include "infra/speech/speech_errors.h"
#include "infra/speech/wav_audio.h"

namespace lorvex::speech {

struct ProviderSpeechRequest {
  std::string endpoint;  // used as configured: no path is appended
  std::string model;
  std::string api_key;  // may be empty (a server on the user's network)
};

// The transcription trimmed (possibly empty), or audio_invalid (the request cannot be formed),
// provider_rejected (401, 403; with the status), provider_rate_limited (429), provider_failed
// (any other status, or a 2xx without a string "text"; with the status), timeout, network.
std::expected<std::string, SpeechError> transcribe_via_provider(
    const ProviderSpeechRequest& request, std::span<const std::uint8_t> wav,
    std::chrono::seconds timeout);
// The same through a given transport (tests).
std::expected<std::string, SpeechError> transcribe_via_provider(
    const ProviderSpeechRequest& request, std::span<const std::uint8_t> wav,
    std::chrono::seconds timeout, const http::ProviderTransport& transport);

// A checked recording through `transcribe_via_provider` (the whole file, 45 seconds at most):
// the text with the recording's length, (data bytes / 2) x 1000 / 16000 ms, 0 when the data
// range is empty or reversed. A failure is the provider call's, unchanged.
std::expected<Transcript, SpeechError> transcribe_cloud_recording(
    const ProviderSpeechRequest& request, const WavAudio& recording);

// Appends one form part: the boundary line, the disposition, the optional content type, a blank
// line and the data, each line ended with CR LF.
void write_form_part(std::string& body, std::string_view boundary,
                     std::string_view disposition_parameters,
                     std::optional<std::string_view> content_type, std::string_view data);

// "lorvex-" and 32 lower-case hex digits of a fresh random UUID.
std::string new_form_boundary();

// SHA-256 of "speech-confirm-v1\n<provider id>\n<endpoint>\n<model>", 64 lower-case hex digits.
std::string speech_confirmation_fingerprint(std::string_view provider_id, std::string_view endpoint,
                                            std::string_view model);

}  // namespace lorvex::speech
