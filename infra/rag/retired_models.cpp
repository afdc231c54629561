// Clearing retired local embedding models: see retired_models.h.
#include "infra/rag/retired_models.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "infra/catalog/model_registry.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/rag/sidecar.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::rag {

using vault::VaultError;

// Clears what retired model ids have left behind, in three steps: folders on disk, rows in the
// sidecar, then the configured model name. This overload takes the ids from the registry and hands
// them to the other, which does the work. A failed folder or database step does not stop the ones
// after it.
void remove_retired_embedding_models(vault::Vault& vault, bool config_file_in_use) {
  auto registry = catalog::embedding_model_registry();
  if (!registry) return;
  remove_retired_embedding_models(vault, (*registry)->retired_ids, config_file_in_use);
}

void remove_retired_embedding_models(vault::Vault& vault, const std::vector<std::string>& retired,
                                     bool config_file_in_use) {
  if (retired.empty()) return;
  for (const auto& id : retired) {
    if (auto folder = catalog::rag_model_dir(id)) {
      std::error_code ec;
      // The error_code overload reports a failure instead of throwing, and a folder that is
      // already gone is no error, so repeating the step does no harm.
      std::filesystem::remove_all(*folder, ec);
    }
  }
  // Three ids give "?,?,?"; the ids themselves are bound, not pasted into the SQL.
  std::string placeholders;
  for (std::size_t i = 0; i < retired.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  if (auto db = attach_rag_sidecar(vault)) {
    (void)vault::immediate_transaction(
        db->conn(), [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
          for (const std::string sql :
               {"DELETE FROM rag.rag_chunk_embedding WHERE space_id IN (SELECT space_id FROM "
                "rag.rag_index_state WHERE source_kind = 'local' AND model_id IN (" +
                    placeholders + "))",
                "DELETE FROM rag.rag_index_state WHERE source_kind = 'local' AND model_id IN (" +
                    placeholders + ")"}) {
            // The vectors must go first: their statement finds its spaces through rag_index_state,
            // and once those rows were deleted it would match nothing.
            auto st = conn.prepare(sql);
            if (!st) return std::unexpected(vault::db_error(std::move(st.error())));
            // Each statement holds one such list, so the same binding serves both; SQLite numbers
            // parameters from 1.
            for (std::size_t i = 0; i < retired.size(); ++i) {
              if (auto b = st->bind_text(static_cast<int>(i + 1), retired[i]); !b) {
                return std::unexpected(vault::db_error(std::move(b.error())));
              }
            }
            if (auto r = st->run(); !r)
              return std::unexpected(vault::db_error(std::move(r.error())));
          }
          return {};
        });
  }
  if (!config_file_in_use) return;
  // Held from load to save, so that another holder of the lock cannot change the file in between
  // and have its change overwritten.
  std::lock_guard lock(config::config_lock());
  auto config = config::load_global_config();
  if (!config) return;
  if (std::find(retired.begin(), retired.end(), config->embedding.local.model) == retired.end()) {
    return;
  }
  config->embedding.local.model.clear();
  (void)config::save_global_config(*config);
}

}  // namespace lorvex::rag
