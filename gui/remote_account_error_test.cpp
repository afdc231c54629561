// The command errors of failed platform calls: account and network codes keep their own codes,
// everything else takes the caller's fallback and is retryable.
#include "gui/remote_account_error.h"

#include <gtest/gtest.h>

#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

// Runs a table with one row for each failure code through remote_account_error, always with the
// same fallback, and compares code, message key and retryable flag. The fallback's texts differ
// from those of the fixed cases, so a row that took the wrong path shows up.
TEST(RemoteAccountError, AccountCodesKeepTheirOwnAndTheRestFallBack) {
  const RemoteErrorFallback fallback{"SNAPSHOT_FAILED", "backend.error.internal",
                                     "error.general_next_step"};
  struct Case {
    RemoteErrorCode code;
    const char* result;
    std::string_view message_key;
    bool retryable;
  };
  const Case cases[] = {
      {RemoteErrorCode::account_not_connected, "ACCOUNT_NOT_CONNECTED",
       i18n::keys::backend::error::account_not_connected_a2ac70d984, false},
      {RemoteErrorCode::credential_expired, "CREDENTIAL_EXPIRED",
       "backend.error.credential_expired", false},
      {RemoteErrorCode::account_identity_changed, "ACCOUNT_IDENTITY_CHANGED",
       "backend.error.credential_expired", false},
      {RemoteErrorCode::network_unavailable, "NETWORK_UNAVAILABLE",
       i18n::keys::backend::error::network_unavailable_156c4a73d3, true},
      {RemoteErrorCode::permission_denied, "PERMISSION_DENIED", "backend.error.permission_denied",
       false},
      {RemoteErrorCode::remote_failure, "SNAPSHOT_FAILED", "backend.error.internal", true},
  };
  // The expected code is streamed into most checks to name the row that failed. The row for
  // account_identity_changed shares its message key with credential_expired, so only the code
  // tells these two apart.
  for (const Case& c : cases) {
    const CommandError e = remote_account_error(c.code, fallback);
    EXPECT_EQ(e.code, c.result);
    EXPECT_EQ(e.message_key, c.message_key) << c.result;
    EXPECT_EQ(e.retryable, c.retryable) << c.result;
    // Checks only that some text came with the error, without tying the test to its wording.
    EXPECT_FALSE(e.message.empty()) << c.result;
    EXPECT_TRUE(e.params.empty());
  }
}

}  // namespace
}  // namespace lorvex::gui
