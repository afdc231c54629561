// Remote error names and the answer mapping; constant tables, no state.
#include "infra/platform_client/remote_error.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace lorvex::platform_client {
namespace {

constexpr std::string_view kRemoteErrorNames[] = {
    "INVALID_INPUT",
    "ACCOUNT_NOT_CONNECTED",
    "CREDENTIAL_EXPIRED",
    "ACCOUNT_IDENTITY_CHANGED",
    "CREDENTIAL_STORE_UNAVAILABLE",
    "NETWORK_UNAVAILABLE",
    "PERMISSION_DENIED",
    "RESOURCE_NOT_FOUND_OR_FORBIDDEN",
    "CONFIRMATION_REQUIRED",
    "IDEMPOTENCY_CONFLICT",
    "PROCESSING",
    "INTEGRITY_FAILURE",
    "LOCAL_STORAGE_FAILURE",
    "REMOTE_FAILURE",
    "REMOTE_TARGET_GONE",
    "REQUEST_TOO_LARGE",
    "AI_UNAVAILABLE",
    "AI_CREDIT_EXCEEDED",
    "AI_OUTPUT_INVALID",
    "EDITOR_STREAM_REPLAYED",
    "STREAM_INTERRUPTED",
    "URL_IMPORT_FAILED",
    "SHARE_APPROVAL_REQUIRED",
    "SHARE_CHANNEL_UNAVAILABLE",
    "PUBLISHING_BLOCKED",
    "SHARE_PUBLISH_REJECTED",
    "SHARE_IN_FLIGHT",
    "SHARE_COVER_REQUIRED",
    "SHARE_TITLE_TOO_LONG",
    "SHARE_COVER_EXISTS",
    "COVER_INVALID",
};

using R = RemoteErrorCode;

constexpr std::pair<std::int64_t, RemoteErrorCode> kBusinessCodes[] = {
    {10496, R::CREDENTIAL_EXPIRED},
    {10497, R::CREDENTIAL_EXPIRED},
    {10498, R::CREDENTIAL_EXPIRED},
    {10502, R::CREDENTIAL_EXPIRED},
    {10506, R::CREDENTIAL_EXPIRED},
    {10501, R::PERMISSION_DENIED},
    {10503, R::PERMISSION_DENIED},
    {16017, R::PERMISSION_DENIED},
    {10504, R::INVALID_INPUT},
    {10505, R::INVALID_INPUT},
    {11015, R::INVALID_INPUT},
    {16004, R::INVALID_INPUT},
    {16008, R::INVALID_INPUT},
    {16000, R::REQUEST_TOO_LARGE},
    {16001, R::IDEMPOTENCY_CONFLICT},
    {16005, R::IDEMPOTENCY_CONFLICT},
    {16002, R::RESOURCE_NOT_FOUND_OR_FORBIDDEN},
    {16003, R::RESOURCE_NOT_FOUND_OR_FORBIDDEN},
    {16021, R::PUBLISHING_BLOCKED},
    {16029, R::ACCOUNT_IDENTITY_CHANGED},
    {16030, R::REMOTE_TARGET_GONE},
    {16031, R::AI_UNAVAILABLE},
    {16032, R::AI_CREDIT_EXCEEDED},
    {16034, R::AI_CREDIT_EXCEEDED},
    {16033, R::AI_OUTPUT_INVALID},
    {16035, R::EDITOR_STREAM_REPLAYED},
    {16036, R::URL_IMPORT_FAILED},
    {16055, R::SHARE_APPROVAL_REQUIRED},
    {16056, R::SHARE_CHANNEL_UNAVAILABLE},
    {16057, R::SHARE_PUBLISH_REJECTED},
    {16058, R::SHARE_IN_FLIGHT},
    {16059, R::SHARE_COVER_REQUIRED},
    {16060, R::SHARE_TITLE_TOO_LONG},
    {16061, R::SHARE_COVER_EXISTS},
    {16062, R::COVER_INVALID},
};

RemoteErrorCode remote_error_from_status(int status) {
  switch (status) {
    case 401:
      return R::CREDENTIAL_EXPIRED;
    case 402:
      return R::AI_CREDIT_EXCEEDED;
    case 403:
      return R::PERMISSION_DENIED;
    case 404:
      return R::RESOURCE_NOT_FOUND_OR_FORBIDDEN;
    case 409:
      return R::IDEMPOTENCY_CONFLICT;
    case 413:
      return R::REQUEST_TOO_LARGE;
    case 429:
    case 502:
    case 503:
    case 504:
      return R::NETWORK_UNAVAILABLE;
    default:
      return R::REMOTE_FAILURE;
  }
}

}  // namespace

std::string_view remote_error_name(RemoteErrorCode code) {
  return kRemoteErrorNames[static_cast<std::size_t>(code)];
}

RemoteErrorCode remote_error_from_answer(int status, std::optional<std::int64_t> code) {
  if (code) {
    for (const auto& [number, value] : kBusinessCodes) {
      if (number == *code) return value;
    }
  }
  return remote_error_from_status(status);
}

std::optional<std::int64_t> envelope_code(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("code");
  if (it == value.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

}  // namespace lorvex::platform_client
