// The editor's staging and file import commands end to end through the headless driver on a
// real vault: names kept apart from the document's assets and earlier stagings, the image checks
// in their order, the Base64 and size limits, the 48 MiB total, discarding, and importing real
// Office fixtures and Markdown with their pictures staged (a clash renamed in the Markdown), a
// plain ZIP given an Office name refused, and a saved version keeping the staged pictures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/helpers/base64.h"
#include "gui/editor_staging.h"
#include "gui/testing/docs_fixture.h"

namespace lorvex::gui {
namespace {

using docs_testing::init_test_vault;
using docs_testing::write_test_file;
using testing::HeadlessDriver;
using json = nlohmann::json;

const std::string kStagePng = std::string("\x89PNG\r\n\x1A\n", 8) + "png-body";
const std::string kStageJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-body";

std::string stage_b64(std::string_view bytes) {
  return helpers::base64_encode(bytes, helpers::Base64Alphabet::Standard, true);
}

// A file of the source tree (LORVEX_SOURCE_DIR, set by the test runs), or empty text.
std::string repo_file(const std::string& relative) {
  const char* root = std::getenv("LORVEX_SOURCE_DIR");
  if (root == nullptr) return {};
  std::ifstream in(std::filesystem::path(root) / relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string staging_doc(HeadlessDriver& d, const std::string& markdown = "# Doc\n") {
  auto r = d.call("docs_create_from_text", {{"title", "Doc"}, {"markdown", markdown}});
  EXPECT_TRUE(r.ok) << r.value.dump();
  return r.value.value("documentId", std::string());
}

testing::CallResult stage_bytes(HeadlessDriver& d, const std::string& doc, const std::string& name,
                               const std::string& data) {
  return d.call("editor_stage_asset_data",
                {{"documentId", doc}, {"fileName", name}, {"dataBase64", data}});
}

TEST(EditorStaging, NamesStayApartFromAssetsAndEarlierStagings) {
  HeadlessDriver d;
  EXPECT_TRUE(stage_bytes(d, "doc", "a.png", stage_b64(kStagePng)).rejected_with("VAULT_NOT_OPEN"));
  init_test_vault(d);
  const std::string doc = staging_doc(d);
  std::vector<std::string> names;
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = stage_bytes(d, doc, "Photo.PNG", stage_b64(kStagePng));
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["mime"], "image/png");
    EXPECT_EQ(r.value["size"], kStagePng.size());
    EXPECT_EQ(r.value["dataUrl"], "data:image/png;base64," + stage_b64(kStagePng));
    names.push_back(r.value["name"]);
    ids.insert(r.value["stagedId"].get<std::string>());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Photo.PNG", "Photo-1.PNG", "Photo-2.PNG"}));
  EXPECT_EQ(ids.size(), 3u);

  // Saved as an asset of a version, a name is taken for later stagings of the document.
  auto photo = stage_bytes(d, doc, "photo.png", stage_b64(kStagePng));
  auto view = d.call("docs_view", {{"documentId", doc}});
  const std::string version = view.value["versions"][0]["id"];
  auto saved = d.call("docs_save_content", {{"documentId", doc},
                                            {"versionId", version},
                                            {"markdown", "![p](photo.png)"},
                                            {"stagedAssets", {photo.value["stagedId"]}}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_TRUE(d.call("editor_discard_staged", json::object()).ok);
  auto again = stage_bytes(d, " " + doc + " ", "photo.png", stage_b64(kStagePng));
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value["name"], "photo-1.png");
  // A file of that name picked from disk: a full path gives its last component.
  const auto picked = d.home() / "pics" / "photo.png";
  write_test_file(picked, kStagePng);
  auto from_file = d.call("editor_stage_asset", {{"documentId", doc}, {"path", picked.string()}});
  ASSERT_TRUE(from_file.ok) << from_file.value.dump();
  EXPECT_EQ(from_file.value["name"], "photo-2.png");

  // The pure rules of names and extensions.
  EXPECT_EQ(unique_asset_name(".env", {".env"}), ".env-1");
  EXPECT_EQ(unique_asset_name("archive.tar.gz", {"archive.tar.gz"}), "archive.tar-1.gz");
  EXPECT_EQ(unique_asset_name("photo.png", {"photo.png", "photo-1.png"}), "photo-2.png");
  EXPECT_EQ(lowercase_extension("dir/Report.PDF"), "pdf");
  EXPECT_EQ(lowercase_extension(".env"), "");
  EXPECT_EQ(lowercase_extension(".."), "");
}

TEST(EditorStaging, ChecksRunInOrder) {
  HeadlessDriver d;
  init_test_vault(d);
  const std::string doc = staging_doc(d);
  const std::string no_versions = "no-such-document";
  struct Case {
    std::string doc, name, data, code;
  };
  const std::string invalid_chars = "!!!!";
  const std::vector<Case> cases = {
      {"   ", "a.png", stage_b64(kStagePng), "INVALID_INPUT"},
      {doc, "a.jpg", stage_b64(kStagePng), "EDITOR_IMAGE_ONLY"},
      {doc, "a.png", stage_b64(kStageJpeg), "EDITOR_IMAGE_ONLY"},
      {doc, "a.gif", stage_b64("GIF89"), "EDITOR_IMAGE_ONLY"},
      {doc, "a.webp", stage_b64("RIFF1234WEB"), "EDITOR_IMAGE_ONLY"},
      // The extension is judged before the data is decoded.
      {doc, "a.svg", invalid_chars, "EDITOR_IMAGE_ONLY"},
      {doc, "a.tiff", invalid_chars, "EDITOR_IMAGE_ONLY"},
      {doc, "noext", invalid_chars, "EDITOR_IMAGE_ONLY"},
      {doc, "a.png", stage_b64(kStagePng) + "\n", "INVALID_INPUT"},
      {doc, "a.png", stage_b64(kStagePng).substr(0, stage_b64(kStagePng).find('=')), "INVALID_INPUT"},
      {doc, "a.png", "data:image/png;base64," + stage_b64(kStagePng), "INVALID_INPUT"},
      // Too long to decode: refused from its length alone.
      {doc, "a.png", std::string(kStagedBase64Limit + 1, '!'), "EDITOR_ASSET_TOO_LARGE"},
      {no_versions, "a.png", stage_b64(kStagePng), "NO_VERSIONS"},
  };
  for (const auto& c : cases) {
    auto r = stage_bytes(d, c.doc, c.name, c.data);
    EXPECT_TRUE(r.rejected_with(c.code)) << c.name << " " << r.value.dump().substr(0, 200);
  }
  // Exactly the limit's length is decoded; 8 MiB + 1 bytes are refused after decoding.
  std::string big = kStagePng;
  big.resize(kStagedImageLimit + 1, 'x');
  const std::string encoded = stage_b64(big);
  ASSERT_EQ(encoded.size(), kStagedBase64Limit);
  EXPECT_TRUE(stage_bytes(d, doc, "big.png", encoded).rejected_with("EDITOR_ASSET_TOO_LARGE"));
  // A folder, a missing file and a file over 8 MiB from disk.
  EXPECT_TRUE(d.call("editor_stage_asset", {{"documentId", doc}, {"path", d.home().string()}})
                  .rejected_with("EDITOR_IMAGE_ONLY"));
  const auto folder = d.home() / "folder.png";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(d.call("editor_stage_asset", {{"documentId", doc}, {"path", folder.string()}})
                  .rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(
      d.call("editor_stage_asset", {{"documentId", doc}, {"path", (d.home() / "gone.png").string()}})
          .rejected_with("IO_ERROR"));
  const auto nine = d.home() / "nine.png";
  write_test_file(nine, std::string(9'000'000, 'x'));
  EXPECT_TRUE(d.call("editor_stage_asset", {{"documentId", doc}, {"path", nine.string()}})
                  .rejected_with("EDITOR_ASSET_TOO_LARGE"));
}

TEST(EditorStaging, TotalLimitAndDiscarding) {
  HeadlessDriver d;
  init_test_vault(d);
  const std::string doc = staging_doc(d);
  const std::string other = staging_doc(d);
  std::string eight = kStagePng;
  eight.resize(kStagedImageLimit, 'x');
  const auto file = d.home() / "eight.png";
  write_test_file(file, eight);
  std::vector<std::string> ids;
  // Six images of 8 MiB are exactly 48 MiB: they pass; the seventh does not.
  for (int i = 0; i < 6; ++i) {
    auto r = d.call("editor_stage_asset", {{"documentId", doc}, {"path", file.string()}});
    ASSERT_TRUE(r.ok) << i << r.value.dump();
    ids.push_back(r.value["stagedId"]);
  }
  EXPECT_TRUE(stage_bytes(d, doc, "one.png", stage_b64(kStagePng)).rejected_with("EDITOR_ASSET_LIMIT_EXCEEDED"));
  // Another document has its own room.
  auto mine = stage_bytes(d, other, "one.png", stage_b64(kStagePng));
  ASSERT_TRUE(mine.ok);
  // Discarding makes room again; an empty id list removes nothing; an id of nothing is ignored.
  auto& area = *d.state().editor_requests;
  const auto count = [&] {
    std::lock_guard lock(area.staged_mutex);
    return area.staged.size();
  };
  EXPECT_TRUE(d.call("editor_discard_staged", {{"stagedIds", json::array()}}).ok);
  EXPECT_EQ(count(), 7u);
  EXPECT_TRUE(d.call("editor_discard_staged", {{"documentId", doc}, {"stagedIds", {ids[0], "nothing"}}}).ok);
  EXPECT_EQ(count(), 6u);
  EXPECT_TRUE(stage_bytes(d, doc, "one.png", stage_b64(kStagePng)).ok);
  // Only the document's entries (and those of no document) go with its id.
  EXPECT_TRUE(d.call("editor_discard_staged", {{"documentId", doc}}).ok);
  EXPECT_EQ(count(), 1u);
  // Without a vault nothing is removed.
  EXPECT_TRUE(d.call("vault_close", json::object()).ok);
  EXPECT_TRUE(d.call("editor_discard_staged", json::object()).rejected_with("VAULT_NOT_OPEN"));
  EXPECT_EQ(count(), 1u);
}

TEST(EditorImport, OfficeAndMarkdownFilesOpenWithTheirPicturesStaged) {
  if (repo_file("testdata/office/notes.docx").empty()) GTEST_SKIP() << "LORVEX_SOURCE_DIR is not set";
  HeadlessDriver d;
  init_test_vault(d);
  const auto dir = d.home() / "incoming";
  write_test_file(dir / "notes.docx", repo_file("testdata/office/notes.docx"));
  write_test_file(dir / "NOTES.MD", "# Notes\n\nText with ![x](media/x.png).\n");
  write_test_file(dir / "old.doc", "binary");
  write_test_file(dir / "page.html", "<p>x</p>");
  write_test_file(dir / "zip.docx", std::string("PK\x05\x06", 4) + std::string(18, '\0'));

  EXPECT_TRUE(d.call("editor_import_file", {{"path", (dir / "old.doc").string()}})
                  .rejected_with("EDITOR_UNSUPPORTED_FORMAT"));
  EXPECT_TRUE(d.call("editor_import_file", {{"path", (dir / "page.html").string()}})
                  .rejected_with("EDITOR_UNSUPPORTED_FORMAT"));
  EXPECT_TRUE(d.call("editor_import_file", {{"path", (dir / "zip.docx").string()}})
                  .rejected_with("EDITOR_PARSE_FAILED"));
  auto md = d.call("editor_import_file", {{"path", (dir / "NOTES.MD").string()}});
  ASSERT_TRUE(md.ok) << md.value.dump();
  EXPECT_EQ(md.value["markdown"], "# Notes\n\nText with ![x](media/x.png).\n");
  EXPECT_EQ(md.value["scannedPdf"], false);

  // Without a document the Word file's picture is staged under its own name.
  auto free = d.call("editor_import_file", {{"path", (dir / "notes.docx").string()}, {"documentId", "   "}});
  ASSERT_TRUE(free.ok) << free.value.dump();
  ASSERT_EQ(free.value["stagedAssets"].size(), 1u);
  EXPECT_EQ(free.value["stagedAssets"][0]["name"], "image1.png");
  EXPECT_NE(free.value["markdown"].get<std::string>().find("](image1.png)"), std::string::npos);
  EXPECT_TRUE(d.call("editor_discard_staged", json::object()).ok);

  // A document whose latest version already has an image1.png: the picture becomes
  // image1-1.png, in the staging area and in the Markdown.
  const std::string doc = staging_doc(d);
  auto staged = stage_bytes(d, doc, "image1.png", stage_b64(kStagePng));
  auto view = d.call("docs_view", {{"documentId", doc}});
  ASSERT_TRUE(d.call("docs_save_content", {{"documentId", doc},
                                           {"versionId", view.value["versions"][0]["id"]},
                                           {"markdown", "![s](image1.png)"},
                                           {"stagedAssets", {staged.value["stagedId"]}}})
                  .ok);
  auto clash = d.call("editor_import_file", {{"path", (dir / "notes.docx").string()}, {"documentId", doc}});
  ASSERT_TRUE(clash.ok) << clash.value.dump();
  ASSERT_EQ(clash.value["stagedAssets"].size(), 1u);
  EXPECT_EQ(clash.value["stagedAssets"][0]["name"], "image1-1.png");
  const std::string body = clash.value["markdown"];
  EXPECT_NE(body.find("](image1-1.png)"), std::string::npos);
  EXPECT_EQ(body.find("](image1.png)"), std::string::npos);
  // The picture's source location names the import.
  {
    auto& area = *d.state().editor_requests;
    std::lock_guard lock(area.staged_mutex);
    const auto& entry = area.staged.at(clash.value["stagedAssets"][0]["stagedId"].get<std::string>());
    auto location = json::parse(entry.source_location);
    EXPECT_EQ(location["origin"], "document import");
    EXPECT_EQ(location["source"], "editor upload");
    EXPECT_EQ(entry.document_id, doc);
  }
  // A document without versions fails after the parse.
  EXPECT_TRUE(d.call("editor_import_file", {{"path", (dir / "notes.docx").string()}, {"documentId", "nobody"}})
                  .rejected_with("NO_VERSIONS"));
}

}  // namespace
}  // namespace lorvex::gui
