#include "infra/catalog/json_reading.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lorvex::catalog {
namespace {

using nlohmann::json;

TEST(JsonReading, StrictTextRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"a": 1})", true},
      {" \t\r\n{\"a\": 1}\n\r\t ", true},
      {"\xEF\xBB\xBF{\"a\": 1}", false},  // byte-order mark
      {R"({"a": 1} x)", false},           // trailing content
      {R"({"a": 1}{})", false},
      {"{\"a\": 1} // note", false},  // comments are not JSON
      {"", false},
      {R"({"a": 1,})", false},
      {"{\"a\": 1}\f", false},  // form feed is not JSON white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json_text(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(JsonReading, RepeatedMembersAreRefusedOnlyWhereTheRuleSays) {
  // Without a rule the later value wins.
  auto lenient = parse_json_text(R"({"a": 1, "a": 2})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ((*lenient)["a"], 2);

  std::vector<std::vector<std::string>> seen_paths;
  const RepeatedMemberRule rule = [&](JsonPath path, std::string_view member) {
    seen_paths.emplace_back(path.begin(), path.end());
    return member == "id";
  };
  // A repeat of a member the rule cares about, deep inside an array element.
  seen_paths.clear();
  auto refused = parse_json_text(R"({"list": [{"x": 1}, {"id": "a", "id": "b"}]})", rule);
  ASSERT_FALSE(refused);
  ASSERT_EQ(seen_paths.size(), 1u);
  EXPECT_EQ(seen_paths[0], (std::vector<std::string>{"list", "[]"}));

  // Repeats the rule ignores are accepted, at every level.
  seen_paths.clear();
  auto accepted = parse_json_text(
      R"({"x": 1, "x": 2, "o": {"y": [], "y": {}}, "z": [[{"w": 0, "w": 1}]]})", rule);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(seen_paths.size(), 3u);
  EXPECT_EQ(seen_paths[0], std::vector<std::string>{});
  EXPECT_EQ(seen_paths[1], (std::vector<std::string>{"o"}));
  EXPECT_EQ(seen_paths[2], (std::vector<std::string>{"z", "[]", "[]"}));

  // After leaving a nested object the path is that of the outer object again.
  seen_paths.clear();
  EXPECT_FALSE(parse_json_text(R"({"o": {"k": {}}, "id": 1, "id": 2})", rule));
  ASSERT_EQ(seen_paths.size(), 1u);
  EXPECT_TRUE(seen_paths[0].empty());
}

TEST(JsonReading, ValueEqualityKeepsNumberKinds) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"-1", "-1", true},
      {"-1", "18446744073709551615", false},
      {"2.5", "2.5", true},
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {"[1,2]", "[2,1]", false},
      {R"("x")", R"("X")", false},
      {"null", "false", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_values_equal(json::parse(c.a), json::parse(c.b)), c.equal)
        << c.a << " vs " << c.b;
  }
}

TEST(JsonReading, TopLevelMemberTextIsTheRawValue) {
  const std::string text =
      "{ \"a\" : [1, {\"x\": \"}]\\\"\"}] ,\n \"calibration\":{\"k\" : 1,\"k\":2}  , "
      "\"c\\u0061l\": 3, \"z\": \"s\"}";
  EXPECT_EQ(top_level_member_text(text, "calibration"), "{\"k\" : 1,\"k\":2}");
  EXPECT_EQ(top_level_member_text(text, "a"), "[1, {\"x\": \"}]\\\"\"}]");
  EXPECT_EQ(top_level_member_text(text, "cal"), "3");  // escaped member names are decoded
  EXPECT_EQ(top_level_member_text(text, "z"), "\"s\"");
  EXPECT_FALSE(top_level_member_text(text, "x"));  // only top-level members count
  EXPECT_EQ(top_level_member_text(R"({"a": 1, "a": true})", "a"), "true");  // the last one
  EXPECT_FALSE(top_level_member_text("[1]", "a"));
  EXPECT_FALSE(top_level_member_text("{}", "a"));
}

}  // namespace
}  // namespace lorvex::catalog
