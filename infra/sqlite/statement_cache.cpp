// The statement cache. Invariants: every statement in `idle_` is reset with its bindings
// cleared and belongs to the open connection; once `closed_` is set `idle_` stays empty, and
// SQLite is called with the mutex held only to finalize the idle statements on close.
#include "infra/sqlite/statement_cache.h"

#include <sqlite3.h>

namespace lorvex::sqlite::detail {

sqlite3_stmt* StatementCache::take(std::string_view sql, const std::string*& key) {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  auto it = idle_.find(sql);
  if (it == idle_.end()) {
    if (idle_.size() >= kMaxTexts) return nullptr;
    it = idle_.emplace(std::string(sql), std::vector<sqlite3_stmt*>{}).first;
  }
  key = &it->first;
  if (it->second.empty()) return nullptr;
  sqlite3_stmt* stmt = it->second.back();
  it->second.pop_back();
  return stmt;
}

void StatementCache::give_back(sqlite3_stmt* stmt, const std::string* key) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      auto it = idle_.find(*key);
      if (it != idle_.end() && it->second.size() < kMaxPerText) {
        it->second.push_back(stmt);
        return;
      }
    }
  }
  sqlite3_finalize(stmt);
}

void StatementCache::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [sql, stmts] : idle_) {
    for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
  }
  idle_.clear();
}

}  // namespace lorvex::sqlite::detail
