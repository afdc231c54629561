// The web search service a chat turn searches through (its implementation, over the keyed
// providers or the platform, belongs to the crawler and web search code), and the reasons a
// search fails, with their stored codes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "core/chat/web_snippet.h"

namespace lorvex::web_search {

enum class WebSearchError : std::uint8_t {
  disabled = 0,
  key_not_configured = 1,
  credential_store = 2,
  invalid_proxy = 3,
  timeout = 4,
  network = 5,
  unauthorized = 6,
  rate_limited = 7,
  server_error = 8,
  bad_response = 9,
  login_required = 10,
  platform_unavailable = 11,
  quota_exceeded = 12,
};

// "disabled", "key_not_configured", ... "quota_exceeded".
std::string_view web_search_error_code(WebSearchError error);

class WebSearchService {
 public:
  virtual ~WebSearchService() = default;
  // Blocks until the results (in the service's order) or the failure; `locale` is "zh-CN" or
  // "en-US". Safe to call from any thread.
  virtual std::expected<std::vector<chat::WebSnippet>, WebSearchError> search(
      std::string_view query, std::string_view locale) const = 0;
};

using SharedWebSearchService = std::shared_ptr<const WebSearchService>;

}  // namespace lorvex::web_search
