/*
 * Checks how a dataset definition becomes crawl fields and how an extracted record is then held to
 * them. Schema entries go through crawl_fields_from_schema, which marks what a crawl may write.
 * Values go through normalize_crawl_values twice over: one type at a time with a hand-made field,
 * then as whole records against fields derived from a schema. Splitting of choice texts has a
 * table of its own. Everything runs in memory, so no fixture is needed.
 */
#include "infra/dataset/crawl_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lorvex::dataset {
namespace {

using nlohmann::json;

DatasetField schema_field(std::string code, std::string type, bool required = false,
                          std::vector<FieldChoice> choices = {}) {
  DatasetField f;
  f.code = std::move(code);
  // Reads f.code, not the parameter, because code was moved from two lines up.
  f.name = "name of " + f.code;
  f.type = std::move(type);
  f.required = required;
  f.choices = std::move(choices);
  return f;
}

TEST(CrawlFields, WritableFieldsFromTheSchema) {
  const std::vector<FieldChoice> choices = {{"A1", "Alpha"}};
  const std::vector<DatasetField> schema = {
      schema_field("t", "text", true),
      schema_field("f", "upload", true),
      schema_field("s", "select", false, choices),
      schema_field("e", "select"),
      schema_field("m", "multi_select", false, choices),
      schema_field("u", "user", true),
      schema_field("d", "department"),
      schema_field("x", "rating"),
      schema_field("n", "decimal"),
  };
  const auto fields = crawl_fields_from_schema(schema);
  // Fields that cannot be written stay in the result with writable false, so the sizes must match
  // before the loop indexes both lists.
  ASSERT_EQ(fields.size(), schema.size());
  // In schema order. The select "e" is refused because it has no choices, while "s" has one;
  // upload, user, department and the unlisted type "rating" are refused by type. Being required
  // makes no difference: "f" and "u" are required and still not writable.
  const bool writable[] = {true, false, true, false, true, false, false, false, true};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].writable, writable[i]) << fields[i].code;
    EXPECT_EQ(fields[i].code, schema[i].code);
    EXPECT_EQ(fields[i].name, schema[i].name);
    EXPECT_EQ(fields[i].type, schema[i].type);
    EXPECT_EQ(fields[i].required, schema[i].required);
    EXPECT_EQ(fields[i].choices.size(), schema[i].choices.size());
  }
}

// Repeats a whole unit, so a multi-byte character can fill a text to an exact character count.
// 8000 copies of a three-byte character make 24000 bytes and must still pass the limit of 8000.
std::string repeated(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct ValueCase {
  const char* type;
  json input;
  std::optional<json> output;  // none: "dataset_invalid"
};

TEST(CrawlValues, NormalisedByType) {
  // The choice with the empty value is deliberate input: a blank multi_select text yields one
  // empty piece, which matches it and gives "". A blank select is refused all the same, and " , "
  // yields no piece at all and fails.
  const std::vector<FieldChoice> choices = {{"A1", "Alpha"}, {"B2", "Beta"}, {"", "Empty"}};
  // An integer refuses 4.0 although it is whole, while a decimal takes the integer 7. In the mixed
  // multi_select array the number and the blank string are skipped, and order and repeats are
  // kept, giving "B2,A1,B2"; one unknown name such as "Gamma" fails the whole value. The literal
  // before "B2" is cut in two because a hex escape would otherwise swallow the B and the 2 as
  // further digits.
  const ValueCase cases[] = {
      // Texts: trimmed, not blank, at most 8000 characters (not bytes).
      {"text", "  hi  ", json("hi")},
      {"long_text", repeated("中", 8000), json(repeated("中", 8000))},
      {"long_text", repeated("中", 8001), std::nullopt},
      {"email", " a@b.example ", json("a@b.example")},
      {"phone", "   ", std::nullopt},
      {"text", 5, std::nullopt},
      {"text", nullptr, std::nullopt},
      // Dates and date-times keep their form.
      {"date", " 2024-02-29 ", json("2024-02-29")},
      {"date", "2024-02-30", std::nullopt},
      {"date", "2023-02-29", std::nullopt},
      {"date", "2024-13-01", std::nullopt},
      {"date", "2024-05-01T00:00", std::nullopt},
      {"date", "01/05/2024", std::nullopt},
      {"datetime", "2024-05-01T08:30", json("2024-05-01T08:30")},
      {"datetime", "2024-05-01 08:30", std::nullopt},
      {"datetime", "2024-05-01 08:30:15", json("2024-05-01 08:30:15")},
      {"datetime", "2024-05-01T08:30:00+08:00", json("2024-05-01T08:30:00+08:00")},
      {"datetime", "2024-05-01T08:30:00.123Z", json("2024-05-01T08:30:00.123Z")},
      {"datetime", "2024-05-01T08:30:00", std::nullopt},
      {"datetime", "2024-05-01T25:30", std::nullopt},
      {"datetime", "2024-05-01", std::nullopt},
      // Integers.
      {"integer", " +42 ", json(42)},
      {"integer", "-0017", json(-17)},
      {"integer", 42, json(42)},
      {"integer", 4.0, std::nullopt},
      {"integer", json(18446744073709551615ULL), std::nullopt},
      {"integer", "9223372036854775807", json(9223372036854775807LL)},
      {"integer", "9223372036854775808", std::nullopt},
      {"integer", "-9223372036854775808", json(std::numeric_limits<std::int64_t>::min())},
      {"integer", "+", std::nullopt},
      {"integer", "1.0", std::nullopt},
      {"integer", "1e3", std::nullopt},
      {"integer", true, std::nullopt},
      // Decimals become floating-point numbers.
      {"decimal", "1e3", json(1000.0)},
      {"decimal", 7, json(7.0)},
      {"decimal", " -2.5 ", json(-2.5)},
      {"decimal", "inf", std::nullopt},
      {"decimal", "NaN", std::nullopt},
      {"decimal", "1e999", std::nullopt},
      {"decimal", "abc", std::nullopt},
      {"decimal", "", std::nullopt},
      // Booleans.
      {"boolean", " true ", json(true)},
      {"boolean", "false", json(false)},
      {"boolean", "True", std::nullopt},
      {"boolean", false, json(false)},
      {"boolean", 1, std::nullopt},
      // Choices: value or label, exact case.
      {"select", "Alpha", json("A1")},
      {"select", " B2 ", json("B2")},
      {"select", "alpha", std::nullopt},
      {"select", "  ", std::nullopt},
      {"multi_select", "Alpha,B2", json("A1,B2")},
      {"multi_select",
       "Alpha\xE3\x80\x81"
       "B2",
       json("A1,B2")},
      {"multi_select", json::array({" Beta ", 3, "", "Alpha", "Beta"}), json("B2,A1,B2")},
      {"multi_select", json::array(), std::nullopt},
      {"multi_select", json::array({1, 2}), std::nullopt},
      {"multi_select", "Alpha,Gamma", std::nullopt},
      {"multi_select", "  ", json("")},  // the one empty item matches the empty value
      {"multi_select", " , ", std::nullopt},
      {"multi_select", json({{"a", 1}}), std::nullopt},
      // A type outside the table.
      {"rating", "5", std::nullopt},
  };
  for (const auto& c : cases) {
    // Writable and not required, so a refusal can come only from the type's rule and not from a
    // missing value.
    CrawlField field{"k", "", c.type, false, true, choices};
    const std::vector<CrawlField> fields = {field};
    auto out = normalize_crawl_values(fields, json{{"k", c.input}});
    ASSERT_EQ(out.has_value(), c.output.has_value()) << c.type << " " << c.input.dump();
    if (out) {
      EXPECT_EQ((*out)["k"], *c.output) << c.type << " " << c.input.dump();
      // JSON equality treats 7 and 7.0 as equal, so the kind is compared too; without this a
      // decimal left as an integer would pass.
      EXPECT_EQ((*out)["k"].type(), c.output->type()) << c.type << " " << c.input.dump();
    } else {
      EXPECT_EQ(out.error(), "dataset_invalid") << c.type;
    }
  }
}

TEST(CrawlValues, RecordRules) {
  // "file" and "owner" are required but not writable, so "title" is the one field whose absence
  // can fail a record. The temporary vector may die after this statement because the crawl fields
  // hold their own strings.
  const std::vector<CrawlField> fields = crawl_fields_from_schema(std::vector<DatasetField>{
      schema_field("title", "text", true),
      schema_field("count", "integer"),
      schema_field("file", "upload", true),
      schema_field("owner", "user", true),
  });
  struct Case {
    const char* name;
    json record;
    std::expected<json, std::string> result;
  };
  // Values are checked before required fields: {"count": "x"} also lacks "title", yet the answer
  // is "dataset_invalid". A null counts as a bad value, not as an absent one.
  const Case cases[] = {
      {"unknown and unwritable keys dropped",
       {{"title", " T "}, {"owner", "u1"}, {"zzz", 1}},
       json{{"title", "T"}}},
      {"upload never demanded",
       {{"title", "T"}, {"count", "3"}},
       json{{"title", "T"}, {"count", 3}}},
      {"required text missing", {{"count", 1}}, std::unexpected("crawler_required_missing")},
      {"null for a writable field",
       {{"title", "T"}, {"count", nullptr}},
       std::unexpected("dataset_invalid")},
      {"first bad value wins over a missing field",
       {{"count", "x"}},
       std::unexpected("dataset_invalid")},
      {"record not an object", json::array(), std::unexpected("dataset_invalid")},
  };
  for (const auto& c : cases) {
    auto out = normalize_crawl_values(fields, c.record);
    ASSERT_EQ(out.has_value(), c.result.has_value()) << c.name;
    if (out) {
      // Comparing the whole object also proves that the dropped keys are gone.
      EXPECT_EQ(*out, *c.result) << c.name;
    } else {
      EXPECT_EQ(out.error(), c.result.error()) << c.name;
    }
  }
}

TEST(CrawlValues, ChoiceTextSplitting) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  // The bytes E3 80 81 are U+3001 in UTF-8. Only one kind of separator is used per text, so with
  // an ASCII comma present the ideographic one stays inside its piece. A blank text gives one
  // empty piece, but a lone comma gives none, since pieces are dropped as empty only after a
  // split.
  const Case cases[] = {
      {"a, b ,c", {"a", "b", "c"}},
      {"a,,b,", {"a", "b"}},
      {"甲\xE3\x80\x81乙 \xE3\x80\x81 丙", {"甲", "乙", "丙"}},
      {"x\xE3\x80\x81y,z", {"x\xE3\x80\x81y", "z"}},  // an ASCII comma wins
      {"  whole text  ", {"whole text"}},
      {"   ", {""}},
      {"", {""}},
      {",", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_choice_values(c.text), c.pieces) << c.text;
}

}  // namespace
}  // namespace lorvex::dataset
