// The tool-only test: normalise the question (lower case, polite prefixes and particles gone),
// then accept a listed time/date question, an arithmetic expression the calculator evaluates,
// or "<number><unit><connector><unit>" that converts. Each test is a pure function of the text.
#include "core/chat/tool_only_question.h"

#include <array>
#include <charconv>
#include <string>

#include "core/base/utf8.h"
#include "core/chat/calculator.h"
#include "core/chat/units.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::chat {
namespace {

using SV = std::string_view;

constexpr std::array<SV, 10> kQuestionTrimChars = {"？", "?",  "。", ".", "！",
                                                   "!",  "，", ",",  " ", "\t"};

bool starts_with(SV s, SV p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }
bool ends_with(SV s, SV p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// Repeats the whole list until a pass removes nothing, since one removal can expose a mark listed
// earlier: in " ？5" the first pass drops the blank and the second the "？".
SV trim_question_start(SV s) {
  for (bool changed = true; changed;) {
    changed = false;
    for (SV c : kQuestionTrimChars)
      if (starts_with(s, c)) {
        s.remove_prefix(c.size());
        changed = true;
      }
  }
  return s;
}

SV trim_question_end(SV s) {
  for (bool changed = true; changed;) {
    changed = false;
    for (SV c : kQuestionTrimChars)
      if (ends_with(s, c)) {
        s.remove_suffix(c.size());
        changed = true;
      }
  }
  return s;
}

SV trim_question(SV s) { return trim_question_end(trim_question_start(s)); }

// The first matching word wins, so "得多少" has to stand before "多少": otherwise "3+4得多少" would keep a
// stray "得" and no longer pass as a calculation.
constexpr SV kTailWords[] = {"等于多少", "等于几", "是多少", "是几", "得多少",
                             "等于",     "多少",   "是",     "="};

// A longer phrase stands before the shorter one it begins with. With "请" ahead of "请问", "请问1+2"
// would be cut to "问1+2", which nothing later removes.
constexpr SV kPolitePrefixes[] = {"麻烦你",   "你帮我", "请问", "帮我", "帮忙", "麻烦", "计算一下",
                                  "换算一下", "算一下", "算算", "请",   "再",   "那"};
constexpr SV kParticles[] = {"一下", "呀", "吧", "啊", "呢", "吗"};

constexpr SV kTimeQuestions[] = {"现在几点",
                                 "现在几点了",
                                 "现在几点钟",
                                 "几点了",
                                 "几点",
                                 "现在是几点",
                                 "现在是几点钟",
                                 "现在什么时间",
                                 "现在是什么时间",
                                 "当前时间",
                                 "现在时间",
                                 "现在的时间",
                                 "今天几号",
                                 "今天是几号",
                                 "今天星期几",
                                 "今天是星期几",
                                 "今天周几",
                                 "今天是周几",
                                 "今天礼拜几",
                                 "今天日期",
                                 "今天的日期",
                                 "当前日期",
                                 "现在日期",
                                 "what time is it",
                                 "what time is it now",
                                 "what's the time",
                                 "current time",
                                 "what day is it",
                                 "what day is it today",
                                 "what's the date today",
                                 "today's date"};

// Applied in this order to the whole text, so the two-character words come first: replacing "乘"
// before "乘以" would turn "3乘以4" into "3*以4", which the character check refuses.
constexpr std::pair<SV, SV> kOperatorWords[] = {{"乘以", "*"}, {"除以", "/"}, {"加上", "+"},
                                                {"减去", "-"}, {"乘", "*"},   {"除", "/"},
                                                {"加", "+"},   {"减", "-"}};

// The blanks round "to" and "in" keep them from matching inside a unit name; a bare "in" would be
// found within "min" in "10 min in hours".
constexpr SV kConnectors[] = {"换算成多少", "转换成多少", "等于多少", "换算成", "转换成",
                              "折合成",     "折合",       "是多少",   "换成",   "等于",
                              " to ",       " in ",       "是"};

// Resumes after each inserted text, so a replacement is not scanned again. from must not be empty,
// since find would then match at every position without end.
std::string replace_all(std::string s, SV from, SV to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

bool is_calculation(SV normalized) {
  std::string text(strip_question_tail(normalized));
  for (auto [word, op] : kOperatorWords) text = replace_all(std::move(text), word, op);
  if (text.empty()) return false;
  char first = text[0];
  if (!((first >= '0' && first <= '9') || first == '.' || first == '(')) return false;
  // A bare number such as "12" passes the character check, so an operator is demanded separately.
  bool has_operator = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decodes whole characters because "×" and "÷" take more than one byte; utf8_next also moves
    // pos, which is what advances the loop.
    auto cp = base::utf8_next(text, pos);
    if (!cp) return false;
    char32_t c = *cp;
    if (c == '+' || c == '-' || c == '*' || c == '/' || c == '^' || c == U'×' || c == U'÷')
      has_operator = true;
    else if (!((c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == '.'))
      return false;
  }
  // The loop checks characters, not syntax or arithmetic, so the calculator has the last word:
  // "1/0" gets this far and is refused.
  return has_operator && evaluate_expression(text).has_value();
}

// A decimal such as "-40", "1.", ".5"; nothing for "--1", "1-2", "1.2.3" or "-".
std::optional<double> parse_leading_number(SV s) {
  std::string t(s);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && t[i] == '-') {
    negative = true;
    ++i;
  }
  std::string body = t.substr(i);
  int digits = 0, dots = 0;
  for (char c : body) {
    if (c == '.')
      ++dots;
    else if (c >= '0' && c <= '9')
      ++digits;
    else
      return std::nullopt;
  }
  // Requiring a digit also rules out an empty body, on which front() and back() below must not be
  // called.
  if (digits == 0 || dots > 1) return std::nullopt;
  if (body.front() == '.') body.insert(body.begin(), '0');
  if (body.back() == '.') body.push_back('0');
  double v = 0;
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

// For "5公里等于多少米" the number is 5 and the connector "等于多少" splits the rest into "公里" and "米", which
// must convert.
bool is_conversion(SV text) {
  std::size_t n = 0;
  while (n < text.size() &&
         ((text[n] >= '0' && text[n] <= '9') || text[n] == '-' || text[n] == '.'))
    ++n;
  if (n == 0 || n == text.size()) return false;
  auto value = parse_leading_number(text.substr(0, n));
  if (!value) return false;
  SV rest = trim_question_start(text.substr(n));
  for (SV connector : kConnectors) {
    std::size_t at = rest.find(connector);
    if (at == SV::npos) continue;
    SV from = trim_question(rest.substr(0, at));
    SV to = trim_question(strip_question_tail(rest.substr(at + connector.size())));
    // A failed conversion does not end the search, because a later connector may split the same
    // text into two known units.
    if (!from.empty() && !to.empty() && convert_units(*value, from, to)) return true;
  }
  return false;
}

}  // namespace

std::string_view strip_question_tail(std::string_view text) {
  if (text.empty()) return text;
  // Each round drops the marks and at most one word. "1+1=？=" loses "=", then "？" and "=", and the
  // third round changes nothing.
  for (bool changed = true; changed;) {
    std::size_t before = text.size();
    text = trim_question_end(text);
    for (SV word : kTailWords)
      if (ends_with(text, word)) {
        text.remove_suffix(word.size());
        break;
      }
    changed = text.size() != before;
  }
  return text;
}

bool try_tool_only_answer(std::string_view question) {
  // text is a view into lowered, so lowered has to live until the last test. Lower case is needed
  // because the tables hold lower-case text.
  std::string lowered = helpers::unicode_lower(question);
  SV text = trim_question(lowered);
  // Prefixes are tried in list order, so one exposed late waits for the next round: "请帮我1+2" loses
  // "请" in the first and "帮我" in the second.
  for (bool changed = true; changed;) {
    std::size_t before = text.size();
    for (SV prefix : kPolitePrefixes)
      if (starts_with(text, prefix)) text = trim_question_start(text.substr(prefix.size()));
    for (SV particle : kParticles)
      if (ends_with(text, particle)) {
        text.remove_suffix(particle.size());
        text = trim_question_end(text);
      }
    changed = text.size() != before;
  }
  if (text.empty()) return false;
  for (SV q : kTimeQuestions)
    if (text == q) return true;
  if (is_calculation(text)) return true;
  return is_conversion(text);
}

}  // namespace lorvex::chat
