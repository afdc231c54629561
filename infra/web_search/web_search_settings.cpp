/*
 * Reports the stored web search settings as JSON, picks the platform's search model and tries out
 * a provider with a live search. For the status, each keyed provider's secret is read and reduced
 * to a yes or no, so no key text reaches the JSON. The model choice filters a fetched catalogue
 * and then either looks up the configured id or takes a sole candidate. The connection test goes
 * through build_web_search_provider, the same builder a real search uses, and turns failures into
 * an error code in its result. The three tasks keep no state between calls.
 */
#include "infra/web_search/web_search_settings.h"

#include <chrono>

#include "core/helpers/unicode_text.h"
#include "infra/platform_client/platform_catalog.h"

namespace lorvex::web_search {

using nlohmann::json;

namespace {

// An unset value becomes an explicit null, so the key stays in the record; both branches build a
// json because the conditional needs one common type.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

bool not_blank(const std::optional<std::string>& v) {
  return v && !helpers::trim_white_space(*v).empty();
}

}  // namespace

// Must give the same names as the overload taking a provider kind, which the search reads keys by:
// "exa" becomes "websearch-exa" in both. The word itself is not checked.
std::string web_search_key_account(std::string_view provider) {
  return "websearch-" + std::string(provider);
}

bool probe_web_search_key(const common::SecretReader& secrets, std::string_view provider) {
  auto read = secrets.read_secret(common::kProviderSecretService, web_search_key_account(provider));
  // Two layers: the outer result tells whether the read worked, the inner one whether a secret is
  // stored at all.
  if (!read || !*read) return false;
  const bool present = !helpers::trim_white_space(**read).empty();
  // Overwrites the key text before its memory is released. The blank check has to come first,
  // since afterwards the text holds only zero bytes.
  std::fill((*read)->begin(), (*read)->end(), '\0');
  return present;
}

std::optional<std::string> effective_search_proxy(const config::GlobalConfig& config) {
  // Blanks only decide whether a value counts; the text itself is returned untrimmed, for display
  // as it was entered.
  if (not_blank(config.network.proxy)) return config.network.proxy;
  if (not_blank(config.web_search.serper_proxy)) return config.web_search.serper_proxy;
  return std::nullopt;
}

json web_search_status_json(const config::GlobalConfig& config, const common::SecretReader& secrets,
                            bool platform_connected) {
  const auto& ws = config.web_search;
  json out = json::object();
  out["enabled"] = ws.enabled;
  out["provider"] = text_or_null(ws.provider);
  out["hasBochaKey"] = probe_web_search_key(secrets, "bocha");
  out["hasSerperKey"] = probe_web_search_key(secrets, "serper");
  out["hasDeepseekKey"] = probe_web_search_key(secrets, "deepseek");
  out["hasExaKey"] = probe_web_search_key(secrets, "exa");
  out["serperProxy"] = text_or_null(ws.serper_proxy);
  if (auto proxy = effective_search_proxy(config)) out["networkProxy"] = *proxy;
  out["fetchOpen"] = ws.fetch_open;
  out["crawlWindowMinutes"] = ws.crawl_window_minutes;
  out["platformConnected"] = platform_connected;
  out["platformCatalogId"] = text_or_null(ws.platform_catalog_id);
  out["platformConsent"] = text_or_null(ws.platform_consent);
  return out;
}

std::expected<platform_client::AccountCatalogItem, CatalogChoiceError>
select_web_search_catalog_item(const platform_client::PlatformClient& session,
                               const std::optional<std::string>& configured_id) {
  auto items = platform_client::fetch_platform_catalog(session, true);
  if (!items) {
    // Passes on the platform's code and retry flag, which keeps a failed request apart from the
    // cases below, where the default error asks for a selection.
    return std::unexpected(CatalogChoiceError{CatalogChoiceError::Kind::request_failed,
                                              items.error().code, items.error().retryable});
  }
  std::vector<platform_client::AccountCatalogItem> kept;
  for (auto& item : *items)
    if (item.operation == "web_search") kept.push_back(std::move(item));
  // Checked before the configured id: with no search item in the catalogue, even a configured id
  // ends in selection_required.
  if (kept.empty()) return std::unexpected(CatalogChoiceError{});
  if (configured_id && !helpers::trim_white_space(*configured_id).empty()) {
    // Looks the id up through the session instead of scanning `kept`, because an alias would not
    // match an item's own id there.
    auto found = platform_client::find_catalog_item(session, "web_search",
                                                    helpers::trim_white_space(*configured_id));
    if (!found) return std::unexpected(CatalogChoiceError{});
    return std::move(*found);
  }
  // With two or more candidates and no configured id nothing is guessed; the user has to select
  // one.
  if (kept.size() != 1) return std::unexpected(CatalogChoiceError{});
  return std::move(kept.front());
}

std::optional<WebProviderKind> web_provider_kind_of(std::string_view word) {
  if (word == "bocha") return WebProviderKind::bocha;
  if (word == "serper") return WebProviderKind::serper;
  if (word == "deepseek") return WebProviderKind::deepseek;
  if (word == "exa") return WebProviderKind::exa;
  if (word == "platform") return WebProviderKind::platform;
  return std::nullopt;
}

json test_web_search_provider(WebProviderKind kind, const SearchEnvironment& env,
                              const config::WebSearchConfig& config) {
  // Every failure has the same shape: no latency, even when the search ran for a while before
  // failing.
  auto failed = [](WebSearchError error) {
    json out = json::object();
    out["ok"] = false;
    out["latencyMs"] = nullptr;
    out["errorCode"] = std::string(web_search_error_code(error));
    return out;
  };
  auto provider = build_web_search_provider(kind, env, config);
  if (!provider) return failed(provider.error().kind);
  // The clock starts after the provider is built, so reading the key and setting up the client do
  // not count as latency.
  const auto start = std::chrono::steady_clock::now();
  auto outcome = (*provider)->search("Lorvex", 1);
  if (!outcome) return failed(outcome.error().kind);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Releases the provider once the time has been taken, so its teardown is not measured either.
  provider->reset();
  json out = json::object();
  out["ok"] = true;
  // Negative values are raised to 0 before the unsigned cast, which would otherwise make them
  // enormous.
  out["latencyMs"] = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
  out["errorCode"] = nullptr;
  return out;
}

}  // namespace lorvex::web_search
