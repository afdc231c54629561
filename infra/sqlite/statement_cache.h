// The prepared statements a connection keeps for reuse: a statement prepared through
// Connection::prepare goes back here, reset and with its bindings cleared, when its Statement
// dies, and the next prepare of the same text takes it instead of compiling the text again.
// Shared by the connection and its outstanding statements, so a statement that dies after its
// connection closed is simply finalized.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3_stmt;

namespace lorvex::sqlite::detail {

class StatementCache {
 public:
  // Texts kept at most; a statement of a further text is finalized when it dies.
  static constexpr std::size_t kMaxTexts = 256;
  // Idle statements kept per text (a text prepared twice at once has two).
  static constexpr std::size_t kMaxPerText = 4;

  // An idle statement of `sql` and the key to give it back under, or null.
  sqlite3_stmt* take(std::string_view sql, const std::string*& key);

  // Takes `stmt` back (prepared from `*key`), or finalizes it.
  void give_back(sqlite3_stmt* stmt, const std::string* key);

  // Finalizes every idle statement; later returns are finalized at once.
  void close();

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
