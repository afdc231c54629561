/*
 * Checks that the cascades reach each table that hangs on a session or a message, and go no
 * further. A helper fills one session with a row in each of those tables and proves it did, after
 * which a test deletes the session or its answer and counts what is left. The session test keeps a
 * second, equally full session beside the first, so a deletion that took too much would show up as
 * well.
 */
#include "infra/chat/store/chat_deletion.h"

#include <gtest/gtest.h>

#include "infra/chat/store/create_delete_drafts.h"
#include "infra/chat/store/edit_drafts.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/store/qr_choices.h"
#include "infra/library/document_creation.h"
#include "infra/testing/chat_store_fixture.h"

namespace lorvex::chat_store {
namespace {

using test::bytes_of;
using test::ChatStoreTest;
using test::document_record;
using test::image_record;

// The rows of every chat table that belong to a session.
constexpr const char* kSessionRows[] = {
    "SELECT count(*) FROM chat_message WHERE session_id = ?1",
    "SELECT count(*) FROM chat_attachment a JOIN chat_message m ON m.id = a.message_id WHERE "
    "m.session_id = ?1",
    "SELECT count(*) FROM chat_document_attachment a JOIN chat_message m ON m.id = a.message_id "
    "WHERE m.session_id = ?1",
    "SELECT count(*) FROM chat_file_attachment a JOIN chat_message m ON m.id = a.message_id "
    "WHERE m.session_id = ?1",
    "SELECT count(*) FROM chat_deck_outline a JOIN chat_message m ON m.id = a.message_id WHERE "
    "m.session_id = ?1",
    "SELECT count(*) FROM chat_tool_step a JOIN chat_message m ON m.id = a.message_id WHERE "
    "m.session_id = ?1",
    "SELECT count(*) FROM chat_qr_choice a JOIN chat_message m ON m.id = a.message_id WHERE "
    "m.session_id = ?1",
    "SELECT count(*) FROM chat_solution WHERE session_id = ?1",
    "SELECT count(*) FROM chat_session_summary WHERE session_id = ?1",
    "SELECT count(*) FROM chat_edit_draft WHERE session_id = ?1",
    "SELECT count(*) FROM chat_edit_focus WHERE session_id = ?1",
    "SELECT count(*) FROM chat_create_draft WHERE session_id = ?1",
    "SELECT count(*) FROM chat_delete_draft WHERE session_id = ?1",
};

// Both tests start from the same filled session. The document and version ids come from the caller
// because the drafts refer to a library document that must exist beforehand.
class Cascade : public ChatStoreTest {
 protected:
  // A session with one row in every chat table; returns (session, answer message).
  std::pair<std::string, std::string> full_session(const std::string& document_id,
                                                   const std::string& version_id) {
    const std::string s = new_session();
    // The session id is part of the deck and image bytes, so two sessions built here have
    // different content for them, while the document's PDF bytes are the same in both.
    auto deck = new_file_attachment("deck.pptx", "application/x", bytes_of("deck " + s));
    deck.deck_outline = "{}";
    EXPECT_TRUE(append_chat_message(v(), s, ChatRole::user, ChatMessageStatus::complete, "q", {},
                                    std::vector{image_record("img " + s)},
                                    std::vector{document_record("D", std::string_view("%PDF"), 1)},
                                    {}, std::nullopt));
    // The second message of the session, so its ordinal is 1; the question before it has 0. The
    // deck, tool step, QR choice and solution all belong to this one.
    auto answer = append_chat_message(v(), s, ChatRole::assistant, ChatMessageStatus::complete, "a",
                                      {}, {}, {}, std::vector{deck}, std::nullopt);
    EXPECT_TRUE(answer);
    ChatToolStep step;
    step.tool = "qr_scan";
    EXPECT_TRUE(insert_chat_tool_steps(v(), *answer, std::vector{step}));
    EXPECT_TRUE(insert_qr_pick(v(), *answer, 1, 1, "text"));
    exec(
        "INSERT INTO chat_solution (id, session_id, message_id, number, question, answer, "
        "source, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 'q', 'a', 'kb', 'now', 'now')",
        common::new_uuid_v4(), s, *answer);
    EXPECT_TRUE(save_session_summary(v(), s, "summary", 0));
    EXPECT_TRUE(save_edit_draft(v(), s, document_id, version_id, "md", {}));
    EXPECT_TRUE(save_create_draft(v(), s, "New", std::nullopt, "md", false));
    exec(
        "INSERT INTO chat_delete_draft (session_id, document_id, reason, created_at, "
        "updated_at) VALUES (?1, ?2, '', 'now', 'now')",
        s, document_id);
    // Guards the tests against passing on nothing: a count of 0 after a deletion only means
    // something if it was above 0 before. A table added to kSessionRows needs a row inserted
    // above, or this line fails.
    for (const char* sql : kSessionRows) EXPECT_GT(count(sql, s), 0) << sql;
    return {s, *answer};
  }
};

TEST_F(Cascade, DeletingASessionRemovesEverythingItOwns) {
  auto doc = library::create_document(v(), "Doc", "", "text");
  ASSERT_TRUE(doc);
  // Both sessions use the same document, so their drafts point at one shared row.
  auto [gone, gone_answer] = full_session(doc->first, doc->second);
  auto [kept, kept_answer] = full_session(doc->first, doc->second);
  ASSERT_TRUE(*delete_chat_session(v(), gone));
  for (const char* sql : kSessionRows) {
    EXPECT_EQ(count(sql, gone), 0) << sql;
    EXPECT_GT(count(sql, kept), 0) << sql;
  }
  // The drafts referred to this document, but the cascade runs from the session to its drafts and
  // not on to what they mention.
  EXPECT_EQ(count("SELECT count(*) FROM local_document WHERE id = ?1", doc->first), 1);
  auto list = list_session_messages(v(), kept);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  // back() is the answer, so its children are checked through the reader as well as by the raw
  // counts.
  EXPECT_EQ(list->back().files.size(), 1u);
  EXPECT_EQ(list->back().tool_steps.size(), 1u);
  EXPECT_EQ(list->back().solutions.size(), 1u);
}

TEST_F(Cascade, DeletingAMessageRemovesItsChildren) {
  auto doc = library::create_document(v(), "Doc", "", "text");
  ASSERT_TRUE(doc);
  auto [s, answer] = full_session(doc->first, doc->second);
  // Returns 1, the position of the answer behind the question.
  ASSERT_EQ(*delete_chat_message(v(), answer), std::optional<std::int64_t>(1));
  for (const char* table : {"chat_file_attachment", "chat_deck_outline", "chat_tool_step",
                            "chat_qr_choice", "chat_solution"}) {
    // A table name cannot be a bound parameter, so it is joined into the text; the message id is
    // still bound.
    EXPECT_EQ(
        count(std::string("SELECT count(*) FROM ") + table + " WHERE message_id = ?1", answer), 0)
        << table;
  }
  // The question and the session's own rows stay.
  EXPECT_EQ(count("SELECT count(*) FROM chat_message WHERE session_id = ?1", s), 1);
  // The remaining image belongs to the question.
  EXPECT_EQ(count("SELECT count(*) FROM chat_attachment"), 1);
  // Deleting a message leaves summaries alone. Dropping those that covered it is a separate step
  // for the caller, who gets the ordinal for it.
  EXPECT_TRUE(*load_session_summary(v(), s));
  EXPECT_EQ(*count_edit_drafts(v(), s), 1);
}

}  // namespace
}  // namespace lorvex::chat_store
