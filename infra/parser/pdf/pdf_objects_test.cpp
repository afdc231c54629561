// Object scan, scanners, string bodies and stream decoding under the size limits.
#include "infra/parser/pdf/pdf_objects.h"

#include <gtest/gtest.h>

#include <string>

#include "infra/testing/pdf_deflate_fixture.h"

namespace lorvex::parser::pdf {
namespace {

// Four of the five definitions come back: 4294967296 is one more than a 32-bit number can hold, so
// that object is skipped and the scan goes on to 12. Both definitions of 5 stay in the list,
// because duplicates are settled when the map is built and not by the scan.
TEST(PdfObjectScan, FindsObjectsInFileOrder) {
  std::string file =
      "%PDF-1.4\n7 0 obj endobj\n4294967296 0 obj (too big) endobj\n"
      "12 0 obj\n  << /A 1 >>  \nendobj\n5 0 obj (first) endobj 5 0 obj (second) endobj";
  auto objects = collect_pdf_objects(file);
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[0].number, 7u);
  EXPECT_EQ(objects[0].body, "");
  EXPECT_EQ(objects[1].number, 12u);
  EXPECT_EQ(objects[1].body, "<< /A 1 >>");
  EXPECT_EQ(objects[2].body, "(first)");
  PdfObjectMap map = build_pdf_object_map(objects);
  EXPECT_EQ(map.find(5).value(), "(second)");
  // The largest 32-bit number is looked up because a parse that clamped 4294967296 instead of
  // skipping it would have stored the object here.
  EXPECT_FALSE(map.find(4294967295u).has_value());
}

// Object 1 runs to the first "endobj" and takes the text of object 2 with it. The scan resumes
// behind that "endobj", so 3 is the next number found and 2 is never reported.
TEST(PdfObjectScan, BodyEndsAtFirstEndobjAndMatchesDoNotOverlap) {
  std::string file = "1 0 obj (a 2 0 obj (b) endobj 3 0 obj (c) endobj";
  auto objects = collect_pdf_objects(file);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].number, 1u);
  EXPECT_EQ(objects[0].body, "(a 2 0 obj (b)");
  EXPECT_EQ(objects[1].number, 3u);
  // No "endobj" after an object: nothing more is found.
  EXPECT_TRUE(collect_pdf_objects("1 0 obj << >>").empty());
  // The digit run before "obj" is taken whole.
  EXPECT_EQ(collect_pdf_objects("x123 0 obj a endobj").at(0).number, 123u);
}

// The first stream uses CR LF and the second LF alone, and neither break ends up in the data.
// Dictionary text is returned untrimmed, and the inner ">>" of /X must not close the outer
// dictionary, or the second view would stop after "/Y 1".
TEST(PdfStreamScan, FindsDictionaryAndDataOfEachStream) {
  std::string body =
      "<< /Length 3 >>\r\nstream\r\nabc\r\nendstream <</X<</Y 1>>>> stream\nxy\nendstream";
  PdfStreamScanner scanner(body);
  auto first = scanner.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dict, " /Length 3 ");
  EXPECT_EQ(first->data, "abc");
  auto second = scanner.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->dict, "/X<</Y 1>>");
  EXPECT_EQ(second->data, "xy");
  EXPECT_FALSE(scanner.next());
  // "stream" not followed by a line break, and no "endstream": no stream.
  EXPECT_FALSE(first_pdf_stream("<< >> stream abc\nendstream"));
  EXPECT_FALSE(first_pdf_stream("<< >> stream\nabc"));
}

TEST(PdfScanners, NamesAndReferences) {
  auto name = read_pdf_name("/Font<<", 0);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->name, "Font");
  // The end is the offset just past the name, counted with its slash: "/Font" fills 0 to 4, so a
  // caller can go on reading at 5.
  EXPECT_EQ(name->end, 5u);
  EXPECT_FALSE(read_pdf_name("/ x", 0));
  // The "#20" escape is left as written, so names are compared in their raw spelling.
  EXPECT_EQ(read_pdf_name("/A#20B", 0)->name, "A#20B");

  struct Case {
    std::string text;
    std::optional<std::uint32_t> expected;
  };
  // White space before R may be missing, but a letter after it makes another word. The generation
  // number is required, and an object number over 32 bits gives nothing instead of wrapping. The
  // longer key /Parents must not count as /Parent, or that case would give 9.
  const Case cases[] = {
      {"/Parent 3 0 R", 3},
      {"/Parent 3 0R", 3},
      {"/Parent 3 R", std::nullopt},
      {"/Parent /Foo", std::nullopt},
      {"/Other 3 0 R", std::nullopt},
      {"/Parent 3 0 Rx", std::nullopt},
      {"/Parent 4294967296 0 R", std::nullopt},
      {"/Parents 9 0 R /Parent 8 0 R", 8},
      // Only the first occurrence of the key counts.
      {"/Parent /X /Parent 8 0 R", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pdf_ref_after_key(c.text, "Parent"), c.expected) << c.text;
}

TEST(PdfScanners, DictionaryValues) {
  PdfObjectMap map;
  // Object 4 is the only one the map knows, so a reference to 4 can be followed while one to 6
  // leads nowhere.
  map.insert(4, "<< /F9 1 0 R >>");
  // Nested brackets have to be balanced: stopping at the first ">>" would cut the value off inside
  // /F2.
  EXPECT_EQ(pdf_dict_value("/Font << /F1 5 0 R /F2 << /Nested true >> >> /X 1", "Font", map),
            "<< /F1 5 0 R /F2 << /Nested true >> >>");
  // The ">>" within the parentheses is string text and must not close the dictionary.
  EXPECT_EQ(pdf_dict_value("/Font << /F1 (a>>b) 5 0 R >>", "Font", map), "<< /F1 (a>>b) 5 0 R >>");
  EXPECT_EQ(pdf_dict_value("/Font 4 0 R", "Font", map), "<< /F9 1 0 R >>");
  EXPECT_FALSE(pdf_dict_value("/Fonts 4 0 R", "Font", map));
  EXPECT_FALSE(pdf_dict_value("/Font 6 0 R", "Font", map));
  // A dictionary that never closes gives no value, not the part read so far.
  EXPECT_FALSE(pdf_dict_value("/Font << /F1 5 0 R", "Font", map));
  EXPECT_FALSE(pdf_dict_value("/Font 4 0 R", "Font", PdfObjectMap{}));
}

TEST(PdfStrings, LiteralAndHexBodies) {
  // Octal 101 is 65, the letter A, and an escaped backslash yields a single one.
  EXPECT_EQ(unescape_pdf_literal("a\\(b\\)c\\101\\\\"), "a(b)cA\\");
  // An octal escape takes at most three digits, so the 3 remains as text. The expected literal is
  // split because C++ would otherwise read "\x053" as one hex escape.
  EXPECT_EQ(unescape_pdf_literal("\\0053"), std::string("\x05"
                                                        "3"));
  // An escape with no meaning of its own, such as \q, loses its backslash and keeps the letter.
  EXPECT_EQ(unescape_pdf_literal("\\n\\r\\t\\b\\f\\q"), "\n\r\t\b\fq");
  EXPECT_EQ(unescape_pdf_literal("x\\\ny"), "x\ny");
  EXPECT_EQ(unescape_pdf_literal("end\\"), "end\\");
  // Octal 777 is 511, more than a byte holds, and comes out as 0xFF. The digit 8 is not octal, so
  // only its backslash goes.
  EXPECT_EQ(unescape_pdf_literal("\\777\\8"), std::string("\xFF"
                                                          "8"));
  EXPECT_EQ(decode_pdf_hex("48 65 6C 6C 6F"), "Hello");
  // A missing last digit counts as 0, so the lone 4 becomes 0x40, which is "@".
  EXPECT_EQ(decode_pdf_hex("41 42 4"), "AB@");
  EXPECT_FALSE(decode_pdf_hex("4G"));
}

TEST(PdfStreams, FlateOnlyWhenItIsTheSoleFilter) {
  std::uint64_t counter = 0;
  std::string packed = deflate_bytes("hello stream");
  EXPECT_EQ(decode_pdf_stream("/Length 10 /Filter [ /FlateDecode ]", packed, 1, counter),
            "hello stream");
  EXPECT_EQ(decode_pdf_stream("/Filter/FlateDecode", packed, 1, counter), "hello stream");
  // With a second filter, another filter or none at all, the bytes come back as stored and without
  // an error, so a caller can't tell from success alone that the data was decoded.
  for (const char* dict : {"/Filter [/FlateDecode /ASCII85Decode]", "/Filter /LZWDecode", ""}) {
    EXPECT_EQ(decode_pdf_stream(dict, packed, 1, counter), packed) << dict;
  }
  // The counter grows by the size of the result, not of the input: two inflated results of 12
  // bytes make 24, and three stored ones add the packed size each.
  EXPECT_EQ(counter, 24u + 3 * packed.size());
}

TEST(PdfStreams, CorruptFlateIsRejectedWithTheObjectNumber) {
  std::uint64_t counter = 0;
  // The low four bits of "n" are 14, while a zlib header needs 8 there for deflate, so this input
  // fails at its first byte.
  auto r = decode_pdf_stream("/Filter /FlateDecode", "not zlib at all", 42, counter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ParseRejectionKind::Corrupt);
  EXPECT_EQ(r.error().format, "pdf");
  EXPECT_TRUE(
      r.error().detail.starts_with("failed to decompress FlateDecode stream in object 42: "))
      << r.error().detail;
}

TEST(PdfStreams, PerStreamLimits) {
  std::uint64_t counter = 0;
  // The limit is inclusive: exactly 8388608 bytes pass, and one more byte is refused below.
  std::string exact = deflate_bytes(std::string(kMaxStreamBytes, 'a'));
  auto ok = decode_pdf_stream("/Filter /FlateDecode", exact, 3, counter);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kMaxStreamBytes);

  counter = 0;
  std::string over = deflate_bytes(std::string(kMaxStreamBytes + 1, 'a'));
  auto big = decode_pdf_stream("/Filter /FlateDecode", over, 3, counter);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ParseRejectionKind::ResourceLimit);
  EXPECT_EQ(big.error().detail,
            "decompressed PDF stream in object 3 exceeds maximum allowable limit (8388608 bytes)");

  // Data that isn't inflated has the same limit but its own message, which says "raw" in place of
  // "decompressed".
  auto raw = decode_pdf_stream("", std::string(kMaxStreamBytes + 1, 'b'), 9, counter);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().detail, "raw PDF stream in object 9 exceeds limit (8388608 bytes)");
}

TEST(PdfStreams, DocumentLimitCountsEveryStream) {
  std::uint64_t counter = 0;
  std::string packed = deflate_bytes(std::string(kMaxStreamBytes, 'z'));
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(decode_pdf_stream("/Filter /FlateDecode", packed, 1, counter));
  EXPECT_EQ(counter, 4 * kMaxStreamBytes);
  // Four streams of 8388608 bytes fill the document limit of 33554432 exactly, so a single further
  // byte is enough to cross it.
  auto r = decode_pdf_stream("", "x", 2, counter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail,
            "aggregate decompressed PDF streams (33554433 bytes) exceed limit (33554432 bytes)");
  // The rejected byte stays counted, so the total remains over the limit after the failure.
  EXPECT_EQ(counter, 33554433u);
}

TEST(PdfKeywords, PatternTests) {
  EXPECT_TRUE(has_page_type("<< /Type /Page /Parent 2 0 R >>"));
  EXPECT_TRUE(has_page_type("/Type/Page>>"));
  EXPECT_FALSE(has_page_type("/Type /Pages"));
  EXPECT_FALSE(has_page_type("/Type /Page\xC3\xA9"));  // a letter continues the word
  EXPECT_TRUE(has_page_type("/Type\xC2\xA0/Page"));    // Unicode white space
  EXPECT_TRUE(has_type0_subtype("/Subtype /Type0 /X"));
  // The pattern needs one more character after Type0 that doesn't continue the word, here ">". The
  // /Identity-H pattern differs and also matches at the very end of the text.
  EXPECT_TRUE(has_type0_subtype("/Subtype/Type0>>"));
  EXPECT_FALSE(has_type0_subtype("/Subtype /Type0X"));
  EXPECT_FALSE(has_type0_subtype("/Subtype /Type0"));  // nothing after it
  EXPECT_TRUE(has_identity_h("/Encoding /Identity-H"));
  EXPECT_FALSE(has_identity_h("/Encoding /Identity-Hx"));
  EXPECT_EQ(find_title_literal("/Title (Quarterly Report)"), "Quarterly Report");
  // The byte 0xFF cannot occur in UTF-8, so this title is passed over and the search goes on to
  // the next one.
  EXPECT_EQ(find_title_literal("/Title (bad\xFF) /Title (good)"), "good");
  EXPECT_EQ(find_title_literal("/Title (two\nlines) /Title (next)"), "next");
  EXPECT_EQ(find_title_literal("/Title (a\n/Title (b)"), "b");
  // The attempt at "a" fails at the line break, and the search then retries from the /Title inside
  // it instead of skipping that text. The one at "b" meets the same break, which leaves "c".
  EXPECT_EQ(find_title_literal("/Title (a /Title (b\n) /Title (c)"), "c");
}

}  // namespace
}  // namespace lorvex::parser::pdf

namespace lorvex::parser::pdf {
namespace {

// An object stream holding `members` (number, body), in the form writers give it.
std::string object_stream(const std::vector<std::pair<int, std::string>>& members,
                          const std::string& extra = "") {
  std::string header, data;
  for (const auto& [number, body] : members) {
    // The offset must be taken before the body is appended, as it counts from the start of the
    // data, where /First points. Members 2 and 1 of the next test give "2 0 1 22 ": the first body
    // has 21 characters plus its line break.
    header += std::to_string(number) + " " + std::to_string(data.size()) + " ";
    data += body + "\n";
  }
  // Header and bodies are packed together, so /First is an offset into the inflated bytes, while
  // /Length counts the packed ones.
  std::string packed = deflate_bytes(header + data);
  return "<< /Type /ObjStm /N " + std::to_string(members.size()) + " /First " +
         std::to_string(header.size()) + " /Filter /FlateDecode /Length " +
         std::to_string(packed.size()) + extra + " >>\nstream\n" + packed + "\nendstream";
}

TEST(PdfObjectStreams, MembersFollowTheirStreamAndLaterDefinitionsWin) {
  // Numbers 1 and 2 are each defined twice, once plainly and once in the stream, with the stream
  // after the plain 1 but before the plain 2. That lets one file show both directions of
  // precedence.
  const std::string file = "%PDF-1.5\n1 0 obj (top) endobj\n9 0 obj\n" +
                           object_stream({{2, "<< /Title (Inside) >>"}, {1, "(compressed)"}}) +
                           "\nendobj\n2 0 obj (updated) endobj\n";
  std::uint64_t counter = 0;
  auto scan = scan_pdf_file_objects(file, false, counter);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->objects.size(), 5u);
  EXPECT_EQ(scan->objects[1].number, 9u);
  EXPECT_EQ(scan->objects[2].number, 2u);
  EXPECT_EQ(scan->objects[2].body, "<< /Title (Inside) >>");
  EXPECT_EQ(scan->objects[3].body, "(compressed)");
  EXPECT_TRUE(scan->containers.contains(9));
  EXPECT_GT(counter, 0u);  // the decoded stream counts against the document limit
  PdfObjectMap map = build_pdf_object_map(scan->objects);
  EXPECT_EQ(map.find(1).value(), "(compressed)");  // the stream comes after the plain object
  EXPECT_EQ(map.find(2).value(), "(updated)");     // the incremental update comes after both

  // Encrypted files keep their object streams shut.
  std::uint64_t none = 0;
  auto shut = scan_pdf_file_objects(file, true, none);
  ASSERT_TRUE(shut);
  EXPECT_EQ(shut->objects.size(), 3u);
  // An untouched counter shows that the stream was not even decoded.
  EXPECT_EQ(none, 0u);
}

TEST(PdfObjectStreams, DamagedHeadersLoseOnlyWhatTheyBreak) {
  struct Case {
    std::string dict_and_data;  // everything between "obj" and "endobj"
    std::size_t members;
  };
  // No /Filter is given, so the data is read as stored and the offsets can be checked by eye.
  auto raw = [](const std::string& dict, const std::string& data) {
    return "<< /Type /ObjStm " + dict + " /Length " + std::to_string(data.size()) +
           " >>\nstream\n" + data + "\nendstream";
  };
  // In the intact case the header "3 0 4 4 " is 8 characters long, and "(b)" starts 4 characters
  // after "(a)". A bad offset or number costs only its own pair, but at "x" the reader loses its
  // place, so the later pair is lost too.
  const Case cases[] = {
      {raw("/N 2 /First 8", "3 0 4 4 (a) (b)"), 2},
      {raw("/N 2 /First 8", "3 0 4 99 (a) (b)"), 1},           // an offset past the data
      {raw("/N 5 /First 8", "3 0 4 4 (a) (b)"), 2},            // fewer pairs than announced
      {raw("/N 2 /First 999", "3 0 4 4 (a) (b)"), 0},          // /First past the data
      {raw("/N 2", "3 0 4 4 (a) (b)"), 0},                     // no /First
      {raw("/N 2 /First 8", "3 x 4 4 (a) (b)"), 0},            // the header stops at "x"
      {raw("/N 2 /First 17", "9999999999 0 4 4 (a) (b)"), 1},  // a number over 32 bits
  };
  for (const Case& c : cases) {
    std::string file = "%PDF-1.5\n1 0 obj\n" + c.dict_and_data + "\nendobj\n";
    std::uint64_t counter = 0;
    auto scan = scan_pdf_file_objects(file, false, counter);
    ASSERT_TRUE(scan) << c.dict_and_data;
    // The added 1 is the object stream itself, which stays in the list even when none of its
    // members can be read.
    EXPECT_EQ(scan->objects.size(), 1 + c.members) << c.dict_and_data;
  }
}

TEST(PdfObjectStreams, PngPredictorsAreUndone) {
  // Two rows of three bytes: Up on the second row adds the first one.
  auto rows = undo_png_predictor(std::string("\x00\x01\x02\x03\x02\x01\x01\x01", 8), 1, 8, 3);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, std::string("\x01\x02\x03\x02\x03\x04", 6));
  // Sub, Average and Paeth on a two-component row.
  auto mixed = undo_png_predictor(std::string("\x01\x05\x06\x01\x01", 5), 2, 8, 2);
  ASSERT_TRUE(mixed);
  // Filter 1 adds the byte one whole pixel back, two bytes here: 1 + 5 = 6 and 1 + 6 = 7.
  EXPECT_EQ(*mixed, std::string("\x05\x06\x06\x07", 4));
  // The explicit length is needed because the data starts with a zero byte, where a plain C string
  // would end. In the second row Paeth picks the byte above both times: 1 + 10 = 11, then 2 + 20 =
  // 22, as the estimate 11 + 20 - 10 = 21 is nearest to 20.
  auto paeth = undo_png_predictor(std::string("\x00\x0a\x14\x04\x01\x02", 6), 1, 8, 2);
  ASSERT_TRUE(paeth);
  EXPECT_EQ(*paeth, std::string("\x0a\x14\x0b\x16", 4));
  EXPECT_FALSE(undo_png_predictor(std::string("\x07\x00", 2), 1, 8, 1));  // unknown filter
  EXPECT_FALSE(undo_png_predictor("ab", 0, 8, 1));
  EXPECT_FALSE(undo_png_predictor("ab", 1, 3, 1));

  // An object stream stored with a predictor is read through it.
  std::string header = "4 0 ";
  std::string plain = header + "(x)";
  std::string filtered;
  // With /Columns 1 each byte is a row of its own behind a filter byte of 0, which means
  // unchanged. The 7 bytes become 14, and /First 4 fits only once the filter bytes are gone.
  // /Predictor 12 doesn't fix the filter, since each row names its own.
  for (char c : plain) {
    filtered.push_back('\0');
    filtered.push_back(c);
  }
  std::string packed = deflate_bytes(filtered);
  std::string file =
      "%PDF-1.5\n1 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode "
      "/DecodeParms << /Predictor 12 /Columns 1 >> /Length " +
      std::to_string(packed.size()) + " >>\nstream\n" + packed + "\nendstream\nendobj\n";
  std::uint64_t counter = 0;
  auto scan = scan_pdf_file_objects(file, false, counter);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->objects.size(), 2u);
  EXPECT_EQ(scan->objects[1].body, "(x)");
}

TEST(PdfStreamScan, DirectLengthFindsDataWithoutALineBreakBeforeEndstream) {
  struct Case {
    std::string body;
    std::optional<std::string> data;
  };
  // The length 13 covers "a", the line break and "endstream b". Length 1 ends before "bc" and not
  // at an "endstream", so it is ignored. Length 99 runs past the body, and with no line break
  // before "endstream" the fallback finds nothing either.
  const Case cases[] = {
      {"<< /Length 3 >>\nstream\nabcendstream", "abc"},
      {"<< /Length 3 >>\nstream\nabc\r\nendstream", "abc"},
      // Data holding "\nendstream" is taken whole by its length.
      {"<< /Length 13 >>\nstream\na\nendstream b\nendstream", "a\nendstream b"},
      // A wrong or indirect length falls back to the line-break rule.
      {"<< /Length 1 >>\nstream\nabc\nendstream", "abc"},
      {"<< /Length 3 0 R >>\nstream\nabc\nendstream", "abc"},
      {"<< /Length 99 >>\nstream\nabcendstream", std::nullopt},
  };
  for (const Case& c : cases) {
    auto stream = first_pdf_stream(c.body);
    // This has to stop the test on a mismatch, because the next line reads the expected data
    // whenever a stream was found.
    ASSERT_EQ(stream.has_value(), c.data.has_value()) << c.body;
    if (stream) EXPECT_EQ(stream->data, *c.data) << c.body;
  }
}

// Damaged member headers only lose members, but data that fails to inflate rejects the whole scan,
// so not even object 1 is returned.
TEST(PdfObjectStreams, ObjectStreamThatDoesNotInflateIsACorruptDocument) {
  std::string file =
      "%PDF-1.5\n1 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode /Length 6 >>\n"
      "stream\n\x26\x15\x1d\x8b\xa1\x2c\nendstream\nendobj\n";
  std::uint64_t counter = 0;
  auto scan = scan_pdf_file_objects(file, false, counter);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().kind, ParseRejectionKind::Corrupt);
}

}  // namespace
}  // namespace lorvex::parser::pdf
