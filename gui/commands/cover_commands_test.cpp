// The document cover commands end to end through the headless driver on a real vault: set,
// read back, replace (the old blob released), clear, the refusals of files whose extension,
// signature or size do not make a cover, and a cover kept when its document is renamed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/testing/docs_fixture.h"
#include "infra/blob/blob_store.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

using docs_testing::count_test_rows;
using docs_testing::init_test_vault;
using docs_testing::message_key_of;
using docs_testing::open_test_vault;
using docs_testing::write_test_file;
using testing::HeadlessDriver;
using json = nlohmann::json;

const std::string kPngBytes = std::string("\x89PNG\r\n\x1A\n", 8) + "png-body";
const std::string kGifBytes = "GIF89a-gif-body";
const std::string kWebpBytes = std::string("RIFF\x10\0\0\0WEBP", 12) + "VP8 body";

std::string cover_test_doc(HeadlessDriver& d) {
  auto r = d.call("docs_create_from_text", {{"title", "Cover"}, {"markdown", "# Cover"}});
  EXPECT_TRUE(r.ok) << r.value.dump();
  return r.value.value("documentId", std::string());
}

TEST(DesktopCovers, SetGetReplaceAndClear) {
  HeadlessDriver d;
  const auto png = d.home() / "images" / "Front.PNG";
  write_test_file(png, kPngBytes);
  // The file is checked before the vault is looked at.
  const auto text_file = d.home() / "images" / "notes.png";
  write_test_file(text_file, "not an image");
  EXPECT_TRUE(d.call("doc_cover_set", {{"documentId", "doc"}, {"path", text_file.string()}})
                  .rejected_with("COVER_INVALID"));
  EXPECT_TRUE(d.call("doc_cover_get", {{"documentId", "doc"}}).rejected_with("VAULT_NOT_OPEN"));
  init_test_vault(d);
  const std::string doc = cover_test_doc(d);
  EXPECT_EQ(d.call("doc_cover_get", {{"documentId", doc}}).value, json(nullptr));

  auto set = d.call("doc_cover_set", {{"documentId", " " + doc + " "}, {"path", png.string()}});
  ASSERT_TRUE(set.ok) << set.value.dump();
  EXPECT_EQ(set.value["name"], "Front.PNG");
  EXPECT_EQ(set.value["mime"], "image/png");
  EXPECT_EQ(set.value["size"], kPngBytes.size());
  EXPECT_EQ(set.value["dataUrl"], "data:image/png;base64,iVBORw0KGgpwbmctYm9keQ==");
  EXPECT_EQ(d.call("doc_cover_get", {{"documentId", doc}}).value, set.value);

  // Replacing releases the old blob; the same bytes for two documents are one blob.
  auto v = open_test_vault(d);
  ASSERT_TRUE(v);
  const auto blob_files = [&] {
    std::size_t n = 0;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(blob::blob_store_dir(v->path()))) {
      if (e.is_regular_file() && e.path().extension() == ".blob") ++n;
    }
    return n;
  };
  const std::size_t with_png = blob_files();
  const auto webp = d.home() / "images" / "w.webp";
  write_test_file(webp, kWebpBytes);
  auto replaced = d.call("doc_cover_set", {{"documentId", doc}, {"path", webp.string()}});
  ASSERT_TRUE(replaced.ok) << replaced.value.dump();
  EXPECT_EQ(replaced.value["mime"], "image/webp");
  EXPECT_EQ(blob_files(), with_png);
  EXPECT_EQ(count_test_rows(*v, "SELECT count(*) FROM document_cover"), 1);

  // A cover is no document version and survives a rename.
  ASSERT_TRUE(d.call("docs_update_title", {{"documentId", doc}, {"title", "Renamed"}}).ok);
  EXPECT_EQ(count_test_rows(*v, "SELECT count(*) FROM document_version"), 1);
  EXPECT_EQ(d.call("doc_cover_get", {{"documentId", doc}}).value["name"], "w.webp");

  auto cleared = d.call("doc_cover_clear", {{"documentId", doc}});
  ASSERT_TRUE(cleared.ok) << cleared.value.dump();
  EXPECT_EQ(cleared.value, json(nullptr));
  EXPECT_EQ(d.call("doc_cover_get", {{"documentId", doc}}).value, json(nullptr));
  EXPECT_EQ(blob_files(), with_png - 1);
  // Clearing again, or for an unknown id, succeeds the same way.
  EXPECT_TRUE(d.call("doc_cover_clear", {{"documentId", "no-such-doc"}}).ok);
}

TEST(DesktopCovers, Refusals) {
  HeadlessDriver d;
  init_test_vault(d);
  const std::string doc = cover_test_doc(d);
  const auto dir = d.home() / "images";
  struct Case {
    const char* file;
    std::string bytes;
    const char* code;
  };
  const Case cases[] = {
      {"gif-named.png", kGifBytes, "COVER_INVALID"},  // signature and extension differ
      {"image.bmp", "BM-bitmap", "COVER_INVALID"},    // not an accepted type
      {"noext", kPngBytes, "COVER_INVALID"},          // no extension
      {".png", kPngBytes, "COVER_INVALID"},           // the only dot is the first character
      {"short.jpg", "\xFF\xD8", "COVER_INVALID"},     // shorter than any signature
      {"big.png", kPngBytes + std::string(5'242'880, 'x'), "COVER_INVALID"},  // over 5 MiB
  };
  for (const auto& c : cases) {
    write_test_file(dir / c.file, c.bytes);
    auto r = d.call("doc_cover_set", {{"documentId", doc}, {"path", (dir / c.file).string()}});
    EXPECT_TRUE(r.rejected_with(c.code)) << c.file << " " << r.value.dump();
  }
  EXPECT_EQ(message_key_of(d.call("doc_cover_set",
                                  {{"documentId", doc}, {"path", (dir / "big.png").string()}})),
            i18n::keys::backend::error::cover_invalid_6c13b8b9b4);
  // Exactly 5 MiB is accepted.
  write_test_file(dir / "edge.gif", kGifBytes + std::string(5'242'880 - kGifBytes.size(), 'x'));
  EXPECT_TRUE(
      d.call("doc_cover_set", {{"documentId", doc}, {"path", (dir / "edge.gif").string()}}).ok);
  EXPECT_TRUE(d.call("doc_cover_set", {{"documentId", doc}, {"path", dir.string()}})
                  .rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(d.call("doc_cover_set", {{"documentId", doc}, {"path", (dir / "gone.png").string()}})
                  .rejected_with("IO_ERROR"));
  auto blank = d.call("doc_cover_get", {{"documentId", " \t"}});
  EXPECT_EQ(message_key_of(blank), i18n::keys::backend::error::editor_invalid_request_1d5378973b);
  // An id that names no document is refused by the database and stores nothing.
  write_test_file(dir / "ok.png", kPngBytes);
  EXPECT_FALSE(
      d.call("doc_cover_set", {{"documentId", "no-such-doc"}, {"path", (dir / "ok.png").string()}})
          .ok);
  EXPECT_EQ(d.call("doc_cover_get", {{"documentId", doc}}).value["name"], "edge.gif");
}

}  // namespace
}  // namespace lorvex::gui
