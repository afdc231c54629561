// The platform's HMAC request signature, the check of the platform's server address, and the
// header-value tests of credential headers. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorvex::platform_client {

// Lower-case hex HMAC-SHA256, keyed by the secret, of "METHOD&path&timestamp&nonce&body hash":
// the method upper-cased (ASCII), the path without its query, and the body hash empty for GET,
// HEAD and DELETE, else the hex SHA-256 of the body (of zero bytes when there is none).
std::string sign_platform_request(std::string_view method, std::string_view path,
                                  std::string_view timestamp, std::string_view nonce,
                                  std::string_view body, std::string_view secret);

// The shared loopback test (`provider::is_loopback_host_name`): "localhost" (any case, trailing
// dots ignored) or a loopback address literal, 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104 (brackets
// allowed).
bool is_loopback_host(std::string_view host);

// The server address as requests use it: an https URL (http only on a loopback host) without
// user information, query or fragment and with the path "/", serialised without its trailing
// "/". None for anything else.
std::optional<std::string> normalize_platform_endpoint(std::string_view text);

// Every byte visible ASCII (0x20-0x7E) or a tab.
bool is_visible_header_value(std::string_view value);
// No control byte: nothing below 0x20 but the tab, and no 0x7F.
bool has_no_control_bytes(std::string_view value);

// The path of a request path text up to, not including, its first "?".
std::string_view path_without_query(std::string_view path);

}  // namespace lorvex::platform_client
