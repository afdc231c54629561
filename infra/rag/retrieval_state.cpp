// The registry that ties one RetrievalState to one open vault handle. Entries remember the
// handle weakly: a handle that is gone (even when a new one later sits at the same address) never
// finds the old state, and its entry is dropped at the next lookup.
#include "infra/rag/retrieval_state.h"

#include <mutex>
#include <vector>

namespace lorvex::rag {
namespace {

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

}  // namespace lorvex::rag
