// The four keyed search services (Bocha, Serper, DeepSeek's search tool, Exa): one JSON POST
// each with the user's key, the reply checked and every entry of its result list normalised.
// They differ in the request members, the key header, where the list lies in the reply, which
// reply members feed title, snippet, site and date, and how the result count is bounded.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "infra/web_search/search_results.h"
#include "infra/web_search/web_search_client.h"

namespace lorvex::web_search {

// Largest reply body read; a longer one is cut there (and then fails to parse).
inline constexpr std::uint64_t kSearchReplyMaxBytes = 2097152;

// The key header, or "unauthorized" when the value holds a control byte (below 32 except tab,
// or 127) that cannot travel in a header.
std::expected<std::pair<std::string, std::string>, WebSearchFailure> make_auth_header(
    std::string_view name, std::string_view value);

// POSTs the JSON body with the header and "Content-Type: application/json"; the 2xx body (cut at
// 2 MiB), or the failure: no reply "timeout"/"network", 401/403 "unauthorized", 429
// "rate_limited", 5xx "server_error", any other status "bad_response" (status carried).
std::expected<std::string, WebSearchFailure> post_search_json(
    const WebSearchHttpClient& http, std::string_view endpoint,
    const std::pair<std::string, std::string>& header, const nlohmann::json& body);

std::optional<WebSearchResult> map_bocha_result(const nlohmann::json& entry);
std::optional<WebSearchResult> map_serper_result(const nlohmann::json& entry);
std::optional<WebSearchResult> map_deepseek_result(const nlohmann::json& entry);
std::optional<WebSearchResult> map_exa_result(const nlohmann::json& entry);

WebSearchOutcome search_bocha(const WebSearchClient& client, std::string_view query,
                              std::uint64_t max_results);
WebSearchOutcome search_serper(const WebSearchClient& client, std::string_view query,
                               std::uint64_t max_results);
WebSearchOutcome search_deepseek(const WebSearchClient& client, std::string_view query,
                                 std::uint64_t max_results);
WebSearchOutcome search_exa(const WebSearchClient& client, std::string_view query,
                            std::uint64_t max_results);

// A keyed service as a provider object: its kind and its client record.
class KeyedSearchProvider final : public WebSearchProvider {
 public:
  KeyedSearchProvider(WebProviderKind kind, WebSearchClient client)
      : kind_(kind), client_(std::move(client)) {}
  ~KeyedSearchProvider() override;
  WebProviderKind kind() const override { return kind_; }
  WebSearchOutcome search(std::string_view query, std::uint64_t max_results) const override;
  const WebSearchClient& client() const { return client_; }

 private:
  WebProviderKind kind_;
  WebSearchClient client_;
};

}  // namespace lorvex::web_search
