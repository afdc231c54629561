// Result download and acknowledgement. Invariant: a file is handed out only after its digest and
// length were checked against the platform's own announcement.
#include "infra/platform_client/platform_results.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/http/http_client.h"
#include "infra/platform_client/platform_signature.h"

namespace lorvex::platform_client {
namespace {

// Fetches a result file with a POST, hands it out only when its hash and size agree with the
// answer's headers, reports its delivery, and turns titles into file names. A download builds its
// JSON body once and sends it through send_download, a second time if a 401 was followed by a
// successful renewal. Only a 2xx answer goes on to hashing and comparison, and the bytes are moved
// into the result last. The acknowledgement uses the general JSON call instead, and the file name
// function works without a client. The limit here is ten minutes for one attempt, so a resend gets
// its own.
constexpr std::chrono::milliseconds kResultDownloadTimeout{600000};

// These errors carry no HTTP status, not even the mismatch found in a 2xx answer.
PlatformCallError result_error(std::string_view code, bool retryable) {
  return PlatformCallError{std::string(code), std::nullopt, retryable};
}

// A header value that counts: visible ASCII or tabs, trimmed, not empty.
std::optional<std::string> result_header(const http::ResponseHead& head, std::string_view name) {
  for (const auto& [key, value] : head.headers) {
    // Only the received key is lower-cased, so callers must pass name in lower case. The first
    // matching header decides: if its value is unusable, a later one of the same name is not
    // tried.
    if (helpers::ascii_lower(key) != name) continue;
    if (!is_visible_header_value(value)) return std::nullopt;
    std::string_view trimmed = helpers::trim_white_space(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_announced_length(std::string_view text) {
  // from_chars does not accept a leading plus, so one is dropped: "+12" gives 12. "12a" is refused
  // because parsing stops before the end, and a number too large for 64 bits is refused through
  // ec. "-5" does parse; the caller rejects negative lengths.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::expected<http::HttpResponse, PlatformCallError> send_download(const PlatformClient& client,
                                                                   const std::string& body) {
  // Checked before the headers are built, so no credential is prepared for an address that is not
  // accepted.
  if (!normalize_platform_endpoint(client.base_endpoint)) {
    return std::unexpected(result_error("PLATFORM_ENDPOINT_INVALID", false));
  }
  // Headers are built for each attempt rather than passed in, so that the resend after a renewal
  // does not repeat the old ones.
  auto headers = platform_request(client, "POST", kPlatformResultsDownloadPath, body);
  if (!headers) return std::unexpected(std::move(headers.error()));
  http::HttpRequest request;
  request.method = "POST";
  request.url = client.base_endpoint + std::string(kPlatformResultsDownloadPath);
  request.headers = std::move(*headers);
  request.body = body;
  request.total_timeout = kResultDownloadTimeout;
  // Uses the 160 MiB result limit, far above the 4 MiB that the JSON calls allow, which is why the
  // download has its own send function.
  auto response = http::send(request, kPlatformResultMaxBytes);
  if (!response) {
    if (response.error().kind == http::HttpErrorKind::body_too_large) {
      return std::unexpected(result_error("PLATFORM_RESPONSE_TOO_LARGE", false));
    }
    // Both cases are retryable and differ in how far the exchange got: with the head received, the
    // body broke off; without it, no answer began.
    return std::unexpected(result_error(
        response.error().head_received ? "PLATFORM_READ_FAILED" : "PLATFORM_NETWORK_FAILED", true));
  }
  return std::move(*response);
}

}  // namespace

std::expected<PlatformResultFile, PlatformCallError> download_platform_result(
    const PlatformClient& client, const PlatformResultRef& ref) {
  const nlohmann::json request_body = {{"attemptId", ref.attempt_id},
                                       {"offset", 0},
                                       {"operation", ref.operation},
                                       {"resultId", ref.result_id},
                                       {"targetRequestId", ref.target_request_id}};
  std::string body;
  // dump throws when a field holds invalid UTF-8. The exception becomes a non-retryable error
  // here, before any request is sent.
  try {
    body = request_body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(result_error("PLATFORM_REQUEST_INVALID", false));
  }
  auto response = send_download(client, body);
  // This runs at most once. A failed renewal returns its own error instead of the 401, and a
  // second 401 falls through to the status check below.
  if (response && response->head.status == 401 && client.refresh_credential) {
    if (auto renewed = client.refresh_credential(); !renewed) {
      return std::unexpected(std::move(renewed.error()));
    }
    response = send_download(client, body);
  }
  if (!response) return std::unexpected(std::move(response.error()));
  const int status = response->head.status;
  if (status < 200 || status > 299) {
    return std::unexpected(response_error_code(status, response->body));
  }
  PlatformResultFile file;
  // The hash is taken over the bytes received, and must be taken before the body is moved into the
  // file.
  file.sha256 = base::sha256_hex(response->body);
  file.content_type = result_header(response->head, "content-type");
  auto announced_digest = result_header(response->head, "x-content-sha256");
  auto announced_length_text = result_header(response->head, "x-content-length");
  auto announced_length =
      announced_length_text ? parse_announced_length(*announced_length_text) : std::nullopt;
  // A missing or unreadable header counts as a mismatch. The order matters: presence is tested
  // before each dereference, and the sign before the cast, since -1 would become
  // 18446744073709551615. The computed digest is lower-case hex, so the announced one is lowered
  // before comparing.
  if (!announced_digest || helpers::ascii_lower(*announced_digest) != file.sha256 ||
      !announced_length || *announced_length < 0 ||
      static_cast<std::uint64_t>(*announced_length) != response->body.size()) {
    return std::unexpected(result_error("PLATFORM_RESULT_MISMATCH", true));
  }
  file.length = *announced_length;
  file.bytes = std::move(response->body);
  return file;
}

std::expected<void, PlatformCallError> ack_platform_result(const PlatformClient& client,
                                                           const PlatformResultRef& ref,
                                                           std::string_view delivery_id,
                                                           std::string_view sha256) {
  const nlohmann::json request_body = {
      {"attemptId", ref.attempt_id},   {"deliveryId", std::string(delivery_id)},
      {"operation", ref.operation},    {"resultId", ref.result_id},
      {"sha256", std::string(sha256)}, {"targetRequestId", ref.target_request_id}};
  std::string body;
  try {
    body = request_body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(result_error("PLATFORM_REQUEST_INVALID", false));
  }
  // No renewal is handled here because platform_json_call does that itself. The answer's content
  // is dropped, and sha256 is sent as the caller gave it.
  auto answer = platform_json_call(client, "POST", kPlatformResultsAckPath, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::string sanitize_file_name(std::string_view name, std::string_view fallback_stem,
                               std::string_view extension) {
  std::string replaced;
  replaced.reserve(name.size());
  // Replacement runs before trimming, so a leading tab becomes "_" and stays, while a leading
  // space is trimmed later. For example "Q1: a/b." turns into "Q1_ a_b." here and ends as "Q1_
  // a_b" plus the extension.
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t start = pos;
    // A successful read moves pos past the whole character, so start to pos spans its bytes. After
    // a failure pos is set by hand, which guarantees progress.
    auto cp = base::utf8_next(name, pos);
    if (!cp) {
      // An invalid byte is kept as it is; it is neither a control character nor reserved.
      replaced.push_back(name[start]);
      pos = start + 1;
      continue;
    }
    const char32_t c = *cp;
    // Covers the C0 controls, DEL and the C1 range.
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool reserved = c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
                          c == '?' || c == '\\' || c == '|';
    if (control || reserved) {
      replaced.push_back('_');
    } else {
      replaced.append(name.substr(start, pos - start));
    }
  }
  auto trim_dots_and_space = [](std::string_view s, bool front) {
    // Trimming spaces can uncover dots and the reverse, so both repeat until the length stays the
    // same: "a. ." becomes "a. ", then "a".
    for (;;) {
      const std::string_view before = s;
      s = front ? helpers::trim_white_space_start(s) : helpers::trim_white_space_end(s);
      if (front) {
        while (!s.empty() && s.front() == '.') s.remove_prefix(1);
      } else {
        while (!s.empty() && s.back() == '.') s.remove_suffix(1);
      }
      if (s.size() == before.size()) return s;
    }
  };
  // stem is a view into replaced, which must therefore stay unchanged from here on.
  std::string_view stem = trim_dots_and_space(trim_dots_and_space(replaced, true), false);
  // Keep the first 60 characters.
  std::size_t pos = 0;
  // Counts code points, not bytes, so the cut cannot split a character: 60 characters of three
  // bytes each keep 180 bytes.
  for (int count = 0; count < 60 && pos < stem.size(); ++count) {
    (void)base::utf8_next(stem, pos);  // an invalid byte counts as one character
  }
  // The cut may leave a space or dot at the end, for example after 59 letters followed by a space.
  // The front was trimmed already.
  stem = trim_dots_and_space(stem.substr(0, std::min(pos, stem.size())), false);
  // A name such as " ... " trims to nothing and takes the fallback. Fallback and extension are
  // added as given, so the extension comes without its dot.
  std::string out = stem.empty() ? std::string(fallback_stem) : std::string(stem);
  out += '.';
  out += extension;
  return out;
}

}  // namespace lorvex::platform_client
