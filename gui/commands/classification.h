// Where classification runs and what the user confirms before it does: the target (the active
// chat provider, else the connected platform account), the statement of its data boundary, the
// one-time confirmations of statements that send content off the machine, and the one
// classification entry that `docs_classify`, the import's automatic classification and the task
// centre's re-import share.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/collaboration/remote_gate.h"
#include "infra/processing/classifier.h"
#include "infra/providers/provider_record.h"

namespace lorvex::gui {

struct PlatformTarget {
  std::string session_id;
  std::string endpoint;
};
using ClassificationTarget = std::variant<providers::ProviderRecord, PlatformTarget>;

// The remote account's failure as a command error: the account codes as
// REMOTE_ACCOUNT_UNAVAILABLE, the network as NETWORK_UNAVAILABLE, others by their own code.
CommandError map_remote_account_error(collaboration::RemoteErrorCode code);

std::expected<ClassificationTarget, CommandError> require_remote_account(vault::Vault& vault);
ClassifyStatement describe_data_boundary(const ClassificationTarget& target);
bool is_local_boundary(std::string_view boundary);

// The remote-call context of the open vault and the application's secret store.
collaboration::RemoteContext remote_context(const AppState& state,
                                            std::shared_ptr<vault::Vault> vault);

// Issues a confirmation id for the statement (none for a local boundary), replacing any other
// id of the same statement.
std::optional<std::string> issue_classify_confirmation(PendingClassifyConfirmations& pending,
                                                       const ClassifyStatement& statement);

// Checks and spends the confirmation (unless the boundary is local), then classifies.
std::expected<processing::ClassifyRunResult, CommandError> classify_after_confirmation(
    const AppState& state, const std::vector<std::string>& document_ids, bool overwrite,
    const std::optional<std::string>& confirmation_id);

nlohmann::json classify_result_json(const processing::ClassifyRunResult& result);

}  // namespace lorvex::gui
