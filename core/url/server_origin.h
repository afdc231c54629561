// The origin of the platform server an account connects to: an absolute https URL, or an http
// URL whose host is this machine ("localhost" in any case, 127.x.y.z or ::1); no user name or
// password, no query, no fragment and no path beyond "/". The normalised form (lower-case scheme
// and host, default port dropped, no trailing "/") is the text an account session keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorvex::url {

std::optional<std::string> validate_server_origin(std::string_view text);

}  // namespace lorvex::url
