// The one search entry of the application: it reads a copy of the `web_search` settings,
// chooses the configured service (or the interface language's default), reads that service's
// key from the credential store, and runs the query, answering with normalised results or a
// named failure kind.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"
#include "infra/web_search/search_results.h"
#include "infra/web_search/web_search_service.h"

namespace lorvex::web_search {

// What a search needs beyond the settings: the credential store and the proxy that the network
// settings currently impose (none: the search settings' own proxy applies).
struct SearchEnvironment {
  std::shared_ptr<const common::SecretReader> secrets;
  std::function<std::optional<std::string>()> current_proxy;  // absent: the network settings
};

// The provider object of `kind`: for the keyed services the trimmed key ("credential_store",
// "key_not_configured"), the proxy (never for bocha; "invalid_proxy") and the cached HTTP
// client; for the platform the connected session ("login_required") and the catalogue id
// ("platform_unavailable"). Does not look at `enabled`.
std::expected<std::unique_ptr<WebSearchProvider>, WebSearchFailure> build_web_search_provider(
    WebProviderKind kind, const SearchEnvironment& env, const config::WebSearchConfig& config);

// The search: "disabled" when off; the configured provider when its name is one of the five
// (exact), else the locale's default; the provider built; the query collapsed and cut to 400
// characters; an empty query answers an empty response without a request.
WebSearchOutcome search_web(const config::WebSearchConfig& config, const SearchEnvironment& env,
                            std::string_view query, std::string_view locale);

// The shared search callable the chat services hold: an immutable settings copy and the
// credential store. Safe to call from several threads at once.
class WebSearcher final : public WebSearchService {
 public:
  WebSearcher(config::WebSearchConfig config, SearchEnvironment env)
      : config_(std::move(config)), env_(std::move(env)) {}

  WebSearchOutcome run(std::string_view query, std::string_view locale) const {
    return search_web(config_, env_, query, locale);
  }
  std::expected<std::vector<chat::WebSnippet>, WebSearchError> search(
      std::string_view query, std::string_view locale) const override;

  const config::WebSearchConfig& config() const { return config_; }

 private:
  config::WebSearchConfig config_;
  SearchEnvironment env_;
};

}  // namespace lorvex::web_search
