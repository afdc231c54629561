// Shared provider transport rules of the media jobs; see media_http.h.
#include "infra/media_gen/media_http.h"

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/url/url.h"
#include "infra/http/provider_agent.h"
#include "infra/media_gen/json_members.h"

namespace lorvex::media {
namespace {

using nlohmann::json;

using detail::member;
using detail::string_member;

VideoGenError video_error(MediaGenErrorKind kind, std::string message = {}) {
  return VideoGenError{kind, std::move(message)};
}

struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view text) {
  auto u = url::parse_url(helpers::trim_white_space(text));
  if (!u || !u->has_host() || u->host.empty()) return std::nullopt;
  return Origin{u->scheme, u->host, u->port_or_default()};
}

// Finds a refused key from the body alone, because such a reply may carry a status other than 401
// or 403, for instance a 400 whose error details give the reason API_KEY_INVALID.
bool api_key_invalid(const json& body) {
  const json* error = member(body, "error");
  if (!error || !error->is_object()) return false;
  if (const std::string* status = string_member(*error, "status");
      status && *status == "UNAUTHENTICATED") {
    return true;
  }
  const json* details = member(*error, "details");
  if (!details || !details->is_array()) return false;
  // Entries may have mixed shapes: string_member gives null for one that is no object or has no
  // string reason, and the scan moves on.
  for (const json& d : *details) {
    if (const std::string* reason = string_member(d, "reason");
        reason && *reason == "API_KEY_INVALID") {
      return true;
    }
  }
  return false;
}

}  // namespace

VideoGenError video_failed(std::string detail) {
  return video_error(MediaGenErrorKind::Failed, std::move(detail));
}
VideoGenError video_response_invalid() { return video_failed("VIDEO_RESPONSE_INVALID"); }
VideoGenError video_output_unrecognized() { return video_failed("VIDEO_OUTPUT_UNRECOGNIZED"); }

// Trimming comes before the cut, so leading blanks do not use up the 400. The cut counts
// characters, not bytes, so a multi-byte character is not split.
std::string provider_text(std::string_view text) {
  return std::string(base::utf8_prefix_chars(helpers::trim_white_space(text), 400));
}

// An array stands for its first element, so [{"error":...}] reads like the bare object. The result
// can still be a number or a string; callers test for an object or go through member, which does.
std::optional<json> parse_error_body(std::string_view body) {
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  if (parsed.is_array()) {
    if (parsed.empty()) return std::nullopt;
    return parsed.front();
  }
  return parsed;
}

// Takes the first candidate that is not blank: error.message, then the top-level members in the
// order listed below.
std::string provider_error_message(std::string_view body) {
  if (auto parsed = parse_error_body(body); parsed && parsed->is_object()) {
    // These pointers lead into `parsed` and may be null, so they are good only inside this block,
    // and provider_text copies the chosen text out.
    std::vector<const std::string*> candidates;
    if (const json* error = member(*parsed, "error"); error && error->is_object()) {
      candidates.push_back(string_member(*error, "message"));
    }
    // "error" is tried again here for replies that hold it as a plain string; when it is an
    // object, string_member gives null and it is skipped.
    for (std::string_view name : {"errors", "detail", "error", "status_detail"}) {
      candidates.push_back(string_member(*parsed, name));
    }
    for (const std::string* c : candidates) {
      if (!c) continue;
      std::string_view t = helpers::trim_white_space(*c);
      if (!t.empty()) return provider_text(t);
    }
  }
  // Reached for a body that is not JSON and also for JSON without a usable message, so {"x":1} is
  // returned as written.
  return provider_text(base::utf8_lossy(body));
}

// Codes are compared without hyphens, underscores or case, and a word may stand anywhere in them:
// "Content-Policy" becomes "contentpolicy" and matches.
bool is_moderation_code(std::string_view code) {
  std::string stripped;
  for (char c : code) {
    if (c != '-' && c != '_') stripped.push_back(c);
  }
  const std::string lower = helpers::unicode_lower(stripped);
  for (std::string_view word :
       {"sensitive", "datainspection", "moderation", "contentpolicy", "safety"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::expected<std::string, VideoGenError> check_job_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 200;
  // The test is per byte, so both bytes of an accented letter fall outside the ranges and the id
  // is refused, as is one holding '/', '?' or '%'.
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         helpers::is_ascii_digit(c) || c == '-' || c == '.' || c == '_';
    if (!allowed) ok = false;
  }
  if (!ok) return std::unexpected(video_failed("VIDEO_ID_INVALID"));
  return std::string(id);
}

// Success means a 2xx status and a body that parses as JSON. The other replies become
// Unauthorized, Blocked or Failed, tested in that order.
std::expected<json, VideoGenError> call_provider_json(const ProviderCallOptions& options,
                                                      std::string_view method, std::string_view url,
                                                      const json* body) {
  http::ProviderHttpRequest request;
  request.timeout = options.timeout;
  request.method = std::string(method);
  request.url = std::string(url);
  request.credential = options.api_key;
  request.auth_style = options.auth;
  request.extra_headers = options.extra_headers;
  request.max_response_bytes = kMaxJsonReplyBytes;
  if (body) {
    // dump throws when a string in the body is not valid UTF-8; catching it here turns that into
    // an error value before a request goes out.
    try {
      request.body = body->dump();
    } catch (const json::exception&) {
      return std::unexpected(video_failed("VIDEO_REQUEST_INVALID"));
    }
  }
  auto reply = http::provider_request(request);
  if (!reply) return std::unexpected(video_failed(reply.error()));
  if (reply->status >= 200 && reply->status <= 299) {
    // With exceptions off, a parse failure comes back as a discarded value. An empty body counts
    // as one, so a 204 ends as VIDEO_RESPONSE_INVALID.
    json parsed = json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected(video_response_invalid());
    return parsed;
  }
  std::string message = provider_error_message(reply->body);
  const auto parsed = parse_error_body(reply->body);
  // Key refusals are tested before moderation codes, so a 403 that also carries a moderation code
  // is Unauthorized and keeps its message.
  if (reply->status == 401 || reply->status == 403 || (parsed && api_key_invalid(*parsed))) {
    return std::unexpected(video_error(MediaGenErrorKind::Unauthorized, std::move(message)));
  }
  std::string code;
  if (parsed) {
    const json* error = member(*parsed, "error");
    // A code that is not a string, such as 429, counts as absent here, and the top-level code is
    // tried instead.
    if (const std::string* c = error ? string_member(*error, "code") : nullptr) {
      code = *c;
    } else if (const std::string* top = string_member(*parsed, "code")) {
      code = *top;
    }
  }
  if (is_moderation_code(code)) return std::unexpected(video_error(MediaGenErrorKind::Blocked));
  return std::unexpected(video_failed(std::move(message)));
}

std::expected<std::string, VideoGenError> check_poll_url(std::string_view endpoint,
                                                         std::string_view candidate,
                                                         std::string_view provider_host) {
  const auto refused = [] { return std::unexpected(video_failed("VIDEO_POLL_URL_REFUSED")); };
  auto parsed = url::parse_url(candidate);
  if (!parsed) return refused();
  // An endpoint on the user's own network is held to its own origin, so plain http passes when the
  // endpoint uses it too, and provider_host plays no part.
  if (http::is_private_host(endpoint)) {
    if (!same_origin(endpoint, candidate)) return refused();
    return std::string(candidate);
  }
  // The host must equal provider_host exactly, so a subdomain is refused. An explicit :443 is
  // still accepted, which relies on the URL parser leaving the port unset for the scheme's
  // default.
  if (parsed->scheme != "https" || !parsed->has_host() || parsed->host != provider_host ||
      parsed->port.has_value() || !parsed->username.empty()) {
    return refused();
  }
  return std::string(candidate);
}

bool same_origin(std::string_view a, std::string_view b) {
  auto oa = origin_of(a);
  auto ob = origin_of(b);
  return oa && ob && *oa == *ob;
}

bool media_url_allowed(const MediaUrlPolicy& policy, std::string_view endpoint,
                       std::string_view url_text) {
  if (policy.kind == MediaUrlPolicy::Kind::Deny) return false;
  // A file on the user's own network is fetched only for a job whose endpoint is on such a
  // network itself: a public provider's reply never points the program at a local service.
  if (http::is_private_host(url_text)) return http::is_private_host(endpoint);
  auto parsed = url::parse_url(helpers::trim_white_space(url_text));
  if (!parsed || parsed->scheme != "https") return false;
  if (!parsed->has_host() || parsed->host.empty()) return false;
  if (policy.kind == MediaUrlPolicy::Kind::AnyHttps) return true;
  // With suffix ".x.ai", "vidgen.x.ai" passes, "x.ai" is too short, and "notx.ai" fails on the
  // leading dot.
  return parsed->host.size() > policy.suffix.size() && parsed->host.ends_with(policy.suffix);
}

std::expected<GeneratedVideo, VideoGenError> download_video(
    const MediaUrlPolicy& policy, std::string_view endpoint, std::string_view url,
    const std::optional<DownloadCredentials>& credentials) {
  // The policy is checked before the request is built, so a refused URL causes no network traffic.
  if (!media_url_allowed(policy, endpoint, url)) {
    return std::unexpected(video_failed("VIDEO_URL_REFUSED"));
  }
  http::ProviderHttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.timeout = std::chrono::seconds(900);
  request.max_response_bytes = kMaxVideoBytes;
  if (credentials && same_origin(endpoint, url)) {
    request.credential = credentials->api_key;
    request.auth_style = credentials->auth;
  }
  auto reply = http::provider_request(request);
  if (!reply) {
    // Going over max_response_bytes arrives as a transport error; it gets its own kind so that
    // callers can tell it from a network failure.
    if (reply.error() == http::kProviderResponseTooLarge) {
      return std::unexpected(video_error(MediaGenErrorKind::TooLarge));
    }
    return std::unexpected(video_failed(reply.error()));
  }
  // Other 2xx statuses are refused too: a 206 would hold just part of the clip.
  if (reply->status != 200) {
    return std::unexpected(video_failed("VIDEO_DOWNLOAD_" + std::to_string(reply->status)));
  }
  return sniff_video(std::move(reply->body));
}

std::expected<GeneratedVideo, VideoGenError> sniff_video(std::string bytes) {
  const std::size_t n = bytes.size();
  // A clip of exactly kMaxVideoBytes passes. The size is tested before the format, so an oversized
  // file of unknown format is TooLarge.
  if (n > kMaxVideoBytes) return std::unexpected(video_error(MediaGenErrorKind::TooLarge));
  std::string mime;
  // Bytes 4 to 7 must read "ftyp" and bytes 8 to 11 name the brand, hence the minimum of 12. The
  // length tests come first because compare throws when its start lies past the end of the string.
  if (n >= 12 && bytes.compare(4, 4, "ftyp") == 0) {
    mime = bytes.compare(8, 4, "qt  ") == 0 ? "video/quicktime" : "video/mp4";
  } else if (n >= 4 && bytes.compare(0, 4, "\x1A\x45\xDF\xA3") == 0) {
    mime = "video/webm";
  } else {
    return std::unexpected(video_failed(n == 0 ? "VIDEO_EMPTY" : "VIDEO_FORMAT_UNKNOWN"));
  }
  return GeneratedVideo{std::move(mime), std::move(bytes)};
}

}  // namespace lorvex::media
