// SQLite connections: open, close, batches, single statements and connection state.
//
// Invariant: a Connection either holds an open handle or none; a failed open closes the handle
// SQLite may have allocated, so no file descriptor leaks on error paths.
#include "infra/sqlite/connection.h"

#include <sqlite3.h>

#include <cctype>
#include <utility>

#include "infra/sqlite/statement_cache.h"

namespace lorvex::sqlite {

namespace {

// True when `rest` holds nothing but white space, semicolons and comments.
bool only_trivia(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    char c = rest[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      auto nl = rest.find('\n', i);
      if (nl == std::string_view::npos) return true;
      i = nl + 1;
    } else if (rest.substr(i, 2) == "/*") {
      auto end = rest.find("*/", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_shared<detail::StatementCache>()) {}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

std::expected<Connection, Error> Connection::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e;
    e.kind = ErrorKind::Sqlite;
    e.code = rc & 0xFF;
    e.extended_code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path, int flags) {
  return open(path.string(), flags);
}

void Connection::close() {
  if (cache_ != nullptr) {
    cache_->close();
    cache_.reset();
  }
  if (db_ != nullptr) {
    // close_v2 defers the close until stray statements are finalized instead of failing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Error Connection::last_error(int rc) const {
  Error e;
  e.kind = ErrorKind::Sqlite;
  e.code = rc & 0xFF;
  e.extended_code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
  if ((e.extended_code & 0xFF) != e.code) e.extended_code = rc;
  e.message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return e;
}

std::expected<void, Error> Connection::exec(std::string_view sql) {
  // Statement by statement rather than sqlite3_exec, so the text need not be NUL-terminated
  // and the error is taken from the failing statement itself.
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    if (stmt == nullptr) break;  // only comments or white space remain
    Statement st(db_, stmt);
    if (auto r = st.run(); !r) return r;
    p = tail;
  }
  return {};
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  const std::string* key = nullptr;
  if (cache_ != nullptr) {
    if (sqlite3_stmt* kept = cache_->take(sql, key)) return Statement(db_, kept, cache_, key);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (stmt == nullptr) return std::unexpected(Error::invalid_query("empty statement"));
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_trivia(rest)) {
    sqlite3_finalize(stmt);
    return std::unexpected(
        Error{ErrorKind::MultipleStatements, 0, 0, "Multiple statements provided"});
  }
  if (key != nullptr) return Statement(db_, stmt, cache_, key);
  return Statement(db_, stmt);
}

std::expected<void, Error> Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

}  // namespace lorvex::sqlite
