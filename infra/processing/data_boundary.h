// Where a provider's content goes, as the confirmations name it: "local_model" (an on-device
// model without endpoint), "local_host" (a server on the user's machine or network) or
// "external_https_openai_compatible" (anything else).
//
// A host counts as local only when what it resolves to does: an address literal by its own
// scope; a name only when the local-name rule admits it ("localhost", ".local", ".lan",
// ".home.arpa") and every address it resolves to is loopback or on the local network. A name
// that cannot be resolved, or that resolves to any public address, is external, so a
// confirmation is asked for. Requests sent under a local boundary then carry a peer filter that
// admits only such addresses (`local_peer_filter`), so a name re-pointed after the check reaches
// nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/helpers/ip_address.h"
#include "infra/http/provider_agent.h"
#include "infra/providers/provider_record.h"

namespace lorvex::processing {

inline constexpr std::string_view kBoundaryLocalModel = "local_model";
inline constexpr std::string_view kBoundaryLocalHost = "local_host";
inline constexpr std::string_view kBoundaryExternal = "external_https_openai_compatible";

// True when the endpoint names a local or private host by the rule above.
bool endpoint_is_local(std::string_view endpoint,
                       const http::HostResolver& resolver = http::system_resolve_host);

// The label of a provider record.
std::string provider_data_boundary(const providers::ProviderRecord& record,
                                   const http::HostResolver& resolver = http::system_resolve_host);

// The connect-time check of a request sent under a local boundary.
bool local_peer_allowed(const helpers::IpAddress& address);

}  // namespace lorvex::processing
