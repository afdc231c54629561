// The category store: see category_store.h.
#include "infra/library/category_store.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/utf8.h"
#include "core/text/char_class.h"
#include "infra/library/categories.h"
#include "infra/library/category_names.h"
#include "infra/library/document_reads.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

// Manages categories and the documents filed under them: creating, listing, assigning, renaming,
// merging and removing. Each change follows one path: validate any new name, open a write
// transaction, check that the rows exist, change them, and clear the document caches once the
// transaction has succeeded. Reads take the connection lock directly instead. Names are matched by
// category_name_key, so renaming to a name whose key another category holds becomes a merge.
VaultError not_found() {
  return VaultError::invalid_operation("CATEGORY_NOT_FOUND", "category does not exist");
}

std::expected<bool, VaultError> category_exists(sqlite::Connection& conn, std::string_view id) {
  auto n = conn.query_int64("SELECT COUNT(*) FROM document_category WHERE id = ?1", id);
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  return *n > 0;
}

// Returns how many documents moved. Unlike assign_category, it leaves their updated_at alone.
std::expected<std::int64_t, VaultError> move_documents(sqlite::Connection& conn,
                                                       std::string_view from, std::string_view to) {
  auto st = conn.prepare("UPDATE local_document SET category_id = ?1 WHERE category_id = ?2");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(to, from); !b) return std::unexpected(db_error(std::move(b.error())));
  if (auto r = st->run(); !r) return std::unexpected(db_error(std::move(r.error())));
  return conn.changes();
}

// Deletes only the category row. Callers move or clear its documents first, so that none is left
// with the id of a deleted category.
std::expected<void, VaultError> delete_category_row(sqlite::Connection& conn, std::string_view id) {
  if (auto r = conn.execute("DELETE FROM document_category WHERE id = ?1", id); !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  return {};
}

void clear_category_cache(vault::Vault& vault) { library::invalidate_all_document_caches(vault); }

}  // namespace

// Gathers characters into piece and writes it out at each white space, with one space between
// pieces. White space at either end adds nothing, because an empty piece is not written: "  a   b
// " becomes "a b".
std::string collapse_name_white_space(std::string_view name) {
  std::string out;
  std::string piece;
  std::size_t pos = 0;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  while (pos < name.size()) {
    const std::size_t start = pos;
    const auto c = base::utf8_next(name, pos);
    if (c && text::is_white_space(*c)) {
      flush();
    } else {
      // Bytes that do not decode to a character are copied unchanged instead of being dropped.
      piece.append(name.substr(start, pos - start));
    }
  }
  flush();
  return out;
}

std::expected<CategoryRecord, VaultError> create_category(vault::Vault& vault,
                                                          std::string_view name) {
  auto valid = library::validate_category_name(name);
  if (!valid) return std::unexpected(valid.error());
  auto id = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::string, VaultError> {
        // The lookup shares the transaction with the insert, so two callers creating the same name
        // cannot both find it free.
        auto existing = library::find_category_by_name(conn, *valid);
        if (!existing) return std::unexpected(existing.error());
        if (*existing) {
          return std::unexpected(VaultError::invalid_operation(
              "CATEGORY_EXISTS", "a category with this name already exists"));
        }
        return library::insert_category(conn, *valid);
      });
  if (!id) return std::unexpected(id.error());
  clear_category_cache(vault);
  return CategoryRecord{*id, *valid, 0};
}

// The name is not validated here; one that no category matches gives an empty optional, not an
// error.
std::expected<std::optional<CategoryRecord>, VaultError> find_category(vault::Vault& vault,
                                                                       std::string_view name) {
  auto db = vault.lock_db();
  // The count is a subquery so that a category without documents still comes back, with 0.
  auto st = db->prepare(
      "SELECT c.id, c.name, (SELECT COUNT(*) FROM local_document d WHERE d.category_id = c.id) "
      "FROM document_category c WHERE c.name_digest = ?1");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(library::category_name_key(name)); !b) {
    return std::unexpected(db_error(std::move(b.error())));
  }
  auto row = st->step();
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  if (!*row) return std::optional<CategoryRecord>();
  return CategoryRecord{st->column_text(0), st->column_text(1), st->column_int64(2)};
}

// Returns the categories ordered by comparison key. The order is made here, not in SQL, and the
// connection is released before sorting.
std::expected<std::vector<CategoryRecord>, VaultError> list_categories_with_counts(
    vault::Vault& vault) {
  std::vector<CategoryRecord> out;
  {
    auto db = vault.lock_db();
    auto st = db->prepare(
        "SELECT c.id, c.name, (SELECT COUNT(*) FROM local_document d WHERE d.category_id = "
        "c.id) FROM document_category c");
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(db_error(std::move(row.error())));
      if (!*row) break;
      out.push_back({st->column_text(0), st->column_text(1), st->column_int64(2)});
    }
  }
  // Pairs each key with its index, so a key is computed once per category and not at every
  // comparison.
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < out.size(); ++i) {
    keys.emplace_back(library::category_name_key(out[i].name), i);
  }
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    // Equal keys fall back to the name as written, which keeps the order stable between calls.
    return out[a.second].name < out[b.second].name;
  });
  std::vector<CategoryRecord> sorted;
  sorted.reserve(out.size());
  // The names can be moved out only now, since the comparison above reads them from out.
  for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
  return sorted;
}

std::expected<std::int64_t, VaultError> count_uncategorized_documents(vault::Vault& vault) {
  auto db = vault.lock_db();
  auto n = db->query_int64("SELECT COUNT(*) FROM local_document WHERE category_id IS NULL");
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  return *n;
}

// An empty category_id takes the documents out of their category. An unknown category fails before
// any document is touched, and an error part way undoes the whole batch.
std::expected<std::int64_t, VaultError> assign_category(
    vault::Vault& vault, const std::optional<std::string>& category_id,
    std::span<const std::string> document_ids) {
  auto changed = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::int64_t, VaultError> {
        if (category_id) {
          auto exists = category_exists(conn, *category_id);
          if (!exists) return std::unexpected(exists.error());
          if (!*exists) return std::unexpected(not_found());
        }
        std::int64_t total = 0;
        for (const auto& id : document_ids) {
          auto r = conn.execute(
              "UPDATE local_document SET category_id = ?1, updated_at = "
              "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?2",
              category_id, id);
          if (!r) return std::unexpected(db_error(std::move(r.error())));
          // Counts updates, not distinct documents: an id given twice adds 2, and an unknown id
          // adds 0.
          total += conn.changes();
        }
        return total;
      });
  if (changed) clear_category_cache(vault);
  return changed;
}

std::expected<std::int64_t, VaultError> remove_category(vault::Vault& vault,
                                                        std::string_view category_id) {
  auto count = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::int64_t, VaultError> {
        auto exists = category_exists(conn, category_id);
        if (!exists) return std::unexpected(exists.error());
        if (!*exists) return std::unexpected(not_found());
        auto r = conn.execute("UPDATE local_document SET category_id = NULL WHERE category_id = ?1",
                              category_id);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        // Read before the delete below, which would replace the count with its own.
        const std::int64_t n = conn.changes();
        if (auto d = delete_category_row(conn, category_id); !d) {
          return std::unexpected(d.error());
        }
        return n;
      });
  if (count) clear_category_cache(vault);
  return count;
}

// Renames in place, or merges into the category that already holds the new name's key. In a merge
// the id passed in no longer exists afterwards, so the caller must look at the outcome before
// using it again.
std::expected<RenameOutcome, VaultError> rename_category(vault::Vault& vault,
                                                         std::string_view category_id,
                                                         std::string_view new_name) {
  auto valid = library::validate_category_name(new_name);
  if (!valid) return std::unexpected(valid.error());
  auto outcome = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<RenameOutcome, VaultError> {
        auto exists = category_exists(conn, category_id);
        if (!exists) return std::unexpected(exists.error());
        if (!*exists) return std::unexpected(not_found());
        auto other = library::find_category_by_name(conn, *valid);
        if (!other) return std::unexpected(other.error());
        // Finding the category itself is not a clash: changing "Finance" to "finance" keeps the
        // key and goes on to the plain update. If another category holds the key, 3 documents move
        // there, this row goes, and the outcome is {true, 3}.
        if (*other && **other != category_id) {
          auto moved = move_documents(conn, category_id, **other);
          if (!moved) return std::unexpected(moved.error());
          if (auto d = delete_category_row(conn, category_id); !d) {
            return std::unexpected(d.error());
          }
          return RenameOutcome{true, *moved};
        }
        // Name and digest change together; a stale digest would leave the category findable only
        // under its old name.
        auto r = conn.execute(
            "UPDATE document_category SET name = ?1, name_digest = ?2, updated_at = "
            "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?3",
            *valid, library::category_name_key(*valid), category_id);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        return RenameOutcome{};
      });
  if (outcome) clear_category_cache(vault);
  return outcome;
}

std::expected<std::int64_t, VaultError> merge_categories(vault::Vault& vault,
                                                         std::string_view source_id,
                                                         std::string_view target_id) {
  // Without this test the move would change nothing, and the delete would then remove the category
  // while its documents still pointed to it.
  if (source_id == target_id) {
    return std::unexpected(VaultError::invalid_operation("CATEGORY_MERGE_SAME",
                                                         "cannot merge a category into itself"));
  }
  auto moved = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::int64_t, VaultError> {
        // Both ids are checked before anything moves, so documents cannot end up under a target
        // that does not exist.
        for (std::string_view id : {source_id, target_id}) {
          auto exists = category_exists(conn, id);
          if (!exists) return std::unexpected(exists.error());
          if (!*exists) return std::unexpected(not_found());
        }
        auto n = move_documents(conn, source_id, target_id);
        if (!n) return n;
        if (auto d = delete_category_row(conn, source_id); !d) return std::unexpected(d.error());
        return n;
      });
  if (moved) clear_category_cache(vault);
  return moved;
}

// Files every document that has no category under the given name and returns how many there were.
// The name must already have passed validate_category_name, as it is not checked again here. The
// category is created even when no document is waiting, in which case the result is 0.
std::expected<std::int64_t, VaultError> assign_uncategorized_documents(
    vault::Vault& vault, std::string_view validated_name) {
  auto changed = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::int64_t, VaultError> {
        auto id = find_category_by_name(conn, validated_name);
        if (!id) return std::unexpected(id.error());
        std::string category_id;
        if (*id) {
          category_id = **id;
        } else {
          auto inserted = insert_category(conn, validated_name);
          if (!inserted) return std::unexpected(inserted.error());
          category_id = *inserted;
        }
        auto r = conn.execute(
            "UPDATE local_document SET category_id = ?1, updated_at = "
            "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE category_id IS NULL",
            category_id);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        return conn.changes();
      });
  if (!changed) return std::unexpected(changed.error());
  clear_category_cache(vault);
  return *changed;
}

// Builds a list of distinct names, with existing categories ahead of the extra ones. That order
// matters twice: an existing spelling wins over an extra with the same key, and existing names are
// the first to use up the limit.
std::vector<std::string> candidate_category_names(vault::Vault& vault,
                                                  std::span<const std::string> extra) {
  std::vector<std::string> names;
  // If the listing fails, the error is dropped and the result is built from the extra names alone.
  if (auto listed = list_categories_with_counts(vault)) {
    for (auto& c : *listed) names.push_back(std::move(c.name));
  }
  names.insert(names.end(), extra.begin(), extra.end());
  std::vector<std::string> out;
  std::unordered_set<std::string> keys;
  for (const std::string& raw : names) {
    if (out.size() == kMaxCandidateNames) break;
    std::string name = collapse_name_white_space(raw);
    const std::size_t chars = base::utf8_char_count(name);
    // A name that is too long is skipped, not cut, and does not reserve its key.
    if (chars == 0 || chars > kMaxCandidateNameChars) continue;
    // insert reports false when an earlier name has the same key, so "Finance" followed by "fin
    // ance" keeps only "Finance".
    if (!keys.insert(category_name_key(name)).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace lorvex::library
