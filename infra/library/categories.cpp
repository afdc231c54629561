// Categories are found by their comparison key (`name_digest`), so "Ｆｉｎａｎｃｅ" and
// " finance " file into one category.
#include "infra/library/categories.h"

#include <unicode/uchar.h>

#include "core/base/utf8.h"
#include "infra/common/ids.h"
#include "infra/library/document_reads.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

std::string category_name_key(std::string_view name) {
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto c = base::utf8_next(name, pos).value_or(0xFFFD);
    if (c >= 0xFF01 && c <= 0xFF5E) c = c - 0xFF01 + 0x21;  // full-width ASCII
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    base::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return out;
}

std::expected<bool, VaultError> set_document_category_by_name(vault::Vault& vault,
                                                              std::string_view document_id,
                                                              std::string_view category_name) {
  std::string trimmed;
  {
    // Trimmed display name: the key's white-space rule without folding or lower-casing.
    std::size_t pos = 0, begin = std::string_view::npos, end = 0;
    while (pos < category_name.size()) {
      std::size_t start = pos;
      auto c = base::utf8_next(category_name, pos).value_or(0xFFFD);
      if (!u_isUWhiteSpace(static_cast<UChar32>(c))) {
        if (begin == std::string_view::npos) begin = start;
        end = pos;
      }
    }
    if (begin != std::string_view::npos) trimmed = category_name.substr(begin, end - begin);
  }
  const std::string key = category_name_key(trimmed);
  auto result = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<bool, VaultError> {
        auto exists = conn.query_int64("SELECT EXISTS(SELECT 1 FROM local_document WHERE id=?1)",
                                       document_id);
        if (!exists) return std::unexpected(db_error(std::move(exists.error())));
        if (*exists == 0) return false;
        auto found = conn.query_optional_text(
            "SELECT id FROM document_category WHERE name_digest = ?1", key);
        if (!found) return std::unexpected(db_error(std::move(found.error())));
        std::string category_id;
        if (*found) {
          category_id = **found;
        } else {
          category_id = "cat-" + common::new_uuid_v4();
          auto ins = conn.execute(
              "INSERT INTO document_category(id,name,name_digest,created_at,updated_at) VALUES "
              "(?1,?2,?3,strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ',"
              "'now'))",
              category_id, trimmed, key);
          if (!ins) return std::unexpected(db_error(std::move(ins.error())));
        }
        auto upd = conn.execute(
            "UPDATE local_document SET category_id=?2, updated_at=strftime('%Y-%m-%dT%H:%M:%fZ',"
            "'now') WHERE id=?1",
            document_id, category_id);
        if (!upd) return std::unexpected(db_error(std::move(upd.error())));
        return true;
      });
  if (result && *result) invalidate_document_cache(vault, document_id);
  return result;
}

}  // namespace lorvex::library
