// The command error of a failed call to the maker's platform: the account and network codes
// keep their own codes and texts, every other code becomes the caller's fallback (always
// retryable).
#pragma once

#include <cstdint>
#include <string_view>

#include "gui/command_error.h"

namespace lorvex::gui {

// The failure codes of remote calls that the commands tell apart.
enum class RemoteErrorCode : std::uint8_t {
  account_not_connected,
  credential_expired,
  account_identity_changed,
  network_unavailable,
  permission_denied,
  remote_failure,  // any other failure of the remote side
};

struct RemoteErrorFallback {
  std::string_view code;
  std::string_view message_key;
  std::string_view next_step_key;
};

CommandError remote_account_error(RemoteErrorCode code, const RemoteErrorFallback& fallback);

}  // namespace lorvex::gui
