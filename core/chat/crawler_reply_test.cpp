/*
 * Checks the crawler's reply helpers against small literal inputs. The cases include malformed
 * replies, because the JSON cut is made by bracket position alone and whatever it returns still
 * has to be parsed by the caller.
 */
#include "core/chat/crawler_reply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lorvex::chat {
namespace {

TEST(ExtractJsonText, Cases) {
  struct Case {
    const char* reply;
    const char* json;
  };
  // In the third row the JSON shares the opening fence's line, which is dropped up to the line
  // break, so nothing is left. In "} then {" the last closing bracket comes before the first
  // opening one, so the trimmed text is returned whole. The last two rows show that brackets need
  // not balance.
  const Case cases[] = {
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"```{\"a\": 1}```", "{\"a\": 1}"},
      {"```{\"a\": 1}\n```", ""},
      {"Here you go: [\"q1\", \"q2\"] hope it helps", "[\"q1\", \"q2\"]"},
      {"  no brackets here  ", "no brackets here"},
      {"} then {", "} then {"},
      {"[1, {\"x\": 2}", "[1, {\"x\": 2}"},
      {"{ \"a\": [1] ] trailing", "{ \"a\": [1] ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json_text(c.reply), c.json) << c.reply;
  std::string reply = "x [1] y";
  std::string_view slice = extract_json_text(reply);
  EXPECT_EQ(slice.data(), reply.data() + 2);  // a view into the reply
}

TEST(NormalizeMatchText, SpacingAndCase) {
  EXPECT_EQ(normalize_match_text("  The  Quick\t\tBrown\r\nFOX \xE3\x80\x80 jumps "),
            "the quick brown fox jumps");
  EXPECT_EQ(normalize_match_text("the quick brown fox jumps"),
            normalize_match_text("The\nquick   brown fox\tjumps"));
  // Lower-casing reaches beyond ASCII, and ß stays a single letter.
  EXPECT_EQ(normalize_match_text("ÄBC  Straße"), "äbc straße");
  EXPECT_EQ(normalize_match_text(" \n "), "");
}

TEST(FirstMissingRequiredField, OnlyRequiredAndWritable) {
  std::vector<CrawlField> fields = {
      {"a", "A", "text", true, false, {}},  // required but not writable: never reported
      {"b", "B", "text", false, true, {}},  // writable but optional
      {"c", "C", "text", true, true, {}},
      {"d", "D", "text", true, true, {}},
  };
  CrawlRecord empty;
  ASSERT_NE(first_missing_required_field(fields, empty), nullptr);
  EXPECT_EQ(first_missing_required_field(fields, empty)->code, "c");
  CrawlRecord with_c = {{"c", nlohmann::json("x")}};
  EXPECT_EQ(first_missing_required_field(fields, with_c)->code, "d");
  // The null value for "c" satisfies the requirement, since only the key's presence is tested.
  CrawlRecord full = {{"c", nlohmann::json(nullptr)}, {"d", nlohmann::json(1)}};
  EXPECT_EQ(first_missing_required_field(fields, full), nullptr);
}

}  // namespace
}  // namespace lorvex::chat
