// The platform's media failures; see the header.
#include "infra/media_settings/platform_media_error.h"

#include <utility>

namespace lorvex::media {

namespace pc = platform_client;

// The error is taken by value so that the last return can move its code string into the message
// instead of copying it.
PlatformMediaFailure map_platform_media_error(pc::PlatformCallError error) {
  using Kind = MediaGenErrorKind;
  // The classification goes first, so the code comparisons below see just what it calls `other`.
  // PLATFORM_HTTP_402 with status 402 counts as exhausted credit here and never reaches the final
  // return as a raw code.
  switch (pc::classify_platform_outcome(error)) {
    case pc::PlatformOutcome::in_progress:
    case pc::PlatformOutcome::already_completed:
      return {Kind::Failed, "in_progress"};
    case pc::PlatformOutcome::unknown_outcome:
      return {Kind::Failed, "unknown_outcome"};
    case pc::PlatformOutcome::credit_exhausted:
      return {Kind::Failed, "credit_exhausted"};
    case pc::PlatformOutcome::result_expired:
      return {Kind::Failed, "result_expired"};
    case pc::PlatformOutcome::unsupported_operation:
      return {Kind::UnsupportedModel, {}};
    case pc::PlatformOutcome::other:
      break;
  }
  // A reference, not a copy: every comparison has to come before the move below empties the
  // string.
  const std::string& code = error.code;
  if (code == "PLATFORM_READ_FAILED" || code == "PLATFORM_NETWORK_FAILED") {
    return {Kind::Failed, "network"};
  }
  if (code == "PLATFORM_LOGIN_REQUIRED" || code == "PLATFORM_CREDENTIAL_MISSING") {
    return {Kind::Unauthorized, {}};
  }
  if (code == "PLATFORM_RESULT_MISMATCH") return {Kind::Failed, "result_mismatch"};
  return {Kind::Failed, std::move(error.code)};
}

}  // namespace lorvex::media
