// Download requests over the shared HTTP client. Invariant: every request goes to the URL the
// agent was built for, with the agent's proxy, connect limit and pinned addresses; nothing here
// widens what the agent allows.
#include "infra/download/download_request.h"

namespace lorvex::download {

std::expected<url::Url, EngineError> package_file_url(std::string_view base,
                                                      std::string_view name) {
  // Nothing is escaped or checked here. `download_model_file` tests the name with
  // `is_safe_file_name` before it calls this.
  std::string text(base);
  text += "/";
  text += name;
  auto parsed = url::parse_url(text);
  if (!parsed) return std::unexpected(integrity_failure());
  return std::move(*parsed);
}

EngineError map_download_agent_error(std::string_view agent_error) {
  // The three errors listed may pass by themselves. An error string not listed falls through to
  // blocked, so a new agent error stays non-retryable until it is added here.
  if (agent_error == http::kProviderDnsFailed ||
      agent_error == http::kProviderTransportUnavailable ||
      agent_error == http::kProviderDnsTimeout) {
    return download_failed(true);
  }
  return download_blocked();
}

std::expected<http::AgentForUrl, EngineError> download_agent(std::string_view url_text) {
  auto agent = http::provider_http_agent(url_text);
  if (!agent) return std::unexpected(map_download_agent_error(agent.error()));
  return std::move(*agent);
}

std::expected<BodyOutcome, EngineError> run_download_request(
    const http::HttpAgent& agent, const url::Url& url, const std::optional<ResumeFrom>& resume,
    const std::atomic<bool>& cancel, const DownloadCallbacks& callbacks,
    const DownloadTimeouts& timeouts) {
  http::HttpRequest request;
  // Applied first, so the method, URL and time limits set below are the ones that stand.
  agent.apply(request);
  request.method = "GET";
  request.url = url.serialize();
  request.head_timeout = timeouts.head;
  request.idle_timeout = timeouts.idle;
  // Only the address is stored: the flag must outlive the call, and a change made during the
  // transfer is seen.
  request.cancel = &cancel;
  if (resume) {
    // An offset of 1000 gives "bytes=1000-", everything from byte 1000 on. With "if-range" a
    // server whose file has changed answers 200 with the whole file instead of a tail that would
    // not fit the bytes already kept.
    request.headers.emplace_back("range", "bytes=" + std::to_string(resume->offset) + "-");
    request.headers.emplace_back("if-range", resume->validator);
  }
  http::StreamCallbacks stream;
  stream.on_head = callbacks.on_head;
  stream.on_body = callbacks.on_chunk;
  auto head = http::send_streaming(request, stream);
  if (head) return BodyOutcome::complete;
  const http::HttpError& e = head.error();
  // The head is the dividing line: before it no callback has stored anything, so the caller gets
  // an error. After it part of the body may be on disk, so the caller gets an outcome and judges
  // by its own state.
  if (e.kind == http::HttpErrorKind::cancelled) {
    if (!e.head_received) return std::unexpected(download_cancelled());
    return BodyOutcome::stopped;
  }
  if (!e.head_received) return std::unexpected(download_failed(true));
  switch (e.kind) {
    case http::HttpErrorKind::stopped:
      return BodyOutcome::stopped;
    case http::HttpErrorKind::idle_timeout:
    case http::HttpErrorKind::timed_out:
      return BodyOutcome::timed_out;
    default:
      return BodyOutcome::read_failure;
  }
}

}  // namespace lorvex::download
