// Sessions and summaries; see chat_sessions.h.
#include "infra/chat/store/chat_sessions.h"

#include <array>
#include <nlohmann/json.hpp>

#include "infra/chat/store/payload_json.h"
#include "infra/chat/store/store_errors.h"
#include "infra/common/ids.h"
#include "infra/config/config_enums.h"

namespace lorvex::chat_store {
namespace {

namespace pj = payload_json;
using pj::Json;

// The position of a key is its index in the reader below: f->get(4) is "thinkingEffort", and
// kScopeKeys[4] names it in errors. Reordering this list without changing those numbers would read
// one field as another.
constexpr std::array<std::string_view, 7> kScopeKeys = {
    "categoryIds",    "groundedOnly", "webSearch", "webSearchMode",
    "thinkingEffort", "skillId",      "remoteKb"};

// A word of a closed set, or null (none); anything else is an error naming the field.
template <class T, class FromWord>
std::expected<std::optional<T>, std::string> optional_word(const Json* v, std::string_view field,
                                                           FromWord from_word) {
  // A null pointer means the key was absent and counts the same as a JSON null, so callers can
  // pass the result of f->get() without checking it.
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto text = pj::as_string(*v, field);
  if (!text) return std::unexpected(std::move(text.error()));
  // The word table is passed in, which lets one function serve both enums. An unknown word stops
  // the read instead of falling back to a default.
  auto value = from_word(*text);
  if (!value) {
    return std::unexpected("unknown variant `" + *text + "` for `" + std::string(field) + "`");
  }
  return std::optional<T>(*value);
}

// Parses the text, opens it as an object with the known keys, then takes the fields one at a time;
// the first bad field ends the read. Errors are plain text here, and read_session_scope turns them
// into a vault error.
std::expected<ChatSessionScope, std::string> read_scope_json(std::string_view text) {
  auto parsed = pj::parse(text, pj::RepeatRule{0, kScopeKeys, false});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto f = pj::RecordFields::open(*parsed, kScopeKeys, "the session scope",
                                  pj::RecordFields::Form::ObjectOnly, 0);
  if (!f) return std::unexpected(std::move(f.error()));
  // Starts from the defaults of the struct, so most keys missing from the text simply leave their
  // member untouched.
  ChatSessionScope scope;
  if (const Json* v = f->get(0)) {
    auto ids = pj::as_string_list(*v, kScopeKeys[0]);
    if (!ids) return std::unexpected(std::move(ids.error()));
    scope.category_ids = std::move(*ids);
  }
  if (const Json* v = f->get(1)) {
    auto b = pj::as_bool(*v, kScopeKeys[1]);
    if (!b) return std::unexpected(std::move(b.error()));
    scope.grounded_only = *b;
  }
  // Kept optional until the end, because "absent" and "false" lead to different results when the
  // mode is worked out.
  std::optional<bool> web_search;
  if (const Json* v = f->optional(2)) {
    auto b = pj::as_bool(*v, kScopeKeys[2]);
    if (!b) return std::unexpected(std::move(b.error()));
    web_search = *b;
  }
  auto mode =
      optional_word<WebSearchMode>(f->get(3), kScopeKeys[3], config::web_search_mode_from_word);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto effort =
      optional_word<ThinkingEffort>(f->get(4), kScopeKeys[4], config::thinking_effort_from_word);
  if (!effort) return std::unexpected(std::move(effort.error()));
  scope.thinking_effort = *effort;
  if (const Json* v = f->optional(5)) {
    auto s = pj::as_string(*v, kScopeKeys[5]);
    if (!s) return std::unexpected(std::move(s.error()));
    scope.skill_id = std::move(*s);
  }
  if (const Json* v = f->get(6)) {
    auto b = pj::as_bool(*v, kScopeKeys[6]);
    if (!b) return std::unexpected(std::move(b.error()));
    scope.remote_kb = *b;
  }
  // Scopes written before the mode existed carry only the switch, and the other way round.
  scope.web_search_mode =
      mode->value_or(web_search.value_or(false) ? WebSearchMode::On : WebSearchMode::Off);
  // Uses the mode settled just above, so the order matters. Only `webSearch` true gives On and
  // true; only a mode of On gives true here; neither gives Off and false. When both are present
  // each keeps its own value, even if they disagree.
  scope.web_search = web_search.value_or(scope.web_search_mode != WebSearchMode::Off);
  return scope;
}

}  // namespace

// Builds the JSON by hand in a fixed key order, using the same names as kScopeKeys. The enum words
// and booleans come from closed sets and are written directly, while free text goes through
// append_string, whose failure is reported as malformed text.
std::expected<std::string, VaultError> serialize_session_scope(const ChatSessionScope& scope) {
  std::string out = "{\"categoryIds\":[";
  for (std::size_t i = 0; i < scope.category_ids.size(); ++i) {
    if (i > 0) out += ',';
    if (!pj::append_string(out, scope.category_ids[i])) {
      return std::unexpected(
          chat_payload_malformed("the text of `categoryIds` is not valid UTF-8"));
    }
  }
  out += "],\"groundedOnly\":";
  out += scope.grounded_only ? "true" : "false";
  out += ",\"webSearch\":";
  out += scope.web_search ? "true" : "false";
  out += ",\"webSearchMode\":\"";
  out += config::web_search_mode_word(scope.web_search_mode);
  out += "\",\"remoteKb\":";
  out += scope.remote_kb ? "true" : "false";
  // The two optional fields are left out when unset, not written as null; the reader takes a
  // missing key as none, so a round trip gives back the same scope.
  if (scope.thinking_effort) {
    out += ",\"thinkingEffort\":\"";
    out += config::thinking_effort_word(*scope.thinking_effort);
    out += '"';
  }
  if (scope.skill_id) {
    out += ",\"skillId\":";
    if (!pj::append_string(out, *scope.skill_id)) {
      return std::unexpected(chat_payload_malformed("the text of `skillId` is not valid UTF-8"));
    }
  }
  out += '}';
  return out;
}

std::expected<ChatSessionScope, VaultError> read_session_scope(
    std::optional<std::string_view> text) {
  // A NULL column is a session without a stored scope and gets the defaults. Text that is present
  // but unreadable is an error, so a damaged scope is not mistaken for a default one.
  if (!text) return ChatSessionScope{};
  auto scope = read_scope_json(*text);
  if (!scope) return std::unexpected(chat_payload_malformed(scope.error()));
  return std::move(*scope);
}

std::expected<ChatSessionRecord, VaultError> create_chat_session(Vault& vault,
                                                                 const ChatSessionScope& scope) {
  // Serialized before the insert, so a scope with invalid text leaves no row behind.
  auto json = serialize_session_scope(scope);
  if (!json) return std::unexpected(std::move(json.error()));
  const std::string id = common::new_uuid_v4();
  {
    // The block ends the lock before load_chat_session, which locks the connection again itself.
    // SQLite evaluates 'now' once per step, so both timestamps of the new row are equal.
    auto db = vault.lock_db();
    auto r = db->execute(
        "INSERT INTO chat_session (id, title, scope, created_at, updated_at) VALUES (?1, '', ?2, "
        "strftime('%Y-%m-%dT%H:%M:%fZ','now'), strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
        id, *json);
    if (!r) return std::unexpected(db_error(std::move(r.error())));
  }
  // Reading the row back returns the timestamps that the database produced.
  return load_chat_session(vault, id);
}

std::expected<ChatSessionRecord, VaultError> load_chat_session(Vault& vault,
                                                               std::string_view session_id) {
  ChatSessionRecord record;
  std::optional<std::string> scope_text;
  {
    auto db = vault.lock_db();
    auto row = db->query_row(
        "SELECT title, scope, created_at, updated_at FROM chat_session WHERE id = ?1", session_id);
    if (!row) {
      // Only a missing row becomes the not-found error; other failures keep their storage meaning.
      if (row.error().kind == sqlite::ErrorKind::NoRows) {
        return std::unexpected(session_not_found_error(session_id));
      }
      return std::unexpected(db_error(std::move(row.error())));
    }
    auto title = row->get_text(0);
    if (!title) return std::unexpected(db_error(std::move(title.error())));
    auto scope = row->get_optional_text(1);
    if (!scope) return std::unexpected(db_error(std::move(scope.error())));
    auto created = row->get_text(2);
    if (!created) return std::unexpected(db_error(std::move(created.error())));
    auto updated = row->get_text(3);
    if (!updated) return std::unexpected(db_error(std::move(updated.error())));
    record.title = std::move(*title);
    // The texts are moved into variables outside the block so that the scope can be parsed after
    // the lock is released.
    scope_text = std::move(*scope);
    record.created_at = std::move(*created);
    record.updated_at = std::move(*updated);
  }
  auto scope =
      read_session_scope(scope_text ? std::optional<std::string_view>(*scope_text) : std::nullopt);
  if (!scope) return std::unexpected(std::move(scope.error()));
  record.id = std::string(session_id);
  record.scope = std::move(*scope);
  return record;
}

// Loads the session, replaces what was given and writes both columns. An argument that is none
// keeps the stored value, whereas an empty title is a value and clears it. Even a call with
// neither argument moves updated_at.
std::expected<ChatSessionRecord, VaultError> update_chat_session(
    Vault& vault, std::string_view session_id, const std::optional<std::string>& title,
    const std::optional<ChatSessionScope>& scope) {
  auto loaded = load_chat_session(vault, session_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::string& new_title = title ? *title : loaded->title;
  // The stored scope is also serialized anew, so an older text that lacks some keys is rewritten
  // in the current form by any update.
  auto json = serialize_session_scope(scope ? *scope : loaded->scope);
  if (!json) return std::unexpected(std::move(json.error()));
  {
    auto db = vault.lock_db();
    auto r = db->execute(
        "UPDATE chat_session SET title = ?2, scope = ?3, "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?1",
        session_id, new_title, *json);
    if (!r) return std::unexpected(db_error(std::move(r.error())));
  }
  // An UPDATE that matches no row is not an error in SQLite. If the session vanished after the
  // first load, this second one reports it as not found.
  return load_chat_session(vault, session_id);
}

std::expected<std::optional<SessionSummary>, VaultError> load_session_summary(
    Vault& vault, std::string_view session_id) {
  auto db = vault.lock_db();
  auto row = db->query_row(
      "SELECT summary, covered_ordinal FROM chat_session_summary WHERE session_id = ?1",
      session_id);
  if (!row) {
    // No summary is a normal state and comes back as an empty optional, not as an error.
    if (row.error().kind == sqlite::ErrorKind::NoRows) return std::optional<SessionSummary>{};
    return std::unexpected(db_error(std::move(row.error())));
  }
  auto summary = row->get_text(0);
  if (!summary) return std::unexpected(db_error(std::move(summary.error())));
  auto covered = row->get_int64(1);
  if (!covered) return std::unexpected(db_error(std::move(covered.error())));
  return std::optional<SessionSummary>(SessionSummary{std::move(*summary), *covered});
}

std::expected<void, VaultError> save_session_summary(Vault& vault, std::string_view session_id,
                                                     std::string_view summary,
                                                     std::int64_t covered_ordinal) {
  auto db = vault.lock_db();
  // There is one summary per session: a second save hits the conflict on session_id and replaces
  // the text, the covered ordinal and the time together, so the text and its range stay matched.
  auto r = db->execute(
      "INSERT INTO chat_session_summary (session_id, summary, covered_ordinal, updated_at) "
      "VALUES (?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON CONFLICT(session_id) DO "
      "UPDATE SET summary = excluded.summary, covered_ordinal = excluded.covered_ordinal, "
      "updated_at = excluded.updated_at",
      session_id, summary, covered_ordinal);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  if (db->changes() == 0) return std::unexpected(session_not_found_error(session_id));
  return {};
}

std::expected<void, VaultError> delete_session_summaries_from(Vault& vault,
                                                              std::string_view session_id,
                                                              std::int64_t ordinal) {
  auto db = vault.lock_db();
  // The comparison includes the ordinal itself. With 4, a summary covering up to 4 or 9 is removed
  // and one covering up to 3 stays. Having nothing to remove is a success.
  auto r = db->execute(
      "DELETE FROM chat_session_summary WHERE session_id = ?1 AND covered_ordinal >= ?2",
      session_id, ordinal);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

}  // namespace lorvex::chat_store
