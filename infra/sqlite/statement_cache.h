// The prepared statements a connection keeps for reuse: a statement prepared through
// Connection::prepare goes back here, reset and with its bindings cleared, when its Statement
// dies, and the next prepare of the same text takes it instead of compiling the text again.
// Shared by the connection and its outstanding statements, so a statement that dies after its
// connection closed is simply finalized.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lorvex::sqlite::detail {

class StatementCache {
 public:
  // Texts kept at most; a statement of a further text is finalized when it dies.
  static constexpr std::size_t kMaxTexts = 256;
  // Idle statements kept per text (a text prepared twice at once has two).
  static constexpr std::size_t kMaxPerText = 4;

  // An idle statement of `sql` and the key to give it back under, or null.
  sqlite3_stmt* take(std::string_view sql, const std::string*& key) {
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

  // Takes `stmt` back (prepared from `*key`), or finalizes it.
  void give_back(sqlite3_stmt* stmt, const std::string* key) {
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

  // Finalizes every idle statement; later returns are finalized at once.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [sql, stmts] : idle_) {
      for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
    }
    idle_.clear();
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, Hash, std::equal_to<>> idle_;
};

}  // namespace lorvex::sqlite::detail
