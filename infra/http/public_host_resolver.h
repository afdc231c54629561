// Name look-up for the web page fetcher: a host is resolved on a short-lived thread of its own,
// named "lorvex-dns", so no caller blocks on the system resolver, and only public addresses are
// handed back, so a page is never fetched from the user's own machine or network.
//
// The request then connects only to the addresses handed back (pin them with `address_pin`), so a
// name cannot point elsewhere between the check and the connection.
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

// Why a look-up gave no address to connect to. `non_public` is the refusal callers recognise (the
// page tool reports it as "ssrf_blocked"); its message is "address is not public".
struct AddressLookupError {
  enum class Kind { resolver_failed, no_address, non_public };
  Kind kind = Kind::resolver_failed;
  std::string message;  // the resolver's text, "no address for host" or "address is not public"
};

using PublicAddresses = std::expected<std::vector<helpers::IpAddress>, AddressLookupError>;

// Which addresses a look-up hands back; the public ones unless a caller (a test reaching its own
// loopback server) says otherwise.
using AddressRule = std::function<bool(const helpers::IpAddress&)>;

// Resolves the host with `resolver` and keeps the addresses that `admit` allows, in the
// resolver's order: the resolver's failure, "no address for host" when it gives none,
// `non_public` when none is allowed.
PublicAddresses lookup_public_addresses(const std::string& host, const HostResolver& resolver,
                                        const AddressRule& admit = helpers::is_public_address);

// Starts the look-up on a new "lorvex-dns" thread and returns its answer to come. When the
// thread cannot be started the answer is ready at once with that failure.
std::future<PublicAddresses> resolve_public_host(std::string_view host,
                                                 HostResolver resolver = system_resolve_host,
                                                 AddressRule admit = helpers::is_public_address);

}  // namespace lorvex::http
