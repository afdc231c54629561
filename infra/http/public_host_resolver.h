// Name look-up for the web page fetcher: a host is resolved on a short-lived thread of its own,
// named "lorvex-dns", so no caller blocks on the system resolver, and only public addresses are
// handed back, so a page is never fetched from the user's own machine or network.
//
// Each look-up owns one thread and one shared slot; the thread is detached and ends after it has
// stored its answer, also when nobody waits for it any more. Nothing limits the time of a look-up
// here: the fetcher's connect limit bounds how long it waits.
#pragma once

#include <expected>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "core/helpers/ip_address.h"
#include "infra/http/provider_agent.h"

namespace lorvex::http {

using PublicAddresses = std::expected<std::vector<helpers::IpAddress>, std::string>;

// Resolves the host with `resolver` and keeps only the public addresses, in the resolver's
// order; "no address for host" when none is left, the resolver's failure text when it fails.
PublicAddresses lookup_public_addresses(const std::string& host, const HostResolver& resolver);

// Starts the look-up on a new "lorvex-dns" thread and returns its answer to come. When the
// thread cannot be started the answer is ready at once with that failure.
std::future<PublicAddresses> resolve_public_host(std::string_view host,
                                                 HostResolver resolver = system_resolve_host);

}  // namespace lorvex::http
