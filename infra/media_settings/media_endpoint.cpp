// The endpoint check of the media providers; see media_endpoint.h.
#include "infra/media_settings/media_endpoint.h"

#include "core/helpers/unicode_text.h"
#include "core/url/url.h"
#include "infra/http/provider_agent.h"

namespace lorvex::media {
namespace {

// An empty query or fragment still counts if the parser reports one, since presence is tested and
// not content.
bool carries_extras(const url::Url& u) {
  return !u.username.empty() || !u.password.empty() || u.query || u.fragment;
}

// "/compatible-mode/v1/images/generations" has the image prefix "/compatible-mode/v1": a path
// that ends in "/images/" followed by one last segment.
std::optional<std::string_view> image_prefix(std::string_view path) {
  const std::size_t at = path.rfind("/images/");
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the 8 characters of "/images/". The rest must be one non-empty segment, so a path ending
  // in "/images/" or "/images/a/b" has no prefix.
  const std::string_view last = path.substr(at + 8);
  if (last.empty() || last.find('/') != std::string_view::npos) return std::nullopt;
  return path.substr(0, at);
}

}  // namespace

std::optional<std::string> image_generation_endpoint(const MediaEndpoint& endpoint,
                                                     std::optional<std::string_view> configured) {
  // An absent address and a blank one are treated alike, and so is one made only of slashes.
  std::string_view e = helpers::trim_white_space(configured.value_or(std::string_view()));
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  // Only a fixed provider can do without a configured address; a workspace default still holds its
  // "{WorkspaceId}" marker, and a local engine must be named explicitly.
  if (e.empty()) {
    if (endpoint.form == MediaEndpointForm::fixed) return std::string(endpoint.default_address);
    return std::nullopt;
  }
  const bool private_host = http::is_private_host(e);
  // A local engine may use https anywhere but plain http only on a private host, and its path is
  // left open.
  if (endpoint.form == MediaEndpointForm::local) {
    auto u = url::parse_url(e);
    if (!u || !(u->scheme == "https" || (u->scheme == "http" && private_host)) || !u->has_host() ||
        u->host.empty() || carries_extras(*u)) {
      return std::nullopt;
    }
    return std::string(e);
  }
  // Comes before the fixed and workspace rules, so a proxy need not match the default address or
  // the provider's suffix.
  if (private_host) {
    if (e.ends_with(endpoint.path)) return std::string(e);
    return std::nullopt;
  }
  if (endpoint.form == MediaEndpointForm::fixed) {
    if (e == endpoint.default_address) return std::string(e);
    return std::nullopt;
  }
  auto u = url::parse_url(e);
  if (!u || !u->has_host() || u->scheme != "https" || carries_extras(*u)) return std::nullopt;
  const std::string_view host = u->host;
  // The host must be longer than the suffix: one equal to it would have no workspace id in front.
  if (host.size() <= endpoint.host_suffix.size() || !host.ends_with(endpoint.host_suffix)) {
    return std::nullopt;
  }
  if (u->path == endpoint.path) return std::string(e);
  // A base address is completed: one whose path is "/compatible-mode/v1" gets
  // "/images/generations" appended when the provider's path is
  // "/compatible-mode/v1/images/generations".
  if (auto prefix = image_prefix(endpoint.path); prefix && u->path == *prefix) {
    return std::string(e) + "/images/generations";
  }
  return std::nullopt;
}

}  // namespace lorvex::media
