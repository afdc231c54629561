// Calculator and unit conversion tools; see utility_tools.h. The arithmetic itself is the chat
// core's (`evaluate_expression`, the unit table), so the tools only read arguments and word the
// results.
#include "infra/chat/tools/utility_tools.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/chat/calculator.h"
#include "core/chat/number_format.h"
#include "core/chat/units.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/json_text.h"

namespace lorvex::tools {
namespace {

struct CalculatorArgs {
  std::string expression;
};

struct UnitArgs {
  double value = 0;
  std::string from;
  std::string to;
};

// True when the value is an object whose keys are all among `allowed`.
bool has_only_keys(const nlohmann::json& value, std::initializer_list<std::string_view> allowed) {
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || key == a;
    if (!known) return false;
  }
  return true;
}

std::optional<CalculatorArgs> read_calculator_args(const nlohmann::json& arguments) {
  if (!has_only_keys(arguments, {"expression"})) return std::nullopt;
  auto expression = common::json_string_member(arguments, "expression");
  if (!expression) return std::nullopt;
  return CalculatorArgs{std::move(*expression)};
}

std::optional<UnitArgs> read_unit_args(const nlohmann::json& arguments) {
  if (!has_only_keys(arguments, {"value", "from", "to"})) return std::nullopt;
  auto value = arguments.find("value");
  if (value == arguments.end() || !value->is_number()) return std::nullopt;
  auto from = common::json_string_member(arguments, "from");
  auto to = common::json_string_member(arguments, "to");
  if (!from || !to) return std::nullopt;
  return UnitArgs{value->get<double>(), std::move(*from), std::move(*to)};
}

std::string_view calc_error_code(chat::CalcError e) {
  switch (e) {
    case chat::CalcError::DivisionByZero:
      return "div_by_zero";
    case chat::CalcError::Overflow:
      return "out_of_range";
    case chat::CalcError::Domain:
      return "domain";
    case chat::CalcError::Syntax:
      return "syntax";
    case chat::CalcError::TooComplex:
      return "too_complex";
    case chat::CalcError::Notation:
      return "unsupported_literal";
  }
  return "syntax";
}

ToolOutcome failed_with_text(std::string code, std::string text) {
  ToolOutcome out = ToolOutcome::text(std::move(text));
  out.code = std::move(code);
  out.status = ToolStatus::failed;
  return out;
}

ToolOutcome invalid_utility_arguments(std::string_view usage) {
  return failed_with_text("invalid_arguments", fmt::format("参数无效。用法：{}", usage));
}

}  // namespace

std::string CalculatorTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_calculator_args(arguments);
  return args ? tool_text_preview(args->expression) : std::string();
}

ToolOutcome CalculatorTool::execute(const ToolCallContext&, const nlohmann::json& arguments) const {
  auto args = read_calculator_args(arguments);
  if (!args) return invalid_utility_arguments(R"({"expression": "(12.5+3)*4"})");
  auto result = chat::evaluate_expression(args->expression);
  if (!result) {
    return failed_with_text("calc_error",
                            fmt::format("计算失败：{}（{}）", chat::calc_error_text(result.error()),
                                        calc_error_code(result.error())));
  }
  return ToolOutcome::text(fmt::format("表达式：{} = {}", result->expression, result->result_text));
}

std::string UnitConvertTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_unit_args(arguments);
  if (!args) return {};
  return tool_text_preview(
      fmt::format("{} {} → {}", chat::format_number(args->value), args->from, args->to));
}

ToolOutcome UnitConvertTool::execute(const ToolCallContext&,
                                     const nlohmann::json& arguments) const {
  auto args = read_unit_args(arguments);
  if (!args) return invalid_utility_arguments(R"({"value": 5, "from": "mile", "to": "km"})");
  auto result = chat::convert_units(args->value, args->from, args->to);
  if (!result) {
    return failed_with_text("unit_error",
                            fmt::format("单位换算失败：{}", chat::unit_error_text(result.error())));
  }
  return ToolOutcome::text(fmt::format(
      "{} {} = {} {}", chat::format_number(args->value), helpers::trim_white_space(args->from),
      chat::format_number(*result), helpers::trim_white_space(args->to)));
}

}  // namespace lorvex::tools
