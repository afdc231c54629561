// Edit drafts and focus; see edit_drafts.h.
#include "infra/chat/store/edit_drafts.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/helpers/lines.h"
#include "infra/chat/store/payload_json.h"
#include "infra/chat/store/row_reading.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::chat_store {
namespace {

namespace pj = payload_json;

// Keeps one edit draft per session and document, with its replacements stored as JSON text in a
// column, and one focus row per session. A save turns the edits into JSON first, then writes draft
// and focus in one write transaction; a load copies the row out under the connection lock and
// parses the JSON after releasing it. The other reads and the delete take the lock for themselves,
// except the version lookup, which runs on the caller's connection. Database failures and
// malformed edit text both come back as VaultError values. The line counter and the failure
// formatter touch no database.
constexpr std::array<std::string_view, 2> kEditKeys = {"old_text", "new_text"};

}  // namespace

// Builds the array by hand in the key order the reader expects. Text that is not valid UTF-8 fails
// the whole call, naming the edit by its index from 0, and the partial output is dropped.
std::expected<std::string, VaultError> serialize_text_edits(std::span<const TextEdit> edits) {
  std::string out = "[";
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"old_text\":";
    bool ok = pj::append_string(out, edits[i].old_text);
    out += ",\"new_text\":";
    // The append stands before `&& ok`, so new_text is written even after old_text failed, and the
    // earlier failure still survives into the check below.
    ok = pj::append_string(out, edits[i].new_text) && ok;
    if (!ok) {
      return std::unexpected(
          edit_draft_payload_malformed(fmt::format("the text of edit {} is not valid UTF-8", i)));
    }
    out += '}';
  }
  out += ']';
  return out;
}

// Inverse of serialize_text_edits. The first bad element ends the read with an error, so a caller
// gets all the edits or none; "[]" gives an empty vector.
std::expected<std::vector<TextEdit>, VaultError> read_text_edits(std::string_view text) {
  auto parsed = pj::parse(text, pj::RepeatRule{1, {}, true});
  if (!parsed) return std::unexpected(edit_draft_payload_malformed(parsed.error()));
  if (!parsed->is_array()) {
    return std::unexpected(edit_draft_payload_malformed(
        fmt::format("invalid type: {}, expected an array", parsed->type_name())));
  }
  std::vector<TextEdit> edits;
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto f = pj::RecordFields::open((*parsed)[i], kEditKeys, fmt::format("edit {}", i),
                                    pj::RecordFields::Form::ObjectOrArray, 2, true);
    if (!f) return std::unexpected(edit_draft_payload_malformed(f.error()));
    TextEdit e;
    // Same order as kEditKeys: field k of the record lands in out[k], so the two arrays must be
    // changed together.
    std::string* out[] = {&e.old_text, &e.new_text};
    for (std::size_t k = 0; k < 2; ++k) {
      auto v = f->required(k);
      if (!v) return std::unexpected(edit_draft_payload_malformed(v.error()));
      auto s = pj::as_string(**v, kEditKeys[k]);
      if (!s) return std::unexpected(edit_draft_payload_malformed(s.error()));
      *out[k] = std::move(*s);
    }
    edits.push_back(std::move(e));
  }
  return edits;
}

// A missing draft is a success holding an empty optional; only a real database error or unreadable
// stored edits give an error.
std::expected<std::optional<EditDraft>, VaultError> load_edit_draft(vault::Vault& vault,
                                                                    std::string_view session_id,
                                                                    std::string_view document_id) {
  EditDraft draft;
  std::string edits_text;
  {
    // The inner block ends the lock before the JSON is parsed. The statement is declared after the
    // lock, so it is destroyed first, while the connection is still held.
    auto db = vault.lock_db();
    auto st = db->query_row(
        "SELECT base_version_id, markdown, edits, revision FROM chat_edit_draft WHERE "
        "session_id = ?1 AND document_id = ?2",
        session_id, document_id);
    if (!st) {
      if (st.error().kind == sqlite::ErrorKind::NoRows) return std::optional<EditDraft>{};
      return std::unexpected(db_error(std::move(st.error())));
    }
    auto base = text_at(*st, 0);
    if (!base) return std::unexpected(std::move(base.error()));
    auto markdown = text_at(*st, 1);
    if (!markdown) return std::unexpected(std::move(markdown.error()));
    auto edits = text_at(*st, 2);
    if (!edits) return std::unexpected(std::move(edits.error()));
    auto revision = int_at(*st, 3);
    if (!revision) return std::unexpected(std::move(revision.error()));
    draft.base_version_id = std::move(*base);
    draft.markdown = std::move(*markdown);
    edits_text = std::move(*edits);
    draft.revision = *revision;
  }
  auto edits = read_text_edits(edits_text);
  if (!edits) return std::unexpected(std::move(edits.error()));
  draft.session_id = std::string(session_id);
  draft.document_id = std::string(document_id);
  draft.edits = std::move(*edits);
  return std::optional<EditDraft>(std::move(draft));
}

// Returns the revision this save produced: 1 for a new row, or 4 when the stored row was at 3.
// Deleting a draft drops its counter, so the next save for that pair starts again at 1.
std::expected<std::int64_t, VaultError> save_edit_draft(
    vault::Vault& vault, std::string_view session_id, std::string_view document_id,
    std::string_view base_version_id, std::string_view markdown, std::span<const TextEdit> edits) {
  // Done before the transaction opens, so invalid text fails without any write.
  auto json = serialize_text_edits(edits);
  if (!json) return std::unexpected(std::move(json.error()));
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::int64_t, VaultError> {
        // In the conflict branch `chat_edit_draft.revision` is the stored value, while
        // `excluded.revision` would be the literal 1 of the insert. created_at is absent from the
        // SET list and so keeps the time of the first save. edit_count repeats the array's length
        // so that the listing need not parse the JSON.
        auto r = conn.execute(
            "INSERT INTO chat_edit_draft (session_id, document_id, base_version_id, markdown, "
            "edits, edit_count, revision, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
            "1, strftime('%Y-%m-%dT%H:%M:%fZ','now'), strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON "
            "CONFLICT(session_id, document_id) DO UPDATE SET base_version_id = "
            "excluded.base_version_id, markdown = excluded.markdown, edits = excluded.edits, "
            "edit_count = excluded.edit_count, revision = chat_edit_draft.revision + 1, "
            "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')",
            session_id, document_id, base_version_id, markdown, *json,
            static_cast<std::int64_t>(edits.size()));
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        // Read inside the same transaction, so no other save can raise the number between the
        // upsert and this query.
        auto revision = conn.query_int64(
            "SELECT revision FROM chat_edit_draft WHERE session_id = ?1 AND document_id = ?2",
            session_id, document_id);
        if (!revision) return std::unexpected(db_error(std::move(revision.error())));
        // The conflict key is the session alone, so saving a draft for a second document moves the
        // focus there instead of adding a row.
        auto f = conn.execute(
            "INSERT INTO chat_edit_focus (session_id, document_id) VALUES (?1, ?2) ON "
            "CONFLICT(session_id) DO UPDATE SET document_id = excluded.document_id",
            session_id, document_id);
        if (!f) return std::unexpected(db_error(std::move(f.error())));
        return *revision;
      });
}

// Deleting a draft that does not exist is not an error; it returns false.
std::expected<bool, VaultError> delete_edit_draft(vault::Vault& vault, std::string_view session_id,
                                                  std::string_view document_id) {
  auto db = vault.lock_db();
  auto r = db->execute("DELETE FROM chat_edit_draft WHERE session_id = ?1 AND document_id = ?2",
                       session_id, document_id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  // changes() reports on the connection's latest write, so it must be read before the lock is
  // released.
  return db->changes() != 0;
}

// Counts the draft table alone. The result can exceed the length of the list below, whose joins
// drop drafts without a document or a version.
std::expected<std::int64_t, VaultError> count_edit_drafts(vault::Vault& vault,
                                                          std::string_view session_id) {
  auto db = vault.lock_db();
  auto n =
      db->query_int64("SELECT COUNT(*) FROM chat_edit_draft WHERE session_id = ?1", session_id);
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  return *n;
}

// Pairs each draft with its document's title, its base version and the newest version, without
// loading the Markdown or the edits.
std::expected<std::vector<EditDraftSummary>, VaultError> list_edit_drafts_with_versions(
    vault::Vault& vault, std::string_view session_id,
    const std::optional<std::string>& document_id) {
  // The LEFT JOIN keeps a draft whose base version row is gone; the inner joins drop one whose
  // document or newest version is missing. A null ?2 switches the document filter off. The
  // timestamps are fixed-width UTC text, so sorting them as text sorts them by time.
  return read_all_rows<EditDraftSummary>(
      vault,
      "SELECT g.document_id, d.title, g.base_version_id, bv.version_no, hv.id, hv.version_no, "
      "g.revision, g.edit_count, g.updated_at FROM chat_edit_draft g JOIN local_document d ON "
      "d.id = g.document_id LEFT JOIN document_version bv ON bv.id = g.base_version_id JOIN "
      "document_version hv ON hv.document_id = g.document_id AND hv.version_no = (SELECT "
      "MAX(version_no) FROM document_version WHERE document_id = g.document_id) WHERE "
      "g.session_id = ?1 AND (?2 IS NULL OR g.document_id = ?2) ORDER BY g.updated_at",
      [](const sqlite::Statement& st) -> std::expected<EditDraftSummary, VaultError> {
        EditDraftSummary s;
        // Columns 0 to 2 in select order. The reader works by position, so a change to the select
        // list must be carried through every index here.
        std::string* texts[] = {&s.document_id, &s.title, &s.base_version_id};
        for (int i = 0; i < 3; ++i) {
          auto t = text_at(st, i);
          if (!t) return std::unexpected(std::move(t.error()));
          *texts[i] = std::move(*t);
        }
        // NULL when the LEFT JOIN found no base row.
        auto base_no = optional_int_at(st, 3);
        if (!base_no) return std::unexpected(std::move(base_no.error()));
        auto head_id = text_at(st, 4);
        if (!head_id) return std::unexpected(std::move(head_id.error()));
        auto head_no = int_at(st, 5);
        if (!head_no) return std::unexpected(std::move(head_no.error()));
        auto revision = int_at(st, 6);
        if (!revision) return std::unexpected(std::move(revision.error()));
        auto count = int_at(st, 7);
        if (!count) return std::unexpected(std::move(count.error()));
        auto updated = text_at(st, 8);
        if (!updated) return std::unexpected(std::move(updated.error()));
        s.base_version_no = *base_no;
        s.head_version_id = std::move(*head_id);
        s.head_version_no = *head_no;
        s.revision = *revision;
        s.edit_count = *count;
        s.updated_at = std::move(*updated);
        // Compares ids rather than numbers, so a draft whose base row is gone is still marked.
        // With base version 3 and newest version 5 the ids differ and stale is true.
        s.stale = s.base_version_id != s.head_version_id;
        return s;
      },
      session_id, document_id);
}

// Gives an empty optional when the session has no focus row, and also when the focused document is
// no longer in local_document, because the join then yields nothing. It does not check that a
// draft still exists.
std::expected<std::optional<EditFocus>, VaultError> load_edit_focus(vault::Vault& vault,
                                                                    std::string_view session_id) {
  auto db = vault.lock_db();
  auto st = db->query_row(
      "SELECT g.document_id, d.title FROM chat_edit_focus g JOIN local_document d ON d.id = "
      "g.document_id WHERE g.session_id = ?1",
      session_id);
  if (!st) {
    if (st.error().kind == sqlite::ErrorKind::NoRows) return std::optional<EditFocus>{};
    return std::unexpected(db_error(std::move(st.error())));
  }
  auto id = text_at(*st, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto title = text_at(*st, 1);
  if (!title) return std::unexpected(std::move(title.error()));
  return std::optional<EditFocus>(EditFocus{std::move(*id), std::move(*title)});
}

// Orders by version_no, not by id or time, which matches how the listing picks the newest version.
std::expected<std::optional<std::string>, VaultError> latest_version_id(
    vault::Vault& vault, std::string_view document_id) {
  auto db = vault.lock_db();
  auto id = db->query_optional_text(
      "SELECT id FROM document_version WHERE document_id = ?1 ORDER BY version_no DESC LIMIT 1",
      document_id);
  if (!id) return std::unexpected(db_error(std::move(id.error())));
  return std::move(*id);
}

// Takes a connection so that it can be called where one is already held, such as inside a write
// transaction.
std::expected<std::int64_t, VaultError> version_number(sqlite::Connection& conn,
                                                       std::string_view version_id) {
  auto n = conn.query_int64("SELECT version_no FROM document_version WHERE id = ?1", version_id);
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  return *n;
}

// Not a full diff: everything between the first and last differing lines counts on both sides. Old
// a, b, c against new a, x, y, c has one common line at each end and gives 2 added, 1 removed. Old
// a, b, c against new x, b, y gives 3 and 3, although b is unchanged. Texts that differ only in
// CRLF against LF give 0 and 0.
std::pair<std::size_t, std::size_t> count_changed_lines(std::string_view old_text,
                                                        std::string_view new_text) {
  if (old_text == new_text) return {0, 0};
  const auto old_lines = helpers::split_lines(old_text, helpers::LineEnds::StripCrLf);
  const auto new_lines = helpers::split_lines(new_text, helpers::LineEnds::StripCrLf);
  const std::size_t shorter = std::min(old_lines.size(), new_lines.size());
  std::size_t prefix = 0;
  while (prefix < shorter && old_lines[prefix] == new_lines[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The bound stops a line from being counted in both prefix and suffix. For old a, a and new a,
  // a, a the prefix takes 2, leaving no room for a suffix, and the result is 1 added, 0 removed;
  // counting the suffix too would make the unsigned subtraction below wrap.
  while (suffix < shorter - prefix &&
         old_lines[old_lines.size() - 1 - suffix] == new_lines[new_lines.size() - 1 - suffix]) {
    ++suffix;
  }
  return {new_lines.size() - prefix - suffix, old_lines.size() - prefix - suffix};
}

// The error is ignored: each failure gives the same brief.
library::DocumentBrief default_document_brief(const VaultError& /*error*/) {
  return library::DocumentBrief{"文档", "", ""};
}

// Doubled braces in the patterns are fmt's escape for literal ones.
std::string format_edit_failure(const chat::EditError& error) {
  // edit_number counts from 1, so edit 3 prints as index 2. Zero is kept at 0, since subtracting
  // from it would wrap to a huge index.
  const std::size_t index = error.edit_number > 0 ? error.edit_number - 1 : 0;
  switch (error.kind) {
    case chat::EditErrorKind::EmptyOldText:
      return fmt::format("Empty {{ index: {} }}", index);
    case chat::EditErrorKind::NoChange:
      return fmt::format("Unchanged {{ index: {} }}", index);
    case chat::EditErrorKind::TooLong:
      return fmt::format("TooLong {{ index: {} }}", index);
    case chat::EditErrorKind::NoMatch:
      return fmt::format("NoMatch {{ index: {} }}", index);
    case chat::EditErrorKind::AmbiguousMatch:
      // The edit engine stops at the second occurrence.
      return fmt::format("Ambiguous {{ index: {}, count: 2 }}", index);
    // The one case that also reports the line count carried by the error.
    case chat::EditErrorKind::InvalidLineRange:
      return fmt::format("OutOfRange {{ index: {}, total: {} }}", index, error.line_count);
    case chat::EditErrorKind::OverlappingLines:
      return fmt::format("Overlap {{ index: {} }}", index);
  }
  // Reached only for a kind that no case above matches.
  return fmt::format("NoMatch {{ index: {} }}", index);
}

}  // namespace lorvex::chat_store
