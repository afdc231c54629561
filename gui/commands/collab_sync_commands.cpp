// The sync commands of the collaboration family: where one document stands against its remote
// article (and the push it would make), the confirmed execution (recomputed first: a changed
// situation is refused as stale), and the refresh of many bindings. Sync failures answer the
// sync codes (`map_sync_error`). Also the platform session's start with every vault and the task
// centre's push resume, installed with the handlers.
#include <nlohmann/json.hpp>

#include "gui/agent/task_centre.h"
#include "gui/command_family.h"
#include "gui/commands/collaboration_support.h"
#include "gui/vault_frame.h"
#include "gui/vault_runtime.h"
#include "infra/collaboration/document_sync.h"
#include "infra/collaboration/push_submit.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

// Computes where the document stands and answers it as JSON. The document id is trimmed here,
// while the category id and name go on as the caller gave them.
CommandResult collab_sync_preview(CommandContext& ctx, const args::collab_sync_preview& args) {
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    const std::string id(helpers::trim_white_space(args.documentId));
    auto status =
        collaboration::compute_sync_status(collaboration_context(ctx.state, *vault), id,
                                           args.targetCategoryId, args.targetCategoryName);
    // Failures here go through map_sync_error and not through the push error mapping, so callers
    // of the three sync commands have one set of codes to handle.
    if (!status) return std::unexpected(map_sync_error(status.error()));
    return collaboration::sync_status_json(*status);
  });
}

// Parses the execution before entering the vault, so a malformed one is rejected as a bad argument
// even when no vault is open.
CommandResult collab_sync_execute(CommandContext& ctx, const args::collab_sync_execute& args) {
  auto execution = collaboration::read_sync_execution(args.execution);
  if (!execution) {
    return std::unexpected(
        Rejection::text(invalid_args_text("collab_sync_execute", "execution", execution.error())));
  }
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    auto result = collaboration::execute_sync(collaboration_context(ctx.state, *vault), *execution);
    if (!result) return std::unexpected(map_sync_error(result.error()));
    return collaboration::sync_action_result_json(*result);
  });
}

// Refreshes the given documents in one call. An error from that call fails the whole command;
// otherwise the answer keeps the order of the returned rows.
CommandResult collab_sync_refresh(CommandContext& ctx, const args::collab_sync_refresh& args) {
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    auto rows = collaboration::refresh_sync_states(collaboration_context(ctx.state, *vault),
                                                   args.documentIds);
    if (!rows) return std::unexpected(map_sync_error(rows.error()));
    // Started as an array so that no rows answer [] and not null.
    json out = json::array();
    for (const auto& r : *rows) out.push_back(collaboration::sync_state_entry_json(r));
    return out;
  });
}

// The platform session follows the vault's account whenever the per-vault runtime starts; the
// task centre runs a stored push through the same executor as the push commands.
const bool kCollaborationServicesInstalled = [] {
  // This runs during static initialization, so it must not rely on global objects of other
  // translation units being constructed yet. The starter itself runs later and receives its state
  // as an argument.
  runtime_starters().start_platform_client = [](const AppState& state) {
    start_platform_client(state);
  };
  // The callback captures nothing and ignores the vault reference, since execute_push_task needs a
  // context built from the handle in the slot.
  install_push_resume([](const AppState& state, vault::Vault&,
                         std::string_view task_id) -> std::expected<void, PushFailure> {
    auto vault = require_open_vault(*state.vault_slot);
    // A vault that isn't open counts as a storage failure without a vault error; the remote code
    // only fills the last member.
    if (!vault)
      return std::unexpected(PushFailure{PushFailure::Form::storage, std::nullopt,
                                         chat::RemoteErrorCode::RemoteFailure});
    auto run = collaboration::execute_push_task(collaboration_context(state, *vault), task_id);
    if (run) return {};
    const auto& e = run.error();
    PushFailure f;
    // Maps the push error to the task centre's own type kind by kind. Only two kinds carry a
    // detail along: Vault its storage error and Collaboration its remote code. A new kind needs a
    // case here, otherwise the failure keeps its default form.
    switch (e.kind) {
      case collaboration::PushError::Kind::Vault:
        f.form = PushFailure::Form::storage;
        f.storage = e.vault;
        break;
      case collaboration::PushError::Kind::Collaboration:
        f.form = PushFailure::Form::remote;
        // Keeps the exact remote code, so the task centre can tell one remote cause from another.
        f.remote = e.code;
        break;
      case collaboration::PushError::Kind::NoVersion:
        f.form = PushFailure::Form::no_version;
        break;
      case collaboration::PushError::Kind::IntegrityFailed:
        f.form = PushFailure::Form::version_integrity_failed;
        break;
      case collaboration::PushError::Kind::ConfirmationRequired:
        f.form = PushFailure::Form::confirmation_required;
        break;
      case collaboration::PushError::Kind::TargetInvalid:
        f.form = PushFailure::Form::target_invalid;
        break;
      case collaboration::PushError::Kind::RemoteConflict:
        f.form = PushFailure::Form::remote_conflict;
        break;
      case collaboration::PushError::Kind::Serialization:
        f.form = PushFailure::Form::serialization;
        break;
    }
    return std::unexpected(f);
  });
  // The value only gives the initializer something to store; what counts are the two installations
  // above, which happen once when this translation unit is initialized.
  return true;
}();

}  // namespace

// The preview and execute handlers use the same message keys as their push counterparts, so a
// change to those texts affects both families.
const CommandHandler collab_sync_preview_handler =
    command_handler<collab_sync_preview>(i18n::keys::backend::error::ipc_worker_failed_61f1f0d8e4);
const CommandHandler collab_sync_execute_handler =
    command_handler<collab_sync_execute>(i18n::keys::backend::error::ipc_worker_failed_b956552e9d,
                                         i18n::keys::backend::next::ipc_worker_failed_4027dd6224);
// Shares its worker failure key with the article snapshot and status handlers.
const CommandHandler collab_sync_refresh_handler =
    command_handler<collab_sync_refresh>(i18n::keys::backend::error::ipc_worker_failed_f6aedfe1c4);

}  // namespace lorvex::gui
