/*
 * Runs the mapping from platform call error to media failure over a table of cases. Each case
 * supplies a code and an optional HTTP status, from which the loop builds a fresh error, and the
 * whole resulting failure, kind and message together, is compared with the wanted one. The
 * classifier is not replaced by a fake, so the cases also depend on how it reads codes and
 * statuses.
 */
#include "infra/media_settings/platform_media_error.h"

#include <gtest/gtest.h>

namespace lorvex::media {
namespace {

using Kind = MediaGenErrorKind;

TEST(PlatformMediaError, EachPlatformFailureBecomesOneMediaFailure) {
  struct Case {
    std::string code;
    std::optional<std::uint16_t> status;
    PlatformMediaFailure want;
  };
  const std::vector<Case> cases = {
      {"request.in_progress", 409, {Kind::Failed, "in_progress"}},
      {"request.already_completed", 409, {Kind::Failed, "in_progress"}},
      {"upstream.unknown_outcome", 502, {Kind::Failed, "unknown_outcome"}},
      {"credit.exhausted", 402, {Kind::Failed, "credit_exhausted"}},
      {"PLATFORM_HTTP_402", 402, {Kind::Failed, "credit_exhausted"}},
      {"result.expired", 410, {Kind::Failed, "result_expired"}},
      {"request.unsupported_operation", 400, {Kind::UnsupportedModel, ""}},
      {"PLATFORM_READ_FAILED", std::nullopt, {Kind::Failed, "network"}},
      {"PLATFORM_NETWORK_FAILED", std::nullopt, {Kind::Failed, "network"}},
      {"PLATFORM_LOGIN_REQUIRED", 401, {Kind::Unauthorized, ""}},
      {"PLATFORM_CREDENTIAL_MISSING", std::nullopt, {Kind::Unauthorized, ""}},
      {"PLATFORM_RESULT_MISMATCH", std::nullopt, {Kind::Failed, "result_mismatch"}},
      {"PLATFORM_RESPONSE_TOO_LARGE", std::nullopt, {Kind::Failed, "PLATFORM_RESPONSE_TOO_LARGE"}},
      // Codes compare byte for byte: another case is just another code.
      {"platform_login_required", 400, {Kind::Failed, "platform_login_required"}},
  };
  for (const Case& c : cases) {
    platform_client::PlatformCallError error;
    error.code = c.code;
    // A case without a status leaves this empty, as with the read and network failures, so those
    // are recognized by their code alone. The code is streamed on a mismatch to tell which row
    // failed.
    error.http_status = c.status;
    EXPECT_EQ(map_platform_media_error(error), c.want) << c.code;
  }
}

}  // namespace
}  // namespace lorvex::media
