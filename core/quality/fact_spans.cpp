// Fact spans, effective length and the gate's compiled patterns.
//
// The patterns are written for RE2, whose \s and \b are ASCII-only; where the gate means Unicode
// white space the class is spelled out. A pattern that does not compile is a programming fault
// and aborts at first use.
#include "core/quality/fact_spans.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/quality/markdown_scan.h"

namespace lorvex::quality {
namespace {

// This is pattern text, not a compiled class: literal concatenation pastes it into a larger
// pattern, so a quantifier can follow it directly, as the `*` in kFactToken does. The doubled
// backslashes leave the escapes for RE2 to read.
#define LORVEX_UNICODE_WS                                                                    \
  "[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}" \
  "\\x{205F}\\x{3000}]"

// Each caller passes a captureless lambda with its own function-local static, so its pattern is
// built on the first call, under the language's thread-safe initialisation, and shared afterwards.
// `pattern` serves only the message.
const re2::RE2& compile_once(const char* pattern, const re2::RE2* (*holder)()) {
  const re2::RE2* re = holder();
  if (!re->ok()) {
    std::fprintf(stderr, "quality gate pattern must compile: %s\n", pattern);
    std::abort();
  }
  return *re;
}

// A number without a currency sign needs two digits, with one a single digit is enough: "price 5"
// holds no fact, "$ 5" does. A separator is taken only when a digit follows, so a closing full
// stop stays outside. One unit ends the token: 2024年12月 gives 2024年 and 12月.
constexpr const char* kFactToken =
    "(?:[$€£¥￥]" LORVEX_UNICODE_WS
    "*[0-9０-９]+(?:[.:/,_%-][0-9０-９]+)*(?:[%元年月日时分秒]|[A-Za-z]+)?"
    "|[0-9０-９]{2,}(?:[.:/,_%-][0-9０-９]+)*(?:[%元年月日时分秒]|[A-Za-z]+)?|《[^》]+》)";
// The lazy body stops at the first suffix that follows at least two ideographs. The gate reads
// body and suffix by index as groups 1 and 2, so a new capturing group before them would shift
// both.
constexpr const char* kOrgName =
    "(?P<body>[\\x{4e00}-\\x{9fff}]{2,8}?)(?P<suffix>有限责任公司|股份有限公司|有限公司|集团|"
    "公司|银行|研究院|研究所|大学|学院|医院|协会|委员会|事务所)";
constexpr const char* kHtmlComment = "(?s)<!--.*?-->";
constexpr const char* kHtmlTag = "</?[^>]+>";
// A letter must follow `<` or `</`, so comments and "a < b" do not match. Group 1 is the name as
// written; check_html_balance lowers its case.
constexpr const char* kHtmlElement = "(?i)</?([a-z][a-z0-9]*)\\b[^>]*>";

std::string strip_html(std::string_view html) {
  std::string s(html);
  // Comments must go before tags. In `<!-- <b> -->` the tag pattern would take `<!-- <b>` as one
  // tag and leave `-->` behind as three counted characters.
  re2::RE2::GlobalReplace(&s, html_comment_pattern(), "");
  re2::RE2::GlobalReplace(&s, html_tag_pattern(), "");
  return s;
}

// An entity reference counts as the character it names; only white-space entities are empty.
std::size_t entity_effective_chars(std::string_view entity) {
  if (entity.size() >= 4 && entity[1] == '#') {
    char32_t cp = 0;
    bool hex = entity[2] == 'x' || entity[2] == 'X';
    // The loop stops before the closing semicolon. `&#xA0;` starts at index 3 and gives 10, then
    // 160, which is U+00A0 and counts as 0.
    for (std::size_t i = hex ? 3 : 2; i + 1 < entity.size(); ++i) {
      char c = entity[i];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : 0;
      cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
      // Stopping here keeps the next multiplication within 32 bits, however many digits the
      // reference has.
      if (cp > 0x10FFFF) break;
    }
    return helpers::is_white_space(cp) || helpers::is_invisible_char(cp) ? 0 : 1;
  }
  if (entity == "&nbsp;" || entity == "&ensp;" || entity == "&emsp;" || entity == "&thinsp;" ||
      entity == "&Tab;" || entity == "&NewLine;" || entity == "&shy;" || entity == "&zwj;" ||
      entity == "&zwnj;")
    return 0;
  return 1;
}

}  // namespace

const re2::RE2& fact_token_pattern() {
  return compile_once(kFactToken, [] {
    static const re2::RE2 re(kFactToken);
    return &re;
  });
}
const re2::RE2& org_name_pattern() {
  return compile_once(kOrgName, [] {
    static const re2::RE2 re(kOrgName);
    return &re;
  });
}
const re2::RE2& html_comment_pattern() {
  return compile_once(kHtmlComment, [] {
    static const re2::RE2 re(kHtmlComment);
    return &re;
  });
}
const re2::RE2& html_tag_pattern() {
  return compile_once(kHtmlTag, [] {
    static const re2::RE2 re(kHtmlTag);
    return &re;
  });
}
const re2::RE2& html_element_pattern() {
  return compile_once(kHtmlElement, [] {
    static const re2::RE2 re(kHtmlElement);
    return &re;
  });
}

std::size_t count_effective_chars(std::string_view text) {
  std::size_t count = 0, pos = 0;
  while (pos < text.size()) {
    // The loop relies on utf8_next moving `pos` forward even when it returns nothing, as no other
    // statement advances it.
    auto cp = base::utf8_next(text, pos);
    if (!cp) {
      ++count;  // an invalid byte reads as U+FFFD, which is content
      continue;
    }
    if (!helpers::is_white_space(*cp) && !helpers::is_invisible_char(*cp)) ++count;
  }
  return count;
}

std::size_t effective_length(std::string_view markdown) {
  std::size_t total = 0;
  for (const auto& ev : scan_markdown(markdown).texts) {
    switch (ev.kind) {
      case MdTextKind::Text:
      case MdTextKind::Code:
      case MdTextKind::Math:
        total += count_effective_chars(ev.text);
        break;
      case MdTextKind::Entity:
        total += entity_effective_chars(ev.text);
        break;
      case MdTextKind::Html:
        // Text between the tags of an HTML block arrives as Html too, so the tags are stripped and
        // the rest is still counted.
        total += count_effective_chars(strip_html(ev.text));
        break;
    }
  }
  return total;
}

std::vector<FactSpan> extract_fact_spans(std::string_view markdown) {
  std::vector<FactSpan> spans;
  const re2::RE2& re = fact_token_pattern();
  for (const auto& ev : scan_markdown(markdown).texts) {
    // Digits in attributes and comments are no facts, and an event without a range has no offsets
    // to report.
    if (ev.kind == MdTextKind::Html || !ev.range) continue;
    auto [start, end] = *ev.range;
    std::string_view slice = markdown.substr(start, end - start);
    std::size_t pos = 0;
    while (pos <= slice.size()) {
      re2::StringPiece m;
      if (!re.Match(re2::StringPiece(slice.data(), slice.size()), pos, slice.size(),
                    re2::RE2::UNANCHORED, &m, 1))
        break;
      // The match is relative to the event, so the event's start is added. In "a **2024年** b" the
      // event starts at byte 4 and the seven-byte match gives the span 4 to 11.
      std::size_t ms = static_cast<std::size_t>(m.data() - slice.data());
      spans.push_back({std::string(m.data(), m.size()), start + ms, start + ms + m.size()});
      // Going on after the match keeps spans from overlapping. The step of one would keep the loop
      // finite if the pattern ever came to match empty text.
      pos = ms + (m.empty() ? 1 : m.size());
    }
  }
  return spans;
}

// Duplicates stay, in document order; the gate's multiset comparison depends on both.
std::vector<std::string> fact_tokens(std::string_view markdown) {
  std::vector<std::string> out;
  for (auto& s : extract_fact_spans(markdown)) out.push_back(std::move(s.text));
  return out;
}

}  // namespace lorvex::quality
