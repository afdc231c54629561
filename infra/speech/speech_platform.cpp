// Platform speech recognition; see the header.
#include "infra/speech/speech_platform.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/sha256.h"
#include "core/base/stable_uuid.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/ids.h"
#include "infra/platform_client/execution_view.h"
#include "infra/platform_client/platform_results.h"

namespace lorvex::speech {
namespace {

namespace pc = platform_client;
using Kind = PlatformSpeechErrorKind;

// Views the bytes without copying, so the span's storage must outlive the result.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Either sign is enough. The polling loop asks this before it looks for "failed", so a failed
// execution with "usage_unknown" is reported as an unknown outcome.
bool unknown_view(const pc::ExecutionView& view) {
  return view.execution_state == "outcome_unknown" ||
         (view.error_code && *view.error_code == "usage_unknown");
}

}  // namespace

// Maps in two stages: the shared classification decides first, and the error code is consulted
// only when that yields `other`. Codes matched by neither stage become `failed`.
PlatformSpeechErrorKind platform_speech_error_kind(const pc::PlatformCallError& e) {
  switch (pc::classify_platform_outcome(e)) {
    case pc::PlatformOutcome::in_progress:
    // An attempt that has already completed is reported to the caller as still in progress.
    case pc::PlatformOutcome::already_completed:
      return Kind::in_progress;
    case pc::PlatformOutcome::unknown_outcome:
      return Kind::unknown_outcome;
    case pc::PlatformOutcome::credit_exhausted:
      return Kind::credit_exhausted;
    case pc::PlatformOutcome::result_expired:
      return Kind::result_expired;
    case pc::PlatformOutcome::unsupported_operation:
      return Kind::upgrade_required;
    case pc::PlatformOutcome::other:
      break;
  }
  if (e.code == "PLATFORM_READ_FAILED" || e.code == "PLATFORM_NETWORK_FAILED") return Kind::network;
  if (e.code == "PLATFORM_LOGIN_REQUIRED" || e.code == "PLATFORM_CREDENTIAL_MISSING") {
    return Kind::not_connected;
  }
  if (e.code == "PLATFORM_RESULT_MISMATCH") return Kind::result_mismatch;
  return Kind::failed;
}

// Only "text" is required. It may be empty after trimming, which `transcribe_via_platform` later
// turns into `no_speech`.
std::optional<Transcript> parse_speech_transcript(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto text = value.find("text");
  if (text == value.end() || !text->is_string()) return std::nullopt;
  Transcript out{std::string(helpers::trim_white_space(text->get_ref<const std::string&>())),
                 std::nullopt};
  // A negative, fractional or non-numeric duration is dropped without failing the transcript, as
  // is one of 2^32 ms or more.
  if (auto d = value.find("duration_ms"); d != value.end() && d->is_number_unsigned()) {
    const auto ms = d->get<std::uint64_t>();
    if (ms < (std::uint64_t{1} << 32)) out.duration_ms = ms;
  }
  return out;
}

// Sends the audio at most twice: a 401 answer leads to one credential refresh and one repeat.
// `digest` must be that of `wav`, since it goes out as the content hash.
std::expected<std::string, pc::PlatformCallError> upload_speech_audio(
    const pc::PlatformClient& client, std::string_view path_with_query, std::string_view digest,
    std::span<const std::uint8_t> wav) {
  const http::HeaderList headers = {{"X-Content-SHA256", std::string(digest)},
                                    {"X-Content-Length", std::to_string(wav.size())}};
  auto send = [&] {
    return pc::platform_binary_post(client, path_with_query, "audio/wav", as_text(wav), headers);
  };
  auto answer = send();
  if (!answer && answer.error().http_status == 401 && client.refresh_credential) {
    // When the refresh fails, its error replaces the 401.
    if (auto renewed = client.refresh_credential(); !renewed) {
      return std::unexpected(std::move(renewed.error()));
    }
    answer = send();
  }
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->body);
}

// Uploads the audio, submits an execution that refers to the uploaded artifact, polls until it
// succeeds and then reads the transcript from the view or from a result file. One attempt id ties
// together the journal, the upload, the submission and the polling.
std::expected<Transcript, PlatformSpeechErrorKind> transcribe_via_platform(
    const pc::PlatformClient& client, std::string_view catalog_id,
    std::span<const std::uint8_t> wav, SpeechLanguage language,
    const PlatformSpeechTiming& timing) {
  std::string content(catalog_id);
  // The zero byte marks where the id ends, so "ab" followed by "c" cannot produce the same content
  // as "a" followed by "bc".
  content.push_back('\0');
  content.append(as_text(wav));
  const std::string attempt = base::derive_stable_uuid("speech", "asr", content);
  // Recorded before anything is sent, so the journal knows of the attempt even if the process
  // stops during the upload.
  pc::journal_set_state(client, attempt, pc::PlatformRequestState::in_flight);
  const std::string digest = base::sha256_hex(wav);

  auto uploaded = upload_speech_audio(
      client, std::string(kPlatformArtifactsPath) + "?attemptId=" + attempt + "&operation=asr",
      digest, wav);
  if (!uploaded) return std::unexpected(platform_speech_error_kind(uploaded.error()));
  // Parsing without exceptions returns a discarded value on bad JSON. The checks short-circuit, so
  // the string is read only once its type is known.
  auto reply = nlohmann::json::parse(*uploaded, nullptr, false);
  if (reply.is_discarded() || !reply.is_object() || !reply.contains("artifactId") ||
      !reply["artifactId"].is_string() || reply["artifactId"].get<std::string>().empty()) {
    return std::unexpected(platform_speech_error_kind(
        pc::PlatformCallError{"PLATFORM_RESPONSE_INVALID", std::nullopt, false}));
  }
  nlohmann::json body = {{"attemptId", attempt},
                         {"catalogId", std::string(catalog_id)},
                         {"audioArtifactId", reply["artifactId"]}};
  // Index 0 or a number beyond the word table leaves "language" out of the request.
  if (language >= 1 && language < kSpeechLanguageWords.size()) {
    body["language"] = std::string(kSpeechLanguageWords[language]);
  }
  auto submitted = pc::post_platform_execution(client, kPlatformTranscriptionsPath, body);
  if (!submitted) return std::unexpected(platform_speech_error_kind(submitted.error()));
  // The clock starts once the submission has returned, so upload time does not count, and a steady
  // clock ignores changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  pc::ExecutionView view = std::move(*submitted);
  // A submission that already reports success skips polling altogether.
  while (view.execution_state != "succeeded") {
    if (unknown_view(view)) return std::unexpected(Kind::unknown_outcome);
    if (view.execution_state == "failed" || view.execution_state == "cancelled") {
      return std::unexpected(Kind::failed);
    }
    // Checked before the wait, so the call can overrun the deadline by one interval and one fetch;
    // a success found by that last fetch is still accepted.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(Kind::timeout);
    if (timing.sleep) {
      timing.sleep(timing.poll_interval);
    } else {
      std::this_thread::sleep_for(timing.poll_interval);
    }
    auto fetched = pc::fetch_execution_view(client, attempt, "asr");
    if (!fetched) return std::unexpected(platform_speech_error_kind(fetched.error()));
    view = std::move(*fetched);
  }

  std::optional<Transcript> transcript;
  // A result inside the view is preferred; when it is missing or has no usable text, the result
  // file is tried.
  if (view.result) transcript = parse_speech_transcript(*view.result);
  if (!transcript) {
    std::optional<std::string> ref;
    // The first entry of the list wins over the single reference; with neither there is nothing to
    // download.
    if (!view.result_refs.empty()) {
      ref = view.result_refs.front();
    } else if (view.result_ref) {
      ref = view.result_ref;
    }
    if (!ref) return std::unexpected(Kind::failed);
    const pc::PlatformResultRef result{attempt, attempt, *ref, "asr"};
    auto file = pc::download_platform_result(client, result);
    if (!file) return std::unexpected(platform_speech_error_kind(file.error()));
    auto json = nlohmann::json::parse(file->bytes, nullptr, false);
    // Bad JSON is replaced by null, which the parser refuses because it is not an object.
    transcript = parse_speech_transcript(json.is_discarded() ? nlohmann::json() : json);
    if (!transcript) return std::unexpected(Kind::failed);
    // Acknowledged only after the text has been read, so an unreadable file is never confirmed. A
    // failed acknowledgement is returned as an error in place of the transcript.
    if (auto acked = pc::ack_platform_result(client, result, common::new_uuid_v4(), file->sha256);
        !acked) {
      return std::unexpected(platform_speech_error_kind(acked.error()));
    }
  }
  if (transcript->text.empty()) {
    // The journal entry is closed as failed although the execution succeeded; the earlier error
    // returns do not set a final state here.
    pc::journal_set_state(client, attempt, pc::PlatformRequestState::failed);
    return std::unexpected(Kind::no_speech);
  }
  pc::journal_set_state(client, attempt, pc::PlatformRequestState::succeeded);
  return std::move(*transcript);
}

}  // namespace lorvex::speech
