// Reading and saving chat images and generated chat files, through the dispatcher with scripted
// save dialogs, and saving them into the vault as documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/helpers/base64.h"
#include "gui/testing/chat_commands_fixture.h"
#include "gui/testing/chat_staging_fixture.h"
#include "infra/chat/store/attachments.h"
#include "infra/i18n/catalog.h"
#include "infra/library/document_reads.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using chat_test::json;
using namespace staging_test;
namespace fs = std::filesystem;

// Puts images and generated files where the chat file commands look for them, runs the commands,
// and compares the files or library documents that come out with what went in. store_file and
// store_image write to the vault through a message in a new session, while stage_raw writes to the
// staging map alone, so a test chooses which source has to answer. Save tests queue the dialog's
// answer on the scripted shell before the call and read back the request it recorded afterwards.
// Tests that close the vault do so near their end, because the store helpers need it open.
class ChatFileCommands : public ChatCommandTest {
 protected:
  // A stored assistant message with one generated file; returns the file's id.
  std::string store_file(const std::string& name, std::string_view bytes,
                         std::optional<std::string> text = std::nullopt) {
    const std::string s = new_session();
    // The MIME type is the same for each generated file, so differences in filter or document
    // handling have to come from the name, the bytes or the text rendering.
    auto record = chat_store::new_file_attachment(
        name, "application/octet-stream", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    // Left at nullopt, the file has no text rendering and its bytes are what gets saved to the
    // vault.
    record.text_content = std::move(text);
    auto id = chat_store::append_chat_message(*vault, s, chat::ChatRole::assistant,
                                              chat_store::ChatMessageStatus::complete, "here", {},
                                              {}, {}, std::span(&record, 1), std::nullopt);
    // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which does not
    // compile in a function that returns a string.
    EXPECT_TRUE(id.has_value());
    return record.id;
  }
  // A stored user message with one image of the given type (the vault keeps only PNG and
  // JPEG); returns the image's id.
  std::string store_image(const std::string& mime, const std::vector<std::uint8_t>& bytes) {
    auto record = chat_test::test_image(as_string(bytes));
    // The label is set independently of the bytes. The save test stores PNG bytes as image/jpeg
    // and expects a jpg name, so the extension follows this field and not the content.
    record.mime = mime;
    append(new_session(), chat::ChatRole::user, "look", std::span(&record, 1));
    return record.id;
  }
  // An image of any type put straight into the staged map; returns its id.
  std::string stage_raw(const std::string& mime, const std::vector<std::uint8_t>& bytes) {
    StagedImage image;
    image.id = common::new_uuid_v4();
    image.mime = mime;
    image.data = bytes;
    image.size = bytes.size();
    auto& s = *driver.state().chat_staging;
    // Commands read the same map, so it is changed under its mutex. The lock ends with this
    // function, before the caller runs a command.
    std::lock_guard lock(s.attachments_mutex);
    // The key and the image's own id must agree, since the returned id is what the commands look
    // up.
    s.attachments[image.id] = image;
    return image.id;
  }
  testing::ScriptedShell& shell() { return driver.shell(); }
  // Target folder of the saves. gtest builds a new fixture for each test, so files of one test do
  // not show up in another.
  lorvex::testing::TempDir out;
};

TEST_F(ChatFileCommands, ImagesReadAsDataUrlsStagedFirstThenStored) {
  const auto png = png_image(5, 4);
  const std::string stored = store_image("image/png", png);
  auto read = call("chat_attachment_read", {{"attachmentId", stored}});
  ASSERT_TRUE(read.ok) << read.value.dump();
  EXPECT_EQ(read.value["mime"], "image/png");
  // The expected URL is encoded from the source bytes, so a change to them on the way into or out
  // of the vault would show here.
  EXPECT_EQ(read.value["dataUrl"],
            "data:image/png;base64," +
                helpers::base64_encode(png, helpers::Base64Alphabet::Standard, true));
  EXPECT_TRUE(
      call("chat_attachment_read", {{"attachmentId", "nothing"}}).rejected_with("NOT_FOUND"));

  // A staged image wins, reads without a vault, and stays staged.
  ASSERT_TRUE(call("vault_close").ok);
  // The same unknown id gave NOT_FOUND while the vault was open. With it closed, a miss in the
  // staged map leaves nowhere to look, and the code says so.
  EXPECT_TRUE(
      call("chat_attachment_read", {{"attachmentId", "nothing"}}).rejected_with("VAULT_NOT_OPEN"));
  {
    auto& s = *driver.state().chat_staging;
    // The inner block releases the lock before the read command below, which has to search this
    // map.
    std::lock_guard lock(s.attachments_mutex);
    StagedImage empty;
    empty.id = "staged-empty";
    empty.mime = "image/webp";
    s.attachments[empty.id] = empty;
  }
  auto staged = call("chat_attachment_read", {{"attachmentId", "staged-empty"}});
  ASSERT_TRUE(staged.ok) << staged.value.dump();
  // An image with zero bytes is still a successful read: the URL ends right after the comma.
  EXPECT_EQ(staged.value["dataUrl"], "data:image/webp;base64,");
  // Locked after the last command because this guard lasts until the test ends. A count of one
  // shows that the read did not take the image out of the map.
  std::lock_guard lock(driver.state().chat_staging->attachments_mutex);
  EXPECT_EQ(driver.state().chat_staging->attachments.size(), 1u);
}

TEST_F(ChatFileCommands, SavingAnImageProposesANameByItsTypeAndWritesItsBytes) {
  const auto png = png_image(5, 4);
  struct Case {
    const char* mime;
    const char* extension;
  };
  // The type is matched exactly, case included: image/jpeg gives jpg, but image/JPEG falls back to
  // png, as does image/svg+xml. GIF and WebP have extensions of their own.
  for (const Case& c :
       {Case{"image/jpeg", "jpg"}, Case{"image/png", "png"}, Case{"image/JPEG", "png"},
        Case{"image/svg+xml", "png"}, Case{"image/gif", "gif"}, Case{"image/webp", "webp"}}) {
    const std::string mime = c.mime;
    // Types the vault does not keep go through the staging map, so the loop covers saving from
    // both sources.
    const std::string id = mime == "image/jpeg" || mime == "image/png" ? store_image(mime, png)
                                                                         : stage_raw(mime, png);
    // Three of the cases expect png and share one path, so the second and third of them save onto
    // a file that already exists.
    const fs::path target = out / (std::string("saved.") + c.extension);
    shell().queue_dialog_answer(std::vector<std::string>{target.string()});
    auto saved = call("chat_attachment_save", {{"attachmentId", id}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(saved.value, (json{{"path", target.string()}}));
    EXPECT_EQ(lorvex::testing::read_file(target), as_string(png));
    // The shell's list grows over the whole loop; the last entry is the request of this round.
    const DialogRequest request = shell().dialog_requests().back();
    EXPECT_EQ(request.kind, DialogKind::save_file);
    EXPECT_EQ(request.title, i18n::message_text("backend.dialog.save_image"));
    ASSERT_TRUE(request.filter.has_value());
    EXPECT_EQ(request.filter->name, i18n::message_text("backend.filter.image"));
    EXPECT_EQ(request.filter->extensions, std::vector<std::string>{c.extension});
    // regex_match has to cover the whole name, so for image/gif it must be lorvex-, eight digits,
    // a dash, six digits and .gif, with nothing before or after.
    EXPECT_TRUE(std::regex_match(request.default_name,
                                 std::regex(std::string("lorvex-\\d{8}-\\d{6}\\.") + c.extension)))
        << request.default_name;
  }
  // Cancelling writes nothing.
  const std::string id = store_image("image/png", png);
  // An empty answer stands for a closed dialog. The command then returns an empty object without a
  // path, not an error.
  shell().queue_dialog_answer(std::nullopt);
  EXPECT_EQ(call("chat_attachment_save", {{"attachmentId", id}}).value, json::object());
  // A place that cannot be written (a folder that does not exist): a retryable failure, and
  // the next attempt asks again.
  shell().queue_dialog_answer(
      std::vector<std::string>{(out / "no-such-folder" / "x.png").string()});
  auto failed = call("chat_attachment_save", {{"attachmentId", id}});
  ASSERT_TRUE(failed.rejected_with("CHAT_IMAGE_SAVE_FAILED")) << failed.value.dump();
  EXPECT_TRUE(failed.value["retryable"].get<bool>());
  // Counted before the retry, so that one more request proves the command opened a new dialog and
  // did not reuse the path that failed.
  const std::size_t asked = shell().dialog_requests().size();
  shell().queue_dialog_answer(std::nullopt);
  EXPECT_EQ(call("chat_attachment_save", {{"attachmentId", id}}).value, json::object());
  EXPECT_EQ(shell().dialog_requests().size(), asked + 1);
}

TEST_F(ChatFileCommands, SavingAGeneratedFileOffersItsOwnNameAndFilter) {
  struct Case {
    const char* name;
    const char* filter_key;
    const char* extension;
  };
  // The extension is what follows the last dot: slides.final.pptx gives pptx. Report.PDF finds the
  // PDF filter despite its capitals, and the filter keeps them. A name without a dot falls back to
  // the presentation filter with pptx, while a trailing dot gives that filter an empty extension.
  const Case cases[] = {{"slides.final.pptx", "backend.filter.presentation", "pptx"},
                        {"Report.PDF", "backend.filter.pdf", "PDF"},
                        {"notes", "backend.filter.presentation", "pptx"},
                        {"summary.", "backend.filter.presentation", ""}};
  for (const Case& c : cases) {
    const std::string id = store_file(c.name, "file bytes of " + std::string(c.name));
    // The four saves share this path, and the bytes differ by name, so each comparison also proves
    // that the earlier contents were replaced. The file lands under .bin as chosen: the filter's
    // extension is not added.
    const fs::path target = out / "copy.bin";
    shell().queue_dialog_answer(std::vector<std::string>{target.string()});
    auto saved = call("chat_file_save", {{"fileId", id}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(lorvex::testing::read_file(target), "file bytes of " + std::string(c.name));
    const DialogRequest request = shell().dialog_requests().back();
    EXPECT_EQ(request.title, i18n::message_text("backend.dialog.save_file"));
    EXPECT_EQ(request.default_name, c.name);
    EXPECT_EQ(request.filter->name, i18n::message_text(c.filter_key)) << c.name;
    EXPECT_EQ(request.filter->extensions, std::vector<std::string>{c.extension}) << c.name;
  }
  const std::string deck = store_file("deck.pptx", "deck bytes");
  shell().queue_dialog_answer(
      std::vector<std::string>{(out / "no-such-folder" / "d.pptx").string()});
  EXPECT_TRUE(call("chat_file_save", {{"fileId", deck}}).rejected_with("CHAT_FILE_SAVE_FAILED"));
  shell().queue_dialog_answer(std::nullopt);
  EXPECT_EQ(call("chat_file_save", {{"fileId", deck}}).value, json::object());
  EXPECT_TRUE(call("chat_file_save", {{"fileId", "nope"}}).rejected_with("NOT_FOUND"));
  const std::size_t dialogs = shell().dialog_requests().size();
  ASSERT_TRUE(call("vault_close").ok);
  // The id is unknown here too, yet the code differs from the one above: the vault check comes
  // before the lookup.
  EXPECT_TRUE(call("chat_file_save", {{"fileId", "nope"}}).rejected_with("VAULT_NOT_OPEN"));
  EXPECT_EQ(shell().dialog_requests().size(), dialogs);  // no dialog without a vault
}

// Whether a document is new depends on the content, and its name on the title. Files meant to
// create a document therefore carry bytes of their own; with repeated bytes a save would return
// the earlier document and its title would prove nothing.
TEST_F(ChatFileCommands, SavingToTheVaultNamesTheDocumentFromTheTitle) {
  const std::string md = store_file("deck.md", "# Deck\n\nSlide text.\n");
  struct Case {
    std::string title;
    std::string expected_title;
  };
  // The first save creates the document; the same bytes again name it with existing true.
  auto first = call("chat_file_save_to_kb", {{"fileId", md}, {"title", "  Q3/Q4 plan. "}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["existing"], false);
  auto brief = library::get_document_brief(*vault, first.value["documentId"].get<std::string>());
  ASSERT_TRUE(brief.has_value());
  // Outer spaces, the slash and the final dot are dropped: "  Q3/Q4 plan. " becomes "Q3Q4 plan".
  EXPECT_EQ(brief->title, "Q3Q4 plan");
  auto again =
      call("chat_file_save_to_kb", {{"fileId", md}, {"title", "Other"}, {"category", "Work"}});
  ASSERT_TRUE(again.ok);
  // The new title and category do not matter once the bytes match: the first document is returned.
  EXPECT_EQ(again.value["existing"], true);
  EXPECT_EQ(again.value["documentId"], first.value["documentId"]);

  // A blank title falls back to the file's own stem; nothing usable is refused.
  const std::string plain = store_file("notes.md", "other bytes");
  // The title " . " has nothing left once spaces and dots are stripped, so notes.md supplies
  // "notes". A null category is accepted like a missing one.
  auto stem =
      call("chat_file_save_to_kb", {{"fileId", plain}, {"title", " . "}, {"category", nullptr}});
  ASSERT_TRUE(stem.ok) << stem.value.dump();
  EXPECT_EQ(library::get_document_brief(*vault, stem.value["documentId"].get<std::string>())->title,
            "notes");
  const std::string dotted = store_file(".md", "dot bytes");
  EXPECT_TRUE(call("chat_file_save_to_kb", {{"fileId", dotted}, {"title", ""}})
                  .rejected_with("INVALID_INPUT"));
  // The title is usable this time, so the refusal concerns the file: without an extension its name
  // does not tell what kind of document it is.
  const std::string bare = store_file("notes", "bare bytes");
  EXPECT_TRUE(call("chat_file_save_to_kb", {{"fileId", bare}, {"title", "notes"}})
                  .rejected_with("INVALID_OPERATION"));
  // An extension alone is not enough; a file without bytes is refused with the same code.
  const std::string empty = store_file("empty.md", "");
  EXPECT_TRUE(call("chat_file_save_to_kb", {{"fileId", empty}, {"title", "e"}})
                  .rejected_with("INVALID_OPERATION"));
  EXPECT_TRUE(call("chat_file_save_to_kb", {{"fileId", "nope"}, {"title", "x"}})
                  .rejected_with("NOT_FOUND"));

  // A file with a text rendering becomes that text, as Markdown.
  const std::string report =
      store_file("report.pdf", "%PDF-1.4 not a real pdf", "# Report\n\nFrom text.");
  // The stored bytes are no readable PDF, so success depends on the text rendering being used in
  // their place.
  auto from_text = call("chat_file_save_to_kb", {{"fileId", report}, {"title", "Report"}});
  ASSERT_TRUE(from_text.ok) << from_text.value.dump();
  EXPECT_EQ(from_text.value["existing"], false);

  // Images: named by the title and their type; an empty title is refused. A staged image is not
  // in the vault yet, so it cannot be saved there.
  const std::string image = store_image("image/png", png_image(6, 6));
  // An image has no file name to fall back on, unlike a generated file. The same image is saved
  // with a title right after, so the refusal leaves it usable.
  EXPECT_TRUE(call("chat_attachment_save_to_kb", {{"attachmentId", image}, {"title", ""}})
                  .rejected_with("INVALID_INPUT"));
  auto saved = call("chat_attachment_save_to_kb", {{"attachmentId", image}, {"title", "Chart"}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(
      library::get_document_brief(*vault, saved.value["documentId"].get<std::string>())->title,
      "Chart");
  EXPECT_TRUE(call("chat_attachment_save_to_kb", {{"attachmentId", "nope"}, {"title", "x"}})
                  .rejected_with("NOT_FOUND"));
  const std::string staged = stage_raw("image/png", png_image(7, 7));
  EXPECT_TRUE(call("chat_attachment_save_to_kb", {{"attachmentId", staged}, {"title", "x"}})
                  .rejected_with("NOT_FOUND"));
}

}  // namespace
}  // namespace lorvex::gui
