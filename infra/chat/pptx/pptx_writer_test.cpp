// The package as a whole: its entries in order, that every part is well-formed XML and every
// relationship target exists, the media and charts, determinism, and the theme override. The
// package is read back with libzip (with its consistency checks) and pugixml, both written by
// others.
#include "infra/chat/pptx/pptx_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "infra/image_decode/png_encode.h"

namespace lorvex::chat_pptx {
namespace {

using nlohmann::json;
using namespace deck;

// The entries of a ZIP archive in order, with their bytes and methods.
struct Entry {
  std::string name;
  std::string data;
  // The compression method as libzip reports it, so it can be compared with ZIP_CM_STORE and
  // ZIP_CM_DEFLATE; `data` holds the uncompressed bytes in both cases.
  int method = 0;
};

// Reads the archive by index, so the result keeps the order the ZIP directory lists and the caller
// can compare it with an expected sequence. An archive that can't be opened, or that fails
// ZIP_CHECKCONS, records a test failure and yields an empty vector instead of stopping the test
// here.
std::vector<Entry> unzip(const std::vector<std::uint8_t>& bytes) {
  std::vector<Entry> out;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: `bytes` stays owned by the caller and must outlive
  // `z`. Once the open succeeds the archive owns the source, so zip_close releases both.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  EXPECT_NE(z, nullptr) << zip_error_strerror(&error);
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    // The string is given its full uncompressed size before the read, because zip_fread writes
    // into existing storage and does not grow it.
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method};
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, e.data.data(), e.data.size());
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(z);
  return out;
}

// A plain RGB image with each channel byte at 200. The cast comes before the multiplication so the
// byte count is worked out in size_t; 40 x 30 needs 3600 bytes. A failed encoding throws through
// value().
std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3, 200);
  return image_decode::encode_png(w, h, image_decode::PngColor::Rgb, pixels).value();
}

// Nothing here checks the bytes against the type or the size: the JPEG used below is just its
// first four bytes, declared as 800 x 600. That suits tests which only follow the bytes into the
// package.
DeckPicture picture(std::string id, std::string mime, std::vector<std::uint8_t> bytes,
                    std::uint32_t w, std::uint32_t h) {
  return {std::move(id), std::move(mime),
          std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), w, h};
}

// Runs the parser and then the validator, as the writer accepts only a resolved deck. The parsed
// deck is moved into validation, and the error text is built only when validation fails.
ResolvedDeck resolve(const json& deck, std::span<const DeckPicture> pictures,
                     const DeckVideo* video = nullptr) {
  auto parsed = parse_deck(deck);
  EXPECT_TRUE(parsed.has_value());
  auto r = validate_deck(std::move(*parsed), pictures, video, 30);
  EXPECT_TRUE(r.has_value()) << (r ? "" : deck_error_message(r.error()));
  return std::move(*r);
}

// One series named "S&P", whose ampersand has to be escaped in XML, with values i + 0.5 for
// categories c0, c1 and so on. In a sheet with its header in row 1, category i lies in row i + 2,
// so with 7 categories the last row is row 8 with c6 and 6.5.
json chart_json(const char* type, int categories) {
  json c{
      {"type", type}, {"unit", "万元"}, {"categories", json::array()}, {"series", json::array()}};
  json values = json::array();
  for (int i = 0; i < categories; ++i) {
    c["categories"].push_back("c" + std::to_string(i));
    values.push_back(i + 0.5);
  }
  c["series"].push_back({{"name", "S&P"}, {"values", values}});
  return c;
}

// Charts on slides 2 and 4, notes on slides 3 and 5, a video without poster on slide 6 and a
// JPEG picture on slide 7, and a PNG cover picture.
struct MixedDeck {
  // The constructor body resolves the deck from `pictures` and `video`, which the initializer list
  // has already filled by then.
  std::vector<DeckPicture> pictures;
  DeckVideo video;
  ResolvedDeck deck;
  MixedDeck()
      : pictures{picture("cover", "image/png", png(40, 30), 40, 30),
                 picture("photo", "image/jpeg", {0xFF, 0xD8, 0xFF, 0xE0}, 800, 600)},
        video{
            "vid", "mp4",
            std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(100, 7))} {
    // Array position i becomes page i + 2, since the cover takes page 1: "Photo" at position 5 is
    // slide 7. The deck title and the first note contain `<`, which lets the tests see that text
    // is escaped in the document properties and in the notes.
    json deck_json{
        {"title", "Q3 <plan>"},
        {"cover_image", {{"ref", "cover"}}},
        {"slides", json::array({
                       {{"title", "Revenue"}, {"chart", chart_json("bar", 3)}},
                       {{"title", "Notes one"}, {"bullets", {"a"}}, {"notes", "say a < b"}},
                       {{"title", "Share"}, {"chart", chart_json("pie", 7)}},
                       {{"title", "Notes two"}, {"bullets", {"b"}}, {"notes", "say more"}},
                       {{"title", "Clip"}, {"video", {{"ref", "vid"}}}},
                       {{"title", "Photo"}, {"image", {{"ref", "photo"}, {"caption", "c"}}}},
                   })}};
    deck = resolve(deck_json, pictures, &video);
  }
};

TEST(PptxWriter, EntriesInTheirOrderWithTheirCompression) {
  MixedDeck m;
  auto bytes = write_pptx(m.deck, *m.deck.palette, std::nullopt);
  ASSERT_TRUE(bytes.has_value());
  const std::vector<Entry> entries = unzip(*bytes);
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  // The numbering follows two schemes. Charts are counted on their own, so the charts of slides 2
  // and 4 are chart1 and chart2, while media and notes take the page number and leave gaps:
  // image1, image6, image7. Each slide part is followed by its relationships, then its media, then
  // its notes. The notes master and its theme close the list.
  const std::vector<std::string> expected = {
      "[Content_Types].xml",
      "_rels/.rels",
      "docProps/core.xml",
      "docProps/app.xml",
      "ppt/presentation.xml",
      "ppt/charts/chart1.xml",
      "ppt/charts/_rels/chart1.xml.rels",
      "ppt/embeddings/Microsoft_Excel_Sheet1.xlsx",
      "ppt/charts/chart2.xml",
      "ppt/charts/_rels/chart2.xml.rels",
      "ppt/embeddings/Microsoft_Excel_Sheet2.xlsx",
      "ppt/_rels/presentation.xml.rels",
      "ppt/slideMasters/slideMaster1.xml",
      "ppt/slideMasters/_rels/slideMaster1.xml.rels",
      "ppt/slideLayouts/slideLayout1.xml",
      "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
      "ppt/slideLayouts/slideLayout2.xml",
      "ppt/slideLayouts/_rels/slideLayout2.xml.rels",
      "ppt/theme/theme1.xml",
      "ppt/slides/slide1.xml",
      "ppt/slides/_rels/slide1.xml.rels",
      "ppt/media/image1.png",
      "ppt/slides/slide2.xml",
      "ppt/slides/_rels/slide2.xml.rels",
      "ppt/slides/slide3.xml",
      "ppt/slides/_rels/slide3.xml.rels",
      "ppt/notesSlides/notesSlide3.xml",
      "ppt/notesSlides/_rels/notesSlide3.xml.rels",
      "ppt/slides/slide4.xml",
      "ppt/slides/_rels/slide4.xml.rels",
      "ppt/slides/slide5.xml",
      "ppt/slides/_rels/slide5.xml.rels",
      "ppt/notesSlides/notesSlide5.xml",
      "ppt/notesSlides/_rels/notesSlide5.xml.rels",
      "ppt/slides/slide6.xml",
      "ppt/slides/_rels/slide6.xml.rels",
      "ppt/media/image6.png",
      "ppt/media/video6.mp4",
      "ppt/slides/slide7.xml",
      "ppt/slides/_rels/slide7.xml.rels",
      "ppt/media/image7.jpeg",
      "ppt/theme/theme2.xml",
      "ppt/notesMasters/notesMaster1.xml",
      "ppt/notesMasters/_rels/notesMaster1.xml.rels",
  };
  EXPECT_EQ(names, expected);
  // The map points into `entries`, which must stay unchanged while the map is in use.
  std::map<std::string, const Entry*> by_name;
  for (const Entry& e : entries) by_name[e.name] = &e;
  for (const Entry& e : entries) {
    const bool stored = e.name.starts_with("ppt/media/") || e.name.starts_with("ppt/embeddings/");
    EXPECT_EQ(e.method, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE) << e.name;
    // Media and workbooks are binary, so the XML checks below don't apply to them.
    if (stored) continue;
    // Every part is well-formed, opens with the declaration and a line feed, and every target of
    // a relationship part is in the package.
    EXPECT_TRUE(e.data.starts_with(kXmlDeclaration)) << e.name;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(e.data.data(), e.data.size())) << e.name;
    if (!e.name.ends_with(".rels")) continue;
    // Relationship targets are relative to the folder of the part that owns them, which is the
    // text before "_rels/". For "ppt/slides/_rels/slide2.xml.rels" that is "ppt/slides/"; for
    // "_rels/.rels" it is empty, the package root.
    const std::string source_dir = [&] {
      std::string d = e.name.substr(0, e.name.find("_rels/"));
      return d;
    }();
    for (pugi::xml_node r : doc.child("Relationships").children("Relationship")) {
      std::string target = r.attribute("Target").value();
      std::vector<std::string> parts;
      std::string path = source_dir + target;
      std::string segment;
      // The added "/" flushes the last segment, which would otherwise never be pushed.
      // "ppt/slides/../media/image6.png" pushes ppt and slides, drops slides at "..", then pushes
      // media and image6.png, giving "ppt/media/image6.png". Empty and "." segments are skipped.
      for (char c : path + "/") {
        if (c != '/') {
          segment += c;
          continue;
        }
        if (segment == "..") {
          if (!parts.empty()) parts.pop_back();
        } else if (!segment.empty() && segment != ".") {
          parts.push_back(segment);
        }
        segment.clear();
      }
      std::string resolved;
      for (const std::string& p : parts) resolved += (resolved.empty() ? "" : "/") + p;
      EXPECT_TRUE(by_name.contains(resolved)) << e.name << " -> " << resolved;
    }
  }
  // The media are the bytes the deck gave; the poster a 320 x 180 PNG.
  EXPECT_EQ(by_name["ppt/media/image7.jpeg"]->data, std::string("\xFF\xD8\xFF\xE0", 4));
  // Parentheses matter here: this is 100 bytes of value 7, the same content as the video in
  // MixedDeck, not a two-character string.
  EXPECT_EQ(by_name["ppt/media/video6.mp4"]->data, std::string(100, 7));
  const std::string& poster = by_name["ppt/media/image6.png"]->data;
  // This guards the fixed offsets below. In a PNG the big-endian width occupies bytes 16 to 19 and
  // the height bytes 20 to 23, so indexes 19 and 23 are the low bytes. The casts to unsigned char
  // are needed because 180 would read as negative where char is signed.
  ASSERT_GT(poster.size(), 24u);
  EXPECT_EQ(poster.substr(1, 3), "PNG");
  EXPECT_EQ(static_cast<unsigned char>(poster[19]), 64u);  // width 320 = 0x140
  EXPECT_EQ(static_cast<unsigned char>(poster[23]), 180u);
  // The content types name the extensions once, sorted, and the notes and charts.
  const std::string& types = by_name["[Content_Types].xml"]->data;
  EXPECT_LT(types.find(R"(Extension="jpeg")"), types.find(R"(Extension="png")"));
  EXPECT_NE(types.find(R"(<Default Extension="mp4" ContentType="video/mp4"/>)"), std::string::npos);
  EXPECT_NE(types.find("/ppt/notesSlides/notesSlide5.xml"), std::string::npos);
  // Slide 4 has a chart but no notes, so it must not be declared as having a notes part.
  EXPECT_EQ(types.find("/ppt/notesSlides/notesSlide4.xml"), std::string::npos);
  EXPECT_NE(types.find("/ppt/charts/chart2.xml"), std::string::npos);
  // The presentation lists 7 slides and the notes master as rId10; R2 ends with it.
  EXPECT_NE(by_name["ppt/presentation.xml"]->data.find(R"(<p:notesMasterId r:id="rId10"/>)"),
            std::string::npos);
  // The theme takes the id just before that of the notes master.
  EXPECT_NE(
      by_name["ppt/_rels/presentation.xml.rels"]->data.find(
          R"(Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme")"),
      std::string::npos);
  EXPECT_NE(by_name["docProps/core.xml"]->data.find("<dc:title>Q3 &lt;plan&gt;</dc:title>"),
            std::string::npos);
  EXPECT_NE(by_name["ppt/notesSlides/notesSlide3.xml"]->data.find("<a:t>say a &lt; b</a:t>"),
            std::string::npos);
  // The notes master has a theme part of its own, which repeats the slide theme byte for byte.
  EXPECT_EQ(by_name["ppt/theme/theme2.xml"]->data, by_name["ppt/theme/theme1.xml"]->data);
  // The same deck gives the same bytes.
  EXPECT_EQ(*bytes, *write_pptx(m.deck, *m.deck.palette, std::nullopt));
}

TEST(PptxWriter, ChartPartsAndTheirWorkbooks) {
  MixedDeck m;
  auto bytes = write_pptx(m.deck, *m.deck.palette, std::nullopt);
  ASSERT_TRUE(bytes.has_value());
  std::map<std::string, std::string> parts;
  // The entries belong to a temporary vector that lives as long as the loop, so their data can be
  // moved out instead of copied.
  for (Entry& e : unzip(*bytes)) parts[e.name] = std::move(e.data);
  const std::string& bar = parts["ppt/charts/chart1.xml"];
  EXPECT_NE(bar.find(R"(<c:barChart><c:barDir val="col"/><c:grouping val="clustered"/>)"),
            std::string::npos);
  EXPECT_NE(bar.find("<c:v>S&amp;P</c:v>"), std::string::npos);
  // Three categories fill rows 2 to 4, below the header row, and the single series is column B.
  EXPECT_NE(bar.find("<c:f>Sheet1!$B$2:$B$4</c:f>"), std::string::npos);
  EXPECT_NE(bar.find("<a:t>万元</a:t>"), std::string::npos);  // the value axis title
  EXPECT_NE(bar.find(R"(<a:srgbClr val="1F3A5F"/>)"), std::string::npos);
  const std::string& pie = parts["ppt/charts/chart2.xml"];
  EXPECT_EQ(pie.find("<c:valAx>"), std::string::npos);
  EXPECT_EQ(pie.find("万元"), std::string::npos);  // a pie never shows the unit
  std::vector<std::string> slices;
  // Stepping `at` forward by one keeps find from returning the same match for ever. The 13 is the
  // length of `srgbClr val="`, so `v` lands on the first of the six hex digits.
  for (std::size_t at = 0; (at = pie.find("<c:dPt>", at)) != std::string::npos; ++at) {
    const std::size_t v = pie.find("srgbClr val=\"", at) + 13;
    slices.push_back(pie.substr(v, 6));
  }
  // Slices four to six are the first three moved 35% towards white and rounded down: 0x1F is 31,
  // and 31 + 0.35 * 224 = 109.4 gives 109, or 0x6D. The seventh repeats the fourth colour rather
  // than the first, so the last slice differs from the first one, which it touches in the circle.
  EXPECT_EQ(slices, (std::vector<std::string>{"1F3A5F", "F28C28", "6B7280", "6D7E97", "F6B473",
                                              "9EA3AC", "6D7E97"}));
  // The workbook is itself a sound archive with the chart's data on its sheet.
  const std::string& xlsx = parts["ppt/embeddings/Microsoft_Excel_Sheet2.xlsx"];
  const std::vector<Entry> book = unzip(std::vector<std::uint8_t>(xlsx.begin(), xlsx.end()));
  ASSERT_EQ(book.size(), 6u);
  EXPECT_EQ(book[0].name, "[Content_Types].xml");
  EXPECT_FALSE(book[0].data.starts_with(kXmlDeclaration));  // the fixed parts have no line feed
  EXPECT_EQ(book[5].name, "xl/worksheets/sheet1.xml");
  // Category 6 stands in row 8, its text as an inline string in column A and its number in column
  // B.
  EXPECT_NE(book[5].data.find(
                R"(<c r="A8" t="inlineStr"><is><t>c6</t></is></c><c r="B8"><v>6.5</v></c>)"),
            std::string::npos);
}

TEST(PptxWriter, PlainDeckAndATemplateTheme) {
  const json deck_json{{"title", "T"}, {"slides", json::array({{{"title", "only"}}})}};
  const ResolvedDeck d = resolve(deck_json, {});
  // The values are positional and all different, so a colour put in the wrong slot shows up. The
  // checks below tie the first to accent1, the sixth to dk1, the two fonts to latin and ea, and
  // the last to the slide master.
  TemplateTheme t{"112233", "445566", "778899",  "AABBCC", "DDEEFF",
                  "010203", "040506", "Georgia", "SimHei", std::string("FAFAFA")};
  auto bytes = write_pptx(d, *d.palette, t);
  ASSERT_TRUE(bytes.has_value());
  std::map<std::string, std::string> parts;
  for (Entry& e : unzip(*bytes)) parts[e.name] = std::move(e.data);
  // With no notes in the deck, the notes master and the second theme must both be left out, and
  // with no cover picture there is no image1.
  EXPECT_FALSE(parts.contains("ppt/notesMasters/notesMaster1.xml"));
  EXPECT_FALSE(parts.contains("ppt/theme/theme2.xml"));
  EXPECT_FALSE(parts.contains("ppt/media/image1.png"));
  const std::string& rels = parts["ppt/_rels/presentation.xml.rels"];
  // Without a notes master the theme is the last relationship, whereas in the mixed deck another
  // one follows it.
  EXPECT_TRUE(rels.ends_with(R"(Target="theme/theme1.xml"/></Relationships>)")) << rels;
  EXPECT_NE(parts["ppt/slideMasters/slideMaster1.xml"].find(R"(<a:srgbClr val="FAFAFA"/>)"),
            std::string::npos);
  const std::string& theme = parts["ppt/theme/theme1.xml"];
  EXPECT_NE(theme.find(R"(<a:accent1><a:srgbClr val="112233"/>)"), std::string::npos);
  EXPECT_NE(theme.find(R"(<a:dk1><a:srgbClr val="010203"/>)"), std::string::npos);
  EXPECT_NE(theme.find(R"(<a:latin typeface="Georgia"/><a:ea typeface="SimHei"/>)"),
            std::string::npos);
  // Slide text names its typeface directly, so the override has to reach the slide parts as well
  // as the theme part.
  EXPECT_NE(parts["ppt/slides/slide2.xml"].find(R"(<a:latin typeface="Georgia"/>)"),
            std::string::npos);
  // The business palette without an override: the reference slot values.
  const ThemeSpec plain = theme_spec(default_palette(), std::nullopt);
  EXPECT_NE(theme_xml(plain).find(R"(<a:accent4><a:srgbClr val="6B7280"/>)"), std::string::npos);
  EXPECT_EQ(plain.lt2, "F1F4F9");
  EXPECT_EQ(plain.accent3, "2B4C7E");
}

}  // namespace
}  // namespace lorvex::chat_pptx
