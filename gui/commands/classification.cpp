// Classification targets and confirmations: see classification.h.
#include "gui/commands/classification.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/chat/commands/provider_activation.h"
#include "infra/collaboration/remote_wiki.h"
#include "infra/common/ids.h"
#include "infra/i18n/message_keys.h"
#include "infra/processing/data_boundary.h"

namespace lorvex::gui {
namespace {

using ChatRemoteCode = collaboration::RemoteErrorCode;
using nlohmann::json;

// Chooses where classification runs and lets content leave the machine only against a confirmed
// statement. require_remote_account picks the target, describe_data_boundary turns it into a
// ClassifyStatement, and issue_classify_confirmation files that statement under a new id in the
// pending map. classify_after_confirmation later rebuilds the statement from the vault as it is
// then, so an id issued for another target no longer matches. The map is shared between the two
// calls and is touched only under its mutex.
CommandError confirmation_required() {
  return command_error("CONFIRMATION_REQUIRED", "error.confirmation_required",
                       "error.confirmation_required_next_step", false);
}

}  // namespace

CommandError map_remote_account_error(ChatRemoteCode code) {
  switch (code) {
    case ChatRemoteCode::AccountNotConnected:
    case ChatRemoteCode::CredentialExpired:
    case ChatRemoteCode::AccountIdentityChanged:
    case ChatRemoteCode::CredentialStoreUnavailable:
      return command_error("REMOTE_ACCOUNT_UNAVAILABLE", "backend.error.remote_account_unavailable",
                           "backend.next.remote_account_unavailable", false);
    case ChatRemoteCode::NetworkUnavailable:
      return command_error("NETWORK_UNAVAILABLE",
                           i18n::keys::backend::error::network_unavailable_156c4a73d3,
                           i18n::keys::backend::next::network_unavailable_6ef1152bc4, true);
    // A code added to the enum later also lands here and is reported under its own word.
    default:
      break;
  }
  return command_error(chat::remote_error_code_word(code), "backend.error.remote_failure",
                       "backend.next.remote_failure", true);
}

std::expected<ClassificationTarget, CommandError> require_remote_account(vault::Vault& vault) {
  auto active = providers::get_active_provider_config(vault, "chat");
  // A failed provider read ends the search; it does not fall through to the platform session.
  if (!active) return std::unexpected(map_vault_error(active.error()));
  // An active provider wins even when a platform session exists, which is then not read at all.
  if (*active) return ClassificationTarget{**active};
  auto session = collaboration::load_collaboration_session(vault);
  if (!session) return std::unexpected(map_remote_account_error(session.error()));
  if (!*session || (*session)->status != "active") {
    return std::unexpected(map_remote_account_error(ChatRemoteCode::AccountNotConnected));
  }
  return ClassificationTarget{PlatformTarget{(*session)->id, (*session)->endpoint}};
}

// The prefix in the first field keeps the two kinds apart: provider "7" and session "7" give
// "provider:7" and "server:7", so a confirmation for one cannot match the other.
ClassifyStatement describe_data_boundary(const ClassificationTarget& target) {
  if (const auto* p = std::get_if<providers::ProviderRecord>(&target)) {
    return {"provider:" + p->id, p->name, p->endpoint.value_or(""),
            processing::provider_data_boundary(*p)};
  }
  // std::get throws for any other alternative, so a third target type needs its own branch above.
  const auto& s = std::get<PlatformTarget>(target);
  return {"server:" + s.session_id, "Corvane Server", s.endpoint, "remote_service"};
}

bool is_local_boundary(std::string_view boundary) {
  return boundary == processing::kBoundaryLocalHost || boundary == processing::kBoundaryLocalModel;
}

collaboration::RemoteContext remote_context(const AppState& state,
                                            std::shared_ptr<vault::Vault> vault) {
  // One credential store serves both the context and its transport.
  auto credentials = std::make_shared<platform_client::CredentialStore>(state.secrets);
  collaboration::RemoteContext ctx;
  ctx.vault = std::move(vault);
  ctx.credentials = credentials;
  ctx.transport = collaboration::default_platform_transport(credentials);
  return ctx;
}

std::optional<std::string> issue_classify_confirmation(PendingClassifyConfirmations& pending,
                                                       const ClassifyStatement& statement) {
  if (is_local_boundary(statement.data_boundary)) return std::nullopt;
  std::string id = common::new_uuid_v4();
  std::lock_guard lock(pending.mutex);
  // Asking twice for statement A and once for B leaves two entries, A's second id and B's; A's
  // first id is dead.
  std::erase_if(pending.by_id, [&](const auto& e) { return e.second == statement; });
  pending.by_id[id] = statement;
  return id;
}

// Does not enter the vault gate itself; docs_classify does so before calling.
std::expected<processing::ClassifyRunResult, CommandError> classify_after_confirmation(
    const AppState& state, const std::vector<std::string>& document_ids, bool overwrite,
    const std::optional<std::string>& confirmation_id) {
  if (document_ids.empty()) {
    return std::unexpected(command_error("INVALID_INPUT",
                                         i18n::keys::backend::error::invalid_input_76722c302f,
                                         "error.invalid_input_next_step", false));
  }
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(vault.error());
  auto target = require_remote_account(**vault);
  if (!target) return std::unexpected(target.error());
  const ClassifyStatement statement = describe_data_boundary(*target);
  if (!is_local_boundary(statement.data_boundary)) {
    // A missing id and one of only white space both end up empty and are refused.
    const std::string id =
        confirmation_id ? std::string(helpers::trim_white_space(*confirmation_id)) : std::string();
    if (id.empty()) return std::unexpected(confirmation_required());
    std::lock_guard lock(state.pending_classify->mutex);
    auto it = state.pending_classify->by_id.find(id);
    // An unknown id and an id of a different statement get the same answer, and a mismatched id
    // stays in the map.
    if (it == state.pending_classify->by_id.end() || !(it->second == statement)) {
      return std::unexpected(confirmation_required());
    }
    // Spent before the run and under the lock, so of two calls with the same id only one passes. A
    // later failure, such as an unresolved provider secret, does not give the id back. The lock
    // ends with this block and is not held while classifying.
    state.pending_classify->by_id.erase(it);
  }
  if (const auto* p = std::get_if<providers::ProviderRecord>(&*target)) {
    auto key = resolve_provider_secret(state, *p);
    if (!key) return std::unexpected(key.error());
    auto config = load_config_for_command(state.config_file_in_use);
    if (!config) return std::unexpected(config.error());
    processing::ProviderClassifier backend(p->endpoint.value_or(""), std::move(*key), p->model_name,
                                           config->provider.thinking_default);
    return processing::classify_documents(**vault, backend, document_ids, overwrite, {});
  }
  auto ctx = remote_context(state, *vault);
  // Must come before the next line, which moves the context into the classifier.
  const std::vector<std::string> names = collaboration::remote_category_names(ctx);
  collaboration::PlatformClassifier backend(std::move(ctx));
  return processing::classify_documents(**vault, backend, document_ids, overwrite, names);
}

// Optional values keep their key and become null: an item without a label still has "label": null.
json classify_result_json(const processing::ClassifyRunResult& r) {
  json items = json::array();
  for (const auto& i : r.items) {
    json o = json::object();
    o["document_id"] = i.document_id;
    o["status"] = i.status;
    o["label"] = i.label ? json(*i.label) : json();
    o["is_new"] = i.is_new;
    o["reason"] = i.reason ? json(*i.reason) : json();
    items.push_back(std::move(o));
  }
  return json{{"items", std::move(items)},  {"classified", r.classified},
              {"skipped", r.skipped},       {"failed", r.failed},
              {"new_labels", r.new_labels}, {"aborted", r.aborted ? json(*r.aborted) : json()}};
}

}  // namespace lorvex::gui
