/*
 * Turns a remote error code into what the user sees and what a script can test. The report prints
 * the code's fixed word, its message and a suggested next step on the error output, then returns
 * the exit status for the caller to pass on. The status comes from a table indexed by the code's
 * position, the next step from a switch, so a new code has to be considered in both.
 */
#include "cli/commands/collaboration_errors.h"

#include <string>

#include "cli/commands/error_texts.h"
#include "cli/output/terminal.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::cli::commands {

using chat::RemoteErrorCode;

int remote_exit_status(RemoteErrorCode code) {
  // By the code's position in its fixed order; every later code is 8.
  static constexpr int kStatus[] = {2, 5, 5, 5, 3, 5, 6, 6, 2, 8, 7, 8, 3};
  // Index 4 gives 3, while index 13 lies past the thirteen entries and gives 8. Inserting or
  // reordering codes in the enumeration shifts the statuses, so the table must be changed with it.
  const auto index = static_cast<std::size_t>(code);
  return index < std::size(kStatus) ? kStatus[index] : 8;
}

std::string_view remote_next_step_key(RemoteErrorCode code) {
  constexpr std::string_view kInspect =
      "cli.collaboration.inspect_task_local_sources_history_retained";
  constexpr std::string_view kReconnect =
      "cli.collaboration.connect_account_with_original_identity";
  constexpr std::string_view kAskAdmin =
      "cli.collaboration.ask_admin_restore_access_do_not_retry_invisible_resource";
  switch (code) {
    case RemoteErrorCode::AccountNotConnected:
    case RemoteErrorCode::CredentialExpired:
    case RemoteErrorCode::AccountIdentityChanged:
      return kReconnect;
    case RemoteErrorCode::CredentialStoreUnavailable:
      return "cli.collaboration.restore_os_secure_credential_access";
    case RemoteErrorCode::NetworkUnavailable:
      return "cli.collaboration.restore_network_resume_original_task";
    case RemoteErrorCode::PermissionDenied:
    case RemoteErrorCode::ResourceNotFoundOrForbidden:
      return kAskAdmin;
    case RemoteErrorCode::IdempotencyConflict:
      return "cli.collaboration.jobs_list_resume_existing_task";
    case RemoteErrorCode::Processing:
      return "cli.collaboration.wait_current_runner_jobs_resume";
    case RemoteErrorCode::RemoteTargetGone:
      return i18n::keys::backend::next::remote_push_target_gone_33d08b58b2;
    // Codes without a case get the general advice to inspect the task, so a newly added code still
    // yields a usable key.
    default:
      return kInspect;
  }
}

int report_remote_error(RemoteErrorCode code) {
  output::print_error_line(chat::remote_error_code_word(code));
  output::print_error_line(remote_error_message(code));
  output::print_error_line("next_step: " +
                           std::string(i18n::message_text(remote_next_step_key(code))));
  return remote_exit_status(code);
}

}  // namespace lorvex::cli::commands
