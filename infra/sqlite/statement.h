// One prepared SQLite statement, owned: finalized when the object dies.
//
// Parameters are bound by 1-based index. `step` answers whether a row is ready; the column
// getters read the current row by 0-based index. The plain getters (`column_*`) follow SQLite's
// own conversions (NULL reads as 0 or the empty text); the checked getters (`get_*`) refuse a
// value of another storage class, so a NULL in a column that must hold a text is a failure and
// never silently an empty text. A statement belongs to the connection that prepared it and must
// not outlive it; like that connection it is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "infra/sqlite/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lorvex::sqlite {

namespace detail {
class StatementCache;
}

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // A statement that goes back to `cache` under `key` when it dies, instead of being finalized.
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<detail::StatementCache> cache,
            const std::string* key);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return stmt_ != nullptr; }
  int parameter_count() const;

  std::expected<void, Error> bind_null(int index);
  std::expected<void, Error> bind_int64(int index, std::int64_t value);
  std::expected<void, Error> bind_double(int index, double value);
  std::expected<void, Error> bind_text(int index, std::string_view value);
  std::expected<void, Error> bind_blob(int index, std::span<const std::uint8_t> value);
  // Bytes held in a std::string (binary-safe), bound as a BLOB.
  std::expected<void, Error> bind_blob(int index, std::string_view bytes);

  // Overloads for `bind_all`: integers and bool as INTEGER, floating point as REAL, texts as
  // TEXT, byte spans as BLOB, nullptr and an empty optional as NULL.
  std::expected<void, Error> bind(int index, std::nullptr_t) { return bind_null(index); }
  std::expected<void, Error> bind(int index, double v) { return bind_double(index, v); }
  std::expected<void, Error> bind(int index, std::string_view v) { return bind_text(index, v); }
  std::expected<void, Error> bind(int index, const std::string& v) { return bind_text(index, v); }
  std::expected<void, Error> bind(int index, const char* v) { return bind_text(index, v); }
  std::expected<void, Error> bind(int index, std::span<const std::uint8_t> v) {
    return bind_blob(index, v);
  }
  std::expected<void, Error> bind(int index, const std::vector<std::uint8_t>& v) {
    return bind_blob(index, std::span<const std::uint8_t>(v));
  }
  template <class T>
  requires std::is_integral_v<T> std::expected<void, Error> bind(int index, T v) {
    return bind_int64(index, static_cast<std::int64_t>(v));
  }
  template <class T>
  std::expected<void, Error> bind(int index, const std::optional<T>& v) {
    if (!v) return bind_null(index);
    return bind(index, *v);
  }

  // Binds the arguments to parameters 1..n; the statement must have exactly n parameters
  // (otherwise the wrong-parameter-count error, and nothing is bound).
  template <class... Args>
  std::expected<void, Error> bind_all(const Args&... args) {
    const int needed = parameter_count();
    if (needed != static_cast<int>(sizeof...(Args))) {
      return std::unexpected(Error::wrong_parameter_count(sizeof...(Args), needed));
    }
    std::expected<void, Error> result;
    int index = 0;
    ((result.has_value() ? (void)(result = bind(++index, args)) : (void)0), ...);
    return result;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  std::expected<bool, Error> step();
  // Steps until the statement is done (rows, if any, are skipped).
  std::expected<void, Error> run();
  // Back to the start; bindings are kept.
  void reset();
  void clear_bindings();

  int column_count() const;
  std::string column_name(int index) const;
  ColumnType column_type(int index) const;
  bool is_null(int index) const { return column_type(index) == ColumnType::Null; }
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  std::vector<std::uint8_t> column_blob(int index) const;
  // Views into the row; valid until the next step, reset or column read of another type.
  std::string_view column_text_view(int index) const;
  std::span<const std::uint8_t> column_blob_view(int index) const;

  std::expected<std::int64_t, Error> get_int64(int index) const;  // INTEGER only
  std::expected<std::optional<std::int64_t>, Error> get_optional_int64(int index) const;
  std::expected<double, Error> get_double(int index) const;     // REAL or INTEGER
  std::expected<std::string, Error> get_text(int index) const;  // TEXT only
  std::expected<std::optional<std::string>, Error> get_optional_text(int index) const;
  std::expected<std::vector<std::uint8_t>, Error> get_blob(int index) const;  // BLOB or TEXT
  std::expected<bool, Error> get_bool(int index) const;                       // INTEGER, != 0

  std::string sql() const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Error column_type_error(int index, std::string_view wanted) const;
  Error last_error(int rc) const;

  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
  const std::string* cache_key_ = nullptr;
};

}  // namespace lorvex::sqlite
