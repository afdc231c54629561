// See remote_account_error.h.
#include "gui/remote_account_error.h"

#include "infra/i18n/message_keys.h"

namespace lorvex::gui {

// Turns the failure code of a remote call into the error a command answers with. The account,
// permission and network cases return directly with fixed codes and texts; remote_failure leaves
// the switch and takes the code and texts the caller supplied. The last argument of command_error
// is the retryable flag.
CommandError remote_account_error(RemoteErrorCode code, const RemoteErrorFallback& fallback) {
  switch (code) {
    case RemoteErrorCode::account_not_connected:
      return command_error("ACCOUNT_NOT_CONNECTED",
                           i18n::keys::backend::error::account_not_connected_a2ac70d984,
                           i18n::keys::backend::next::account_not_connected_161004d12a, false);
    case RemoteErrorCode::credential_expired:
      return command_error("CREDENTIAL_EXPIRED", "backend.error.credential_expired",
                           "backend.next.credential_expired", false);
    case RemoteErrorCode::account_identity_changed:
      // Its own code, the expired-credential texts.
      return command_error("ACCOUNT_IDENTITY_CHANGED", "backend.error.credential_expired",
                           "backend.next.credential_expired", false);
    // The one fixed case marked retryable: the same call can succeed once the network is back,
    // while the others fail again until the account or its rights change.
    case RemoteErrorCode::network_unavailable:
      return command_error("NETWORK_UNAVAILABLE",
                           i18n::keys::backend::error::network_unavailable_156c4a73d3,
                           i18n::keys::backend::next::network_unavailable_6ef1152bc4, true);
    case RemoteErrorCode::permission_denied:
      return command_error("PERMISSION_DENIED", "backend.error.permission_denied",
                           "backend.next.permission_denied", false);
    // Listed by name instead of under a default label, so compilers that check enum switches can
    // report a new code that has no case. Such a code would end at the fallback below.
    case RemoteErrorCode::remote_failure:
      break;
  }
  return command_error(fallback.code, fallback.message_key, fallback.next_step_key, true);
}

}  // namespace lorvex::gui
