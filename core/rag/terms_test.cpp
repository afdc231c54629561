/*
 * Checks the path from text to stored bytes: folding and splitting into term ids, counting them
 * into sorted records, and the encoded layout. Expected ids come from hashing literal terms with
 * term_id, the same function of the digest that the extractor applies, so that function is first
 * pinned against known BLAKE3 bytes. The two folding routes, character by character and through
 * ICU, are also compared with each other.
 */
#include "core/rag/terms.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>

#include "core/base/utf8.h"

namespace lorvex::rag {
namespace {

// Hashes each term as spelled, without folding, so callers must give it lower-cased and in NFKC
// form. Order and repeats are kept, which makes the comparisons check text order too.
std::vector<std::uint64_t> ids_of(std::initializer_list<std::string_view> terms) {
  std::vector<std::uint64_t> out;
  for (auto t : terms) out.push_back(term_id(t));
  return out;
}

TEST(TermId, FirstEightDigestBytesLittleEndian) {
  // BLAKE3("") = af 13 49 b9 f5 f9 a1 a6 ...; BLAKE3(00) = 2d 3a de df f1 1b 61 f1 ...
  EXPECT_EQ(term_id(""), 0xa6a1f9f5b94913afull);
  // The explicit length keeps the zero byte; built from the pointer alone, the view would stop
  // there and hash the empty input again.
  EXPECT_EQ(term_id(std::string_view("\0", 1)), 0xf1611bf1dfde3a2dull);
  EXPECT_NE(term_id("a"), term_id("b"));
}

TEST(ExtractTerms, Rules) {
  struct Case {
    const char* name;
    std::string_view text;
    std::vector<std::uint64_t> ids;
  };
  // A compound lists the whole word before its parts. In the last case the literal is split
  // because the \xff escape would otherwise take the following c and d as hex digits.
  const Case cases[] = {
      {"words, lower-cased", "Hello World hello", ids_of({"hello", "world", "hello"})},
      {"full-width folds to ASCII", "ＡＢＣ１２３ abc123", ids_of({"abc123", "abc123"})},
      {"ligature and accents", "ﬁle ÉCOLE e\u0301cole", ids_of({"file", "école", "école"})},
      {"final sigma", "ΟΔΟΣ", ids_of({"οδος"})},
      {"four ideographs", "中文检索", ids_of({"中文", "文检", "检索"})},
      {"single ideograph", " 中 ", ids_of({"中"})},
      {"two ideographs", "中文", ids_of({"中文"})},
      {"kana and hangul in one run", "カナ한", ids_of({"カナ", "ナ한"})},
      {"dense run then word", "中文abc", ids_of({"中文", "abc"})},
      {"word then dense", "2024年", ids_of({"2024", "年"})},
      {"compound of three", "foo.bar-baz", ids_of({"foo.bar-baz", "foo", "bar", "baz"})},
      {"slash and underscore", "a/b_c", ids_of({"a/b_c", "a", "b", "c"})},
      {"full stop ends a word", "end. next", ids_of({"end", "next"})},
      {"trailing joiner", "a- -b", ids_of({"a", "b"})},
      {"double joiner", "a--b", ids_of({"a", "b"})},
      {"joiner before dense", "a.中", ids_of({"a", "中"})},
      {"dense around joiner", "中-文", ids_of({"中", "文"})},
      {"non-ASCII letters and digits", "naïve ٣٤ Ⅻ", ids_of({"naïve", "٣٤", "xii"})},
      {"empty", "", {}},
      {"punctuation and emoji", "!!! ,,, ... -- 😀 。", {}},
      {"invalid bytes separate words",
       "ab\xff"
       "cd",
       ids_of({"ab", "cd"})},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_terms(c.text), c.ids) << c.name;
}

TEST(TermRecord, CountsSortsAndSaturates) {
  TermRecord r = build_term_record("b a b c b");
  EXPECT_EQ(r.total, 5u);
  std::vector<std::pair<std::uint64_t, std::uint16_t>> expected{
      {term_id("a"), 1}, {term_id("b"), 3}, {term_id("c"), 1}};
  // Ids are hash values, so their order has nothing to do with the alphabet and has to be sorted
  // out here.
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(r.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(r.entries[i].term_id, expected[i].first);
    EXPECT_EQ(r.entries[i].count, expected[i].second);
  }

  std::string many;
  // 70,000 repeats pass the 16-bit limit, so the count of x stops at 65,535 while the total still
  // reaches 70,001 with the y. One id filling a single bucket also takes the std::sort branch of
  // sort_ids.
  for (int i = 0; i < 70000; ++i) many += "x ";
  many += "y";
  TermRecord big = build_term_record(many);
  EXPECT_EQ(big.total, 70001u);
  ASSERT_EQ(big.entries.size(), 2u);
  for (const auto& e : big.entries) {
    EXPECT_EQ(e.count, e.term_id == term_id("x") ? 65535 : 1);
  }

  TermRecord empty = build_term_record(" ,.;");
  EXPECT_EQ(empty.total, 0u);
  EXPECT_TRUE(empty.entries.empty());
  // Eight zero bytes: four for the total, four for the entry count, and no entries after them.
  EXPECT_EQ(encode_term_record(empty), std::vector<std::uint8_t>(8, 0));
}

TEST(TermRecord, ManyDistinctTermsSortedAndCounted) {
  // Enough distinct terms for the bucketed sort, with known counts.
  std::string text;
  std::map<std::uint64_t, std::uint16_t> expected;
  std::uint32_t total = 0;
  for (int w = 0; w < 600; ++w) {
    const std::string word = "w" + std::to_string(w);
    // Repeats cycle through 1, 2, 3, so 600 words give 200 * 6 = 1,200 occurrences, well above the
    // 64 ids from which sort_ids uses buckets.
    const int repeats = 1 + w % 3;
    for (int r = 0; r < repeats; ++r) text += word + " ";
    expected[term_id(word)] = static_cast<std::uint16_t>(repeats);
    total += static_cast<std::uint32_t>(repeats);
  }
  TermRecord r = build_term_record(text);
  EXPECT_EQ(r.total, total);
  ASSERT_EQ(r.entries.size(), expected.size());
  // The map iterates in ascending id order, the order the record must have, so both can be walked
  // in step.
  auto it = expected.begin();
  for (const auto& e : r.entries) {
    EXPECT_EQ(e.term_id, it->first);
    EXPECT_EQ(e.count, it->second);
    ++it;
  }
}

TEST(ExtractTerms, CharacterByCharacterFoldingMatchesIcu) {
  // A leading capital sigma sends a whole text through ICU (its lower case depends on the next
  // letter); without it most texts are folded character by character. Both must agree for every
  // character of the Basic Multilingual Plane and a sample of the others.
  std::vector<char32_t> chars;
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    // Surrogates are left out because they have no valid UTF-8 encoding.
    if (c < 0xD800 || c > 0xDFFF) chars.push_back(c);
  }
  for (char32_t c : {0x10400u, 0x10428u, 0x1D400u, 0x1F600u, 0x20000u, 0x2F800u, 0xE0041u}) {
    chars.push_back(c);
  }
  std::size_t mismatches = 0;
  for (char32_t c : chars) {
    // The letters on both sides show whether the character joins the word, splits it or, like
    // U+0301 after the a, composes with its neighbour.
    std::string alone = "a" + base::to_utf8(c) + "b";
    std::vector<std::uint64_t> direct = extract_terms(alone);
    // The space keeps the sigma a separate term, so dropping the first id leaves just what the ICU
    // route made of the same text.
    std::vector<std::uint64_t> via_icu = extract_terms("\u03a3 " + alone);
    ASSERT_FALSE(via_icu.empty());
    via_icu.erase(via_icu.begin());  // the sigma's own term
    // Reports the first ten characters by code point but goes on counting, so a broad failure
    // stays readable.
    if (direct != via_icu && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(TermRecord, EncodingLayout) {
  TermRecord r;
  // Every byte of the total differs, so a wrong byte order cannot go unnoticed.
  r.total = 0x01020304;
  r.entries = {{0x1122334455667788ull, 0xA0B0}, {0xF0E0D0C0B0A09080ull, 7}};
  const std::vector<std::uint8_t> expected{
      0x04, 0x03, 0x02, 0x01,                          // total
      0x02, 0x00, 0x00, 0x00,                          // entry count
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // id 0
      0xB0, 0xA0,                                      // count 0
      0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0,  // id 1
      0x07, 0x00,                                      // count 1
  };
  EXPECT_EQ(encode_term_record(r), expected);
}

}  // namespace
}  // namespace lorvex::rag
