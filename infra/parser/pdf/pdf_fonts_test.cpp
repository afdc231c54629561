// ToUnicode CMaps, per-page font maps, string decoding, line ends and the text judgement.
#include "infra/parser/pdf/pdf_fonts.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace lorvex::parser::pdf {
namespace {

// Three bytes, the UTF-8 form of U+FFFD. The size of expected text therefore grows by three for
// each undecodable code.
const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PdfCmap, SingleCodesAndCodeSpace) {
  // Only <41> is mapped, though the code space covers every one-byte value. The "B" below is a
  // valid code without an entry and has to come out as one replacement character instead of being
  // dropped.
  ToUnicodeMap map = parse_to_unicode_cmap(
      "1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar <41> <0048> endbfchar");
  EXPECT_EQ(map.code_length, 1);
  PdfFontDecoder d = PdfFontDecoder::mapped(std::make_shared<ToUnicodeMap>(map));
  EXPECT_EQ(decode_pdf_text_string("AB", &d).text, "H" + kFffd);
}

TEST(PdfCmap, Ranges) {
  // No code space range is given here, yet sources written with four digits have to give a code
  // length of two bytes.
  ToUnicodeMap map = parse_to_unicode_cmap("beginbfrange <0010> <0012> <0041> endbfrange");
  EXPECT_EQ(map.code_length, 2);
  EXPECT_EQ(map.entries.at(0x10), "A");
  EXPECT_EQ(map.entries.at(0x12), "C");
  EXPECT_EQ(map.entries.size(), 3u);

  // The range spans three codes but the array holds two destinations, so 0x10 and 0x11 get entries
  // and 0x12 stays unmapped.
  ToUnicodeMap array =
      parse_to_unicode_cmap("beginbfrange <0010> <0012> [<0058> <0059>] endbfrange");
  EXPECT_EQ(array.entries.size(), 2u);
  EXPECT_EQ(array.entries.at(0x11), "Y");

  // Nine codes start at FFFE: 0x01 takes FFFE, 0x02 takes FFFF, and the range stops there because
  // the next unit would not fit in 16 bits.
  ToUnicodeMap edge = parse_to_unicode_cmap("beginbfrange <01> <09> <FFFE> endbfrange");
  EXPECT_EQ(edge.entries.size(), 2u);

  // A surrogate pair destination is one character; the range steps its low unit.
  ToUnicodeMap pair = parse_to_unicode_cmap("beginbfrange <0001> <0002> <D83DDE00> endbfrange");
  // D83D DE00 is U+1F600. The second code raises DE00 to DE01, which gives U+1F601.
  EXPECT_EQ(pair.entries.at(1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(pair.entries.at(2), "\xF0\x9F\x98\x81");

  // A second token that is not hexadecimal ends the whole section.
  ToUnicodeMap broken = parse_to_unicode_cmap("beginbfrange <01> 5 <41> <02> <02> <42> endbfrange");
  // The well-formed triple <02> <02> <42> after the bad token is lost too, hence no entries at
  // all.
  EXPECT_TRUE(broken.entries.empty());
  // A huge range is bounded by the step limit.
  ToUnicodeMap huge = parse_to_unicode_cmap("beginbfrange <00000000> <FFFFFFFF> <0000> endbfrange");
  // Destination units 0000 to FFFF also number 65,536, so the step limit and the end of the unit
  // range fall on the same code.
  EXPECT_EQ(huge.entries.size(), 65536u);
}

TEST(PdfCmap, DroppedAndRepeatedEntries) {
  ToUnicodeMap map = parse_to_unicode_cmap(
      "beginbfchar <0102030405> <41> <20> <0042> <20> <0043> <21> <D800> endbfchar");
  EXPECT_EQ(map.entries.size(), 2u);       // the five-byte source was skipped
  EXPECT_EQ(map.entries.at(0x20), "B");    // first mapping wins
  EXPECT_EQ(map.entries.at(0x21), kFffd);  // lone surrogate
  EXPECT_EQ(map.code_length, 1);
}

TEST(PdfTextDecode, DecodersAndBounds) {
  auto map = std::make_shared<ToUnicodeMap>();
  map->code_length = 2;
  map->entries[0x0041] = "A";
  PdfFontDecoder mapped = PdfFontDecoder::mapped(map);
  // The length is passed explicitly because the literal starts with a zero byte, at which a plain
  // C string would end. Bytes 00 41 form one code; the last 00 is half a code and still yields a
  // replacement character.
  auto three = decode_pdf_text_string(std::string("\x00\x41\x00", 3), &mapped);
  EXPECT_EQ(three.text, "A" + kFffd);
  // The flag tells which kind of decoder was used, not whether replacement characters appeared.
  EXPECT_FALSE(three.unmapped);

  PdfFontDecoder unmapped = PdfFontDecoder::unmapped(2);
  EXPECT_EQ(decode_pdf_text_string("abcd", &unmapped).text, kFffd + kFffd);
  // A half code counts as a whole one, so one byte at width two still leaves a visible mark.
  EXPECT_EQ(decode_pdf_text_string("a", &unmapped).text, kFffd);
  auto empty = decode_pdf_text_string("", &unmapped);
  EXPECT_EQ(empty.text, "");
  // Even an empty string reports its unmapped font, so a caller can notice such a font without any
  // output.
  EXPECT_TRUE(empty.unmapped);
  // 100,000 bytes at width two are 50,000 codes; the output is cut at 4,096 characters.
  EXPECT_EQ(decode_pdf_text_string(std::string(100000, 'x'), &unmapped).text, repeat(kFffd, 4096));

  // With no decoder the bytes are read as UTF-8: the valid pair C3 A9 survives and the stray FF is
  // replaced.
  auto plain = decode_pdf_text_string("caf\xC3\xA9\xFF", nullptr);
  EXPECT_EQ(plain.text, "caf\xC3\xA9" + kFffd);
  EXPECT_FALSE(plain.unmapped);
}

TEST(PdfTextDecode, OutputOfOneStringIsBounded) {
  auto map = std::make_shared<ToUnicodeMap>();
  map->code_length = 1;
  // byte_table is left empty in this hand-built map, so the one-byte decode has to find its text
  // in entries.
  map->entries['a'] = std::string(1000, 'w');
  PdfFontDecoder d = PdfFontDecoder::mapped(map);
  auto out = decode_pdf_text_string(std::string(20000, 'a'), &d);
  // 8,388 codes give 8,388,000 bytes, still under the limit, so one more is appended whole: 8,389
  // times 1,000. The limit is tested between codes and does not cut a destination in the middle.
  EXPECT_EQ(out.text.size(), 8389000u);  // stops after the code that passes 8,388,607 bytes
}

TEST(PdfTextLines, EndLine) {
  struct Case {
    std::string in, out;
  };
  // Only line feeds are trimmed, so a carriage return stays in front of the added one. A buffer of
  // nothing but line feeds becomes empty, which keeps blank lines from piling up.
  for (const Case& c :
       {Case{"abc\n\n\n", "abc\n"}, Case{"\n\n", ""}, Case{"", ""}, Case{"x\r", "x\r\n"}}) {
    std::string buffer = c.in;
    end_pdf_line(buffer);
    EXPECT_EQ(buffer, c.out);
  }
}

TEST(PdfTextQuality, Classification) {
  std::string letters(100, 'a');
  struct Case {
    std::string text;
    PdfTextQuality quality;
  };
  // Five bad characters in 105 are about 4.8 percent and six in 106 about 5.7, so the first two
  // cases stand on either side of one in twenty. Punctuation alone fails for want of a letter or
  // digit, and the ideographic space U+3000 counts as white space.
  const Case cases[] = {
      {letters + repeat(kFffd, 5), PdfTextQuality::Usable},
      {letters + repeat(kFffd, 6), PdfTextQuality::Unreadable},
      {"12345 678", PdfTextQuality::Usable},
      {"!!! ??? ...", PdfTextQuality::Unreadable},
      {" \n\t\xE3\x80\x80", PdfTextQuality::Empty},
      {"中文", PdfTextQuality::Usable},
      {"abc\x01", PdfTextQuality::Unreadable},
      {"abcdefghijklmnopqrstu\xC2\x85", PdfTextQuality::Usable},  // U+0085 is white space
  };
  for (const Case& c : cases) EXPECT_EQ(classify_pdf_text(c.text), c.quality) << c.text;
}

std::string deflate_text(const std::string& data) {
  // compressBound gives room for the worst case; compress2 then writes the real length back into
  // size, and the resize drops the unused tail.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
  out.resize(size);
  return out;
}

TEST(PdfFontMaps, BuiltPerPageAndIndexedByContentStream) {
  const std::string cmap =
      "1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar <41> <0048> endbfchar";
  // /Length 9 does not lead to "endstream", so the scanner has to fall back to searching for the
  // keyword. The counter check below shows that the whole CMap was still read.
  const std::string file =
      "1 0 obj << /Type /Pages /Resources << /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R "
      "/F4 7 0 R >> >> >> endobj\n"
      "2 0 obj << /Type /Page /Parent 1 0 R /Contents [10 0 R 11 0 R] >> endobj\n"
      "3 0 obj << /Type /Font /Subtype /Type0 /Encoding /Identity-H >> endobj\n"
      "4 0 obj << /Type /Font /Subtype /Type1 >> endobj\n"
      "5 0 obj << /Type /Font /Subtype /Type0 /ToUnicode 6 0 R >> endobj\n"
      "6 0 obj << /Length 9 >>\nstream\n" +
      cmap +
      "\nendstream endobj\n"
      "7 0 obj << /Type /Font /Subtype /TrueType /ToUnicode 6 0 R >> endobj\n"
      "8 0 obj << /Type /Page /Resources << /Font << /G1 7 0 R >> >> /Contents 12 0 R >> endobj\n"
      "9 0 obj << /Type /Page /Parent 1 0 R /Contents 13 0 R >> endobj\n";
  auto objects = collect_pdf_objects(file);
  PdfObjectMap map = build_pdf_object_map(objects);
  std::uint64_t counter = 0;
  auto index = build_pdf_font_maps(objects, map, counter);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->cmap_objects, std::unordered_set<std::uint32_t>{6});
  EXPECT_EQ(counter, cmap.size());  // the shared CMap was decoded once
  ASSERT_TRUE(index->by_content_stream.contains(10));
  // These are shared pointers, so equality means one and the same map object, not two maps with
  // equal contents.
  EXPECT_EQ(index->by_content_stream.at(10), index->by_content_stream.at(11));
  const PdfFontMap& fonts = *index->by_content_stream.at(10);
  // Type0 without ToUnicode: unmapped, two-byte codes.
  EXPECT_EQ(fonts.at("F1").kind, PdfFontDecoder::Kind::Unmapped);
  EXPECT_EQ(fonts.at("F1").width, 2);
  // A simple font without ToUnicode has no entry.
  EXPECT_FALSE(fonts.contains("F2"));
  // A Type0 font with a one-byte map reads it with two-byte codes.
  EXPECT_EQ(fonts.at("F3").map->code_length, 2);
  // F3 and F4 name the same CMap but need different code lengths, so widening it for F3 must not
  // alter the map that F4 reads.
  EXPECT_EQ(fonts.at("F4").map->code_length, 1);
  EXPECT_EQ(decode_pdf_text_string("A", &fonts.at("F4")).text, "H");
  EXPECT_TRUE(index->by_content_stream.at(12)->contains("G1"));
  // A second page under the same parent shares the parent's font map.
  EXPECT_EQ(index->by_content_stream.at(13), index->by_content_stream.at(10));
}

TEST(PdfFontMaps, ResourceWalkStopsAfterThirtyTwoDictionaries) {
  // Page -> 40 ancestors in a chain, resources only at the top: out of reach.
  std::string file = "1 0 obj << /Type /Page /Parent 2 0 R /Contents 99 0 R >> endobj\n";
  for (int i = 2; i <= 41; ++i) {
    file += std::to_string(i) + " 0 obj << /Type /Pages /Parent " + std::to_string(i + 1) +
            " 0 R >> endobj\n";
  }
  file +=
      "42 0 obj << /Resources << /Font << /F1 43 0 R >> >> >> endobj\n"
      "43 0 obj << /Subtype /Type0 >> endobj\n"
      // A parent cycle ends too.
      "50 0 obj << /Type /Page /Parent 51 0 R /Contents 98 0 R >> endobj\n"
      "51 0 obj << /Parent 50 0 R >> endobj\n";
  auto objects = collect_pdf_objects(file);
  std::uint64_t counter = 0;
  auto index = build_pdf_font_maps(objects, build_pdf_object_map(objects), counter);
  ASSERT_TRUE(index);
  // A page whose walk finds no resources gets no index entry, not an empty font map.
  EXPECT_TRUE(index->by_content_stream.empty());
}

TEST(PdfFontMaps, BrokenToUnicodeStreamRejectsTheDocument) {
  // Object 4 is named by /Contents but not defined in this file or the next one; the index needs
  // only its number.
  const std::string file =
      "1 0 obj << /Type /Page /Resources << /Font << /F1 2 0 R >> >> /Contents 4 0 R >> endobj\n"
      "2 0 obj << /Subtype /Type0 /ToUnicode 3 0 R >> endobj\n"
      "3 0 obj << /Filter /FlateDecode >>\nstream\ngarbage\nendstream endobj\n";
  auto objects = collect_pdf_objects(file);
  std::uint64_t counter = 0;
  auto index = build_pdf_font_maps(objects, build_pdf_object_map(objects), counter);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().kind, ParseRejectionKind::Corrupt);
  // Only the start of the message is compared, since the reason reported by the decompressor
  // follows it.
  EXPECT_TRUE(
      index.error().detail.starts_with("failed to decompress FlateDecode stream in object 3"));

  // Compressed CMaps decode like any stream.
  const std::string good =
      "1 0 obj << /Type /Page /Resources << /Font << /F1 2 0 R >> >> /Contents 4 0 R >> endobj\n"
      "2 0 obj << /Subtype /Type0 /ToUnicode 3 0 R >> endobj\n"
      "3 0 obj << /Filter /FlateDecode >>\nstream\n" +
      deflate_text("beginbfchar <0001> <4E2D> endbfchar") + "\nendstream endobj\n";
  objects = collect_pdf_objects(good);
  counter = 0;
  index = build_pdf_font_maps(objects, build_pdf_object_map(objects), counter);
  ASSERT_TRUE(index);
  EXPECT_EQ(
      decode_pdf_text_string(std::string("\x00\x01", 2), &index->by_content_stream.at(4)->at("F1"))
          .text,
      "中");
}

}  // namespace
}  // namespace lorvex::parser::pdf
