// Shared text rules: stems, counts, strict number readings, cell references and slide keys.
#include "infra/parser/office/office_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lorvex::parser::office {
namespace {

TEST(OfficeText, FileStem) {
  // The rows cover both separators in one path, a name with two dots cut at the last, and the
  // names that must not be cut: a leading dot, "..", no dot at all and no final component.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Report.final.docx", "Report.final"},
      {".docx", ".docx"},
      {"a/b\\Q3 review.pptx", "Q3 review"},
      {"README", "README"},
      {"dir/", "dir/"},
      {"", ""},
      {"x/..", ".."},
      {"budget 2024.xlsx", "budget 2024"},
  };
  for (auto [name, stem] : cases) EXPECT_EQ(file_stem_text(name), stem) << name;
}

TEST(OfficeText, CountsAndTrims) {
  // U+3000 is a three-byte white-space character, so it must be neither counted nor split into
  // bytes.
  EXPECT_EQ(count_visible_chars(" a\u3000b\tc\n"), 3u);
  EXPECT_EQ(count_visible_chars("\xE4\xB8\xAD\xE6\x96\x87"), 2u);
  // The indentation after the breaks and the final line feed both stay, since only leading CR and
  // LF are removed.
  EXPECT_EQ(trim_leading_line_breaks("\r\n\n  x\n"), "  x\n");
  EXPECT_EQ(trim_unicode("\u3000 a b \n"), "a b");
  EXPECT_EQ(trim_xml_space("\t x \r\n"), "x");
  // One non-ASCII letter sends the whole text down the ICU path, which must lower the ASCII part
  // as well.
  EXPECT_EQ(unicode_lower("HTML Code \xC3\x84"), "html code \xC3\xA4");
}

TEST(OfficeText, UnsignedReadings) {
  EXPECT_EQ(parse_unsigned_u64("+12"), 12u);
  EXPECT_EQ(parse_unsigned_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // The long number is one above the largest value, so it fails only at the overflow check on its
  // last digit.
  for (std::string_view bad : {"", "+", "-1", " 1", "1 ", "18446744073709551616", "0x1"}) {
    EXPECT_EQ(parse_unsigned_u64(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_unsigned_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_unsigned_u32("4294967296"), std::nullopt);
}

TEST(OfficeText, FloatReadings) {
  // "1e-400" is too small for a double and must read as zero, not as a refusal.
  const std::pair<std::string_view, double> good[] = {
      {"1234.50", 1234.5}, {"-0", -0.0},    {"+1e3", 1000}, {".5", 0.5},
      {"5.", 5},           {"1E+21", 1e21}, {"1e-400", 0}};
  for (auto [text, value] : good) {
    auto v = parse_float_text(text);
    // ASSERT leaves the test here on failure, so the empty optional is not dereferenced below.
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v, value) << text;
  }
  EXPECT_TRUE(std::isinf(*parse_float_text("inf")));
  EXPECT_TRUE(std::isinf(*parse_float_text("-Infinity")));
  EXPECT_TRUE(std::isinf(*parse_float_text("1e400")));
  EXPECT_TRUE(std::isnan(*parse_float_text("NaN")));
  // These stop at different checks: "." has no digit, "1e" no exponent digit, "1.2.3" leaves text
  // over, and "infinit" is not a whole word.
  for (std::string_view bad :
       {"", ".", "e5", "1e", "n/a", "1,000", " 1", "0x10", "1.2.3", "infinit"}) {
    EXPECT_EQ(parse_float_text(bad), std::nullopt) << bad;
  }
}

TEST(OfficeText, CellReferences) {
  EXPECT_EQ(column_index("A1"), 0u);
  EXPECT_EQ(column_index("Z9"), 25u);
  EXPECT_EQ(column_index("AA3"), 26u);
  EXPECT_EQ(column_index("XFD1"), 16383u);
  EXPECT_EQ(column_index("b2"), 1u);
  EXPECT_EQ(column_index("12"), 0u);
  // Forty letters exceed 64 bits, so the sum is held at the maximum and the final subtraction
  // gives one less.
  EXPECT_EQ(column_index(std::string(40, 'Z')), std::numeric_limits<std::uint64_t>::max() - 1);

  using Ref = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(parse_cell_reference("B12"), (Ref{1, 12}));
  EXPECT_EQ(parse_cell_reference("aa3"), (Ref{26, 3}));
  EXPECT_EQ(parse_cell_reference("B+7"), (Ref{1, 7}));
  EXPECT_EQ(parse_cell_reference("B0"), (Ref{1, 0}));
  // "12" lacks letters, "B" and "B+" lack row digits, and "B-1" and "B1C" have a row that is not
  // purely digits.
  for (std::string_view bad : {"12", "B", "B-1", "B1C", "B+"}) {
    EXPECT_EQ(parse_cell_reference(bad), std::nullopt) << bad;
  }
}

TEST(OfficeText, SlideNumberKey) {
  // The key shared by every name without a readable number, including "slide-1", where the minus
  // is refused although the plus of "slide+2" is accepted.
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(slide_number_key("ppt/slides/slide10.xml"), 10u);
  EXPECT_EQ(slide_number_key("ppt/slides/slide+2.xml"), 2u);
  EXPECT_EQ(slide_number_key("ppt/slides/slideA.xml"), kLast);
  EXPECT_EQ(slide_number_key("ppt/slides/slide.xml"), kLast);
  EXPECT_EQ(slide_number_key("ppt/slides/slide-1.xml"), kLast);
  EXPECT_EQ(slide_number_key("ppt/slides/slide3.xml.xml"), 3u);
}

}  // namespace
}  // namespace lorvex::parser::office
