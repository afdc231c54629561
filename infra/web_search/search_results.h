// The records every web search answers with, whichever service ran it: a response of
// normalised results or a failure kind with the HTTP status (or service code) behind it; the
// interface each search service implements; and the normalisation every raw result goes
// through, with the two text helpers the page fetcher shares.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/web_snippet.h"
#include "infra/web_search/web_search_client.h"
#include "infra/web_search/web_search_service.h"

namespace lorvex::web_search {

using WebProviderKind = WebSearchProviderKind;

struct WebSearchResult {
  std::string title;                        // at most 200 characters, never empty
  std::string url;                          // absolute http/https URL, serialised
  std::string snippet;                      // at most 500 characters, may be empty
  std::optional<std::string> site;          // at most 80 characters
  std::optional<std::string> published_at;  // at most 80 characters, as the service wrote it
  bool operator==(const WebSearchResult&) const = default;
};

struct WebSearchResponse {
  std::string provider;                  // the kind's name
  std::string query;                     // the query as searched
  std::vector<WebSearchResult> results;  // in the service's order, never de-duplicated
};

// A failed search: its kind and the HTTP status or numeric service code behind it (0 when the
// failure came from neither).
struct WebSearchFailure {
  WebSearchError kind = WebSearchError::network;
  std::uint16_t status = 0;
  bool operator==(const WebSearchFailure&) const = default;
};

// A failure of that kind; the status clamped to 0..65535.
WebSearchFailure search_failure(WebSearchError kind, long long status = 0);

using WebSearchOutcome = std::expected<WebSearchResponse, WebSearchFailure>;

// One search service, built for one search and dropped after it.
class WebSearchProvider {
 public:
  virtual ~WebSearchProvider() = default;
  virtual WebProviderKind kind() const = 0;
  // `query` arrives collapsed and cut by the search entry.
  virtual WebSearchOutcome search(std::string_view query, std::uint64_t max_results) const = 0;
};

// Splits at Unicode white space and control characters, drops empty pieces, joins with single
// spaces and keeps the first `max_chars` characters. Invalid UTF-8 becomes U+FFFD first.
std::string collapse_and_cut_text(std::string_view text, std::size_t max_chars);

// The host of the URL in lower case without a leading "www."; none when the text does not parse
// or has no host.
std::optional<std::string> site_name_of_url(std::string_view url_text);

// One raw result made uniform, or none when its URL is not a plain http/https URL (no user name
// or password) or when both title and snippet are empty.
std::optional<WebSearchResult> normalize_search_result(std::string_view title, std::string_view url,
                                                       std::string_view snippet,
                                                       std::optional<std::string_view> site,
                                                       std::optional<std::string_view> date);

// The results as the chat stores and shows them, numbered from 1.
std::vector<chat::WebSnippet> to_web_snippets(const std::vector<WebSearchResult>& results);

}  // namespace lorvex::web_search
