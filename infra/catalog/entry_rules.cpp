// Download rules of catalogue entries; the provider URL policy decides what counts as public.
#include "infra/catalog/entry_rules.h"

#include "core/base/hex.h"
#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "core/url/url.h"

namespace lorvex::catalog {
namespace {

// Plain range comparisons do not depend on the locale, and they exclude path separators and every
// byte outside ASCII.
bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

bool is_model_id(std::string_view id) {
  // Refusing a leading '.' also rules out "." and "..", which would name a folder other than the
  // model's own.
  if (id.empty() || id.front() == '.') return false;
  for (char c : id) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

bool is_sha256_text(std::string_view text) { return base::is_lower_hex(text, 64); }

bool is_non_blank(std::string_view text) { return !helpers::trim_white_space(text).empty(); }

bool is_download_base(std::string_view url) {
  // File names are appended as "/" + name, so a base ending in a slash would produce a double one.
  if (url.ends_with('/')) return false;
  if (!provider::validate_provider_url(url)) return false;
  const auto parsed = url::parse_url(url);
  return parsed && !parsed->query;
}

bool is_archive_url(std::string_view url) {
  if (!provider::validate_provider_url(url)) return false;
  const auto parsed = url::parse_url(url);
  if (!parsed || parsed->query) return false;
  // The suffix is tested on the parsed path, not on the whole URL; the comparison is exact, so
  // ".ZIP" fails.
  return parsed->path.size() >= 4 && parsed->path.ends_with(".zip");
}

}  // namespace lorvex::catalog
