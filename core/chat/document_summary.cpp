// See document_summary.h. Characters are Unicode scalar values; white space is the Unicode
// White_Space property.
#include "core/chat/document_summary.h"

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::chat {
namespace {

// True for table separators such as "|:---|---:|" and for rules such as "---". An empty line would
// pass as well, so the caller tests for that first.
bool only_rule_chars(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '-' && c != ':' && c != '|') return false;
  }
  return true;
}

// Strips these marks in any mix and order, so "> - ## Title" becomes "Title". List numbers stay.
std::string_view strip_leading_marks(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '#' || line[i] == '*' || line[i] == '+' ||
                             line[i] == '-' || line[i] == '>')) {
    ++i;
  }
  return line.substr(i);
}

// "[text](target)" becomes "text"; a link missing one of its three marks ends the search and the
// rest stays as it is.
std::string drop_link_targets(std::string_view line) {
  std::string out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t open = line.find('[', pos);
    if (open == std::string_view::npos) break;
    const std::size_t middle = line.find("](", open + 1);
    if (middle == std::string_view::npos) break;
    const std::size_t close = line.find(')', middle + 2);
    if (close == std::string_view::npos) break;
    out.append(line.substr(pos, open - pos));
    out.append(line.substr(open + 1, middle - open - 1));
    pos = close + 1;
  }
  // Adds what follows the last complete link, or the whole line if there was none. An unfinished
  // link is kept from `pos` on, so no text is lost.
  out.append(line.substr(pos));
  return out;
}

// Emphasis, code and table marks become spaces, then white space runs collapse to one space
// (none at either end).
std::string collapse_words(std::string_view line) {
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = pos;
    // The call moves `pos` past what it read. When it yields no code point, the bytes are copied
    // unchanged as ordinary text.
    const auto cp = base::utf8_next(line, pos);
    const bool blank = cp && (*cp == '*' || *cp == '_' || *cp == '`' || *cp == '|' || *cp == '~' ||
                              helpers::is_white_space(*cp));
    if (blank) {
      // A space is only noted here and written before the next visible character. Blanks at the
      // start are dropped because `out` is empty, those at the end because nothing follows: "**a**
      // | b" becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(line.substr(start, pos - start));
  }
  return out;
}

}  // namespace

// Walks the lines, cleans each one outside code fences and joins the pieces with single spaces
// until enough characters are collected, so a long document is not read to its end.
std::string document_summary_text(std::string_view markdown) {
  std::string summary;
  std::size_t summary_chars = 0;
  bool fenced = false;
  std::size_t pos = 0;
  while (pos <= markdown.size() && summary_chars < kDocumentSummaryChars) {
    std::size_t end = markdown.find('\n', pos);
    if (end == std::string_view::npos) end = markdown.size();
    std::string_view raw = markdown.substr(pos, end - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const bool last = end == markdown.size();
    pos = end + 1;

    const std::string_view line = helpers::trim_white_space(raw);
    // Runs on the trimmed line, so indented fences count too. Fence lines only flip the state and
    // add no text; after a fence that is never closed, the rest is left out.
    if (line.starts_with("```") || line.starts_with("~~~")) {
      fenced = !fenced;
    } else if (!line.empty() && !fenced && !only_rule_chars(line)) {
      // Leading marks go first and word clean-up last, so that emphasis inside link texts is
      // removed as well.
      const std::string piece = collapse_words(drop_link_targets(strip_leading_marks(line)));
      if (!piece.empty()) {
        if (!summary.empty()) {
          summary.push_back(' ');
          // The joining space has to be counted, or the loop's limit would drift from the real
          // length.
          ++summary_chars;
        }
        summary += piece;
        summary_chars += base::utf8_char_count(piece);
      }
    }
    if (last) break;
  }
  // The last piece is added whole and may overshoot the limit, so the cut happens here, by
  // characters and not bytes.
  return std::string(base::utf8_prefix_chars(summary, kDocumentSummaryChars));
}

}  // namespace lorvex::chat
