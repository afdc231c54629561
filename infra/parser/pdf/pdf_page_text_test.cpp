// Page text of files written the way current tools write them (object streams, cross-reference
// streams with predictors, incremental updates, font encodings, CID fonts), and of real PDFs from
// Debian documentation packages compared with pdftotext.
#include "infra/parser/pdf/pdf_page_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "infra/parser/pdf/pdf_parser.h"
#include "infra/testing/generated_pdf_fixture.h"
#include "infra/testing/pdf_deflate_fixture.h"
#include "testing/real_pdfs.h"
#include "testing/temp_dir.h"

namespace lorvex::parser::pdf {
namespace {

std::string flate_stream(const std::string& dict, const std::string& data) {
  std::string packed = deflate_bytes(data);
  return fmt::format("<< {} /Filter /FlateDecode /Length {} >>\nstream\n{}\nendstream", dict,
                     packed.size(), packed);
}

// One revision of a file: plain objects, objects packed into one object stream, and a
// cross-reference stream (fields 1 4 2, PNG Up predictor) that may point back to the previous
// revision.
class Revision {
 public:
  explicit Revision(std::string& out) : out_(out) {}
  void plain(int number, const std::string& body) {
    entries_[number] = {1, static_cast<std::uint32_t>(out_.size()), 0};
    out_ += fmt::format("{} 0 obj\n{}\nendobj\n", number, body);
  }
  void packed(int number, const std::string& body) { packed_.emplace_back(number, body); }
  // Writes the object stream (when anything was packed) and the cross-reference stream, whose
  // trailer names `info` (when given) as the information dictionary; returns the latter's offset.
  std::size_t close(int objstm, int xref, int size, int root, std::optional<std::size_t> prev,
                    std::optional<int> info = std::nullopt) {
    if (!packed_.empty()) {
      std::string header, data;
      for (std::size_t i = 0; i < packed_.size(); ++i) {
        header += fmt::format("{} {} ", packed_[i].first, data.size());
        data += packed_[i].second + "\n";
        entries_[packed_[i].first] = {2, static_cast<std::uint32_t>(objstm),
                                      static_cast<std::uint16_t>(i)};
      }
      plain(objstm, flate_stream(
                        fmt::format("/Type /ObjStm /N {} /First {}", packed_.size(), header.size()),
                        header + data));
    }
    const std::size_t offset = out_.size();
    entries_[xref] = {1, static_cast<std::uint32_t>(offset), 0};
    std::string index, rows, previous(7, '\0');
    for (const auto& [number, e] : entries_) {
      index += fmt::format("{} 1 ", number);
      const unsigned char row[7] = {
          static_cast<unsigned char>(e.type),         static_cast<unsigned char>(e.field2 >> 24),
          static_cast<unsigned char>(e.field2 >> 16), static_cast<unsigned char>(e.field2 >> 8),
          static_cast<unsigned char>(e.field2),       static_cast<unsigned char>(e.field3 >> 8),
          static_cast<unsigned char>(e.field3)};
      rows.push_back('\x02');  // Up
      for (int i = 0; i < 7; ++i) {
        rows.push_back(static_cast<char>(row[i] - static_cast<unsigned char>(previous[i])));
        previous[i] = static_cast<char>(row[i]);
      }
    }
    std::string dict = fmt::format(
        "/Type /XRef /Size {} /Root {} 0 R{} /W [1 4 2] /Index [{}] "
        "/DecodeParms << /Predictor 12 /Columns 7 >>{}",
        size, root, info ? fmt::format(" /Info {} 0 R", *info) : "", index,
        prev ? fmt::format(" /Prev {}", *prev) : "");
    out_ += fmt::format("{} 0 obj\n{}\nendobj\nstartxref\n{}\n%%EOF\n", xref,
                        flate_stream(dict, rows), offset);
    return offset;
  }

 private:
  struct Entry {
    int type;
    std::uint32_t field2;
    std::uint16_t field3;
  };
  std::string& out_;
  std::map<int, Entry> entries_;
  std::vector<std::pair<int, std::string>> packed_;
};

ParseResult parse(const std::string& bytes) { return parse_pdf("doc.pdf", as_bytes(bytes)); }

// A Helvetica whose codes 1 to 5 name the glyphs fi, fl, ffi, quoteright and uni4E2D.
constexpr const char* kNamedGlyphFont =
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Type /Encoding "
    "/BaseEncoding /WinAnsiEncoding /Differences [1 /fi /fl /ffi /quoteright /uni4E2D] >> >>";

TEST(PdfPageText, ObjectStreamsCrossReferenceStreamsAndAnIncrementalUpdate) {
  std::string file = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  Revision first(file);
  first.packed(1, "<< /Type /Catalog /Pages 2 0 R >>");
  first.packed(2, "<< /Type /Pages /Kids [3 0 R 7 0 R 8 0 R] /Count 3 >>");
  first.packed(3,
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
               "/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>");
  first.packed(4, kNamedGlyphFont);
  first.packed(6, "<< /Title (Streams Manual) >>");
  first.packed(7, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  first.packed(8,
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
               "/Resources << /Font << /F1 4 0 R >> >> /Contents 11 0 R >>");
  first.plain(5, flate_stream("", "BT /F1 12 Tf 72 700 Td (Old words) Tj ET"));
  first.plain(11, flate_stream("", "BT /F1 12 Tf 72 700 Td (Third page) Tj ET"));
  const std::size_t prev = first.close(9, 10, 12, 1, std::nullopt, 6);

  // The update replaces page 1's content; its stream has no line break before "endstream".
  Revision second(file);
  const std::string content =
      "BT /F1 12 Tf 72 700 Td (\001le de\001nitions Uni\001ed e\003cient don\004t \005) Tj "
      "0 -20 Td [(check)-333(the)-333(pkix.asn)] TJ 104 0 Td (\001le) Tj "
      "-104 -20 Td [(co)-20(de)] TJ ET";
  second.plain(5, fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  second.close(12, 13, 14, 1, prev, 6);

  auto r = parse(file);
  ASSERT_TRUE(r) << fmt_parse_rejection(r.error());
  EXPECT_FALSE(r->pending_ocr);
  EXPECT_EQ(r->title, "Streams Manual");
  // Ligatures and glyph names through /Differences, word spaces from a TJ offset and from a text
  // move past the end of the last word, none from a small kerning offset; the updated content
  // only, and the sections under the pages' own numbers (page 2 is blank).
  const std::string& md = r->markdown;
  EXPECT_TRUE(md.starts_with("## Page 1\n\nfile definitions Unified efficient don\u2019t \u4E2D\n"))
      << md;
  EXPECT_NE(md.find("\ncheck the pkix.asn file\n"), std::string::npos) << md;
  EXPECT_NE(md.find("\ncode\n"), std::string::npos) << md;
  EXPECT_TRUE(md.ends_with("\n\n## Page 3\n\nThird page\n\n")) << md;
  EXPECT_EQ(md.find("Old words"), std::string::npos);
  EXPECT_EQ(r->structure->at("page_count"), 3);
  EXPECT_EQ(*r->outline, Json::parse(R"([{"level":2,"page":1,"title":"Page 1"},
                                        {"level":2,"page":3,"title":"Page 3"}])"));
  EXPECT_EQ(r->source_location->at(1).at("page"), 3);
}

// One page showing `shown` in font F1 (object 4, with descendant 5 and optional ToUnicode 6).
constexpr const char* kSongDescriptor =
    " /FontDescriptor << /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox "
    "[0 -200 1000 900] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 880 /StemV 93 >>";
std::string cid_file(const std::string& font, const std::string& descendant,
                     const std::string& to_unicode, const std::string& shown) {
  std::string file = "%PDF-1.7\n";
  Revision only(file);
  only.plain(1, "<< /Type /Catalog /Pages 2 0 R >>");
  only.plain(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  only.plain(3,
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
             "/Resources << /Font << /F1 4 0 R >> >> /Contents 7 0 R >>");
  only.plain(4, font);
  only.plain(5, "<< " + descendant + kSongDescriptor + " >>");
  if (!to_unicode.empty()) only.plain(6, flate_stream("", to_unicode));
  only.plain(7, flate_stream("", "BT /F1 12 Tf 72 700 Td " + shown + " Tj ET"));
  only.close(8, 9, 10, 1, std::nullopt);
  return file;
}

TEST(PdfPageText, CidFontsWithAndWithoutToUnicode) {
  const std::string identity_cid =
      "/Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo "
      "<< /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 1000";
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "2 beginbfchar <0001> <4E2D> <0002> <6587> endbfchar\nendcmap end end";
  auto mapped =
      parse(cid_file("<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /Identity-H "
                     "/DescendantFonts [5 0 R] /ToUnicode 6 0 R >>",
                     identity_cid, cmap, "<00010002>"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->markdown, "## Page 1\n\n\u4E2D\u6587\n\n");

  // No ToUnicode, but a known collection: the codes go through the collection's Unicode map.
  auto collection = parse(
      cid_file("<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H "
               "/DescendantFonts [5 0 R] >>",
               "/Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo "
               "<< /Registry (Adobe) /Ordering (GB1) /Supplement 2 >> /DW 1000",
               "", "<4E2D6587>"));
  ASSERT_TRUE(collection);
  EXPECT_EQ(collection->markdown, "## Page 1\n\n\u4E2D\u6587\n\n");

  // Neither: the glyphs have no Unicode value, and the file waits for recognition.
  auto unknown =
      parse(cid_file("<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /Identity-H "
                     "/DescendantFonts [5 0 R] >>",
                     identity_cid, "", "<00010002>"));
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->pending_ocr);
  EXPECT_EQ(unknown->structure->at("has_text"), true);
}

TEST(PdfPageText, CjkFilesReadOnManyThreadsAtOnce) {
  // Every thread's first CJK file links MuPDF's built-in CMaps; all must see them whole.
  const std::string file = testing::read_file(testing::source_dir() / "testdata/pdf/cjk_gb1.pdf");
  std::vector<std::string> texts(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&, i] { texts[i] = PdfPageTextReader::open(file).page_text(0); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& text : texts) EXPECT_EQ(text, "\u4E2D\u6587\u6587\u672C\u6D4B\u8BD5");
}

TEST(PdfPageText, EncryptedWithTheEmptyPasswordIsRead) {
  auto r =
      parse(testing::read_file(testing::source_dir() / "testdata/pdf/encrypted_empty_user.pdf"));
  ASSERT_TRUE(r) << fmt_parse_rejection(r.error());
  EXPECT_FALSE(r->pending_ocr);
  EXPECT_TRUE(r->markdown.starts_with("## Page 1\n\nHello World\n")) << r->markdown;
}

TEST(PdfPageText, ReaderStates) {
  auto locked = PdfPageTextReader::open(
      testing::read_file(testing::source_dir() / "testdata/pdf/encrypted_password.pdf"));
  EXPECT_EQ(locked.state(), PdfPageTextReader::State::NeedsPassword);
  EXPECT_TRUE(locked.encrypted());
  EXPECT_EQ(locked.page_text(0), "");
  auto none = PdfPageTextReader::open("%PDF-1.4\n1 0 obj << >> endobj\n%%EOF");
  EXPECT_EQ(none.state(), PdfPageTextReader::State::Unavailable);
  EXPECT_EQ(none.page_count(), 0u);
  const std::string two_pages =
      testing::read_file(testing::source_dir() / "testdata/pdf/text_two_pages.pdf");
  auto open = PdfPageTextReader::open(two_pages);
  ASSERT_EQ(open.state(), PdfPageTextReader::State::Open);
  EXPECT_FALSE(open.encrypted());
  EXPECT_EQ(open.page_count(), 2u);
  EXPECT_EQ(open.page_text(1), "Page two has text too\nand a closing line");
  EXPECT_EQ(open.page_text(2), "");
}

// ---- Files rewritten by qpdf ----

// A document's Markdown with its page headings moved on by `offset` pages.
std::string pages_moved_on(const std::string& markdown, std::uint64_t offset) {
  std::string out;
  std::istringstream in(markdown);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kHeading = "## Page ";
    if (line.starts_with(kHeading) && line.size() > kHeading.size() &&
        line.find_first_not_of("0123456789", kHeading.size()) == std::string::npos) {
      line = std::string(kHeading) +
             std::to_string(std::stoull(line.substr(kHeading.size())) + offset);
    }
    out += line;
    out += '\n';
  }
  if (!markdown.ends_with('\n')) out.pop_back();
  return out;
}

// Editing and merging tools write a file again with its objects packed into object streams
// behind a cross-reference stream: each page must read as it read in the original, and a merge
// as its parts one after the other.
TEST(PdfPageText, FilesRewrittenWithObjectStreamsReadAsTheirOriginals) {
  std::vector<std::filesystem::path> originals{testing::source_dir() /
                                               "testdata/pdf/real_shared_mime_info.pdf"};
  // A reference card in three columns and a CJK manual, when the real set can be had.
  if (auto files = testing::real_pdfs(testing::source_dir())) {
    for (const testing::RealPdf& f : *files) {
      if (f.name == "pari-refcard.pdf" || f.name == "maint-guide.zh-cn.pdf")
        originals.push_back(f.path);
    }
    ASSERT_EQ(originals.size(), 3u);
  } else {
    RecordProperty("real_pdfs", files.error());
  }
  testing::TempDir dir;
  auto read_back = [](const std::filesystem::path& path) {
    const std::string bytes = testing::read_file(path);
    // What qpdf wrote is what the case is about.
    EXPECT_NE(bytes.find("/ObjStm"), std::string::npos) << path;
    EXPECT_NE(bytes.find("/XRef"), std::string::npos) << path;
    return parse_pdf(path.filename().string(), as_bytes(bytes));
  };
  std::vector<ParsedDocument> parsed;
  for (const std::filesystem::path& original : originals) {
    SCOPED_TRACE(original.filename().string());
    auto before = parse_pdf(original.filename().string(), as_bytes(testing::read_file(original)));
    ASSERT_TRUE(before) << fmt_parse_rejection(before.error());
    ASSERT_FALSE(before->pending_ocr);
    const std::filesystem::path packed = dir / ("packed-" + original.filename().string());
    auto written =
        testing::run_qpdf({"--object-streams=generate", original.string(), packed.string()});
    ASSERT_TRUE(written) << written.error();
    auto after = read_back(packed);
    ASSERT_TRUE(after) << fmt_parse_rejection(after.error());
    EXPECT_FALSE(after->pending_ocr) << "a rewritten file with text was judged scanned";
    EXPECT_EQ(after->markdown, before->markdown);
    EXPECT_EQ(after->structure->at("page_count"), before->structure->at("page_count"));
    parsed.push_back(std::move(*before));
  }
  // Every original merged into one file, in order.
  std::vector<std::string> merge{"--empty", "--pages"};
  for (const std::filesystem::path& original : originals) merge.push_back(original.string());
  const std::filesystem::path merged = dir / "merged.pdf";
  merge.insert(merge.end(), {"--", merged.string(), "--object-streams=generate"});
  auto written = testing::run_qpdf(merge);
  ASSERT_TRUE(written) << written.error();
  std::string expected;
  std::uint64_t pages = 0;
  for (const ParsedDocument& doc : parsed) {
    expected += pages_moved_on(doc.markdown, pages);
    pages += doc.structure->at("page_count").get<std::uint64_t>();
  }
  auto together = read_back(merged);
  ASSERT_TRUE(together) << fmt_parse_rejection(together.error());
  EXPECT_FALSE(together->pending_ocr) << "a merged file with text was judged scanned";
  EXPECT_EQ(together->structure->at("page_count"), pages);
  EXPECT_EQ(together->markdown, expected);
}

// ---- Real PDFs from Debian documentation packages, against pdftotext ----

std::vector<std::string> real_pdf_names() {
  std::vector<std::string> names;
  std::ifstream in(testing::source_dir() / "testdata/pdf/real_pdfs.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string package, path, name;
    if (fields >> package >> path >> name) names.push_back(name);
  }
  names.push_back("real_shared_mime_info.pdf");
  return names;
}

class RealPdf : public ::testing::TestWithParam<std::string> {};

TEST_P(RealPdf, TextMatchesPdftotext) {
  auto files = testing::real_pdfs(testing::source_dir());
  if (!files) GTEST_SKIP() << files.error();
  const testing::RealPdf* pdf = nullptr;
  for (const testing::RealPdf& f : *files) {
    if (f.name == GetParam()) pdf = &f;
  }
  ASSERT_NE(pdf, nullptr) << GetParam() << " is not in the fetched set";
  auto reference = testing::pdftotext_text(pdf->path);
  ASSERT_TRUE(reference) << reference.error();
  const std::string bytes = testing::read_file(pdf->path);
  auto r = parse_pdf(pdf->name, as_bytes(bytes));
  ASSERT_TRUE(r) << fmt_parse_rejection(r.error());
  // A long file's pages are read by several readers at once: the same document as one reader's.
  if (PdfPageTextReader::open(bytes).page_count() >= 64) {
    PdfReadLimits alone;
    alone.page_readers = 1;
    EXPECT_EQ(first_difference(parse_pdf(pdf->name, as_bytes(bytes), alone), r), "");
  }
  if (!testing::has_visible_text(*reference)) return;  // nothing to compare with
  EXPECT_FALSE(r->pending_ocr) << "a file with text was judged scanned";
  // Every piece of pdftotext's text is there; the order of table cells, columns and numbered
  // listing lines may differ, so the n-grams are taken within pdftotext's lines.
  // The page headings are ours; pdftotext parts its pages by white space only.
  const std::string text = testing::without_page_headings(r->markdown);
  const double within = testing::char_ngram_recall(*reference, text, 6, testing::Across::None);
  EXPECT_GE(within, 0.95);
  // Across its lines the order counts too: prose follows the same order, tables and listings
  // less so, but never far off.
  const double across = testing::char_ngram_recall(*reference, text);
  EXPECT_GE(across, 0.70);
  RecordProperty("recall_within_lines", std::to_string(within));
  RecordProperty("recall_across_lines", std::to_string(across));
}

INSTANTIATE_TEST_SUITE_P(DebianDocumentation, RealPdf, ::testing::ValuesIn(real_pdf_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name.push_back(std::isalnum(c) ? c : '_');
                           return name;
                         });

}  // namespace
}  // namespace lorvex::parser::pdf
