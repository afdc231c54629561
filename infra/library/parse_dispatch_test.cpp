// Tests of the parse dispatch: limits, parser choice by extension and content, fact spans, the
// large-table marker, the Markdown cut and the table limits.
#include "infra/library/parse_dispatch.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace lorvex::library {
namespace {

using parser::as_bytes;
using parser::Json;
using parser::ParsedDocument;
using parser::ParseRejectionKind;
using parser::ParseResult;

// Tag picks an entry of kNames, and each instantiation is a separate function with its own
// address. That is needed because the registry stores plain function pointers, which cannot carry
// a captured name. The "format" value in the result then tells a test which parser the dispatch
// chose.
template <int Tag>
ParseResult fake_parser(std::string_view, std::span<const std::uint8_t>) {
  static constexpr const char* kNames[] = {"pdf", "docx", "pptx", "xlsx", "image"};
  ParsedDocument doc;
  doc.markdown = std::string("parsed by ") + kNames[Tag];
  // "factSpans" starts as a string, so a test can tell that the dispatch overwrote it with its own
  // array.
  doc.structure = Json{{"format", kNames[Tag]}, {"factSpans", "stale"}};
  return doc;
}

// Installs stand-in parsers for the formats whose real parsers live in other modules.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_format_parser(DocumentFormat::Pdf, &fake_parser<0>);
    register_format_parser(DocumentFormat::Docx, &fake_parser<1>);
    register_format_parser(DocumentFormat::Pptx, &fake_parser<2>);
    register_format_parser(DocumentFormat::Xlsx, &fake_parser<3>);
    register_format_parser(DocumentFormat::Image, &fake_parser<4>);
  }
  // Storing null makes format_parser return nothing, which the dispatch reports as an unsupported
  // format. Txt and Markdown are left alone: their parsers are seeded only once, so clearing them
  // would break later tests in the same process.
  void TearDown() override {
    for (auto f : {DocumentFormat::Pdf, DocumentFormat::Docx, DocumentFormat::Pptx,
                   DocumentFormat::Xlsx, DocumentFormat::Image}) {
      register_format_parser(f, nullptr);
    }
  }
};

// Builds a real archive on disk and returns its bytes. Only the entry names matter to the package
// detection, so each entry holds a single byte.
std::string make_zip(const std::vector<std::string>& names) {
  testing::TempDir dir;
  const auto path = dir / "t.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& n : names) {
    // The final 0 tells libzip not to free the buffer, which is a string literal. Once
    // zip_file_add succeeds, the archive owns the source.
    zip_source_t* s = zip_source_buffer(z, "x", 1, 0);
    zip_file_add(z, n.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  // libzip writes the archive out on close, so the file can only be read back after this call, and
  // before dir goes out of scope.
  zip_close(z);
  return testing::read_file(path);
}

// Turns success and rejection alike into one string, so a table of cases can compare both kinds of
// outcome in the same column.
std::string format_of(const ParseResult& r) {
  if (!r) return "rejected: " + parser::fmt_parse_rejection(r.error());
  return (*r->structure)["format"].get<std::string>();
}

TEST_F(DispatchTest, InputSizeLimits) {
  auto empty = parse_document("a.txt", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ParseRejectionKind::Empty);

  // The limit is inclusive: 67108864 bytes still parse, and the single byte added below is refused
  // before a parser is called.
  std::string max(kMaxInputBytes, 'a');
  EXPECT_TRUE(parse_document("a.txt", as_bytes(max)).has_value());
  max.push_back('a');
  auto over = parse_document("a.txt", as_bytes(max));
  ASSERT_FALSE(over);
  EXPECT_EQ(parser::fmt_parse_rejection(over.error()),
            "resource limit exceeded for input: input size (67108865 bytes) exceeds maximum "
            "allowable limit (67108864 bytes)");
}

TEST_F(DispatchTest, ChoosesParserByExtensionThenContent) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // Holds both word/ and xl/ entries. The detection tests word first, then ppt, then xl, so this
  // package counts as docx whatever the order of its entries.
  const std::string word = make_zip({"[Content_Types].xml", "word/document.xml", "xl/x.xml"});
  const std::string sheet = make_zip({"xl/workbook.xml"});
  const std::string slides = make_zip({"ppt/p.xml", "xl/workbook.xml"});
  // Folder prefixes are compared with case, unlike file extensions, so "Word/" matches no package.
  const std::string capital = make_zip({"Word/document.xml"});
  const std::string images = make_zip({"images/a.png"});
  std::vector<std::string> many;
  // 1001 entries is one over kMaxZipEntries. The count is checked before the names are looked at,
  // so these names matching no Office folder plays no part in the rejection.
  for (int i = 0; i < 1001; ++i) many.push_back("f" + std::to_string(i));
  const std::string too_many = make_zip(many);
  const Case cases[] = {
      {"REPORT.TXT", "hello", "txt"},
      {"notes.Md", "# hi", "markdown"},
      {"x.markdown", "hi", "markdown"},
      {"report", "%PDF-1.7 ...", "pdf"},
      {"report.docx", "%PDF-1.7", "docx"},  // the extension decides alone
      {"report.bin", word, "docx"},
      {"noext", slides, "pptx"},
      {"noext", sheet, "xlsx"},
      {"noext", capital, "rejected: unsupported document format: noext"},
      {"archive.zip", images, "rejected: unsupported document format: archive.zip"},
      {"big", too_many,
       "rejected: resource limit exceeded for zip: ZIP archive contains 1001 entries, exceeding "
       "limit (1000)"},
      {"img", std::string("\xFF\xD8\xFF\xE0", 4), "image"},
      {"img", std::string("\xFF\xD8\xFF", 3), "rejected: unsupported document format: img"},
      {"%PDF", "%PDF", "rejected: unsupported document format: %PDF"},
      {".md", "text", "rejected: unsupported document format: .md"},
      {"dir/..", "text", "rejected: unsupported document format: dir/.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_of(parse_document(c.name, as_bytes(c.bytes))), c.expected) << c.name;
  }
  // The four signature bytes are enough to route the input to the ZIP detection, where opening the
  // archive fails. The result is an archive rejection rather than an unsupported format.
  auto broken = parse_document("x", as_bytes(std::string("PK\x03\x04garbage", 11)));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ParseRejectionKind::Archive);
  EXPECT_EQ(broken.error().format, "zip");
}

TEST_F(DispatchTest, UnregisteredFormatIsUnsupported) {
  register_format_parser(DocumentFormat::Pdf, nullptr);
  EXPECT_FALSE(parser_for_file_name("a.pdf").has_value());
  // The known extension settles the format before the content is looked at, so the PDF header does
  // not rescue a file whose parser is missing.
  EXPECT_EQ(format_of(parse_document("a.pdf", as_bytes("%PDF-1.7"))),
            "rejected: unsupported document format: a.pdf");
  EXPECT_TRUE(parser_for_file_name("a.TXT").has_value());
  EXPECT_FALSE(parser_for_file_name("a.zip").has_value());
}

TEST_F(DispatchTest, FactSpansAndLargeTableMarker) {
  auto r =
      parse_document("f.md", as_bytes("Paid $ 12.50 on 2024-05-01 for 《书名》 [x](http://a/99)"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r->structure)["factSpanParser"], "markdown-exact-spans-v1");
  const Json& spans = (*r->structure)["factSpans"];
  ASSERT_EQ(spans.size(), 3u);  // link targets are no inline text
  // Offsets count bytes, not characters: the title 《书名》 is four characters but twelve bytes in
  // UTF-8. Cutting the Markdown by them must give back the recorded text exactly.
  for (const auto& s : spans) {
    const auto start = s["startByte"].get<std::size_t>();
    const auto end = s["endByte"].get<std::size_t>();
    EXPECT_EQ(r->markdown.substr(start, end - start), s["text"].get<std::string>());
  }
  EXPECT_EQ(spans[0]["text"], "$ 12.50");
  EXPECT_EQ(spans[1]["text"], "2024-05-01");
  EXPECT_EQ(spans[2]["text"], "《书名》");

  // A document without facts still carries the key, as an empty array, so readers need not handle
  // its absence.
  auto none = parse_document("n.txt", as_bytes("no numbers here"));
  ASSERT_TRUE(none);
  EXPECT_EQ(parser::compact_json((*none->structure)["factSpans"]), "[]");

  auto sheet = parse_document("s.xlsx", as_bytes("x"));
  ASSERT_TRUE(sheet);
  // The marker is added because the structure says "xlsx". It goes in before the spans are
  // extracted, which keeps their offsets valid for the final text.
  EXPECT_EQ(sheet->markdown, "<!--wlt:large-->\n\nparsed by xlsx");
  // The parser's own "factSpans" value is replaced; offsets count the marker.
  ASSERT_TRUE((*sheet->structure)["factSpans"].is_array());
}

TEST(MarkdownCut, KeepsTextIndexable) {
  std::string exact(kMaxMarkdownBytes, 'a');
  EXPECT_FALSE(cut_markdown(exact));
  EXPECT_EQ(exact.size(), kMaxMarkdownBytes);

  // The byte before the limit is no line feed, so the cut keeps kMaxMarkdownBytes - 1 bytes and
  // appends one, ending exactly at the limit.
  std::string over(kMaxMarkdownBytes + 1, 'a');
  EXPECT_TRUE(cut_markdown(over));
  EXPECT_EQ(over.size(), kMaxMarkdownBytes);
  EXPECT_EQ(over.back(), '\n');

  // A line feed already at the limit is kept as the last byte.
  std::string lf(kMaxMarkdownBytes - 1, 'a');
  lf += "\nbbb";
  EXPECT_TRUE(cut_markdown(lf));
  EXPECT_EQ(lf.size(), kMaxMarkdownBytes);

  // A three-byte character straddling the limit is dropped whole.
  std::string cjk(kMaxMarkdownBytes - 2, 'a');
  // The character fills the bytes from kMaxMarkdownBytes - 2 up to and including
  // kMaxMarkdownBytes. Rounding down to a boundary therefore keeps kMaxMarkdownBytes - 2 bytes,
  // and the added line feed makes the length one less than the limit.
  cjk += "\xE4\xB8\xAD";
  EXPECT_TRUE(cut_markdown(cjk));
  EXPECT_EQ(cjk.size(), kMaxMarkdownBytes - 1);
  EXPECT_EQ(cjk.substr(cjk.size() - 2), "a\n");
}

TEST_F(DispatchTest, TruncationWarningAndSpansInsideKeptText) {
  // The space sits at kMaxMarkdownBytes - 3, so "12345" starts before the cut and ends after it.
  // The margin read past the cut lets the extractor see where the number really ends, and the span
  // is dropped instead of being kept in a shortened form.
  std::string text(kMaxMarkdownBytes - 3, 'a');
  text += " 12345 67890";  // the second number lies past the cut
  auto r = parse_document("big.md", as_bytes(text));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warnings, std::vector<std::string>{"SOURCE_TRUNCATED"});
  EXPECT_LE(r->markdown.size(), kMaxMarkdownBytes);
  for (const auto& s : (*r->structure)["factSpans"]) {
    EXPECT_LE(s["endByte"].get<std::size_t>(), r->markdown.size());
  }
}

// Spans come from the kept text: a fact that ends where the cut puts its line feed is not kept
// with a text the stored Markdown no longer holds, and every span's text is the stored bytes.
TEST_F(DispatchTest, FactSpansMatchTheKeptText) {
  std::string text(kMaxMarkdownBytes - 4, 'a');
  text += " 123 4567";  // "123" ends at the limit; the cut replaces its "3" by a line feed
  auto r = parse_document("edge.md", as_bytes(text));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->markdown.size(), kMaxMarkdownBytes);
  EXPECT_EQ(r->markdown.substr(r->markdown.size() - 4), " 12\n");
  for (const auto& s : (*r->structure)["factSpans"]) {
    const auto start = s["startByte"].get<std::size_t>();
    const auto end = s["endByte"].get<std::size_t>();
    ASSERT_LE(end, r->markdown.size());
    EXPECT_EQ(r->markdown.substr(start, end - start), s["text"].get<std::string>());
  }
  // "123" ends at kMaxMarkdownBytes, but only kMaxMarkdownBytes - 1 bytes of the source text are
  // kept. Spans are measured against that smaller figure; measured against the final size, which
  // includes the line feed, "123" would wrongly pass.
  EXPECT_TRUE((*r->structure)["factSpans"].empty());
}

// More fact spans than the limit refuse the document before their records are built.
TEST_F(DispatchTest, FactSpanLimit) {
  std::string numbers;
  numbers.reserve(3 * (kMaxFactSpans + 1));
  // The loop bound is inclusive, giving 1048577 numbers, one over the limit. At three bytes each
  // the text is 3145731 bytes, well under the Markdown limit, so no cut reduces the count first.
  for (std::size_t i = 0; i <= kMaxFactSpans; ++i) numbers += "11 ";
  auto r = parse_document("numbers.txt", as_bytes(numbers));
  ASSERT_FALSE(r);
  EXPECT_EQ(parser::fmt_parse_rejection(r.error()),
            "resource limit exceeded for evidence: more than 1048576 fact spans");
}

// A parser that runs out of memory fails its own document with a resource limit; the dispatch
// goes on serving the next one.
TEST_F(DispatchTest, OutOfMemoryFailsOnlyThatDocument) {
  register_format_parser(DocumentFormat::Image,
                         [](std::string_view, std::span<const std::uint8_t>) -> ParseResult {
                           throw std::bad_alloc();
                         });
  auto r = parse_document("a.png", as_bytes("\x89PNG\r\n\x1a\n...."));
  ASSERT_FALSE(r);
  EXPECT_EQ(parser::fmt_parse_rejection(r.error()),
            "resource limit exceeded for input: not enough memory to parse the document");
  register_format_parser(DocumentFormat::Pdf,
                         [](std::string_view, std::span<const std::uint8_t>) -> ParseResult {
                           std::vector<int> v;
                           // Asking for more than max_size() throws before any allocation is
                           // tried. std::length_error does not derive from std::bad_alloc, so the
                           // dispatch needs its separate handler for it.
                           v.reserve(v.max_size() + 1);  // std::length_error
                           return ParsedDocument{};
                         });
  auto len = parse_document("a.pdf", as_bytes("%PDF-1.7"));
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().kind, ParseRejectionKind::ResourceLimit);
  EXPECT_TRUE(parse_document("next.md", as_bytes("# still fine")).has_value());
}

TEST_F(DispatchTest, TableLimits) {
  // Builds a header, a separator and one data row, each with cols cells. The separator row is what
  // makes the lines a table.
  auto table = [](int cols, const std::string& cell) {
    std::string head = "|", sep = "|", row = "|";
    for (int i = 0; i < cols; ++i) {
      head += "h|";
      sep += "-|";
      row += cell + "|";
    }
    return head + "\n" + sep + "\n" + row + "\n";
  };
  EXPECT_TRUE(parse_document("t.md", as_bytes(table(60, "x"))).has_value());
  auto wide = parse_document("t.md", as_bytes(table(61, "x")));
  ASSERT_FALSE(wide);
  EXPECT_EQ(parser::fmt_parse_rejection(wide.error()),
            "a table in the document has 61 columns, over the limit of 60");

  std::string chinese;
  // 4001 characters take 12003 bytes, yet the reported length is 4001, because cells are measured
  // in characters. Two such cells stay far below the table byte limit, so the cell length is what
  // refuses the document.
  for (int i = 0; i < 4001; ++i) chinese += "中";
  auto long_cell = parse_document("t.md", as_bytes(table(2, chinese)));
  ASSERT_FALSE(long_cell);
  EXPECT_EQ(long_cell.error(), parser::ParseRejection::table_cell_too_long(4001, 4000));

  std::string big = "|a|b|\n|-|-|\n";
  while (big.size() <= kMaxTableBytes) big += "|" + std::string(100, 'x') + "|y|\n";
  // Two columns and cells of 100 characters pass the other table limits, and the text is too short
  // for the Markdown cut, so only the byte extent of the table can refuse it.
  auto large = parse_document("t.md", as_bytes(big));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, ParseRejectionKind::TableTooLarge);

  // Pipes inside a code fence, or without a separator row, are no table.
  std::string fenced = "```\n" + table(61, "x") + "```\n";
  // With 61 columns this would be refused if the fenced lines were read as a table, so acceptance
  // shows that they are not.
  EXPECT_TRUE(parse_document("t.md", as_bytes(fenced)).has_value());
  EXPECT_TRUE(parse_document("t.txt", as_bytes(std::string(70, '|'))).has_value());
}

}  // namespace
}  // namespace lorvex::library
