// Template blanks. All slicing is at character boundaries: previews clamp and snap offsets, and
// replacements whose ranges are reversed, past the end or inside a character are skipped.
#include "core/chat/template_fill.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::chat {
namespace {

// RE2's \s is ASCII only; the blank rule means Unicode white space (which holds U+3000).
constexpr const char* kBlankRule =
    "(?P<placeholder>\\{\\{[^{}\\r\\n]{1,64}\\}\\})|(?P<underscore>(?:\\\\?_){3,})|"
    "(?P<bracket>【[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}]*】|（[\\t\\n\\x0B\\f\\r "
    "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
    "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]*）|［[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}"
    "\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]*］)";

// Any position at or past the end counts as a boundary, which also keeps `s[pos]` in range.
// Callers that edit text must check the upper limit themselves. In "中文" the boundaries are 0, 3
// and 6.
bool is_boundary(std::string_view s, std::size_t pos) {
  return pos == 0 || pos >= s.size() ||
         !base::is_utf8_continuation(static_cast<unsigned char>(s[pos]));
}

// Rounds up where `utf8_floor_boundary` rounds down, so a range widened by both never cuts a
// character. In "中文" offset 2 becomes 3, and 1000 is clamped to 6.
std::size_t ceil_boundary(std::string_view s, std::size_t pos) {
  pos = std::min(pos, s.size());
  while (pos < s.size() && !is_boundary(s, pos)) ++pos;
  return pos;
}

}  // namespace

// Compiled once, on the first call, and shared by both scanners. They tell the kinds apart by
// group number (1 placeholder, 2 underscore, otherwise bracket), so the order of the groups in the
// pattern must not change.
const re2::RE2& blank_rule() {
  static const re2::RE2 rule(kBlankRule);
  if (!rule.ok()) {
    std::fputs("valid blank rule table\n", stderr);
    std::abort();
  }
  return rule;
}

// Runs the rule over the whole text, code and rule lines included, and keeps placeholder names
// untrimmed. `find_document_blanks` differs on both points, so the numbers from the two scans are
// not interchangeable.
std::vector<FillBlank> scan_fill_blanks(std::string_view text) {
  std::vector<FillBlank> blanks;
  const re2::RE2& rule = blank_rule();
  // Matching runs on the whole text from `pos`, not on a shortened view, so the group pointers
  // minus `text.data()` are offsets into the text.
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[4];
  std::size_t pos = 0;
  while (pos <= text.size() &&
         rule.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, 4)) {
    FillBlank b;
    b.start = static_cast<std::size_t>(groups[0].data() - text.data());
    b.end = b.start + groups[0].size();
    // RE2 gives a group that took no part in the match a null `data()`, so the pointer tells which
    // alternative matched.
    if (groups[1].data()) {
      b.kind = BlankKind::Placeholder;
      // Group 1 includes the braces, two bytes on each side: "{{name}}" has 8 bytes and leaves 4.
      b.name = std::string(groups[1].data() + 2, groups[1].size() - 4);
    } else if (groups[2].data()) {
      b.kind = BlankKind::Underscore;
    } else {
      b.kind = BlankKind::Bracket;
    }
    b.number = blanks.size() + 1;
    // For a blank at offset 0, `b.start - 1` would wrap to npos and `rfind` would search the whole
    // text. It could then return a later LF and put the line start after the blank.
    std::size_t nl = b.start == 0 ? std::string_view::npos : text.rfind('\n', b.start - 1);
    std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    // A blank is in a table when its line, leading white space aside, begins with a pipe before
    // the blank. "| a | ___" qualifies; "a | ___" does not.
    b.in_table = helpers::trim_white_space_start(text.substr(line_start, b.start - line_start))
                     .starts_with("|");
    pos = b.end;  // matches are never empty
    blanks.push_back(std::move(b));
  }
  return blanks;
}

// Accepts stale or wrong offsets: the range is clamped to the text and widened to whole
// characters. The preview then takes only text from the blank's own line, on either side of the
// number.
std::string blank_context(std::string_view text, const FillBlank& blank) {
  std::size_t start = base::utf8_floor_boundary(text, std::min(blank.start, text.size()));
  // Taking the larger of `blank.end` and `start` keeps a reversed range from ending before it
  // starts, which would repeat text on both sides of the number.
  std::size_t end = ceil_boundary(text, std::max(blank.end, start));
  std::size_t nl = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::string_view before = text.substr(line_start, start - line_start);
  std::size_t next_nl = text.find('\n', end);
  std::string_view after =
      text.substr(end, next_nl == std::string_view::npos ? std::string_view::npos : next_nl - end);
  while (!after.empty() && after.back() == '\r') after.remove_suffix(1);

  std::string out;
  // The limits count characters, not bytes. With 30 characters before the blank, the first 6 are
  // skipped and an ellipsis stands in for them.
  std::size_t before_chars = base::utf8_char_count(before);
  if (before_chars > 24) {
    out += "…";
    out += before.substr(base::utf8_byte_offset_of_char(before, before_chars - 24));
  } else {
    out += before;
  }
  out += "⟦" + std::to_string(blank.number) + "⟧";
  out += base::utf8_prefix_chars(after, 12);
  if (base::utf8_char_count(after) > 12) out += "…";
  return out;
}

// Each line break becomes one space, CRLF counting as one. Working byte by byte is sound because
// CR, LF and the pipe never occur inside a multi-byte UTF-8 sequence. In a table a pipe gets a
// backslash so that it doesn't start a new cell.
std::string flatten_fill_value(std::string_view value, bool in_table) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\r') {
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
      out += ' ';
    } else if (c == '\n') {
      out += ' ';
    } else if (c == '|' && in_table) {
      out += "\\|";
    } else {
      out += c;
    }
  }
  // Trimming comes last, after the breaks have become spaces, so a value of nothing but line
  // breaks ends up empty and `apply_fill_values` can refuse it.
  return std::string(helpers::trim_white_space(out));
}

// An exact, untrimmed code match on any choice comes before every name, so a code wins even when
// an earlier choice has that text as its name. Names are compared trimmed on both sides and must
// be unique.
FieldResolution resolve_fill_field(std::string_view placeholder,
                                   std::span<const FieldChoice> choices) {
  if (choices.empty()) return {};
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (choices[i].code == placeholder) return {FieldResolution::Kind::Match, i};
  std::string_view name = helpers::trim_white_space(placeholder);
  // Without this, a placeholder of only white space would match a choice whose name is blank.
  if (name.empty()) return {};
  std::size_t found = 0, index = 0;
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (helpers::trim_white_space(choices[i].name) == name) {
      // `index` keeps the first hit while `found` goes on counting; it is used only when the count
      // ends at exactly one.
      if (found++ == 0) index = i;
    }
  if (found == 1) return {FieldResolution::Kind::Match, index};
  if (found > 1) return {FieldResolution::Kind::Ambiguous, 0};
  return {};
}

// Checks every assignment before touching the text, so an error never leaves a half-filled result.
// The first bad assignment in the given order decides the error, and for each one the tests run
// unknown number, repeated number, empty value.
std::expected<std::string, FillApplyError> apply_fill_values(
    std::string_view text, std::span<const FillBlank> blanks,
    std::span<const FillAssignment> assignments) {
  struct Replacement {
    std::size_t start, end;
    std::string value;
  };
  std::vector<Replacement> replacements;
  std::set<std::size_t> seen;
  for (const auto& a : assignments) {
    auto it = std::find_if(blanks.begin(), blanks.end(),
                           [&](const FillBlank& b) { return b.number == a.blank_number; });
    if (it == blanks.end())
      return std::unexpected(
          FillApplyError{FillApplyErrorKind::UnknownBlankNumber, a.blank_number});
    if (!seen.insert(a.blank_number).second)
      return std::unexpected(
          FillApplyError{FillApplyErrorKind::BlankAssignedTwice, a.blank_number});
    // Emptiness is tested on the flattened value, so " \n " is refused just like "".
    std::string value = flatten_fill_value(a.value, it->in_table);
    if (value.empty())
      return std::unexpected(FillApplyError{FillApplyErrorKind::EmptyValue, a.blank_number});
    replacements.push_back({it->start, it->end, std::move(value)});
  }
  // Going from the last blank to the first keeps the remaining offsets valid, since a replacement
  // moves only the text behind it. Filling a 4-byte blank at 10 with 9 bytes leaves a blank at 3
  // where it was.
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const Replacement& a, const Replacement& b) { return a.start > b.start; });
  std::string out(text);
  for (const auto& r : replacements) {
    // A bad range is skipped and the call still succeeds, whereas `replace_blanks` gives up
    // altogether. The size test is needed because `is_boundary` accepts positions past the end.
    if (r.start > r.end || r.end > out.size() || !is_boundary(out, r.start) ||
        !is_boundary(out, r.end))
      continue;
    out.replace(r.start, r.end - r.start, r.value);
  }
  return out;
}

namespace {

// Byte offsets into the whole text, with `end` exclusive.
struct Range {
  std::size_t start;
  std::size_t end;
};

std::size_t leading_blank_end(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

std::size_t run_length(std::string_view s, std::size_t at, char c) {
  std::size_t n = 0;
  while (at + n < s.size() && s[at + n] == c) ++n;
  return n;
}

// Finds rule lines, which are no blanks. A line of escaped underscores fails because of its
// backslashes and is still scanned.
bool only_underscores(std::string_view line) {
  std::string_view t = helpers::trim_white_space(line);
  if (t.size() < 3) return false;
  return t.find_first_not_of('_') == std::string_view::npos;
}

// The inline code spans of one line (offsets in the whole text).
void inline_code_ranges(std::string_view line, std::size_t offset, std::vector<Range>& out) {
  // A span closes at the next backtick run of exactly the opening length. In "``a `b` c``" the
  // single backticks are passed over and the final pair closes it.
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '`') {
      ++i;
      continue;
    }
    const std::size_t open = run_length(line, i, '`');
    std::size_t j = i + open;
    std::optional<std::size_t> close_end;
    while (j < line.size()) {
      if (line[j] != '`') {
        ++j;
        continue;
      }
      const std::size_t run = run_length(line, j, '`');
      if (run == open) {
        close_end = j + run;
        break;
      }
      // Skips the whole run, since otherwise the tail of a longer run could pass for a closing run
      // of the right length.
      j += run;
    }
    if (close_end) {
      out.push_back({offset + i, offset + *close_end});
      i = *close_end;
    } else {
      // An unmatched run is ordinary text. The scan resumes after it, so a later run can still
      // open a span.
      i += open;
    }
  }
}

// Walks the text line by line with at most one open fence. Lines inside a fence are checked only
// for its end; any other line opens a fence, is a rule, or is searched for code spans, in that
// order.
std::vector<Range> excluded_ranges(std::string_view text) {
  std::vector<Range> out;
  struct Fence {
    char c;
    std::size_t length;
    std::size_t start;
  };
  std::optional<Fence> fence;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    const std::size_t lead = leading_blank_end(line);
    if (fence) {
      // A fence closes on the same character, in a run at least as long as the opening one, with
      // only white space after it. Three tildes don't close four.
      const std::size_t run = run_length(line, lead, fence->c);
      if (run >= fence->length && helpers::trim_white_space(line.substr(lead + run)).empty()) {
        out.push_back({fence->start, end});
        fence.reset();
      }
    } else {
      const char c = lead < line.size() ? line[lead] : '\0';
      const std::size_t run = (c == '`' || c == '~') ? run_length(line, lead, c) : 0;
      // A backtick run followed by another backtick on the same line opens no fence, so that line
      // is searched for code spans instead. Tilde fences have no such condition.
      const bool opens =
          run >= 3 && !(c == '`' && line.find('`', lead + run) != std::string_view::npos);
      if (opens) {
        fence = Fence{c, run, pos};
      } else if (only_underscores(line)) {
        out.push_back({pos, end});
      } else {
        inline_code_ranges(line, pos, out);
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // A fence never closed excludes everything from its opening line to the end of the text.
  if (fence) out.push_back({fence->start, text.size()});
  return out;
}

}  // namespace

std::expected<std::vector<FillBlank>, TooManyBlanks> find_document_blanks(std::string_view text) {
  std::vector<Range> excluded = excluded_ranges(text);
  std::sort(excluded.begin(), excluded.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> merged;
  for (Range r : excluded) {
    r.end = std::min(r.end, text.size());
    if (r.end <= r.start) continue;
    if (!merged.empty() && r.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  // The segments are the gaps between the merged ranges. For "x `{{a}}` y {{b}}" the code span is
  // 2 to 9, which leaves 0 to 2 and 9 to 17.
  std::vector<Range> segments;
  std::size_t at = 0;
  for (const Range& r : merged) {
    if (r.start > at) segments.push_back({at, r.start});
    at = r.end;
  }
  if (at < text.size()) segments.push_back({at, text.size()});

  std::vector<FillBlank> blanks;
  const re2::RE2& rule = blank_rule();
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[4];
  // Each match is bounded by `segment.end`, so no blank can begin before an excluded range and
  // finish behind it.
  for (const Range& segment : segments) {
    std::size_t pos = segment.start;
    while (pos < segment.end &&
           rule.Match(input, pos, segment.end, re2::RE2::UNANCHORED, groups, 4)) {
      FillBlank b;
      b.start = static_cast<std::size_t>(groups[0].data() - text.data());
      b.end = b.start + groups[0].size();
      // Must come before the `continue` below, or a placeholder of white space would be matched
      // again without end.
      pos = b.end;
      if (groups[1].data()) {
        std::string_view inner(groups[1].data() + 2, groups[1].size() - 4);
        std::string_view name = helpers::trim_white_space(inner);
        if (name.empty()) continue;
        b.kind = BlankKind::Placeholder;
        b.name = std::string(name);
      } else if (groups[2].data()) {
        b.kind = BlankKind::Underscore;
      } else {
        b.kind = BlankKind::Bracket;
      }
      // Tested before the blank is added, so exactly 200 pass and the 201st refuses the whole
      // document. Dropped placeholders don't count.
      if (blanks.size() == kMaxDocumentBlanks) return std::unexpected(TooManyBlanks{});
      b.number = blanks.size() + 1;
      b.line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + b.start, '\n')) + 1;
      // Searches the whole text rather than the segment, so a code span earlier in a table row
      // doesn't hide the pipe that begins the row.
      const std::size_t nl = b.start == 0 ? std::string_view::npos : text.rfind('\n', b.start - 1);
      const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
      b.in_table = helpers::trim_white_space_start(text.substr(line_start, b.start - line_start))
                       .starts_with("|");
      blanks.push_back(std::move(b));
    }
  }
  return blanks;
}

// The label carries the name for a placeholder, but neither number nor position, so two underscore
// blanks have equal labels.
std::string blank_label(const FillBlank& blank) {
  switch (blank.kind) {
    case BlankKind::Placeholder:
      return blank.name.empty() ? "[占位符]" : "[占位符 {{" + blank.name + "}}]";
    case BlankKind::Underscore:
      return "[下划线]";
    case BlankKind::Bracket:
      return "[括号]";
  }
  return "[括号]";
}

// Values go in without flattening or pipe escaping, even in a table. A number that fits no blank
// is ignored, not reported as `apply_fill_values` does.
std::optional<std::string> replace_blanks(std::string_view text, std::span<const FillBlank> blanks,
                                          std::span<const FillAssignment> values) {
  std::vector<std::pair<const FillBlank*, const std::string*>> edits;
  for (const auto& v : values) {
    for (const auto& b : blanks) {
      if (b.number == v.blank_number) edits.push_back({&b, &v.value});
    }
  }
  // The pairs point into the caller's spans, so sorting moves no strings. Descending starts keep
  // the offsets of the blanks still to be replaced valid.
  std::sort(edits.begin(), edits.end(),
            [](const auto& a, const auto& b) { return a.first->start > b.first->start; });
  std::string out(text);
  for (const auto& [blank, value] : edits) {
    if (blank->start > blank->end || blank->end > out.size() || !is_boundary(out, blank->start) ||
        !is_boundary(out, blank->end)) {
      // One bad range discards the edits already made, so the caller gets either every matched
      // edit or none.
      return std::nullopt;
    }
    out.replace(blank->start, blank->end - blank->start, *value);
  }
  return out;
}

}  // namespace lorvex::chat
