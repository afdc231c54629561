/*
 * Settles chat drafts (edits, new documents and deletion proposals) by commit, replay and discard,
 * and checks the rows, error codes and chat messages that follow. A typical test opens a session,
 * creates a document, saves a draft naming the version it was made from, and then settles it. An
 * edit commit must pass two checks: the revision is the one the user saw, and the base is still
 * the document's newest version. Refusals are expected to leave versions and messages alone, while
 * success appends a message ending in a machine-readable record. Many results are read by SQL,
 * independently of the functions being tested.
 */
#include "infra/chat/store/draft_settlement.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "infra/chat/store/create_delete_drafts.h"
#include "infra/chat/store/edit_drafts.h"
#include "infra/common/ids.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_reads.h"
#include "infra/library/version_writer.h"
#include "infra/testing/chat_store_fixture.h"

namespace lorvex::chat_store {
namespace {

using test::ChatStoreTest;

// An error without an operation part yields its message instead, so a failed comparison prints the
// real cause rather than following a null pointer.
std::string code_of(const vault::VaultError& e) {
  const vault::OperationError* op = e.operation();
  return op ? op->code : e.message();
}

// The helpers that return values use EXPECT because a fatal gtest assertion may only stand in a
// function returning void. After a failed setup the test therefore runs on, and the first failure
// reported is the one to look at.
class DraftSettlement : public ChatStoreTest {
 protected:
  // Returns (document id, id of its first version), or two empty strings if creation fails.
  std::pair<std::string, std::string> document(std::string_view title, std::string_view text,
                                               std::string_view category = "") {
    auto d = library::create_document(v(), title, category, text);
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return d ? *d : std::pair<std::string, std::string>{};
  }
  // The added version becomes the newest one, so a draft still based on the parent turns stale.
  // The id is made here and returned even if the write fails.
  std::string add_version(const std::string& doc, const std::string& parent, std::string_view md) {
    const std::string id = "ver-" + common::new_uuid_v4();
    auto r = library::add_document_version(v(), id, doc, "human_reviewed", parent, md,
                                           library::kCreatedDocumentQuality, {});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return id;
  }
  // The highest ordinal decides which message is last, not a time. A session without messages
  // gives an empty string, so a comparison fails instead of reading an empty optional.
  std::string last_message(const std::string& session) {
    return text(
               "SELECT content FROM chat_message WHERE session_id = ?1 ORDER BY ordinal DESC "
               "LIMIT 1",
               session)
        .value_or("");
  }
  std::int64_t messages(const std::string& session) {
    return count("SELECT COUNT(*) FROM chat_message WHERE session_id = ?1", session);
  }
  std::int64_t versions(const std::string& doc) {
    return count("SELECT COUNT(*) FROM document_version WHERE document_id = ?1", doc);
  }
  // The seen version lands in base_version_id, which commit_delete_draft holds against the
  // document's newest version. Both times are fixed, so a test that depends on order has to set
  // updated_at itself.
  void propose_deletion(const std::string& session, const std::string& doc,
                        std::optional<std::string> seen_version, std::string_view reason = "") {
    exec(
        "INSERT INTO chat_delete_draft (session_id, document_id, reason, created_at, updated_at, "
        "base_version_id) VALUES (?1, ?2, ?3, '2030-01-01T00:00:00.000Z', "
        "'2030-01-01T00:00:00.000Z', ?4)",
        session, doc, reason, seen_version);
  }
};

TEST_F(DraftSettlement, EditCommitWritesTheDraftAsTheNextVersionAndRecordsIt) {
  const std::string s = new_session();
  // The quotes in the title test the escaping: the visible line of the message shows them as they
  // are, while the JSON record must carry them as \".
  auto [doc, v1] = document("Alpha \"A\"", "a\nb\nc\n");
  // The save returns the draft's revision, 1 for the first save. That number is what a commit has
  // to present.
  ASSERT_EQ(*save_edit_draft(v(), s, doc, v1, "a\nB\nc\n", std::vector<TextEdit>{{"b", "B"}}), 1);

  // A revision the user was not shown changes nothing.
  auto refused = commit_edit_draft(v(), s, doc, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), kEditDraftRevisionChanged);
  EXPECT_EQ(versions(doc), 1);
  EXPECT_EQ(messages(s), 0);

  auto commit = commit_edit_draft(v(), s, doc, 1);
  ASSERT_TRUE(commit) << commit.error().message();
  EXPECT_EQ(commit->version_no, 2);
  EXPECT_EQ(*library::read_version_markdown(v(), commit->version_id), "a\nB\nc\n");
  EXPECT_EQ(
      text("SELECT parent_version_id FROM document_version WHERE id = ?1", commit->version_id), v1);
  // The draft row is gone after the commit, but the focus still points at the document, so later
  // turns of the chat can go on with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_edit_draft"), 0);
  EXPECT_EQ(load_edit_focus(v(), s)->value().document_id, doc);
  // Replacing b by B counts as one line added and one removed. The record's keys are in
  // alphabetical order, and the comparison is exact, so a change of order or spacing fails here.
  EXPECT_EQ(last_message(s),
            "【文档操作】已确认修改《Alpha \"A\"》（+1 -1 行）\n<!--lorvex:doc_op:{\"action\":"
            "\"commit\",\"added\":1,\"afterVersionNo\":2,\"beforeVersionNo\":1,\"deleted\":1,"
            "\"documentId\":\"" +
                doc + "\",\"title\":\"Alpha \\\"A\\\"\"}-->");
  EXPECT_EQ(text("SELECT role FROM chat_message WHERE session_id = ?1", s), "assistant");

  // Settled: a second commit finds no draft.
  auto again = commit_edit_draft(v(), s, doc, 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(code_of(again.error()), kEditDraftNotFound);
}

TEST_F(DraftSettlement, StaleEditIsRefusedUntilReplayedOnTheNewVersion) {
  const std::string s = new_session();
  auto [doc, v1] = document("Doc", "one\ntwo\nthree\n");
  const std::vector<TextEdit> edits = {{"two", "TWO"}};
  ASSERT_TRUE(save_edit_draft(v(), s, doc, v1, "one\nTWO\nthree\n", edits));
  // The new version only puts a line in front, so "two" still occurs exactly once and the edit can
  // be placed again.
  const std::string v2 = add_version(doc, v1, "zero\none\ntwo\nthree\n");

  auto listed = list_session_drafts(v(), s);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].stale);
  EXPECT_EQ((*listed)[0].base_version_no, 1);
  EXPECT_EQ((*listed)[0].head_version_no, 2);

  // Revision 1 is the current one, so it is the outdated base alone that causes this refusal.
  auto stale = commit_edit_draft(v(), s, doc, 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(code_of(stale.error()), kEditDraftBaseStale);
  EXPECT_EQ(versions(doc), 2);
  EXPECT_EQ(messages(s), 0);

  auto replay = replay_edit_draft(v(), s, doc);
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_TRUE(replay->ok);
  auto draft = load_edit_draft(v(), s, doc);
  ASSERT_TRUE(draft && *draft);
  EXPECT_EQ((*draft)->base_version_id, v2);
  // The stored edit was applied to the text of v2. Merely moving the old draft text onto the new
  // base would have lost the line "zero".
  EXPECT_EQ((*draft)->markdown, "zero\none\nTWO\nthree\n");
  // A replay changes the text the user was shown, so it raises the revision from 1 to 2 and the
  // commit below has to name 2.
  EXPECT_EQ((*draft)->revision, 2);

  auto commit = commit_edit_draft(v(), s, doc, 2);
  ASSERT_TRUE(commit) << commit.error().message();
  EXPECT_EQ(commit->version_no, 3);
  EXPECT_EQ(
      text("SELECT parent_version_id FROM document_version WHERE id = ?1", commit->version_id), v2);
}

TEST_F(DraftSettlement, ReplayReportsTheFirstEditThatCannotBePlaced) {
  // The index counts edits from 1. Index and reason are empty when the replay succeeds.
  struct Case {
    const char* name;
    std::string newest;
    std::vector<TextEdit> edits;
    bool ok;
    std::optional<std::size_t> index;
    std::optional<std::string> reason;
    std::string rebased;  // the draft text after a successful replay
  };
  // In the first case "alpha" is found but "beta" is not, so edit 2 fails. In "xaaay" the text
  // "aa" starts at offsets 1 and 2; the two places overlap, yet both count, which makes the match
  // ambiguous. In the last case a line feed in the old text matches CR LF, and the replacement
  // "1\n2" is written as "1\r\n2" to keep the document's line ends.
  const std::vector<Case> cases = {
      {"second edit gone",
       "alpha\ngamma\n",
       {{"alpha", "A"}, {"beta", "B"}},
       false,
       2,
       "no_match",
       ""},
      {"overlapping occurrences", "xaaay\n", {{"aa", "b"}}, false, 1, "ambiguous_match", ""},
      {"line feeds match CR LF",
       "one\r\ntwo\r\nthree\r\n",
       {{"one\ntwo", "1\n2"}},
       true,
       std::nullopt,
       std::nullopt,
       "1\r\n2\r\nthree\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = new_session();
    auto [doc, v1] = document(std::string("Replay ") + c.name, "base\n");
    // The draft text has nothing to do with the edits, so a correct result can only come from the
    // newest version's text plus the edits, not from the stored draft text.
    ASSERT_TRUE(save_edit_draft(v(), s, doc, v1, "draft\n", c.edits));
    const std::string v2 = add_version(doc, v1, c.newest);
    auto replay = replay_edit_draft(v(), s, doc);
    // An edit that cannot be placed is not an error of the call: the result has a value, and its
    // ok field is false.
    ASSERT_TRUE(replay) << replay.error().message();
    EXPECT_EQ(replay->ok, c.ok);
    EXPECT_EQ(replay->failed_index, c.index);
    EXPECT_EQ(replay->reason, c.reason);
    auto draft = load_edit_draft(v(), s, doc);
    ASSERT_TRUE(draft && *draft);
    if (c.ok) {
      EXPECT_EQ((*draft)->markdown, c.rebased);
      EXPECT_EQ((*draft)->base_version_id, v2);
      EXPECT_EQ((*draft)->revision, 2);
    } else {
      // Nothing stored: the draft keeps base, text and revision, and stays stale.
      EXPECT_EQ((*draft)->markdown, "draft\n");
      EXPECT_EQ((*draft)->base_version_id, v1);
      EXPECT_EQ((*draft)->revision, 1);
    }
  }
}

TEST_F(DraftSettlement, TwoSessionsCommittingAgainstOneDocumentKeepItsHistoryLinear) {
  // Each round: two sessions hold drafts made from the same newest version and commit at the
  // same moment. Exactly one version is written on that base; the other commit is refused.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto [doc, v1] = document("Race " + std::to_string(round), "line\n");
    // A session holds one draft per document, and a second save would replace it, so two competing
    // drafts need two sessions.
    const std::string s1 = new_session();
    const std::string s2 = new_session();
    ASSERT_TRUE(
        save_edit_draft(v(), s1, doc, v1, "first\n", std::vector<TextEdit>{{"line", "first"}}));
    ASSERT_TRUE(
        save_edit_draft(v(), s2, doc, v1, "second\n", std::vector<TextEdit>{{"line", "second"}}));
    // The barrier releases both threads together. It only makes an overlap likely, which is why
    // the race is run for several rounds.
    std::barrier start(2);
    // A default-constructed std::expected holds a value, so both start out looking like successes
    // until their thread assigns them. Each thread writes its own variable, and they are read
    // after the joins.
    std::expected<EditDraftCommit, vault::VaultError> r1, r2;
    std::thread t1([&] {
      start.arrive_and_wait();
      r1 = commit_edit_draft(v(), s1, doc, 1);
    });
    std::thread t2([&] {
      start.arrive_and_wait();
      r2 = commit_edit_draft(v(), s2, doc, 1);
    });
    t1.join();
    t2.join();
    // The two flags must differ: two successes would mean a forked history, and two failures would
    // mean that neither draft got through.
    ASSERT_NE(r1.has_value(), r2.has_value());
    const auto& lost = r1 ? r2 : r1;
    // The loser's revision is still right; what it fails on is the winner's version, which is now
    // the newest.
    EXPECT_EQ(code_of(lost.error()), kEditDraftBaseStale);
    EXPECT_EQ(versions(doc), 2);
    // One child of v1 rules out a branch, and the highest number 2 below rules out a skipped
    // number.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE document_id = ?1 AND "
                    "parent_version_id = ?2",
                    doc, v1),
              1);
    EXPECT_EQ(count("SELECT MAX(version_no) FROM document_version WHERE document_id = ?1", doc), 2);
  }
}

TEST_F(DraftSettlement, CreateDraftCommitAndDiscard) {
  const std::string s = new_session();
  // The base text has CR LF line ends, which must come back byte for byte from the committed
  // version.
  auto saved = save_create_draft(v(), s, "Moon", std::string("Space"), "# Moon\r\nrock\r\n", false);
  ASSERT_TRUE(saved) << saved.error().message();

  // The draft is at revision 1, so naming 2 is refused, with the same code as for edit drafts,
  // before a document is created.
  auto refused = commit_create_draft(v(), s, saved->id, 2, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), kEditDraftRevisionChanged);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_document"), 0);

  // A padded title commits trimmed; an empty category files the document under none.
  auto commit =
      commit_create_draft(v(), s, saved->id, 1, std::string("  Luna  "), std::string(" "));
  ASSERT_TRUE(commit) << commit.error().message();
  EXPECT_EQ(commit->title, "Luna");
  auto brief = library::get_document_brief(v(), commit->document_id);
  ASSERT_TRUE(brief);
  EXPECT_EQ(brief->title, "Luna");
  EXPECT_EQ(brief->category_name, "");
  EXPECT_EQ(*library::read_version_markdown(v(), commit->version_id), "# Moon\r\nrock\r\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_create_draft"), 0);
  EXPECT_EQ(load_edit_focus(v(), s)->value().document_id, commit->document_id);
  // The record counts the two lines of the new document as added. The title is the one given at
  // the commit, not the draft's "Moon".
  EXPECT_EQ(last_message(s),
            "【文档操作】已确认新建《Luna》（2 行）\n<!--lorvex:doc_op:{\"action\":"
            "\"create\",\"added\":2,\"deleted\":0,\"documentId\":\"" +
                commit->document_id + "\",\"title\":\"Luna\"}-->");

  // Without title and category the draft's own are used.
  auto other = save_create_draft(v(), s, "Sun", std::string("Space"), "hot", false);
  ASSERT_TRUE(other);
  auto second = commit_create_draft(v(), s, other->id, 1, std::nullopt, std::nullopt);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(library::get_document_brief(v(), second->document_id)->category_name, "Space");

  auto third = save_create_draft(v(), s, "Mars", std::nullopt, "red", false);
  ASSERT_TRUE(third);
  const auto before = messages(s);
  EXPECT_TRUE(*discard_create_draft(v(), s, third->id));
  // A discard writes the record alone, without a visible line of text in front of it.
  EXPECT_EQ(last_message(s),
            R"(<!--lorvex:doc_op:{"action":"discard","kind":"create","title":"Mars"}-->)");
  // Discarding again reports false rather than an error and adds no message, so the count has
  // risen by one in total.
  EXPECT_FALSE(*discard_create_draft(v(), s, third->id));
  EXPECT_EQ(messages(s), before + 1);
  // A draft of another session is not found.
  auto fourth = save_create_draft(v(), s, "Venus", std::nullopt, "cloud", false);
  ASSERT_TRUE(fourth);
  auto foreign = commit_create_draft(v(), new_session(), fourth->id, 1, std::nullopt, std::nullopt);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(code_of(foreign.error()), kEditDraftNotFound);
}

TEST_F(DraftSettlement, DeleteCommitDeletesOnlyWhatTheProposalSaw) {
  const std::string s = new_session();
  const std::string other_session = new_session();
  auto [doc, v1] = document("Old", "old\n");
  auto [kept, kept_v1] = document("Kept", "kept\n");

  // No proposal: nothing is deleted.
  auto missing = commit_delete_draft(v(), s, doc);
  ASSERT_FALSE(missing);
  EXPECT_EQ(code_of(missing.error()), kEditDraftNotFound);

  // A proposal made before the document's newest version, or naming none, is refused.
  propose_deletion(s, kept, kept_v1);
  add_version(kept, kept_v1, "kept, edited\n");
  auto stale = commit_delete_draft(v(), s, kept);
  ASSERT_FALSE(stale);
  EXPECT_EQ(code_of(stale.error()), kEditDraftBaseStale);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_document WHERE id = ?1", kept), 1);
  // No WHERE clause is needed, since the proposal for the kept document is the only row so far.
  exec("UPDATE chat_delete_draft SET base_version_id = NULL");
  auto unnamed = commit_delete_draft(v(), s, kept);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(code_of(unnamed.error()), kEditDraftBaseStale);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_document WHERE id = ?1", kept), 1);
  EXPECT_EQ(messages(s), 0);

  // The commit takes the document and every pending state of it with it.
  propose_deletion(s, doc, v1, "outdated");
  // Two sessions get edit drafts of the document, because the deletion must clear the pending
  // state of other sessions too. The counts below therefore do not filter by session.
  ASSERT_TRUE(save_edit_draft(v(), s, doc, v1, "new\n", std::vector<TextEdit>{{"old", "new"}}));
  ASSERT_TRUE(
      save_edit_draft(v(), other_session, doc, v1, "x\n", std::vector<TextEdit>{{"old", "x"}}));
  auto done = commit_delete_draft(v(), s, doc);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_document WHERE id = ?1", doc), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_delete_draft WHERE document_id = ?1", doc), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_edit_draft WHERE document_id = ?1", doc), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_edit_focus WHERE document_id = ?1", doc), 0);
  // The message still names the title although the document row is gone, so the title has to be
  // obtained no later than the deletion itself.
  EXPECT_EQ(
      last_message(s),
      "【文档操作】已确认删除《Old》\n<!--lorvex:doc_op:{\"action\":\"delete\",\"documentId\":\"" +
          doc + "\",\"kind\":\"delete\",\"title\":\"Old\"}-->");
}

TEST_F(DraftSettlement, DeleteDiscardWithdrawsTheProposalOnce) {
  const std::string s = new_session();
  auto [doc, v1] = document("Keep me", "text\n");
  // The edit draft is there to show that withdrawing the deletion leaves it, and the document, in
  // place.
  ASSERT_TRUE(save_edit_draft(v(), s, doc, v1, "t\n", std::vector<TextEdit>{{"text", "t"}}));
  propose_deletion(s, doc, v1);
  EXPECT_TRUE(*discard_delete_draft(v(), s, doc));
  EXPECT_EQ(last_message(s),
            "【文档操作】已取消删除《Keep me》\n<!--lorvex:doc_op:{\"action\":\"discard\","
            "\"documentId\":\"" +
                doc + "\",\"kind\":\"delete\",\"title\":\"Keep me\"}-->");
  EXPECT_FALSE(*discard_delete_draft(v(), s, doc));
  EXPECT_EQ(messages(s), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_document WHERE id = ?1", doc), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_edit_draft WHERE document_id = ?1", doc), 1);
}

TEST_F(DraftSettlement, ListOrdersKindsByUpdateTimeAndDiscardKeepsTheFocus) {
  const std::string s = new_session();
  EXPECT_TRUE(list_session_drafts(v(), s)->empty());
  auto [doc, v1] = document("Edited", "a\n");
  auto [gone, gone_v1] = document("Gone", "g\n");
  ASSERT_TRUE(save_edit_draft(v(), s, doc, v1, "b\n", std::vector<TextEdit>{{"a", "b"}}));
  auto created = save_create_draft(v(), s, "New", std::nullopt, "", false);
  ASSERT_TRUE(created);
  propose_deletion(s, gone, gone_v1);
  // Setting the times by hand fixes the order: the deletion is oldest and comes first, while edit
  // and create share one time. That tie is settled by kind, with the edit ahead of the create
  // draft.
  exec("UPDATE chat_edit_draft SET updated_at = '2030-01-01T00:00:00.000Z'");
  exec("UPDATE chat_create_draft SET updated_at = '2030-01-01T00:00:00.000Z'");
  exec("UPDATE chat_delete_draft SET updated_at = '2029-01-01T00:00:00.000Z', reason = ''");

  auto list = list_session_drafts(v(), s);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].kind, DraftKind::deletion);
  EXPECT_EQ((*list)[0].key, gone);
  EXPECT_EQ((*list)[1].kind, DraftKind::edit);
  EXPECT_EQ((*list)[1].base_version_no, (*list)[1].head_version_no);
  EXPECT_FALSE((*list)[1].stale);
  EXPECT_EQ((*list)[2].kind, DraftKind::create);
  EXPECT_EQ((*list)[2].key, created->id);
  // The draft is empty but is listed with one line, whereas markdown_line_count gives 0 for empty
  // text. The two counts are not interchangeable.
  EXPECT_EQ((*list)[2].line_count, 1);

  EXPECT_TRUE(*discard_edit_draft(v(), s, doc));
  EXPECT_EQ(last_message(s), "<!--lorvex:doc_op:{\"action\":\"discard\",\"documentId\":\"" + doc +
                                 "\",\"title\":\"Edited\"}-->");
  EXPECT_FALSE(*discard_edit_draft(v(), s, doc));
  EXPECT_EQ(load_edit_focus(v(), s)->value().document_id, doc);
}

TEST_F(DraftSettlement, DiffShowsBaseAndDraftAndRefusesAMissingBase) {
  const std::string s = new_session();
  auto [doc, v1] = document("Diffed", "a\n");
  ASSERT_TRUE(save_edit_draft(v(), s, doc, v1, "b\n", std::vector<TextEdit>{{"a", "b"}}));
  auto diff = diff_edit_draft(v(), s, doc);
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(diff->base_markdown, "a\n");
  EXPECT_EQ(diff->draft_markdown, "b\n");
  EXPECT_EQ(diff->base_version_no, 1);
  EXPECT_EQ(diff->title, "Diffed");

  // With the base version unknown there is no text to compare with, which has an error code of its
  // own, distinct from a draft that does not exist.
  exec("UPDATE chat_edit_draft SET base_version_id = 'ver-gone'");
  auto missing = diff_edit_draft(v(), s, doc);
  ASSERT_FALSE(missing);
  EXPECT_EQ(code_of(missing.error()), kEditDraftBaseMissing);
  // The draft belongs to the first session, so another session asking for the same document finds
  // none.
  auto none = diff_edit_draft(v(), new_session(), doc);
  ASSERT_FALSE(none);
  EXPECT_EQ(code_of(none.error()), kEditDraftNotFound);
}

// The result is the number of line feeds, plus one if text follows the last of them: "a\nb" gives
// 1 + 1 = 2, and "a\nb\n" gives 2. A carriage return does not change the count.
TEST(MarkdownLineCount, CountsTerminatedLinesAndAFinalPart) {
  struct Case {
    std::string_view text;
    std::size_t lines;
  } cases[] = {{"", 0}, {"\n", 1}, {"a", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"a\r\nb\r\n", 2}};
  for (const Case& c : cases) EXPECT_EQ(markdown_line_count(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace lorvex::chat_store
