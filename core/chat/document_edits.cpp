// Text edits, line edits with replay edits, and the changed-lines preview.
//
// Slicing only happens at offsets produced by the line split or by a substring search, so every
// slice falls on a character boundary. Lengths are counted in characters (bytes that are not
// UTF-8 continuation bytes).
#include "core/chat/document_edits.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "core/chat/document_lines.h"

namespace lorvex::chat {
namespace {

std::size_t char_len(std::string_view s) { return base::utf8_char_count(s); }

// A single CRLF is enough to treat the whole document as CRLF, even when its line endings are
// mixed.
bool uses_crlf(std::string_view s) { return s.find("\r\n") != std::string_view::npos; }

// Byte offset of line `n` (1-based); the document's size for n past the last line.
std::size_t line_offset(const std::vector<DocumentLine>& lines, std::size_t n,
                        std::size_t doc_size) {
  // The line after the last one maps to the document's size, which lets a caller ask for the end
  // of line n as the start of line n + 1. The number must be at least 1, because n - 1 would wrap
  // for 0.
  return n <= lines.size() ? lines[n - 1].offset : doc_size;
}

// 1-based number of the line holding byte `pos` (the last line for pos at or past the end).
std::size_t line_of(const std::vector<DocumentLine>& lines, std::size_t pos) {
  auto it = std::upper_bound(lines.begin(), lines.end(), pos,
                             [](std::size_t p, const DocumentLine& l) { return p < l.offset; });
  return static_cast<std::size_t>(std::max<std::ptrdiff_t>(it - lines.begin(), 1));
}

}  // namespace

std::string match_line_endings(std::string_view text, bool document_uses_crlf) {
  if (!document_uses_crlf) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An existing CRLF is copied as a pair, so it does not become "\r\r\n"; a lone '\r' passes
    // through unchanged.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      ++i;
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Searches a second time from one character after the first hit. For "aa" in "aaa" the first hit
// is 0 and the second search finds 1, so the result is Ambiguous. Stepping a whole character keeps
// the search start on a UTF-8 boundary.
UniqueMatch find_unique(std::string_view haystack, std::string_view needle) {
  std::size_t p = haystack.find(needle);
  if (p == std::string_view::npos) return {};
  std::size_t next = p;
  if (next < haystack.size()) {
    base::utf8_next(haystack, next);  // one character after p: overlapping occurrences count
  } else {
    // Reached only when needle and haystack are both empty; next then lies past the end, and the
    // match counts as unique.
    next = p + 1;
  }
  if (next <= haystack.size() && haystack.find(needle, next) != std::string_view::npos)
    return {UniqueMatch::Kind::Ambiguous, 0};
  return {UniqueMatch::Kind::Unique, p};
}

std::vector<ChangedRange> merge_changed_ranges(std::vector<ChangedRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<ChangedRange> out;
  for (const auto& r : ranges) {
    // The end is exclusive, so touching ranges merge: [0,3) and [3,5) become [0,5). The max keeps
    // the longer end when one range lies inside the other.
    if (!out.empty() && out.back().second >= r.first)
      out.back().second = std::max(out.back().second, r.second);
    else
      out.push_back(r);
  }
  return out;
}

// Applies the edits in order, each searched for in the text left by the ones before it, so a later
// edit may target text that an earlier one inserted. The first failure returns its one-based edit
// number and discards the working copy; the caller's document is not touched.
std::expected<DocumentEditResult, EditError> apply_document_edits(std::string_view document,
                                                                  std::span<const TextEdit> edits,
                                                                  bool limit_length) {
  std::string text(document);
  bool crlf = uses_crlf(document);
  std::vector<ChangedRange> ranges;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const TextEdit& e = edits[i];
    std::size_t number = i + 1;
    if (e.old_text.empty()) return std::unexpected(EditError{EditErrorKind::EmptyOldText, number});
    if (limit_length &&
        (char_len(e.old_text) > kEditMaxChars || char_len(e.new_text) > kEditMaxChars))
      return std::unexpected(EditError{EditErrorKind::TooLong, number});
    if (e.old_text == e.new_text)
      return std::unexpected(EditError{EditErrorKind::NoChange, number});
    // Both sides take the document's line endings, so an edit written with plain '\n' still
    // matches a CRLF document and does not bring in mixed endings.
    std::string old_text = match_line_endings(e.old_text, crlf);
    std::string new_text = match_line_endings(e.new_text, crlf);
    UniqueMatch m = find_unique(text, old_text);
    if (m.kind == UniqueMatch::Kind::None)
      return std::unexpected(EditError{EditErrorKind::NoMatch, number});
    if (m.kind == UniqueMatch::Kind::Ambiguous)
      return std::unexpected(EditError{EditErrorKind::AmbiguousMatch, number});
    std::size_t p = m.position;
    text.replace(p, old_text.size(), new_text);
    std::size_t old_end = p + old_text.size();
    auto delta =
        static_cast<std::ptrdiff_t>(new_text.size()) - static_cast<std::ptrdiff_t>(old_text.size());
    // Keeps earlier ranges valid in the changed text. Replacing 3 bytes at 2 with 5 moves [10,14)
    // to [12,16). On overlap the range grows to cover both: for [4,8) and an edit that turns
    // [6,10) into one byte, delta is -3 and the result is [4,7). The arithmetic is signed because
    // an edit may shrink the text.
    for (auto& r : ranges) {
      if (r.second <= p) continue;
      if (r.first >= old_end) {
        r.first = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(r.first) + delta);
        r.second = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(r.second) + delta);
      } else {
        r.first = std::min(r.first, p);
        r.second = static_cast<std::size_t>(
            static_cast<std::ptrdiff_t>(std::max(r.second, old_end)) + delta);
      }
    }
    // Added after the loop so that this edit does not shift its own range. A deletion leaves an
    // empty range that still marks the place for the preview.
    ranges.emplace_back(p, p + new_text.size());
  }
  return DocumentEditResult{std::move(text), merge_changed_ranges(std::move(ranges))};
}

// Line numbers refer to the input document for every edit, unlike the running text in
// apply_document_edits. The edits are therefore validated, ordered and checked for overlap first,
// then written in one forward pass that also builds the equivalent text edits.
std::expected<LineEditResult, EditError> apply_text_edits(std::string_view document,
                                                          std::span<const LineEdit> edits) {
  auto lines = split_lines_with_offsets(document);
  std::size_t n_lines = lines.size();
  bool crlf = uses_crlf(document);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const LineEdit& e = edits[i];
    if (e.from_line == 0 || e.to_line < e.from_line || e.to_line > n_lines)
      return std::unexpected(EditError{EditErrorKind::InvalidLineRange, i + 1, n_lines});
    if (char_len(e.new_text) > kEditMaxChars)
      return std::unexpected(EditError{EditErrorKind::TooLong, i + 1});
  }
  // Sorts indices instead of edits, so errors can still report the caller's numbering.
  std::vector<std::size_t> order(edits.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return edits[a].from_line < edits[b].from_line;
  });
  // Checking neighbours is enough once the edits are sorted and each range is valid. Ranges 2-5
  // and 5-7 clash, while 2-5 and 6-7 do not.
  for (std::size_t k = 1; k < order.size(); ++k)
    if (edits[order[k - 1]].to_line >= edits[order[k]].from_line)
      return std::unexpected(EditError{EditErrorKind::OverlappingLines, order[k] + 1});

  auto slice = [&](std::size_t first, std::size_t last) {
    std::size_t a = line_offset(lines, first, document.size());
    std::size_t b = line_offset(lines, last + 1, document.size());
    return std::make_pair(a, b);
  };

  LineEditResult result;
  // Input bytes before this offset are already represented in the result; after each edit it jumps
  // past the replaced lines.
  std::size_t copied = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const LineEdit& e = edits[order[k]];
    std::size_t number = order[k] + 1;
    auto [old_start, old_end] = slice(e.from_line, e.to_line);
    std::string_view old_range = document.substr(old_start, old_end - old_start);
    if (char_len(old_range) > kEditMaxChars)
      return std::unexpected(EditError{EditErrorKind::TooLong, number});
    std::string replacement = match_line_endings(e.new_text, crlf);
    // Restores the final line break when the replacement lacks one, otherwise the next line would
    // join the new text. An empty replacement stays empty, so its lines disappear completely.
    if (!replacement.empty() && !old_range.empty() && old_range.back() == '\n' &&
        replacement.back() != '\n')
      replacement += crlf ? "\r\n" : "\n";
    // Compared after both adjustments, so "foo" given for the line "foo\n" counts as no change.
    if (replacement == old_range)
      return std::unexpected(EditError{EditErrorKind::NoChange, number});
    result.text.append(document.substr(copied, old_start - copied));
    // Recorded before the append, so the offsets refer to the output text.
    result.changed.emplace_back(result.text.size(), result.text.size() + replacement.size());
    result.text += replacement;
    copied = old_end;

    // Replay edit: widen the window by neighbouring lines until its text is unique in the input
    // document, never reaching into another edit's lines.
    std::size_t lower_bound = k == 0 ? 1 : edits[order[k - 1]].to_line + 1;
    std::size_t upper_bound = k + 1 == order.size() ? n_lines : edits[order[k + 1]].from_line - 1;
    std::size_t top = e.from_line, bottom = e.to_line;
    for (int pass = 0; pass < 8; ++pass) {
      auto [ws, we] = slice(top, bottom);
      if (find_unique(document, document.substr(ws, we - ws)).kind == UniqueMatch::Kind::Unique)
        break;
      bool can_up = top > lower_bound, can_down = bottom < upper_bound;
      if (pass % 2 == 0) {
        if (can_up)
          --top;
        else if (can_down)
          ++bottom;
        else
          break;
      } else {
        if (can_down)
          ++bottom;
        else if (can_up)
          --top;
        else
          break;
      }
    }
    auto [ws, we] = slice(top, bottom);
    TextEdit replay;
    replay.old_text = std::string(document.substr(ws, we - ws));
    // The neighbouring lines appear unchanged in both old and new text, so they help to locate the
    // edit without altering anything else.
    replay.new_text = std::string(document.substr(ws, old_start - ws)) + replacement +
                      std::string(document.substr(old_end, we - old_end));
    result.replay.push_back(std::move(replay));
  }
  // Copies what follows the last edit; with no edits, this is the whole document.
  result.text.append(document.substr(copied));
  result.changed = merge_changed_ranges(std::move(result.changed));
  return result;
}

std::string preview_changed_lines(std::string_view text, std::span<const ChangedRange> ranges) {
  auto lines = split_lines_with_offsets(text);
  if (lines.empty() || ranges.empty()) return {};
  std::size_t n = lines.size();
  std::vector<std::pair<std::size_t, std::size_t>> windows;
  for (const auto& [start, end] : ranges) {
    std::size_t first = line_of(lines, start);
    // The end is exclusive, so end - 1 is the last changed byte. Using end would pull in the next
    // line whenever the range finishes with a line break.
    std::size_t last = end > start ? line_of(lines, end - 1) : first;
    std::size_t a = first > 2 ? first - 2 : 1;
    std::size_t b = std::min(last + 2, n);
    // Windows that overlap or adjoin are joined, so 1-5 and 6-9 show as 1-9 without an ellipsis.
    // Only the latest window is compared, so the ranges should arrive in ascending order.
    if (!windows.empty() && windows.back().second + 1 >= a)
      windows.back().second = std::max(windows.back().second, b);
    else
      windows.emplace_back(a, b);
  }
  // Shares 40 lines among the windows with a floor of 6: three windows get 13 each, while ten get
  // 6 instead of 4, which is why the overall limit below is still needed.
  std::size_t per_window = std::max<std::size_t>(40 / windows.size(), 6);
  std::string out;
  std::size_t out_chars = 0, shown_total = 0;
  bool cut = false;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    if (w > 0) {
      out += "\n…";
      out_chars += 2;
    }
    std::size_t shown = 0;
    for (std::size_t line = windows[w].first; line <= windows[w].second; ++line) {
      // Ends only this window; later ones are still shown, and the cut note comes once at the end.
      if (shown == per_window) {
        cut = true;
        break;
      }
      std::string numbered = numbered_line(line, lines[line - 1].text);
      std::size_t chars = char_len(numbered);
      // The overall limits end the preview at once. Line-number prefixes count towards the
      // characters, but the note itself does not.
      if (shown_total == 40 || out_chars + chars >= 3000) {
        out += kPreviewCutNote;
        return out;
      }
      if (!out.empty()) {
        out += '\n';
        ++out_chars;
      }
      out += numbered;
      out_chars += chars;
      ++shown;
      ++shown_total;
    }
  }
  if (cut) out += kPreviewCutNote;
  return out;
}

}  // namespace lorvex::chat
