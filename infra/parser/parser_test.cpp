// Tests of the parser output types and of the plain-text and Markdown parsers.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "infra/parser/parsed_document.h"
#include "infra/parser/text_parser.h"
#include "testing/memory_limit.h"

namespace lorvex::parser {
namespace {

// A refused parse records a failure with its message but does not stop the test; the caller goes
// on with an empty document, and its own checks then fail as well. The result owns its data, so
// the input may be a temporary.
ParsedDocument parse_ok(ParserFn fn, std::string_view name, std::string_view text) {
  auto r = fn(name, as_bytes(text));
  EXPECT_TRUE(r.has_value()) << (r ? "" : fmt_parse_rejection(r.error()));
  return r ? *r : ParsedDocument{};
}

TEST(ParseRejection, TextsAndCodes) {
  struct Case {
    ParseRejection r;
    std::string text;
    std::string code;
  };
  // There is one row for each kind, so a new kind needs a new row. The pairs 61/60 and 4001/4000
  // differ on purpose: swapped count and limit would show in the text.
  const Case cases[] = {
      {ParseRejection::empty(), "empty document content", "PARSER_EMPTY"},
      {ParseRejection::unsupported_format(""),
       "unsupported document format: ", "UNSUPPORTED_FORMAT"},
      {ParseRejection::corrupt("docx", "bad"), "corrupt or invalid docx document: bad",
       "PARSER_CORRUPT"},
      {ParseRejection::archive("zip", "x"), "archive error for zip: x", "PARSER_ARCHIVE"},
      {ParseRejection::encoding("txt", "y"), "encoding error for txt: y", "PARSER_ENCODING"},
      {ParseRejection::resource_limit("input", "z"), "resource limit exceeded for input: z",
       "PARSER_LIMIT"},
      {ParseRejection::table_too_large(),
       "a table in the document exceeds the per-table size limit", "TABLE_TOO_LARGE"},
      {ParseRejection::table_too_many_columns(61, 60),
       "a table in the document has 61 columns, over the limit of 60", "TABLE_TOO_MANY_COLUMNS"},
      {ParseRejection::table_cell_too_long(4001, 4000),
       "a table cell in the document has 4001 characters, over the limit of 4000",
       "TABLE_CELL_TOO_LONG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_parse_rejection(c.r), c.text);
    EXPECT_EQ(parse_rejection_code(c.r.kind), c.code);
  }
}

TEST(ParserHelpers, ImageSignaturesAndMarker) {
  // Taking ints lets character and hexadecimal literals stand side by side in the byte lists
  // below.
  auto sig = [](std::initializer_list<int> v) {
    std::vector<std::uint8_t> b;
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return is_image_signature(b);
  };
  EXPECT_TRUE(sig({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
  EXPECT_FALSE(sig({0xFF, 0xD8, 0xFF}));  // 3 bytes are too short
  EXPECT_TRUE(sig({0xFF, 0xD8, 0xFF, 0xE0}));
  EXPECT_TRUE(sig({'G', 'I', 'F', '8', '9', 'a'}));
  // Only the versions 87a and 89a exist for GIF, so a matching "GIF8" is not enough and the whole
  // signature must be compared.
  EXPECT_FALSE(sig({'G', 'I', 'F', '8', '8', 'a'}));
  // A BMP signature is just the two letters; the zeros are there to reach the minimum of 4 bytes.
  EXPECT_TRUE(sig({'B', 'M', 0, 0}));
  EXPECT_TRUE(sig({0x4D, 0x4D, 0x00, 0x2A}));
  EXPECT_TRUE(sig({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}));
  // WAVE audio shares the RIFF container with WebP, so bytes 8 to 11 have to decide.
  EXPECT_FALSE(sig({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}));
  EXPECT_EQ(prepend_large_table_marker("x"), "<!--wlt:large-->\n\nx");
  EXPECT_EQ(prepend_large_table_marker("").size(), 18u);
}

TEST(ParserHelpers, CompactJsonSortsKeysAndNeverThrows) {
  // The keys are given out of order, so the sorted output below comes from the object type and not
  // from the order of insertion.
  Json j = {{"warnings", Json::array({"a\"b"})}, {"eligibility", "draft"}};
  EXPECT_EQ(compact_json(j), R"({"eligibility":"draft","warnings":["a\"b"]})");
  // The lone byte FF can never occur in UTF-8; it comes out as the three bytes of U+FFFD between
  // the quotes.
  EXPECT_EQ(compact_json(Json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(compact_json(Json()), "null");
}

TEST(Utf8Error, DescribesFirstBadSequence) {
  struct Case {
    std::string bytes;
    std::optional<std::string> description;
  };
  // "Invalid" means a following byte, or the lead byte itself, breaks the sequence; "incomplete"
  // means the text ends inside one that was good so far. The length counts the bytes that were
  // still acceptable, at least one: E4 B8 x gives 2, while ED A0 gives 1 because A0 may not follow
  // ED. The literal with FF FE is split because the letter a would otherwise be read as part of
  // the hexadecimal escape.
  const Case cases[] = {
      {"abc", std::nullopt},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", std::nullopt},
      {"abc\xE9x", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"abc\xE9", "incomplete utf-8 byte sequence from index 3"},
      {"\xFF\xFE"
       "a",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xE4\xB8x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"a\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error_description(c.bytes), c.description) << c.bytes;
}

TEST(FileStemTitle, LastComponentWithoutLastExtension) {
  // Both kinds of slash separate components, and only the last extension goes. A dot at the very
  // start is part of the name, so ".notes" stays whole. Where no usable last component is left, as
  // in "x/.." or "/", the input comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"report.final.txt", "report.final"},
      {".notes", ".notes"},
      {"README", "README"},
      {"C:\\dir\\a.md", "a"},
      {"dir/sub/b.markdown", "b"},
      {"", ""},
      {"x/..", "x/.."},
      {"/", "/"},
  };
  for (const auto& [name, title] : cases) EXPECT_EQ(file_stem_title(name), title) << name;
}

TEST(ParseText, SpansSummaryAndBom) {
  auto doc = parse_ok(parse_text, "dir/notes.txt", "a\r\nb");
  EXPECT_EQ(doc.title, "notes");
  EXPECT_EQ(doc.markdown, "a\r\nb");
  EXPECT_EQ(source_location_json(doc),
            R"([{"end_byte":1,"line":1,"start_byte":0},{"end_byte":4,"line":2,"start_byte":3}])");
  EXPECT_EQ(compact_json(*doc.structure),
            R"({"byte_size":4,"char_count":4,"format":"txt","line_count":2})");
  EXPECT_EQ(compact_json(*doc.outline), "[]");
  EXPECT_FALSE(doc.pending_ocr);

  // A carriage return without a line feed does not end a line, so all three bytes make one span.
  auto lone_cr = parse_ok(parse_text, "a.txt", "a\rb");
  EXPECT_EQ(source_location_json(lone_cr), R"([{"end_byte":3,"line":1,"start_byte":0}])");

  // `byte_size` counts the file as it came, including the 3 bytes of the mark, while the text and
  // its character count leave the mark out.
  auto bom = parse_ok(parse_text, "a.txt", "\xEF\xBB\xBF");
  EXPECT_EQ(bom.markdown, "");
  EXPECT_EQ(compact_json(*bom.structure),
            R"({"byte_size":3,"char_count":0,"format":"txt","line_count":0})");

  // Empty lines count; a final line break adds no line; a BOM shifts nothing but is dropped.
  auto lines = parse_ok(parse_text, "a.txt", "\xEF\xBB\xBFx\n\n\xE4\xB8\xAD\n");
  EXPECT_EQ(lines.markdown, "x\n\n\xE4\xB8\xAD\n");
  // Offsets refer to the stored text after the mark is gone, so x is at 0. The empty second line
  // is the span 2 to 2, and the three-byte character covers 3 to 6.
  EXPECT_EQ(source_location_json(lines),
            R"([{"end_byte":1,"line":1,"start_byte":0},{"end_byte":2,"line":2,"start_byte":2},)"
            R"({"end_byte":6,"line":3,"start_byte":3}])");
  // Characters and line feeds count one each: x, two line feeds, the Chinese character and a last
  // line feed make 5, although the text has 7 bytes.
  EXPECT_EQ((*lines.structure)["char_count"], 5);
}

TEST(ParseText, RejectsInvalidUtf8WithKind) {
  auto r = parse_text("a.txt", as_bytes("abc\xE9z"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_parse_rejection(r.error()),
            "encoding error for txt: invalid UTF-8 sequence: invalid utf-8 sequence of 1 bytes "
            "from index 3");
  // The length 6 is given because the text holds zero bytes; without it the view would end at the
  // first of them.
  auto utf16 = parse_markdown("a.md", as_bytes(std::string_view("\xFF\xFEh\0i\0", 6)));
  ASSERT_FALSE(utf16.has_value());
  EXPECT_EQ(utf16.error().kind, ParseRejectionKind::Encoding);
  EXPECT_EQ(utf16.error().format, "markdown");
  EXPECT_EQ(utf16.error().detail,
            "invalid UTF-8 sequence: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(ParseMarkdown, HeadingsTitleAndFences) {
  const std::string text =
      "intro\n"
      "  ## Second ##\n"
      "#word\n"
      "####### seven\n"
      "#\n"
      "```python\n"
      "# not a heading\n"
      "```\n"
      "# Later\n";
  auto doc = parse_ok(parse_markdown, "x/file.md", text);
  EXPECT_EQ(doc.title, "word");
  // Up to this parser's rules, "#word" is a heading without a space after the mark, indentation is
  // allowed and closing marks stay in the title. Seven marks, a lone "#" and a marked line inside
  // a fence are no headings.
  EXPECT_EQ(compact_json(*doc.outline),
            R"([{"level":2,"line":2,"title":"Second ##"},{"level":1,"line":3,"title":"word"},)"
            R"({"level":1,"line":9,"title":"Later"}])");
  // Every non-empty line gives one block here, the fence lines and their content included, as
  // paragraphs with their own length: "```python" has 9 characters and the line under it 15.
  EXPECT_EQ(source_location_json(doc),
            R"([{"kind":"paragraph","length":5,"line":1},)"
            R"({"kind":"heading","level":2,"line":2,"title":"Second ##"},)"
            R"({"kind":"heading","level":1,"line":3,"title":"word"},)"
            R"({"kind":"paragraph","length":13,"line":4},)"
            R"({"kind":"paragraph","length":1,"line":5},)"
            R"({"kind":"paragraph","length":9,"line":6},)"
            R"({"kind":"paragraph","length":15,"line":7},)"
            R"({"kind":"paragraph","length":3,"line":8},)"
            R"({"kind":"heading","level":1,"line":9,"title":"Later"}])");
  EXPECT_EQ(compact_json(*doc.structure),
            R"({"byte_size":)" + std::to_string(text.size()) +
                R"(,"format":"markdown","heading_count":3,"line_count":9})");
  EXPECT_EQ(doc.markdown, text);

  // Without a level-1 heading the title falls back to the file stem, even though a level-2 heading
  // is there.
  auto no_h1 = parse_ok(parse_markdown, "C:\\notes\\plan.v2.md", "## only\n\nbody");
  EXPECT_EQ(no_h1.title, "plan.v2");
  auto content = parse_ok(parse_markdown, "content.md", "text");
  EXPECT_EQ(content.title, "content");
  // An unclosed fence lasts to the end.
  auto unclosed = parse_ok(parse_markdown, "u.md", "```\n# inside\n");
  EXPECT_EQ(compact_json(*unclosed.outline), "[]");
}

TEST(ParseMarkdown, DataUriImagesBecomeAssets) {
  // "AQID" is bytes 1,2,3; "AQI=" is 1,2; "AQ==" is 1.
  const std::string text =
      "a\n\n\n\n\n\n"
      "![](data:image/jpeg;base64,AQID) ![second](data:image/png;base64,AQ==)\n"
      "![chart](data:image/svg+xml;base64,AQI=)\n"
      "![bad](data:image/png;base64,AQI)\n"
      "![bad2](data:image/png;base64,AR==)\n"
      "![bad3](data:image/png;base64,A=QI)\n"
      "```\n![in](data:image/png;base64,AQID)\n```\n";
  auto doc = parse_ok(parse_markdown, "i.md", text);
  ASSERT_EQ(doc.assets.size(), 2u);
  // Empty alternative text makes the name come from the line number, and filled text such as
  // "chart" is used itself. The ending is .png in both cases, so the real type must be read from
  // `mime`.
  EXPECT_EQ(doc.assets[0].name, "image_line_7.png");
  EXPECT_EQ(doc.assets[0].mime, "image/jpeg");
  EXPECT_EQ(doc.assets[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(compact_json(*doc.assets[0].source_location), R"({"kind":"data_uri","line":7})");
  EXPECT_EQ(doc.assets[1].name, "chart.png");
  EXPECT_EQ(doc.assets[1].mime, "image/svg+xml");
  EXPECT_EQ(doc.assets[1].bytes, (std::vector<std::uint8_t>{1, 2}));
  // The text keeps its data URIs; assets are copied out of it, and images that were passed over
  // leave no warning.
  EXPECT_EQ(doc.markdown, text);
  EXPECT_TRUE(doc.warnings.empty());
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The structure of a document (outline entries, line spans, blocks, assets) is bounded: exactly
// kMaxStructureEntries entries parse, one more is refused with the limit, and the count is taken
// before anything is built.
// The locations are written as JSON text: headings with quotes, backslashes, control and
// non-ASCII characters read back as the titles they are.
TEST(ParseMarkdown, LocationTextReadsBackAsJson) {
  // The title mixes quotes, a backslash, a control byte, a three-byte character and a tab, so both
  // escaping and plain copying are exercised.
  const std::string title = "say \"hi\" \\ to \x01 the \xE4\xB8\xAD tab\there";
  auto doc = parse_ok(parse_markdown, "q.md", "# " + title + "\ntext\n");
  const Json blocks = Json::parse(source_location_json(doc));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]["title"], title);
  EXPECT_EQ(blocks[1], (Json{{"kind", "paragraph"}, {"length", 4}, {"line", 2}}));
  // The text written by the parser must equal, byte for byte, what the JSON library prints for the
  // same data, so key order and escapes have to match `compact_json`.
  EXPECT_EQ(source_location_json(doc), compact_json(blocks));
}

// A file of 262,000 one-line reference definitions (8 MB) once took 20 times its size, most of
// it a tree of one JSON object per line; its locations are now written as text, a few dozen bytes
// a line.
TEST(ParseStructure, LocationsOfManyLinesStayProportional) {
  std::string text;
  char line[64];
  // The count stays just under the limit of 262,144 entries, so the file is parsed and not
  // refused. Each line is 31 bytes long, which fits the buffer easily.
  for (int i = 0; i < 262'000; ++i) {
    const int n = std::snprintf(line, sizeof line, "[l%06d]: http://ex.co/%06d\n", i, i);
    text.append(line, static_cast<std::size_t>(n));
  }
  auto run = testing::run_with_memory_limit(512ull << 20, [&] {
    auto md = parse_markdown("refs.md", as_bytes(text));
    // The result 0 stands for success. The bound of 12 MiB allows about 48 bytes of location text
    // for a line.
    return md && source_location_json(*md).size() < 12u << 20 ? 0 : 1;
  });
  EXPECT_TRUE(run.ok()) << run.describe();
  EXPECT_LT(run.peak_growth_bytes, 6 * text.size()) << run.describe();
}

TEST(ParseStructure, EntryLimitIsExactAndNamesTheFormat) {
  constexpr std::size_t kCap = kMaxStructureEntries;
  // Each line feed ends one empty line, and plain text gives a span to every line, so this makes
  // exactly the permitted number of entries.
  auto spans = parse_text("a.txt", as_bytes(repeat("\n", kCap)));
  ASSERT_TRUE(spans.has_value());
  EXPECT_EQ(Json::parse(source_location_json(*spans)).size(), kCap);

  // The x after the last line feed starts one more line, the first entry past the limit.
  auto over = parse_text("a.txt", as_bytes(repeat("\n", kCap) + "x"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(fmt_parse_rejection(over.error()),
            "resource limit exceeded for txt: document structure has more than 262144 outline and "
            "location entries");

  // A heading is an outline entry and a block, an image line a block and an asset, a fence line
  // a block; empty lines count nothing.
  const std::string headings =
      repeat("#a\n", kCap / 2 - 1) + "![](data:image/png;base64,AQID)\n\n\n```";
  // The headings give 2 x 131,071 = 262,142 entries, the image adds 2 and reaches 262,144, and the
  // fence line is the one too many. If the empty lines counted or a heading counted once, this
  // case would no longer sit at the edge.
  auto md_over = parse_markdown("h.md", as_bytes(headings));
  ASSERT_FALSE(md_over.has_value());
  EXPECT_EQ(md_over.error().kind, ParseRejectionKind::ResourceLimit);
  EXPECT_EQ(md_over.error().format, "markdown");
}

// The files that once took hundreds of times their size: Markdown files made only of "#"
// headings (1 MiB took 266 MB, 63 MiB, just under the input limit, ended the import with
// std::bad_alloc), and files of line feeds alone, which stored one line record per byte. Each
// now parses or is refused within a small multiple of its size.
TEST(ParseStructure, LineBombsStayWithinMemoryBudget) {
  constexpr std::uint64_t kBudget = 512ull << 20;
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{63} << 20}) {
    // At 3 bytes a heading, 1 MiB holds 349,525 of them and so 699,050 entries, which puts even
    // the smaller file well past the limit.
    const std::string headings = repeat("#a\n", size / 3);
    auto run = testing::run_with_memory_limit(kBudget, [&] {
      auto r = parse_markdown("headings.md", as_bytes(headings));
      // Success here means being refused for the right reason; a document that parses counts as a
      // failure.
      return !r && r.error().kind == ParseRejectionKind::ResourceLimit ? 0 : 1;
    });
    EXPECT_TRUE(run.ok()) << size << " bytes: " << run.describe();
    // For the larger size the bound is below the input's own 63 MiB, so a parser that copied the
    // text before counting would already break it.
    EXPECT_LT(run.peak_growth_bytes, 48ull << 20) << size << " bytes: " << run.describe();
  }

  const std::string feeds(16u << 20, '\n');
  auto run = testing::run_with_memory_limit(kBudget, [&] {
    auto md = parse_markdown("feeds.md", as_bytes(feeds));
    // Markdown gives no block to an empty line, so all 16,777,216 lines are counted but the
    // location list stays empty and the file parses.
    if (!md || (*md->structure)["line_count"] != feeds.size() ||
        source_location_json(*md) != "[]") {
      return 1;
    }
    auto txt = parse_text("feeds.txt", as_bytes(feeds));
    // Plain text needs a span for each of the same lines and is therefore refused. The results 1
    // and 2 tell which of the two parsers failed.
    return !txt && txt.error().kind == ParseRejectionKind::ResourceLimit ? 0 : 2;
  });
  EXPECT_TRUE(run.ok()) << run.describe();
  // The bound is six times the 16 MiB input and covers both parses together.
  EXPECT_LT(run.peak_growth_bytes, 96ull << 20) << run.describe();
}

}  // namespace
}  // namespace lorvex::parser
