#include "infra/chat/tools/utility_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/testing/chat_tools_fixture.h"

namespace lorvex::tools {
namespace {

struct UtilityCase {
  const char* arguments;
  const char* text;
  std::optional<std::string> code;
};

std::string text_of(const ToolOutcome& out) {
  const auto* t = std::get_if<content::Text>(&out.content);
  return t ? t->text : std::string();
}

void check(const Tool& tool, const std::vector<UtilityCase>& cases) {
  test::ToolTurn turn({});
  const ToolCallContext ctx{nullptr, turn.settings(), "zh-CN", turn.context(),
                            nullptr, turn.cancel(),   6000};
  for (const UtilityCase& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolOutcome out = tool.execute(ctx, parse_tool_arguments(c.arguments));
    EXPECT_EQ(text_of(out), c.text);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.status, c.code ? ToolStatus::failed : ToolStatus::ok);
  }
}

TEST(UtilityTools, Calculator) {
  const CalculatorTool calculator;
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
  std::string long_expression = "1";
  while (long_expression.size() < 201) long_expression += "+1";
  check(calculator, {{(R"({"expression": ")" + long_expression + R"("})").c_str(),
                      "计算失败：表达式过长或嵌套过深（too_complex）", "calc_error"}});
  EXPECT_EQ(calculator.summarize_arguments(nlohmann::json({{"expression", "  1 + 2 "}})), "1 + 2");
  EXPECT_EQ(calculator.summarize_arguments(nlohmann::json("junk")), "");
}

TEST(UtilityTools, UnitConvert) {
  const UnitConvertTool units;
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
  EXPECT_EQ(units.summarize_arguments(nlohmann::json::object()), "");
}

TEST(UtilityTools, BuiltIntoTheCatalogueAndOfferedWheneverToolsAreOn) {
  const ToolCatalogue catalogue = build_tool_catalogue({});
  test::ToolTurn turn(catalogue);
  turn.run({test::call("calculator", R"({"expression":"2^10"})"),
            test::call("unit_convert", R"({"value":1,"from":"GiB","to":"MiB"})")});
  ASSERT_EQ(turn.state().result_texts.size(), 2u);
  EXPECT_EQ(turn.state().result_texts[0].text, "表达式：2^10 = 1024");
  EXPECT_EQ(turn.state().result_texts[1].text, "1 GiB = 1024 MiB");
  EXPECT_EQ(turn.steps()[0].label, "2^10");
  EXPECT_EQ(turn.steps()[1].label, "1 GiB → MiB");
}

}  // namespace
}  // namespace lorvex::tools
