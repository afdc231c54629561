// The desktop error of a failed push execution (the stored push of a document to the remote
// wiki), the same wherever a push fails: a storage error goes through the vault error mapping, a
// remote refusal by its code (a gone target and a plan limit have their own errors, every other
// remote code is logged and answered as a collaboration failure), and the six other forms have
// fixed errors.
#pragma once

#include <optional>

#include "core/chat/enumeration_words.h"
#include "gui/command_error.h"
#include "infra/vault/vault_error.h"

namespace lorvex::gui {

struct PushFailure {
  enum class Form : std::uint8_t {
    storage,
    remote,
    no_version,
    version_integrity_failed,
    confirmation_required,
    target_invalid,
    remote_conflict,
    serialization,
  };
  Form form = Form::storage;
  std::optional<vault::VaultError> storage;                             // for `storage`
  chat::RemoteErrorCode remote = chat::RemoteErrorCode::RemoteFailure;  // for `remote`
};

// Writes one failure line to the log for a remote code without an error of its own.
CommandError map_push_error(const PushFailure& failure);

}  // namespace lorvex::gui
