/*
 * Runs message appends, ordinals, titles and usage writes against the vault of a shared fixture,
 * then checks the outcome both with direct SQL and through the store's own read functions. Each
 * test starts a fresh session and builds its state step by step, so later expectations depend on
 * the order of the earlier appends and deletions. The refusal cases also count the blobs on disk,
 * since blobs are written outside the transaction and a rollback does not remove them. The last
 * test writes a row by hand and alters a blob file to reach states that an append does not
 * produce.
 */
#include "infra/chat/store/message_writing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "infra/blob/blob_store.h"
#include "infra/chat/store/chat_deletion.h"
#include "infra/chat/store/deck_store.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/store/store_errors.h"
#include "infra/testing/chat_store_fixture.h"

namespace lorvex::chat_store {
namespace {

using test::bytes_of;
using test::ChatStoreTest;
using test::document_record;
using test::image_record;

// Follows one session through four appends, with ordinals 0 to 3, and then two deletions. The
// title checks after each append show which message set it.
TEST_F(ChatStoreTest, OrdinalsTitlesAndUpdatedAt) {
  const std::string s = new_session();
  // A date far in the past makes the next timestamp greater without any waiting. The text form is
  // fixed-width, from year down to milliseconds, so comparing strings compares times.
  exec("UPDATE chat_session SET updated_at = '2000-01-01T00:00:00.000Z' WHERE id = ?1", s);
  // An empty question reaches the title update but writes an empty prefix, so the title is still
  // open for a later question.
  const std::string empty_user = append(s, ChatRole::user, "");
  EXPECT_EQ(text("SELECT title FROM chat_session WHERE id = ?1", s), "");
  EXPECT_GT(*text("SELECT updated_at FROM chat_session WHERE id = ?1", s),
            "2000-01-01T00:00:00.000Z");
  // Long enough to fill a title, so an empty title afterwards shows that the role decides and not
  // the length.
  const std::string answer = append(s, ChatRole::assistant, "An answer that is long enough");
  EXPECT_EQ(text("SELECT title FROM chat_session WHERE id = ?1", s), "");
  // The first 24 characters, counted as characters, not bytes.
  append(s, ChatRole::user, "这是一个很长的问题，它的长度超过了二十四个字符所以会被截断的");
  // These 24 characters take three bytes each in UTF-8, 72 bytes in all. A limit counted in bytes
  // would have kept only eight of them.
  EXPECT_EQ(text("SELECT title FROM chat_session WHERE id = ?1", s),
            "这是一个很长的问题，它的长度超过了二十四个字符所");
  // The title is no longer empty, so this question leaves it alone.
  const std::string last = append(s, ChatRole::user, "Hello");
  EXPECT_EQ(text("SELECT title FROM chat_session WHERE id = ?1", s),
            "这是一个很长的问题，它的长度超过了二十四个字符所");

  {
    // The handle lives only inside this block, so the database lock is given back before later
    // steps write through the store again.
    auto db = v().lock_db();
    EXPECT_EQ(*message_ordinal(db.conn(), empty_user), 0);
    EXPECT_EQ(*message_ordinal(db.conn(), answer), 1);
    // The long question in between took ordinal 2; its id was not kept.
    EXPECT_EQ(*message_ordinal(db.conn(), last), 3);
    EXPECT_EQ(*next_message_ordinal(db.conn(), s), 4);
    // A lookup without a row surfaces as a plain database error, while update_message_usage
    // reports an unknown id with an error of its own.
    auto none = message_ordinal(db.conn(), "missing");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(VaultError::Kind::Database));
  }
  // Deleting the highest ordinal frees it again; a gap stays otherwise.
  ASSERT_EQ(*delete_chat_message(v(), last), std::optional<std::int64_t>(3));
  // Deleting an unknown id succeeds with an empty result, where a real deletion returns the
  // ordinal it freed.
  EXPECT_EQ(*delete_chat_message(v(), "missing"), std::nullopt);
  // With 3 deleted the highest ordinal is 2, so this message gets 3 once more.
  const std::string again = append(s, ChatRole::assistant, "again");
  {
    auto db = v().lock_db();
    EXPECT_EQ(*message_ordinal(db.conn(), again), 3);
  }
  // Removing ordinal 1 leaves 0, 2 and 3. The maximum is still 3, so the next message gets 4 and
  // the gap stays.
  ASSERT_TRUE(delete_chat_message(v(), answer));
  const std::string after_gap = append(s, ChatRole::user, "x");
  auto db = v().lock_db();
  EXPECT_EQ(*message_ordinal(db.conn(), after_gap), 4);
}

// 26 letters and 4 digits make 30 characters; the cut after 24 ends at x.
TEST_F(ChatStoreTest, TitleFromThirtyCharacters) {
  const std::string s = new_session();
  append(s, ChatRole::user, "abcdefghijklmnopqrstuvwxyz1234");
  EXPECT_EQ(text("SELECT title FROM chat_session WHERE id = ?1", s), "abcdefghijklmnopqrstuvwx");
}

// Sends one message with each kind of attachment, then follows every kind through its table and
// its read function.
TEST_F(ChatStoreTest, AppendStoresEverythingInOneMessage) {
  const std::string s = new_session();
  const std::vector<Citation> citations = {
      {1, "doc", "ver", {"c"}, "T", "H", 0, 5, "hello", 0.75f}};
  // The third image has another MIME type, so a mix-up in order shows in the reads below.
  const std::vector<ImageAttachmentRecord> images = {image_record("png-1"), image_record("png-2"),
                                                     image_record("jpeg", "image/jpeg")};
  // Only the second document has a PDF. Its position among the documents is 1 but its position
  // among the PDFs is 0, which the PDF reads below rely on.
  const std::vector<DocumentAttachmentRecord> documents = {
      document_record("A"), document_record("B", std::string_view("%PDF-1.4 bytes"), 3)};
  FileAttachmentRecord deck =
      new_file_attachment("deck.pptx", std::string(kPptxMime), bytes_of("pptx bytes"));
  // Set by hand so that the append has an outline and a text to store beside the file's bytes.
  deck.deck_outline = R"({"slides":[]})";
  deck.text_content = "outline text";
  const std::vector<FileAttachmentRecord> files = {deck};

  auto id =
      append_chat_message(v(), s, ChatRole::assistant, ChatMessageStatus::complete, "answer [1]",
                          citations, images, documents, files, std::string("skill.x"));
  ASSERT_TRUE(id) << id.error().message();
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(id->size(), 36u);

  // length(NULL) is NULL and would not match, so a count of 3 proves that the column holds empty
  // blobs.
  EXPECT_EQ(count("SELECT count(*) FROM chat_attachment WHERE message_id = ?1 AND "
                  "length(data) = 0 AND ordinal BETWEEN 0 AND 2",
                  *id),
            3);
  // Two documents end at ordinal 1 although three images were stored first: each kind has its own
  // count.
  EXPECT_EQ(count("SELECT max(ordinal) FROM chat_document_attachment WHERE message_id = ?1", *id),
            1);
  EXPECT_EQ(count("SELECT ordinal FROM chat_file_attachment WHERE message_id = ?1", *id), 0);
  EXPECT_EQ(text("SELECT outline FROM chat_deck_outline WHERE message_id = ?1", *id),
            R"({"slides":[]})");
  // The files are looked up by content hash, which shows that the digest is also the blob's name.
  for (const auto& image : images)
    EXPECT_TRUE(std::filesystem::exists(blob_file(image.content_hash)));

  auto message = load_chat_message(v(), *id);
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(message->citations, citations);
  EXPECT_EQ(message->skill_id, "skill.x");
  ASSERT_EQ(message->attachments.size(), 3u);
  EXPECT_EQ(message->attachments[2].mime, "image/jpeg");
  EXPECT_EQ(message->attachments[0].width, 640u);
  ASSERT_EQ(message->documents.size(), 2u);
  // Document A has no PDF, so its page count reads back as absent and not as 0.
  EXPECT_FALSE(message->documents[0].pdf_pages);
  EXPECT_EQ(message->documents[1].pdf_pages, 3u);
  ASSERT_EQ(message->files.size(), 1u);
  EXPECT_EQ(message->files[0].file_name, "deck.pptx");
  // The text "pptx bytes" is 10 bytes long.
  EXPECT_EQ(message->files[0].size, 10);

  // Bytes come back from the blob store, checked.
  auto loaded = load_message_images(v(), *id);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[1].bytes, bytes_of("png-2"));
  EXPECT_EQ((*loaded)[0].id, images[0].id);
  auto chat_images = to_chat_images(*loaded);
  // Base64 of the five bytes "png-1": two groups of four characters, the last one padded.
  EXPECT_EQ(chat_images[0].base64, "cG5nLTE=");
  EXPECT_EQ(chat_images[2].mime, "image/jpeg");
  auto one = load_chat_image(v(), images[2].id);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->bytes, bytes_of("jpeg"));
  EXPECT_EQ(one->id, images[2].id);
  EXPECT_EQ((*load_message_image_at(v(), *id, 1))->bytes, bytes_of("png-2"));
  // Positions start at 0, so 3 is past the end. That is a successful call with an empty result,
  // not an error.
  EXPECT_FALSE(*load_message_image_at(v(), *id, 3));
  auto file = load_chat_file_attachment(v(), deck.id);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->data, bytes_of("pptx bytes"));
  EXPECT_EQ(file->text_content, "outline text");
  auto missing = load_chat_image(v(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "vault not found at path: nope");
  EXPECT_FALSE(load_chat_file_attachment(v(), "nope"));

  // PDF positions skip documents without one, so index 0 is document B and index 1 is already past
  // the end.
  EXPECT_EQ(*count_message_pdfs(v(), *id), 1u);
  auto pdf = load_message_pdf(v(), *id, 0);
  ASSERT_TRUE(pdf && *pdf);
  EXPECT_EQ((*pdf)->title, "B");
  EXPECT_EQ((*pdf)->pages, 3u);
  EXPECT_EQ((*pdf)->bytes, bytes_of("%PDF-1.4 bytes"));
  EXPECT_FALSE(*load_message_pdf(v(), *id, 1));
}

// Covers three points of failure: the session lookup after the blobs are written, the record
// checks before any write, and a conflict in the middle of the transaction.
TEST_F(ChatStoreTest, RefusedAppendsWriteNothing) {
  const std::string s = new_session();
  const auto blobs_on_disk = [&] {
    return blob::list_blob_ids(blob::blob_store_dir(v().path()))->size();
  };

  // Unknown session: no row (the blobs already written stay for the sweep).
  auto orphan =
      append_chat_message(v(), "no-session", ChatRole::user, ChatMessageStatus::complete, "x", {},
                          std::vector{image_record("img")}, {}, {}, std::nullopt);
  // The image itself is valid, so its blob is on disk by the time the session lookup fails. That
  // is why the blob count for the later comparison is taken only after this call.
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().is_operation(kChatSessionNotFound));
  EXPECT_EQ(count("SELECT count(*) FROM chat_message"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chat_attachment"), 0);
  const std::size_t blobs_before = blobs_on_disk();

  // One bad record per case; what labels the case when an expectation fails.
  struct Case {
    const char* what;
    std::vector<ImageAttachmentRecord> images;
    std::vector<DocumentAttachmentRecord> documents;
    std::vector<FileAttachmentRecord> files;
    const char* message;
  };
  // The digest has the right form but belongs to other bytes, so it passes the form check and
  // fails on the hash itself.
  auto lying = image_record("real bytes");
  lying.content_hash = text::blake3_hex(std::string_view("other bytes"));
  // Three bytes declared as 2.
  auto short_size = image_record("abc");
  short_size.size = 2;
  auto gif = image_record("gif", "image/gif");
  auto flat = image_record("flat");
  flat.height = 0;
  // The size is set to 7 to match "changed". Otherwise the size check would fail first and the
  // hash check would not be reached.
  auto bad_file = new_file_attachment("f.txt", "text/plain", bytes_of("data"));
  bad_file.data = bytes_of("changed");
  bad_file.size = 7;
  auto unnamed = new_file_attachment("", "text/plain", bytes_of("data"));
  auto pageless = document_record("P", std::string_view("%PDF"), 0);
  const std::vector<Case> cases = {
      {"hash", {image_record("ok"), lying}, {}, {}, "chat image hash does not match its bytes"},
      {"size", {short_size}, {}, {}, "chat image size does not match its bytes"},
      {"type", {gif}, {}, {}, "chat image type 'image/gif' is not JPEG or PNG"},
      {"dimensions", {flat}, {}, {}, "chat image has no width or height"},
      {"file hash", {}, {}, {bad_file}, "generated file hash does not match its bytes"},
      {"file name", {}, {}, {unnamed}, "generated file has no name or type"},
      {"pdf pages", {}, {pageless}, {}, "chat document PDF has no page count"},
  };
  for (const Case& c : cases) {
    auto r = append_chat_message(v(), s, ChatRole::user, ChatMessageStatus::complete, "x", {},
                                 c.images, c.documents, c.files, std::nullopt);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), std::string("integrity violation: ") + c.message) << c.what;
  }
  EXPECT_EQ(count("SELECT count(*) FROM chat_message"), 0);
  EXPECT_EQ(blobs_on_disk(), blobs_before);  // refused records wrote no blob
  EXPECT_EQ(text("SELECT title FROM chat_session WHERE id = ?1", s), "");

  // A constraint failure inside the transaction rolls every row back.
  auto twice = image_record("dup");
  // Both copies carry the same row id, so the second image row conflicts after the message and the
  // first image row have been inserted. The zero count shows that these were undone.
  auto r = append_chat_message(v(), s, ChatRole::user, ChatMessageStatus::complete, "x", {},
                               std::vector{twice, twice}, {}, {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(VaultError::Kind::Database));
  EXPECT_EQ(count("SELECT count(*) FROM chat_message"), 0);
  EXPECT_EQ(text("SELECT title FROM chat_session WHERE id = ?1", s), "");
}

TEST_F(ChatStoreTest, UsageIsWrittenWhole) {
  const std::string s = new_session();
  const std::string id = append(s, ChatRole::assistant, "a");
  // A new message has no usage until update_message_usage runs, while empty citations are stored
  // as an empty list and not as NULL.
  EXPECT_FALSE(load_chat_message(v(), id)->usage);
  EXPECT_EQ(text("SELECT citations FROM chat_message WHERE id = ?1", id), "[]");
  const UsageStats usage{10, 2, 4, 3, 120, std::nullopt};
  ASSERT_TRUE(update_message_usage(v(), id, usage, {}));
  // The absent last value and the empty chunk list leave no keys behind; the other five appear in
  // a fixed order.
  EXPECT_EQ(text("SELECT usage FROM chat_message WHERE id = ?1", id),
            R"({"promptTokens":10,"completionTokens":2,"cachedTokens":4,"snippetCount":3,)"
            R"("snippetTokens":120})");
  EXPECT_EQ(load_chat_message(v(), id)->usage, usage);
  const std::vector<std::string> chunks = {"k1"};
  // A second write with chunk ids replaces the first JSON and adds the chunkIds list.
  ASSERT_TRUE(update_message_usage(v(), id, UsageStats{1, 1}, chunks));
  EXPECT_EQ(text("SELECT json_extract(usage, '$.chunkIds[0]') FROM chat_message WHERE id = ?1", id),
            "k1");
  // The UPDATE matches no row, and the zero change count becomes this error.
  auto missing = update_message_usage(v(), "nope", usage, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_operation(kChatMessageNotFound));
  EXPECT_EQ(missing.error().message(), "invalid operation: chat message 'nope' not found");
}

// Reads one image from the blob store and one from its own row, then damages and removes the blob
// to see which reads still work.
TEST_F(ChatStoreTest, InlineAndMissingImageBytes) {
  const std::string s = new_session();
  const auto img = image_record("stored in the blob store");
  auto id = append_chat_message(v(), s, ChatRole::user, ChatMessageStatus::complete, "q", {},
                                std::vector{img}, {}, {}, std::nullopt);
  ASSERT_TRUE(id);
  // An older inline row is returned as stored, without the blob store.
  const std::string inline_hash = text::blake3_hex(std::string_view("inline"));
  // Ordinal 1 places the row after the appended image at 0. The size of 6 and the digest both fit
  // the six bytes of "inline".
  exec(
      "INSERT INTO chat_attachment (id, message_id, ordinal, mime, size, width, height, "
      "content_hash, data, thumb, created_at) VALUES ('inline', ?1, 1, 'image/png', 6, 1, 1, ?2, "
      "CAST('inline' AS BLOB), x'', 'now')",
      *id, inline_hash);
  auto both = load_message_images(v(), *id);
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)[1].bytes, bytes_of("inline"));
  auto summaries = load_message_image_summaries(v(), MessageScope::message(*id));
  ASSERT_TRUE(summaries);
  const auto& list = summaries->at(*id);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].thumbnail_data_url,
            "data:image/png;base64,dGh1bWI6c3RvcmVkIGluIHRoZSBibG9iIHN0b3Jl");
  // An empty thumbnail gives a data URL with nothing after the comma.
  EXPECT_EQ(list[1].thumbnail_data_url, "data:image/png;base64,");

  // A corrupted blob fails the whole list; a deleted one too.
  const auto path = blob_file(img.content_hash);
  // Adds the owner's write permission first, as opening a read-only file for writing can fail.
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  {
    // The stream is closed at the end of this block, so the new bytes are in the file before the
    // next read.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "tampered";
  }
  auto corrupted = load_message_images(v(), *id);
  ASSERT_FALSE(corrupted);
  EXPECT_EQ(corrupted.error().message(),
            "integrity violation: blob " + img.content_hash + " is corrupted");
  std::filesystem::remove(path);
  auto gone = load_message_images(v(), *id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "integrity violation: blob " + img.content_hash + " is missing");
  // With the blob gone the first image cannot be loaded even on its own, while the inline one
  // still can because its bytes are in the row.
  EXPECT_FALSE(load_chat_image(v(), img.id));
  EXPECT_TRUE(load_chat_image(v(), "inline"));
}

}  // namespace
}  // namespace lorvex::chat_store
