// The chat staging commands through the desktop dispatcher: images and documents staged, limited,
// previewed, removed and taken by a sent message. The headless driver opens a real vault;
// images and PDFs are made by real encoders (gui/testing/chat_staging_fixture.h); the staging
// maps are the application state's own.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/helpers/base64.h"
#include "gui/chat/attachment_staging.h"
#include "gui/chat/chat_documents.h"
#include "gui/chat/document_staging.h"
#include "gui/testing/chat_commands_fixture.h"
#include "gui/testing/chat_staging_fixture.h"
#include "infra/i18n/catalog.h"
#include "infra/library/document_reads.h"
#include "infra/library/source_import.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using chat_test::json;
using namespace staging_test;
namespace fs = std::filesystem;

// Three pages of 40 lines of 80 letters: more than 8000 characters of text in all.
std::vector<std::string> long_pages() {
  std::vector<std::string> pages;
  for (int p = 0; p < 3; ++p) pages.push_back(std::string(80, static_cast<char>('a' + p)));
  return pages;
}

class StagingCommands : public ChatCommandTest {
 protected:
  testing::CallResult stage_image(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    return call("chat_stage_attachment", {{"name", name}, {"bytes", byte_json(bytes)}});
  }
  testing::CallResult stage_document(const std::string& name, std::string_view content) {
    return call("chat_stage_document", {{"name", name}, {"bytes", byte_json(as_bytes(content))}});
  }
  testing::CallResult stage_path(const std::string& command, const fs::path& path) {
    return call(command, {{"path", path.string()}});
  }
  ChatStaging& staging() { return *driver.state().chat_staging; }
  std::size_t staged_images() {
    std::lock_guard lock(staging().attachments_mutex);
    return staging().attachments.size();
  }
  std::size_t staged_documents() {
    std::lock_guard lock(staging().documents_mutex);
    return staging().documents.size();
  }
  void set_image_limit(std::uint64_t limit) {
    auto c = saved_config();
    c.chat.max_attachment_images = limit;
    save_config(c);
  }
  // An active chat provider that reads images itself (a vision model on this machine).
  void use_vision_provider() {
    providers::ProviderConfigInput input;
    input.id = "44444444-4444-4444-8444-444444444444";
    input.name = "Eyes";
    input.provider_type = "openai_compatible";
    input.endpoint = "http://127.0.0.1:9/v1/chat/completions";
    input.model_name = "eyes-model";
    input.is_active = true;
    input.supports_vision = true;
    ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
  }
  // Puts an image of `size` counted bytes straight into the staged map.
  std::string seed_image(std::uint64_t size) {
    StagedImage image;
    image.id = common::new_uuid_v4();
    image.mime = "image/png";
    image.data = {1, 2, 3};
    image.size = size;
    std::lock_guard lock(staging().attachments_mutex);
    staging().attachments[image.id] = image;
    return image.id;
  }
  lorvex::testing::TempDir files;
};

TEST_F(StagingCommands, AnImageIsPreparedStagedAndUnstaged) {
  auto staged = stage_image("photo.PNG", png_image(100, 50));
  ASSERT_TRUE(staged.ok) << staged.value.dump();
  const json& a = staged.value;
  EXPECT_EQ(a.size(), 6u);
  // No alpha channel: re-encoded as JPEG; the size is what the map holds.
  EXPECT_EQ(a["mime"], "image/jpeg");
  EXPECT_EQ(a["width"], 100);
  EXPECT_EQ(a["height"], 50);
  EXPECT_TRUE(a["thumbnailDataUrl"].get<std::string>().starts_with("data:image/jpeg;base64,/9j/"));
  const std::string id = a["attachmentId"];
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  {
    std::lock_guard lock(staging().attachments_mutex);
    ASSERT_EQ(staging().attachments.count(id), 1u);
    EXPECT_EQ(staging().attachments.at(id).size, a["size"].get<std::uint64_t>());
    EXPECT_EQ(staging().attachments.at(id).data.size(), a["size"].get<std::uint64_t>());
  }
  // An alpha channel keeps PNG; a path stages the same way.
  const fs::path clear = files.write("clear.png", as_string(png_image(30, 30, true)));
  auto from_path = stage_path("chat_stage_attachment_from_path", clear);
  ASSERT_TRUE(from_path.ok) << from_path.value.dump();
  EXPECT_EQ(from_path.value["mime"], "image/png");
  EXPECT_EQ(staged_images(), 2u);

  EXPECT_EQ(call("chat_unstage_attachment", {{"attachmentId", id}}).value, json::object());
  EXPECT_EQ(staged_images(), 1u);
  // An unknown id changes nothing, with or without a vault.
  EXPECT_EQ(call("chat_unstage_attachment", {{"attachmentId", "nope"}}).value, json::object());
  EXPECT_EQ(staged_images(), 1u);
  ASSERT_TRUE(call("vault_close").ok);
  EXPECT_TRUE(call("chat_unstage_attachment", {{"attachmentId", "nope"}}).ok);
}

TEST_F(StagingCommands, ImageRefusalsStageNothing) {
  const auto png = png_image(8, 8);
  std::vector<std::uint8_t> broken = png;
  broken.resize(40);  // signature and header, no image data
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* code;
  };
  const Case cases[] = {
      {"photo.jpg", png, "CHAT_IMAGE_UNSUPPORTED"},  // a PNG under a JPEG name
      {"photo", png, "CHAT_IMAGE_UNSUPPORTED"},      // no extension
      {"notes.txt", as_bytes("hello"), "CHAT_IMAGE_UNSUPPORTED"},
      {"broken.png", broken, "CHAT_IMAGE_INVALID"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(stage_image(c.name, c.bytes).rejected_with(c.code)) << c.name;
  }
  // Paths: a folder, a missing file, a path without a file name, and one byte over 10 MiB
  // (refused from its size before it is read).
  const fs::path big = files.write("big.png", std::string(kChatStagingFileLimit + 1, 'x'));
  EXPECT_TRUE(
      stage_path("chat_stage_attachment_from_path", files.path()).rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(stage_path("chat_stage_attachment_from_path", files / "missing.png")
                  .rejected_with("IO_ERROR"));
  EXPECT_TRUE(stage_path("chat_stage_attachment_from_path", "/").rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(stage_path("chat_stage_attachment_from_path", files.path() / "..")
                  .rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(
      stage_path("chat_stage_attachment_from_path", big).rejected_with("CHAT_IMAGE_TOO_LARGE"));
  // Exactly 10 MiB pass the size check (a small picture followed by padding the decoder ignores).
  std::vector<std::uint8_t> padded = png_image(8, 8);
  padded.resize(kChatStagingFileLimit, 0);
  auto at_limit = stage_chat_image(driver.state(), "padded.png", padded);
  ASSERT_TRUE(at_limit) << at_limit.error().code;
  EXPECT_EQ(at_limit->width, 8u);
  drop_staged_attachments(driver.state(), std::vector<std::string>{at_limit->attachment_id});
  // The byte form refuses more than 10 MiB before decoding anything.
  const std::vector<std::uint8_t> over(kChatStagingFileLimit + 1, 0x89);
  auto refused = stage_chat_image(driver.state(), "big.png", over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "CHAT_IMAGE_TOO_LARGE");
  EXPECT_EQ(staged_images(), 0u);

  // Bytes outside 0..255 never reach the staging: the argument decoding refuses them.
  for (const json& bad :
       {json::array({1, 256}), json::array({-1}), json("abc"), json::array({1.5})}) {
    auto r = call("chat_stage_attachment", {{"name", "a.png"}, {"bytes", bad}});
    ASSERT_FALSE(r.ok) << bad.dump();
    ASSERT_TRUE(r.value.is_string()) << r.value.dump();
    EXPECT_NE(r.value.get<std::string>().find("invalid args `bytes`"), std::string::npos);
  }
  ASSERT_TRUE(call("vault_close").ok);
  EXPECT_TRUE(stage_image("a.png", png).rejected_with("VAULT_NOT_OPEN"));
}

TEST_F(StagingCommands, TheImageLimitAndTheBudgetCountEveryStagedImage) {
  set_image_limit(2);
  ASSERT_TRUE(stage_image("a.png", png_image(10, 10)).ok);
  auto second = stage_image("b.png", png_image(12, 10));
  ASSERT_TRUE(second.ok);
  EXPECT_TRUE(stage_image("c.png", png_image(14, 10)).rejected_with("CHAT_IMAGE_LIMIT"));
  EXPECT_EQ(staged_images(), 2u);
  ASSERT_TRUE(call("chat_unstage_attachment", {{"attachmentId", second.value["attachmentId"]}}).ok);
  ASSERT_TRUE(stage_image("c.png", png_image(14, 10)).ok);

  // The budget: the staged sizes plus the new one may reach 64 MiB exactly, not one byte more.
  set_image_limit(10);
  {
    std::lock_guard lock(staging().attachments_mutex);
    staging().attachments.clear();
  }
  const auto image = png_image(16, 16);
  auto probe = stage_chat_image(driver.state(), "probe.png", image);
  ASSERT_TRUE(probe);
  const std::uint64_t size = probe->size;
  ASSERT_TRUE(call("chat_unstage_attachment", {{"attachmentId", probe->attachment_id}}).ok);
  const std::string filler = seed_image(kChatAttachmentBudget - size);
  ASSERT_TRUE(stage_image("fits.png", image).ok);
  ASSERT_TRUE(call("chat_unstage_attachment", {{"attachmentId", filler}}).ok);
  seed_image(kChatAttachmentBudget - size + 1);
  EXPECT_TRUE(stage_image("over.png", image).rejected_with("CHAT_ATTACHMENT_BUDGET"));
  EXPECT_EQ(staged_images(), 2u);

  // A limit of 0 takes no image at all, staged or sent.
  set_image_limit(0);
  {
    std::lock_guard lock(staging().attachments_mutex);
    staging().attachments.clear();
  }
  EXPECT_TRUE(stage_image("none.png", image).rejected_with("CHAT_IMAGE_LIMIT"));
  const std::string seeded = seed_image(1);
  auto refused = check_chat_attachment_budget(driver.state(), std::vector<std::string>{seeded});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "CHAT_IMAGE_LIMIT");
}

TEST_F(StagingCommands, SendingChecksTheStagedImagesItNames) {
  set_image_limit(4);
  const std::string a = seed_image(10), b = seed_image(20);
  auto copies = check_chat_attachment_budget(driver.state(), std::vector<std::string>{b, a});
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 2u);
  EXPECT_EQ((*copies)[0].id, b);  // the order of the ids, not of staging
  EXPECT_EQ((*copies)[1].id, a);
  EXPECT_EQ(staged_images(), 2u);
  EXPECT_TRUE(check_chat_attachment_budget(driver.state(), std::vector<std::string>{a, b}));

  struct Case {
    std::vector<std::string> ids;
    const char* code;
  };
  const Case cases[] = {
      {{a, "x", "y", "z", "w"}, "CHAT_IMAGE_LIMIT"},  // five ids, even unknown ones
      {{a, b, a}, "INVALID_INPUT"},                   // repeated
      {{a, "never-staged"}, "INVALID_INPUT"},
  };
  for (const Case& c : cases) {
    auto r = check_chat_attachment_budget(driver.state(), c.ids);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().code, c.code);
  }
  // Exactly 64 MiB pass, one byte more does not.
  const std::string big = seed_image(kChatAttachmentBudget - 30);
  EXPECT_TRUE(check_chat_attachment_budget(driver.state(), std::vector<std::string>{a, b, big}));
  const std::string bigger = seed_image(kChatAttachmentBudget - 29);
  auto over = check_chat_attachment_budget(driver.state(), std::vector<std::string>{a, b, bigger});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "CHAT_ATTACHMENT_BUDGET");
  // An empty list reads nothing, not even a broken configuration.
  std::ofstream(driver.home() / "config.toml") << "[chat\nbroken";
  EXPECT_TRUE(check_chat_attachment_budget(driver.state(), std::vector<std::string>{}));
  EXPECT_FALSE(check_chat_attachment_budget(driver.state(), std::vector<std::string>{a}));

  drop_staged_attachments(driver.state(), std::vector<std::string>{a, "never-staged"});
  EXPECT_EQ(staged_images(), 3u);
}

TEST_F(StagingCommands, TextDocumentsAreStagedByTheirExtension) {
  auto md =
      stage_document("Notes.MD", "# Launch plan\n\nShip the **beta** in [May](https://x.io).\n");
  ASSERT_TRUE(md.ok) << md.value.dump();
  const json& d = md.value;
  EXPECT_TRUE(d["documentId"].get<std::string>().starts_with("upload:"));
  EXPECT_EQ(d["title"], "Launch plan");
  EXPECT_EQ(d["summary"], "Launch plan Ship the beta in May.");
  EXPECT_EQ(d["kind"], "text");
  EXPECT_EQ(d["pages"], json::array());
  EXPECT_TRUE(d["pdfPages"].is_null());
  EXPECT_EQ(d["charCount"], 57);

  // Data files and a bare name "txt" read as plain text; an HTML page as its text.
  auto csv = stage_document("sales.csv", "region,total\nnorth,12\n");
  ASSERT_TRUE(csv.ok) << csv.value.dump();
  EXPECT_EQ(csv.value["title"], "sales");
  EXPECT_EQ(csv.value["summary"], "region,total north,12");
  auto bare = stage_document("txt", "just words");
  ASSERT_TRUE(bare.ok) << bare.value.dump();
  EXPECT_EQ(bare.value["summary"], "just words");
  EXPECT_EQ(staged_documents(), 3u);
  // The fourth is refused until one is unstaged.
  auto html = stage_document(
      "page.html",
      "<html><head><title>Field notes</title></head><body><article><p>The "
      "river rose <b>two</b> metres.</p></article><script>x()</script></body></html>");
  EXPECT_TRUE(html.rejected_with("CHAT_DOCUMENT_LIMIT"));
  EXPECT_EQ(call("chat_unstage_document", {{"documentId", csv.value["documentId"]}}).value,
            json::object());
  EXPECT_EQ(call("chat_unstage_document", {{"documentId", "upload:unknown"}}).value,
            json::object());
  html = stage_document(
      "page.html",
      "<html><head><title>Field notes</title></head><body><article><p>The "
      "river rose <b>two</b> metres.</p></article><script>x()</script></body></html>");
  ASSERT_TRUE(html.ok) << html.value.dump();
  EXPECT_EQ(html.value["title"], "Field notes");
  EXPECT_NE(html.value["summary"].get<std::string>().find("river rose two metres"),
            std::string::npos);
  EXPECT_EQ(html.value["summary"].get<std::string>().find("x()"), std::string::npos);
  EXPECT_EQ(staged_documents(), 3u);
}

TEST_F(StagingCommands, DocumentRefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    std::string content;
    const char* code;
  };
  const Case cases[] = {
      {"empty.md", "", "INVALID_INPUT"},
      {"notes.md.exe", "text", "UNSUPPORTED_ATTACHMENT_TYPE"},
      {"name.", "text", "UNSUPPORTED_ATTACHMENT_TYPE"},
      {"report.docx", "PK\x03\x04 not parsed", "UNSUPPORTED_ATTACHMENT_TYPE"},
      {"clip.mp4", "x", "UNSUPPORTED_ATTACHMENT_TYPE"},
      {"photo.png", "x", "UNSUPPORTED_ATTACHMENT_TYPE"},
      {"latin1.txt", "caf\xe9", "CHAT_DOCUMENT_PARSE_FAILED"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(stage_document(c.name, c.content).rejected_with(c.code)) << c.name;
  }
  // Size from a path: exactly 10 MiB passes the size check (and meets the type check), one
  // byte more is refused before the type is looked at.
  const fs::path at = files.write("at.docx", std::string(kChatStagingFileLimit, 'a'));
  const fs::path over = files.write("over.docx", std::string(kChatStagingFileLimit + 1, 'a'));
  EXPECT_TRUE(
      stage_path("chat_stage_document_from_path", at).rejected_with("UNSUPPORTED_ATTACHMENT_TYPE"));
  EXPECT_TRUE(stage_path("chat_stage_document_from_path", over).rejected_with("FILE_TOO_LARGE"));
  EXPECT_TRUE(
      stage_path("chat_stage_document_from_path", files.path()).rejected_with("INVALID_INPUT"));
  const std::vector<std::uint8_t> big(kChatStagingFileLimit + 1, 'a');
  auto bytes_over = stage_chat_document_bytes(driver.state(), "big.txt", big);
  ASSERT_FALSE(bytes_over);
  EXPECT_EQ(bytes_over.error().code, "FILE_TOO_LARGE");
  EXPECT_EQ(staged_documents(), 0u);
  ASSERT_TRUE(call("vault_close").ok);
  EXPECT_TRUE(stage_document("a.md", "x").rejected_with("VAULT_NOT_OPEN"));
}

TEST_F(StagingCommands, PdfsTakeTheTextOrThePageImageRoute) {
  // A PDF with a text layer is staged as text.
  const fs::path text =
      files.write("brief.pdf", text_pdf({"Alpha report page one", "Second page"}));
  auto staged = stage_path("chat_stage_document_from_path", text);
  ASSERT_TRUE(staged.ok) << staged.value.dump();
  EXPECT_EQ(staged.value["kind"], "text");
  EXPECT_NE(staged.value["summary"].get<std::string>().find("Alpha report"), std::string::npos);

  // A scanned PDF becomes its page images, in page order, in the image map.
  set_image_limit(4);
  auto scan = stage_document("scan.pdf", scanned_pdf(3));
  ASSERT_TRUE(scan.ok) << scan.value.dump();
  EXPECT_EQ(scan.value["kind"], "scan");
  EXPECT_EQ(scan.value["documentId"], "");
  EXPECT_EQ(scan.value["summary"], "");
  EXPECT_EQ(scan.value["charCount"], 0);
  EXPECT_TRUE(scan.value["pdfPages"].is_null());
  EXPECT_EQ(scan.value["title"], "scan.pdf");
  ASSERT_EQ(scan.value["pages"].size(), 3u);
  for (const json& page : scan.value["pages"]) EXPECT_EQ(page["width"], 24);
  EXPECT_EQ(staged_images(), 3u);
  EXPECT_EQ(staged_documents(), 1u);  // the text PDF only: a scan keeps no document entry
  // The same PDF while two images are staged would carry five images: refused, nothing staged.
  for (const json& page : scan.value["pages"]) {
    ASSERT_TRUE(call("chat_unstage_attachment", {{"attachmentId", page["attachmentId"]}}).ok);
  }
  ASSERT_TRUE(stage_image("a.png", png_image(9, 9)).ok);
  ASSERT_TRUE(stage_image("b.png", png_image(9, 9)).ok);
  EXPECT_TRUE(stage_document("scan.pdf", scanned_pdf(3)).rejected_with("PDF_PAGE_LIMIT"));
  EXPECT_EQ(staged_images(), 2u);

  // A password-protected PDF is opened by the page reader, which needs a password.
  const std::string locked = lorvex::testing::read_file(lorvex::testing::source_dir() /
                                                        "testdata/pdf/encrypted_password.pdf");
  EXPECT_TRUE(stage_document("locked.pdf", locked).rejected_with("PDF_PASSWORD_PROTECTED"));
  EXPECT_TRUE(stage_document("junk.pdf", "%PDF-1.4 nothing else")
                  .rejected_with("PDF_UNSUPPORTED_STRUCTURE"));
}

TEST_F(StagingCommands, LongPdfsAreKeptWholeOnlyForAChatThatTakesImages) {
  set_image_limit(4);
  const std::string ten = scanned_pdf(10);
  // No provider reads images: more pages than the limit cannot be sent.
  EXPECT_TRUE(stage_document("atlas.pdf", ten).rejected_with("PDF_PAGE_LIMIT"));
  use_vision_provider();
  auto kept = stage_document("atlas.pdf", ten);
  ASSERT_TRUE(kept.ok) << kept.value.dump();
  EXPECT_EQ(kept.value["kind"], "pdf");
  EXPECT_EQ(kept.value["pdfPages"], 10);
  EXPECT_EQ(kept.value["pages"], json::array());
  EXPECT_EQ(kept.value["charCount"], 0);
  std::string expected(i18n::message_text("backend.chat.pdf_retained_summary"));
  expected.replace(expected.find("{title}"), 7, "atlas.pdf");
  expected.replace(expected.find("{pages}"), 7, "10");
  EXPECT_EQ(kept.value["summary"], expected);
  EXPECT_EQ(staged_images(), 0u);
  {
    std::lock_guard lock(staging().documents_mutex);
    const auto& entry = staging().documents.at(kept.value["documentId"]);
    EXPECT_EQ(entry.pdf_pages, std::optional<std::uint32_t>(10));
    EXPECT_EQ(entry.pdf_bytes->size(), ten.size());
  }
  // A long text PDF: kept whole (with its page count) when the chat takes images.
  const std::vector<std::string> pages = long_pages();
  auto long_text = stage_document("long.pdf", text_pdf(pages, 40));
  ASSERT_TRUE(long_text.ok) << long_text.value.dump();
  EXPECT_EQ(long_text.value["kind"], "pdf");
  EXPECT_EQ(long_text.value["pdfPages"], 3);
  EXPECT_GT(long_text.value["charCount"].get<int>(), 8000);
  // A third document fills the map; a fourth long PDF is refused.
  ASSERT_TRUE(stage_document("c.md", "c").ok);
  EXPECT_TRUE(stage_document("atlas.pdf", ten).rejected_with("CHAT_DOCUMENT_LIMIT"));
}

TEST_F(StagingCommands, ALongTextPdfStaysTextWithoutAVisionRoute) {
  const std::vector<std::string> pages = long_pages();
  auto staged = stage_document("long.pdf", text_pdf(pages, 40));
  ASSERT_TRUE(staged.ok) << staged.value.dump();
  EXPECT_EQ(staged.value["kind"], "text");
  EXPECT_TRUE(staged.value["pdfPages"].is_null());
}

// A remote wiki stand-in: one article, or the failure code it is told to give.
class FakeArticles final : public RemoteArticleSource {
 public:
  std::expected<ArticleSnapshot, RemoteErrorCode> fetch_article_snapshot(
      vault::Vault&, std::string_view id) override {
    if (id == "a1") return ArticleSnapshot{"Remote article", "## Remote\n\nBody text."};
    if (id == "blank") return ArticleSnapshot{"Blank", "  \n "};
    if (id == "offline") return std::unexpected(RemoteErrorCode::network_unavailable);
    return std::unexpected(RemoteErrorCode::remote_failure);
  }
};

TEST_F(StagingCommands, PreviewCardsMatchWhatAMessageWouldCarry) {
  auto doc = stage_document("plan.md", std::string(8000, 'p'));
  ASSERT_TRUE(doc.ok);
  const std::string id = doc.value["documentId"];
  auto preview = call("chat_document_preview", {{"documentId", "  " + id + "\n"}});
  ASSERT_TRUE(preview.ok) << preview.value.dump();
  EXPECT_EQ(preview.value["documentId"], id);
  EXPECT_EQ(preview.value["title"], "plan");
  EXPECT_TRUE(preview.value["coverDataUrl"].is_null());
  EXPECT_EQ(preview.value["truncated"], false);
  EXPECT_EQ(preview.value["summary"].get<std::string>().size(), 200u);
  auto longer = stage_document("long.md", "\n\n" + std::string(8001, 'q') + "\n\n");
  EXPECT_EQ(call("chat_document_preview", {{"documentId", longer.value["documentId"]}})
                .value["truncated"],
            true);

  // A vault document with an image asset gets a cover (the thumbnail of that image).
  const std::string md =
      "# Atlas\n\n![map](data:image/png;base64," +
      helpers::base64_encode(png_image(40, 20), helpers::Base64Alphabet::Standard, true) +
      ")\n\nThe atlas text.\n";
  auto imported =
      library::import_source_file(*vault, "atlas.md", as_bytes(md), std::nullopt, std::nullopt);
  ASSERT_TRUE(imported.has_value());
  auto stored = call("chat_document_preview", {{"documentId", imported->document_id}});
  ASSERT_TRUE(stored.ok) << stored.value.dump();
  EXPECT_EQ(stored.value["title"],
            library::get_document_brief(*vault, imported->document_id)->title);
  ASSERT_TRUE(stored.value["coverDataUrl"].is_string());
  EXPECT_TRUE(stored.value["coverDataUrl"].get<std::string>().starts_with("data:image/"));
  EXPECT_TRUE(
      call("chat_document_preview", {{"documentId", "no-such-doc"}}).rejected_with("NOT_FOUND"));
  // An unstaged upload id is looked up in the vault, and is missing there.
  ASSERT_TRUE(call("chat_unstage_document", {{"documentId", id}}).ok);
  EXPECT_TRUE(call("chat_document_preview", {{"documentId", id}}).rejected_with("NOT_FOUND"));

  // Remote articles: no wiki connected, then a stand-in wiki.
  EXPECT_TRUE(call("chat_document_preview", {{"documentId", "remote:a1"}})
                  .rejected_with("ACCOUNT_NOT_CONNECTED"));
  install_remote_article_source(std::make_shared<FakeArticles>());
  auto remote = call("chat_document_preview", {{"documentId", "remote:a1"}});
  install_remote_article_source(nullptr);
  ASSERT_TRUE(remote.ok) << remote.value.dump();
  EXPECT_EQ(remote.value["title"], "Remote article");
  EXPECT_EQ(remote.value["summary"], "Remote Body text.");
  EXPECT_TRUE(remote.value["coverDataUrl"].is_null());

  ASSERT_TRUE(call("vault_close").ok);
  EXPECT_TRUE(
      call("chat_document_preview", {{"documentId", "remote:a1"}}).rejected_with("VAULT_NOT_OPEN"));
}

TEST_F(StagingCommands, RemoteFailuresKeepAccountCodesAndFallBackToSnapshotFailed) {
  install_remote_article_source(std::make_shared<FakeArticles>());
  struct Case {
    const char* reference;
    const char* code;
    bool retryable;
  };
  const Case cases[] = {{"remote:blank", "CHAT_DOCUMENT_INVALID", false},
                        {"remote:offline", "NETWORK_UNAVAILABLE", true},
                        {"remote:", "SNAPSHOT_FAILED", true},
                        {"remote:other", "SNAPSHOT_FAILED", true}};
  for (const Case& c : cases) {
    auto r = load_chat_document(driver.state(), *vault, c.reference);
    ASSERT_FALSE(r) << c.reference;
    EXPECT_EQ(r.error().code, c.code) << c.reference;
    EXPECT_EQ(r.error().retryable, c.retryable) << c.reference;
  }
  // Another letter case is not a remote reference.
  auto upper = load_chat_document(driver.state(), *vault, "REMOTE:a1");
  install_remote_article_source(nullptr);
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().code, "NOT_FOUND");
}

TEST_F(StagingCommands, ConcurrentStagingsNeverPassTheLimitsTogether) {
  set_image_limit(4);
  const auto image = png_image(20, 20);
  std::atomic<int> images_ok{0}, documents_ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 7; ++i) {
    threads.emplace_back([&, i] {
      if (stage_chat_image(driver.state(), "p.png", image)) ++images_ok;
      const std::string text = "document " + std::to_string(i);
      if (stage_chat_document_bytes(driver.state(), "d.md", as_bytes(text))) ++documents_ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(images_ok.load(), 4);
  EXPECT_EQ(documents_ok.load(), 3);
  EXPECT_EQ(staged_images(), 4u);
  EXPECT_EQ(staged_documents(), 3u);
}

TEST_F(StagingCommands, ClosingTheVaultEmptiesBothStagingMaps) {
  ASSERT_TRUE(stage_image("a.png", png_image(9, 9)).ok);
  ASSERT_TRUE(stage_document("a.md", "text").ok);
  ASSERT_TRUE(call("vault_close").ok);
  EXPECT_EQ(staged_images(), 0u);
  EXPECT_EQ(staged_documents(), 0u);
}

}  // namespace
}  // namespace lorvex::gui
