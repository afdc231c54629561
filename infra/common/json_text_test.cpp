/*
 * Runs the strict and tolerant member readers over one parsed constant object, whose members cover
 * the JSON types and the upper edge of 64-bit integers, and checks how optional text becomes JSON.
 * The strict readers are judged by their answer and by what they leave in an output variable that
 * is reused from check to check. The tolerant ones go through a table that pairs each key with the
 * expected result of every reader, so a reader that accepts too much fails as well.
 */
#include "infra/common/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace lorvex::common {
namespace {

using nlohmann::json;

// "big" is 2^64 - 1, the largest integer the parser keeps exact. "huge" is one more and is parsed
// as a double, so the integer readers must refuse it. "whole_float" stays a floating-point value
// although its fraction is zero.
const json kMembers = json::parse(
    R"({"t": "x", "empty": "", "n": 7, "zero": 0, "neg": -1, "f": 1.5, "whole_float": 1.0,
        "big": 18446744073709551615, "huge": 18446744073709551616, "b": true, "off": false,
        "null": null, "list": [1], "obj": {"t": "inner"}})");

TEST(JsonMembers, StrictReaders) {
  const json& obj = kMembers;
  std::string text = "keep";
  EXPECT_TRUE(read_text_member(obj, "missing", false, text));
  EXPECT_EQ(text, "keep");
  EXPECT_FALSE(read_text_member(obj, "missing", true, text));
  // Being optional excuses a missing member, not one of the wrong type.
  EXPECT_FALSE(read_text_member(obj, "n", false, text));
  EXPECT_FALSE(read_text_member(obj, "null", false, text));
  EXPECT_TRUE(read_text_member(obj, "t", true, text));
  EXPECT_EQ(text, "x");

  std::uint64_t n = 0;
  EXPECT_TRUE(read_unsigned_member(obj, "n", true, n));
  EXPECT_EQ(n, 7u);
  // Read as optional, so each failure comes from the value and not from absence: "f" and "huge"
  // are held as doubles, "neg" is below zero.
  for (const char* bad : {"neg", "f", "huge", "t", "null"}) {
    EXPECT_FALSE(read_unsigned_member(obj, bad, false, n)) << bad;
  }
  EXPECT_TRUE(read_unsigned_member(obj, "big", true, n));
  EXPECT_EQ(n, std::numeric_limits<std::uint64_t>::max());
  bool b = false;
  EXPECT_TRUE(read_bool_member(obj, "b", true, b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(read_bool_member(obj, "t", true, b));

  double d = -1;
  EXPECT_TRUE(read_number_member(obj, "missing", false, d));
  EXPECT_EQ(d, -1);
  EXPECT_FALSE(read_number_member(obj, "missing", true, d));
  EXPECT_TRUE(read_number_member(obj, "f", true, d));
  EXPECT_EQ(d, 1.5);
  EXPECT_TRUE(read_number_member(obj, "neg", true, d));
  EXPECT_EQ(d, -1.0);
  EXPECT_FALSE(read_number_member(obj, "t", true, d));
  EXPECT_FALSE(read_number_member(obj, "null", false, d));

  // A value that is not an object has no members: absent, so only a required one fails.
  for (const json& not_object : {json(nullptr), json::array({1}), json("text"), json(3)}) {
    EXPECT_TRUE(read_text_member(not_object, "t", false, text)) << not_object.dump();
    EXPECT_FALSE(read_text_member(not_object, "t", true, text)) << not_object.dump();
  }
}

// Every tolerant reader on every member: the value only where the member is of its type.
TEST(JsonMembers, TolerantReadersTakeOnlyTheirType) {
  // One key and what each reader must give for it; {} stands for an empty optional, that is, no
  // value.
  struct Case {
    std::string key;
    std::optional<std::string> text;
    std::optional<bool> flag;
    std::optional<std::int64_t> integer;
    std::optional<std::uint64_t> non_negative;
    std::optional<double> number;
  };
  // As a double this rounds up to 18446744073709551616, so the "big" and "huge" rows expect the
  // same number.
  const std::uint64_t kBig = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"t", "x", {}, {}, {}, {}},
      {"empty", "", {}, {}, {}, {}},
      {"n", {}, {}, 7, 7, 7.0},
      {"zero", {}, {}, 0, 0, 0.0},
      {"neg", {}, {}, -1, {}, -1.0},
      {"f", {}, {}, {}, {}, 1.5},
      {"whole_float", {}, {}, {}, {}, 1.0},
      {"big", {}, {}, {}, kBig, static_cast<double>(kBig)},
      {"huge", {}, {}, {}, {}, 18446744073709551616.0},
      {"b", {}, true, {}, {}, {}},
      {"off", {}, false, {}, {}, {}},
      {"null", {}, {}, {}, {}, {}},
      {"list", {}, {}, {}, {}, {}},
      {"obj", {}, {}, {}, {}, {}},
      {"missing", {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_string_member(kMembers, c.key), c.text) << c.key;
    EXPECT_EQ(json_bool_member(kMembers, c.key), c.flag) << c.key;
    EXPECT_EQ(json_int_member(kMembers, c.key), c.integer) << c.key;
    EXPECT_EQ(json_unsigned_member(kMembers, c.key), c.non_negative) << c.key;
    EXPECT_EQ(json_number_member(kMembers, c.key), c.number) << c.key;
    const json* member = json_member(kMembers, c.key);
    EXPECT_EQ(member != nullptr, c.key != "missing") << c.key;
    // Compares addresses: the member must be the one inside the object, not a copy.
    if (member != nullptr) EXPECT_EQ(member, &kMembers.at(c.key)) << c.key;
  }
  EXPECT_EQ(json_member(kMembers.at("list"), "t"), nullptr);
  EXPECT_EQ(json_member(json("t"), "t"), nullptr);
  EXPECT_EQ(json_string_member(kMembers.at("obj"), "t"), "inner");
  // A null value has no members, so the caller's default decides.
  EXPECT_EQ(json_bool_member(json(nullptr), "b").value_or(true), true);
  // A non-negative value held as a signed integer (built in code, not parsed) still counts.
  EXPECT_EQ(json_unsigned(json(std::int64_t{5})), 5u);
  // A negative value must give nothing rather than wrap to a large unsigned one.
  EXPECT_EQ(json_unsigned(json(std::int64_t{-5})), std::nullopt);
}

TEST(JsonText, OptionalTextIsAStringOrNull) {
  EXPECT_EQ(json_text_or_null(std::nullopt), json(nullptr));
  EXPECT_EQ(json_text_or_null(std::string()), json(""));
  EXPECT_EQ(json_text_or_null(std::string("a \"b\"")), json("a \"b\""));
  // The checks above compare values; these two compare the written text.
  EXPECT_EQ(json_text_or_null(std::string("a")).dump(), R"("a")");
  EXPECT_EQ(json_text_or_null(std::nullopt).dump(), "null");
}

}  // namespace
}  // namespace lorvex::common
