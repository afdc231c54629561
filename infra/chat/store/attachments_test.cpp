/*
 * Exercises the attachment notes, the file row writer and the blob release of deletions against a
 * real store from the shared fixture. The note tests build a message with several documents and
 * compare whole texts in both interface languages. The writer test feeds rows that the schema
 * accepts or refuses. The last two tests follow a blob from its first reference until the final
 * row naming it is gone, checking the file on disk at each stage. One of them runs a deletion on a
 * second thread to fix the order between the blob lock and the connection mutex.
 */
#include "infra/chat/store/attachments.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "infra/chat/store/chat_deletion.h"
#include "infra/chat/store/store_errors.h"
#include "infra/i18n/language.h"
#include "infra/testing/chat_store_fixture.h"

namespace lorvex::chat_store {
namespace {

using test::bytes_of;
using test::ChatStoreTest;
using test::document_record;
using test::image_record;

class AttachmentNotes : public ChatStoreTest {
 protected:
  // The interface language is shared by the whole process, so a test that switches to Chinese must
  // not leave it set for the next one.
  void TearDown() override { i18n::set_current_language(i18n::Language::English); }

  // Four documents, of which three keep a PDF. "plain" sits between them to show that documents
  // without a PDF take no position, and the second title carries braces to show what placeholder
  // filling does with them.
  std::string message_with_pdfs() {
    const std::string s = new_session();
    const std::vector<DocumentAttachmentRecord> docs = {
        document_record("A", std::string_view("%PDF a"), 3), document_record("plain"),
        document_record("B {pages} {max}", std::string_view("%PDF b"), 12),
        document_record("C", std::string_view("%PDF c"), 1)};
    auto id = append_chat_message(v(), s, ChatRole::user, ChatMessageStatus::complete, "q", {}, {},
                                  docs, {}, std::nullopt);
    EXPECT_TRUE(id);
    return *id;
  }
};

TEST_F(AttachmentNotes, ImageAndPdfNotes) {
  const std::string id = message_with_pdfs();
  EXPECT_EQ(*count_message_pdfs(v(), id), 3u);
  // An image count of 2 alone produces nothing: the two flags decide which notes appear.
  EXPECT_TRUE(build_attachment_notes(v(), id, 2, false, false, 5)->empty());
  // With PDFs excluded the id needs to match no message, because the image note is built from the
  // count that was passed in.
  auto image_only = build_attachment_notes(v(), "not even a message", 2, true, false, 5);
  ASSERT_TRUE(image_only);
  ASSERT_EQ(image_only->size(), 1u);
  EXPECT_EQ((*image_only)[0],
            "[The user attached 2 image(s). The current model cannot view images; call "
            "ocr_recognize when you need what they show]");

  auto notes = build_attachment_notes(v(), id, 1, true, true, 5);
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 2u);
  // Numbering skips "plain", so B is 2. Its title is filled like the rest of the line: {pages}
  // becomes 12 and {max} becomes 5, giving "B 12 5".
  EXPECT_EQ((*notes)[1],
            "[The user attached PDFs that can be read page by page]\n"
            "1. A (3 page(s))\n"
            "2. B 12 5 (12 page(s))\n"
            "3. C (1 page(s))\n"
            "Read at most 5 page(s) per call; call pdf_read when the answer needs their content.");

  // A PDF row without a page count is left out of the note but still takes a position.
  exec("UPDATE chat_document_attachment SET pdf_pages = NULL WHERE title = 'A'");
  auto fewer = build_attachment_notes(v(), id, 0, false, true, 2);
  EXPECT_EQ(fewer->front(),
            "[The user attached PDFs that can be read page by page]\n"
            "1. B 12 2 (12 page(s))\n"
            "2. C (1 page(s))\n"
            "Read at most 2 page(s) per call; call pdf_read when the answer needs their content.");
  // A still holds position 0 but yields none without a page count, so B stays at position 1
  // instead of moving up.
  EXPECT_FALSE(*load_message_pdf(v(), id, 0));
  EXPECT_EQ((*load_message_pdf(v(), id, 1))->pages, 12u);

  // No readable PDF still gives the note, with an empty list.
  auto none = build_attachment_notes(v(), "no message", 0, false, true, 5);
  EXPECT_EQ(none->front(),
            "[The user attached PDFs that can be read page by page]\n\nRead at most 5 page(s) per "
            "call; call pdf_read when the answer needs their content.");

  i18n::set_current_language(i18n::Language::Chinese);
  // A's page count is still NULL here, so the list again starts with B, whose title now ends in
  // the new maximum of 4.
  auto zh = build_attachment_notes(v(), id, 3, true, true, 4);
  ASSERT_TRUE(zh);
  EXPECT_EQ((*zh)[0],
            "【用户附带了 3 张图片。当前对话模型不能直接查看图片，需要图中内容时请调用 "
            "ocr_recognize】");
  EXPECT_EQ((*zh)[1],
            "【用户附带了可按页读取的 PDF】\n1. 《B 12 4》共 12 页\n2. 《C》共 1 页\n"
            "单次最多读取 4 页；需要这些 PDF 的内容时请调用 pdf_read。");
}

// Covers both sides of the error mapping: an error with its own code passes it through, while an
// integrity error is reduced to the general code and loses its text.
TEST_F(AttachmentNotes, StorageErrorsBecomeChatErrors) {
  EXPECT_EQ(chat_storage_error(session_not_found_error("s")).code, "CHAT_SESSION_NOT_FOUND");
  EXPECT_EQ(chat_storage_error(VaultError::integrity("x")).code, "CHAT_STORAGE_FAILED");
  EXPECT_FALSE(chat_storage_error(VaultError::integrity("x")).detail);
  exec("DROP TABLE chat_document_attachment");
  // Dropping the table makes the PDF query fail. The image note was requested too, yet the result
  // is an error and not a partial list.
  auto broken = build_attachment_notes(v(), "m", 1, true, true, 5);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "CHAT_STORAGE_FAILED");
}

TEST_F(ChatStoreTest, FileAttachmentWriterConstraints) {
  const std::string s = new_session();
  const std::string m = append(s, ChatRole::assistant, "files");
  // Each call locks the connection for one write and opens no transaction. A row inserted before a
  // later statement fails is therefore not rolled back, so the cases below use ordinals whose only
  // obstacle is the one being tested.
  auto write = [&](std::int64_t ordinal, const FileAttachmentRecord& r) {
    auto db = v().lock_db();
    return write_file_attachment(db.conn(), m, ordinal, r);
  };
  auto plain = new_file_attachment("report.pdf", "application/pdf", bytes_of("%PDF"));
  EXPECT_EQ(plain.content_hash, text::blake3_hex(std::string_view("%PDF")));
  EXPECT_EQ(plain.size, 4);
  // 36 characters is the text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(plain.id.size(), 36u);
  ASSERT_TRUE(write(0, plain));
  EXPECT_EQ(count("SELECT count(*) FROM chat_deck_outline"), 0);

  auto deck = new_file_attachment("deck.pptx", "application/x", bytes_of("pk"));
  deck.deck_outline = "{}";
  ASSERT_TRUE(write(1, deck));
  EXPECT_EQ(count("SELECT count(*) FROM chat_deck_outline WHERE message_id = ?1", m), 1);
  auto second_outline = new_file_attachment("deck2.pptx", "application/x", bytes_of("pk2"));
  second_outline.deck_outline = "{}";
  // The ordinal 2 is free and the record has its own id, so the refusal comes from the outline row
  // that the message already has from ordinal 1.
  EXPECT_FALSE(write(2, second_outline));  // one outline per message

  auto used = new_file_attachment("x", "y", bytes_of("z"));
  // The record is new, but ordinal 0 of this message belongs to report.pdf.
  EXPECT_FALSE(write(0, used));  // ordinal taken
  auto unnamed = new_file_attachment("", "y", bytes_of("z"));
  EXPECT_FALSE(write(5, unnamed));
  auto short_hash = new_file_attachment("x", "y", bytes_of("z"));
  short_hash.content_hash = "abc";
  // Three digits where a BLAKE3 hash has 64; everything else in the record is valid.
  EXPECT_FALSE(write(6, short_hash));
  {
    auto db = v().lock_db();
    // The record was never stored, so its id is still free; what fails is the reference to a
    // message that does not exist.
    EXPECT_FALSE(write_file_attachment(db.conn(), "no message", 0, used));
  }
}

// The blobs of a deleted message or session are released after the commit, unless another row
// still names them.
TEST_F(ChatStoreTest, DeletionReleasesUnreferencedBlobs) {
  const std::string a = new_session();
  const std::string b = new_session();
  const auto shared = image_record("shared image");
  const auto own = image_record("own image");
  const auto pdf = document_record("D", std::string_view("%PDF own"), 2);
  auto ma = append_chat_message(v(), a, ChatRole::user, ChatMessageStatus::complete, "q", {},
                                std::vector{shared, own}, std::vector{pdf}, {}, std::nullopt);
  ASSERT_TRUE(ma);
  // Same bytes and so the same content hash, but a row of its own needs a new id. This gives one
  // blob two references in different sessions.
  auto shared_again = shared;
  shared_again.id = common::new_uuid_v4();
  auto mb = append_chat_message(v(), b, ChatRole::user, ChatMessageStatus::complete, "q", {},
                                std::vector{shared_again}, {}, {}, std::nullopt);
  ASSERT_TRUE(mb);
  // Only one document row exists at this point, so the query needs no condition.
  const std::string pdf_hash = *text("SELECT pdf_hash FROM chat_document_attachment");
  // Confirms that the files are there first; otherwise the later checks for their absence would
  // prove nothing.
  for (const auto& h : {shared.content_hash, own.content_hash, pdf_hash}) {
    ASSERT_TRUE(std::filesystem::exists(blob_file(h)));
  }
  ASSERT_TRUE(save_session_summary(v(), a, "s", 0));
  ASSERT_TRUE(update_message_usage(v(), *ma, UsageStats{1, 1}, {}));

  EXPECT_TRUE(*delete_chat_session(v(), a));
  EXPECT_FALSE(*delete_chat_session(v(), a));
  EXPECT_FALSE(std::filesystem::exists(blob_file(own.content_hash)));
  EXPECT_FALSE(std::filesystem::exists(blob_file(pdf_hash)));
  EXPECT_TRUE(std::filesystem::exists(blob_file(shared.content_hash)));  // still named by b
  EXPECT_EQ(count("SELECT count(*) FROM chat_message WHERE session_id = ?1", a), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chat_session_summary WHERE session_id = ?1", a), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chat_attachment WHERE message_id = ?1", *ma), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chat_document_attachment WHERE message_id = ?1", *ma), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chat_attachment WHERE message_id = ?1", *mb), 1);

  // The message is the first of its session, hence ordinal 0. Its row was the last to name the
  // shared blob, so this time the file goes too.
  ASSERT_EQ(*delete_chat_message(v(), *mb), std::optional<std::int64_t>(0));
  EXPECT_FALSE(std::filesystem::exists(blob_file(shared.content_hash)));
  EXPECT_TRUE(load_chat_session(v(), b));
}

// A writer that has stored a blob but not yet committed its row holds the blob lock shared; the
// release of a deletion waits for it and then sees the new reference.
TEST_F(ChatStoreTest, ReleaseWaitsForWritersHoldingTheBlobLock) {
  const std::string a = new_session();
  const std::string b = new_session();
  const auto img = image_record("image reused by a writer");
  ASSERT_TRUE(append_chat_message(v(), a, ChatRole::user, ChatMessageStatus::complete, "q", {},
                                  std::vector{img}, {}, {}, std::nullopt));
  // This message has no image row yet, so once session a is gone no row names the blob and only
  // the lock keeps its file.
  const std::string writer_message = append(b, ChatRole::user, "writer");

  // Must be taken before the thread starts, or the deletion could finish its release before the
  // writer is in place.
  std::shared_lock writer_guard(v().blob_lock());  // the writer has put the blob again
  std::thread deleter([&] { EXPECT_TRUE(*delete_chat_session(v(), a)); });
  while (count("SELECT count(*) FROM chat_session WHERE id = ?1", a) != 0) {
    std::this_thread::yield();
  }
  // The cascade has committed; the release is waiting for the writer.
  EXPECT_TRUE(std::filesystem::exists(blob_file(img.content_hash)));
  auto reused = img;
  reused.id = common::new_uuid_v4();
  {
    // Locking the connection works here because the deletion waits for the blob lock without
    // holding the connection mutex. If it held both, the two threads would block each other.
    auto db = v().lock_db();
    ASSERT_TRUE(insert_chat_image_row(db.conn(), writer_message, 0, reused));
  }
  // The row is in the database before the lock is given up. In the opposite order the release
  // could look for references too early and remove the file.
  writer_guard.unlock();
  // Joining first makes sure the release has run, so the file found below has survived it.
  deleter.join();
  EXPECT_TRUE(std::filesystem::exists(blob_file(img.content_hash)));
  auto images = load_message_images(v(), writer_message);
  ASSERT_TRUE(images);
  EXPECT_EQ(images->front().bytes, bytes_of("image reused by a writer"));
}

}  // namespace
}  // namespace lorvex::chat_store
