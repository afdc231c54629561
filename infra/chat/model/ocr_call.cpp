// The OCR call. Invariants: the attempt id of the platform path depends only on the attempt key
// and the request body, so a page sent again (in this run or a later one) carries the same id;
// the provider's key goes only into the request's own header.
#include "infra/chat/model/ocr_call.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/stable_uuid.h"
#include "core/base/utf8.h"
#include "core/helpers/base64.h"
#include "core/provider/url_policy.h"
#include "core/provider/vision_request.h"
#include "infra/http/provider_agent.h"
#include "infra/platform_client/platform_session.h"
#include "infra/prompts/thinking_dialect.h"

namespace lorvex::chat {
namespace {

using nlohmann::json;
using platform_client::PlatformOutcome;
using platform_client::PlatformRequestState;

// Sends one page image to a vision model and turns the reply into text or a typed failure.
// recognize_page_text encodes the image once and hands it to one of two paths, which share the
// request builder, the pause, the cancel check and read_ocr_answer. Each path finishes its body
// before its attempt loop, so a repeat sends the same bytes. The platform path also derives an
// attempt id from the body and records the state of each attempt in the client's journal; the
// provider path checks the endpoint and applies a thinking setting first.
constexpr int kOcrMaxAttempts = 3;
constexpr std::string_view kPlatformOcrPath = "/api/v1/lorvex/platform/chat";
constexpr std::chrono::seconds kOcrProviderTimeout{300};
// 16 MiB (16 * 1024 * 1024), the most response bytes the provider path accepts.
constexpr std::uint64_t kOcrAnswerLimit = 16777216;

OcrProtocolKind protocol_kind_of(provider::VisionFailure failure) {
  switch (failure) {
    case provider::VisionFailure::BlankModel:
      return OcrProtocolKind::EmptyModel;
    case provider::VisionFailure::InvalidImage:
      return OcrProtocolKind::InvalidAsset;
    case provider::VisionFailure::TooLarge:
      return OcrProtocolKind::TooLarge;
    case provider::VisionFailure::InvalidResponse:
      return OcrProtocolKind::InvalidResponse;
  }
  // Reached only by a value outside the enum. Leaving out a default case lets the compiler warn
  // when a new failure is not mapped.
  return OcrProtocolKind::InvalidResponse;
}

// The protocol default means something only together with request_not_built; for the other kinds
// callers should ignore it.
OcrPageResult ocr_result(OcrPageResult::Kind kind, std::string text = {},
                         OcrProtocolKind protocol = OcrProtocolKind::InvalidAsset) {
  return OcrPageResult{kind, std::move(text), protocol};
}

// An answer's text, or the failure text it makes: "quality_check_failed: <reason>" for an empty or
// refusing answer, "HTTP <status>: <message> (<kind>)" for an answer without usable text.
std::expected<std::string, std::string> read_ocr_answer(int status, std::string_view body) {
  auto text = provider::extract_chat_completion_text(status, body);
  if (text) {
    // The fence comes off before the refusal check, so a refusal wrapped in a code block is judged
    // by its words, and a good answer is returned without the fence.
    std::string stripped = provider::strip_code_fence(*text);
    if (auto reason = provider::looks_like_refusal(stripped)) {
      return std::unexpected("quality_check_failed: " + std::string(*reason));
    }
    return stripped;
  }
  std::string message;
  // Parsing with exceptions off marks a body that is not JSON as discarded, so an HTML error page
  // ends in the raw-body branch below instead of throwing.
  const json doc = json::parse(body, nullptr, false);
  static const json::json_pointer kMessage("/error/message");
  // The checks run in this order because at() throws on a missing path and get<std::string>() on
  // another type. For {"error":{"message":"busy"}} with status 503 the text starts "HTTP 503:
  // busy".
  if (!doc.is_discarded() && doc.contains(kMessage) && doc.at(kMessage).is_string()) {
    message = doc.at(kMessage).get<std::string>();
  } else {
    // Bytes that are not valid UTF-8 are replaced, so the failure text can be stored or shown as a
    // string.
    message = base::utf8_lossy(body);
  }
  return std::unexpected("HTTP " + std::to_string(status) + ": " + message + " (" +
                         std::string(ocr_protocol_kind_name(protocol_kind_of(text.error()))) + ")");
}

// The effort written for the provider's levels; none stands for "no setting".
config::ThinkingEffort ocr_effort(const std::vector<config::ThinkingEffort>& levels,
                                  std::optional<config::ThinkingEffort> configured) {
  using E = config::ThinkingEffort;
  if (configured) return prompts::effective_thinking_effort(levels, *configured);
  auto has = [&](E e) { return std::find(levels.begin(), levels.end(), e) != levels.end(); };
  // Without a configured effort, On wins over High, and High over the last listed level: {Off,
  // High} gives High. An empty list gives Off, which also keeps back() from being called on it.
  if (has(E::On)) return E::On;
  if (has(E::High)) return E::High;
  return levels.empty() ? E::Off : levels.back();
}

void pause_before_attempt(const OcrCallOptions& options, int attempt) {
  // Doubles with the attempt: 500 ms * 2 = 1 s before attempt 1 and 500 ms * 4 = 2 s before
  // attempt 2. The loops do not call it for attempt 0.
  const auto wait = std::chrono::milliseconds(500) * (1 << attempt);
  if (options.sleep) {
    options.sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

OcrPageResult platform_ocr(const OcrPageRequest& request, std::string_view prompt,
                           const provider::ImageInput& image, const std::atomic<bool>* cancel,
                           const OcrCallOptions& options) {
  platform_client::SharedPlatformClient client =
      options.platform ? options.platform : platform_client::current_platform_session();
  if (!client) return ocr_result(OcrPageResult::Kind::failed, "platform_not_connected");
  auto built = provider::build_vision_ocr_request(request.model, image, prompt);
  if (!built) {
    return ocr_result(OcrPageResult::Kind::request_not_built, {}, protocol_kind_of(built.error()));
  }
  json body = json::parse(*built, nullptr, false);
  // A body that cannot be parsed back carries the default protocol kind, InvalidAsset.
  if (body.is_discarded()) return ocr_result(OcrPageResult::Kind::request_not_built);
  // The relay is given the model as a catalogue id, so the builder's "model" field is replaced
  // rather than sent beside it.
  body.erase("model");
  body["catalogId"] = request.model;
  std::string bytes;
  try {
    // The id is derived from the body before attemptId is in it, then the body is written again
    // with the id. The order matters: the id cannot depend on itself, and the same page and
    // request must give the same id on each run. dump() throws on invalid UTF-8, which a model
    // name could bring in.
    bytes = body.dump();
    body["attemptId"] = base::derive_stable_uuid(request.attempt_key, "ocr", bytes);
    bytes = body.dump();
  } catch (const json::exception&) {
    return ocr_result(OcrPageResult::Kind::request_not_built);
  }
  const std::string attempt_id = body["attemptId"].get<std::string>();
  std::string last_code;
  for (int attempt = 0; attempt < kOcrMaxAttempts; ++attempt) {
    if (attempt > 0) pause_before_attempt(options, attempt);
    // Read after the pause, so a cancel raised while waiting stops the next send, and before the
    // journal entry, so an attempt that is never sent is not marked in flight.
    if (cancel != nullptr && cancel->load()) return ocr_result(OcrPageResult::Kind::cancelled);
    platform_client::journal_set_state(*client, attempt_id, PlatformRequestState::in_flight);
    auto answer = platform_client::platform_json_call(*client, "POST", kPlatformOcrPath, bytes);
    if (!answer) {
      const PlatformOutcome outcome = platform_client::classify_platform_outcome(answer.error());
      // A request the platform still works on stays in_flight, and one with an unclear outcome is
      // marked unknown; neither is written down as failed. A failure that will be repeated is
      // marked failed until the next attempt sets in_flight again.
      platform_client::journal_set_state(
          *client, attempt_id,
          outcome == PlatformOutcome::in_progress       ? PlatformRequestState::in_flight
          : outcome == PlatformOutcome::unknown_outcome ? PlatformRequestState::unknown
                                                        : PlatformRequestState::failed);
      if (outcome == PlatformOutcome::other && answer.error().retryable) {
        last_code = answer.error().code;
        // The next attempt sends the same bytes with the same attempt id, so the relay can
        // recognise it as the same request.
        continue;
      }
      return ocr_result(OcrPageResult::Kind::failed, answer.error().code);
    }
    auto text = read_ocr_answer(answer->status, answer->body);
    // Any answer that arrives ends the loop here: a refusal or an HTTP error is recorded as failed
    // and returned without another attempt.
    platform_client::journal_set_state(
        *client, attempt_id, text ? PlatformRequestState::succeeded : PlatformRequestState::failed);
    if (text) return ocr_result(OcrPageResult::Kind::text, std::move(*text));
    return ocr_result(OcrPageResult::Kind::failed, std::move(text.error()));
  }
  // Reached when all three attempts failed in a retryable way; the code is that of the third.
  return ocr_result(OcrPageResult::Kind::failed, last_code);
}

OcrPageResult provider_ocr(const OcrPageRequest& request, std::string_view prompt,
                           const provider::ImageInput& image, const std::atomic<bool>* cancel,
                           const OcrCallOptions& options) {
  std::string url = request.endpoint;
  // An endpoint on a private host is used exactly as configured. Any other must pass the URL
  // policy, and the URL the policy returns replaces the configured one for both the profile lookup
  // and the call.
  if (!http::is_private_host(request.endpoint)) {
    auto checked = provider::validate_provider_url(request.endpoint);
    if (!checked) return ocr_result(OcrPageResult::Kind::endpoint_blocked, checked.error());
    url = std::move(*checked);
  }
  auto built = provider::build_vision_ocr_request(request.model, image, prompt);
  if (!built) {
    return ocr_result(OcrPageResult::Kind::request_not_built, {}, protocol_kind_of(built.error()));
  }
  json body = json::parse(*built, nullptr, false);
  if (body.is_discarded()) return ocr_result(OcrPageResult::Kind::request_not_built);
  if (auto profile = prompts::thinking_levels_for_model(std::nullopt, url, request.model);
      profile && profile->apply) {
    // Edits the body in place, so it has to run before the dump below. Models without a profile,
    // or with one that has no apply, keep the builder's body.
    profile->apply(ocr_effort(profile->levels, request.thinking_effort), body);
  }
  http::ProviderHttpRequest call;
  call.method = "POST";
  call.url = url;
  call.credential = request.api_key;
  try {
    call.body = body.dump();
  } catch (const json::exception&) {
    return ocr_result(OcrPageResult::Kind::request_not_built);
  }
  call.content_type = "application/json";
  call.timeout = kOcrProviderTimeout;
  call.max_response_bytes = kOcrAnswerLimit;
  std::string last_failure;
  for (int attempt = 0; attempt < kOcrMaxAttempts; ++attempt) {
    if (attempt > 0) pause_before_attempt(options, attempt);
    if (cancel != nullptr && cancel->load()) return ocr_result(OcrPageResult::Kind::cancelled);
    auto answer = http::provider_request(call, options.transport);
    if (!answer) {
      last_failure = answer.error();
      continue;
    }
    auto text = read_ocr_answer(answer->status, answer->body);
    if (text) return ocr_result(OcrPageResult::Kind::text, std::move(*text));
    // Refusals and HTTP errors lead to another attempt here, as transport failures do. Each
    // failure overwrites the one before, so the caller gets the text of the last.
    last_failure = std::move(text.error());
  }
  return ocr_result(OcrPageResult::Kind::failed, last_failure);
}

}  // namespace

// These names also appear in brackets at the end of read_ocr_answer's failure texts, so renaming
// one changes those messages.
std::string_view ocr_protocol_kind_name(OcrProtocolKind kind) {
  switch (kind) {
    case OcrProtocolKind::EmptyModel:
      return "EmptyModel";
    case OcrProtocolKind::InvalidAsset:
      return "InvalidAsset";
    case OcrProtocolKind::TooLarge:
      return "TooLarge";
    case OcrProtocolKind::InvalidResponse:
      return "InvalidResponse";
  }
  return "InvalidResponse";
}

OcrPageResult recognize_page_text(const OcrPageRequest& request, std::string_view prompt,
                                  std::string_view mime_type, std::string_view image_bytes,
                                  const std::atomic<bool>* cancel, const OcrCallOptions& options) {
  const std::string base64 =
      helpers::base64_encode(image_bytes, helpers::Base64Alphabet::Standard, true);
  const provider::ImageInput image{mime_type, base64};
  // The platform path reads neither endpoint, api_key nor thinking_effort from the request; those
  // count for the provider path only.
  if (request.use_platform) return platform_ocr(request, prompt, image, cancel, options);
  return provider_ocr(request, prompt, image, cancel, options);
}

}  // namespace lorvex::chat
