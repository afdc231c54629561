// The mapping of platform answers to remote error values; constant tables, no state.
#include "infra/platform_client/remote_error.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace lorvex::platform_client {
namespace {

using R = RemoteErrorCode;

// Turns an HTTP status and an optional business code into one RemoteErrorCode. envelope_code takes
// the number out of a parsed JSON answer, and remote_error_from_answer looks it up in this table,
// falling back to the status switch when there is no number or no match. The functions keep no
// state and report an unusable code as an empty optional, so a malformed envelope still ends in a
// status-based value.
constexpr std::pair<std::int64_t, RemoteErrorCode> kBusinessCodes[] = {
    {10496, R::CredentialExpired},
    {10497, R::CredentialExpired},
    {10498, R::CredentialExpired},
    {10502, R::CredentialExpired},
    {10506, R::CredentialExpired},
    {10501, R::PermissionDenied},
    {10503, R::PermissionDenied},
    {16017, R::PermissionDenied},
    {10504, R::InvalidInput},
    {10505, R::InvalidInput},
    {11015, R::InvalidInput},
    {16004, R::InvalidInput},
    {16008, R::InvalidInput},
    {16000, R::RequestTooLarge},
    {16001, R::IdempotencyConflict},
    {16005, R::IdempotencyConflict},
    {16002, R::ResourceNotFoundOrForbidden},
    {16003, R::ResourceNotFoundOrForbidden},
    {16021, R::PublishingBlocked},
    {16029, R::AccountIdentityChanged},
    {16030, R::RemoteTargetGone},
    {16031, R::AiUnavailable},
    {16032, R::AiCreditExceeded},
    {16034, R::AiCreditExceeded},
    {16033, R::AiOutputInvalid},
    {16035, R::EditorStreamReplayed},
    {16036, R::UrlImportFailed},
    {16055, R::ShareApprovalRequired},
    {16056, R::ShareChannelUnavailable},
    {16057, R::SharePublishRejected},
    {16058, R::ShareInFlight},
    {16059, R::ShareCoverRequired},
    {16060, R::ShareTitleTooLong},
    {16061, R::ShareCoverExists},
    {16062, R::CoverInvalid},
};

RemoteErrorCode remote_error_from_status(int status) {
  switch (status) {
    case 401:
      return R::CredentialExpired;
    case 402:
      return R::AiCreditExceeded;
    case 403:
      return R::PermissionDenied;
    case 404:
      return R::ResourceNotFoundOrForbidden;
    case 409:
      return R::IdempotencyConflict;
    case 413:
      return R::RequestTooLarge;
    // Rate limiting and gateway failures share the value used for an unreachable network, so
    // callers cannot tell a 429 from a 503.
    case 429:
    case 502:
    case 503:
    case 504:
      return R::NetworkUnavailable;
    default:
      return R::RemoteFailure;
  }
}

}  // namespace

RemoteErrorCode remote_error_from_answer(int status, std::optional<std::int64_t> code) {
  // A listed code wins over the status: 403 with 16058 gives ShareInFlight, while 403 with an
  // unlisted 19999 gives PermissionDenied.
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
  // is_number_integer is also true for unsigned values, so they are excluded here and
  // range-checked below; otherwise a huge one would wrap in the conversion.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // 9223372036854775807 passes, 9223372036854775808 yields no code.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

}  // namespace lorvex::platform_client
