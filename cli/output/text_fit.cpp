// Fitting text into a column: see text_fit.h.
#include "cli/output/text_fit.h"

#include <fmt/format.h>

#include <vector>

#include "cli/output/terminal.h"
#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::cli::output {

// Shortens text to a column width while keeping the part that identifies it: fit_path keeps the
// name after the last separator, fit_cell the extension and both ends of the stem, and
// truncate_with_ellipsis the start. fit_path falls back to fit_cell when the width is too small
// for a directory part. Cuts to a width go through truncate_to_width, which takes whole clusters,
// while short_id counts bytes. escape_name shortens nothing and writes control characters out in
// readable form.
bool is_direction_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

std::string escape_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = base::utf8_next(text, pos);
    // A byte that is not valid UTF-8 is shown by its value, so 0xFF becomes \xFF.
    if (!cp) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[start]));
      continue;
    }
    if (*cp == '\n') {
      out += "\\n";
    } else if (*cp == '\t') {
      out += "\\t";
    } else if (*cp == '\r') {
      out += "\\r";
    } else if (*cp < 0x20 || *cp == 0x7F) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(*cp));
    } else if ((*cp >= 0x80 && *cp <= 0x9F) || is_direction_control(*cp)) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(*cp));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}
namespace {

bool is_stripped_control(char32_t cp) {
  // Tab and line feed are kept here, while escape_name rewrites them.
  return (cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F) ||
         is_direction_control(cp);
}

std::string head(std::string_view text, std::size_t columns) {
  return truncate_to_width(text, columns, true).text;
}

}  // namespace

std::string strip_control_chars(std::string_view text) {
  // The first pass only looks, so text without such characters is copied once and not rebuilt.
  std::size_t pos = 0;
  bool found = false;
  while (pos < text.size()) {
    const auto cp = base::utf8_next(text, pos);
    if (cp && is_stripped_control(*cp)) {
      found = true;
      break;
    }
  }
  if (!found) return std::string(text);
  std::string out;
  out.reserve(text.size());
  pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = base::utf8_next(text, pos);
    // Invalid bytes have no code point and are kept.
    if (cp && is_stripped_control(*cp)) continue;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

Truncated truncate_to_width(std::string_view text, std::size_t max, bool keep_head) {
  if (text.empty() || max == 0) return {};
  if (keep_head) {
    std::size_t end = 0;
    std::size_t width = 0;
    bool stopped = false;
    for_each_cluster(text, [&](std::string_view cluster, unsigned w) {
      if (stopped) return;
      if (width + w > max) {
        stopped = true;
        return;
      }
      width += w;
      // The cluster is a view into `text`, so the pointer difference is the byte offset of its
      // end.
      end = static_cast<std::size_t>(cluster.data() + cluster.size() - text.data());
    });
    return {std::string(text.substr(0, end)), width};
  }
  struct Piece {
    std::size_t offset;
    unsigned width;
  };
  // Clusters are reported from front to back only, so they are collected first and then walked
  // from the end.
  std::vector<Piece> pieces;
  for_each_cluster(text, [&](std::string_view cluster, unsigned w) {
    pieces.push_back({static_cast<std::size_t>(cluster.data() - text.data()), w});
  });
  std::size_t width = 0;
  std::size_t start = text.size();
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    // With a maximum of 3, "ab" and a 2-column character keep "b" and that character; "a" would
    // make 4.
    if (width + it->width > max) break;
    width += it->width;
    start = it->offset;
  }
  return {std::string(text.substr(start)), width};
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t width) {
  // A single column goes to the text rather than to the ellipsis. For larger widths the ellipsis
  // is added without measuring, so callers pass text that is too wide.
  if (width <= 1) return head(text, width);
  std::string out = head(text, width - 1);
  out += kEllipsis;
  return out;
}

std::string_view file_extension(std::string_view text) {
  const std::size_t dot = text.rfind('.');
  // A leading dot starts no extension: .profile is all stem.
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = text.substr(dot);
  // Counted in bytes with the dot, so 10 is the longest extension.
  if (ext.size() >= 11) return {};
  std::size_t pos = 0;
  while (pos < ext.size()) {
    const auto cp = base::utf8_next(ext, pos);
    if (!cp) continue;
    // Rules out dots inside a directory name or a sentence, as in "a.b/c" or "No. 5".
    if (*cp == '/' || *cp == '\\' || helpers::is_white_space(*cp)) return {};
  }
  return ext;
}

std::string fit_cell(std::string_view text, std::size_t width) {
  const std::string s = strip_control_chars(text);
  if (visible_width(s) <= width) return s;
  if (width == 0) return {};
  if (width <= 3) return head(s, width);
  const std::string_view ext = file_extension(s);
  const std::string_view stem = std::string_view(s).substr(0, s.size() - ext.size());
  const std::size_t e = visible_width(ext);
  // The extension is kept only with room for the ellipsis and 2 columns of stem. For .jpeg (5)
  // that takes 8 columns; at 7 the result is 6 columns of the start and the ellipsis.
  if (width < e + 3) {
    std::string out = head(s, width - 1);
    out += kEllipsis;
    return out;
  }
  const std::size_t avail = width - e - 1;
  if (avail <= 4) {
    std::string out = head(stem, avail);
    out += kEllipsis;
    out += ext;
    return out;
  }
  // Width 20 with .txt leaves 15 columns: 8 for the start and 7 for the end, and 8 + 1 + 7 + 4 is
  // 20 again.
  const auto first = truncate_to_width(stem, avail * 55 / 100, true);
  // Searching behind the first part keeps the two from overlapping, and columns it could not fill
  // go to the end part.
  const auto last = truncate_to_width(stem.substr(first.text.size()), avail - first.width, false);
  std::string out = first.text;
  out += kEllipsis;
  out += last.text;
  out += ext;
  return out;
}

std::string fit_path(std::string_view text, std::size_t width) {
  const std::string s = strip_control_chars(text);
  if (visible_width(s) <= width) return s;
  if (width < 4) return fit_cell(s, width);
  const std::size_t sep = s.find_last_of("/\\");
  if (sep == std::string::npos) return fit_cell(s, width);
  const std::string_view name = std::string_view(s).substr(sep + 1);
  const std::string_view dir = std::string_view(s).substr(0, sep);
  // The only separator is the leading one, so there is no directory to show and the name gets the
  // full width.
  if (sep == 0) return fit_cell(name, width);
  const std::size_t n = visible_width(name);
  const std::string_view sep_text = std::string_view(s).substr(sep, 1);
  // The 2 columns are the ellipsis and the separator. Below 12 they are given up to leave more of
  // the name.
  if (width < n + 2) {
    if (width < 12) return fit_cell(name, width);
    std::string out(kEllipsis);
    out += sep_text;
    out += fit_cell(name, width - 2);
    return out;
  }
  // Width 20 and the name report.txt (10) leave 8 columns for the start of the directory.
  const std::size_t rest = width - n - 2;
  std::string out;
  // With fewer than 4 columns the directory is left out, so the result may be narrower than
  // `width`.
  if (rest >= 4) out = head(dir, rest);
  out += kEllipsis;
  out += sep_text;
  out += name;
  return out;
}

std::string short_id(std::string_view text) {
  // Lengths here are bytes, not columns: up to 12 bytes stay whole, and a longer ASCII text keeps
  // its first 8 before the ellipsis.
  if (text.size() <= 12) return std::string(text);
  std::string out(text.substr(0, base::utf8_floor_boundary(text, 8)));
  out += kEllipsis;
  return out;
}

}  // namespace lorvex::cli::output
