// Object scan, scanners, string bodies and stream decoding under the size limits.
#include "infra/parser/pdf/pdf_objects.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace lorvex::parser::pdf {
namespace {

std::string deflate_bytes(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  out.resize(size);
  return out;
}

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
  EXPECT_FALSE(map.find(4294967295u).has_value());
}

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
  EXPECT_EQ(name->end, 5u);
  EXPECT_FALSE(read_pdf_name("/ x", 0));
  EXPECT_EQ(read_pdf_name("/A#20B", 0)->name, "A#20B");

  struct Case {
    std::string text;
    std::optional<std::uint32_t> expected;
  };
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
  map.insert(4, "<< /F9 1 0 R >>");
  EXPECT_EQ(pdf_dict_value("/Font << /F1 5 0 R /F2 << /Nested true >> >> /X 1", "Font", map),
            "<< /F1 5 0 R /F2 << /Nested true >> >>");
  EXPECT_EQ(pdf_dict_value("/Font << /F1 (a>>b) 5 0 R >>", "Font", map), "<< /F1 (a>>b) 5 0 R >>");
  EXPECT_EQ(pdf_dict_value("/Font 4 0 R", "Font", map), "<< /F9 1 0 R >>");
  EXPECT_FALSE(pdf_dict_value("/Fonts 4 0 R", "Font", map));
  EXPECT_FALSE(pdf_dict_value("/Font 6 0 R", "Font", map));
  EXPECT_FALSE(pdf_dict_value("/Font << /F1 5 0 R", "Font", map));
  EXPECT_FALSE(pdf_dict_value("/Font 4 0 R", "Font", PdfObjectMap{}));
}

TEST(PdfStrings, LiteralAndHexBodies) {
  EXPECT_EQ(unescape_pdf_literal("a\\(b\\)c\\101\\\\"), "a(b)cA\\");
  EXPECT_EQ(unescape_pdf_literal("\\0053"), std::string("\x05"
                                                        "3"));
  EXPECT_EQ(unescape_pdf_literal("\\n\\r\\t\\b\\f\\q"), "\n\r\t\b\fq");
  EXPECT_EQ(unescape_pdf_literal("x\\\ny"), "x\ny");
  EXPECT_EQ(unescape_pdf_literal("end\\"), "end\\");
  EXPECT_EQ(unescape_pdf_literal("\\777\\8"), std::string("\xFF"
                                                          "8"));
  EXPECT_EQ(decode_pdf_hex("48 65 6C 6C 6F"), "Hello");
  EXPECT_EQ(decode_pdf_hex("41 42 4"), "AB@");
  EXPECT_FALSE(decode_pdf_hex("4G"));
}

TEST(PdfStreams, FlateOnlyWhenItIsTheSoleFilter) {
  std::uint64_t counter = 0;
  std::string packed = deflate_bytes("hello stream");
  EXPECT_EQ(decode_pdf_stream("/Length 10 /Filter [ /FlateDecode ]", packed, 1, counter),
            "hello stream");
  EXPECT_EQ(decode_pdf_stream("/Filter/FlateDecode", packed, 1, counter), "hello stream");
  for (const char* dict : {"/Filter [/FlateDecode /ASCII85Decode]", "/Filter /LZWDecode", ""}) {
    EXPECT_EQ(decode_pdf_stream(dict, packed, 1, counter), packed) << dict;
  }
  EXPECT_EQ(counter, 24u + 3 * packed.size());
}

TEST(PdfStreams, CorruptFlateIsRejectedWithTheObjectNumber) {
  std::uint64_t counter = 0;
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
  auto r = decode_pdf_stream("", "x", 2, counter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail,
            "aggregate decompressed PDF streams (33554433 bytes) exceed limit (33554432 bytes)");
  EXPECT_EQ(counter, 33554433u);
}

TEST(PdfKeywords, PatternTests) {
  EXPECT_TRUE(has_page_type("<< /Type /Page /Parent 2 0 R >>"));
  EXPECT_TRUE(has_page_type("/Type/Page>>"));
  EXPECT_FALSE(has_page_type("/Type /Pages"));
  EXPECT_FALSE(has_page_type("/Type /Page\xC3\xA9"));  // a letter continues the word
  EXPECT_TRUE(has_page_type("/Type\xC2\xA0/Page"));    // Unicode white space
  EXPECT_TRUE(has_type0_subtype("/Subtype /Type0 /X"));
  EXPECT_TRUE(has_type0_subtype("/Subtype/Type0>>"));
  EXPECT_FALSE(has_type0_subtype("/Subtype /Type0X"));
  EXPECT_FALSE(has_type0_subtype("/Subtype /Type0"));  // nothing after it
  EXPECT_TRUE(has_identity_h("/Encoding /Identity-H"));
  EXPECT_FALSE(has_identity_h("/Encoding /Identity-Hx"));
  EXPECT_EQ(find_title_literal("/Title (Quarterly Report)"), "Quarterly Report");
  EXPECT_EQ(find_title_literal("/Title (bad\xFF) /Title (good)"), "good");
  EXPECT_EQ(find_title_literal("/Title (two\nlines) /Title (next)"), "next");
  EXPECT_EQ(find_title_literal("/Title (a\n/Title (b)"), "b");
  EXPECT_EQ(find_title_literal("/Title (a /Title (b\n) /Title (c)"), "c");
}

}  // namespace
}  // namespace lorvex::parser::pdf
