// The registry that ties one RetrievalState to one open vault handle, and the state's build guard
// and counts cache. Entries remember the handle weakly: a handle that is gone (even when a new one
// later sits at the same address) never finds the old state, and its entry is dropped at the next
// lookup.
#include "infra/rag/retrieval_state.h"

#include <sqlite3.h>

#include <mutex>
#include <utility>
#include <vector>

#include "infra/rag/sidecar.h"

namespace lorvex::rag {
namespace {

using vault::db_error;
using vault::VaultError;

struct Entry {
  std::weak_ptr<vault::Vault> vault;
  const vault::Vault* address = nullptr;
  std::shared_ptr<RetrievalState> state;
};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::vector<Entry>& registry() {
  static std::vector<Entry> entries;
  return entries;
}

// Clears `flag` when the scope ends, on every path.
struct FlagReset {
  std::atomic<bool>& flag;
  ~FlagReset() { flag.store(false); }
};

}  // namespace

std::shared_ptr<RetrievalState> retrieval_state_for(const std::shared_ptr<vault::Vault>& vault) {
  std::vector<Entry> dropped;  // destroyed after the registry lock is released
  std::shared_ptr<RetrievalState> found;
  {
    std::lock_guard lock(registry_mutex());
    auto& entries = registry();
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->vault.expired()) {
        dropped.push_back(std::move(*it));
        it = entries.erase(it);
        continue;
      }
      if (it->address == vault.get()) found = it->state;
      ++it;
    }
    if (!found) {
      found = std::make_shared<RetrievalState>();
      entries.push_back(Entry{vault, vault.get(), found});
    }
  }
  return found;
}

void forget_retrieval_state(const vault::Vault& vault) {
  std::vector<Entry> dropped;
  std::lock_guard lock(registry_mutex());
  auto& entries = registry();
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->address == &vault || it->vault.expired()) {
      dropped.push_back(std::move(*it));
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

std::expected<void, VaultError> ensure_memory_index(vault::Vault& vault, RetrievalState& state,
                                                    const std::optional<IndexState>& space,
                                                    std::span<const std::string> categories) {
  const std::string space_id = space ? space->space_id : std::string();
  {
    std::shared_lock read(state.index_lock);
    if (index_is_current(state.index, space_id, categories)) return {};
  }
  std::lock_guard build(state.build_mutex);
  {
    // Another search may have built it while this one waited.
    std::shared_lock read(state.index_lock);
    if (index_is_current(state.index, space_id, categories)) return {};
  }
  state.building.store(true);
  FlagReset building_done{state.building};
  IndexSettings settings;
  {
    std::shared_lock lock(state.settings_lock);
    settings = state.settings;
  }
  auto built = build_memory_index(vault, space, categories, settings.memory_budget_mb,
                                  settings.vector_preference);
  if (!built) return std::unexpected(std::move(built.error()));
  state.building.store(false);
  std::optional<MemoryIndex> old;
  {
    std::unique_lock write(state.index_lock);
    old = std::exchange(state.index, std::move(*built));
  }
  state.build_generation.fetch_add(1);
  return {};
}

std::expected<IndexCounts, VaultError> cached_index_counts(vault::Vault& vault,
                                                           RetrievalState& state,
                                                           std::string_view space_id) {
  std::int64_t data_version = 0;
  std::int64_t total_changes = 0;
  {
    auto db = attach_rag_sidecar(vault);
    if (!db) return std::unexpected(std::move(db.error()));
    auto dv = db->conn().query_int64("PRAGMA data_version");
    if (!dv) return std::unexpected(db_error(std::move(dv.error())));
    data_version = *dv < 0 ? 0 : *dv;
    total_changes = static_cast<std::int64_t>(sqlite3_total_changes64(db->conn().raw()));
  }
  // The connection is released: the counts mutex is never requested while it is held.
  std::lock_guard lock(state.index_counts_mutex);
  const auto now = std::chrono::steady_clock::now();
  if (const auto& cached = state.index_counts_cache;
      cached && cached->space_id == space_id && cached->data_version == data_version &&
      cached->total_changes == total_changes &&
      std::chrono::duration_cast<std::chrono::seconds>(now - cached->computed_at).count() == 0) {
    return cached->counts;
  }
  auto counts = compute_index_counts(vault, space_id);
  if (!counts) return std::unexpected(std::move(counts.error()));
  state.index_counts_cache =
      IndexCountsCacheEntry{std::string(space_id), now, data_version, total_changes, *counts};
  return *counts;
}

}  // namespace lorvex::rag
