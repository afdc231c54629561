// Provider transcription; see the header.
#include "infra/speech/speech_provider.h"

#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/ids.h"

namespace lorvex::speech {
namespace {

// Builds one multipart POST out of a model name and a recording, sends it and sorts the outcome
// into a transcript or one SpeechErrorKind. Both transcribe_via_provider overloads end in send,
// which checks its inputs, writes the parts with write_form_part under a fresh boundary and reads
// the JSON reply; transcribe_cloud_recording adds the length worked out from the WAV data range.
// The fingerprint function stands apart from this path and serves the status code. Nothing is kept
// between calls. A reply over the limit below comes back as a failed request, hence as the network
// kind.
constexpr std::uint64_t kMaxReplyBytes = 1048576;

// Refuses empty text, double quotes and control bytes, so that a value cannot end a header line
// early. Bytes from 128 up pass, which lets UTF-8 model names through.
bool header_safe(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c == '"' || c < 32 || c == 127) return false;
  }
  return true;
}

std::expected<std::string, SpeechError> send(const ProviderSpeechRequest& request,
                                             std::span<const std::uint8_t> wav,
                                             std::chrono::seconds timeout,
                                             const http::ProviderTransport* transport) {
  const std::string boundary = new_form_boundary();
  // Checked before the body is built, so a bad model name costs no traffic.
  if (!header_safe(boundary) || !header_safe(request.model)) {
    return std::unexpected(SpeechError{SpeechErrorKind::audio_invalid, std::nullopt});
  }
  std::string body;
  body.reserve(wav.size() + 512);
  write_form_part(body, boundary, R"(name="model")", std::nullopt, request.model);
  write_form_part(body, boundary, R"(name="file"; filename="audio.wav")", "audio/wav",
                  std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
  // The closing delimiter relies on the CR LF that ended the last part, because a delimiter has to
  // start its own line.
  body += "--" + boundary + "--\r\n";
  http::ProviderHttpRequest http_request;
  http_request.method = "POST";
  http_request.url = request.endpoint;
  http_request.credential = request.api_key;
  http_request.body = std::move(body);
  http_request.content_type = "multipart/form-data; boundary=" + boundary;
  http_request.timeout = timeout;
  http_request.max_response_bytes = kMaxReplyBytes;
  auto response = transport ? http::provider_request(http_request, *transport)
                            : http::provider_request(http_request);
  if (!response) {
    // The transport reports failures as text; the timeout prefix is the one case told apart, and
    // the rest count as network.
    const bool timed_out = response.error().starts_with(http::kProviderTimeout);
    return std::unexpected(
        SpeechError{timed_out ? SpeechErrorKind::timeout : SpeechErrorKind::network, std::nullopt});
  }
  const std::uint16_t status = response->status;
  if (status == 401 || status == 403) {
    return std::unexpected(SpeechError{SpeechErrorKind::provider_rejected, status});
  }
  if (status == 429) {
    return std::unexpected(SpeechError{SpeechErrorKind::provider_rate_limited, std::nullopt});
  }
  if (status < 200 || status > 299) {
    return std::unexpected(SpeechError{SpeechErrorKind::provider_failed, status});
  }
  // With exceptions switched off, a malformed body yields a discarded value, which joins the
  // missing or non-string "text" cases below.
  auto json = nlohmann::json::parse(response->body, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("text") ||
      !json["text"].is_string()) {
    return std::unexpected(SpeechError{SpeechErrorKind::provider_failed, status});
  }
  return std::string(helpers::trim_white_space(json["text"].get_ref<const std::string&>()));
}

}  // namespace

void write_form_part(std::string& body, std::string_view boundary,
                     std::string_view disposition_parameters,
                     std::optional<std::string_view> content_type, std::string_view data) {
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; ";
  body += disposition_parameters;
  body += "\r\n";
  if (content_type) {
    body += "Content-Type: ";
    body += *content_type;
    body += "\r\n";
  }
  // The blank line ends the part's headers and has to be there even without a content type.
  body += "\r\n";
  body += data;
  body += "\r\n";
}

std::string new_form_boundary() {
  std::string uuid = common::new_uuid_v4();
  std::erase(uuid, '-');
  return "lorvex-" + uuid;
}

// The newlines keep the fields apart: "ab" with "c" and "a" with "bc" give different hashes.
// Changing the prefix or the order would invalidate confirmations already stored.
std::string speech_confirmation_fingerprint(std::string_view provider_id, std::string_view endpoint,
                                            std::string_view model) {
  std::string text = "speech-confirm-v1\n";
  text += provider_id;
  text += "\n";
  text += endpoint;
  text += "\n";
  text += model;
  return base::sha256_hex(text);
}

std::expected<std::string, SpeechError> transcribe_via_provider(
    const ProviderSpeechRequest& request, std::span<const std::uint8_t> wav,
    std::chrono::seconds timeout) {
  return send(request, wav, timeout, nullptr);
}

std::expected<std::string, SpeechError> transcribe_via_provider(
    const ProviderSpeechRequest& request, std::span<const std::uint8_t> wav,
    std::chrono::seconds timeout, const http::ProviderTransport& transport) {
  return send(request, wav, timeout, &transport);
}

std::expected<Transcript, SpeechError> transcribe_cloud_recording(
    const ProviderSpeechRequest& request, const WavAudio& recording) {
  auto text = transcribe_via_provider(request, recording.file, std::chrono::seconds(45));
  if (!text) return std::unexpected(text.error());
  // The comparison keeps the unsigned subtraction from wrapping when the range is reversed.
  const std::uint64_t bytes =
      recording.data_end > recording.data_start ? recording.data_end - recording.data_start : 0;
  // Halving first drops an odd last byte, and multiplying before dividing keeps fractions of a
  // second: 8000 bytes are 4000 samples, hence 250 ms.
  return Transcript{std::move(*text), static_cast<std::uint32_t>(bytes / 2 * 1000 / 16000)};
}

}  // namespace lorvex::speech
