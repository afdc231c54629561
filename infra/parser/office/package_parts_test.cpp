// Core title, media assets and relationship targets of a package.
#include "infra/parser/office/package_parts.h"

#include <gtest/gtest.h>

#include "infra/testing/office_package_builder.h"

namespace lorvex::parser::office {
namespace {

using testkit::PackageBuilder;

// Checks the title, media and relationship readers against packages built in memory. Each test
// opens a builder's output as an archive, runs one reader on it with a `ZipBudget`, and compares
// the result and, in some tests, the bytes counted. The budget is the state that carries over
// between calls, so a test reuses one only where its earlier use does not disturb the check.
struct Package {
  std::string bytes;
  ZipArchive archive;
};

Package open(const PackageBuilder& b) {
  std::string bytes = b.build();
  auto archive = ZipArchive::open(as_bytes(bytes));
  EXPECT_TRUE(archive.has_value());
  return Package{std::move(bytes), std::move(*archive)};
}

// Builds a one-entry package and a fresh budget per call, so no case is affected by bytes an
// earlier one used.
std::optional<std::string> title_of(std::string core) {
  PackageBuilder b;
  b.add("docProps/core.xml", std::move(core));
  Package p = open(b);
  ZipBudget budget;
  return read_core_title(p.archive, budget, "docx");
}

TEST(CoreTitle, Cases) {
  struct Case {
    std::string core;
    std::optional<std::string> title;
  };
  const std::string head = R"(<?xml version="1.0"?><cp:coreProperties xmlns:cp="c" xmlns:dc="d">)";
  // The comment in the third case splits the title into two texts, and the later one, "B", is
  // expected rather than "AB". An unknown reference gives no title instead of its raw text. The
  // last case never closes the root element, yet the title completed before the end is still read.
  const Case cases[] = {
      {head + "<dc:title>  Quarterly Report </dc:title></cp:coreProperties>", "Quarterly Report"},
      {head + "<dc:title>   </dc:title></cp:coreProperties>", std::nullopt},
      {head + "<dc:title>A<!-- x -->B</dc:title></cp:coreProperties>", "B"},
      {head + "<cp:title>Report</cp:title></cp:coreProperties>", "Report"},
      {head + "<dc:title>R&amp;D</dc:title></cp:coreProperties>", "R&D"},
      {head + "<dc:title>&bogus;</dc:title></cp:coreProperties>", std::nullopt},
      {head + "<dc:title/><dc:creator>Ann</dc:creator></cp:coreProperties>", std::nullopt},
      {head + "<dc:subject>s</dc:subject></cp:coreProperties>", std::nullopt},
      {head + "<dc:title>\xE5\xB9\xB4\xE5\xBA\xA6\xE6\x8A\xA5\xE5\x91\x8A</dc:title>",
       "\xE5\xB9\xB4\xE5\xBA\xA6\xE6\x8A\xA5\xE5\x91\x8A"},
  };
  for (const Case& c : cases) EXPECT_EQ(title_of(c.core), c.title) << c.core;
}

TEST(CoreTitle, MissingOrUnreadablePartCostsNothingOrCounts) {
  Package none = open(PackageBuilder().add("word/document.xml", "<d/>"));
  ZipBudget budget;
  EXPECT_EQ(read_core_title(none.archive, budget, "docx"), std::nullopt);
  EXPECT_EQ(budget.used, 0u);

  // 0xE9 opens a three-byte UTF-8 sequence but "<" follows, so the part is not valid UTF-8. The
  // budget is the one used above, so it must still stand at zero.
  Package latin1 = open(PackageBuilder().add("docProps/core.xml", "<dc:title>caf\xE9</dc:title>"));
  EXPECT_EQ(read_core_title(latin1.archive, budget, "docx"), std::nullopt);
  EXPECT_EQ(budget.used, 0u) << "bytes refused by the UTF-8 check are not counted";
}

TEST(ContainerMedia, SelectsEntriesUnderThePrefix) {
  const std::string png("\x89PNG\r\n\x1A\n....", 12);
  // Two of these five entries qualify: the folder entry is skipped and two others lie outside the
  // prefix. The GIF bytes under a ".bin" name show that the type comes from the content.
  Package p = open(PackageBuilder()
                       .add("word/media/", "", false)
                       .add("word/media/image1.png", png)
                       .add("word/document.xml", "<d/>")
                       .add("word/media/sub/x.bin", "GIF89a..")
                       .add("ppt/media/other.png", png));
  ZipBudget budget;
  auto media = collect_container_media(p.archive, "word/media/", budget, "docx");
  ASSERT_TRUE(media.has_value());
  ASSERT_EQ(media->size(), 2u);
  EXPECT_EQ((*media)[0].name, "image1.png");
  EXPECT_EQ((*media)[0].mime, "image/png");
  EXPECT_EQ(
      compact_json(*(*media)[0].source_location),
      R"({"binding":"unlinked_container_media","in_body_position":"unverified","zip_entry":"word/media/image1.png"})");
  EXPECT_EQ((*media)[1].name, "x.bin");
  EXPECT_EQ((*media)[1].mime, "image/gif");
  // The 12 PNG bytes and the 8 of "GIF89a.." make 20; entries that were not selected cost nothing.
  EXPECT_EQ(budget.used, png.size() + 8);

  ZipBudget other;
  auto none = collect_container_media(p.archive, "xl/media/", other, "xlsx");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(ContainerMedia, RefusalDropsEverything) {
  Package p = open(PackageBuilder()
                       .add("ppt/media/a.png", std::string(10, 'a'))
                       .add("ppt/media/b.png", std::string(10, 'b')));
  // The aggregate limit is 15: the first 10 bytes fit, but the second entry would bring the total
  // to 20 and is refused. The asset already collected is lost, because the result then holds only
  // the error.
  ZipBudget budget{0, 15, 100};
  auto media = collect_container_media(p.archive, "ppt/media/", budget, "pptx");
  ASSERT_FALSE(media.has_value());
  EXPECT_EQ(media.error().detail,
            "aggregate decompressed ZIP entries (20 bytes) exceeded limit (15 bytes)");
}

TEST(Relationships, MapsIdsToFinalComponents) {
  const std::string rels = R"(<?xml version="1.0"?><Relationships xmlns="x">)"
                           R"(<Relationship Id="rId3" Type="t" Target="media/image1.png"/>)"
                           R"(<Relationship Id="rId4" Target="../media/pic.jpeg"></Relationship>)"
                           R"(<r:Relationship r:Id="rId5" r:Target="a\b\c.gif"/>)"
                           R"(<Relationship Id="rId6" Target=".."/>)"
                           R"(<Relationship Id="rId3" Target="media/replaced.png"/>)"
                           R"(<Relationship Id="rId7"/>)"
                           R"(<Relationship Id="rId8" Target="media/R&amp;D.png"/>)"
                           R"(<Relationship Id="rId9" Target="x" <broken)";
  Package p = open(PackageBuilder().add("word/_rels/document.xml.rels", rels));
  ZipBudget budget;
  auto map = read_relationship_targets(p.archive, "word/_rels/document.xml.rels", budget, "docx");
  // The second rId3 replaces the first, rId7 has no target and is left out, and rId9 is absent
  // because its start tag was never completed.
  const std::map<std::string, std::string> expected = {{"rId3", "replaced.png"},
                                                       {"rId4", "pic.jpeg"},
                                                       {"rId5", "c.gif"},
                                                       {"rId6", ".."},
                                                       {"rId8", "R&D.png"}};
  EXPECT_EQ(map, expected);
}

TEST(Relationships, MissingOrOversizedPartGivesEmptyMap) {
  Package p = open(PackageBuilder().add(
      "r.rels", R"(<Relationships><Relationship Id="a" Target="b"/></Relationships>)"));
  ZipBudget budget;
  EXPECT_TRUE(read_relationship_targets(p.archive, "missing.rels", budget, "pptx").empty());
  ZipBudget tiny{0, 1000, 10};
  EXPECT_TRUE(read_relationship_targets(p.archive, "r.rels", tiny, "pptx").empty());
  // The same part reads normally with the larger budget, which ties the empty map above to the
  // 10-byte limit.
  EXPECT_EQ(read_relationship_targets(p.archive, "r.rels", budget, "pptx").at("a"), "b");
}

}  // namespace
}  // namespace lorvex::parser::office
