// Prepared statements: binding, stepping and typed column reads over the SQLite C API.
//
// Every failing SQLite call is turned into an Error carrying SQLite's codes and message; the
// statement itself stays usable (a reset clears a failed step).
#include "infra/sqlite/statement.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

#include "infra/sqlite/statement_cache.h"

namespace lorvex::sqlite {

namespace {

// Parameters are bound first, step moves SQLite to a row, and the column readers then read that
// current row straight from the shared stmt_, so results depend on call order. Bind and step
// failures pass through last_error, while the checked getters compare the storage class first and
// report through column_type_error. Ownership follows stmt_: release either hands it to the cache
// or finalizes it, and both moves null the source so one native statement is never released twice.
const char* type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer:
      return "INTEGER";
    case ColumnType::Float:
      return "REAL";
    case ColumnType::Text:
      return "TEXT";
    case ColumnType::Blob:
      return "BLOB";
    case ColumnType::Null:
      return "NULL";
  }
  return "?";
}

}  // namespace

// The key is kept as a pointer to the text stored in the cache's map, whose addresses stay stable
// while other texts are added. Closing the cache destroys those texts, but give_back checks for
// closure before it reads the key. Sharing ownership of the cache keeps its mutex alive for
// statements that die later.
Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<detail::StatementCache> cache,
                     const std::string* key)
    : db_(db), stmt_(stmt), cache_(std::move(cache)), cache_key_(key) {}

Statement::~Statement() { release(); }

// Needs both a cache and a key to give the statement back; with either missing it finalizes.
// Clearing stmt_ makes a second call do nothing.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr && cache_key_ != nullptr) {
    cache_->give_back(stmt_, cache_key_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_.reset();
  cache_key_ = nullptr;
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      cache_key_(std::exchange(other.cache_key_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The current statement must go before its handle, cache and key are overwritten, or it would
    // leak. The self-assignment test above keeps this call from releasing the very statement being
    // moved.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    cache_key_ = std::exchange(other.cache_key_, nullptr);
  }
  return *this;
}

// The extended code and message come from the connection, which describes its most recent call, so
// this must run before another SQLite call on that connection.
Error Statement::last_error(int rc) const {
  Error e;
  e.kind = ErrorKind::Sqlite;
  // The low byte is the primary code: 2067, a unique constraint failure, gives 19.
  e.code = rc & 0xFF;
  e.extended_code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
  // If the connection's code belongs to another primary code, it does not describe this failure,
  // and rc is used instead. With rc 21 and a connection reporting 0, the extended code becomes 21.
  if ((e.extended_code & 0xFF) != e.code) e.extended_code = rc;
  e.message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return e;
}

// Both SQLite codes are 0 because no SQLite call failed; the refusal comes from the getter's own
// check.
Error Statement::column_type_error(int index, std::string_view wanted) const {
  return Error{ErrorKind::InvalidColumnType, 0, 0,
               fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                           type_name(column_type(index)), index, column_name(index), wanted)};
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// Returns from the enclosing method on success as well as on failure, so nothing placed after it
// would run.
#define LORVEX_CHECK_BIND(call)                \
  do {                                         \
    int rc_ = (call);                          \
    if (rc_ != SQLITE_OK) {                    \
      return std::unexpected(last_error(rc_)); \
    }                                          \
    return {};                                 \
  } while (0)

std::expected<void, Error> Statement::bind_null(int index) {
  LORVEX_CHECK_BIND(sqlite3_bind_null(stmt_, index));
}

std::expected<void, Error> Statement::bind_int64(int index, std::int64_t value) {
  LORVEX_CHECK_BIND(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, Error> Statement::bind_double(int index, double value) {
  LORVEX_CHECK_BIND(sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, Error> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away afterwards. The explicit length means the view needs no terminating zero.
  LORVEX_CHECK_BIND(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, Error> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A null pointer would bind NULL; an empty BLOB must stay a zero-length BLOB.
  static const std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  LORVEX_CHECK_BIND(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

std::expected<void, Error> Statement::bind_blob(int index, std::string_view bytes) {
  return bind_blob(index, std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

#undef LORVEX_CHECK_BIND

// A finished statement is not reset here: SQLite refuses new bindings after false until reset is
// called.
std::expected<bool, Error> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Captured before the reset below, which may change the connection's error state.
  Error e = last_error(rc);
  // Leave the statement ready for another run; sqlite3_reset repeats the error, which we have.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

std::expected<void, Error> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

// The result is dropped because sqlite3_reset repeats the failure of the last step, which step has
// already returned.
void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Copied at once, since SQLite may invalidate its own name pointer later. An index out of range
// yields an empty name.
std::string Statement::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n != nullptr ? n : "";
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Statement::column_text_view(int index) const {
  // The text must be fetched before its length, because this call may convert the value and the
  // length has to describe the converted form. The integer 42 becomes "42" with length 2.
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::string Statement::column_text(int index) const { return std::string(column_text_view(index)); }

std::span<const std::uint8_t> Statement::column_blob_view(int index) const {
  const void* p = sqlite3_column_blob(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  // SQLite returns null for a zero-length BLOB as well as for NULL, so both read as an empty span;
  // is_null tells them apart.
  if (p == nullptr) return {};
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p),
                                       static_cast<std::size_t>(n));
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
  auto v = column_blob_view(index);
  return std::vector<std::uint8_t>(v.begin(), v.end());
}

std::expected<std::int64_t, Error> Statement::get_int64(int index) const {
  // Checked before any read, since a plain read would convert: the text '12' would come back as
  // 12, but here it is refused.
  if (column_type(index) != ColumnType::Integer) {
    return std::unexpected(column_type_error(index, "INTEGER"));
  }
  return column_int64(index);
}

std::expected<std::optional<std::int64_t>, Error> Statement::get_optional_int64(int index) const {
  // Only NULL becomes an empty optional; any other class still has to pass the check in get_int64.
  if (column_type(index) == ColumnType::Null) return std::optional<std::int64_t>{};
  auto v = get_int64(index);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

std::expected<double, Error> Statement::get_double(int index) const {
  auto t = column_type(index);
  // INTEGER is accepted because whole numbers can be stored that way, so a stored 3 reads as 3.0.
  if (t != ColumnType::Float && t != ColumnType::Integer) {
    return std::unexpected(column_type_error(index, "REAL"));
  }
  return column_double(index);
}

std::expected<std::string, Error> Statement::get_text(int index) const {
  if (column_type(index) != ColumnType::Text) {
    return std::unexpected(column_type_error(index, "TEXT"));
  }
  return column_text(index);
}

std::expected<std::optional<std::string>, Error> Statement::get_optional_text(int index) const {
  if (column_type(index) == ColumnType::Null) return std::optional<std::string>{};
  auto v = get_text(index);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

std::expected<std::vector<std::uint8_t>, Error> Statement::get_blob(int index) const {
  auto t = column_type(index);
  if (t != ColumnType::Blob && t != ColumnType::Text) {
    return std::unexpected(column_type_error(index, "BLOB"));
  }
  return column_blob(index);
}

std::expected<bool, Error> Statement::get_bool(int index) const {
  // Going through get_int64 makes NULL, REAL and TEXT errors instead of false; 2 and -1 both count
  // as true.
  auto v = get_int64(index);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v != 0;
}

std::string Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s != nullptr ? s : "";
}

}  // namespace lorvex::sqlite
