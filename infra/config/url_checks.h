// The URL checks the single-key setter applies to proxy and MCP endpoint settings. URLs are
// parsed by the WHATWG rules (core/url), so a host is judged the way a request would reach it.
#pragma once

#include <string_view>

namespace lorvex::config {

// A proxy URL: scheme http, https or socks5, a host, and no user name, password, query or
// fragment.
bool parse_proxy_url(std::string_view text);

// An MCP endpoint: trimmed of white space, then an https URL with a host, or an http URL whose
// host is local or private by `provider::is_local_host_name` ("localhost", a name ending in
// ".local", ".lan" or ".home.arpa", or an address the shared address rule calls loopback or local
// network). Every other scheme is refused.
bool is_http_url(std::string_view text);

}  // namespace lorvex::config
