// Hand-made tokenizer documents with known answers: each case pins one rule of the pipeline.
#include "infra/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/tokenizer/regex_pattern.h"

namespace lorvex::tokenizer {
namespace {

using nlohmann::json;

// A small BERT-style document whose ids are easy to follow by hand. The vocabulary holds "cafe"
// without its accent and "##s", "##aff" and "##able" as continuations, so that accent stripping
// and subword splitting show up in the ids. The four bracketed tokens are listed as added tokens
// under the same ids as in the vocabulary.
json bert_doc() {
  json vocab = {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"hello", 4},
                {"world", 5}, {"##s", 6},   {"un", 7},    {"##aff", 8}, {"##able", 9},
                {",", 10},    {"!", 11},    {"中", 12},   {"文", 13},   {"cafe", 14}};
  json added = json::array();
  for (auto [c, id] : std::vector<std::pair<std::string, int>>{
           {"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}}) {
    added.push_back({{"id", id},
                     {"content", c},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  }
  // With "strip_accents" null, stripping follows "lowercase", which is on here. The pair template
  // gives type 1 to the second sequence and to the [SEP] that closes it.
  return {{"version", "1.0"},
          {"truncation", nullptr},
          {"padding", nullptr},
          {"added_tokens", added},
          {"normalizer",
           {{"type", "BertNormalizer"},
            {"clean_text", true},
            {"handle_chinese_chars", true},
            {"strip_accents", nullptr},
            {"lowercase", true}}},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
          {"post_processor",
           {{"type", "TemplateProcessing"},
            {"single", json::array({{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
                                    {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                    {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}})},
            {"pair", json::array({{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
                                  {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                  {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}},
                                  {{"Sequence", {{"id", "B"}, {"type_id", 1}}}},
                                  {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 1}}}}})},
            {"special_tokens",
             {{"[CLS]", {{"id", "[CLS]"}, {"ids", {2}}, {"tokens", {"[CLS]"}}}},
              {"[SEP]", {{"id", "[SEP]"}, {"ids", {3}}, {"tokens", {"[SEP]"}}}}}}}},
          {"decoder", nullptr},
          {"model",
           {{"type", "WordPiece"},
            {"unk_token", "[UNK]"},
            {"continuing_subword_prefix", "##"},
            {"max_input_chars_per_word", 100},
            {"vocab", vocab}}}};
}

// Goes through text, so each test also exercises the parsing in from_json.
Tokenizer load(const json& doc) {
  auto t = Tokenizer::from_json(doc.dump());
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message);
  return std::move(*t);
}

// The template puts 2 in front and 3 behind each result. "worlds" becomes 5, 6 from "world" and
// "##s"; "unaffable" becomes 7, 8, 9. In "hellox" the match "hello" is given up because no "##x"
// exists, and the whole word turns into the single id 1.
TEST(WordPieceTokenizer, EncodesWithNormalisationSplittingAndTemplate) {
  Tokenizer t = load(bert_doc());
  struct Case {
    std::string text;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"Hello, worlds!", {2, 4, 10, 5, 6, 11, 3}},
      {"unaffable", {2, 7, 8, 9, 3}},
      {"Café\tWORLD", {2, 14, 5, 3}},        // accents stripped, tab is white space
      {"中文x", {2, 12, 13, 1, 3}},          // CJK split off, unknown word
      {"hello[SEP]world", {2, 4, 3, 5, 3}},  // added token cut from raw text
      {"hellox", {2, 1, 3}},                 // unmatched remainder: whole word unknown
      {"", {2, 3}},
  };
  for (const auto& c : cases) {
    auto e = t.encode(c.text, true);
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->ids, c.ids) << c.text;
    // Nothing is padded here, so the mask must be 1 for every id, the template's tokens included.
    EXPECT_EQ(e->attention_mask, std::vector<std::int64_t>(c.ids.size(), 1)) << c.text;
  }
}

// Reuses one tokenizer and changes its settings between steps, so each expectation depends on the
// calls before it.
TEST(WordPieceTokenizer, PairTypeIdsTruncationAndPadding) {
  Tokenizer t = load(bert_doc());
  auto e = t.encode_pair("hello", "world worlds", true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ids, (std::vector<std::int64_t>{2, 4, 3, 5, 5, 6, 3}));
  EXPECT_EQ(e->type_ids, (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1, 1}));

  // Longest first: with room for 3 content tokens the longer second text gives up tokens.
  t.set_truncation(TruncationParams{6, TruncationStrategy::LongestFirst, Direction::Right});
  // The pair template takes 3 of the 6 places. The contents are 1 and 3 tokens long; the shorter
  // keeps 1, the longer gets 3 - 1 = 2 and loses its final 6.
  e = t.encode_pair("hello", "world worlds", true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ids, (std::vector<std::int64_t>{2, 4, 3, 5, 5, 3}));

  t.set_truncation(TruncationParams{4, TruncationStrategy::LongestFirst, Direction::Right});
  t.set_padding(PaddingParams{});
  std::vector<std::string_view> texts = {"hello world worlds", "hello", ""};
  // The limit of 4 leaves 2 content tokens, so the first text keeps 4, 5 and the batch is padded
  // to length 4. The empty text has only its two special tokens and gets two pad ids of 0.
  auto batch = t.encode_batch(texts, true);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ((*batch)[0].ids, (std::vector<std::int64_t>{2, 4, 5, 3}));
  EXPECT_EQ((*batch)[1].ids, (std::vector<std::int64_t>{2, 4, 3, 0}));
  EXPECT_EQ((*batch)[1].attention_mask, (std::vector<std::int64_t>{1, 1, 1, 0}));
  EXPECT_EQ((*batch)[2].ids, (std::vector<std::int64_t>{2, 3, 0, 0}));

  // A limit smaller than the special tokens leaves no content but never fails.
  t.set_truncation(TruncationParams{1, TruncationStrategy::LongestFirst, Direction::Right});
  // The limit of 1 is below the 2 special tokens, so the content is cut to nothing and the result
  // is still 2 ids long. Padding remains set but has no fixed length, so a single encode adds
  // none.
  e = t.encode("hello world", true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ids, (std::vector<std::int64_t>{2, 3}));
}

// The documents fail at different depths: the first is not JSON, the second is JSON but not an
// object, and the rest are objects with a bad part. The BPE merge, for instance, names "b", which
// its vocabulary lacks.
TEST(TokenizerDocument, RejectsMalformedDocuments) {
  const std::vector<std::string> bad = {
      "not json",
      "[]",
      R"({"model": {"type": "Nonsense"}})",
      R"({"model": {"type": "WordPiece", "vocab": []}})",
      R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})",
      R"({"model": {"type": "Unigram", "vocab": [["a", "x"]]}})",
      R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "!!!"},
          "model": {"type": "WordLevel", "vocab": {"a": 0}}})",
  };
  for (const auto& text : bad) {
    auto t = Tokenizer::from_json(text);
    EXPECT_FALSE(t.has_value()) << text;
    if (!t) {
      EXPECT_FALSE(t.error().message.empty());
    }
  }
}

// [UNK] has to go from the added tokens too, since from_json would otherwise accept that entry
// with its own id of 1. "hello" is in the vocabulary and needs no unknown token; "zzz" does, and
// the model's error must come out of encode.
TEST(TokenizerDocument, MissingUnknownTokenIsAnEncodingError) {
  json doc = bert_doc();
  doc["model"]["vocab"].erase("[UNK]");
  doc["added_tokens"] = json::array();
  Tokenizer t = load(doc);
  EXPECT_TRUE(t.encode("hello", true).has_value());
  EXPECT_FALSE(t.encode("zzz", true).has_value());
}

}  // namespace
}  // namespace lorvex::tokenizer

namespace lorvex::tokenizer {
namespace {

// find_all yields start and end offsets, hence e - s as the length. Text between matches is
// dropped, which the last pattern below relies on.
std::vector<std::string> pieces_of(const Pattern& p, std::string_view text) {
  std::vector<std::string> out;
  for (auto [s, e] : p.find_all(text)) out.emplace_back(text.substr(s, e - s));
  return out;
}

// The look-ahead expressions are matched by hand-written scanners; these are the answers of a
// backtracking engine for the constructs that differ from a plain scan.
TEST(SplitPatterns, GptFamilyExpressions) {
  using V = std::vector<std::string>;
  // In "Hello  world" the look-ahead makes the run of two spaces give one back, so the second
  // space can prefix " world". At the end of "it's 42!  " nothing follows, and both spaces stay in
  // one piece.
  const Pattern& gpt2 = gpt2_pattern();
  EXPECT_EQ(pieces_of(gpt2, "Hello  world"), (V{"Hello", " ", " world"}));
  EXPECT_EQ(pieces_of(gpt2, "it's 42!  "), (V{"it", "'s", " 42", "!", "  "}));
  EXPECT_EQ(pieces_of(gpt2, "IT'S"), (V{"IT", "'", "S"}));          // case-sensitive contractions
  EXPECT_EQ(pieces_of(gpt2, "a\t\tb"), (V{"a", "\t", "\t", "b"}));  // only a space prefixes a word
  EXPECT_EQ(pieces_of(gpt2, "中文 text"), (V{"中文", " text"}));

  // Differs from the GPT-2 pattern in what these cases show: contractions ignore case, digits are
  // split one by one, line breaks join the white space or punctuation before them, and a character
  // such as "(" can prefix a word.
  auto qwen = Pattern::regex(
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)");
  ASSERT_TRUE(qwen.has_value());
  EXPECT_EQ(pieces_of(*qwen, "IT'S 123"), (V{"IT", "'S", " ", "1", "2", "3"}));
  EXPECT_EQ(pieces_of(*qwen, "a  \n\n b"), (V{"a", "  \n\n", " b"}));
  EXPECT_EQ(pieces_of(*qwen, "x.\n\ny"), (V{"x", ".\n\n", "y"}));
  EXPECT_EQ(pieces_of(*qwen, "(hello)"), (V{"(hello", ")"}));

  // Only runs of two or more spaces match, so the single space between "c" and "d" gives no piece.
  auto plain = Pattern::regex(" {2,}");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(pieces_of(*plain, "a  b   c d"), (V{"  ", "   "}));
  EXPECT_FALSE(Pattern::regex("(?<=a)b").has_value());  // not expressible: a load error
}

}  // namespace
}  // namespace lorvex::tokenizer

namespace lorvex::tokenizer {
namespace {

// Ids are positions in the vocabulary array, and a path's score is the sum of its pieces' scores,
// the highest winning. Metaspace puts "▁" before each word, so that piece takes part in the sums.
TEST(UnigramTokenizer, ViterbiUnknownsAndByteFallback) {
  auto make = [](bool with_unk, bool byte_fallback) {
    // The explicit array() is needed: a plain list of string-and-value pairs would be turned into
    // a JSON object, losing the order that gives the ids.
    nlohmann::json vocab = nlohmann::json::array({{"<unk>", 0.0},
                                                  {"\xE2\x96\x81"
                                                   "ab",
                                                   -1.0},
                                                  {"\xE2\x96\x81", -2.0},
                                                  {"a", -2.5},
                                                  {"b", -2.5},
                                                  {"ab", -3.0},
                                                  {"c", -6.0},
                                                  {"abc", -5.0}});
    // Appended at the end, so the byte pieces get ids 8 and 9 and the earlier ids don't move.
    if (byte_fallback) {
      vocab.push_back({"<0xC3>", -9.0});
      vocab.push_back({"<0xA9>", -9.0});
    }
    nlohmann::json doc = {
        {"pre_tokenizer",
         {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}}},
        {"model", {{"type", "Unigram"}, {"vocab", vocab}, {"byte_fallback", byte_fallback}}}};
    if (with_unk) doc["model"]["unk_id"] = 0;
    auto t = Tokenizer::from_json(doc.dump());
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  };
  // For the second word, "▁" + "abc" and "▁ab" + "c" both total -7, so the expected 2, 7 also pins
  // how a tie is settled.
  Tokenizer t = make(true, false);
  using V = std::vector<std::int64_t>;
  // "▁ab" (-1) beats "▁" + "ab" (-5); "abc" (-5) beats "ab" + "c" (-9).
  EXPECT_EQ(t.encode("ab abc", false)->ids, (V{1, 2, 7}));
  // Unknown scalars fuse into one unknown piece.
  EXPECT_EQ(t.encode("a\xC3\xA9\xC3\xA9", false)->ids, (V{2, 3, 0}));
  // With no unknown id and no byte pieces, "é" can't be expressed and encoding has to fail.
  EXPECT_FALSE(make(false, false).encode("\xC3\xA9", false).has_value());
  // "é" is the bytes C3 A9 in UTF-8, so the fallback gives 8, 9 in place of the unknown id 0; the
  // leading 2 is the "▁" that Metaspace adds.
  EXPECT_EQ(make(true, true).encode("\xC3\xA9", false)->ids, (V{2, 8, 9}));
}

}  // namespace
}  // namespace lorvex::tokenizer
