// The vault status record: see vault_status.h.
#include "gui/commands/vault_status.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "gui/program_info.h"
#include "infra/common/json_text.h"
#include "infra/library/collaboration_session.h"
#include "infra/library/work_counts.h"
#include "infra/providers/provider_record.h"
#include "infra/vault/database.h"

namespace lorvex::gui {
namespace {

using vault::VaultError;

}  // namespace

bool is_plain_file(const std::filesystem::path& p) {
  struct stat st {};
  // `lstat` looks at the link itself rather than its target, so a link to a vault file gives
  // false. `st` is examined only after a successful call; a missing path stops at the first test.
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Two levels of absence: the outer error means the lookup failed, an empty optional inside a
// success means that no provider is active for this model type.
std::expected<std::optional<std::string>, VaultError> active_provider_name(
    vault::Vault& v, std::string_view model_type) {
  auto active = providers::get_active_provider_config(v, model_type);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return std::optional<std::string>();
  return std::optional<std::string>((*active)->name);
}

// Takes no gate itself, which lets the open commands call it while they hold the exclusive side.
// Fields start at their defaults and are overwritten only by reads that succeed.
VaultStatus read_vault_status(const AppState& state) {
  VaultStatus status;
  status.app_version = std::string(kProgramVersion);
  // The slot is read once, and every later field of an open vault comes from this one entry.
  const auto entry = state.vault_slot->entry();
  if (!entry) {
    const VaultPathState current = state.vault_path->get();
    if (current.path) {
      status.vault_path = base::utf8_lossy(current.path->native());
      // Only a plain file is probed. For a path whose file was deleted, the status still names the
      // path, but the id stays null.
      if (is_plain_file(*current.path)) {
        status.vault_id = vault::read_vault_id_of_file(*current.path);
      }
      // For a closed vault, initialized means that an id could be read from the file; the mere
      // existence of the file is not enough.
      status.initialized = status.vault_id.has_value();
    }
    return status;
  }
  status.initialized = true;
  status.open = true;
  status.vault_path = entry->vault_path;
  status.vault_id = entry->vault_id;
  vault::Vault& v = *entry->vault;
  // A failed count leaves all three numbers at 0, so 0 can mean either no work or no answer.
  if (auto counts = library::count_vault_work(v)) {
    status.total_documents = counts->documents;
    status.pending_tasks = counts->pending_tasks;
    status.failed_tasks = counts->failed_tasks;
  }
  // `*provider` is itself an optional: no active provider and a failed lookup both end as null.
  if (auto provider = active_provider_name(v, "chat")) status.current_provider = *provider;
  // A load error and a vault without a session are treated alike. A session with any status but
  // "active" leaves the account unconnected and its name null.
  if (auto session = library::load_collaboration_session(v); session && *session) {
    if ((*session)->status == "active") {
      status.account_connected = true;
      status.account_name = library::account_display_name(**session);
    }
  }
  return status;
}

nlohmann::json vault_status_json(const VaultStatus& s) {
  // Each inner pair starts with a string, which makes the JSON library build an object rather than
  // an array of arrays.
  return nlohmann::json{{"initialized", s.initialized},
                        {"open", s.open},
                        {"vault_path", common::json_text_or_null(s.vault_path)},
                        {"vault_id", common::json_text_or_null(s.vault_id)},
                        {"total_documents", s.total_documents},
                        {"pending_tasks", s.pending_tasks},
                        {"failed_tasks", s.failed_tasks},
                        {"current_provider", common::json_text_or_null(s.current_provider)},
                        {"account_connected", s.account_connected},
                        {"account_name", common::json_text_or_null(s.account_name)},
                        {"app_version", s.app_version}};
}

}  // namespace lorvex::gui
