// Signature and address checks; no state.
#include "infra/platform_client/platform_signature.h"

#include <algorithm>

#include "core/base/hex.h"
#include "core/base/sha256.h"
#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "core/url/url.h"

namespace lorvex::platform_client {

// The string to sign ends with "&" when the body is left out: "get", "/p", "1", "n" gives
// "GET&/p&1&n&" whatever body was passed.
std::string sign_platform_request(std::string_view method, std::string_view path,
                                  std::string_view timestamp, std::string_view nonce,
                                  std::string_view body, std::string_view secret) {
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const bool bodiless = upper == "GET" || upper == "HEAD" || upper == "DELETE";
  std::string to_sign = upper;
  to_sign += '&';
  to_sign += path;
  to_sign += '&';
  to_sign += timestamp;
  to_sign += '&';
  to_sign += nonce;
  to_sign += '&';
  if (!bodiless) to_sign += base::sha256_hex(body);
  return base::to_hex(base::hmac_sha256(secret, to_sign));
}

bool is_loopback_host(std::string_view host) { return provider::is_loopback_host_name(host); }

std::optional<std::string> normalize_platform_endpoint(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed) return std::nullopt;
  if (!parsed->has_host() || parsed->host.empty()) return std::nullopt;
  if (!(parsed->scheme == "https" ||
        (parsed->scheme == "http" && is_loopback_host(parsed->host)))) {
    return std::nullopt;
  }
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment ||
      parsed->path != "/") {
    return std::nullopt;
  }
  std::string out = parsed->serialize();
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// Stricter than `has_no_control_bytes`: bytes from 0x80 up, and so all non-ASCII UTF-8 text, fail
// here. An empty value passes.
bool is_visible_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || b == '\t';
  });
}

bool has_no_control_bytes(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, the UTF-8 byte 0xE4 would compare as -28 and fail the 0x20 test; the
    // cast makes it 228, which passes.
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 || b == '\t') && b != 0x7F;
  });
}

std::string_view path_without_query(std::string_view path) {
  // Without a "?", find gives npos and substr keeps the whole text. The result is a view into the
  // caller's text and must not outlive it.
  return path.substr(0, path.find('?'));
}

}  // namespace lorvex::platform_client
