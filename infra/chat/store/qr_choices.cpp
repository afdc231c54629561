// QR choices; see qr_choices.h.
#include "infra/chat/store/qr_choices.h"

#include "infra/chat/store/row_reading.h"

namespace lorvex::chat_store {
namespace {

// Holds one table row before the two kinds are separated. For a skip row `pick` carries only the
// filler values 0, 0 and empty text, so `state` has to be looked at before `pick` is used.
struct ChoiceRow {
  std::string state;
  QrPick pick;
};

}  // namespace

// Success does not tell whether a row was written, because a conflict on message, image and code
// also counts as success. A caller that needs the text kept for the pick has to load it.
std::expected<void, VaultError> insert_qr_pick(vault::Vault& vault, std::string_view message_id,
                                               std::uint32_t image, std::uint32_t code,
                                               std::string_view text) {
  auto db = vault.lock_db();
  auto r = db->execute(
      "INSERT INTO chat_qr_choice (message_id, image, code, state, text, created_at) VALUES "
      "(?1, ?2, ?3, 'picked', ?4, strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON CONFLICT(message_id, "
      "image, code) DO NOTHING",
      message_id, image, code, text);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

// Picks count images and codes from 1, so the key 0, 0 cannot collide with one. That lets a
// dismissal sit beside existing picks, and the conflict clause keeps it to one row per message.
std::expected<void, VaultError> insert_qr_skip(vault::Vault& vault, std::string_view message_id) {
  auto db = vault.lock_db();
  auto r = db->execute(
      "INSERT INTO chat_qr_choice (message_id, image, code, state, text, created_at) VALUES "
      "(?1, 0, 0, 'skipped', '', strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON CONFLICT(message_id, "
      "image, code) DO NOTHING",
      message_id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

std::expected<QrChoices, VaultError> load_qr_choices(vault::Vault& vault,
                                                     std::string_view message_id) {
  auto rows = read_all_rows<ChoiceRow>(
      vault,
      "SELECT state, image, code, text FROM chat_qr_choice WHERE message_id = ?1 ORDER BY image, "
      "code",
      [](const sqlite::Statement& st) -> std::expected<ChoiceRow, VaultError> {
        ChoiceRow r;
        // The indexes follow the SELECT list, not the field order of QrPick: 0 state, 1 image, 2
        // code, 3 text. Changing the query means changing them too.
        auto state = text_at(st, 0);
        if (!state) return std::unexpected(std::move(state.error()));
        auto image = u32_at(st, 1);
        if (!image) return std::unexpected(std::move(image.error()));
        auto code = u32_at(st, 2);
        if (!code) return std::unexpected(std::move(code.error()));
        auto text = text_at(st, 3);
        if (!text) return std::unexpected(std::move(text.error()));
        r.state = std::move(*state);
        r.pick = QrPick{*image, *code, std::move(*text)};
        return r;
      },
      message_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  QrChoices choices;
  for (ChoiceRow& r : *rows) {
    // Every state other than "skipped" is taken as a pick, so a further state value would show up
    // in `picks` unless it is handled here. Picks keep the query's order by image, then code.
    if (r.state == "skipped") {
      choices.skipped = true;
    } else {
      choices.picks.push_back(std::move(r.pick));
    }
  }
  return choices;
}

// Joins the answer `a` to the user messages `q` of its session with a lower ordinal and takes the
// highest. Assistant messages in between are passed over: with user at 2 and assistants at 3 and
// 4, the answer at 4 still gives 2.
std::expected<std::optional<std::string>, VaultError> find_qr_question_message(
    vault::Vault& vault, std::string_view message_id) {
  auto db = vault.lock_db();
  auto id = db->query_optional_text(
      "SELECT q.id FROM chat_message a JOIN chat_message q ON q.session_id = a.session_id AND "
      "q.role = 'user' AND q.ordinal < a.ordinal WHERE a.id = ?1 AND a.role = 'assistant' ORDER "
      "BY q.ordinal DESC LIMIT 1",
      message_id);
  if (!id) return std::unexpected(db_error(std::move(id.error())));
  return std::move(*id);
}

}  // namespace lorvex::chat_store
