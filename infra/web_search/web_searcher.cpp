// The search entry: provider choice, key reading and the query cut.
#include "infra/web_search/web_searcher.h"

#include <algorithm>

#include "core/helpers/unicode_text.h"
#include "infra/http/provider_agent.h"
#include "infra/platform_client/platform_session.h"
#include "infra/web_search/platform_search.h"
#include "infra/web_search/search_adapters.h"

namespace lorvex::web_search {
namespace {

// The proxy of the keyed services: the network settings' when they impose one, else the search
// settings' own when not blank.
std::optional<std::string> search_proxy(const SearchEnvironment& env,
                                        const config::WebSearchConfig& config) {
  // A callable in the environment replaces the process-wide lookup completely: if it returns
  // nothing or blanks, the next source is the search settings, not http::effective_proxy.
  std::optional<std::string> current =
      env.current_proxy ? env.current_proxy() : http::effective_proxy();
  if (current && !helpers::trim_white_space(*current).empty()) {
    // Returns an owned copy, as a view into `current` would dangle once this function ends.
    return std::string(helpers::trim_white_space(*current));
  }
  if (config.serper_proxy && !helpers::trim_white_space(*config.serper_proxy).empty()) {
    return std::string(helpers::trim_white_space(*config.serper_proxy));
  }
  return std::nullopt;
}

void wipe(std::string& s) {
  // clear() only resets the length and would leave the characters in the buffer, so they are
  // overwritten first.
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

std::expected<std::unique_ptr<WebSearchProvider>, WebSearchFailure> build_web_search_provider(
    WebProviderKind kind, const SearchEnvironment& env, const config::WebSearchConfig& config) {
  // Handled before the secret reader is checked, since the platform needs a session and not a key;
  // it works with no reader set. The session is tested before the catalogue id, so a signed-out
  // user gets login_required even when no id is configured.
  if (kind == WebProviderKind::platform) {
    auto session = platform_client::current_platform_session();
    if (!session) return std::unexpected(search_failure(WebSearchError::login_required));
    const std::string_view catalog = config.platform_catalog_id
                                         ? helpers::trim_white_space(*config.platform_catalog_id)
                                         : std::string_view();
    if (catalog.empty())
      return std::unexpected(search_failure(WebSearchError::platform_unavailable));
    // Keeps the limit between one second and one day, so the signed cast below cannot overflow: 0
    // becomes 1 and 100000 becomes 86400.
    const std::uint64_t secs = std::clamp<std::uint64_t>(config.timeout_secs, 1, 86400);
    return std::make_unique<PlatformSearchProvider>(
        std::string(catalog), std::chrono::seconds(static_cast<std::int64_t>(secs)),
        std::move(session));
  }
  if (!env.secrets) return std::unexpected(search_failure(WebSearchError::credential_store));
  const auto account = web_search_key_account(kind);
  // The account always has a value here: the platform has already returned and each other kind has
  // a name.
  auto stored = env.secrets->read_secret(common::kProviderSecretService, *account);
  // A failed read and a missing key are told apart: the first reports credential_store, the second
  // key_not_configured.
  if (!stored) return std::unexpected(search_failure(WebSearchError::credential_store));
  if (!*stored) return std::unexpected(search_failure(WebSearchError::key_not_configured));
  // The trimmed copy must be made before the stored text is wiped. It also means that Bocha and
  // Serper, whose openers leave keys unchanged, receive a trimmed key on this path.
  std::string key(helpers::trim_white_space(**stored));
  wipe(**stored);
  if (key.empty()) return std::unexpected(search_failure(WebSearchError::key_not_configured));

  // The starting error is only a filler; each path below assigns `client`, so it is never
  // reported.
  std::expected<WebSearchClient, WebSearchError> client = std::unexpected(WebSearchError::network);
  if (kind == WebProviderKind::bocha) {
    client = bocha_client(std::move(key), config.timeout_secs);
  } else {
    // The string has to live as long as `proxy_view`, which merely points into it while the opener
    // runs.
    const std::optional<std::string> proxy = search_proxy(env, config);
    std::optional<std::string_view> proxy_view;
    if (proxy) proxy_view = *proxy;
    switch (kind) {
      case WebProviderKind::serper:
        client = serper_client(std::move(key), proxy_view, config.timeout_secs);
        break;
      case WebProviderKind::deepseek:
        client = deepseek_client(std::move(key), proxy_view, config.timeout_secs);
        break;
      // Only exa is left at this point, as platform returned early and bocha took the other
      // branch. A new kind needs its own case, or it would be opened as exa.
      default:
        client = exa_client(std::move(key), proxy_view, config.timeout_secs);
        break;
    }
  }
  wipe(key);
  if (!client) return std::unexpected(search_failure(client.error()));
  return std::make_unique<KeyedSearchProvider>(kind, std::move(*client));
}

WebSearchOutcome search_web(const config::WebSearchConfig& config, const SearchEnvironment& env,
                            std::string_view query, std::string_view locale) {
  if (!config.enabled) return std::unexpected(search_failure(WebSearchError::disabled));
  std::optional<WebProviderKind> kind;
  // An unknown provider word parses to nothing and is treated like an unset one: the locale then
  // decides.
  if (config.provider) kind = parse_provider_kind(*config.provider);
  if (!kind) kind = default_web_search_provider(locale);
  // Built before the query is looked at, so a missing key or a bad proxy is reported even for a
  // blank query.
  auto provider = build_web_search_provider(*kind, env, config);
  if (!provider) return std::unexpected(provider.error());
  std::string q = collapse_and_cut_text(query, 400);
  // A query with nothing left after collapsing counts as a success with no results, and no request
  // is sent.
  if (q.empty()) return WebSearchResponse{std::string(provider_kind_name(*kind)), "", {}};
  return (*provider)->search(q, config.max_results);
}

std::expected<std::vector<chat::WebSnippet>, WebSearchError> WebSearcher::search(
    std::string_view query, std::string_view locale) const {
  // Only the kind of a failure is passed on; any further detail in it ends here.
  auto outcome = run(query, locale);
  if (!outcome) return std::unexpected(outcome.error().kind);
  return to_web_snippets(outcome->results);
}

}  // namespace lorvex::web_search
