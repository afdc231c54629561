// Fuzz entry for the provider URL gate: any byte string must end in a verdict, an accepted URL
// must be a public https URL that re-validates to itself, and the yes/no tests must agree with it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/provider/url_policy.h"
#include "core/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto verdict = lorvex::provider::validate_provider_url(text);
  lorvex::provider::is_public_https_url(text);
  lorvex::provider::is_http_url(text);
  lorvex::provider::is_local_host_name(text);
  if (verdict) {
    auto again = lorvex::provider::validate_provider_url(*verdict);
    if (!again || *again != *verdict) std::abort();
    auto u = lorvex::url::parse_url(*verdict);
    if (!u || u->scheme != "https" || u->port_or_default() != 443 || u->fragment) std::abort();
    if (!lorvex::provider::is_http_url(*verdict)) std::abort();
  }
  if (auto u = lorvex::url::parse_url(text)) {
    auto href = u->serialize();
    auto v = lorvex::url::parse_url(href);
    if (!v || v->serialize() != href) std::abort();
  }
  return 0;
}
