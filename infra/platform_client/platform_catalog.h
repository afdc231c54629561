// The platform model catalogue on the client side: fetched from the platform, read strictly,
// cached on the shared platform client, and looked up by operation and catalogue id.
//
// The cache lives and dies with its client and is guarded by the client's catalogue mutex, which
// is held only to test, copy or replace the cache, never during a request. Every result handed
// out is a copy. A failed fetch never touches the cache, and a stale cache is never used in place
// of a failed refresh.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "infra/platform_client/platform_client.h"

namespace lorvex::platform_client {

inline constexpr std::string_view kPlatformCatalogPath = "/api/v1/lorvex/platform/catalog";
inline constexpr std::chrono::seconds kCatalogFreshness{30};

// The items: from the cache whatever its age when `force_refresh` is off and a cache exists;
// otherwise fetched (GET, the platform call's 401 renewal included) and cached. A body that breaks
// the reading rules is "PLATFORM_RESPONSE_INVALID" (no status, not retryable).
std::expected<std::vector<AccountCatalogItem>, PlatformCallError> fetch_platform_catalog(
    const PlatformClient& client, bool force_refresh);

// The first item of that operation and catalogue id (byte-exact), from a cache younger than 30
// whole seconds, else from a fresh fetch. None when nothing matches; aliases are not followed.
std::expected<std::optional<AccountCatalogItem>, PlatformCallError> cached_platform_catalog(
    const PlatformClient& client, std::string_view operation, std::string_view catalog_id);

// The item of that operation under the id, following aliases of the same operation for at most
// five hops; reads the cache only (none before the first fetch, for a miss, a cycle or a longer
// chain).
std::optional<AccountCatalogItem> find_catalog_item(const PlatformClient& client,
                                                    std::string_view operation,
                                                    std::string_view catalog_id);

}  // namespace lorvex::platform_client
