// The argument decoder: a command's argument object read into its struct from the row's keys,
// types and rules, with the shell texts and records the page gets for what it sent wrong.
#include "gui/command_args.h"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gui/command_handler.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;
using namespace arg_rules;

// The three INVALID_INPUT records share their code, next step and retryable flag, so the message
// key alone tells a blank id from an empty list or an overlong title. That is why the refusal test
// compares the key as well as the code.
constexpr ArgError kIdBlank = {"INVALID_INPUT",
                               i18n::keys::backend::error::invalid_input_0c45dc1afb,
                               "error.invalid_input_next_step", false};
constexpr ArgError kNoItems = {"INVALID_INPUT",
                               i18n::keys::backend::error::invalid_input_71a0326c26,
                               "error.invalid_input_next_step", false};
constexpr ArgError kTooLong = {"INVALID_INPUT",
                               i18n::keys::backend::error::chat_title_too_long_ba82a84adc,
                               "error.invalid_input_next_step", false};
constexpr ArgError kTooMany = {"CHAT_DOCUMENT_LIMIT", "backend.error.chat_document_limit",
                               "error.invalid_input_next_step", false};

// Builds one row key at compile time: each rule object writes its own limit or error record into
// the ArgSpec through `apply`, and the fold runs them in the order they are given.
template <class... Rules>
constexpr ArgSpec spec(std::string_view key, ArgType type, bool optional, Rules... rules) {
  // Only the first three members are named here; the others keep their defaults until a rule sets
  // them, so a key such as "raw" with no rules is read by type alone.
  ArgSpec s{key, type, optional};
  (rules.apply(s), ...);
  return s;
}

// A command with one key of every kind, the way a row of gui/command_list.def declares them.
constexpr std::array kArgs{
    spec("id", ArgType::text, false, trimmed, not_blank(kIdBlank)),
    spec("title", ArgType::text, true, trimmed, max_chars(5, kTooLong)),
    spec("ids", ArgType::text_list, false, trimmed, not_empty(kNoItems), not_blank(kIdBlank),
         max_items(3, kTooMany)),
    spec("force", ArgType::boolean, false),
    spec("count", ArgType::integer, true),
    spec("score", ArgType::number, true),
    spec("tags", ArgType::text_list, true),
    spec("extra", ArgType::json, true),
    spec("raw", ArgType::text, true),
};
// The command name also appears as a literal in `text()` and in the expected "missing required
// key" reasons, so a new name has to be changed in all of them.
constexpr CommandSpec kCommand{"test_command", CommandFamily::Documents, false, "test_command",
                               kArgs};

// Mirrors kArgs position by position: a plain field for a required key, a std::optional for an
// optional one. The decoder pairs fields with keys by order, not by name, and a type that
// disagrees with the row ends the program. Swapping `title` and `raw` would get past that type
// check, since both are optional texts.
struct TestArgs {
  std::string id;
  std::optional<std::string> title;
  std::vector<std::string> ids;
  bool force = false;
  std::optional<std::int64_t> count;
  std::optional<double> score;
  std::optional<std::vector<std::string>> tags;
  std::optional<json> extra;
  std::optional<std::string> raw;
};

// Hand-written counterpart of the generated `visit_fields`. The decoder walks the fields once to
// read the types and once more to apply the rules, so the order here must be that of kArgs in both
// passes.
template <class Visit>
void visit_fields(TestArgs& a, Visit&& visit) {
  visit(a.id);
  visit(a.title);
  visit(a.ids);
  visit(a.force);
  visit(a.count);
  visit(a.score);
  visit(a.tags);
  visit(a.extra);
  visit(a.raw);
}

// The smallest accepted object: the three required keys and no optional one. The inner {"a", "b"}
// becomes a JSON array because its elements are plain strings, while the outer key and value pairs
// become object members.
json valid() { return json{{"id", "doc-1"}, {"ids", {"a", "b"}}, {"force", false}}; }

// Takes the base by value and returns the changed copy, so calls can be nested to alter several
// keys of one object.
json with(json base, const std::string& key, json value) {
  // A discarded value means "remove the key". Null cannot serve as that mark, because a key
  // present with null is a case of its own.
  if (value.is_discarded()) {
    base.erase(key);
  } else {
    base[key] = std::move(value);
  }
  return base;
}

// Wraps a reason in the shell's full sentence, so the cases below spell out only the key and the
// reason.
std::string text(std::string_view key, std::string_view reason) {
  return invalid_args_text("test_command", key, reason);
}

// One refusal and the answer expected for it. Either `shell_text` is set and the last two fields
// stay empty, or it is nullopt and `code` with `message_key` describe the expected record.
struct Refused {
  const char* name;
  json arguments;
  std::optional<std::string> shell_text;  // else the record's code and message key
  std::string code;
  std::string_view message_key;
};

TEST(ArgDecoder, RefusesWhatTheRowForbidsWithTheTextOrRecordOfTheFirstBrokenKey) {
  const json gone = json(json::value_t::discarded);
  const std::vector<Refused> cases = {
      {"missing required key", with(valid(), "id", gone),
       text("id", "command test_command missing required key id")},
      {"null required key", with(valid(), "force", nullptr),
       text("force", "command test_command missing required key force")},
      {"text given a number", with(valid(), "id", 5),
       text("id", "invalid type: integer `5`, expected a string")},
      {"boolean given a text", with(valid(), "force", "yes"),
       text("force", "invalid type: string, expected a boolean")},
      {"integer given a fraction", with(valid(), "count", 1.5),
       text("count", "invalid type: floating point `1.5`, expected i64")},
      {"integer beyond 64 signed bits", with(valid(), "count", json(18446744073709551615ULL)),
       text("count", "invalid type: integer `18446744073709551615`, expected i64")},
      {"number given a boolean", with(valid(), "score", true),
       text("score", "invalid type: boolean `true`, expected f64")},
      {"list given a map", with(valid(), "tags", json::object()),
       text("tags", "invalid type: map, expected a sequence")},
      {"list item of the wrong type", with(valid(), "ids", {"a", 7}),
       text("ids", "invalid type: integer `7`, expected a string")},
      {"trimmed blank text", with(valid(), "id", " \t\u3000"), std::nullopt, "INVALID_INPUT",
       i18n::keys::backend::error::invalid_input_0c45dc1afb},
      {"empty list", with(valid(), "ids", json::array()), std::nullopt, "INVALID_INPUT",
       i18n::keys::backend::error::invalid_input_71a0326c26},
      {"blank list item", with(valid(), "ids", {"a", "  "}), std::nullopt, "INVALID_INPUT",
       i18n::keys::backend::error::invalid_input_0c45dc1afb},
      {"text over its character limit",
       with(valid(), "title", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), std::nullopt,
       "INVALID_INPUT", i18n::keys::backend::error::chat_title_too_long_ba82a84adc},
      {"list over its item limit", with(valid(), "ids", {"a", "b", "c", "d"}), std::nullopt,
       "CHAT_DOCUMENT_LIMIT", "backend.error.chat_document_limit"},
      // Every type is read before any rule: a blank id and a mistyped later key is the type.
      {"types before rules", with(with(valid(), "id", " "), "force", 1),
       text("force", "invalid type: integer `1`, expected a boolean")},
      // Rules go key by key in the row's order.
      {"rules in row order", with(with(valid(), "id", ""), "ids", json::array()), std::nullopt,
       "INVALID_INPUT", i18n::keys::backend::error::invalid_input_0c45dc1afb},
  };
  for (const auto& c : cases) {
    // A fresh struct for each case, so no field read by an earlier case can carry over.
    TestArgs out;
    const auto rejected = decode_arguments(kCommand, c.arguments, out);
    // An engaged result means the arguments were refused. ASSERT is used wherever a dereference
    // follows; it leaves the whole test, so the cases after a failed one do not run.
    ASSERT_TRUE(rejected.has_value()) << c.name;
    if (c.shell_text) {
      ASSERT_NE(rejected->shell_text(), nullptr) << c.name;
      EXPECT_EQ(*rejected->shell_text(), *c.shell_text) << c.name;
    } else {
      ASSERT_NE(rejected->error(), nullptr) << c.name;
      EXPECT_EQ(rejected->error()->code, c.code) << c.name;
      EXPECT_EQ(rejected->error()->message_key, c.message_key) << c.name;
      // The wording is not compared, only that some text was filled in; the code and the message
      // key already identify the record.
      EXPECT_FALSE(rejected->error()->message.empty()) << c.name;
    }
  }
}

TEST(ArgDecoder, ReadsWhatTheRowAllowsTrimmedWhereItSaysSo) {
  // Each value probes one allowance. U+3000 and the newline around the id count as blanks; 42u is
  // stored as an unsigned JSON number yet must fit a signed integer field; 3 is an integer
  // accepted where a double is expected. "  five " has 7 characters but 4 once trimmed, so it
  // passes the limit of 5 only if trimming comes before counting.
  json arguments{{"id", "\u3000 doc-1 \n"},
                 {"title", "  five "},
                 {"ids", {" a", "b "}},
                 {"force", true},
                 {"count", 42u},
                 {"score", 3},
                 {"tags", {"  kept  "}},
                 {"extra", {{"any", {1, "two"}}}},
                 {"raw", "  as given  "},
                 {"unknown", "ignored"}};
  TestArgs out;
  // `decode_arguments` returns the rejection, so an empty optional is success.
  ASSERT_FALSE(decode_arguments(kCommand, arguments, out).has_value());
  EXPECT_EQ(out.id, "doc-1");
  EXPECT_EQ(out.title, "five");
  EXPECT_EQ(out.ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(out.force);
  // Comparing an optional with a plain value also fails when the optional is empty, so no separate
  // presence check is needed.
  EXPECT_EQ(out.count, 42);
  EXPECT_EQ(out.score, 3.0);
  // A key without the trim rule keeps its blanks.
  EXPECT_EQ(out.tags, (std::vector<std::string>{"  kept  "}));
  EXPECT_EQ(out.extra, (json{{"any", {1, "two"}}}));
  EXPECT_EQ(out.raw, "  as given  ");

  // An optional key that is null or absent reads as nothing, and its rules do not apply.
  TestArgs none;
  // Covers both ways to leave a key out: `title` and `extra` are null, while `count` and `tags`
  // are absent from `valid()`.
  ASSERT_FALSE(
      decode_arguments(kCommand, with(with(valid(), "title", nullptr), "extra", nullptr), none)
          .has_value());
  EXPECT_FALSE(none.title.has_value());
  EXPECT_FALSE(none.count.has_value());
  EXPECT_FALSE(none.tags.has_value());
  EXPECT_FALSE(none.extra.has_value());
  // Five characters (Unicode scalar values, not bytes) are within the limit.
  TestArgs five;
  // Each of these characters takes two bytes in UTF-8, so the title is 10 bytes long and a byte
  // count would refuse it. The refusal table holds the other side of the limit, with six of them.
  ASSERT_FALSE(
      decode_arguments(kCommand, with(valid(), "title", "\u00e9\u00e9\u00e9\u00e9\u00e9"), five)
          .has_value());
  EXPECT_EQ(five.title, "\u00e9\u00e9\u00e9\u00e9\u00e9");
}

}  // namespace
}  // namespace lorvex::gui
