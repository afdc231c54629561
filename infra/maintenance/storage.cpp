// Storage measurement and the prune plan. The plan is linear in versions and assets: the
// prunable versions and the kept blobs are hash sets, and each blob is counted at most once.
#include "infra/maintenance/storage.h"

#include <sys/stat.h>

#include <unordered_set>

#include "infra/blob/blob_store.h"

namespace lorvex::maintenance {
namespace fs = std::filesystem;
namespace {

using vault::VaultError;

using vault::db_error;

// Uses stat, so a symbolic link is measured by its target. A missing path, a directory or an
// unreadable entry gives 0, which lets the callers add results without checking.
std::uint64_t file_size_or_zero(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::uint64_t measure_vault_storage(const fs::path& vault_path) {
  fs::path wal = vault_path;
  // Appends to the file name itself; the "/" operator would look for a file inside the vault path.
  // So "a.db" gives "a.db-wal".
  wal += "-wal";
  std::uint64_t total = file_size_or_zero(vault_path) + file_size_or_zero(wal);
  const fs::path store = blob::blob_store_dir(vault_path);
  auto ids = blob::list_blob_ids(store);
  // If the blob folder can't be listed, the database and its log still count.
  if (!ids) return total;
  for (const std::string& id : *ids) {
    auto path = blob::blob_file_path(store, id);
    // An id that yields no path is skipped and the sum goes on.
    if (path) total += file_size_or_zero(*path);
  }
  return total;
}

std::uint64_t measure_vault_storage(const vault::Vault& vault) {
  return measure_vault_storage(vault.path());
}

std::expected<VersionPrunePlan, VaultError> plan_version_prune(vault::Vault& vault) {
  // The named local keeps the connection locked until the whole plan is built.
  auto db = vault.lock_db();
  return plan_version_prune(db.conn());
}

// Works in three steps: collect the prunable versions with their text sizes, find the blobs that
// surviving versions use, then add each blob that only prunable versions use. A failed read
// abandons the plan, so no partial plan is returned.
std::expected<VersionPrunePlan, VaultError> plan_version_prune(sqlite::Connection& conn) {
  VersionPrunePlan plan;
  std::unordered_set<std::string> prunable;
  {
    // "IS NOT" keeps rows whose document has no current stable version, where "<>" would yield
    // NULL and drop them. The IS NOT NULL filters on processing_task matter for a similar reason:
    // a single NULL in a NOT IN list would leave no version prunable. With versions 1, 2 and 3,
    // version 3 is excluded by the MAX test whatever else holds.
    auto st = conn.prepare(
        "SELECT v.document_id, v.id, length(v.markdown) + length(v.outline) + "
        "length(v.structure) + length(v.quality) FROM document_version v JOIN local_document d "
        "ON d.id = v.document_id WHERE v.kind <> 'parsed' AND v.version_no < (SELECT "
        "MAX(version_no) FROM document_version WHERE document_id = v.document_id) AND v.id IS "
        "NOT d.current_stable_version_id AND v.id NOT IN (SELECT version_id FROM push_task) AND "
        "v.id NOT IN (SELECT base_version_id FROM chat_edit_draft) AND v.id NOT IN (SELECT "
        "stable_version_id FROM remote_wiki_binding) AND v.id NOT IN (SELECT input_version_id "
        "FROM processing_task WHERE input_version_id IS NOT NULL) AND v.id NOT IN (SELECT "
        "result_version_id FROM processing_task WHERE result_version_id IS NOT NULL) AND v.id "
        "NOT IN (SELECT version_id FROM parsed_source) AND v.id NOT IN (SELECT a.version_id FROM "
        "asset a WHERE a.id IN (SELECT asset_id FROM remote_asset_mapping)) ORDER BY "
        "v.document_id, v.version_no");
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    for (;;) {
      auto step = st->step();
      if (!step) return std::unexpected(db_error(std::move(step.error())));
      if (!*step) break;
      auto doc = st->get_text(0);
      auto id = st->get_text(1);
      auto bytes = st->get_int64(2);
      if (!doc) return std::unexpected(db_error(doc.error()));
      if (!id) return std::unexpected(db_error(id.error()));
      if (!bytes) return std::unexpected(db_error(bytes.error()));
      plan.reclaimable_bytes += *bytes > 0 ? static_cast<std::uint64_t>(*bytes) : 0;
      ++plan.version_count;
      // This copy must come before the id is moved into the plan below.
      prunable.insert(*id);
      // Comparing with the last item alone is enough because the query orders by document. Rows
      // (A, 1), (A, 2), (B, 1) give two items; without the order A could appear twice.
      if (!plan.items.empty() && plan.items.back().document_id == *doc) {
        plan.items.back().version_ids.push_back(std::move(*id));
      } else {
        plan.items.push_back({std::move(*doc), {std::move(*id)}});
      }
    }
  }
  struct AssetRow {
    std::string version_id;
    std::string blob_hash;
    std::int64_t size;
  };
  // Rows are held in memory because they are walked twice: the kept set must be complete before
  // any blob can be counted.
  std::vector<AssetRow> assets;
  {
    auto st = conn.prepare("SELECT version_id, blob_hash, size FROM asset");
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    for (;;) {
      auto step = st->step();
      if (!step) return std::unexpected(db_error(std::move(step.error())));
      if (!*step) break;
      auto version = st->get_text(0);
      auto blob = st->get_text(1);
      auto size = st->get_int64(2);
      if (!version) return std::unexpected(db_error(version.error()));
      if (!blob) return std::unexpected(db_error(blob.error()));
      if (!size) return std::unexpected(db_error(size.error()));
      assets.push_back({std::move(*version), std::move(*blob), *size});
    }
  }
  std::unordered_set<std::string> kept;
  for (const AssetRow& a : assets) {
    // One surviving version is enough to keep a blob, however many prunable versions share it.
    if (!prunable.contains(a.version_id)) kept.insert(a.blob_hash);
  }
  std::unordered_set<std::string> counted;
  for (const AssetRow& a : assets) {
    if (!prunable.contains(a.version_id) || kept.contains(a.blob_hash)) continue;
    // The insert succeeds once for each hash. Two prunable assets sharing a 500-byte blob add 500,
    // not 1000, and the size comes from the first row met.
    if (counted.insert(a.blob_hash).second) {
      plan.reclaimable_bytes += a.size > 0 ? static_cast<std::uint64_t>(a.size) : 0;
    }
  }
  return plan;
}

// Steps the statement to its end and returns the rows in the order they arrive; an error discards
// the rows read so far.
std::expected<std::vector<std::pair<std::string, std::optional<std::string>>>, VaultError>
list_version_parents(sqlite::Statement& statement) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  out.reserve(4);
  for (;;) {
    auto step = statement.step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) return out;
    auto id = statement.get_text(0);
    if (!id) return std::unexpected(db_error(id.error()));
    // The parent may be NULL, which marks a version without a parent, so it is read as optional
    // while the id is not.
    auto parent = statement.get_optional_text(1);
    if (!parent) return std::unexpected(db_error(parent.error()));
    out.emplace_back(std::move(*id), std::move(*parent));
  }
}

// Takes the list by value so that the strings can be moved into the map instead of copied.
std::unordered_map<std::string, std::optional<std::string>> version_parent_map(
    std::vector<std::pair<std::string, std::optional<std::string>>> parents) {
  std::unordered_map<std::string, std::optional<std::string>> map;
  map.reserve(parents.size());
  for (auto& [id, parent] : parents) map.insert_or_assign(std::move(id), std::move(parent));
  return map;
}

}  // namespace lorvex::maintenance
