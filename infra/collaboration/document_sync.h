// Keeping one document in step with its remote wiki article: where it stands (its sync status,
// which also refreshes the remote state cached on its binding), the confirmed actions (push a
// reviewed preview, pull the remote article as a new version, re-create the article, unbind),
// and the refresh of many bindings at once.
//
// The status is recomputed for every action; nothing here trusts a status or preview a caller
// kept. A pull writes one new version in one immediate transaction (unchanged content writes
// none), wakes the index runner, and then records the binding with a "skip" push.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>  // statuses carry push previews (JSON values inside)
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/collaboration/push_preview.h"
#include "infra/collaboration/push_submit.h"

namespace lorvex::collaboration {

struct SyncError {
  enum class Kind : std::uint8_t {
    Vault,
    Push,
    Collaboration,
    NotConnected,
    InvalidInput,
    NoVersion,
    NeedsCategory,
    ConflictRequired,
    InProgress,
    Stale,
    ApprovalPending,
    RebindFailed,
    HashMismatch,
  };
  Kind kind = Kind::Vault;
  std::optional<vault::VaultError> vault;                 // Vault
  std::optional<PushError> push;                          // Push
  RemoteErrorCode code = RemoteErrorCode::RemoteFailure;  // Collaboration
  std::string detail;                                     // Stale, RebindFailed

  static SyncError of(Kind k, std::string detail = {});
  static SyncError of_vault(vault::VaultError e);
  static SyncError of_remote(RemoteErrorCode c);  // NotConnected for ACCOUNT_NOT_CONNECTED
  static SyncError of_push(PushError e);          // Collaboration for its remote kind
};
std::string sync_error_debug_text(const SyncError& e);

struct SyncLocalState {
  std::string version_id;
  std::int64_t version_no = 0;
  std::string title;
  std::string wiki_content_hash;
};
struct SyncRemoteState {
  std::string article_id;
  std::string category_id;
  std::string title;
  std::string wiki_content_hash;
  std::int64_t edit_version = 0;
  std::string status;
  bool allow_rag = false;
  std::optional<std::string> checked_at;
};
struct SyncBindingState {
  std::string target_category_id;
  std::string target_article_id;
  std::string synced_hash;
  std::string synced_title;
  std::string save_status;
  std::string index_status;
};
struct SyncStatus {
  std::string document_id;
  std::string state;
  std::string action;
  SyncLocalState local;
  std::optional<SyncRemoteState> remote;
  std::optional<SyncBindingState> binding;
  std::optional<PushPreview> push_preview;
  std::vector<std::string> blockers;
};
// `remote`, `binding` and `push_preview` are left out when absent.
nlohmann::json sync_status_json(const SyncStatus& s);

struct SyncExecution {
  std::string document_id;
  std::string resolution;
  std::string expected_action;
  std::optional<std::string> target_category_id;
  std::optional<std::string> target_category_name;
  std::optional<std::string> expected_remote_hash;
  std::optional<std::int64_t> expected_edit_version;
};
// Unknown keys are ignored; the message names the missing or mistyped key.
std::expected<SyncExecution, std::string> read_sync_execution(const nlohmann::json& v);

struct SyncActionResult {
  std::string document_id;
  std::string result;  // created, updated, skipped, unbound, pulled
  std::optional<std::string> wiki_article_id;
  std::optional<std::string> version_id;
  std::optional<std::string> index_status;
};
// Absent optional keys are left out.
nlohmann::json sync_action_result_json(const SyncActionResult& r);

struct SyncTarget {
  std::string category_id;
  std::optional<std::string> category_name;
};
std::optional<SyncTarget> sync_target_from_input(const std::optional<std::string>& id,
                                                 const std::optional<std::string>& name);

std::expected<SyncStatus, SyncError> compute_sync_status(
    const RemoteContext& ctx, std::string_view document_id,
    const std::optional<std::string>& category_id, const std::optional<std::string>& category_name);

std::expected<SyncActionResult, SyncError> push_confirmed_preview(const RemoteContext& ctx,
                                                                  const PushPreview& preview);
std::expected<SyncActionResult, SyncError> pull_remote_article(const RemoteContext& ctx,
                                                               std::string_view document_id,
                                                               const SyncStatus& status,
                                                               const SyncExecution& execution);
std::expected<SyncActionResult, SyncError> recreate_remote_article(const RemoteContext& ctx,
                                                                   std::string_view document_id,
                                                                   const SyncStatus& status,
                                                                   const SyncExecution& execution);
std::expected<SyncActionResult, SyncError> unbind_for_sync(const RemoteContext& ctx,
                                                           const AccountSession& session,
                                                           std::string_view document_id,
                                                           const SyncStatus& status);

// The whole confirmed execution: the id trimmed (blank: InvalidInput), the status recomputed,
// InProgress for a blocker, Stale for another action than the confirmed one, the session
// required, then the action of the resolution ("auto"/blank, "local", "remote", "unbind",
// "copy", "recreate"; anything else InvalidInput).
std::expected<SyncActionResult, SyncError> execute_sync(const RemoteContext& ctx,
                                                        const SyncExecution& execution);

struct SyncStateEntry {
  std::string document_id;
  std::string state;
  std::optional<std::string> checked_at;
  std::optional<std::string> error;  // the code text of a failed check
};
nlohmann::json sync_state_entry_json(const SyncStateEntry& e);  // absent keys left out

std::expected<std::vector<SyncStateEntry>, SyncError> refresh_sync_states(
    const RemoteContext& ctx, const std::optional<std::vector<std::string>>& document_ids);

}  // namespace lorvex::collaboration
