// Push failures as desktop errors; see push_error_map.h.
#include "gui/agent/push_error_map.h"

#include "gui/app_log.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

namespace error = i18n::keys::backend::error;
namespace next = i18n::keys::backend::next;

// Errors built here are not retryable unless the caller says so; in this mapping only the
// collaboration failure does.
CommandError fixed(std::string_view code, std::string_view key, std::string_view next_key,
                   bool retryable = false) {
  return command_error(code, key, next_key, retryable);
}

}  // namespace

CommandError map_push_error(const PushFailure& failure) {
  using Form = PushFailure::Form;
  switch (failure.form) {
    case Form::storage:
      // If the storage form arrives without its error, a substitute vault error takes its place,
      // so the mapping still yields an answer instead of reading an empty optional.
      return map_vault_error(failure.storage.value_or(vault::VaultError::invalid_operation(
          "PUSH_STORAGE_FAILED", "push storage failure without its error")));
    case Form::remote:
      // This code and the plan limit return before the log line below, so only the remaining
      // remote codes are logged.
      if (failure.remote == chat::RemoteErrorCode::RemoteTargetGone) {
        return fixed("REMOTE_TARGET_GONE", error::remote_push_target_gone_05d817d92e,
                     next::remote_push_target_gone_33d08b58b2);
      }
      if (failure.remote == chat::RemoteErrorCode::PlanLimitReached) {
        return fixed("PLAN_LIMIT_REACHED", "backend.error.plan_limit_reached",
                     "backend.next.plan_limit_reached");
      }
      (void)append_failure_log("push", chat::remote_error_code_word(failure.remote));
      // The answer is the same for every remaining remote code; which one it was can be read only
      // from the log line.
      return fixed("COLLABORATION_ERROR", error::collaboration_error_e040aa6094,
                   next::collaboration_error_a21af0bd61, true);
    case Form::no_version:
      return fixed("NO_VERSION", error::no_version_b79f9f5bff, next::no_version_fc24702404);
    case Form::version_integrity_failed:
      return fixed("VERSION_INTEGRITY_FAILED", error::version_integrity_failed_3671a4907a,
                   next::version_integrity_failed_0ff590012e);
    case Form::confirmation_required:
      return fixed("USER_CONFIRMATION_REQUIRED", error::user_confirmation_required_d9c7df9600,
                   next::user_confirmation_required_30c8b7d386);
    case Form::target_invalid:
      return fixed("TARGET_INVALID", error::target_invalid_967ae0bad9,
                   next::target_invalid_d26927a340);
    case Form::remote_conflict:
      return fixed("REMOTE_CONFLICT", error::remote_conflict_214b93f01c,
                   next::remote_conflict_a4e0fd92aa);
    case Form::serialization:
      return fixed("SERIALIZATION_ERROR", error::serialization_error_2d7ec30a56,
                   next::serialization_error_a2577bae3c);
  }
  // The switch has no default and each named form returns inside it. This line answers a form
  // value outside the enumerators with the retryable collaboration error, without a log line.
  return fixed("COLLABORATION_ERROR", error::collaboration_error_e040aa6094,
               next::collaboration_error_a21af0bd61, true);
}

}  // namespace lorvex::gui
