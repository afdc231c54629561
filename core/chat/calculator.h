// Arithmetic for the chat, computed exactly as written and never left to a language model.
//
// `evaluate_expression` reads + - * / % ^, parentheses, the constants pi and e and a fixed table
// of functions, in double precision. Hard limits (200 characters, 30-character numbers, nesting
// 32, exponents up to 1000) bound the work and the stack depth for any input, so every input
// ends quickly in a value or one of six failures whose fixed texts are shown to the model.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lorvex::chat {

enum class CalcError { DivisionByZero, Overflow, Domain, Syntax, TooComplex, Notation };

std::string_view calc_error_text(CalcError e);

struct CalcResult {
  std::string expression;   // the normalised expression
  std::string result_text;  // `format_number` of the value
  double value = 0;
};

std::expected<CalcResult, CalcError> evaluate_expression(std::string_view input);

}  // namespace lorvex::chat
