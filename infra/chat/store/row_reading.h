// Reading every row of one statement under the vault's connection mutex, for the store's
// loaders (this header is not part of the module's interface).
//
// The mutex is held while the statement runs and its rows are read into plain values, and
// released before the caller decodes them; the first failing step or column read fails the
// whole read, and no partial list is returned.
#pragma once

#include <expected>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/chat/store/store_errors.h"
#include "infra/sqlite/statement.h"
#include "infra/vault/vault.h"

namespace lorvex::chat_store {

// Children grouped by message id, each list in the loader's order. A message without children
// has no entry.
template <class T>
using ChildMap = std::unordered_map<std::string, std::vector<T>>;

// Runs `sql` with `args` bound in order and maps each row with `read_row(const Statement&)`,
// which returns std::expected<Row, VaultError>.
template <class Row, class ReadRow, class... Args>
std::expected<std::vector<Row>, VaultError> read_all_rows(vault::Vault& vault, std::string_view sql,
                                                          ReadRow&& read_row, const Args&... args) {
  std::vector<Row> rows;
  auto db = vault.lock_db();
  auto st = db->prepare(sql);
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(args...); !b) return std::unexpected(db_error(std::move(b.error())));
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) break;
    auto row = read_row(static_cast<const sqlite::Statement&>(*st));
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Column readers that turn the SQLite layer's type error into the database error.
inline std::expected<std::string, VaultError> text_at(const sqlite::Statement& st, int i) {
  auto v = st.get_text(i);
  if (!v) return std::unexpected(db_error(std::move(v.error())));
  return std::move(*v);
}
inline std::expected<std::optional<std::string>, VaultError> optional_text_at(
    const sqlite::Statement& st, int i) {
  auto v = st.get_optional_text(i);
  if (!v) return std::unexpected(db_error(std::move(v.error())));
  return std::move(*v);
}
inline std::expected<std::int64_t, VaultError> int_at(const sqlite::Statement& st, int i) {
  auto v = st.get_int64(i);
  if (!v) return std::unexpected(db_error(std::move(v.error())));
  return *v;
}
inline std::expected<std::optional<std::int64_t>, VaultError> optional_int_at(
    const sqlite::Statement& st, int i) {
  auto v = st.get_optional_int64(i);
  if (!v) return std::unexpected(db_error(std::move(v.error())));
  return *v;
}
// An integer that must fit 0..4294967295; anything else is a conversion (database) error.
std::expected<std::uint32_t, VaultError> u32_at(const sqlite::Statement& st, int i);
inline std::expected<std::vector<std::uint8_t>, VaultError> blob_at(const sqlite::Statement& st,
                                                                    int i) {
  auto v = st.get_blob(i);
  if (!v) return std::unexpected(db_error(std::move(v.error())));
  return std::move(*v);
}

}  // namespace lorvex::chat_store
