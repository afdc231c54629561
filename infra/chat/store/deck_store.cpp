// Deck outlines and templates; see deck_store.h.
#include "infra/chat/store/deck_store.h"

#include "infra/chat/store/row_reading.h"
#include "infra/common/ids.h"
#include "infra/parser/pptx/template_theme.h"

namespace lorvex::chat_store {
namespace {

// Runs a query for one text value, with args bound in order from ?1. The outer result carries a
// database error, the inner optional says whether there was a value.
template <class... Args>
std::expected<std::optional<std::string>, VaultError> optional_text(vault::Vault& vault,
                                                                    std::string_view sql,
                                                                    const Args&... args) {
  auto db = vault.lock_db();
  auto t = db->query_optional_text(sql, args...);
  if (!t) return std::unexpected(db_error(std::move(t.error())));
  return std::move(*t);
}

// The counterpart for a blob in the first column. The bytes are placed in the returned vector
// before the statement and the lock are released, so the caller can use them without holding
// either.
template <class... Args>
std::expected<std::optional<std::vector<std::uint8_t>>, VaultError> optional_blob(
    vault::Vault& vault, std::string_view sql, const Args&... args) {
  auto db = vault.lock_db();
  auto st = db->query_row(sql, args...);
  if (!st) {
    if (st.error().kind == sqlite::ErrorKind::NoRows) {
      return std::optional<std::vector<std::uint8_t>>{};
    }
    return std::unexpected(db_error(std::move(st.error())));
  }
  auto data = blob_at(*st, 0);
  if (!data) return std::unexpected(std::move(data.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*data));
}

}  // namespace

// The session is reached through the message that carries the outline, and the latest is the one
// with the highest message ordinal, not the newest by time.
std::expected<std::optional<std::string>, VaultError> latest_deck_outline(
    vault::Vault& vault, std::string_view session_id) {
  return optional_text(vault,
                       "SELECT o.outline FROM chat_deck_outline o JOIN chat_message m ON m.id = "
                       "o.message_id WHERE m.session_id = ?1 ORDER BY m.ordinal DESC LIMIT 1",
                       session_id);
}

// Considers only messages that have both an outline and a PPTX attachment, so it can point to an
// earlier message than latest_deck_outline. With outlines on messages 3 and 7 but a file only on
// 3, the outline comes from 7 and the file from 3. Among several files of one message the highest
// file ordinal wins.
std::expected<std::optional<std::string>, VaultError> latest_deck_file_id(
    vault::Vault& vault, std::string_view session_id) {
  return optional_text(
      vault,
      "SELECT f.id FROM chat_deck_outline o JOIN chat_message m ON m.id = o.message_id JOIN "
      "chat_file_attachment f ON f.message_id = m.id WHERE m.session_id = ?1 AND f.mime = ?2 "
      "ORDER BY m.ordinal DESC, f.ordinal DESC LIMIT 1",
      session_id, kPptxMime);
}

std::expected<std::vector<DeckTemplateRow>, VaultError> list_deck_templates(vault::Vault& vault) {
  return read_all_rows<DeckTemplateRow>(
      vault, "SELECT id, name, is_active FROM deck_template ORDER BY name",
      [](const sqlite::Statement& st) -> std::expected<DeckTemplateRow, VaultError> {
        auto id = text_at(st, 0);
        if (!id) return std::unexpected(std::move(id.error()));
        auto name = text_at(st, 1);
        if (!name) return std::unexpected(std::move(name.error()));
        auto active = int_at(st, 2);
        if (!active) return std::unexpected(std::move(active.error()));
        // SQLite has no separate boolean type, so the flag is read as an integer and anything but
        // 0 counts as active.
        return DeckTemplateRow{std::move(*id), std::move(*name), *active != 0};
      });
}

// Adds a template or replaces the data of the one with the same name, and returns the id of the
// row that now holds it.
std::expected<std::string, VaultError> save_deck_template(vault::Vault& vault,
                                                          std::string_view name,
                                                          std::span<const std::uint8_t> data,
                                                          bool activate) {
  // The theme is parsed only as a check and then dropped. Doing it before taking the lock keeps
  // parsing outside the mutex and refuses an unreadable file before anything is written.
  if (auto theme = parser::pptx::parse_template_theme(data); !theme) {
    return std::unexpected(VaultError::invalid_operation(
        std::string(parser::pptx::kTemplateInvalid),
        "imported deck template '" + std::string(name) + "' has no readable theme"));
  }
  auto db = vault.lock_db();
  const std::string new_id = "deck-template-" + common::new_uuid_v4();
  // On a name conflict only the data changes: the row keeps its id, its creation time and its
  // active flag, so replacing the active template leaves it active.
  auto r = db->execute(
      "INSERT INTO deck_template (id, name, data, is_active, created_at) VALUES (?1, ?2, ?3, 0, "
      "strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON CONFLICT(name) DO UPDATE SET data = "
      "excluded.data",
      new_id, name, data);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  // After a conflict new_id was not used, so the id has to be looked up by name.
  auto id = db->query_text("SELECT id FROM deck_template WHERE name = ?1", name);
  if (!id) return std::unexpected(db_error(std::move(id.error())));
  if (activate) {
    // One statement sets the flag on the matching row and clears it on all others. Without
    // activate the flags stay as they were, and a new template starts inactive.
    auto a = db->execute("UPDATE deck_template SET is_active = (id = ?1)", *id);
    if (!a) return std::unexpected(db_error(std::move(a.error())));
  }
  return std::move(*id);
}

std::expected<std::optional<std::vector<std::uint8_t>>, VaultError> load_deck_template_data(
    vault::Vault& vault, std::string_view template_id) {
  return optional_blob(vault, "SELECT data FROM deck_template WHERE id = ?1", template_id);
}

// Gives none when no template is active; ordering by name makes the choice definite should several
// rows carry the flag.
std::expected<std::optional<std::vector<std::uint8_t>>, VaultError> load_active_deck_template(
    vault::Vault& vault) {
  return optional_blob(vault,
                       "SELECT data FROM deck_template WHERE is_active = 1 ORDER BY name LIMIT 1");
}

std::expected<void, VaultError> activate_deck_template(vault::Vault& vault,
                                                       std::string_view template_id) {
  auto db = vault.lock_db();
  auto exists =
      db->query_int64("SELECT EXISTS(SELECT 1 FROM deck_template WHERE id = ?1)", template_id);
  if (!exists) return std::unexpected(db_error(std::move(exists.error())));
  // This check has to come before the update: with an unknown id the update would match no row,
  // clear the flag everywhere and still succeed, losing the current choice.
  if (*exists == 0) {
    return std::unexpected(VaultError::invalid_operation(
        std::string(kDeckTemplateNotFound),
        "deck template '" + std::string(template_id) + "' not found"));
  }
  auto r = db->execute("UPDATE deck_template SET is_active = (id = ?1)", template_id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

// Afterwards load_active_deck_template finds nothing until a template is activated again.
std::expected<void, VaultError> deactivate_deck_templates(vault::Vault& vault) {
  auto db = vault.lock_db();
  auto r = db->execute("UPDATE deck_template SET is_active = 0");
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

// An unknown id deletes no row and still succeeds. Deleting the active template leaves none
// active, as no other one takes its place.
std::expected<void, VaultError> delete_deck_template(vault::Vault& vault,
                                                     std::string_view template_id) {
  auto db = vault.lock_db();
  auto r = db->execute("DELETE FROM deck_template WHERE id = ?1", template_id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

}  // namespace lorvex::chat_store
