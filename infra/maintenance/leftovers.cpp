// Leftovers of interrupted runs and the blob check: see leftovers.h.
#include "infra/maintenance/leftovers.h"

#include <shared_mutex>

#include "infra/blob/blob_store.h"
#include "infra/maintenance/referenced_blobs.h"

namespace lorvex::maintenance {
namespace fs = std::filesystem;

// A vault without a blob store gives an empty list. An error during the walk ends it, and what was
// found up to then is returned.
std::vector<fs::path> find_blob_temp_files(const fs::path& vault_path) {
  std::vector<fs::path> found;
  std::error_code ec;
  const fs::path store = blob::blob_store_dir(vault_path);
  if (fs::is_directory(store, ec)) {
    for (auto it = fs::recursive_directory_iterator(store, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // A blob writer's temporary file is the blob id followed by ".tmp-"; other files in the
      // store are none of ours to remove.
      const std::string name = it->path().filename().string();
      // The first marker splits the name: "notes.tmp-1" gives "notes", which is not a blob id, so
      // that file stays.
      const auto marker = name.find(".tmp-");
      // The marker test has to come before substr, because with npos substr would return the whole
      // name.
      if (it->is_regular_file(ec) && marker != std::string::npos &&
          blob::is_valid_blob_id(std::string_view(name).substr(0, marker))) {
        found.push_back(it->path());
      }
    }
  }
  return found;
}

std::vector<fs::path> find_vault_leftovers(const fs::path& vault_path) {
  std::vector<fs::path> found = find_blob_temp_files(vault_path);
  std::error_code ec;
  // A bare file name has an empty parent path, which cannot be iterated, so the current folder is
  // named explicitly.
  const fs::path folder = vault_path.has_parent_path() ? vault_path.parent_path() : fs::path(".");
  const std::string name = vault_path.filename().string();
  // For "a.vault" the prefixes are ".a.vault.init-" and "a.vault.restore-", so leftovers of a
  // "b.vault" in the same folder do not match. The restore prefix also covers the staged blob
  // folder, whose name only adds a suffix.
  const std::string init_prefix = "." + name + ".init-";
  const std::string restore_prefix = name + ".restore-";
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.starts_with(init_prefix) || entry.starts_with(restore_prefix)) {
      found.push_back(it->path());
    }
  }
  return found;
}

namespace {

std::uint64_t remove_paths(const std::vector<fs::path>& paths) {
  std::uint64_t freed = 0;
  for (const fs::path& p : paths) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is never walked or emptied here.
    if (fs::is_directory(fs::symlink_status(p, ec))) {
      for (auto it = fs::recursive_directory_iterator(p, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) freed += it->file_size(ec);
      }
      fs::remove_all(p, ec);
    } else {
      const auto size = fs::file_size(p, ec);
      if (fs::remove(p, ec) && !ec) freed += size;
    }
  }
  return freed;
}

}  // namespace

std::uint64_t remove_vault_leftovers(const fs::path& vault_path) {
  return remove_paths(find_vault_leftovers(vault_path));
}

std::uint64_t remove_blob_temp_files(const fs::path& vault_path) {
  return remove_paths(find_blob_temp_files(vault_path));
}

// The connection mutex is released before the blob lock is taken. Compaction takes them the other
// way round, so holding both here could deadlock the two.
std::expected<BlobCheckReport, vault::VaultError> check_vault_blobs(vault::Vault& vault) {
  std::vector<std::string> ids;
  {
    auto db = vault.lock_db();
    auto listed = referenced_blob_query(db.conn());
    if (!listed) return std::unexpected(std::move(listed.error()));
    ids = std::move(*listed);
  }
  BlobCheckReport report;
  // A shared hold keeps compaction, which needs the lock exclusively, from deleting files while
  // they are read.
  std::shared_lock blob_guard(vault.blob_lock());
  for (const std::string& id : ids) {
    ++report.checked;
    auto bytes = blob::read_blob(vault.path(), id);
    if (bytes) continue;
    const std::string detail = bytes.error().message();
    // The two lists are told apart only by the error's wording. Any failure whose message lacks
    // "is missing" counts as corrupted, so a change to that text in the blob store must be made
    // here too.
    if (detail.find("is missing") != std::string::npos) {
      report.missing.push_back(id);
    } else {
      report.corrupted.push_back(id);
    }
  }
  return report;
}

}  // namespace lorvex::maintenance
