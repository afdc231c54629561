/*
 * Exercises the storage of the three kinds of chat draft below the level of commits: saving,
 * loading, counting, listing and removal. Saving again under the same key updates the existing row
 * and raises its revision; the key is session and document for an edit draft, session and title
 * for a create draft. Saving an edit draft also moves the session's focus to its document. Many
 * loaders return two layers, an outer result that can fail and an inner optional that is empty
 * when nothing is stored, so the tests dereference once before checking for absence.
 */
#include <gtest/gtest.h>

#include "infra/chat/store/create_delete_drafts.h"
#include "infra/chat/store/edit_drafts.h"
#include "infra/chat/store/store_errors.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_deletion.h"
#include "infra/library/version_writer.h"
#include "infra/testing/chat_store_fixture.h"

namespace lorvex::chat_store {
namespace {

using test::ChatStoreTest;

class Drafts : public ChatStoreTest {
 protected:
  // A document with one version; returns (document id, version id).
  std::pair<std::string, std::string> document(std::string_view title, std::string_view text,
                                               std::string_view category = "") {
    auto d = library::create_document(v(), title, category, text);
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return d ? *d : std::pair<std::string, std::string>{};
  }
  // Makes the added version the newest one of the document, so a draft based on the parent is
  // listed as stale afterwards.
  std::string add_version(const std::string& doc, const std::string& parent, std::string_view md) {
    const std::string id = "ver-" + common::new_uuid_v4();
    auto r = library::add_document_version(v(), id, doc, "human_reviewed", parent, md,
                                           library::kCreatedDocumentQuality, {});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return id;
  }
};

TEST_F(Drafts, EditDraftRevisionsFocusAndListing) {
  const std::string s = new_session();
  auto [doc_a, ver_a] = document("Alpha", "a\nb\nc\n");
  auto [doc_b, ver_b] = document("Beta", "x\n");

  EXPECT_FALSE(*load_edit_draft(v(), s, doc_a));
  // An empty list of edits is stored as the JSON text [] with an edit count of 0, not as NULL.
  ASSERT_EQ(*save_edit_draft(v(), s, doc_a, ver_a, "a\nB\nc\n", {}), 1);
  EXPECT_EQ(text("SELECT edits FROM chat_edit_draft WHERE document_id = ?1", doc_a), "[]");
  EXPECT_EQ(count("SELECT edit_count FROM chat_edit_draft WHERE document_id = ?1", doc_a), 0);
  // The update time is moved far into the past so that the next save visibly raises it, however
  // quickly it follows. The creation time must survive that save.
  exec("UPDATE chat_edit_draft SET updated_at = '2000-01-01T00:00:00.000Z'");
  const std::string created = *text("SELECT created_at FROM chat_edit_draft");
  // The tab, the quotes and the line feed have to be escaped in the stored JSON and come back
  // unchanged when the draft is loaded.
  const std::vector<TextEdit> edits = {{"b", "B"}, {"tab\t\"q\"", "new\nline"}};
  ASSERT_EQ(*save_edit_draft(v(), s, doc_a, ver_a, "a\nB\nc\n", edits), 2);
  EXPECT_EQ(text("SELECT created_at FROM chat_edit_draft"), created);
  // Comparing as text works because the fixed-width timestamps sort in order of time.
  EXPECT_GT(*text("SELECT updated_at FROM chat_edit_draft"), "2000-01-01T00:00:00.000Z");
  EXPECT_EQ(
      text("SELECT edits FROM chat_edit_draft"),
      R"([{"old_text":"b","new_text":"B"},{"old_text":"tab\t\"q\"","new_text":"new\nline"}])");
  auto draft = load_edit_draft(v(), s, doc_a);
  ASSERT_TRUE(draft && *draft);
  EXPECT_EQ((*draft)->edits, edits);
  EXPECT_EQ((*draft)->revision, 2);
  EXPECT_EQ((*draft)->base_version_id, ver_a);
  EXPECT_EQ((*draft)->markdown, "a\nB\nc\n");
  EXPECT_EQ(load_edit_focus(v(), s)->value().document_id, doc_a);
  EXPECT_EQ(load_edit_focus(v(), s)->value().title, "Alpha");

  // A draft for B moves the focus; discarding it leaves the focus on B.
  ASSERT_TRUE(save_edit_draft(v(), s, doc_b, ver_b, "y\n", std::vector<TextEdit>{{"x", "y"}}));
  EXPECT_EQ(load_edit_focus(v(), s)->value().document_id, doc_b);
  EXPECT_EQ(*count_edit_drafts(v(), s), 2);
  EXPECT_TRUE(*delete_edit_draft(v(), s, doc_b));
  EXPECT_FALSE(*delete_edit_draft(v(), s, doc_b));
  EXPECT_EQ(load_edit_focus(v(), s)->value().document_id, doc_b);

  // The listing compares the base with the newest version.
  auto list = list_edit_drafts_with_versions(v(), s, std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].stale);
  EXPECT_EQ((*list)[0].base_version_no, 1);
  EXPECT_EQ((*list)[0].edit_count, 2);
  const std::string ver_a2 = add_version(doc_a, ver_a, "a\nb\nc\nd\n");
  EXPECT_EQ(*latest_version_id(v(), doc_a), ver_a2);
  // An unknown document gives an empty optional in a successful result, whereas version_number
  // below fails outright for an unknown version.
  EXPECT_FALSE(*latest_version_id(v(), "no-doc"));
  auto stale = list_edit_drafts_with_versions(v(), s, doc_a);
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->size(), 1u);
  EXPECT_TRUE((*stale)[0].stale);
  EXPECT_EQ((*stale)[0].head_version_id, ver_a2);
  EXPECT_EQ((*stale)[0].head_version_no, 2);
  {
    // version_number works on a bare connection, so the test takes the database lock itself. The
    // enclosing block releases it before the next call on the store.
    auto db = v().lock_db();
    EXPECT_EQ(*version_number(db.conn(), ver_a2), 2);
    EXPECT_FALSE(version_number(db.conn(), "nope"));
  }
  EXPECT_TRUE(list_edit_drafts_with_versions(v(), s, doc_b)->empty());

  // A base whose row is gone is listed without a number.
  exec("PRAGMA foreign_keys = OFF");
  // The foreign key check is switched off around this update so that the draft can name a version
  // that has no row.
  exec("UPDATE chat_edit_draft SET base_version_id = 'ver-gone'");
  exec("PRAGMA foreign_keys = ON");
  auto gone = list_edit_drafts_with_versions(v(), s, std::nullopt);
  EXPECT_FALSE((*gone)[0].base_version_no);
  EXPECT_TRUE((*gone)[0].stale);

  // Strict reading of the stored edits; the draft can still be discarded.
  for (const char* bad :
       {R"([{"old_text":"a"}])", R"([{"old_text":"a","new_text":"b","x":"c"}])", R"([]x)",
        R"([["a","b","c"]])", R"([{"old_text":"a","old_text":"a","new_text":"b"}])"}) {
    // The rejected inputs are, in turn: an object without new_text, one with an unknown key, text
    // after the closing bracket, an array of three strings, and an object with a repeated key.
    exec("UPDATE chat_edit_draft SET edits = ?1", bad);
    auto r = load_edit_draft(v(), s, doc_a);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().integrity_text()->starts_with(kEditDraftPayloadMalformed)) << bad;
  }
  exec("UPDATE chat_edit_draft SET edits = '[[\"a\",\"b\"]]'");
  // A pair of strings is accepted as another form of an edit, read as old text and then new text.
  EXPECT_EQ((*load_edit_draft(v(), s, doc_a))->edits, (std::vector<TextEdit>{{"a", "b"}}));
  EXPECT_TRUE(*delete_edit_draft(v(), s, doc_a));

  // Drafts and focus go with their document.
  ASSERT_TRUE(save_edit_draft(v(), s, doc_b, ver_b, "z", {}));
  ASSERT_TRUE(library::delete_document(v(), doc_b));
  EXPECT_EQ(*count_edit_drafts(v(), s), 0);
  EXPECT_FALSE(*load_edit_focus(v(), s));
}

TEST(EditDraftHelpers, ChangedLinesAndFailureTexts) {
  struct Case {
    const char* old_text;
    const char* new_text;
    std::size_t added;
    std::size_t removed;
  };
  // Equal lines are cut off at the start and the end, and the whole middle counts as changed. For
  // a b c d against a X c Y d, the ends a and d go, leaving b c against X c Y: 3 added and 2
  // removed, although c is in both. CR LF against LF and a missing final line feed count as no
  // change.
  for (const Case& c : std::vector<Case>{{"a\nb\nc", "a\nx\nc", 1, 1},
                                         {"a\nb", "a\nb\nc", 1, 0},
                                         {"a\r\nb\n", "a\nb", 0, 0},
                                         {"same", "same", 0, 0},
                                         {"", "a\nb\n", 2, 0},
                                         {"a\nb\nc\nd", "a\nX\nc\nY\nd", 3, 2},
                                         {"x\nx", "x", 0, 1}}) {
    EXPECT_EQ(count_changed_lines(c.old_text, c.new_text), std::pair(c.added, c.removed))
        << c.old_text << " -> " << c.new_text;
  }
  using K = chat::EditErrorKind;
  // The error counts edits from 1, but the text prints an index from 0, so position 3 becomes
  // index 2. The ambiguous case prints a count of 2 although the error passed in carries no count.
  EXPECT_EQ(format_edit_failure({K::NoMatch, 3}), "NoMatch { index: 2 }");
  EXPECT_EQ(format_edit_failure({K::AmbiguousMatch, 1}), "Ambiguous { index: 0, count: 2 }");
  EXPECT_EQ(format_edit_failure({K::InvalidLineRange, 2, 9}), "OutOfRange { index: 1, total: 9 }");
  EXPECT_EQ(format_edit_failure({K::EmptyOldText, 1}), "Empty { index: 0 }");
  EXPECT_EQ(format_edit_failure({K::NoChange, 1}), "Unchanged { index: 0 }");
  EXPECT_EQ(format_edit_failure({K::OverlappingLines, 4}), "Overlap { index: 3 }");
  auto brief = default_document_brief(VaultError::integrity("x"));
  EXPECT_EQ(brief.title, "文档");
  EXPECT_EQ(brief.category_name, "");
  EXPECT_EQ(edit_draft_not_found().message(), "invalid operation: the edit draft does not exist");
  EXPECT_TRUE(edit_draft_not_found().is_operation(kEditDraftNotFound));
}

TEST_F(Drafts, CreateDrafts) {
  const std::string s = new_session();
  auto first = save_create_draft(v(), s, "Plan", std::nullopt, "a", false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->id.starts_with("cdr-"));
  // The prefix "cdr-" takes 4 characters and the rest 36, the length of a UUID in text form.
  EXPECT_EQ(first->id.size(), 40u);
  EXPECT_EQ(first->revision, 1);
  EXPECT_EQ(first->category, "");
  // The last argument chooses between appending (true) and replacing (false). Appending puts a
  // line feed between the parts only where one is needed: "a" and "b" give "a\nb", "c\n" and "d"
  // give "c\nd", and an empty draft gives just the new text.
  auto second = save_create_draft(v(), s, "Plan", std::string("Work"), "b", true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->revision, 2);
  EXPECT_EQ(second->markdown, "a\nb");
  auto third = save_create_draft(v(), s, "Plan", std::nullopt, "c\n", false);
  EXPECT_EQ(third->markdown, "c\n");
  EXPECT_EQ(third->category, "Work");  // kept
  EXPECT_EQ(save_create_draft(v(), s, "Plan", std::nullopt, "d", true)->markdown, "c\nd");
  EXPECT_EQ(save_create_draft(v(), s, "Fresh", std::nullopt, "x", true)->markdown, "x");
  exec("UPDATE chat_create_draft SET markdown = '' WHERE title = 'Fresh'");
  EXPECT_EQ(save_create_draft(v(), s, "Fresh", std::nullopt, "y", true)->markdown, "y");
  // Titles are compared with regard to case, so "plan" starts a draft of its own.
  EXPECT_NE(save_create_draft(v(), s, "plan", std::nullopt, "z", false)->id, first->id);

  auto loaded = load_create_draft(v(), s, first->id);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->markdown, "c\nd");
  // Four saves went to "Plan", whether they replaced or appended, and each raised the revision by
  // one.
  EXPECT_EQ((*loaded)->revision, 4);
  EXPECT_EQ((*loaded)->title, "Plan");
  EXPECT_FALSE(*load_create_draft(v(), "other", first->id));
  EXPECT_EQ(*count_create_drafts(v(), s), 3);

  // The size limit is checked before anything changes.
  const std::string limit(kCreateDraftMaxBytes, 'x');
  auto at_limit = save_create_draft(v(), s, "Big", std::nullopt, limit, false);
  ASSERT_TRUE(at_limit);
  auto over = save_create_draft(v(), s, "Big", std::string("C"), "y", true);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is_operation(kCreateDraftTooLarge));
  EXPECT_EQ(over.error().message(), "invalid operation: the drafted document is too large");
  auto kept = load_create_draft(v(), s, at_limit->id);
  EXPECT_EQ((*kept)->revision, 1);
  EXPECT_EQ((*kept)->category, "");
  EXPECT_EQ((*kept)->markdown.size(), kCreateDraftMaxBytes);
  EXPECT_FALSE(save_create_draft(v(), s, "Bigger", std::nullopt, limit + "y", false));
  EXPECT_EQ(*count_create_drafts(v(), s), 4);

  auto list = list_create_drafts(v(), s);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  // The listing counts line feeds plus one: "c\nd" has 2 lines, an empty draft has 1, and "one
  // line" with a final line feed has 2.
  for (const auto& row : *list) {
    if (row.title == "Plan") {
      EXPECT_EQ(row.line_count, 2);
    }
    if (row.title == "Fresh") {
      EXPECT_EQ(row.line_count, 1);
    }
  }
  exec("UPDATE chat_create_draft SET markdown = '' WHERE title = 'Fresh'");
  exec("UPDATE chat_create_draft SET markdown = 'one line' || char(10) WHERE title = 'plan'");
  auto relisted = list_create_drafts(v(), s);
  ASSERT_TRUE(relisted);
  for (const auto& row : *relisted) {
    if (row.title == "Fresh") {
      EXPECT_EQ(row.line_count, 1);
    }
    if (row.title == "plan") {
      EXPECT_EQ(row.line_count, 2);
    }
  }
  // A draft cannot be saved for a session that does not exist.
  EXPECT_FALSE(save_create_draft(v(), "no-session", "t", std::nullopt, "x", false));
}

TEST_F(Drafts, DeleteDrafts) {
  const std::string s = new_session();
  auto [doc, ver] = document("Old notes", "text", "Archive");
  EXPECT_FALSE(*load_delete_draft(v(), s, doc));
  // The row holds no title or category, so the values loaded below must come from the document.
  exec(
      "INSERT INTO chat_delete_draft (session_id, document_id, reason, created_at, updated_at) "
      "VALUES (?1, ?2, 'outdated', 'now', 'now')",
      s, doc);
  auto d = load_delete_draft(v(), s, doc);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->title, "Old notes");
  EXPECT_EQ((*d)->category, "Archive");
  EXPECT_EQ((*d)->reason, "outdated");
  EXPECT_EQ(*count_delete_drafts(v(), s), 1);
  // Deleting the document removes the proposal with it, so the load finds nothing and does not
  // fail.
  ASSERT_TRUE(library::delete_document(v(), doc));
  EXPECT_FALSE(*load_delete_draft(v(), s, doc));
  EXPECT_EQ(*count_delete_drafts(v(), s), 0);
}

}  // namespace
}  // namespace lorvex::chat_store
