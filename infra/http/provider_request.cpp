// The provider exchange. Invariants: on the remote path every hop goes through
// `provider_http_agent`, so the URL policy and the address checks are applied to each URL that
// is actually contacted; the body held in memory never exceeds the caller's limit (an announced
// larger length is refused before reading); a failure before the response head is a send
// failure, a failure after it a read failure.
#include "infra/http/provider_request.h"

#include <algorithm>

#include "core/helpers/base64.h"
#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "core/url/url.h"
#include "infra/common/ids.h"
#include "infra/http/provider_agent.h"

namespace lorvex::http {
namespace {

using Clock = std::chrono::steady_clock;

// Sends one provider request and returns either the status and body or an error text.
// `provider_request` trims the URL and picks a path: private hosts get a single exchange, all
// others go through a loop that follows redirects itself. Both paths let an agent fill in the
// connection settings, add their own limits and headers, and pass the result to `exchange`, which
// reports a failure together with the phase it happened in. Each path then turns that phase into
// its own error text. A redirect changes only the current URL; the origin and the start time of
// the first hop stay fixed for the whole loop.
constexpr int kMaxRedirects = 3;
constexpr std::string_view kUserAgent = "LorVEX/1.0";

struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const Origin&) const = default;
};

Origin origin_of(const url::Url& u) { return Origin{u.scheme, u.host, u.port_or_default()}; }

enum class Phase { send, read, too_large };

// For `too_large` the error is left empty, because the limit is ours and the transport has nothing
// to report.
struct Failure {
  Phase phase;
  HttpError error;
};

struct Answer {
  ResponseHead head;
  std::string body;
};

// One hop. A redirect answer's body is never read when `skip_redirect_body` is set.
std::expected<Answer, Failure> exchange(const ProviderTransport& transport,
                                        const HttpRequest& request, std::uint64_t max_bytes,
                                        bool skip_redirect_body) {
  Answer answer;
  bool too_large = false;
  StreamCallbacks callbacks;
  callbacks.on_head = [&](const ResponseHead& head) {
    // Returning false stops the transfer after the head. The caller still gets the head, which is
    // all it needs to judge a redirect.
    if (skip_redirect_body && head.status >= 300 && head.status <= 399) return false;
    if (auto length = head.content_length(); length && *length > max_bytes) {
      too_large = true;
      return false;
    }
    return true;
  };
  callbacks.on_body = [&](std::string_view piece) {
    // Written as a subtraction so that the sum cannot overflow; the held body never exceeds the
    // limit, so the difference cannot go below zero. With a limit of 100 and 90 bytes held, a
    // piece of 10 fits and one of 11 is refused.
    if (piece.size() > max_bytes - answer.body.size()) {
      too_large = true;
      return false;
    }
    answer.body.append(piece);
    return true;
  };
  auto head = transport.send(request, callbacks);
  // Checked before the transport's own result, since a transfer stopped by a callback must be
  // reported as too large whatever `send` returned.
  if (too_large) return std::unexpected(Failure{Phase::too_large, {}});
  if (!head) {
    const bool read = head.error().head_received;
    return std::unexpected(Failure{read ? Phase::read : Phase::send, head.error()});
  }
  answer.head = std::move(*head);
  return answer;
}

bool is_timeout(const HttpError& e) {
  return e.kind == HttpErrorKind::timed_out || e.kind == HttpErrorKind::head_timeout;
}

// The cast makes the range check independent of whether `char` is signed: byte 0xC3 counts as 195
// and fails. Space and tab are accepted.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || b == '\t';
  });
}

void add_body(HttpRequest& out, const ProviderHttpRequest& in) {
  // Without a body no Content-Type is sent either; an empty but present body still gets one.
  if (!in.body) return;
  out.headers.emplace_back("Content-Type", in.content_type.value_or("application/json"));
  out.body = *in.body;
}

std::expected<ProviderHttpResponse, std::string> finish(const Answer& answer) {
  return ProviderHttpResponse{static_cast<std::uint16_t>(answer.head.status), answer.body};
}

std::expected<ProviderHttpResponse, std::string> local_request(const ProviderHttpRequest& in,
                                                               std::string_view url_text,
                                                               const ProviderTransport& transport) {
  auto parsed = url::parse_url(url_text);
  if (!parsed) return std::unexpected(std::string(kProviderUrlInvalid));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return std::unexpected(std::string(kLocalProviderInvalidScheme));
  }
  HttpRequest request;
  // The agent fills in its defaults first; the lines below then replace or tighten them for this
  // request.
  local_provider_agent()->apply(request);
  request.method = in.method;
  request.url = parsed->serialize();
  request.connect_timeout = std::min(request.connect_timeout, in.timeout);
  // The timeout limits the wait for the head and each idle gap separately. No total is set here,
  // so an answer that keeps arriving may take longer than the timeout.
  request.head_timeout = in.timeout;
  request.idle_timeout = in.timeout;
  request.headers = in.extra_headers;
  if (!in.credential.empty())
    apply_provider_credential(request.headers, in.credential, in.auth_style);
  if (in.local_peer_filter) request.peer_filter = in.local_peer_filter;
  add_body(request, in);
  // Redirect bodies are read here because a 3xx status is handed back to the caller as an ordinary
  // answer.
  auto answer = exchange(transport, request, in.max_response_bytes, false);
  if (!answer) {
    switch (answer.error().phase) {
      case Phase::too_large:
        return std::unexpected(std::string(kProviderResponseTooLarge));
      case Phase::read:
        return std::unexpected(std::string(kProviderReadFailed));
      case Phase::send:
        return std::unexpected(std::string(
            is_timeout(answer.error().error) ? kProviderTimeout : kProviderRequestFailed));
    }
  }
  return finish(*answer);
}

std::expected<ProviderHttpResponse, std::string> remote_request(
    const ProviderHttpRequest& in, std::string_view url_text, const ProviderTransport& transport) {
  auto checked = provider::validate_provider_url(url_text);
  if (!checked) return std::unexpected(checked.error());
  // Parsing starts from the text the policy check returned, not from the caller's input.
  auto current = url::parse_url(*checked);
  if (!current) return std::unexpected(std::string(kProviderUrlInvalid));
  const Origin first = origin_of(*current);
  const auto start = Clock::now();
  for (int hops = 0;; ++hops) {
    // Compared before an agent is requested, so a target with another origin is neither resolved
    // nor contacted. On the first pass it holds trivially.
    if (!(origin_of(*current) == first)) {
      return std::unexpected(std::string(kProviderRedirectOriginChanged));
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (elapsed > in.timeout) return std::unexpected(std::string(kProviderTimeout));
    auto agent = transport.agent_for(current->serialize());
    if (!agent) return std::unexpected(agent.error());

    HttpRequest request;
    agent->agent->apply(request);
    request.method = in.method;
    request.url = agent->url.serialize();
    // All hops share one time budget: with a timeout of 10 s and 4 s spent, this hop gets 6 s. The
    // floor of 1 ms covers the moment when elapsed equals the timeout, which passes the check
    // above.
    request.total_timeout = std::max(in.timeout - elapsed, std::chrono::milliseconds(1));
    request.headers.emplace_back("User-Agent", std::string(kUserAgent));
    request.headers.insert(request.headers.end(), in.extra_headers.begin(), in.extra_headers.end());
    if (agent->url.host.find("opencode") != std::string::npos) {
      request.headers.emplace_back("x-opencode-session", "lorvex-" + common::new_uuid_v4());
    }
    if (!in.credential.empty()) {
      apply_provider_credential(request.headers, in.credential, in.auth_style);
    }
    add_body(request, in);

    auto answer = exchange(transport, request, in.max_response_bytes, true);
    if (!answer) {
      switch (answer.error().phase) {
        case Phase::too_large:
          return std::unexpected(std::string(kProviderResponseTooLarge));
        case Phase::read:
          return std::unexpected(std::string(kProviderReadFailed));
        case Phase::send:
          if (is_timeout(answer.error().error)) {
            return std::unexpected(std::string(kProviderRemoteTimeout));
          }
          return std::unexpected(std::string(kProviderNetworkFailedPrefix) +
                                 answer.error().error.message);
      }
    }
    const int status = answer->head.status;
    if (status < 300 || status > 399) return finish(*answer);
    // `hops` counts the redirects already followed, so the fourth redirect answer is refused. Only
    // 307 and 308 require the method and body to be repeated unchanged, which is what the loop
    // does.
    if (hops == kMaxRedirects || (status != 307 && status != 308)) {
      return std::unexpected(std::string(kProviderRedirectBlocked));
    }
    auto location = answer->head.header("Location");
    if (!location || !visible_ascii(*location)) {
      return std::unexpected(std::string(kProviderRedirectInvalid));
    }
    // A relative Location is resolved against the URL of this hop, not that of the first one.
    auto next = resolve_location(request.url, *location);
    auto next_url = next ? url::parse_url(*next) : std::nullopt;
    if (!next_url) return std::unexpected(std::string(kProviderRedirectInvalid));
    current = std::move(next_url);
  }
}

}  // namespace

// Adds exactly one header for a credential and none for an empty one, so an unauthenticated
// request carries no empty header.
void apply_provider_credential(HeaderList& headers, std::string_view credential,
                               ProviderAuthStyle style) {
  if (credential.empty()) return;
  switch (style) {
    case ProviderAuthStyle::Bearer:
      headers.emplace_back("Authorization", "Bearer " + std::string(credential));
      break;
    case ProviderAuthStyle::GoogleApiKey:
      headers.emplace_back("x-goog-api-key", std::string(credential));
      break;
    case ProviderAuthStyle::Basic: {
      // Without a colon the whole text is the user and the password is empty.
      std::string pair(credential);
      if (pair.find(':') == std::string::npos) pair += ":";
      headers.emplace_back(
          "Authorization",
          "Basic " + helpers::base64_encode(pair, helpers::Base64Alphabet::Standard, true));
      break;
    }
    case ProviderAuthStyle::Key:
      headers.emplace_back("Authorization", "Key " + std::string(credential));
      break;
  }
}

// Turns a Location value into an absolute URL, or nothing if the base has no host or the result
// does not parse. It does not judge the target; `remote_request` does that on the next pass.
std::optional<std::string> resolve_location(std::string_view base_url, std::string_view location) {
  if (auto absolute = url::parse_url(location)) return absolute->serialize();
  auto base = url::parse_url(base_url);
  if (!base || !base->has_host()) return std::nullopt;
  std::string authority = base->scheme + "://" + base->host;
  if (base->port) authority += ":" + std::to_string(*base->port);
  std::string joined;
  if (location.starts_with("//")) {
    joined = base->scheme + ":" + std::string(location);
  } else if (location.starts_with("/")) {
    joined = authority + std::string(location);
  } else if (location.starts_with("?")) {
    joined = authority + base->path + std::string(location);
  } else if (location.empty() || location.starts_with("#")) {
    joined =
        authority + base->path + (base->query ? "?" + *base->query : "") + std::string(location);
  } else {
    // Keeps the path up to its last slash: with the base path /v1/old, the location new gives
    // /v1/new.
    std::string dir = base->path.substr(0, base->path.rfind('/') + 1);
    joined = authority + dir + std::string(location);
  }
  auto parsed = url::parse_url(joined);
  if (!parsed) return std::nullopt;
  return parsed->serialize();
}

ProviderTransport default_provider_transport() {
  return ProviderTransport{[](std::string_view url) { return provider_http_agent(url); },
                           send_streaming};
}

std::expected<ProviderHttpResponse, std::string> provider_request(
    const ProviderHttpRequest& request) {
  // Built on the first call and shared by later ones; the language makes this initialization
  // thread-safe.
  static const ProviderTransport transport = default_provider_transport();
  return provider_request(request, transport);
}

std::expected<ProviderHttpResponse, std::string> provider_request(
    const ProviderHttpRequest& request, const ProviderTransport& transport) {
  // The size is checked before the URL is looked at, so the limit holds for both paths.
  if (request.body && request.body->size() > kProviderMaxRequestBytes) {
    return std::unexpected(std::string(kProviderRequestTooLarge));
  }
  const std::string_view url_text = helpers::trim_white_space(request.url);
  // This decision separates the two rule sets: the local path permits plain http and does not go
  // through `agent_for`, while the remote path applies the URL policy.
  if (is_private_host(url_text)) return local_request(request, url_text, transport);
  return remote_request(request, url_text, transport);
}

}  // namespace lorvex::http
