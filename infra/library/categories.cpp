// Categories are found by their comparison key (`name_digest`), so "Ｆｉｎａｎｃｅ",
// " finance " and "fin ance" file into one category.
#include "infra/library/categories.h"

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/matching/name_keys.h"
#include "infra/library/category_names.h"
#include "infra/library/document_reads.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

// Files one document under a category given by name, creating the category if needed.
// set_document_category_by_name trims and cuts the name, then does the lookup, any insert and the
// update in one write transaction, so a failure part way leaves no stray category. The key made
// here is what lookups and inserts use, so a change to it would stop stored digests from matching.
std::string category_name_key(std::string_view name) { return matching::normalize_name_key(name); }

std::expected<bool, VaultError> set_document_category_by_name(vault::Vault& vault,
                                                              std::string_view document_id,
                                                              std::string_view category_name) {
  // An empty or reserved name files the document under no category; a name over the limit is
  // cut to its first 64 characters rather than refused.
  std::string_view name = helpers::trim_white_space(category_name);
  // pos is a byte offset that moves a whole character at a time, so the cut cannot split one: 70
  // three-byte characters stop at byte 192.
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < name.size() && chars < kCategoryNameMaxChars; ++chars) {
    base::utf8_next(name, pos);
  }
  name = name.substr(0, pos);
  const bool uncategorized = name.empty() || is_uncategorized_name(name);
  auto result = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<bool, VaultError> {
        auto exists = conn.query_int64("SELECT EXISTS(SELECT 1 FROM local_document WHERE id=?1)",
                                       document_id);
        if (!exists) return std::unexpected(db_error(std::move(exists.error())));
        // Leaving before the lookup means an unknown document does not create a category.
        if (*exists == 0) return false;
        // Left empty for an uncategorized name, which clears the document's category.
        std::optional<std::string> category_id;
        if (!uncategorized) {
          auto found = find_category_by_name(conn, name);
          if (!found) return std::unexpected(std::move(found.error()));
          if (*found) {
            category_id = std::move(**found);
          } else {
            auto inserted = insert_category(conn, name);
            if (!inserted) return std::unexpected(std::move(inserted.error()));
            category_id = std::move(*inserted);
          }
        }
        auto upd = conn.execute(
            "UPDATE local_document SET category_id=?2, updated_at=strftime('%Y-%m-%dT%H:%M:%fZ',"
            "'now') WHERE id=?1",
            document_id, category_id);
        if (!upd) return std::unexpected(db_error(std::move(upd.error())));
        return conn.changes() > 0;
      });
  // Caches are dropped only after the transaction has succeeded and a row has changed.
  if (result && *result) invalidate_document_cache(vault, document_id);
  return result;
}

}  // namespace lorvex::library
