// Literal, RE2 and hand-scanned GPT-family patterns.
#include "infra/tokenizer/regex_pattern.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "infra/tokenizer/unicode_props.h"

namespace lorvex::tokenizer {
namespace {

// Pattern::regex compares these constants byte for byte. An expression that differs in one
// character goes to RE2, which rejects the look-ahead.
constexpr std::string_view kGpt2 =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view kQwen2 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Differs from kQwen2 only in taking digits in groups of up to three.
constexpr std::string_view kLlama3 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Differs from kQwen2 in counting marks as letters, both in the letter run and in the punctuation
// exclusion.
constexpr std::string_view kQwen35 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Scalar view of a text for the scanners: the scalar at a byte position and where it ends.
struct Scalars {
  std::string_view s;
  char32_t at(std::size_t pos, std::size_t& next) const {
    next = pos;
    return uni::next_scalar(s, next);
  }
};

// Expects lower to be in a-z, where the capital is 32 below.
bool ascii_ieq(char32_t c, char lower) {
  return c == static_cast<char32_t>(lower) || c == static_cast<char32_t>(lower - 32);
}

// Length of a contraction ('s 't 're 've 'm 'll 'd) at pos, or 0.
std::size_t contraction(std::string_view s, std::size_t pos, bool fold_case) {
  if (pos >= s.size() || s[pos] != '\'') return 0;
  auto eq = [&](std::size_t i, char lower) {
    if (i >= s.size()) return false;
    auto c = static_cast<unsigned char>(s[i]);
    return fold_case ? ascii_ieq(c, lower) : c == static_cast<unsigned char>(lower);
  };
  // The first letters of the two-letter and one-letter endings are disjoint, so the order of these
  // tests does not matter. The result counts the apostrophe: "'ll" gives 3, "'lx" gives 0.
  if (eq(pos + 1, 'r') && eq(pos + 2, 'e')) return 3;
  if (eq(pos + 1, 'v') && eq(pos + 2, 'e')) return 3;
  if (eq(pos + 1, 'l') && eq(pos + 2, 'l')) return 3;
  if (eq(pos + 1, 's') || eq(pos + 1, 't') || eq(pos + 1, 'm') || eq(pos + 1, 'd')) return 2;
  return 0;
}

// Answers the byte offset after the run, or pos itself when the first scalar fails. max counts
// scalars, with 0 for no limit: "12345" from 0 with max 3 ends at 3.
template <typename Pred>
std::size_t run_end(const Scalars& sc, std::size_t pos, Pred pred, std::size_t max = 0) {
  std::size_t count = 0;
  while (pos < sc.s.size() && (max == 0 || count < max)) {
    std::size_t next;
    if (!pred(sc.at(pos, next))) break;
    pos = next;
    ++count;
  }
  return pos;
}

// `\s+(?!\S)|\s+` at a white-space position: the run, giving back its last scalar when a
// non-space follows and the run is longer than one scalar.
std::size_t whitespace_tail(const Scalars& sc, std::size_t pos) {
  std::size_t end = run_end(sc, pos, uni::is_whitespace);
  // At the end of the text the look-ahead holds for the full run, so nothing is given back.
  if (end >= sc.s.size()) return end;
  // Steps back over UTF-8 continuation bytes so that a multi-byte space such as U+3000 is given
  // back whole.
  std::size_t last = end - 1;
  while (last > pos && (static_cast<unsigned char>(sc.s[last]) & 0xC0) == 0x80) --last;
  // In "a   b" from 1 the run ends at 4 and the result is 3, which leaves one space to join "b". A
  // single space has nothing to give back and is taken.
  return last > pos ? last : end;
}

// Tries the alternatives in the order of the expression and answers the end of the first that
// matches. pos must lie inside the text.
std::size_t gpt2_match(const Scalars& sc, std::size_t pos) {
  if (std::size_t n = contraction(sc.s, pos, false)) return pos + n;
  std::size_t next;
  char32_t c = sc.at(pos, next);
  auto other = [](char32_t x) {
    return !uni::is_whitespace(x) && !uni::is_letter(x) && !uni::is_numeric(x);
  };
  // The optional leading space: for " hello" the class is decided by "h" at body 1, and the match
  // still starts at pos.
  std::size_t body = pos;
  char32_t b = c;
  if (c == ' ' && next < sc.s.size()) {
    std::size_t after;
    b = sc.at(next, after);
    body = next;
  }
  if (uni::is_letter(b)) return run_end(sc, body, uni::is_letter);
  if (uni::is_numeric(b)) return run_end(sc, body, uni::is_numeric);
  if (other(b)) return run_end(sc, body, other);
  if (uni::is_whitespace(c)) return whitespace_tail(sc, pos);
  return next;
}

// One scanner for three expressions: max_digits is 1 or 3, and marks widens the letter class
// wherever it is used.
std::size_t llama3_match(const Scalars& sc, std::size_t pos, std::size_t max_digits, bool marks) {
  if (std::size_t n = contraction(sc.s, pos, true)) return pos + n;
  auto letter = [marks](char32_t x) { return uni::is_letter(x) || (marks && uni::is_mark(x)); };
  std::size_t next;
  char32_t c = sc.at(pos, next);
  // [^\r\n\p{L}\p{N}]?<letters>+
  if (c != '\r' && c != '\n' && !uni::is_letter(c) && !uni::is_numeric(c) && next < sc.s.size()) {
    // One leading scalar, such as a space or an opening bracket, is taken along only if a letter
    // follows it: "(foo" is one match.
    std::size_t after;
    if (letter(sc.at(next, after))) return run_end(sc, next, letter);
  }
  if (letter(c)) return run_end(sc, pos, letter);
  // \p{N}{1,k}
  if (uni::is_numeric(c)) return run_end(sc, pos, uni::is_numeric, max_digits);
  // ' ?[^\s<letters>\p{N}]+[\r\n]*'
  auto other = [&](char32_t x) {
    return !uni::is_whitespace(x) && !letter(x) && !uni::is_numeric(x);
  };
  // A space before a letter was consumed above, so here it can only lead punctuation. Before a
  // digit it is left to the white-space branch, so " 1" gives two matches, unlike in gpt2_match.
  std::size_t body = pos;
  char32_t b = c;
  if (c == ' ' && next < sc.s.size()) {
    std::size_t after;
    b = sc.at(next, after);
    body = next;
  }
  if (other(b)) {
    std::size_t end = run_end(sc, body, other);
    // Line breaks directly after punctuation belong to the same match: "!\n\n" is one.
    return run_end(sc, end, [](char32_t x) { return x == '\r' || x == '\n'; });
  }
  if (uni::is_whitespace(c)) {
    // \s*[\r\n]+ : up to the last line break of the white-space run.
    std::size_t end = run_end(sc, pos, uni::is_whitespace);
    // A bytewise search is enough since CR and LF never occur inside a multi-byte scalar. For " \n
    // x" the run ends at 4 and the match at 2; the two spaces left are matched separately.
    for (std::size_t i = end; i > pos; --i) {
      char ch = sc.s[i - 1];
      if (ch == '\r' || ch == '\n') return i;
    }
    return whitespace_tail(sc, pos);
  }
  return next;
}

// Rewrites `\s` so that RE2 matches Unicode white space, as the reference engine does.
std::string widen_whitespace_class(std::string_view expr) {
  // Has no brackets of its own so that it can be spliced into an existing class: `[^\s]` becomes
  // one negated class, while a bare `\s` gets brackets added.
  static constexpr std::string_view kInClass = R"(\t\n\x0B\f\r\x{85}\p{Z})";
  std::string out;
  int depth = 0;
  for (std::size_t i = 0; i < expr.size(); ++i) {
    char c = expr[i];
    // Escapes are consumed as pairs, so `\[` does not change the depth and the "s" after an
    // escaped backslash is not taken for `\s`.
    if (c == '\\' && i + 1 < expr.size()) {
      char d = expr[i + 1];
      if (d == 's') {
        if (depth > 0) {
          out.append(kInClass);
        } else {
          out.append("[").append(kInClass).append("]");
        }
      } else {
        out.push_back(c);
        out.push_back(d);
      }
      ++i;
      continue;
    }
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    out.push_back(c);
  }
  return out;
}

}  // namespace

Pattern Pattern::literal(std::string text) {
  Pattern p;
  p.literal_ = std::move(text);
  return p;
}

std::expected<Pattern, std::string> Pattern::regex(std::string_view expression) {
  Pattern p;
  if (expression == kGpt2) {
    p.scanner_ = GptScanner::Gpt2;
    return p;
  }
  if (expression == kQwen2 || expression == kLlama3 || expression == kQwen35) {
    p.scanner_ = GptScanner::Llama3;
    // Overrides the default of 0, which run_end would read as unbounded.
    p.max_digits_ = expression == kLlama3 ? 3 : 1;
    p.marks_are_letters_ = expression == kQwen35;
    return p;
  }
  RE2::Options options;
  // A failed compile is reported through the return value instead of RE2's log.
  options.set_log_errors(false);
  // Held by shared pointer, so copies of a Pattern share one compiled expression.
  auto re = std::make_shared<re2::RE2>(widen_whitespace_class(expression), options);
  if (!re->ok()) {
    return std::unexpected("unsupported regular expression: " + std::string(expression));
  }
  p.re_ = std::move(re);
  return p;
}

std::vector<Range> Pattern::find_all(std::string_view text) const {
  std::vector<Range> out;
  if (text.empty()) return out;
  if (scanner_ != GptScanner::None) {
    Scalars sc{text};
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = scanner_ == GptScanner::Gpt2
                            ? gpt2_match(sc, pos)
                            : llama3_match(sc, pos, max_digits_, marks_are_letters_);
      // Scanner matches cover the text without gaps: each begins where the previous one ended, and
      // both scanners answer an end beyond pos.
      out.emplace_back(pos, end);
      pos = end;
    }
    return out;
  }
  if (re_) {
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece match;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      // Passes the whole text with a start offset, not a suffix, so that `\b` still sees the
      // character before pos.
      if (!re_->Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) break;
      auto start = static_cast<std::size_t>(match.data() - text.data());
      std::size_t end = start + match.size();
      if (end == start) {
        if (start >= text.size()) break;
        // After an empty match the search moves on by a whole scalar, never into the middle of
        // one. With `a*` on "ba", the empty match at 0 is skipped and [1, 2) is reported.
        pos = start + uni::scalar_length(static_cast<unsigned char>(text[start]));
        continue;
      }
      out.emplace_back(start, end);
      pos = end;
    }
    return out;
  }
  // An empty literal would be found at every position without advancing pos, so it matches
  // nothing.
  if (literal_.empty()) return out;
  std::size_t pos = 0;
  while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
    out.emplace_back(pos, pos + literal_.size());
    // Continues after the match, so "aa" in "aaa" is found once, at 0.
    pos += literal_.size();
  }
  return out;
}

std::expected<Pattern, std::string> make_pattern(const nlohmann::json& j) {
  if (j.is_object()) {
    // A "String" entry wins over a "Regex" one; an entry that is not a JSON string is passed over
    // and can end in the error below.
    if (auto it = j.find("String"); it != j.end() && it->is_string()) {
      return Pattern::literal(it->get<std::string>());
    }
    if (auto it = j.find("Regex"); it != j.end() && it->is_string()) {
      return Pattern::regex(it->get_ref<const std::string&>());
    }
  }
  if (j.is_string()) return Pattern::literal(j.get<std::string>());
  return std::unexpected("pattern is neither a String nor a Regex");
}

const Pattern& gpt2_pattern() {
  // Dereferenced without a check because regex answers this exact text with a scanner and compiles
  // nothing that could fail.
  static const Pattern p = *Pattern::regex(kGpt2);
  return p;
}

}  // namespace lorvex::tokenizer
