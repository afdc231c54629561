// Settling drafts; see draft_settlement.h. The checks a commit makes before its write are repeated
// inside the write's transaction where a concurrent writer could invalidate them (the newest
// version of the document, the pending proposal); the earlier reads only give the record its
// values and answer the common failures without taking the write lock.
#include "infra/chat/store/draft_settlement.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/chat/document_edits.h"
#include "core/chat/messages.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/store/create_delete_drafts.h"
#include "infra/chat/store/edit_drafts.h"
#include "infra/chat/store/message_writing.h"
#include "infra/chat/store/row_reading.h"
#include "infra/chat/store/store_errors.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_deletion.h"
#include "infra/library/document_reads.h"
#include "infra/library/reviewed_version.h"

namespace lorvex::chat_store {
namespace {

using nlohmann::json;

// Returned when the revision the caller passes differs from the stored draft's, meaning the user
// confirmed a text that has since been replaced.
VaultError revision_changed(std::string detail) {
  return VaultError::invalid_operation(std::string(kEditDraftRevisionChanged), std::move(detail));
}

// Shared by the early check of an edit commit and the checks inside the edit and delete
// transactions, so a caller sees one code whichever of them notices the newer version.
VaultError base_stale(std::string detail) {
  return VaultError::invalid_operation(std::string(kEditDraftBaseStale), std::move(detail));
}

// "<!--lorvex:doc_op:" + the object written compactly with its keys in ascending byte order (the
// library's object is ordered by key) + "-->".
std::string doc_op_marker(const json& op) {
  // Indent -1 keeps the object on one line, and ensure_ascii=false writes Chinese titles as plain
  // UTF-8. With the replace handler a title holding invalid UTF-8 gets replacement characters; the
  // default handler would throw after the change was already stored. A discard gives, for example,
  // <!--lorvex:doc_op:{"action":"discard","documentId":"d1","title":"T"}-->.
  return "<!--lorvex:doc_op:" + op.dump(-1, ' ', false, json::error_handler_t::replace) + "-->";
}

// The conversation record of a settled draft; a failure to append it is dropped.
void append_record(vault::Vault& vault, std::string_view session_id, std::string_view text) {
  (void)append_chat_message(vault, session_id, chat::ChatRole::assistant,
                            ChatMessageStatus::complete, text, {}, {}, {}, {}, std::nullopt);
}

void report_follow_up_failure(std::string_view line) {
  // A string_view need not end in a NUL, so the length is passed as the precision, which printf
  // requires to be an int.
  std::fprintf(stderr, "Lorvex: %.*s\n", static_cast<int>(line.size()), line.data());
}

// The newest version id of a document on a connection the caller holds (inside its transaction).
std::expected<std::optional<std::string>, VaultError> newest_version_on(
    sqlite::Connection& conn, std::string_view document_id) {
  // Reading on the caller's connection makes the answer part of the caller's transaction, which is
  // what lets the commit checks rely on it until the write. A document without versions gives an
  // empty optional, not an error.
  auto id = conn.query_optional_text(
      "SELECT id FROM document_version WHERE document_id = ?1 ORDER BY version_no DESC LIMIT 1",
      document_id);
  if (!id) return std::unexpected(db_error(std::move(id.error())));
  return std::move(*id);
}

std::expected<std::vector<DraftListEntry>, VaultError> list_delete_entries(
    vault::Vault& vault, std::string_view session_id) {
  // The inner join leaves out a proposal whose document row is gone, while the left join keeps a
  // document without a category and COALESCE turns its missing name into an empty string.
  return read_all_rows<DraftListEntry>(
      vault,
      "SELECT dd.document_id, d.title, COALESCE(c.name, ''), dd.reason, dd.updated_at FROM "
      "chat_delete_draft dd JOIN local_document d ON d.id = dd.document_id LEFT JOIN "
      "document_category c ON c.id = d.category_id WHERE dd.session_id = ?1 ORDER BY "
      "dd.updated_at",
      [](const sqlite::Statement& st) -> std::expected<DraftListEntry, VaultError> {
        DraftListEntry e;
        e.kind = DraftKind::deletion;
        // The order of these pointers must match the order of the selected columns; a column added
        // to the query needs its field at the same position and a higher loop bound.
        std::string* fields[] = {&e.document_id, &e.title, &e.category, &e.reason, &e.updated_at};
        for (int i = 0; i < 5; ++i) {
          auto t = text_at(st, i);
          if (!t) return std::unexpected(std::move(t.error()));
          *fields[i] = std::move(*t);
        }
        // Copied after the loop, since document_id is empty until column 0 has been read.
        e.key = e.document_id;
        // The query reads no revision for a deletion proposal, so the entry carries a constant 1,
        // and commit_delete_draft takes no revision to compare.
        e.revision = 1;
        return e;
      },
      session_id);
}

}  // namespace

std::size_t markdown_line_count(std::string_view text) {
  if (text.empty()) return 0;
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // "a\nb" has one feed and an unfinished last line, giving 2; "a\nb\n" has two feeds and also
  // gives 2; a lone "\n" gives 1.
  return text.back() == '\n' ? feeds : feeds + 1;
}

std::expected<std::vector<DraftListEntry>, VaultError> list_session_drafts(
    vault::Vault& vault, std::string_view session_id) {
  // No document id is given here, so the list covers the session; the diff and the replay pass one
  // to get a single row. A failure of any of the three reads fails the whole list rather than
  // returning part of it.
  auto edits = list_edit_drafts_with_versions(vault, session_id, std::nullopt);
  if (!edits) return std::unexpected(std::move(edits.error()));
  auto creates = list_create_drafts(vault, session_id);
  if (!creates) return std::unexpected(std::move(creates.error()));
  auto deletes = list_delete_entries(vault, session_id);
  if (!deletes) return std::unexpected(std::move(deletes.error()));

  std::vector<DraftListEntry> out;
  out.reserve(edits->size() + creates->size() + deletes->size());
  for (EditDraftSummary& s : *edits) {
    DraftListEntry e;
    e.kind = DraftKind::edit;
    // The key must be copied before the next line moves the id out of the summary.
    e.key = s.document_id;
    e.document_id = std::move(s.document_id);
    e.title = std::move(s.title);
    e.base_version_no = s.base_version_no;
    e.head_version_no = s.head_version_no;
    e.revision = s.revision;
    e.edit_count = s.edit_count;
    e.stale = s.stale;
    e.updated_at = std::move(s.updated_at);
    out.push_back(std::move(e));
  }
  for (CreateDraftSummary& s : *creates) {
    DraftListEntry e;
    e.kind = DraftKind::create;
    // A create draft has no document yet, so its own id serves as the key and document_id stays
    // empty.
    e.key = std::move(s.id);
    e.title = std::move(s.title);
    e.category = std::move(s.category);
    e.revision = s.revision;
    e.line_count = s.line_count;
    e.updated_at = std::move(s.updated_at);
    out.push_back(std::move(e));
  }
  for (DraftListEntry& e : *deletes) out.push_back(std::move(e));
  // The timestamps are compared as text, so the order is chronological as long as they share one
  // sortable format. On a tie the stable sort keeps the order of insertion: an edit draft comes
  // before a create draft with the same time.
  std::stable_sort(out.begin(), out.end(), [](const DraftListEntry& a, const DraftListEntry& b) {
    return a.updated_at < b.updated_at;
  });
  return out;
}

std::expected<EditDraftDiff, VaultError> diff_edit_draft(vault::Vault& vault,
                                                         std::string_view session_id,
                                                         std::string_view document_id) {
  // The diff is put together from two reads: the summary row supplies title, revision and base
  // number, and the loaded draft supplies the proposed text.
  auto rows = list_edit_drafts_with_versions(vault, session_id, std::string(document_id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::unexpected(edit_draft_not_found());
  const EditDraftSummary& row = rows->front();
  // Without its base version there is no text to compare against, so this gets a code of its own
  // instead of being reported as a missing draft.
  if (!row.base_version_no) {
    return std::unexpected(VaultError::invalid_operation(
        std::string(kEditDraftBaseMissing), "the base version of the edit draft no longer exists"));
  }
  auto draft = load_edit_draft(vault, session_id, document_id);
  if (!draft) return std::unexpected(std::move(draft.error()));
  // The draft can disappear between the two reads, so it is checked again before it is
  // dereferenced.
  if (!*draft) return std::unexpected(edit_draft_not_found());
  auto base = library::read_version_markdown(vault, row.base_version_id);
  if (!base) return std::unexpected(std::move(base.error()));
  // The strings taken from the row are copied because it is a const reference into the list; the
  // two long markdown texts are moved.
  return EditDraftDiff{row.document_id,      row.title,        row.revision,
                       *row.base_version_no, std::move(*base), std::move((*draft)->markdown)};
}

std::expected<EditDraftReplay, VaultError> replay_edit_draft(vault::Vault& vault,
                                                             std::string_view session_id,
                                                             std::string_view document_id) {
  // The stored edits, not the draft's finished text, are what gets carried over: they are applied
  // to the newest version's text, and the result replaces the draft together with its new base.
  auto draft = load_edit_draft(vault, session_id, document_id);
  if (!draft) return std::unexpected(std::move(draft.error()));
  if (!*draft) return std::unexpected(edit_draft_not_found());
  auto newest = latest_version_id(vault, document_id);
  if (!newest) return std::unexpected(std::move(newest.error()));
  if (!*newest) return std::unexpected(edit_draft_not_found());
  // When the base is already the newest version nothing is applied or saved, and the call goes
  // straight to the final check.
  if (**newest != (*draft)->base_version_id) {
    auto text = library::read_version_markdown(vault, **newest);
    if (!text) return std::unexpected(std::move(text.error()));
    auto applied = chat::apply_document_edits(*text, (*draft)->edits, /*limit_length=*/false);
    if (!applied) {
      // An edit that finds no place, or more than one, in the newer text is an ordinary outcome:
      // it comes back as a value with ok=false and the number of the edit. Nothing has been saved
      // at this point, so the draft keeps its old base and text.
      const chat::EditError& error = applied.error();
      if (error.kind == chat::EditErrorKind::NoMatch) {
        return EditDraftReplay{false, error.edit_number, "no_match"};
      }
      if (error.kind == chat::EditErrorKind::AmbiguousMatch) {
        return EditDraftReplay{false, error.edit_number, "ambiguous_match"};
      }
      // Other kinds of failure are blamed on the stored edit list itself and not on the newer
      // document, hence an integrity error.
      return std::unexpected(
          VaultError::integrity("stored edit list is invalid: " + format_edit_failure(error)));
    }
    // The same edit list is stored again, so the draft can be replayed once more if a further
    // version appears. With the newest version as its base it also passes the base check of
    // commit_edit_draft, unless yet another version is written first.
    auto saved =
        save_edit_draft(vault, session_id, document_id, **newest, applied->text, (*draft)->edits);
    if (!saved) return std::unexpected(std::move(saved.error()));
  }
  // Success is reported only if the draft is still listed; one removed in the meantime gives the
  // not-found error.
  auto listed = list_edit_drafts_with_versions(vault, session_id, std::string(document_id));
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (listed->empty()) return std::unexpected(edit_draft_not_found());
  return EditDraftReplay{};
}

std::expected<EditDraftCommit, VaultError> commit_edit_draft(vault::Vault& vault,
                                                             std::string_view session_id,
                                                             std::string_view document_id,
                                                             std::int64_t revision) {
  auto loaded = load_edit_draft(vault, session_id, document_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(edit_draft_not_found());
  const EditDraft draft = std::move(**loaded);
  // The user approved one particular revision. If the draft was at 3 when shown and is at 4 now,
  // the commit is refused and nothing is written.
  if (draft.revision != revision) {
    return std::unexpected(revision_changed("the edit draft changed after it was shown"));
  }
  const std::string stale_detail = "the document has a newer version than the draft's base";
  auto newest = latest_version_id(vault, document_id);
  if (!newest) return std::unexpected(std::move(newest.error()));
  // A document with no version at all counts as stale too. This check answers early; the guard
  // below is the one that decides.
  if (!*newest || **newest != draft.base_version_id) {
    return std::unexpected(base_stale(stale_detail));
  }
  auto before = library::read_version_markdown(vault, draft.base_version_id);
  if (!before) return std::unexpected(std::move(before.error()));
  // The number is used only in the conversation record, so a failed lookup leaves it at 1 and does
  // not stop the commit.
  std::int64_t before_no = 1;
  {
    // The block releases the database lock before the library calls below, which are given the
    // vault itself.
    auto db = vault.lock_db();
    if (auto n = version_number(db.conn(), draft.base_version_id)) before_no = *n;
  }
  // Used in the record when the document's title can't be read; the commit goes on regardless.
  std::string title = "文档";
  if (auto brief = library::get_document_brief(vault, document_id)) title = std::move(brief->title);
  // Compares the base text with the draft, which are the two sides of this commit, to get the line
  // counts for the record.
  const auto [added, deleted] = count_changed_lines(*before, draft.markdown);

  // The base must still be the newest version when the new one is written: checked inside the
  // write's own transaction, so a version written by anyone in between makes this one refuse
  // instead of forking the history.
  const library::VersionWriteGuard base_is_newest =
      [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
    // The guard captures the draft, the document id and the detail text by reference, so it must
    // not be kept beyond the save call below. An error returned from it makes the save refuse.
    auto head = newest_version_on(conn, document_id);
    if (!head) return std::unexpected(std::move(head.error()));
    if (!*head || **head != draft.base_version_id) {
      return std::unexpected(base_stale(stale_detail));
    }
    return {};
  };
  auto saved = library::save_reviewed_version(vault, document_id, draft.base_version_id,
                                              draft.markdown, {}, {}, base_is_newest);
  if (!saved) return std::unexpected(std::move(saved.error()));

  {
    auto db = vault.lock_db();
    // The revision in the condition spares a draft that was saved again while this commit ran: its
    // number no longer matches and the row stays. The version is already stored by now, so a
    // failure here is reported and must not turn the result into an error.
    auto removed = db->execute(
        "DELETE FROM chat_edit_draft WHERE session_id = ?1 AND document_id = ?2 AND revision = ?3",
        session_id, document_id, revision);
    if (!removed) report_follow_up_failure("committed edit draft could not be removed");
  }
  const json op = {{"action", "commit"},
                   {"added", added},
                   {"afterVersionNo", saved->second},
                   {"beforeVersionNo", before_no},
                   {"deleted", deleted},
                   {"documentId", document_id},
                   {"title", title}};
  // The message is a readable line followed by the marker on a line of its own. Three added lines
  // and one deleted line show as "+3 -1", and the marker repeats the counts as numbers.
  append_record(vault, session_id,
                "【文档操作】已确认修改《" + title + "》（+" + std::to_string(added) + " -" +
                    std::to_string(deleted) + " 行）\n" + doc_op_marker(op));
  return EditDraftCommit{std::move(saved->first), saved->second};
}

std::expected<bool, VaultError> discard_edit_draft(vault::Vault& vault, std::string_view session_id,
                                                   std::string_view document_id) {
  std::string title;
  // A title that can't be read stays empty in the record and does not block the discard.
  if (auto brief = library::get_document_brief(vault, document_id)) title = std::move(brief->title);
  auto removed = delete_edit_draft(vault, session_id, document_id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  // With no row removed there is nothing to record, so discarding twice returns false the second
  // time and adds no second message.
  if (!*removed) return false;
  const json op = {{"action", "discard"}, {"documentId", document_id}, {"title", title}};
  append_record(vault, session_id, doc_op_marker(op));
  return true;
}

std::expected<CreateDraftCommit, VaultError> commit_create_draft(
    vault::Vault& vault, std::string_view session_id, std::string_view draft_id,
    std::int64_t revision, const std::optional<std::string>& title,
    const std::optional<std::string>& category) {
  auto loaded = load_create_draft(vault, session_id, draft_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(edit_draft_not_found());
  const CreateDraft draft = std::move(**loaded);
  // As with an edit draft, a revision other than the one shown is refused before any document is
  // created.
  if (draft.revision != revision) {
    return std::unexpected(revision_changed("the draft changed after it was shown"));
  }
  std::string commit_title = draft.title;
  if (title) {
    // "  Plan " becomes "Plan", while a title of blanks alone leaves the draft's title in place.
    const std::string_view trimmed = helpers::trim_white_space(*title);
    if (!trimmed.empty()) commit_title = std::string(trimmed);
  }
  // Unlike the title, a blank category counts as a choice: it becomes the empty string and the
  // draft's category is dropped. Only an absent one falls back to the draft.
  const std::string commit_category =
      category ? std::string(helpers::trim_white_space(*category)) : draft.category;
  // From here on the document exists, so the later steps report their failures but can't fail the
  // call; an error would invite a retry that creates a second document.
  auto created = library::create_document(vault, commit_title, commit_category, draft.markdown);
  if (!created) return std::unexpected(std::move(created.error()));
  // These names refer into created, which therefore has to live until the return below.
  const auto& [document_id, version_id] = *created;
  {
    auto db = vault.lock_db();
    // Matching on the revision keeps a draft that was revised after it was loaded.
    auto removed = db->execute(
        "DELETE FROM chat_create_draft WHERE session_id = ?1 AND id = ?2 AND revision = ?3",
        session_id, draft_id, draft.revision);
    if (!removed) report_follow_up_failure("committed create draft could not be removed");
    // The conflict clause on session_id gives a session a single focus row: the first creation
    // inserts it and a later one points it at the new document.
    auto focus = db->execute(
        "INSERT INTO chat_edit_focus (session_id, document_id) VALUES (?1, ?2) ON "
        "CONFLICT(session_id) DO UPDATE SET document_id = excluded.document_id",
        session_id, document_id);
    if (!focus) report_follow_up_failure("the edit focus could not be set to the created document");
  }
  // The whole text is new, so its line count is the number of added lines and the deleted count is
  // 0.
  const std::size_t lines = markdown_line_count(draft.markdown);
  const json op = {{"action", "create"},
                   {"added", lines},
                   {"deleted", 0},
                   {"documentId", document_id},
                   {"title", commit_title}};
  append_record(vault, session_id,
                "【文档操作】已确认新建《" + commit_title + "》（" + std::to_string(lines) +
                    " 行）\n" + doc_op_marker(op));
  return CreateDraftCommit{document_id, version_id, commit_title};
}

std::expected<bool, VaultError> discard_create_draft(vault::Vault& vault,
                                                     std::string_view session_id,
                                                     std::string_view draft_id) {
  // Loaded first because the record needs the title, which is gone once the row is deleted.
  auto loaded = load_create_draft(vault, session_id, draft_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return false;
  bool removed = false;
  {
    auto db = vault.lock_db();
    auto r = db->execute("DELETE FROM chat_create_draft WHERE session_id = ?1 AND id = ?2",
                         session_id, draft_id);
    if (!r) return std::unexpected(db_error(std::move(r.error())));
    // Read while the lock is still held, so the count belongs to this DELETE and not to a later
    // statement on the connection.
    removed = db->changes() != 0;
  }
  // Another call may have removed or committed the draft after it was loaded; that one wrote the
  // record, so this one stays silent.
  if (!removed) return false;
  const json op = {{"action", "discard"}, {"kind", "create"}, {"title", (*loaded)->title}};
  append_record(vault, session_id, doc_op_marker(op));
  return true;
}

std::expected<void, VaultError> commit_delete_draft(vault::Vault& vault,
                                                    std::string_view session_id,
                                                    std::string_view document_id) {
  auto loaded = load_delete_draft(vault, session_id, document_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(edit_draft_not_found());
  // Copied before the deletion because the record below names a document that no longer exists by
  // then.
  const std::string title = (*loaded)->title;

  library::DeletionHooks hooks;
  // The proposal must still be pending and made against the newest version, seen by the
  // deletion's own transaction: a document that changed after the proposal is not deleted.
  hooks.before = [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
    // The proposal is read again here because the load above ran before the deletion's transaction
    // and may be out of date.
    auto st = conn.query_row(
        "SELECT base_version_id FROM chat_delete_draft WHERE session_id = ?1 AND document_id = ?2",
        session_id, document_id);
    if (!st) {
      // No row means the proposal was withdrawn or settled in the meantime, which is reported as
      // not found; other failures stay database errors.
      if (st.error().kind == sqlite::ErrorKind::NoRows)
        return std::unexpected(edit_draft_not_found());
      return std::unexpected(db_error(std::move(st.error())));
    }
    auto seen = optional_text_at(*st, 0);
    if (!seen) return std::unexpected(std::move(seen.error()));
    auto head = newest_version_on(conn, document_id);
    if (!head) return std::unexpected(std::move(head.error()));
    // A proposal without a recorded base, or a document without versions, can't be shown to match
    // and is refused as stale. If the proposal saw version A and the newest is B, the document
    // stays.
    if (!*seen || !*head || **seen != **head) {
      return std::unexpected(base_stale("the document has a newer version than the proposal"));
    }
    return {};
  };
  // The session's pending state of the document ends with it (the rows of other sessions go by
  // the cascading references). A failing statement is no reason to keep the document.
  hooks.after = [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
    for (std::string_view sql :
         {"DELETE FROM chat_delete_draft WHERE session_id = ?1 AND document_id = ?2",
          "DELETE FROM chat_edit_draft WHERE session_id = ?1 AND document_id = ?2",
          "DELETE FROM chat_edit_focus WHERE session_id = ?1 AND document_id = ?2"}) {
      (void)conn.execute(sql, session_id, document_id);
    }
    return {};
  };
  // Both hooks refer to this function's parameters, which stay valid for the length of this call.
  // An error from the first hook comes back through the result, and no record is written.
  auto deleted = library::delete_document(vault, document_id, hooks);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  const json op = {
      {"action", "delete"}, {"documentId", document_id}, {"kind", "delete"}, {"title", title}};
  append_record(vault, session_id, "【文档操作】已确认删除《" + title + "》\n" + doc_op_marker(op));
  return {};
}

std::expected<bool, VaultError> discard_delete_draft(vault::Vault& vault,
                                                     std::string_view session_id,
                                                     std::string_view document_id) {
  // The title for the record comes from this read, since the row is gone afterwards.
  auto loaded = load_delete_draft(vault, session_id, document_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return false;
  bool removed = false;
  {
    auto db = vault.lock_db();
    auto r = db->execute("DELETE FROM chat_delete_draft WHERE session_id = ?1 AND document_id = ?2",
                         session_id, document_id);
    if (!r) return std::unexpected(db_error(std::move(r.error())));
    removed = db->changes() != 0;
  }
  // As with create drafts, a row that vanished after the load gives false and no record.
  if (!removed) return false;
  const std::string& title = (*loaded)->title;
  const json op = {
      {"action", "discard"}, {"documentId", document_id}, {"kind", "delete"}, {"title", title}};
  // Discarding a deletion leaves a readable line as well as the marker, whereas discarding an edit
  // or create draft leaves the marker alone.
  append_record(vault, session_id, "【文档操作】已取消删除《" + title + "》\n" + doc_op_marker(op));
  return true;
}

}  // namespace lorvex::chat_store
