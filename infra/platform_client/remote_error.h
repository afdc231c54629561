// The failure value of every remote wiki, editor and template call, and how a platform answer
// maps to it: the platform's business code first (when it is one the table knows), else the HTTP
// status. The values and their order are fixed; each value's text is its name.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace lorvex::platform_client {

enum class RemoteErrorCode : std::uint8_t {
  INVALID_INPUT,
  ACCOUNT_NOT_CONNECTED,
  CREDENTIAL_EXPIRED,
  ACCOUNT_IDENTITY_CHANGED,
  CREDENTIAL_STORE_UNAVAILABLE,
  NETWORK_UNAVAILABLE,
  PERMISSION_DENIED,
  RESOURCE_NOT_FOUND_OR_FORBIDDEN,
  CONFIRMATION_REQUIRED,
  IDEMPOTENCY_CONFLICT,
  PROCESSING,
  INTEGRITY_FAILURE,
  LOCAL_STORAGE_FAILURE,
  REMOTE_FAILURE,
  REMOTE_TARGET_GONE,
  REQUEST_TOO_LARGE,
  AI_UNAVAILABLE,
  AI_CREDIT_EXCEEDED,
  AI_OUTPUT_INVALID,
  EDITOR_STREAM_REPLAYED,
  STREAM_INTERRUPTED,
  URL_IMPORT_FAILED,
  SHARE_APPROVAL_REQUIRED,
  SHARE_CHANNEL_UNAVAILABLE,
  PUBLISHING_BLOCKED,
  SHARE_PUBLISH_REJECTED,
  SHARE_IN_FLIGHT,
  SHARE_COVER_REQUIRED,
  SHARE_TITLE_TOO_LONG,
  SHARE_COVER_EXISTS,
  COVER_INVALID,
};

std::string_view remote_error_name(RemoteErrorCode code);

// The business code of a listed value (10496 ... 16062), else the status table: 401 expired
// credential, 402 credit, 403 denied, 404 not found, 409 conflict, 413 too large, 429 and
// 502-504 network, anything else a remote failure.
RemoteErrorCode remote_error_from_answer(int status, std::optional<std::int64_t> code);

// The member `code` of a JSON object when it is an integer that fits a signed 64-bit value (a
// number written with a fraction or an exponent, or a larger one, does not count).
std::optional<std::int64_t> envelope_code(const nlohmann::json& value);

}  // namespace lorvex::platform_client
