// Web search run on the maker's platform for the connected account: the search starts as a
// platform execution, is polled every 250 ms until it ends or the provider's time is up, and its
// result document (inline, or downloaded and acknowledged) is decoded into sources that go
// through the same normalisation as every other service's results.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/platform_client/platform_client.h"
#include "infra/web_search/search_results.h"

namespace lorvex::web_search {

inline constexpr std::string_view kPlatformWebSearchPath = "/api/v1/lorvex/platform/search/web";
inline constexpr std::string_view kPlatformWebSearchOperation = "web_search";

// One source of the platform's result document.
struct PlatformSource {
  std::string title;
  std::string url;
  std::string snippet;
  std::optional<std::string> site;
  std::optional<std::string> published_at;
};

// The result document: {"sources": [...]} (other members ignored, none gives no source) or an
// array holding at most that one list; each source an object (title, url, snippet strings; site
// or siteName, published_at or publishedAt string or null) or an array of up to five values in
// that order. A wrong type, a member given twice or a sixth value fails with a short text.
std::expected<std::vector<PlatformSource>, std::string> decode_platform_sources(
    const nlohmann::json& value);
// The same over the document's text, where members given twice are seen.
std::expected<std::vector<PlatformSource>, std::string> decode_platform_sources_text(
    std::string_view text);

// The failure kind of a platform call that failed before an execution record was read.
WebSearchFailure map_platform_error(std::string_view code, std::optional<std::uint16_t> status);

// The failure kind of an execution that ended "failed" or "cancelled" with this code.
WebSearchError classify_platform_execution_code(std::optional<std::string_view> code);

class PlatformSearchProvider final : public WebSearchProvider {
 public:
  PlatformSearchProvider(std::string catalog_id, std::chrono::milliseconds timeout,
                         platform_client::SharedPlatformClient session)
      : catalog_id_(std::move(catalog_id)), timeout_(timeout), session_(std::move(session)) {}
  WebProviderKind kind() const override { return WebProviderKind::platform; }
  WebSearchOutcome search(std::string_view query, std::uint64_t max_results) const override;

  const std::string& catalog_id() const { return catalog_id_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::string catalog_id_;
  std::chrono::milliseconds timeout_;
  platform_client::SharedPlatformClient session_;
};

// The platform provider's search.
WebSearchOutcome run_platform_web_search(const PlatformSearchProvider& provider,
                                         const platform_client::PlatformClient& session,
                                         std::string_view query, std::uint64_t max_results);

}  // namespace lorvex::web_search
