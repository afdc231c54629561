/*
 * Checks the summary text in two ways. Small Markdown samples run through one loop that compares
 * the whole result, so joining spaces count as well as words. Long inputs built in code then check
 * the 200-character limit for plain ASCII, for multi-byte text and where two lines meet.
 */
#include "core/chat/document_summary.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/utf8.h"

namespace lorvex::chat {
namespace {

struct SummaryCase {
  const char* name;
  std::string markdown;
  std::string summary;
};

TEST(DocumentSummary, MarksLinksFencesAndRulesFollowTheLineRules) {
  const SummaryCase cases[] = {
      {"heading then bold and link",
       "# Quarterly plan\n\nWe **ship** the [beta](https://x.io/b) soon\n",
       "Quarterly plan We ship the beta soon"},
      {"fence hides its code", "intro\n```\nint x = 1;\n```\nafter the fence",
       "intro after the fence"},
      {"tilde fence", "~~~python\nprint(1)\n~~~\nend", "end"},
      {"unclosed fence hides the rest", "before\n```\nhidden\nstill hidden", "before"},
      {"table cells and separator row", "| a | b |\n|---|:-:|\n| c | d |", "a b c d"},
      {"hyphen rule", "one\n---\ntwo", "one two"},
      {"asterisk rule is all marks", "one\n***\ntwo", "one two"},
      {"link without closing parenthesis", "see [docs](http://x", "see [docs](http://x"},
      {"image link keeps its bang", "![logo](a.png) text", "!logo text"},
      {"underscore inside a word", "snake_case_name", "snake case name"},
      {"numbered item keeps number and dot", "1. first step", "1. first step"},
      {"quote and bullets", "> quoted\n- item\n+ other", "quoted item other"},
      {"crlf lines", "a\r\nb\r\n", "a b"},
      {"ideographic spaces collapse", "甲\u3000\u3000乙", "甲 乙"},
      {"nothing usable", "\n\n```\n```\n---\n", ""},
  };
  for (const auto& c : cases) {
    // The streamed name tells which row failed, as the rows share this one assertion.
    EXPECT_EQ(document_summary_text(c.markdown), c.summary) << c.name;
  }
}

TEST(DocumentSummary, CutsAtTwoHundredCharactersAndStopsReading) {
  // Long lines: exactly 200 characters (scalar values, not bytes).
  std::string many;
  // With one joining space per line, six lines give 6 * 30 + 5 = 185 characters and the seventh
  // crosses 200, so most of the 50 lines add nothing.
  for (int i = 0; i < 50; ++i) many += std::string(30, 'x') + "\n";
  EXPECT_EQ(document_summary_text(many).size(), 200u);

  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "字";
  const std::string cut = document_summary_text(wide);
  // "字" takes three bytes in UTF-8, so the right cut holds 600 bytes. A limit counted in bytes
  // would keep too few characters and could split one.
  EXPECT_EQ(base::utf8_char_count(cut), 200u);
  EXPECT_TRUE(base::is_valid_utf8(cut));

  // 150 characters, then a line of 100: joined with one space and cut to 200.
  const std::string first(150, 'a');
  const std::string second(100, 'b');
  // 150 + 1 + 49 = 200: the joining space uses up one place of the limit.
  EXPECT_EQ(document_summary_text(first + "\n" + second), first + " " + std::string(49, 'b'));
}

}  // namespace
}  // namespace lorvex::chat
