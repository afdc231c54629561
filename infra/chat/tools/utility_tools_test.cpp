/*
 * Runs the five utility tools on raw argument texts and compares the wording, code and status of
 * their answers. Most tests hand a table of cases to `check`, which executes each one in a shared
 * call context; the JSON query test has its own loop because part of its error text comes from the
 * JSON library. The date test replaces the clock with a fixed one, so its results do not depend on
 * the machine. The last test goes through the built catalogue and a whole tool turn instead of
 * calling a tool directly.
 */
#include "infra/chat/tools/utility_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/testing/chat_tools_fixture.h"

namespace lorvex::tools {
namespace {

// Holds pointers, not copies, so strings built at run time must outlive the case. An empty `code`
// means the call is expected to succeed.
struct UtilityCase {
  const char* arguments;
  const char* text;
  std::optional<std::string> code;
};

// Gives an empty string when the content is not text, so a wrong kind of content shows up as a
// failed comparison and not as a crash.
std::string text_of(const ToolOutcome& out) {
  const auto* t = std::get_if<content::Text>(&out.content);
  return t ? t->text : std::string();
}

void check(const Tool& tool, const std::vector<UtilityCase>& cases,
           std::string_view locale = "zh-CN") {
  test::ToolTurn turn({});
  const ToolCallContext ctx{nullptr, turn.settings(), locale, turn.context(),
                            nullptr, turn.cancel(),   6000};
  for (const UtilityCase& c : cases) {
    // Adds the case's arguments to a failure message; without it the shared loop would not show
    // which case failed.
    SCOPED_TRACE(c.arguments);
    // Goes through the argument parser, so cases can also hold text that is not a JSON object,
    // such as 1+1.
    const ToolOutcome out = tool.execute(ctx, parse_tool_arguments(c.arguments));
    EXPECT_EQ(text_of(out), c.text);
    EXPECT_EQ(out.code, c.code);
    // The status is derived from the expected code: a code means failed, none means ok.
    EXPECT_EQ(out.status, c.code ? ToolStatus::failed : ToolStatus::ok);
  }
}

TEST(UtilityTools, Calculator) {
  const CalculatorTool calculator;
  // The blank expression is a valid argument and fails in the evaluator with calc_error, whereas
  // the number 34, the unknown key, the extra key and the bare 1+1 are stopped by the argument
  // reader.
  check(calculator,
        {
            {R"({"expression": "3 × 4"})", "表达式：3*4 = 12", std::nullopt},
            {R"({"expression": "(12.5 + 3) * 4"})", "表达式：(12.5+3)*4 = 62", std::nullopt},
            {R"({"expression": "  "})", "计算失败：表达式语法错误（syntax）", "calc_error"},
            {R"({"expression": "1/0"})", "计算失败：除数为零（div_by_zero）", "calc_error"},
            {R"({"expression": 34})", R"(参数无效。用法：{"expression": "(12.5+3)*4"})",
             "invalid_arguments"},
            {R"({"expr": "1+1"})", R"(参数无效。用法：{"expression": "(12.5+3)*4"})",
             "invalid_arguments"},
            {R"({"expression": "1+1", "extra": 1})",
             R"(参数无效。用法：{"expression": "(12.5+3)*4"})", "invalid_arguments"},
            {"1+1", R"(参数无效。用法：{"expression": "(12.5+3)*4"})", "invalid_arguments"},
        });
  // Grows by two characters from a length of one, so it ends at exactly 201 after 100 additions.
  // The sum itself is valid; its size is what gets refused.
  std::string long_expression = "1";
  while (long_expression.size() < 201) long_expression += "+1";
  // The joined string is a temporary that lives until the whole statement ends, so its pointer
  // stays valid throughout `check`.
  check(calculator, {{(R"({"expression": ")" + long_expression + R"("})").c_str(),
                      "计算失败：表达式过长或嵌套过深（too_complex）", "calc_error"}});
  EXPECT_EQ(calculator.summarize_arguments(nlohmann::json({{"expression", "  1 + 2 "}})), "1 + 2");
  // A JSON string is not an argument object, so the label is empty.
  EXPECT_EQ(calculator.summarize_arguments(nlohmann::json("junk")), "");
}

TEST(UtilityTools, UnitConvert) {
  const UnitConvertTool units;
  // The 32 degF row expects the tiny floating-point remainder instead of 0, which also pins that
  // small numbers are written without an exponent. In the 1e308 row the factor of a million from
  // km to mm exceeds the range of a double. The " KM " row shows trimming with the spelling kept.
  check(
      units,
      {
          {R"({"value": 5, "from": "mile", "to": "km"})", "5 mile = 8.04672 km", std::nullopt},
          {R"({"value": 1, "from": " KM ", "to": "Mile"})", "1 KM = 0.621371192237 Mile",
           std::nullopt},
          {R"({"value": 100, "from": "°C", "to": "°F"})", "100 °C = 212 °F", std::nullopt},
          {R"({"value": 32, "from": "degF", "to": "degC"})",
           "32 degF = 0.0000000000000568434188608 degC", std::nullopt},
          {R"({"value": 0, "from": "K", "to": "celsius"})", "0 K = -273.15 celsius", std::nullopt},
          {R"({"value": 1, "from": "kg", "to": "m"})",
           "单位换算失败：两个单位的物理量类别不同，无法互相换算", "unit_error"},
          {R"({"value": 1, "from": "furlong", "to": "m"})", "单位换算失败：无法识别的单位名称",
           "unit_error"},
          {R"({"value": 1, "from": "m", "to": "furlong"})", "单位换算失败：无法识别的单位名称",
           "unit_error"},
          {R"({"value": 1e308, "from": "km", "to": "mm"})", "单位换算失败：换算结果超出可计算范围",
           "unit_error"},
          {R"({"value": "5", "from": "m", "to": "cm"})",
           R"(参数无效。用法：{"value": 5, "from": "mile", "to": "km"})", "invalid_arguments"},
      });
  EXPECT_EQ(
      units.summarize_arguments(nlohmann::json({{"value", 2.5}, {"from", "m"}, {"to", "ft"}})),
      "2.5 m → ft");
  // With every member missing there is nothing to preview.
  EXPECT_EQ(units.summarize_arguments(nlohmann::json::object()), "");
}

// A clock fixed at a UTC date-time with a local offset.
ToolClock fixed_clock(int y, unsigned mo, unsigned d, int h, int mi, int sec, int offset) {
  // Captures by value, because the returned clock is called after this function's parameters are
  // gone. The extra 700 milliseconds show that fractions of a second are cut off and not rounded
  // up.
  return [=] {
    const auto day = std::chrono::sys_days(std::chrono::year(y) / mo / d);
    return ClockReading{day + std::chrono::hours(h) + std::chrono::minutes(mi) +
                            std::chrono::seconds(sec) + std::chrono::milliseconds(700),
                        offset};
  };
}

TEST(UtilityTools, DateAndTime) {
  // Eight hours east: 06:05:09 UTC has to appear as 14:05:09 on the same day.
  const DatetimeTool east(fixed_clock(2025, 3, 4, 6, 5, 9, 8 * 3600));
  const std::string local = "本地时间：2025-03-04 14:05:09（UTC+08:00），星期二";
  const std::string utc = "UTC：2025-03-04T06:05:09Z";
  const std::string usage = R"(参数无效。用法：{"timezone": "local" | "utc"}，可省略)";
  // The zone name is compared exactly, so upper-case "UTC" is as invalid as an extra key or a
  // number. The two valid rows differ only in which part comes first.
  check(east, {
                  {"{}", (local + "；" + utc).c_str(), std::nullopt},
                  {R"({"timezone": "utc"})", (utc + "；" + local).c_str(), std::nullopt},
                  {R"({"timezone": "UTC"})", usage.c_str(), "invalid_arguments"},
                  {R"({"timezone": "local", "tz": "x"})", usage.c_str(), "invalid_arguments"},
                  {R"({"timezone": 8})", usage.c_str(), "invalid_arguments"},
              });
  // An English locale changes the weekday's name and nothing else.
  check(east,
        {{"{}", "本地时间：2025-03-04 14:05:09（UTC+08:00），Tuesday；UTC：2025-03-04T06:05:09Z",
          std::nullopt}},
        "en-US");
  // West of Greenwich the local date is the day before.
  check(DatetimeTool(fixed_clock(2025, 3, 4, 2, 0, 0, -5 * 3600)),
        {{"{}", "本地时间：2025-03-03 21:00:00（UTC-05:00），星期一；UTC：2025-03-04T02:00:00Z",
          std::nullopt}});
  // Sunday is the last entry of the weekday list, and a zero offset is printed with a plus sign.
  check(DatetimeTool(fixed_clock(2025, 3, 9, 23, 59, 59, 0)),
        {{"{}", "本地时间：2025-03-09 23:59:59（UTC+00:00），星期日；UTC：2025-03-09T23:59:59Z",
          std::nullopt}});
  EXPECT_EQ(east.summarize_arguments(nlohmann::json({{"timezone", "utc"}})), "utc");
  // The label falls back to "local" even for arguments that `execute` would refuse.
  EXPECT_EQ(east.summarize_arguments(nlohmann::json("junk")), "local");
}

TEST(UtilityTools, JsonQuery) {
  const JsonQueryTool query;
  const std::string store = R"({"store": {"book": [{"title": "A"}, {"title": "B"}]}})";
  // Uses `store` when no JSON is given. Dumping the outer object escapes the inner JSON text,
  // which has to travel as a string.
  const auto args = [&](std::string_view path, std::string_view json = "") {
    return nlohmann::json({{"json", json.empty() ? store : std::string(json)}, {"path", path}})
        .dump();
  };
  // Paths that lead nowhere are listed here too, as they succeed with an explanatory text. [01]
  // and [+1] are not valid indexes; the key "a.b" is out of reach because its dot splits the path.
  // The row with two "b" keys shows that the last value wins and that keys are written in sorted
  // order.
  const std::vector<std::pair<std::string, std::string>> found = {
      {args("store.book[1].title"), "`store.book[1].title` = B"},
      {args("store/book/1/title"), "`store/book/1/title` = B"},
      {args(".store..book[1].title."), "`.store..book[1].title.` = B"},
      {args("store.book.1.title"), "`store.book.1.title` = B"},
      {args("store.book[0]"), R"(`store.book[0]` = {"title":"A"})"},
      {args("  store.book[1].title "), "`  store.book[1].title ` = B"},
      {args(""), R"(`` = {"store":{"book":[{"title":"A"},{"title":"B"}]}})"},
      {args(".[]/"), R"(`.[]/` = {"store":{"book":[{"title":"A"},{"title":"B"}]}})"},
      {args("", R"({"b": 1, "a": 2, "b": 3})"), R"(`` = {"a":2,"b":3})"},
      {args("a~1b", R"({"a/b": true})"), "`a~1b` = true"},
      {args("store.book[2].title"),
       "路径 `store.book[2].title` 在 JSON 中不存在（转换为 JSON Pointer: `/store/book/2/title`）"},
      {args("store.book[01].title"),
       "路径 `store.book[01].title` 在 JSON 中不存在（转换为 JSON Pointer: "
       "`/store/book/01/title`）"},
      {args("store.book[+1]"),
       "路径 `store.book[+1]` 在 JSON 中不存在（转换为 JSON Pointer: `/store/book/+1`）"},
      {args("a.b", R"({"a.b": 1})"), "路径 `a.b` 在 JSON 中不存在（转换为 JSON Pointer: `/a/b`）"},
  };
  std::vector<UtilityCase> cases;
  // The cases point into the strings of `found`, so the loop must bind by reference; pointers into
  // a copied pair would dangle after each round.
  for (const auto& [a, text] : found) cases.push_back({a.c_str(), text.c_str(), std::nullopt});
  const std::string usage = R"(参数无效。用法：{"json": "{...}", "path": "a.b[0].c"})";
  cases.push_back({R"({"json": {"a": 1}, "path": "a"})", usage.c_str(), "invalid_arguments"});
  cases.push_back({R"({"json": "{}"})", usage.c_str(), "invalid_arguments"});
  // The comma before the closing brace is the syntax error. The expected text is left empty
  // because this case is checked by its parts below.
  const std::string trailing = args("a", R"({"a": 1,})");
  cases.push_back({trailing.c_str(), "", "json_parse_error"});
  test::ToolTurn turn({});
  const ToolCallContext ctx{nullptr, turn.settings(), "zh-CN", turn.context(),
                            nullptr, turn.cancel(),   6000};
  for (const UtilityCase& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolOutcome out = query.execute(ctx, parse_tool_arguments(c.arguments));
    EXPECT_EQ(out.code, c.code);
    // Only the tool's own prefix and the position are compared, since the explanation between them
    // is the library's wording.
    if (c.code && *c.code == "json_parse_error") {
      EXPECT_TRUE(text_of(out).starts_with("JSON 解析失败：")) << text_of(out);
      EXPECT_NE(text_of(out).find(" at line 1 column "), std::string::npos) << text_of(out);
    } else {
      EXPECT_EQ(text_of(out), c.text);
    }
  }
}

TEST(UtilityTools, TextCodec) {
  const TextCodecTool codec;
  const auto call = [](std::string_view action, std::string_view input) {
    return nlohmann::json({{"action", action}, {"input", input}}).dump();
  };
  // Owns its strings, unlike `UtilityCase`, because the arguments are built by `call` and must
  // stay alive until `check` returns.
  struct Row {
    std::string args, text;
    std::optional<std::string> code;
  };
  const std::string known =
      "支持: base64_encode, base64_decode, url_encode, url_decode, md5, sha256, unix_to_datetime, "
      "datetime_to_unix";
  // YR== fails where YQ== decodes to "a": both carry the same byte, but R (code 82) leaves unused
  // bits set. /w== is valid base64 for the byte 0xFF, which is not UTF-8. A run of twenty nines
  // does not fit 64 bits and counts as no integer, while 9223372036854775807 fits and is out of
  // range as a date. Half a second before 1970 rounds down to -1.
  const std::vector<Row> rows = {
      {call("md5", ""), "md5 → d41d8cd98f00b204e9800998ecf8427e", std::nullopt},
      {call("md5", "abc "), "md5 → 28a53e303da9f5742476fd6b62434540", std::nullopt},
      {call("sha256", "abc"),
       "sha256 → ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", std::nullopt},
      {call("base64_encode", "文档 ok"), "base64_encode → 5paH5qGjIG9r", std::nullopt},
      {call("base64_decode", "  5paH5qGjIG9r \n"), "base64_decode → 文档 ok", std::nullopt},
      {call("base64_decode", "YQ=="), "base64_decode → a", std::nullopt},
      {call("base64_decode", "YR=="), "操作失败：Invalid last symbol 82, offset 1.", "codec_error"},
      {call("base64_decode", "YQ"), "操作失败：Invalid padding", "codec_error"},
      {call("base64_decode", "YWJjZA"), "操作失败：Invalid padding", "codec_error"},
      {call("base64_decode", "YWJjZ"), "操作失败：Invalid input length: 5", "codec_error"},
      {call("base64_decode", "YW Jj"), "操作失败：Invalid symbol 32, offset 2.", "codec_error"},
      {call("base64_decode", "/w=="), "操作失败：invalid utf-8 sequence of 1 bytes from index 0",
       "codec_error"},
      {call("url_encode", "a b+c/文"), "url_encode → a+b%2Bc%2F%E6%96%87", std::nullopt},
      {call("url_decode", "a+b%2Bc%2f%E6%96%87"), "url_decode → a b+c/文", std::nullopt},
      {call("url_decode", "100%"), "url_decode → 100%", std::nullopt},
      {call("url_decode", "%E6%96"), "操作失败：incomplete utf-8 byte sequence from index 0",
       "codec_error"},
      {call("url_decode", "%FF"), "操作失败：invalid utf-8 sequence of 1 bytes from index 0",
       "codec_error"},
      {call("unix_to_datetime", "0"), "unix_to_datetime → 1970-01-01T00:00:00+00:00", std::nullopt},
      {call("unix_to_datetime", " -1 "), "unix_to_datetime → 1969-12-31T23:59:59+00:00",
       std::nullopt},
      {call("unix_to_datetime", "+86400"), "unix_to_datetime → 1970-01-02T00:00:00+00:00",
       std::nullopt},
      {call("unix_to_datetime", "1.5"), "输入必须是整数 Unix 时间戳（秒）", "codec_error"},
      {call("unix_to_datetime", "1e3"), "输入必须是整数 Unix 时间戳（秒）", "codec_error"},
      {call("unix_to_datetime", "-"), "输入必须是整数 Unix 时间戳（秒）", "codec_error"},
      {call("unix_to_datetime", "99999999999999999999"), "输入必须是整数 Unix 时间戳（秒）",
       "codec_error"},
      {call("unix_to_datetime", "9223372036854775807"), "时间戳超出范围", "codec_error"},
      {call("datetime_to_unix", "1970-01-02"), "datetime_to_unix → 86400", std::nullopt},
      {call("datetime_to_unix", "1970-01-01T08:00:00+08:00"), "datetime_to_unix → 0", std::nullopt},
      {call("datetime_to_unix", "1970-01-01T00:00:00.9Z"), "datetime_to_unix → 0", std::nullopt},
      {call("datetime_to_unix", "1969-12-31T23:59:59.5Z"), "datetime_to_unix → -1", std::nullopt},
      {call("datetime_to_unix", "1970/01/02"), "格式必须是 ISO-8601 / RFC3339 或 YYYY-MM-DD",
       "codec_error"},
      {call("datetime_to_unix", "2025-02-30"), "格式必须是 ISO-8601 / RFC3339 或 YYYY-MM-DD",
       "codec_error"},
      {call("MD5", "x"), "参数无效。用法：未知 action: MD5。" + known, "invalid_arguments"},
      {call(" md5", "x"), "参数无效。用法：未知 action:  md5。" + known, "invalid_arguments"},
      {R"({"action": "md5"})", R"(参数无效。用法：{"action": "base64_encode", "input": "text"})",
       "invalid_arguments"},
  };
  std::vector<UtilityCase> cases;
  // `rows` is complete and no longer changes, so the pointers taken here stay valid.
  for (const Row& r : rows) cases.push_back({r.args.c_str(), r.text.c_str(), r.code});
  check(codec, cases);
  // Spaces at the start of the input survive in the middle of the label; those at its end are
  // gone.
  EXPECT_EQ(codec.summarize_arguments(nlohmann::json::parse(call("md5", "  hello "))),
            "md5   hello");
}

TEST(UtilityTools, BuiltIntoTheCatalogueAndOfferedWheneverToolsAreOn) {
  // Takes the tools from the catalogue built with default options, so a tool that is not
  // registered there would fail this test even if its class works.
  const ToolCatalogue catalogue = build_tool_catalogue({});
  test::ToolTurn turn(catalogue);
  turn.run({test::call("calculator", R"({"expression":"2^10"})"),
            test::call("unit_convert", R"({"value":1,"from":"GiB","to":"MiB"})"),
            test::call("json_query", R"({"json":"[1,2]","path":"[1]"})"),
            test::call("text_codec", R"({"action":"sha256","input":""})")});
  // Must stop the test on a mismatch, because the lines below index into the list.
  ASSERT_EQ(turn.state().result_texts.size(), 4u);
  // Results stand in the order of the calls. The path "[1]" starts at the root, which is an array
  // here, so it yields the second element.
  EXPECT_EQ(turn.state().result_texts[2].text, "`[1]` = 2");
  EXPECT_TRUE(turn.state().result_texts[3].text.starts_with("sha256 → e3b0c442"));
  EXPECT_EQ(turn.state().result_texts[0].text, "表达式：2^10 = 1024");
  EXPECT_EQ(turn.state().result_texts[1].text, "1 GiB = 1024 MiB");
  // The step labels match what each tool's `summarize_arguments` returns for its call.
  EXPECT_EQ(turn.steps()[0].label, "2^10");
  EXPECT_EQ(turn.steps()[1].label, "1 GiB → MiB");
}

}  // namespace
}  // namespace lorvex::tools
