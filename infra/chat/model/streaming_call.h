// The HTTP request of one streamed chat completion against an OpenAI-compatible endpoint: the
// endpoint is checked, the agent chosen, the serialised body sent with the headers of an
// event-stream request, and the open response handed back (its status and its body as a stream
// read on a thread of its own). The body is not read here.
//
// A local or private endpoint (`is_private_host`) is reached directly over http or https without
// the public URL policy and without a session header; every other endpoint must pass the URL
// policy and the address guards of `provider_http_agent`. Redirects are never followed.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "infra/http/body_stream.h"
#include "infra/http/provider_request.h"

namespace lorvex::chat {

inline constexpr std::size_t kErrorBodyReadBytes = 4096;

struct ProviderResponse {
  std::uint16_t status = 0;
  http::BodyStream body;  // owns the connection; dropping it closes the exchange
};

// Sends the body (at most 48 MiB) as a POST with Accept "text/event-stream", Content-Type
// "application/json", User-Agent "LorVEX/1.0", "x-opencode-session: lorvex-<session_key>" for a
// public host whose name contains "opencode", and the key as a bearer credential when not empty.
// Blocks until the response head arrived. Any status but 3xx is returned with its body. Failures
// (error texts, compared literally): "PROVIDER_REQUEST_TOO_LARGE", "PROVIDER_URL_INVALID",
// "LOCAL_PROVIDER_INVALID_SCHEME", the URL policy's and the agent's texts, "PROVIDER_TIMEOUT",
// "PROVIDER_REQUEST_FAILED", "PROVIDER_REDIRECT_BLOCKED". `cancel` (may be null) abandons the
// wait for the head, which then fails with "PROVIDER_REQUEST_FAILED".
std::expected<ProviderResponse, std::string> send_streaming_chat_request(
    std::string_view endpoint, std::string_view api_key, std::string_view body,
    std::string_view session_key, const http::ProviderTransport& transport,
    const std::atomic<bool>* cancel);

// The first piece of an error body (at most 4,096 bytes, one read); empty when the read fails.
std::string read_error_body(http::BodyStream& body);

}  // namespace lorvex::chat
