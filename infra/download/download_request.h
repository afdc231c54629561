// The request side of downloads: download URLs, the agent error mapping, and one GET whose body
// is streamed to a chunk callback under the download time limits.
//
// A download request waits at most 30 seconds from its start for the response head, and the
// body may stall at most 30 seconds between two pieces; the cancel flag is looked at every 100
// milliseconds or sooner. Redirects are never followed: the caller sees the 3xx status.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/url/url.h"
#include "infra/download/download_error.h"
#include "infra/http/http_client.h"
#include "infra/http/provider_agent.h"

namespace lorvex::download {

// The limits of one download request; tests shorten them.
struct DownloadTimeouts {
  std::chrono::milliseconds head{30000};  // from the start until the response head
  std::chrono::milliseconds idle{30000};  // longest silence while the body is read
};

// `base` + "/" + `name`, parsed as a URL; RAG_MODEL_INTEGRITY_FAILURE when it does not parse.
// The base is not altered: a trailing "/" in it yields "//".
std::expected<url::Url, EngineError> package_file_url(std::string_view base, std::string_view name);

// DNS failures, DNS timeouts and an unavailable transport are retryable download failures;
// every other refusal of the agent (the URL policy above all) blocks the download.
EngineError map_download_agent_error(std::string_view agent_error);

// The agent for a download address: `provider_http_agent` with its error mapped.
std::expected<http::AgentForUrl, EngineError> download_agent(std::string_view url_text);

struct ResumeFrom {
  std::uint64_t offset = 0;
  std::string validator;  // sent as "if-range"
};

enum class BodyOutcome : std::uint8_t {
  complete,      // the whole body was handed over (or the head callback skipped it)
  stopped,       // the chunk callback asked to stop, or the cancel flag was seen
  timed_out,     // the body stalled longer than the idle limit
  read_failure,  // the body broke off
};

struct DownloadCallbacks {
  // Sees the head; false skips the body (the outcome is then complete).
  std::function<bool(const http::ResponseHead&)> on_head;
  // Sees every piece; false stops.
  std::function<bool(std::string_view)> on_chunk;
};

// Sends the GET (with "range: bytes=N-" and "if-range: V" when resuming) and streams the body.
// No head within the head limit, or a failure before the head, gives RAG_MODEL_DOWNLOAD_FAILED
// (retryable); a cancel before the head gives RAG_MODEL_DOWNLOAD_CANCELLED. Otherwise the
// outcome of the body.
std::expected<BodyOutcome, EngineError> run_download_request(
    const http::HttpAgent& agent, const url::Url& url, const std::optional<ResumeFrom>& resume,
    const std::atomic<bool>& cancel, const DownloadCallbacks& callbacks,
    const DownloadTimeouts& timeouts = {});

}  // namespace lorvex::download
