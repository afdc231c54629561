// The platform's execution record of one relayed request, keyed by the request id the client
// sent (for chat, the attempt id), and its reader. Callers consult it to tell a finished request
// from one still running or of unknown outcome; image, video and speech jobs read records that
// arrive inside other answers with the parser alone.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/platform_client/platform_client.h"

namespace lorvex::platform_client {

inline constexpr std::string_view kPlatformExecutionsPath = "/api/v1/lorvex/platform/executions/";

// Each member is read under its camelCase or its snake_case name; every member may be missing.
struct ExecutionView {
  std::string request_id;
  std::string execution_state;
  std::string billing_state;
  std::string delivery_state;
  bool usage_present = false;
  std::optional<std::string> result_ref;
  std::vector<std::string> result_refs;
  std::optional<std::string> prepared_error;
  std::optional<std::string> error_code;
  bool review_required = false;
  bool settle_pending = false;
  std::shared_ptr<const nlohmann::json> result;  // kept as received; null when absent
};

// One JSON value: an object (or the array of the twelve values in member order). A member given
// twice under either name fails with a message naming its snake_case name.
std::expected<ExecutionView, std::string> parse_execution_view(std::string_view text);

// GET <executions path><request id>?operation=<operation> (both inserted unescaped) through the
// platform call (401 renewal included). An answer that is no execution record is
// "PLATFORM_RESPONSE_INVALID" (no status, not retryable).
std::expected<ExecutionView, PlatformCallError> fetch_execution_view(const PlatformClient& client,
                                                                     std::string_view request_id,
                                                                     std::string_view operation);

// Submits a platform job: POST the compact JSON body to `path` (one renewal after a 401) and read
// the answer as the job's first execution record, else "PLATFORM_RESPONSE_INVALID".
std::expected<ExecutionView, PlatformCallError> post_platform_execution(
    const PlatformClient& client, std::string_view path, const nlohmann::json& body);

}  // namespace lorvex::platform_client
