// The slide preview and deck template commands end to end through the headless driver on a real
// vault: a document's real PowerPoint original (written by python-pptx), a deck file made in a
// chat, an agent task's draft built on the fly with its delivered picture, and the deck template
// list, import, activation and deletion with their refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "gui/testing/docs_fixture.h"
#include "infra/agent/agent_tasks.h"
#include "infra/chat/pptx/pptx_writer.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/deck_store.h"
#include "infra/chat/store/message_writing.h"
#include "infra/testing/chat_store_fixture.h"
#include "infra/testing/deck_fixture.h"
#include "infra/testing/pptx_theme_package_fixture.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using docs_testing::init_test_vault;
using docs_testing::open_test_vault;
using testing::CallResult;
using testing::HeadlessDriver;

// Joins the runs of the slide's text shapes in order, each followed by "|", so runs "One" and "a"
// give "One|a|". A search in the result matches only text that lies within a single run. A slide
// without text shapes gives an empty string.
std::string texts_of(const json& slide) {
  std::string out;
  for (const json& shape : slide["shapes"]) {
    // Shapes of other kinds are skipped before `paragraphs` is read, because a const lookup of a
    // key they may lack would be undefined.
    if (shape["kind"] != "text") continue;
    for (const json& p : shape["paragraphs"])
      for (const json& r : p["runs"]) out += r["text"].get<std::string>() + "|";
  }
  return out;
}

TEST(SlideCommands, DocumentOriginalsPreviewSlideBySlide) {
  const char* root = std::getenv("LORVEX_SOURCE_DIR");
  // The test data is read from the source tree, so without its root the test is skipped before any
  // driver or vault is made.
  if (root == nullptr) GTEST_SKIP() << "LORVEX_SOURCE_DIR is not set";
  HeadlessDriver d;
  // Keeping originals has to be configured before the import, since document_slide reads the
  // stored PowerPoint file. The temporary stream closes at the end of the statement, so the
  // settings are on disk before the vault is created.
  std::ofstream(d.home() / "config.toml") << "[vault]\nkeep_originals = true\n";
  init_test_vault(d);
  const fs::path folder = d.home() / "originals";
  fs::create_directories(folder);
  // Only the file name is kept, so both files land directly in the folder and the import below
  // finds them without recursion.
  for (const char* f : {"office/roadmap.pptx", "pdf/text_two_pages.pdf"}) {
    fs::copy_file(fs::path(root) / "testdata" / f, folder / fs::path(f).filename());
  }
  // A deck of the program's own writer, imported like any presentation.
  const auto pictures = deck::testkit::sample_pictures();
  const deck::ResolvedDeck resolved =
      deck::testkit::resolve_sample(deck::testkit::sample_deck_json(), pictures);
  auto package = chat_pptx::write_pptx(resolved, *resolved.palette, std::nullopt);
  ASSERT_TRUE(package);
  // The temporary stream is destroyed at the semicolon, which flushes the package before
  // docs_import reads it.
  std::ofstream(folder / "review.pptx", std::ios::binary)
      .write(reinterpret_cast<const char*>(package->data()),
             static_cast<std::streamsize>(package->size()));
  ASSERT_TRUE(d.call("docs_import", {{"paths", {folder.string()}},
                                     {"recursive", false},
                                     {"resume", false},
                                     {"operationId", "op-slides"}})
                  .ok);
  // Documents are found by title, which here is the file name without its extension. The count is
  // asserted first because operator[] on the map would silently add an empty id for a title that
  // is not there.
  std::map<std::string, std::string> ids;
  for (const auto& row : d.call("docs_list").value) ids[row["title"]] = row["id"];
  ASSERT_EQ(ids.size(), 3u);
  auto info = d.call("document_original_info", {{"docId", ids["review"]}});
  ASSERT_TRUE(info.ok) << info.value.dump();

  auto first = d.call("document_slide", {{"docId", ids["review"]}, {"index", 0}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["key"], info.value["key"]);  // the original's content hash
  EXPECT_EQ(first.value["index"], 0);
  const std::uint64_t count = first.value["slideCount"];
  // The written deck has a cover ahead of its content slides, hence the extra one. With N content
  // slides the valid indexes run from 0 (the cover, which shows the deck title) to N.
  EXPECT_EQ(count, resolved.slides.size() + 1);
  EXPECT_NE(texts_of(first.value).find(resolved.title), std::string::npos) << first.value.dump();
  // The same slide twice gives the same model.
  EXPECT_EQ(d.call("document_slide", {{"docId", ids["review"]}, {"index", 0}}).value, first.value);
  // The index equal to the count is the first one past the end and fails, while count - 1 just
  // below is the last slide and succeeds. Together they pin the upper bound.
  auto past = d.call("document_slide", {{"docId", ids["review"]}, {"index", count}});
  EXPECT_TRUE(past.rejected_with("SLIDE_PREVIEW_FAILED")) << past.value.dump();
  EXPECT_EQ(past.value["retryable"], false);
  EXPECT_TRUE(d.call("document_slide", {{"docId", ids["review"]}, {"index", count - 1}}).ok);
  // A presentation whose slide list is present but empty has no slide to show.
  EXPECT_TRUE(d.call("document_slide", {{"docId", ids["roadmap"]}, {"index", 0}})
                  .rejected_with("SLIDE_PREVIEW_FAILED"));
  // A PDF and an unknown document have nothing to preview.
  EXPECT_TRUE(
      d.call("document_slide", {{"docId", ids["text_two_pages"]}, {"index", 0}}).value.is_null());
  EXPECT_TRUE(d.call("document_slide", {{"docId", "no-such-doc"}, {"index", 0}}).value.is_null());
  // A negative or fractional index is the shell's refusal.
  EXPECT_FALSE(
      d.call("document_slide", {{"docId", ids["review"]}, {"index", -1}}).shell_text().empty());
  EXPECT_FALSE(
      d.call("document_slide", {{"docId", ids["review"]}, {"index", 1.5}}).shell_text().empty());
  // A released original is none again.
  ASSERT_TRUE(d.call("vault_release_originals_apply").ok);
  // The id that previewed above now answers null and not a failure: without its original the
  // document has nothing to preview.
  EXPECT_TRUE(d.call("document_slide", {{"docId", ids["review"]}, {"index", 0}}).value.is_null());
}

TEST(SlideCommands, ChatFilesAndAgentDrafts) {
  HeadlessDriver d;
  // agent_deck_slide loads this limit from the configuration on each call, and the drafts below
  // are sized around 3. chat_file_slide does not consult it.
  std::ofstream(d.home() / "config.toml") << "[chat]\npptx_max_slides = 3\n";
  init_test_vault(d);
  // Messages, tasks and drafts are written directly through this vault handle, while the commands
  // under test read them back through the driver.
  auto v = open_test_vault(d);
  auto session = chat_store::create_chat_session(*v, {});
  ASSERT_TRUE(session);
  // A deck made in a chat, and a text file beside it.
  const auto pictures = deck::testkit::sample_pictures();
  const deck::ResolvedDeck resolved =
      deck::testkit::resolve_sample(deck::testkit::sample_deck_json(), pictures);
  auto package = chat_pptx::write_pptx(resolved, *resolved.palette, std::nullopt);
  ASSERT_TRUE(package);
  // The records are built before they are stored so that the test knows their ids; the calls below
  // ask for the files by files[0].id and files[1].id.
  std::vector<chat_store::FileAttachmentRecord> files{
      chat_store::new_file_attachment("deck.pptx", std::string(chat_store::kPptxMime), *package),
      chat_store::new_file_attachment("notes.txt", "text/plain", chat_store::test::bytes_of("hi"))};
  ASSERT_TRUE(chat_store::append_chat_message(*v, session->id, chat_store::ChatRole::assistant,
                                              chat_store::ChatMessageStatus::complete, "files", {},
                                              {}, {}, files, std::nullopt));
  auto cover = d.call("chat_file_slide", {{"fileId", files[0].id}, {"index", 0}});
  ASSERT_TRUE(cover.ok) << cover.value.dump();
  // A chat file's preview is keyed by the file id, where a document's preview is keyed by the
  // content hash of its original.
  EXPECT_EQ(cover.value["key"], files[0].id);
  EXPECT_EQ(cover.value["slideCount"], resolved.slides.size() + 1);
  EXPECT_NE(texts_of(cover.value).find(resolved.title), std::string::npos);
  // The text file exists but is no deck. chat_file_slide has no null answer, so this is a failure,
  // unlike the PDF document in the test above.
  EXPECT_TRUE(d.call("chat_file_slide", {{"fileId", files[1].id}, {"index", 0}})
                  .rejected_with("SLIDE_PREVIEW_FAILED"));
  // An unknown file is a store error, which keeps its own code and carries the requested id as the
  // `path` parameter, in contrast to the bare preview failure for a file that cannot be drawn.
  auto unknown = d.call("chat_file_slide", {{"fileId", "no-such-file"}, {"index", 0}});
  EXPECT_TRUE(unknown.rejected_with("NOT_FOUND")) << unknown.value.dump();
  EXPECT_EQ(unknown.value["params"]["path"], "no-such-file");

  // An agent task's draft: its picture comes from its delivered image under the short key.
  agent::NewAgentTask task;
  task.session_id = session->id;
  task.goal = "deck";
  auto inserted = agent::insert_agent_task(*v, task);
  ASSERT_TRUE(inserted) << inserted.error().message();
  const std::string task_id = inserted->id;
  // The task exists but has no draft row yet, which answers null just as an unknown task does.
  EXPECT_TRUE(d.call("agent_deck_slide", {{"taskId", task_id}, {"index", 0}}).value.is_null());
  EXPECT_TRUE(
      d.call("agent_deck_slide", {{"taskId", "no-such-task"}, {"index", 0}}).value.is_null());
  // Built in a lambda so that the record can stay const. The size is set from the sample picture
  // to agree with the bytes stored beside it.
  const chat_store::ImageAttachmentRecord image = [&] {
    chat_store::ImageAttachmentRecord r;
    const std::vector<std::uint8_t>& png = *pictures[0].bytes;
    r = chat_store::test::image_record(std::string(png.begin(), png.end()));
    r.width = pictures[0].width;
    r.height = pictures[0].height;
    return r;
  }();
  // The picture is stored first because the delivery row inserted next refers to it by image.id.
  ASSERT_TRUE(chat_store::append_chat_message(*v, session->id, chat_store::ChatRole::assistant,
                                              chat_store::ChatMessageStatus::complete, "picture",
                                              {}, std::span(&image, 1), {}, {}, std::nullopt));
  // Runs one statement under the database lock, which is released when the lambda returns and so
  // is not held during the next command. ASSERT_TRUE leaves only the lambda: a failed statement
  // fails the test, but the lines after the call still run.
  auto exec = [&](std::string_view sql, auto... args) {
    auto db = v->lock_db();
    ASSERT_TRUE(db->execute(sql, args...));
  };
  // The row's id is the task id followed by ":img_0", while the draft below refers to the picture
  // as just "img_0". The row links that short key to the stored attachment through attachment_id.
  exec(
      "INSERT INTO agent_delivery_item (id, task_id, ordinal, kind, title, instructions, "
      "depends_on_json, state, attachment_id, attachment_kind, created_at, updated_at) VALUES "
      "(?1, ?2, 0, 'image', 't', 'i', '[]', 'succeeded', ?3, 'image', 't', 't')",
      task_id + ":img_0", task_id, image.id);
  // Two outline slides plus the cover make three: index 0 is the cover, 1 is "One" and 2 is "Pic",
  // the one with the picture.
  const json draft{{"title", "Draft"},
                   {"slides", json::array({{{"title", "One"}, {"bullets", {"a"}}},
                                           {{"title", "Pic"}, {"image", {{"ref", "img_0"}}}}})}};
  exec("INSERT INTO agent_deck_draft (task_id, outline, updated_at) VALUES (?1, ?2, 't')", task_id,
       draft.dump());
  auto pic = d.call("agent_deck_slide", {{"taskId", task_id}, {"index", 2}});
  ASSERT_TRUE(pic.ok) << pic.value.dump();
  EXPECT_EQ(pic.value["key"], task_id);
  // An image shape shows that the reference was resolved to the delivered picture and that the
  // slide was not drawn from its title alone.
  EXPECT_TRUE(std::any_of(pic.value["shapes"].begin(), pic.value["shapes"].end(),
                          [](const json& s) { return s["kind"] == "image"; }))
      << pic.value.dump();
  // Index 3 is one past the last of the three slides.
  EXPECT_TRUE(d.call("agent_deck_slide", {{"taskId", task_id}, {"index", 3}})
                  .rejected_with("SLIDE_PREVIEW_FAILED"));
  // A draft past the slide limit (3 here), and one that is not JSON, cannot be previewed.
  json four = draft;
  // Four outline slides exceed the limit of 3. The whole draft is refused, so even index 0, the
  // cover, cannot be shown.
  four["slides"] =
      json::array({{{"title", "1"}}, {{"title", "2"}}, {{"title", "3"}}, {{"title", "4"}}});
  exec("UPDATE agent_deck_draft SET outline = ?1 WHERE task_id = ?2", four.dump(), task_id);
  auto over = d.call("agent_deck_slide", {{"taskId", task_id}, {"index", 0}});
  EXPECT_TRUE(over.rejected_with("SLIDE_PREVIEW_FAILED")) << over.value.dump();
  // Empty parameters confirm that the page is not told which cause led to the failure.
  EXPECT_TRUE(over.value["params"].empty());
  // Dropping the fourth entry leaves exactly 3, which is allowed. The limit counts outline slides
  // and not the cover, so the deck has four slides and index 3 is valid.
  four["slides"].erase(3);
  exec("UPDATE agent_deck_draft SET outline = ?1 WHERE task_id = ?2", four.dump(), task_id);
  // Position 0 means that the slide's text starts with "3", the title of the last outline entry,
  // so the index is offset by the cover here too.
  EXPECT_EQ(
      texts_of(d.call("agent_deck_slide", {{"taskId", task_id}, {"index", 3}}).value).find("3"),
      0u);
  exec("UPDATE agent_deck_draft SET outline = '{' WHERE task_id = ?1", task_id);
  EXPECT_TRUE(d.call("agent_deck_slide", {{"taskId", task_id}, {"index", 0}})
                  .rejected_with("SLIDE_PREVIEW_FAILED"));
}

TEST(SlideCommands, DeckTemplates) {
  HeadlessDriver d;
  // Before a vault is open: a file that is too large is refused first, a good one needs the vault.
  const fs::path dir = d.home() / "templates";
  // Creates the parent folder as well. The subfolder serves twice: it holds a second file with the
  // same stem, and later its own path is given where a file is expected.
  fs::create_directories(dir / "other");
  const std::string theme_package = parser::pptx::testkit::theme_package(
      parser::pptx::testkit::theme_xml(parser::pptx::testkit::default_slots()));
  std::ofstream(dir / "Quarterly.pptx", std::ios::binary) << theme_package;
  std::ofstream(dir / "other" / "Quarterly.pptx", std::ios::binary) << theme_package << "";
  // These two names differ only in case, and the list further down holds both, so template names
  // are case-sensitive. On a file system that ignores case both writes reach one file with the
  // same bytes, which does not disturb the test.
  std::ofstream(dir / "Report.pptx", std::ios::binary) << theme_package;
  std::ofstream(dir / "report.pptx", std::ios::binary) << theme_package;
  // The stem is three spaces, which gives the blank template name refused below.
  std::ofstream(dir / "   .pptx", std::ios::binary) << theme_package;
  std::ofstream(dir / "text.pptx") << "not a package";
  {
    // The inner scope closes the stream, so the file has its full size on disk before the command
    // looks at it.
    std::ofstream big(dir / "big.pptx", std::ios::binary);
    big << theme_package;
    // Pads the valid package to 20,971,521 bytes, one more than 20 MiB (20 x 1,048,576 =
    // 20,971,520). The start of the file is the same package that is accepted as Quarterly, so the
    // padding is what sets it apart.
    big << std::string(20'971'521 - theme_package.size(), ' ');
  }
  EXPECT_TRUE(d.call("deck_template_save", {{"path", (dir / "big.pptx").string()}})
                  .rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(d.call("deck_template_save", {{"path", (dir / "Quarterly.pptx").string()}})
                  .rejected_with("VAULT_NOT_OPEN"));
  for (const char* c : {"deck_template_list"})
    EXPECT_TRUE(d.call(c).rejected_with("VAULT_NOT_OPEN"));
  EXPECT_TRUE(d.call("deck_template_activate", {{"id", "x"}}).rejected_with("VAULT_NOT_OPEN"));
  EXPECT_TRUE(d.call("deck_template_delete", {{"id", "x"}}).rejected_with("VAULT_NOT_OPEN"));

  init_test_vault(d);
  EXPECT_EQ(d.call("deck_template_list").value, json::array());
  // No `activate` is passed here, and the template comes back active. The next two saves pass
  // false so that the mark stays on Quarterly.
  auto q = d.call("deck_template_save", {{"path", (dir / "Quarterly.pptx").string()}});
  ASSERT_TRUE(q.ok) << q.value.dump();
  EXPECT_EQ(q.value["name"], "Quarterly");
  EXPECT_EQ(q.value["isActive"], true);
  EXPECT_EQ(q.value["id"].get<std::string>().size(), 50u);
  auto r =
      d.call("deck_template_save", {{"path", (dir / "Report.pptx").string()}, {"activate", false}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["isActive"], false);
  ASSERT_TRUE(
      d.call("deck_template_save", {{"path", (dir / "report.pptx").string()}, {"activate", false}})
          .ok);
  // The same stem from another folder keeps the row, its id and its activity.
  auto again = d.call("deck_template_save",
                      {{"path", (dir / "other" / "Quarterly.pptx").string()}, {"activate", false}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value["id"], q.value["id"]);
  EXPECT_EQ(again.value["isActive"], false);  // says what was asked, not what is stored
  json list = d.call("deck_template_list").value;
  // Four saves leave three rows, because the second Quarterly reused the first one's row. It is
  // still active in the list although that save passed `activate` as false.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "Quarterly");
  EXPECT_EQ(list[0]["isActive"], true);
  EXPECT_EQ(list[1]["name"], "Report");
  EXPECT_EQ(list[2]["name"], "report");
  // Refusals: blank name, no theme, no file, a folder.
  EXPECT_TRUE(d.call("deck_template_save", {{"path", (dir / "   .pptx").string()}})
                  .rejected_with("INVALID_INPUT"));
  // This file can be read but is not a package, so the template is invalid. The missing file and
  // the folder below cannot be read as files at all, which gives IO_ERROR instead.
  auto invalid = d.call("deck_template_save", {{"path", (dir / "text.pptx").string()}});
  EXPECT_TRUE(invalid.rejected_with("TEMPLATE_INVALID")) << invalid.value.dump();
  EXPECT_EQ(invalid.value["message_key"], "backend.error.template_invalid");
  EXPECT_TRUE(d.call("deck_template_save", {{"path", (dir / "missing.pptx").string()}})
                  .rejected_with("IO_ERROR"));
  EXPECT_TRUE(
      d.call("deck_template_save", {{"path", (dir / "other").string()}}).rejected_with("IO_ERROR"));
  // None of the refused saves left a row behind.
  EXPECT_EQ(d.call("deck_template_list").value.size(), 3u);
  // Activation moves the one active mark; an unknown id changes nothing.
  ASSERT_TRUE(d.call("deck_template_activate", {{"id", r.value["id"]}}).ok);
  auto unknown = d.call("deck_template_activate", {{"id", "deck-template-none"}});
  EXPECT_TRUE(unknown.rejected_with("INVALID_OPERATION")) << unknown.value.dump();
  // The list is read after both calls, so it shows the mark moved from Quarterly to Report and
  // also that the failed activation left it there.
  list = d.call("deck_template_list").value;
  EXPECT_EQ(list[0]["isActive"], false);
  EXPECT_EQ(list[1]["isActive"], true);
  // Deleting the active one leaves none active; an unknown id deletes nothing.
  EXPECT_TRUE(d.call("deck_template_delete", {{"id", "deck-template-none"}}).value.is_null());
  ASSERT_TRUE(d.call("deck_template_delete", {{"id", r.value["id"]}}).ok);
  // The deleted row was the active one. Neither remaining template takes over the mark, and the
  // count of 2 shows that the earlier delete with an unknown id removed nothing.
  list = d.call("deck_template_list").value;
  ASSERT_EQ(list.size(), 2u);
  for (const json& t : list) EXPECT_EQ(t["isActive"], false);
}

}  // namespace
}  // namespace lorvex::gui
