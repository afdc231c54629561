// Catalogue fetch, freshness and lookups.
#include "infra/platform_client/platform_catalog.h"

#include <mutex>

namespace lorvex::platform_client {
namespace {

constexpr int kMaxCatalogIdsSearched = 6;  // the given id and five alias hops

}  // namespace

std::expected<std::vector<AccountCatalogItem>, PlatformCallError> fetch_platform_catalog(
    const PlatformClient& client, bool force_refresh) {
  if (!force_refresh) {
    std::lock_guard lock(client.catalog_mutex);
    // The copy is made before the lock is released, and the lock ends with this block, so the
    // request below runs without it. Calls that overlap may each fetch; the last to finish sets
    // the cache.
    if (client.catalog) return client.catalog->items;
  }
  auto answer = platform_json_call(client, "GET", kPlatformCatalogPath, {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto body = read_catalog_body(answer->body);
  if (!body) {
    return std::unexpected(PlatformCallError{"PLATFORM_RESPONSE_INVALID", std::nullopt, false});
  }
  // The copy must come before the next line, which moves the items into the cache entry.
  std::vector<AccountCatalogItem> copy = body->items;
  // The clock is read after the answer has arrived, so the age does not include the time the
  // request took.
  CatalogCache fresh{std::move(body->items), std::move(body->aliases), client.now()};
  {
    std::lock_guard lock(client.catalog_mutex);
    client.catalog = std::move(fresh);
  }
  return copy;
}

std::expected<std::optional<AccountCatalogItem>, PlatformCallError> cached_platform_catalog(
    const PlatformClient& client, std::string_view operation, std::string_view catalog_id) {
  // Stays true when there is no cache yet. The age is worked out under the lock, which is then
  // released because fetch_platform_catalog takes the same mutex.
  bool refresh = true;
  {
    std::lock_guard lock(client.catalog_mutex);
    if (client.catalog) {
      const auto now = client.now();
      // A clock reading earlier than the fetch counts as fresh.
      refresh = now > client.catalog->fetched_at &&
                std::chrono::duration_cast<std::chrono::seconds>(
                    now - client.catalog->fetched_at) >= kCatalogFreshness;
    }
  }
  auto items = fetch_platform_catalog(client, refresh);
  if (!items) return std::unexpected(std::move(items.error()));
  // `items` is this call's own copy, so the match can be moved out without touching the cache.
  for (AccountCatalogItem& item : *items) {
    if (item.operation == operation && item.catalog_id == catalog_id) return std::move(item);
  }
  return std::optional<AccountCatalogItem>();
}

std::optional<AccountCatalogItem> find_catalog_item(const PlatformClient& client,
                                                    std::string_view operation,
                                                    std::string_view catalog_id) {
  // Held for the whole walk, since `next` points into the cached aliases.
  std::lock_guard lock(client.catalog_mutex);
  if (!client.catalog) return std::nullopt;
  std::string current(catalog_id);
  for (int searched = 0; searched < kMaxCatalogIdsSearched; ++searched) {
    // Items are searched before aliases, so an id that has its own item is never redirected.
    for (const AccountCatalogItem& item : client.catalog->items) {
      if (item.operation == operation && item.catalog_id == current) return item;
    }
    const CatalogAlias* next = nullptr;
    for (const CatalogAlias& alias : client.catalog->aliases) {
      if (alias.operation == operation && alias.from == current) {
        next = &alias;
        // The first matching alias decides; later ones for the same id are not tried if it leads
        // nowhere.
        break;
      }
    }
    if (next == nullptr) return std::nullopt;
    current = next->to;
  }
  // Reached after six ids without a match, which is also how a cycle ends: p, q, p, q, p, q.
  return std::nullopt;
}

}  // namespace lorvex::platform_client
