// One SQLite database connection, owned: closed when the object dies.
//
// A thin layer over the C API that turns every failure into an Error value. The connection is
// opened with the caller's flags (the open_flags constants below have SQLite's own values, so the
// C header stays out of this header). A connection opened without SQLite's mutex must be used by
// one thread at a time; its owner serialises access. Statements prepared here must die before it.
// `exec` runs a batch of statements, which is also how ATTACH, DETACH, VACUUM INTO and PRAGMAs
// are issued; `execute` and the `query_*` helpers run one statement with bound parameters.
// `prepare` keeps compiled statements for reuse: a statement of the same text prepared again
// after the earlier one died is taken back, reset and without bindings, instead of compiled anew.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/sqlite/error.h"
#include "infra/sqlite/statement.h"

struct sqlite3;

namespace lorvex::sqlite {

namespace open_flags {
inline constexpr int kReadOnly = 0x00000001;
inline constexpr int kReadWrite = 0x00000002;
inline constexpr int kCreate = 0x00000004;
inline constexpr int kUri = 0x00000040;
inline constexpr int kMemory = 0x00000080;
inline constexpr int kNoMutex = 0x00008000;
inline constexpr int kFullMutex = 0x00010000;
}  // namespace open_flags

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `filename` (a path, ":memory:", or with open_flags::kUri a "file:" URI). On failure no
  // handle stays open.
  static std::expected<Connection, Error> open(const std::string& filename, int flags);
  static std::expected<Connection, Error> open(const std::filesystem::path& path, int flags);

  bool is_open() const { return db_ != nullptr; }
  // Closes now (statements must be gone); a no-op on a closed connection.
  void close();

  // Runs every statement of `sql` in order; stops at the first failure, whose error is returned.
  std::expected<void, Error> exec(std::string_view sql);
  // Prepares exactly one statement (trailing white space, semicolons and comments are allowed).
  std::expected<Statement, Error> prepare(std::string_view sql);

  // One statement with its parameters bound in order; any rows are skipped.
  template <class... Args>
  std::expected<void, Error> execute(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return b;
    return st->run();
  }

  // Prepares and binds one statement and steps to its first row. The returned statement stands
  // on that row; a query without rows gives Error::no_rows().
  template <class... Args>
  std::expected<Statement, Error> query_row(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
    auto r = st->step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::unexpected(Error::no_rows());
    return std::move(*st);
  }

  // First column of the first row, type-checked; no row is Error::no_rows().
  template <class... Args>
  std::expected<std::int64_t, Error> query_int64(std::string_view sql, const Args&... args) {
    auto st = query_row(sql, args...);
    if (!st) return std::unexpected(std::move(st.error()));
    return st->get_int64(0);
  }
  template <class... Args>
  std::expected<std::string, Error> query_text(std::string_view sql, const Args&... args) {
    auto st = query_row(sql, args...);
    if (!st) return std::unexpected(std::move(st.error()));
    return st->get_text(0);
  }
  // First column of the first row as text, or nothing when there is no row.
  template <class... Args>
  std::expected<std::optional<std::string>, Error> query_optional_text(std::string_view sql,
                                                                       const Args&... args) {
    auto st = query_row(sql, args...);
    if (!st) {
      if (st.error().kind == ErrorKind::NoRows) return std::optional<std::string>{};
      return std::unexpected(std::move(st.error()));
    }
    return st->get_optional_text(0);
  }

  // The first column of every row, as text (column_text: NULL reads as empty), in row order.
  template <class... Args>
  std::expected<std::vector<std::string>, Error> query_column_texts(std::string_view sql,
                                                                    const Args&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
    std::vector<std::string> out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return out;
      out.push_back(st->column_text(0));
    }
  }

  std::expected<void, Error> set_busy_timeout(int milliseconds);
  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // False while a transaction is open.
  bool is_autocommit() const;
  // The current error state of the handle as an Error (for calls made through raw()).
  Error last_error(int rc) const;

  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
};

}  // namespace lorvex::sqlite
