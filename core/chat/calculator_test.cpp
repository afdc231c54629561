/*
 * Feeds the calculator tables of inputs and checks the value and printed text of those it accepts
 * and the failure of those it refuses. Further tests pin the normalised expression, the length
 * limit and the fixed failure texts. The rows record precedence, rounding and limits precisely, so
 * an evaluator change that breaks a row also changes what callers see.
 */
#include "core/chat/calculator.h"

#include <gtest/gtest.h>

#include <string>

namespace lorvex::chat {
namespace {

struct ValueCase {
  std::string input;
  double value;
  const char* text;
};

TEST(EvaluateExpression, ComputesValuesAndTexts) {
  // The rows fix the finer points of the grammar: power binds tighter than a leading minus (-2^2
  // is -4) and groups from the right (2^3^2 is 2^9 = 512), % takes the sign of its left operand,
  // and halves round away from zero. In max(1,000) the comma separates arguments, giving max(1, 0)
  // = 1. The white-space literal is split before the 3 because the \xA0 escape would otherwise
  // take in that digit.
  const ValueCase cases[] = {
      {"(12.5+3)*4", 62, "62"},
      {"2 × 3 ÷ 4", 1.5, "1.5"},
      {"max（1，2）", 2, "2"},
      {"max(1,000)", 1, "1"},
      {"10%3", 1, "1"},
      {"-7%3", -1, "-1"},
      {"7%-3", 1, "1"},
      {"round(2.5)", 3, "3"},
      {"round(-2.5)", -3, "-3"},
      {"round(3.14159,2)", 3.14, "3.14"},
      {"round(1234.5,-2)", 1200, "1200"},
      {"-2^2", -4, "-4"},
      {"2^-1", 0.5, "0.5"},
      {"2^3^2", 512, "512"},
      {"--3", 3, "3"},
      {"+-+3", -3, "-3"},
      {".5+1.", 1.5, "1.5"},
      {"min(3)", 3, "3"},
      {"min(3,1,2)", 1, "1"},
      {"max(3,1,2)", 3, "3"},
      {"abs(-4)+floor(2.7)+ceil(2.1)", 9, "9"},
      {"sqrt(16)", 4, "4"},
      {"pow(2,10)", 1024, "1024"},
      {"ln(e)", 1, "1"},
      {"log10(1000)", 3, "3"},
      {"exp(0)", 1, "1"},
      {"pi", 3.141592653589793, "3.14159265359"},
      {"e", 2.718281828459045, "2.71828182846"},
      {"1/3", 1.0 / 3.0, "0.333333333333"},
      {"0.1+0.2", 0.1 + 0.2, "0.3"},
      {"2\xE3\x80\x80+\xC2\xA0"
       "3\t",
       5, "5"},
      {"(((((((((((((((1)))))))))))))))", 1, "1"},  // 15 levels
      {"123456789012345678901234567890", 123456789012345678901234567890.0,
       "123456789012345677877719597056"},  // exact expansion
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = evaluate_expression(c.input);
    // Ends the test at the first refused input, because reading r->value without a value is
    // undefined behaviour.
    ASSERT_TRUE(r.has_value()) << calc_error_text(r.error());
    // This allows four units in the last place, while the text must match exactly: 0.1+0.2 is not
    // quite 0.3 in binary, yet it must print as 0.3.
    EXPECT_DOUBLE_EQ(r->value, c.value);
    EXPECT_EQ(r->result_text, c.text);
  }
  // About 1.07e301, at the exponent limit; the failure table refuses 2^1001 although a double
  // could hold it.
  EXPECT_GT(evaluate_expression("2^1000")->value, 1e300);
}

// The fuzz entry evaluates this form again and expects the same value, so it has to be valid input
// itself: ASCII operators and punctuation, with white space gone.
TEST(EvaluateExpression, ReturnsTheNormalisedExpression) {
  EXPECT_EQ(evaluate_expression("2 × 3 ÷ 4")->expression, "2*3/4");
  EXPECT_EQ(evaluate_expression(" max（1， 2） ")->expression, "max(1,2)");
}

struct FailureCase {
  std::string input;
  CalcError error;
};

TEST(EvaluateExpression, FailsWithTheRightVariant) {
  // Fifteen nested pairs evaluate in the value table, so sixteen mark the first depth that is
  // refused.
  const std::string deep16 = std::string(16, '(') + "1" + std::string(16, ')');
  // The same character can fail differently by context: a comma outside a function call or a %
  // without a right operand is Notation, while a wrong argument count is Syntax. Names are
  // case-sensitive, so PI fails where pi works.
  const FailureCase cases[] = {
      {"1,000", CalcError::Notation},
      {"1,000+1", CalcError::Notation},
      {"(1,2)", CalcError::Notation},
      {"50%", CalcError::Notation},
      {"50%*2", CalcError::Notation},
      {"5%)", CalcError::Notation},
      {"1/0", CalcError::DivisionByZero},
      {"1%0", CalcError::DivisionByZero},
      {"1/(2-2)", CalcError::DivisionByZero},
      {"1/-0", CalcError::DivisionByZero},
      {"sqrt(-1)", CalcError::Domain},
      {"ln(0)", CalcError::Domain},
      {"log10(-5)", CalcError::Domain},
      {"round(2.5,0.5)", CalcError::Domain},
      {"round(1,16)", CalcError::Domain},
      {"(-8)^(1/3)", CalcError::Domain},
      {"2^1001", CalcError::Overflow},
      {"pow(2,1001)", CalcError::Overflow},
      {"exp(1000)", CalcError::Overflow},
      {"10^400", CalcError::Overflow},
      {"max(10^300*10^300)", CalcError::Overflow},
      {"PI", CalcError::Syntax},
      {"Pi", CalcError::Syntax},
      {"E", CalcError::Syntax},
      {"sin(1)", CalcError::Syntax},
      {"log(2)", CalcError::Syntax},
      {"min()", CalcError::Syntax},
      {"pow(2)", CalcError::Syntax},
      {"abs(1,2)", CalcError::Syntax},
      {"2pi", CalcError::Syntax},
      {"1e5", CalcError::Syntax},
      {"3(4)", CalcError::Syntax},
      {"()", CalcError::Syntax},
      {"", CalcError::Syntax},
      {" \t ", CalcError::Syntax},
      {"1.2.3", CalcError::Syntax},
      {".", CalcError::Syntax},
      {"(1+2", CalcError::Syntax},
      {"1+", CalcError::Syntax},
      {"x", CalcError::Syntax},
      {"1=1", CalcError::Syntax},
      {"1\xFF", CalcError::Syntax},
      {std::string(31, '1'), CalcError::TooComplex},
      {std::string(201, '1').replace(30, 1, "+"), CalcError::TooComplex},
      {deep16, CalcError::TooComplex},
      {std::string(40, '-') + "1", CalcError::TooComplex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = evaluate_expression(c.input);
    ASSERT_FALSE(r.has_value()) << r->result_text;
    EXPECT_EQ(r.error(), c.error) << calc_error_text(r.error());
  }
}

TEST(EvaluateExpression, LengthLimitCountsCharactersAfterWhiteSpaceRemoval) {
  // 200 characters are accepted: "1+1+...+1" (199 chars) plus a trailing "1" digit.
  std::string expr;
  while (expr.size() < 199) expr += "1+";
  // The loop stops at 200 characters with a trailing '+'; cutting to 199 drops it, and the added
  // digit makes the last operand 11.
  expr.resize(199);
  expr += "1";
  ASSERT_EQ(expr.size(), 200u);
  EXPECT_TRUE(evaluate_expression(expr + "   ").has_value());
  // The 201st character also leaves the expression incomplete, so this shows that the length
  // failure wins over Syntax.
  EXPECT_EQ(evaluate_expression(expr + "+").error(), CalcError::TooComplex);
}

TEST(CalcErrorText, FixedChineseTexts) {
  EXPECT_EQ(calc_error_text(CalcError::DivisionByZero), "除数为零");
  EXPECT_EQ(calc_error_text(CalcError::Overflow), "结果超出可计算范围");
  EXPECT_EQ(calc_error_text(CalcError::Domain), "参数超出函数的定义域");
  EXPECT_EQ(calc_error_text(CalcError::Syntax), "表达式语法错误");
  EXPECT_EQ(calc_error_text(CalcError::TooComplex), "表达式过长或嵌套过深");
  EXPECT_EQ(calc_error_text(CalcError::Notation),
            "不支持千分位逗号与百分号，请写成纯数字，例如 1000 而非 1,000，0.05 而非 5%");
}

}  // namespace
}  // namespace lorvex::chat
