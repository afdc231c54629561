// PROVISIONAL: the confirmed push of one reviewed preview and the execution of a push task.
//
// `submit_push` never trusts the preview it is handed: it checks the confirmation, the operation,
// the account the preview was made under (the session connected now must be the one named in the
// preview's authority), that the version still exists, that every asset of it is confirmed by id
// and content hash and that its push chunks still give the previewed manifest hash. Then it
// freezes the request (the document text, its chunks and assets, the data-boundary confirmation)
// and the account identity into a `push_task` row keyed by a logic key, so the same reviewed push
// submitted twice is one task, and executes it.
//
// Execution takes a lease on the row (compare-and-set on the database clock), checks that the
// connected account is still the frozen one, sends the frozen request once with the task's
// idempotency key, and commits the answer (task status and the document's active binding) in one
// immediate transaction; a failure is recorded on the task with its code and the lease released.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "infra/collaboration/push_preview.h"

namespace lorvex::collaboration {

struct PushOutcome {
  std::string task_id;
  std::optional<std::string> wiki_article_id;
  std::string operation_result;
  std::string save_status;
  std::string index_status;
  std::string idempotency_key;
};
nlohmann::json push_outcome_json(const PushOutcome& o);

// The connected session when the preview's authority names it field by field.
std::expected<AccountSession, PushError> verify_preview_authority(vault::Vault& vault,
                                                                  const PushPreview& preview);

std::expected<PushOutcome, PushError> submit_push(const RemoteContext& ctx,
                                                  const PushPreview& preview, bool confirm);

// `submit_push` of a preview from outside (the page): after the confirmation, operation and
// authority checks the preview is built again from the vault and the remote side, and one that
// differs from the received one (but for its nonce) is refused as stale (TargetInvalid).
std::expected<PushOutcome, PushError> submit_fresh_push(const RemoteContext& ctx,
                                                        const PushPreview& preview, bool confirm);

// Runs a recorded task again as far as its state allows (a finished task answers its outcome).
std::expected<PushOutcome, PushError> execute_push_task(const RemoteContext& ctx,
                                                        std::string_view task_id);

// The entry of one preview of a confirmed batch: the authority, the preview built again (it must
// equal the received one but for the nonce), a skip, or the push.
struct PushBatchEntry {
  std::string document_id;
  bool skipped = false;
  std::optional<PushOutcome> outcome;
  std::optional<std::string> error;
  std::optional<std::string> message_key;  // with `params`
  std::optional<std::pair<std::string, std::string>> param;
};
PushBatchEntry execute_reviewed_preview(const RemoteContext& ctx, const PushPreview& preview);

}  // namespace lorvex::collaboration
