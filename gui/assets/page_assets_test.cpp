// The asset table against the page's source folder: every file of ui/ is in the table and
// unpacks to its exact bytes, lookups are exact, and the pinned page libraries are served below
// vendor/ when the build found them.
#include "gui/assets/page_assets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;

// Compares the linked table with the files on disk, taking the folder ui/ as the truth: each file
// found there is looked up, unpacked and compared byte for byte, which is why the helper reads in
// binary mode. The walk goes from disk to table, so a table entry without a source file is not
// noticed by it. The other tests use fixed paths to pin down the lookup rules, the MIME types and
// the library files.
std::string read_source_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageAssets, EveryPageFileIsServedWithItsExactBytes) {
  const char* root = std::getenv("LORVEX_SOURCE_DIR");
  // Stops here when the variable is unset, because a path cannot be built from a null pointer.
  ASSERT_NE(root, nullptr) << "run through CTest";
  const fs::path ui = fs::path(root) / "ui";
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    // Generic form has forward slashes on every platform, as the table's keys do.
    const std::string rel = fs::relative(entry.path(), ui).generic_string();
    auto asset = find_page_asset("/" + rel);
    ASSERT_TRUE(asset.has_value()) << rel;
    auto body = decompress_page_asset(*asset);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, read_source_file(entry.path())) << rel;
    // Data that does not compress may grow a little, so a packed file may exceed its original by
    // up to 8 bytes.
    EXPECT_LE(asset->brotli.size(), asset->size + 8) << rel;
    ++files;
  }
  // Without a lower bound, an empty ui/ folder would pass with nothing compared.
  EXPECT_GT(files, 20u);
  const auto entries = page_asset_entries();
  // The binary search in find_page_asset depends on this order, compared here in the same way.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::string_view(a.path) < std::string_view(b.path);
  }));
}

TEST(PageAssets, LookupIsExactAndTypesAreRight) {
  const auto index = find_page_asset("/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->path, "index.html");
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  // The cut falls at the '?', which takes the "#x" behind it along.
  EXPECT_EQ(find_page_asset("/js/app.js?v=2#x")->mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(find_page_asset("css/app.css")->mime, "text/css; charset=utf-8");
  EXPECT_EQ(find_page_asset("/assets/logo.png")->mime, "image/png");
  // Near misses of real files: no dot segments resolved, no case folding, no percent decoding
  // ("%69" stays as written), no backslash conversion, and just one leading slash dropped.
  for (const char* missing : {"/js/../index.html", "/JS/app.js", "/js/app.js/", "/%69ndex.html",
                              "/js\\app.js", "//index.html", "/nothing.js"}) {
    EXPECT_FALSE(find_page_asset(missing).has_value()) << missing;
  }
  const auto provider = embedded_page_assets();
  auto page = provider->get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->body.find("<script type=\"module\" src=\"js/app.js\"></script>"),
            std::string::npos);
  EXPECT_FALSE(provider->get("/missing.html").has_value());
}

TEST(PageAssets, PinnedLibrariesAreServedWithoutSourceMaps) {
  // One library file stands for the whole set: when it is absent the test is skipped, when present
  // the others must be there too.
  if (!find_page_asset("/vendor/katex/katex.min.js")) {
    GTEST_SKIP() << "the page libraries were not unpacked (scripts/setup)";
  }
  for (const char* path :
       {"/vendor/pdfjs/pdf.min.mjs", "/vendor/pdfjs/pdf.worker.min.mjs",
        "/vendor/docx-preview/docx-preview.min.js", "/vendor/jszip/jszip.min.js",
        "/vendor/mermaid/mermaid.esm.min.mjs", "/vendor/katex/katex.min.css"}) {
    EXPECT_TRUE(find_page_asset(path).has_value()) << path;
  }
  EXPECT_EQ(find_page_asset("/vendor/pdfjs/pdf.min.mjs")->mime, "text/javascript; charset=utf-8");
  // Goes over the whole table, so a source map under ui/ would fail here as well.
  for (const auto& e : page_asset_entries()) {
    EXPECT_FALSE(std::string_view(e.path).ends_with(".map")) << e.path;
  }
  // The editor's style sheet of the page skeleton is the page's own file.
  EXPECT_TRUE(find_page_asset("/vendor/wiki-editor.css").has_value());
}

}  // namespace
}  // namespace lorvex::gui
