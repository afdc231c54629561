// Where image and video requests of a built-in media provider go, and whether an endpoint that
// the user configured belongs to that provider.
//
// A provider's endpoint is fixed (one https address on its public API host), a workspace address
// (the user's workspace id in front of the provider's host suffix) or a local engine's address.
// A configured endpoint is accepted only in a shape that cannot carry the provider's key to
// another host: a public fixed endpoint must be the default address itself, a public workspace
// endpoint an https address on the provider's suffix without user information, query or
// fragment; a local or private address (a proxy on the user's machine or network) must end with
// the provider's path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorvex::media {

enum class MediaEndpointForm { fixed, workspace, local };

struct MediaEndpoint {
  MediaEndpointForm form = MediaEndpointForm::fixed;
  // fixed and local: the default address; workspace: its template with "{WorkspaceId}".
  std::string_view default_address;
  // fixed and workspace: the path the address carries (empty: the host's root).
  std::string_view path;
  // workspace: the host suffix a workspace host ends with (beginning with ".").
  std::string_view host_suffix;
};

// The address requests go to, or none when the configured endpoint does not belong to the
// provider. The configured text is trimmed and loses its trailing "/" first.
std::optional<std::string> image_generation_endpoint(const MediaEndpoint& endpoint,
                                                     std::optional<std::string_view> configured);

}  // namespace lorvex::media
