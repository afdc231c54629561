// The AI cleaning tasks of a vault: the user's confirmation of one cleaning request tied to a
// processing task of type "clean", created or resumed under it, and leased by a runner.
//
// A confirmation is stored with its task as compact JSON (keys in the record's order) with the
// BLAKE3 digest of those bytes. Resuming reuses the newest active task when it was confirmed for
// the same input, provider, model and endpoint; a failed task is never resumed but cancelled and
// replaced. A task is leased for 75 seconds at a time, at most three times in its life; a runner
// that is about to wait on a provider extends its lease to cover that wait
// (`extend_clean_task_lease`), so no second runner can take the task while the answer is still
// on its way.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/processing/processing_tasks.h"

namespace lorvex::processing {

struct CleaningConfirmation {
  std::string provider;
  std::string model_version;
  std::string endpoint;
  std::string data_boundary;
  std::string subject;
  std::string confirmation_id;
  std::string confirmed_at;
  std::vector<std::string> selected_assets;
  bool operator==(const CleaningConfirmation&) const = default;
};

inline constexpr std::int64_t kCleanLeaseSeconds = 75;
inline constexpr std::int64_t kCleanMaxAttempts = 3;

std::string stored_cleaning_confirmation_json(const CleaningConfirmation& c);
// Every text member present (unknown keys ignored, `selected_assets` may be absent), no
// repeated key, nothing but white space after the object.
std::optional<CleaningConfirmation> read_cleaning_confirmation(std::string_view text);

// The id of the task to run: the document's newest active cleaning task when it matches,
// else a new queued one. Refusals: CLEAN_RESUME_MISMATCH, CLEAN_INPUT_MISMATCH; an unreadable
// stored confirmation is an integrity error. Nothing is written on a resume or a failure.
std::expected<std::string, VaultError> create_or_resume_clean_task(
    Vault& vault, std::string_view document_id, std::string_view input_version_id,
    const CleaningConfirmation& confirmation);

// Running, one more attempt, lease until now + 75 s; CLEAN_LEASE_OR_RETRY_LIMIT otherwise.
std::expected<void, VaultError> lease_clean_task(Vault& vault, std::string_view task_id);

// Moves the lease of a running cleaning task to at least now + `seconds`; false when the task
// is not running any more.
std::expected<bool, VaultError> extend_clean_task_lease(Vault& vault, std::string_view task_id,
                                                        std::int64_t seconds);

}  // namespace lorvex::processing
