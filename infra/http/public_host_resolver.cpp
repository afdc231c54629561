// The page fetcher's resolver. Invariant: the promise is owned by the look-up thread once it has
// started, so a caller that drops its future never leaves the thread without a place to put its
// answer, and the thread never outlives its own copies of the host and the resolver.
#include "infra/http/public_host_resolver.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "core/provider/url_policy.h"

namespace lorvex::http {

PublicAddresses lookup_public_addresses(const std::string& host, const HostResolver& resolver,
                                        const AddressRule& admit) {
  using Kind = AddressLookupError::Kind;
  auto resolved = resolver(host, 0);
  if (!resolved) {
    return std::unexpected(AddressLookupError{Kind::resolver_failed, std::move(resolved.error())});
  }
  if (resolved->empty()) {
    return std::unexpected(AddressLookupError{Kind::no_address, "no address for host"});
  }
  std::vector<helpers::IpAddress> out;
  for (const auto& ip : *resolved) {
    if (admit(ip)) out.push_back(ip);
  }
  if (out.empty()) {
    return std::unexpected(AddressLookupError{Kind::non_public, "address is not public"});
  }
  return out;
}

std::future<PublicAddresses> resolve_public_host(std::string_view host, HostResolver resolver,
                                                 AddressRule admit) {
  auto promise = std::make_shared<std::promise<PublicAddresses>>();
  std::future<PublicAddresses> answer = promise->get_future();
  try {
    std::thread([promise, name = std::string(host), resolver = std::move(resolver),
                 admit = std::move(admit)] {
      ::pthread_setname_np(::pthread_self(), "lorvex-dns");
      promise->set_value(lookup_public_addresses(name, resolver, admit));
    }).detach();
  } catch (const std::system_error& e) {
    promise->set_value(std::unexpected(
        AddressLookupError{AddressLookupError::Kind::resolver_failed, std::string(e.what())}));
  }
  return answer;
}

}  // namespace lorvex::http
