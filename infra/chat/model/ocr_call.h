// The one OCR call of the system: an image becomes its text through a vision-capable chat model,
// sent with the fixed transcription instruction either to the maker's platform relay (POST
// "/api/v1/lorvex/platform/chat", idempotent by a stable attempt id) or directly to an
// OpenAI-compatible provider, and the answer's text is checked for a refusal.
//
// Synchronous on the caller's thread: at most three attempts, 1 s and 2 s apart, with the cancel
// flag read before each one (never during one). The provider path repeats on every failure; the
// platform path only on a retryable failure of the class "other".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/config/global_config.h"
#include "infra/http/provider_request.h"
#include "infra/platform_client/platform_client.h"

namespace lorvex::chat {

enum class OcrProtocolKind : std::uint8_t {
  EmptyModel = 0,
  InvalidAsset = 1,
  TooLarge = 2,
  InvalidResponse = 3
};
std::string_view ocr_protocol_kind_name(OcrProtocolKind kind);

struct OcrPageRequest {
  std::string endpoint;     // the provider's chat-completions URL; empty for the platform
  std::string api_key;      // the provider's key (unused on the platform)
  std::string model;        // the provider's model, or the platform catalogue id
  std::string attempt_key;  // names the page stably across runs ("doc:<id>:<page>")
  std::optional<config::ThinkingEffort> thinking_effort;  // none: no setting
  bool use_platform = false;
};

struct OcrPageResult {
  enum class Kind : std::uint8_t { text, request_not_built, endpoint_blocked, failed, cancelled };
  Kind kind = Kind::failed;
  std::string text;  // the recognised text, the policy's message, or the failure message
  OcrProtocolKind protocol = OcrProtocolKind::InvalidAsset;  // for request_not_built
};

struct OcrCallOptions {
  platform_client::SharedPlatformClient platform;  // none: the connected account's
  http::ProviderTransport transport = http::default_provider_transport();
  std::function<void(std::chrono::milliseconds)> sleep;  // none: the thread sleeps
};

OcrPageResult recognize_page_text(const OcrPageRequest& request, std::string_view prompt,
                                  std::string_view mime_type, std::string_view image_bytes,
                                  const std::atomic<bool>* cancel,
                                  const OcrCallOptions& options = {});

}  // namespace lorvex::chat
