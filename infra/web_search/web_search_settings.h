// The web search settings as the settings page sees them: the status record (switch, provider,
// which provider keys are stored, proxies, page fetching, crawl window, the platform search
// state), the choice of the platform search model from the account's catalogue, and the
// connection test of one provider (one small timed search).
//
// Provider keys live in the credential store under "websearch-<provider>"; the status only says
// whether one is stored, never what it is.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"
#include "infra/platform_client/platform_client.h"
#include "infra/web_search/web_searcher.h"

namespace lorvex::web_search {

// "websearch-" followed by the provider word.
std::string web_search_key_account(std::string_view provider);

// Whether a non-blank key is stored for the provider; any failure reads as not stored.
bool probe_web_search_key(const common::SecretReader& secrets, std::string_view provider);

// `network.proxy` when not blank, else `web_search.serper_proxy` when not blank, as stored.
std::optional<std::string> effective_search_proxy(const config::GlobalConfig& config);

// The status record, keys in the page's order; `networkProxy` is left out when there is none.
nlohmann::json web_search_status_json(const config::GlobalConfig& config,
                                      const common::SecretReader& secrets, bool platform_connected);

// Why no platform search model could be chosen.
struct CatalogChoiceError {
  enum class Kind : std::uint8_t { selection_required, request_failed };
  Kind kind = Kind::selection_required;
  std::string code;  // request_failed: the platform failure's own code
  bool retryable = false;
};

// The platform's current catalogue (refreshed), its "web_search" items; the configured id when
// given and not blank (looked up with aliases), else the only item.
std::expected<platform_client::AccountCatalogItem, CatalogChoiceError>
select_web_search_catalog_item(const platform_client::PlatformClient& session,
                               const std::optional<std::string>& configured_id);

// The provider word of a test ("bocha", "serper", "deepseek", "exa", "platform"), exact.
std::optional<WebProviderKind> web_provider_kind_of(std::string_view word);

// {ok, latencyMs, errorCode}: builds the provider from the stored settings and key and searches
// "Lorvex" for one result.
nlohmann::json test_web_search_provider(WebProviderKind kind, const SearchEnvironment& env,
                                        const config::WebSearchConfig& config);

}  // namespace lorvex::web_search
