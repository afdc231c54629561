// Tokeniser and recursive-descent evaluator of the calculator.
//
// Invariants: the normalised text is at most 200 characters, so the token list is short; every
// recursive entry point passes through `Nest`, which fails with TooComplex before the counter
// exceeds 32, bounding recursion depth for hostile inputs such as long runs of "(" or "-".
// Every binary operation and function call checks its result (NaN -> Domain, infinity ->
// Overflow) before the value travels on.
#include "core/chat/calculator.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "core/base/utf8.h"
#include "core/chat/number_format.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::chat {
namespace {

constexpr std::size_t kMaxChars = 200;
constexpr std::size_t kMaxNumberChars = 30;
// Plain parentheses cost two levels a pair, one in expression and one in term, so 15 nested pairs
// around a number pass and 16 give TooComplex. A sign costs one level: 30 leading minus signs
// pass, the 31st fails.
constexpr int kMaxNesting = 32;
// Limits the size of an exponent for both '^' and pow, whatever the base: 1^1001 is an Overflow
// too.
constexpr double kMaxExponent = 1000;

enum class Tok { Number, Ident, Op, LParen, RParen, Comma };

// number has a meaning for Number tokens only, and text for Ident and Op; the kind alone describes
// the others.
struct Token {
  Tok kind;
  double number = 0;
  std::string text;  // identifier text, or the operator character
};

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits the text in one pass and refuses ambiguous notations here, where neighbouring characters
// are still visible. Whether the tokens form an expression is left to Parser.
std::expected<std::vector<Token>, CalcError> tokenize(const std::u32string& s) {
  std::vector<Token> tokens;
  // One entry per open parenthesis, true when it directly follows an identifier. The top entry
  // tells an argument comma from a thousands separator: "max(1,200)" has two arguments, while
  // "(1,200)" is refused.
  std::vector<bool> paren_is_call;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = s[i];
    if (is_ascii_digit(c) || c == '.') {
      std::size_t j = i;
      while (j < s.size() && (is_ascii_digit(s[j]) || s[j] == '.')) ++j;
      if (j - i > kMaxNumberChars) return std::unexpected(CalcError::TooComplex);
      std::string run;
      int dots = 0, digits = 0;
      for (std::size_t k = i; k < j; ++k) {
        run += static_cast<char>(s[k]);
        if (s[k] == '.')
          ++dots;
        else
          ++digits;
      }
      // Refuses "1.2.3" and a lone ".".
      if (dots > 1 || digits == 0) return std::unexpected(CalcError::Syntax);
      // Completes a bare dot on either side: ".5" becomes "0.5" and "5." becomes "5.0".
      if (run.front() == '.') run.insert(run.begin(), '0');
      if (run.back() == '.') run.push_back('0');
      double v = 0;
      // The fixed format takes no exponent. The run holds digits and dots only, so "1e5" becomes
      // the number 1 and the identifier e5, which the parser then rejects.
      auto [ptr, ec] =
          std::from_chars(run.data(), run.data() + run.size(), v, std::chars_format::fixed);
      if (ec != std::errc() || ptr != run.data() + run.size())
        return std::unexpected(CalcError::Syntax);
      tokens.push_back({Tok::Number, v, {}});
      i = j;
    } else if (is_ascii_letter(c) || c == '_') {
      std::size_t j = i;
      std::string ident;
      while (j < s.size() && (is_ascii_letter(s[j]) || is_ascii_digit(s[j]) || s[j] == '_'))
        ident += static_cast<char>(s[j++]);
      tokens.push_back({Tok::Ident, 0, std::move(ident)});
      i = j;
    } else if (c == '(') {
      paren_is_call.push_back(!tokens.empty() && tokens.back().kind == Tok::Ident);
      tokens.push_back({Tok::LParen, 0, {}});
      ++i;
    } else if (c == ')') {
      // An unmatched ")" still becomes a token; the parser reports it as a syntax error.
      if (!paren_is_call.empty()) paren_is_call.pop_back();
      tokens.push_back({Tok::RParen, 0, {}});
      ++i;
    } else if (c == '*' || c == '+' || c == '-' || c == '/' || c == '^') {
      tokens.push_back({Tok::Op, 0, std::string(1, static_cast<char>(c))});
      ++i;
    } else if (c == '%') {
      // A percent sign is only an operator when an operand can follow; "50%" is a notation
      // the calculator refuses rather than guessing whether it means 0.5.
      bool operand_follows = false;
      // Only the next character decides: "50%3" is a remainder, and so is "50%+1", where the plus
      // is the sign of the right operand.
      if (i + 1 < s.size()) {
        char32_t n = s[i + 1];
        operand_follows = is_ascii_letter(n) || is_ascii_digit(n) || n == '(' || n == '+' ||
                          n == '-' || n == '.' || n == '_';
      }
      if (!operand_follows) return std::unexpected(CalcError::Notation);
      tokens.push_back({Tok::Op, 0, "%"});
      ++i;
    } else if (c == ',') {
      bool in_call = !paren_is_call.empty() && paren_is_call.back();
      // Digits on both sides are needed for the Notation error; another stray comma, as in "pi,2",
      // goes on as a token and fails in the parser.
      if (!in_call && i > 0 && i + 1 < s.size() && is_ascii_digit(s[i - 1]) &&
          is_ascii_digit(s[i + 1]))
        return std::unexpected(CalcError::Notation);  // a thousands separator such as 1,000
      tokens.push_back({Tok::Comma, 0, {}});
      ++i;
    } else {
      return std::unexpected(CalcError::Syntax);
    }
  }
  return tokens;
}

// One table row per callable name. primary checks the argument count against the bounds before
// apply runs, so the functions index their arguments directly. They may return NaN or infinity,
// which primary passes through checked.
struct Function {
  std::string_view name;
  std::size_t min_args;
  std::size_t max_args;  // SIZE_MAX: no upper bound
  std::expected<double, CalcError> (*apply)(const std::vector<double>&);
};

const Function kFunctions[] = {
    {"abs", 1, 1,
     [](const std::vector<double>& a) -> std::expected<double, CalcError> {
       return std::fabs(a[0]);
     }},
    {"sqrt", 1, 1,
     [](const std::vector<double>& a) -> std::expected<double, CalcError> {
       // A negative argument gives NaN, which the caller turns into Domain.
       return std::sqrt(a[0]);
     }},
    {"round", 1, 2,
     [](const std::vector<double>& a) -> std::expected<double, CalcError> {
       double d = a.size() > 1 ? a[1] : 0;
       // The digit count must be a whole number from -15 to 15, which also keeps scale finite and
       // above zero.
       if (d != std::trunc(d) || std::fabs(d) > 15) return std::unexpected(CalcError::Domain);
       double scale = std::pow(10.0, d);
       // A negative count rounds to tens and hundreds: with d = -2, 1234 * 0.01 rounds to 12, and
       // 12 / 0.01 gives 1200. Halves go away from zero.
       return std::round(a[0] * scale) / scale;
     }},
    {"floor", 1, 1,
     [](const std::vector<double>& a) -> std::expected<double, CalcError> {
       return std::floor(a[0]);
     }},
    {"ceil", 1, 1,
     [](const std::vector<double>& a) -> std::expected<double, CalcError> {
       return std::ceil(a[0]);
     }},
    {"min", 1, SIZE_MAX,
     [](const std::vector<double>& a) -> std::expected<double, CalcError> {
       double m = a[0];
       for (double v : a) m = std::fmin(m, v);
       return m;
     }},
    {"max", 1, SIZE_MAX,
     [](const std::vector<double>& a) -> std::expected<double, CalcError> {
       double m = a[0];
       for (double v : a) m = std::fmax(m, v);
       return m;
     }},
    {"pow", 2, 2,
     [](const std::vector<double>& a) -> std::expected<double, CalcError> {
       if (std::fabs(a[1]) > kMaxExponent) return std::unexpected(CalcError::Overflow);
       return std::pow(a[0], a[1]);
     }},
    {"ln", 1, 1,
     [](const std::vector<double>& a) -> std::expected<double, CalcError> {
       // Zero is refused here because log(0) is minus infinity, which checked would report as
       // Overflow and not as Domain.
       if (a[0] <= 0) return std::unexpected(CalcError::Domain);
       return std::log(a[0]);
     }},
    {"log10", 1, 1,
     [](const std::vector<double>& a) -> std::expected<double, CalcError> {
       if (a[0] <= 0) return std::unexpected(CalcError::Domain);
       return std::log10(a[0]);
     }},
    {"exp", 1, 1,
     [](const std::vector<double>& a) -> std::expected<double, CalcError> {
       return std::exp(a[0]);
     }},
};

using Value = std::expected<double, CalcError>;

// Operands are already finite, since a literal has at most 30 characters and each earlier result
// came through here. A NaN or infinity therefore comes from the operation just done.
Value checked(double v) {
  if (std::isnan(v)) return std::unexpected(CalcError::Domain);
  if (std::isinf(v)) return std::unexpected(CalcError::Overflow);
  return v;
}

// Evaluates while it parses, with one method per precedence level: expression handles + and -,
// term handles * / %, operand signs, power '^', and primary numbers, parentheses, constants and
// calls. Each method starts at pos_ and, on success, leaves it at the first token it did not use.
// The first error is returned unchanged through all callers, so a parser serves for one parse
// call.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : t_(tokens) {}

  Value parse() {
    auto v = expression();
    if (!v) return v;
    // Leftover tokens are an error, so "2pi" is not read as a product.
    if (pos_ != t_.size()) return std::unexpected(CalcError::Syntax);
    return v;
  }

 private:
  // Scope guard of the nesting counter.
  struct Nest {
    // A guard that finds the limit reached leaves the counter alone, and its destructor then must
    // not lower it; ok records which case applies. Callers have to test ok before they go deeper.
    Parser& p;
    bool ok;
    explicit Nest(Parser& parser) : p(parser), ok(parser.depth_ < kMaxNesting) {
      if (ok) ++p.depth_;
    }
    ~Nest() {
      if (ok) --p.depth_;
    }
  };

  bool at_op(char op) const {
    return pos_ < t_.size() && t_[pos_].kind == Tok::Op && t_[pos_].text[0] == op;
  }
  bool at(Tok kind) const { return pos_ < t_.size() && t_[pos_].kind == kind; }

  Value expression() {
    Nest nest(*this);
    if (!nest.ok) return std::unexpected(CalcError::TooComplex);
    auto left = term();
    if (!left) return left;
    // Folding in a loop makes the operators left-associative, 7-2-1 = 4, and keeps long sums from
    // using up nesting levels.
    while (at_op('+') || at_op('-')) {
      char op = t_[pos_++].text[0];
      auto right = term();
      if (!right) return right;
      left = checked(op == '+' ? *left + *right : *left - *right);
      if (!left) return left;
    }
    return left;
  }

  Value term() {
    Nest nest(*this);
    if (!nest.ok) return std::unexpected(CalcError::TooComplex);
    auto left = operand();
    if (!left) return left;
    while (at_op('*') || at_op('/') || at_op('%')) {
      char op = t_[pos_++].text[0];
      Value right;
      {
        // The extra level covers the right operand only and is given back at the closing brace, so
        // a long product does not add up.
        Nest inner(*this);
        if (!inner.ok) return std::unexpected(CalcError::TooComplex);
        right = operand();
      }
      if (!right) return right;
      if (op == '*') {
        left = checked(*left * *right);
      } else {
        // Tested before dividing, so 0/0 reports DivisionByZero and not Domain. It covers '%' as
        // well.
        if (*right == 0) return std::unexpected(CalcError::DivisionByZero);
        // fmod takes the sign of the left operand: -7%3 is -1.
        left = checked(op == '/' ? *left / *right : std::fmod(*left, *right));
      }
      if (!left) return left;
    }
    return left;
  }

  // A sign binds more loosely than '^' because the recursion ends in power: -2^2 is -(2^2) = -4.
  // Negating a finite value stays finite, so no check follows.
  Value operand() {
    if (at_op('+') || at_op('-')) {
      char op = t_[pos_++].text[0];
      Nest nest(*this);
      if (!nest.ok) return std::unexpected(CalcError::TooComplex);
      auto v = operand();
      if (!v) return v;
      return op == '-' ? -*v : *v;
    }
    return power();
  }

  Value power() {
    auto base = primary();
    if (!base) return base;
    if (!at_op('^')) return base;
    ++pos_;
    Value exponent;
    {
      Nest nest(*this);
      if (!nest.ok) return std::unexpected(CalcError::TooComplex);
      // Calling operand and not primary allows a signed exponent, 2^-1 = 0.5, and makes '^'
      // right-associative: 2^3^2 = 2^9 = 512.
      exponent = operand();
    }
    if (!exponent) return exponent;
    if (std::fabs(*exponent) > kMaxExponent) return std::unexpected(CalcError::Overflow);
    // A negative base with a fractional exponent gives NaN and so Domain; 0^-1 gives infinity and
    // so Overflow.
    return checked(std::pow(*base, *exponent));
  }

  Value primary() {
    if (at(Tok::Number)) return t_[pos_++].number;
    if (at(Tok::LParen)) {
      ++pos_;
      auto v = expression();
      if (!v) return v;
      if (!at(Tok::RParen)) return std::unexpected(CalcError::Syntax);
      ++pos_;
      return v;
    }
    if (at(Tok::Ident)) {
      const std::string& name = t_[pos_].text;
      // The next token alone decides between constant and function, so "pi(2)" is looked up in the
      // table and fails, as does "max" without parentheses.
      bool call = pos_ + 1 < t_.size() && t_[pos_ + 1].kind == Tok::LParen;
      if (!call) {
        if (name == "pi") {
          ++pos_;
          return 3.141592653589793;
        }
        if (name == "e") {
          ++pos_;
          return 2.718281828459045;
        }
        return std::unexpected(CalcError::Syntax);
      }
      const Function* fn = nullptr;
      // Names match exactly, including case: "Sqrt" is unknown.
      for (const auto& f : kFunctions)
        if (f.name == name) fn = &f;
      if (!fn) return std::unexpected(CalcError::Syntax);
      // Steps over the name and its "(".
      pos_ += 2;
      std::vector<double> args;
      // At least one argument is required: in "max()" expression meets the ")" and fails. args is
      // therefore not empty when apply is called.
      while (true) {
        Value arg;
        {
          Nest nest(*this);
          if (!nest.ok) return std::unexpected(CalcError::TooComplex);
          arg = expression();
        }
        if (!arg) return arg;
        args.push_back(*arg);
        if (at(Tok::Comma)) {
          ++pos_;
          continue;
        }
        break;
      }
      if (!at(Tok::RParen)) return std::unexpected(CalcError::Syntax);
      ++pos_;
      // Counted after all arguments are evaluated, so an error inside one is reported first:
      // "sqrt(1/0,2)" gives DivisionByZero.
      if (args.size() < fn->min_args || args.size() > fn->max_args)
        return std::unexpected(CalcError::Syntax);
      auto r = fn->apply(args);
      if (!r) return r;
      return checked(*r);
    }
    return std::unexpected(CalcError::Syntax);
  }

  // Only a reference: the token vector must outlive the parser, as the local one in
  // evaluate_expression does.
  const std::vector<Token>& t_;
  std::size_t pos_ = 0;
  // Number of Nest guards currently holding a level.
  int depth_ = 0;
};

}  // namespace

std::string_view calc_error_text(CalcError e) {
  switch (e) {
    case CalcError::DivisionByZero:
      return "除数为零";
    case CalcError::Overflow:
      return "结果超出可计算范围";
    case CalcError::Domain:
      return "参数超出函数的定义域";
    case CalcError::Syntax:
      return "表达式语法错误";
    case CalcError::TooComplex:
      return "表达式过长或嵌套过深";
    case CalcError::Notation:
      return "不支持千分位逗号与百分号，请写成纯数字，例如 1000 而非 1,000，0.05 而非 5%";
  }
  // Reached only by a value that no case lists.
  return "";
}

// Works in three steps: normalise the characters, split them into tokens, then parse and evaluate.
// Each step returns its own error and stops the rest.
std::expected<CalcResult, CalcError> evaluate_expression(std::string_view input) {
  std::string normalized;
  std::u32string chars;
  std::size_t pos = 0;
  while (pos < input.size()) {
    auto cp = base::utf8_next(input, pos);
    // A malformed byte becomes U+FFFD, which no token accepts, so it ends as a syntax error.
    char32_t c = cp.value_or(0xFFFD);
    if (helpers::is_white_space(c)) continue;
    // Full-width and typographic signs are mapped before tokenising, so the tokenizer knows the
    // ASCII forms only and "（1＋" still fails on its unmapped plus.
    switch (c) {
      case U'×':
        c = '*';
        break;
      case U'÷':
        c = '/';
        break;
      case U'（':
        c = '(';
        break;
      case U'）':
        c = ')';
        break;
      case U'，':
        c = ',';
        break;
      default:
        break;
    }
    chars.push_back(c);
    // normalized and chars hold the same characters, so the returned expression is exactly what
    // was evaluated.
    base::append_utf8(normalized, c);
    // Checked inside the loop, so a huge input stops at its 201st character. White space was
    // skipped earlier and does not count.
    if (chars.size() > kMaxChars) return std::unexpected(CalcError::TooComplex);
  }
  auto tokens = tokenize(chars);
  if (!tokens) return std::unexpected(tokens.error());
  // Input that is empty or only white space ends here.
  if (tokens->empty()) return std::unexpected(CalcError::Syntax);
  Parser parser(*tokens);
  auto value = parser.parse();
  if (!value) return std::unexpected(value.error());
  return CalcResult{std::move(normalized), format_number(*value), *value};
}

}  // namespace lorvex::chat
