// Testing a stored provider configuration: one small, real request of the provider's kind (an
// embedding of "hello", a rerank of "hello" against "hello" twice, a routing question, or a chat
// message "hi"), read into a `ProviderTestResult` (a message key with parameters, the HTTP status
// it describes, passed or not). When the request cannot be sent at all, a plain GET of the
// endpoint tells whether the server is reachable.
//
// The key is sent only as the bearer credential of these requests to the configured endpoint;
// it is never part of a result, an error text or a log line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/embedding/rerank_platform.h"
#include "infra/providers/provider_record.h"

namespace lorvex::connectivity {

struct ProviderTestResult {
  std::vector<std::pair<std::string, std::string>> params;
  std::string message_key;
  std::optional<std::uint16_t> status_code;
  bool passed = false;
  bool operator==(const ProviderTestResult&) const = default;
};

std::expected<ProviderTestResult, std::string> test_provider_connection(
    const providers::ProviderRecord& provider, std::string_view endpoint, std::string_view key);

// A platform model needs no key: the connected account must exist, the account catalogue must be
// fetchable afresh, and it must offer the model. The fetch is the platform client's catalogue
// fetch unless a test supplies its own.
std::expected<ProviderTestResult, std::string> test_platform_rerank(
    std::string_view model, const embedding::PlatformCatalogFetcher& fetch_catalog);
std::expected<ProviderTestResult, std::string> test_platform_embedding(
    std::string_view model, std::uint64_t expected_dimensions,
    const embedding::PlatformCatalogFetcher& fetch_catalog);

// A GET of the endpoint with the key: reachable (2xx, 400, 405), the failed probe otherwise, or
// the request's error text.
std::expected<ProviderTestResult, std::string> http_probe(std::string_view endpoint,
                                                          std::string_view key);

ProviderTestResult http_probe_failed_result(std::uint16_t status);

// The service's own error message (the "message" member of its "error" object, else the
// top-level "message"), trimmed, 1 to 200 bytes.
std::optional<std::string> error_detail_from_body(std::string_view body);

}  // namespace lorvex::connectivity
