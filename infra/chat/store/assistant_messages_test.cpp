// Tests of the writes around an assistant message (delivery commits, finishing, the generating
// message), on a real vault.
#include "infra/chat/store/assistant_messages.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/text/normalize.h"
#include "infra/chat/store/message_reads.h"
#include "infra/testing/chat_store_fixture.h"

namespace lorvex::chat_store {
namespace {

using test::bytes_of;
using test::image_record;

// Runs the writes around an assistant message on a real vault and checks the outcome with direct
// SQL and through the read functions. SetUp gives each test a session holding one user message, a
// task in that session and one running delivery item named 'item'. A test then creates a
// generating message, attaches to it or finishes it, and compares the rows left behind. Within a
// test the steps build on each other, so the expected ordinals and item state depend on their
// order.
class AssistantMessageWrites : public test::ChatStoreTest {
 protected:
  void SetUp() override {
    test::ChatStoreTest::SetUp();
    session_ = new_session();
    // This message takes ordinal 0, so a generating message created later in the same session
    // lands on 1, while one in a session without messages lands on 0.
    user_ = append(session_, ChatRole::user, "make me a report");
    // The task goes in before the item because the item's task_id names it.
    exec(
        "INSERT INTO agent_task(id, session_id, title, goal, status, max_steps, plan_json, "
        "messages_json, created_at, updated_at) VALUES ('task', ?1, 'T', 'G', 'running', 5, '[]', "
        "'[]', 't', 't')",
        session_);
    // The assistant message and attachment columns are left out here, so item_row() reads
    // "running|||" until a commit succeeds.
    exec(
        "INSERT INTO agent_delivery_item(id, task_id, ordinal, kind, title, instructions, "
        "depends_on_json, state, created_at, updated_at) VALUES ('item', 'task', 0, 'pdf', 'x', "
        "'y', '[]', 'running', 't', 't')");
  }
  // The delivery item's state, assistant message, attachment id and kind, joined by '|'.
  std::string item_row() {
    // In SQL, joining NULL to text gives NULL, so without COALESCE a single unset column would
    // wipe out the whole string.
    return text(
               "SELECT state || '|' || COALESCE(assistant_message_id, '') || '|' || "
               "COALESCE(attachment_id, '') || '|' || COALESCE(attachment_kind, '') FROM "
               "agent_delivery_item WHERE id = 'item'")
        .value_or("missing");
  }
  std::string session_;
  std::string user_;
};

TEST_F(AssistantMessageWrites, NewFileAttachmentsCarryTheirDigestAndSize) {
  const FileAttachmentRecord empty = new_file_attachment("empty.txt", "text/plain", {});
  // Empty content still gets a real digest, that of zero bytes, not an empty string.
  EXPECT_EQ(empty.content_hash, text::blake3_hex(""));
  EXPECT_EQ(empty.size, 0);
  const FileAttachmentRecord a = new_file_attachment("a.pdf", "application/pdf", bytes_of("%PDF"));
  const FileAttachmentRecord b = new_file_attachment("a.pdf", "application/pdf", bytes_of("%PDF"));
  // The same name and bytes give two ids: the id is random, not derived from the content, so one
  // file can be attached more than once.
  EXPECT_NE(a.id, b.id);
  ASSERT_EQ(a.id.size(), 36u);
  // UUID text is grouped 8-4-4-4-12, so the third group starts at index 8 + 1 + 4 + 1 = 14, and
  // its first digit is the version.
  EXPECT_EQ(a.id[14], '4');
  EXPECT_EQ(a.content_hash, text::blake3_hex("%PDF"));
  EXPECT_EQ(a.size, 4);
  // Extracted text and a deck outline are for the caller to add; the constructor function leaves
  // both unset.
  EXPECT_FALSE(a.text_content.has_value());
  EXPECT_FALSE(a.deck_outline.has_value());
}

// One message and one item serve every step: the files take ordinals 0, 1 and 2, and the image
// committed between them takes 0 in its own count.
TEST_F(AssistantMessageWrites, DeliveryCommitsAttachFilesAndImagesWithTheirOwnOrdinals) {
  auto message = create_generating_message(v(), session_);
  ASSERT_TRUE(message) << message.error().message();
  const std::string m = *message;

  const auto first = new_file_attachment("one.pdf", "application/pdf", bytes_of("%PDF one"));
  const auto second = new_file_attachment("two.pdf", "application/pdf", bytes_of("%PDF two"));
  ASSERT_TRUE(commit_delivery_attachment(v(), "item", m, std::nullopt, first));
  EXPECT_EQ(item_row(), "succeeded|" + m + "|" + first.id + "|file");
  const auto updated = text("SELECT updated_at FROM agent_delivery_item WHERE id = 'item'");
  ASSERT_TRUE(updated.has_value());
  // Date 10, 'T' 1, time with milliseconds 12 and 'Z' 1 make 24. SetUp stored just 't', so this
  // also shows that the commit rewrote the column.
  EXPECT_EQ(updated->size(), 24u) << *updated;  // 2026-01-31T08:05:09.042Z
  EXPECT_EQ(updated->back(), 'Z');
  ASSERT_TRUE(commit_delivery_attachment(v(), "item", m, std::nullopt, second));
  EXPECT_EQ(count("SELECT ordinal FROM chat_file_attachment WHERE id = ?1", first.id), 0);
  EXPECT_EQ(count("SELECT ordinal FROM chat_file_attachment WHERE id = ?1", second.id), 1);

  // Both given: only the image is attached, with the first image ordinal, its bytes in the blob
  // store.
  const auto image = image_record("generated picture");
  const auto ignored = new_file_attachment("ignored.pdf", "application/pdf", bytes_of("x"));
  ASSERT_TRUE(commit_delivery_attachment(v(), "item", m, image, ignored));
  // The item had already succeeded with a file; a later commit is accepted and replaces both the
  // attachment id and the kind.
  EXPECT_EQ(item_row(), "succeeded|" + m + "|" + image.id + "|image");
  EXPECT_EQ(count("SELECT ordinal FROM chat_attachment WHERE id = ?1", image.id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_file_attachment WHERE id = ?1", ignored.id), 0);
  EXPECT_TRUE(std::filesystem::exists(blob_file(image.content_hash)));
  // Reading back through the loader checks that the stored row and the bytes it leads to belong
  // together.
  auto images = load_message_images(v(), m);
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ(images->front().bytes, bytes_of("generated picture"));

  // An unknown delivery item changes no item and still attaches.
  const auto third = new_file_attachment("three.pdf", "application/pdf", bytes_of("%PDF 3"));
  ASSERT_TRUE(commit_delivery_attachment(v(), "no-such-item", m, std::nullopt, third));
  EXPECT_EQ(count("SELECT ordinal FROM chat_file_attachment WHERE id = ?1", third.id), 2);
  EXPECT_EQ(item_row(), "succeeded|" + m + "|" + image.id + "|image");
}

// The cases share one message and one item, and the state is checked after each, so a partial
// write by any of them would show at once.
TEST_F(AssistantMessageWrites, RefusedDeliveryCommitsChangeNothing) {
  auto message = create_generating_message(v(), session_);
  ASSERT_TRUE(message);
  const auto file = new_file_attachment("r.pdf", "application/pdf", bytes_of("%PDF"));
  auto bad_image = image_record("picture");
  // The digest is well formed but belongs to other bytes, so the refusal must come from hashing
  // the picture and comparing.
  bad_image.content_hash = text::blake3_hex("other bytes");
  struct Case {
    const char* name;
    std::string message_id;
    std::optional<ImageAttachmentRecord> image;
    std::optional<FileAttachmentRecord> file;
    std::string code;  // empty: an integrity error
  };
  // The first row has neither a known message nor an attachment and expects the message error,
  // which fixes the order of the two checks.
  const Case cases[] = {
      {"unknown message, no attachment", "no-such-message", std::nullopt, std::nullopt,
       std::string(kContainerMessageNotFound)},
      {"unknown message with a file", "no-such-message", std::nullopt, file,
       std::string(kContainerMessageNotFound)},
      {"no attachment", *message, std::nullopt, std::nullopt, std::string(kMissingAttachment)},
      {"image bytes that do not match their digest", *message, bad_image, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = commit_delivery_attachment(v(), "item", c.message_id, c.image, c.file);
    ASSERT_FALSE(r);
    if (c.code.empty()) {
      EXPECT_TRUE(r.error().is(VaultError::Kind::Integrity)) << r.error().message();
    } else {
      EXPECT_TRUE(r.error().is_operation(c.code)) << r.error().message();
    }
    EXPECT_EQ(item_row(), "running|||");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_file_attachment"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_attachment"), 0);
  }
  // The code alone does not say which message was meant, so the text must carry the id.
  auto missing = commit_delivery_attachment(v(), "item", "gone", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("assistant message 'gone' not found"),
            std::string::npos);
}

TEST_F(AssistantMessageWrites, GeneratingMessagesAreCreatedAndFinished) {
  // A fixed old time makes any change to the session's updated_at visible.
  exec("UPDATE chat_session SET updated_at = '2000-01-01T00:00:00.000Z' WHERE id = ?1", session_);
  auto created = create_generating_message(v(), session_);
  ASSERT_TRUE(created);
  const std::string m = *created;
  EXPECT_EQ(count("SELECT ordinal FROM chat_message WHERE id = ?1", m), 1);
  // The empty content shows as nothing between two bars, citations are stored as "[]" and not
  // NULL, and the closing "11" is the two IS NULL tests, each giving 1.
  EXPECT_EQ(text("SELECT status || '|' || role || '|' || content || '|' || citations || '|' || "
                 "(usage IS NULL) || (skill_id IS NULL) FROM chat_message WHERE id = ?1",
                 m),
            "generating|assistant||[]|11");
  EXPECT_EQ(text("SELECT updated_at FROM chat_session WHERE id = ?1", session_),
            "2000-01-01T00:00:00.000Z");

  const std::string empty_session = new_session();
  auto first = create_generating_message(v(), empty_session);
  ASSERT_TRUE(first);
  EXPECT_EQ(count("SELECT ordinal FROM chat_message WHERE id = ?1", *first), 0);
  auto missing = create_generating_message(v(), "no-such-session");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_operation("CHAT_SESSION_NOT_FOUND"));

  struct Case {
    AssistantMessageStatus status;
    std::vector<Citation> citations;
    std::string expected_status;
  };
  const Case cases[] = {
      {AssistantMessageStatus::complete, {}, "complete"},
      {AssistantMessageStatus::cancelled,
       {{1, "doc", "ver", {"c"}, "T", "H", 0, 5, "hello", 0.5f}},
       "cancelled"},
      {AssistantMessageStatus::failed, {}, "failed"},
  };
  for (const Case& c : cases) {
    // The previous case moved the time forward; without this reset the later comparisons would
    // pass even if finishing left the session alone.
    exec("UPDATE chat_session SET updated_at = '2000-01-01T00:00:00.000Z' WHERE id = ?1", session_);
    // The same message is finished three times, so a final status can be overwritten by another.
    ASSERT_TRUE(finish_assistant_message(v(), m, c.status, "the answer", c.citations));
    auto stored = load_chat_message(v(), m);
    ASSERT_TRUE(stored);
    EXPECT_EQ(chat_status_text(stored->status), c.expected_status);
    EXPECT_EQ(stored->content, "the answer");
    EXPECT_EQ(stored->citations.size(), c.citations.size());
    // The "failed" case follows one that stored a citation, so "[]" there shows that the old list
    // is replaced, not kept.
    if (c.citations.empty()) {
      EXPECT_EQ(text("SELECT citations FROM chat_message WHERE id = ?1", m), "[]");
    }
    // Timestamps in this fixed-width layout sort as text in time order, so a string comparison is
    // enough.
    EXPECT_GT(*text("SELECT updated_at FROM chat_session WHERE id = ?1", session_),
              "2000-01-01T00:00:00.000Z");
  }
  // An unknown message: nothing to change, no failure.
  EXPECT_TRUE(
      finish_assistant_message(v(), "no-such-message", AssistantMessageStatus::complete, "x", {}));
}

}  // namespace
}  // namespace lorvex::chat_store
