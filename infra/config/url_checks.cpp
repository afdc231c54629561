// URL checks over the shared WHATWG parser.
#include "infra/config/url_checks.h"

#include "core/provider/url_policy.h"
#include "core/url/url.h"
#include "infra/config/value_text.h"

namespace lorvex::config {
namespace {

// A URL can parse and still name no host, so both None and Empty count as missing.
bool has_real_host(const url::Url& u) {
  return u.host_kind != url::HostKind::None && u.host_kind != url::HostKind::Empty;
}

bool is_local_host(const url::Url& u) {
  return has_real_host(u) && provider::is_local_host_name(u.host);
}

}  // namespace

bool parse_proxy_url(std::string_view text) {
  auto u = url::parse_url(text);
  if (!u) return false;
  if (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5") return false;
  return has_real_host(*u) && u->username.empty() && u->password.empty() && !u->query &&
         !u->fragment;
}

bool is_http_url(std::string_view text) {
  auto u = url::parse_url(trim_unicode_whitespace(text));
  if (!u || !has_real_host(*u)) return false;
  if (u->scheme == "https") return true;
  if (u->scheme == "http") return is_local_host(*u);
  return false;
}

}  // namespace lorvex::config
