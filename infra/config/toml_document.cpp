// Edit-preserving TOML document. The scanner cuts lines into decor (comments and blank lines),
// headers and key/value entries; it decodes keys (so that edits can find them) but keeps every
// value as the text that was written. All scanning is iterative, so no input can exhaust the
// stack here.
#include "infra/config/toml_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/utf8.h"

namespace lorvex::config {
namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool starts_with(std::string_view s, std::size_t pos, std::string_view p) {
  // The length test comes first because compare throws when `pos` lies beyond the end.
  return s.size() >= pos + p.size() && s.compare(pos, p.size(), p) == 0;
}

// Skips a string that starts at `pos` (any of the four TOML forms); returns the position after
// it, or npos when it does not end.
std::size_t skip_string(std::string_view s, std::size_t pos) {
  // The caller must have seen a quote at `pos`; its kind decides the rest of the scan.
  const char q = s[pos];
  // An empty string "" fails this test unless a third quote follows, and then ends at once in the
  // single-line loop below.
  if (starts_with(s, pos, q == '"' ? "\"\"\"" : "'''")) {
    std::size_t i = pos + 3;
    while (i < s.size()) {
      // Only double-quoted strings have escapes. In a single-quoted one a backslash is plain text
      // and must not hide the closing quote.
      if (q == '"' && s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] == q && starts_with(s, i, q == '"' ? "\"\"\"" : "'''")) {
        // Up to two quotes may stand directly before the closing three, so a run of as many as
        // five belongs to the string: """a""""" holds a"" and ends after the fifth quote.
        std::size_t run = 0;
        while (i + run < s.size() && s[i + run] == q && run < 5) ++run;
        return i + run;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  std::size_t i = pos + 1;
  while (i < s.size()) {
    char c = s[i];
    // A single-line string may not cross a line break, so a forgotten quote fails here instead of
    // swallowing the next lines.
    if (c == '\n') return std::string_view::npos;
    if (q == '"' && c == '\\') {
      i += 2;
      continue;
    }
    if (c == q) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// A cursor over the text. The methods move `pos` forward, and fail() reports wherever it stands,
// so a method must leave `pos` at the fault before calling it.
struct Scanner {
  std::string_view s;
  std::size_t pos = 0;

  std::expected<void, TomlScanError> fail(std::string message) const {
    std::uint32_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos && i < s.size(); ++i) {
      if (s[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::unexpected(TomlScanError{std::move(message), line, column});
  }

  bool eof() const { return pos >= s.size(); }
  void skip_ws() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  }
  bool at_newline() const {
    // A carriage return counts only when a line feed follows it.
    return pos < s.size() && (s[pos] == '\n' || (s[pos] == '\r' && starts_with(s, pos, "\r\n")));
  }
  // Call only when at_newline() holds; the first character decides between one and two bytes.
  void skip_newline() { pos += s[pos] == '\r' ? 2 : 1; }
  void skip_comment() {
    while (pos < s.size() && s[pos] != '\n' && !(s[pos] == '\r' && starts_with(s, pos, "\r\n")))
      ++pos;
  }

  // White space, an optional comment, then a line break or the end of the text.
  std::expected<void, TomlScanError> line_end() {
    // The end of the text is accepted as a line end, so the last line needs no line break.
    skip_ws();
    if (pos < s.size() && s[pos] == '#') skip_comment();
    if (eof()) return {};
    if (!at_newline()) return fail("expected the end of the line");
    skip_newline();
    return {};
  }

  std::expected<std::string, TomlScanError> basic_key() {
    std::string out;
    ++pos;
    while (pos < s.size()) {
      char c = s[pos];
      if (c == '"') {
        ++pos;
        return out;
      }
      if (c == '\n') break;
      if (c != '\\') {
        out += c;
        ++pos;
        continue;
      }
      if (pos + 1 >= s.size()) break;
      char e = s[pos + 1];
      pos += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'f':
          out += '\f';
          break;
        case 'r':
          out += '\r';
          break;
        case 'e':
          out += '\x1b';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'u':
        case 'U': {
          std::size_t n = e == 'u' ? 4 : 8;
          // `pos` is already past the escape letter. The zero line and column are placeholders:
          // key() takes only the message and adds the real position through fail().
          if (pos + n > s.size()) return std::unexpected(TomlScanError{"bad escape", 0, 0});
          char32_t cp = 0;
          for (std::size_t k = 0; k < n; ++k) {
            char h = s[pos + k];
            int d = (h >= '0' && h <= '9')   ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                             : -1;
            if (d < 0) return std::unexpected(TomlScanError{"bad escape", 0, 0});
            cp = cp * 16 + static_cast<char32_t>(d);
          }
          pos += n;
          base::append_utf8(out, cp);
          break;
        }
        default:
          return std::unexpected(TomlScanError{"bad escape", 0, 0});
      }
    }
    auto f = fail("unterminated key");
    return std::unexpected(f.error());
  }

  // A dotted key; stops after the white space that follows its last segment.
  std::expected<TomlDocument::Path, TomlScanError> key() {
    // White space around dots is dropped and a dot inside quotes does not split, so `a . "b.c"`
    // gives the two segments a and b.c. On success the path has at least one segment, which lets
    // other code call front() on parsed keys.
    TomlDocument::Path path;
    for (;;) {
      if (eof()) {
        auto f = fail("expected a key");
        return std::unexpected(f.error());
      }
      char c = s[pos];
      if (c == '"') {
        auto seg = basic_key();
        if (!seg) {
          auto f = fail(seg.error().message);
          return std::unexpected(f.error());
        }
        path.push_back(std::move(*seg));
      } else if (c == '\'') {
        // Searching for the quote and the line break together shows an unterminated segment when
        // the line break comes first.
        std::size_t end = s.find_first_of("'\n", pos + 1);
        if (end == std::string_view::npos || s[end] != '\'') {
          auto f = fail("unterminated key");
          return std::unexpected(f.error());
        }
        path.emplace_back(s.substr(pos + 1, end - pos - 1));
        pos = end + 1;
      } else if (is_bare_key_char(c)) {
        std::size_t start = pos;
        while (pos < s.size() && is_bare_key_char(s[pos])) ++pos;
        path.emplace_back(s.substr(start, pos - start));
      } else {
        auto f = fail("expected a key");
        return std::unexpected(f.error());
      }
      skip_ws();
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        skip_ws();
        continue;
      }
      return path;
    }
  }

  // The value starting at `pos`; returns its kind and leaves `pos` after it. Inside an inline
  // table a plain value also ends at ',' or '}'.
  std::expected<TomlDocument::ItemKind, TomlScanError> value(bool in_inline_table = false) {
    using Kind = TomlDocument::ItemKind;
    if (eof() || at_newline()) {
      auto f = fail("expected a value");
      return std::unexpected(f.error());
    }
    char c = s[pos];
    if (c == '"' || c == '\'') {
      std::size_t end = skip_string(s, pos);
      if (end == std::string_view::npos) {
        auto f = fail("unterminated string");
        return std::unexpected(f.error());
      }
      pos = end;
      return Kind::Value;
    }
    if (c == '[' || c == '{') {
      Kind kind = c == '[' ? Kind::Array : Kind::InlineTable;
      // The opening bracket is itself counted on the first pass, so for [1, [2]] the depth goes 1,
      // 2, 1, 0 and the scan ends just after the matching bracket. A counter in place of recursion
      // keeps stack use constant.
      std::size_t depth = 0;
      while (pos < s.size()) {
        char d = s[pos];
        // Strings and comments are skipped whole, because brackets inside them must not change the
        // depth.
        if (d == '"' || d == '\'') {
          std::size_t end = skip_string(s, pos);
          if (end == std::string_view::npos) break;
          pos = end;
          continue;
        }
        if (d == '#') {
          skip_comment();
          continue;
        }
        ++pos;
        if (d == '[' || d == '{') {
          ++depth;
        } else if (d == ']' || d == '}') {
          if (--depth == 0) return kind;
        }
      }
      auto f = fail("unterminated array or inline table");
      return std::unexpected(f.error());
    }
    // A plain value runs to the comment or line end, and the loop after it hands trailing blanks
    // back. In `x = 1  # c` the value is "1" and the blanks and comment go to the entry's tail.
    // The text itself is not checked.
    std::size_t start = pos;
    while (pos < s.size() && s[pos] != '#' && !at_newline() &&
           !(in_inline_table && (s[pos] == ',' || s[pos] == '}')))
      ++pos;
    while (pos > start && (s[pos - 1] == ' ' || s[pos - 1] == '\t')) --pos;
    // Reached when nothing but a comment follows the equals sign.
    if (pos == start) {
      auto f = fail("expected a value");
      return std::unexpected(f.error());
    }
    return Kind::Value;
  }
};

bool has_prefix(const TomlDocument::Path& path, const TomlDocument::Path& prefix) {
  // A path counts as a prefix of itself; callers that want only deeper paths compare the sizes as
  // well.
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Starts a new line unless the text is empty (or holds only the byte-order mark).
void ensure_line_break(std::string& out, std::size_t bom_size) {
  if (out.size() > bom_size && out.back() != '\n') out += '\n';
}

std::string line_break_of(std::string_view tail) {
  // Lets a replaced value keep the line ending its line had before.
  if (tail.ends_with("\r\n")) return "\r\n";
  return "\n";
}

}  // namespace

TomlValueText toml_string(std::string_view s) {
  std::string out = "\"";
  // Unsigned bytes keep the parts of multi-byte UTF-8 characters above 0x20, so they pass through
  // unchanged; as negative chars they would be taken for control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return {std::move(out)};
}

TomlValueText toml_integer(std::uint64_t v) {
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // TOML integers are signed 64-bit, so a larger value is written as 9223372036854775807.
  return {fmt::format("{}", std::min(v, kMax))};
}

TomlValueText toml_bool(bool v) { return {v ? "true" : "false"}; }

TomlValueText toml_float(double v) {
  if (std::isnan(v)) return {"nan"};
  if (std::isinf(v)) return {v < 0 ? "-inf" : "inf"};
  std::string text = fmt::format("{}", v);  // shortest text that reads back as `v`
  // A whole number such as 3.0 is formatted as "3", which would read back as an integer, so it
  // becomes "3.0". A text with an exponent, such as 1e+30, is already a float.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return {std::move(text)};
}

// Estimates nesting from the raw text in one pass, without recursion. With `[a.b]` above `c.d =
// [1]`, the header gives 2, the dot 1, the key 1 and the bracket 1, so the result is 5. Dots in
// numbers count too, so the result can exceed the real nesting.
std::size_t toml_nesting_bound(std::string_view s) {
  std::size_t header_depth = 0;  // the current table's depth
  std::size_t line_dots = 0;     // dotted segments on the current top-level line
  std::vector<std::size_t> levels;
  // Kept as a running total so that a step need not add up the open levels again.
  std::size_t level_sum = 0;  // sum over open brackets of (1 + dots at that level)
  bool line_has_content = false;
  std::size_t best = 0;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::size_t end = skip_string(s, i);
      // An unterminated string takes up the rest of the text and ends the scan.
      i = end == std::string_view::npos ? s.size() : end;
      line_has_content = true;
      continue;
    }
    if (c == '\n') {
      // Inside open brackets a line break does not end the value, so the state of the line is
      // kept.
      if (levels.empty()) {
        line_dots = 0;
        line_has_content = false;
      }
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    // A bracket opens a header only as the first thing on a line outside other brackets; after a
    // key it starts an array.
    if (c == '[' && levels.empty() && !line_has_content) {
      // A header: its path fixes the depth of the lines below it.
      bool aot = i + 1 < s.size() && s[i + 1] == '[';
      std::size_t dots = 0;
      std::size_t j = i + (aot ? 2 : 1);
      while (j < s.size() && s[j] != ']' && s[j] != '\n') {
        if (s[j] == '"' || s[j] == '\'') {
          std::size_t end = skip_string(s, j);
          j = end == std::string_view::npos ? s.size() : end;
          continue;
        }
        if (s[j] == '.') ++dots;
        ++j;
      }
      // An array of tables adds a level for the array itself: [[a.b]] gives 1 dot + 1 + 1 = 3.
      header_depth = dots + 1 + (aot ? 1 : 0);
      best = std::max(best, header_depth);
      i = j;
      line_has_content = true;
      continue;
    }
    line_has_content = true;
    if (c == '[' || c == '{') {
      levels.push_back(0);
      level_sum += 1;
    } else if ((c == ']' || c == '}') && !levels.empty()) {
      // Closing a bracket takes back its own level together with the dots counted inside it.
      level_sum -= 1 + levels.back();
      levels.pop_back();
    } else if (c == ',' && !levels.empty()) {
      // A comma starts a new element, whose dots do not nest under those of the last one: { a.b =
      // 1, c.d = 2 } counts one dot at a time, not two.
      level_sum -= levels.back();
      levels.back() = 0;
    } else if (c == '.') {
      if (levels.empty()) {
        ++line_dots;
      } else {
        ++levels.back();
        ++level_sum;
      }
    }
    best = std::max(best, header_depth + line_dots + 1 + level_sum);
    ++i;
  }
  return best;
}

// Block 0 holds the entries that stand before the first header. Header searches start at index 1
// and the erase loops stop short of index 0, so this block must stay first.
TomlDocument::TomlDocument() { blocks_.push_back(Block{}); }

// Cuts the text into adjoining pieces, with each byte going to one of them, so that render() can
// join them back into the same text. Edits then replace single pieces and leave the rest as
// written.
std::expected<TomlDocument, TomlScanError> TomlDocument::parse(std::string_view text) {
  TomlDocument doc;
  Scanner sc{text, 0};
  if (starts_with(text, 0, "\xEF\xBB\xBF")) {
    doc.bom_ = "\xEF\xBB\xBF";
    sc.pos = 3;
  }
  // Marks the first byte that no block or entry owns yet. Blank lines and comments only move the
  // cursor, so they gather here until a header or key claims them.
  std::size_t decor_start = sc.pos;
  for (;;) {
    std::size_t line_start = sc.pos;
    sc.skip_ws();
    if (sc.eof()) {
      // Comments after the last entry have nothing below them to belong to and are kept apart.
      doc.trailing_ = std::string(text.substr(decor_start));
      return doc;
    }
    if (sc.at_newline()) {
      sc.skip_newline();
      continue;
    }
    if (text[sc.pos] == '#') {
      sc.skip_comment();
      if (!sc.eof()) {
        if (!sc.at_newline()) return std::unexpected(sc.fail("bad line break").error());
        sc.skip_newline();
      }
      continue;
    }
    // Comments belong to the item below them, so removing that item removes them too. The
    // indentation of the item's own line is not included; it goes into the header or key text.
    std::string decor(text.substr(decor_start, line_start - decor_start));
    if (text[sc.pos] == '[') {
      bool aot = starts_with(text, sc.pos, "[[");
      sc.pos += aot ? 2 : 1;
      sc.skip_ws();
      auto key = sc.key();
      if (!key) return std::unexpected(key.error());
      // key() has already skipped the blanks after the last segment, so `[ a ]` is accepted.
      if (!starts_with(text, sc.pos, aot ? "]]" : "]"))
        return std::unexpected(sc.fail("expected the end of the header").error());
      sc.pos += aot ? 2 : 1;
      if (auto end = sc.line_end(); !end) return std::unexpected(end.error());
      Block b;
      b.kind = aot ? BlockKind::ArrayTable : BlockKind::Table;
      b.path = std::move(*key);
      b.decor = std::move(decor);
      b.header = std::string(text.substr(line_start, sc.pos - line_start));
      doc.blocks_.push_back(std::move(b));
    } else {
      auto key = sc.key();
      if (!key) return std::unexpected(key.error());
      if (sc.eof() || text[sc.pos] != '=')
        return std::unexpected(sc.fail("expected '=' after a key").error());
      ++sc.pos;
      Entry e;
      e.decor = std::move(decor);
      e.key = std::move(*key);
      // For `port = 80 # x` the pieces are "port =", " ", "80" and " # x" with its line break.
      e.key_text = std::string(text.substr(line_start, sc.pos - line_start));
      std::size_t space_start = sc.pos;
      sc.skip_ws();
      e.space = std::string(text.substr(space_start, sc.pos - space_start));
      std::size_t value_start = sc.pos;
      auto kind = sc.value();
      if (!kind) return std::unexpected(kind.error());
      e.kind = *kind;
      e.value = std::string(text.substr(value_start, sc.pos - value_start));
      std::size_t tail_start = sc.pos;
      if (auto end = sc.line_end(); !end) return std::unexpected(end.error());
      e.tail = std::string(text.substr(tail_start, sc.pos - tail_start));
      // The last block is the one whose header was read most recently, or the root block before
      // any header.
      doc.blocks_.back().entries.push_back(std::move(e));
    }
    decor_start = sc.pos;
  }
}

std::string TomlDocument::key_text_for(const Path& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '.';
    const std::string& seg = segments[i];
    // An empty segment or one with other characters needs quotes: the segments a and b.c become
    // a."b.c", which reads back as the same two.
    bool bare = !seg.empty() && std::all_of(seg.begin(), seg.end(), is_bare_key_char);
    out += bare ? seg : toml_string(seg).text;
  }
  return out;
}

std::string TomlDocument::render() const {
  std::string out = bom_;
  for (const Block& b : blocks_) {
    if (b.kind != BlockKind::Root) {
      // An implicit table without entries prints no header, but comments attached to it are still
      // written. Once it has an entry the header is needed again and appears.
      if (b.implicit && b.entries.empty()) {
        if (!b.decor.empty()) {
          ensure_line_break(out, bom_.size());
          out += b.decor;
        }
        continue;
      }
      ensure_line_break(out, bom_.size());
      // Blocks added by an edit get a blank line before them unless one is there or they open the
      // document. Parsed blocks bring their own spacing in the decor.
      if (b.fresh && !out.empty() && out != bom_ && !out.ends_with("\n\n")) out += '\n';
      out += b.decor;
      out += b.header;
    }
    for (const Entry& e : b.entries) {
      // The entry before may have been the last line of a text with no final line break; without
      // this the two would run together.
      ensure_line_break(out, bom_.size());
      out += e.decor;
      out += e.key_text;
      out += e.space;
      out += e.value;
      out += e.tail;
    }
  }
  if (!trailing_.empty()) {
    ensure_line_break(out, bom_.size());
    out += trailing_;
  }
  return out;
}

// Only the first segment counts, so `a.b = 1` in the root block and a header [a.b] both make `a`
// present.
bool TomlDocument::has_root_entry(std::string_view name) const {
  for (const Block& b : blocks_) {
    if (b.kind == BlockKind::Root) {
      for (const Entry& e : b.entries)
        if (e.key.front() == name) return true;
    } else if (b.path.front() == name) {
      return true;
    }
  }
  return false;
}

// Gives the first match, or blocks_.size() when there is none; callers test for that value.
std::size_t TomlDocument::find_header(const Path& path, BlockKind kind) const {
  for (std::size_t i = 1; i < blocks_.size(); ++i)
    if (blocks_[i].kind == kind && blocks_[i].path == path) return i;
  return blocks_.size();
}

// Finds where the entries of `path` are written: its own header block with prefix 0, or a block
// holding them as dotted keys. With `b.c = 1` under [a], the path a.b gives block [a] and prefix
// 1. A table known only from its sub-tables' headers is not found.
TomlDocument::Location TomlDocument::locate_table(const Path& path) const {
  if (std::size_t h = find_header(path, BlockKind::Table); h < blocks_.size()) {
    return Location{h, 0, true};
  }
  // Dotted keys inside an enclosing root or table block.
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const Block& b = blocks_[i];
    // Blocks of an array of tables are skipped because several of them share one path, so the path
    // does not single out one table.
    if (b.kind == BlockKind::ArrayTable || b.path.size() >= path.size() ||
        !has_prefix(path, b.path))
      continue;
    Path rel(path.begin() + static_cast<std::ptrdiff_t>(b.path.size()), path.end());
    for (const Entry& e : b.entries)
      if (e.key.size() > rel.size() && has_prefix(e.key, rel)) return Location{i, rel.size(), true};
  }
  return Location{};
}

TomlDocument::ItemKind TomlDocument::kind_of(const Path& path) const {
  if (locate_table(path).found) return ItemKind::Table;
  if (find_header(path, BlockKind::ArrayTable) < blocks_.size()) return ItemKind::ArrayOfTables;
  for (const Block& b : blocks_) {
    if (b.kind == BlockKind::ArrayTable || b.path.size() >= path.size() ||
        !has_prefix(path, b.path))
      continue;
    Path rel(path.begin() + static_cast<std::ptrdiff_t>(b.path.size()), path.end());
    for (const Entry& e : b.entries)
      if (e.key == rel) return e.kind;
  }
  // This is the one case reported as a table that locate_table does not find; set_implicit relies
  // on the difference.
  for (std::size_t i = 1; i < blocks_.size(); ++i)
    if (blocks_[i].path.size() > path.size() && has_prefix(blocks_[i].path, path))
      return ItemKind::Table;  // implicit: only its sub-tables have headers
  return ItemKind::None;
}

// Gives the index after the last block at or below `path`, or the end of the document when there
// is none.
std::size_t TomlDocument::end_of_subtree(const Path& path) const {
  std::size_t last = blocks_.size();
  for (std::size_t i = 1; i < blocks_.size(); ++i)
    if (has_prefix(blocks_[i].path, path)) last = i;
  return last == blocks_.size() ? blocks_.size() : last + 1;
}

std::size_t TomlDocument::insert_header_block(const Path& path, BlockKind kind, bool implicit) {
  // Before the first sub-table of `path`, else after the parent's last sub-table, else at the
  // end of the document.
  std::size_t at = blocks_.size();
  for (std::size_t i = 1; i < blocks_.size(); ++i) {
    if (blocks_[i].path.size() > path.size() && has_prefix(blocks_[i].path, path)) {
      at = i;
      break;
    }
  }
  // With blocks [a], [a.b] and [z], a new a.c goes after [a.b] and before [z], which keeps the
  // family of `a` together.
  if (at == blocks_.size() && path.size() > 1) {
    Path parent(path.begin(), path.end() - 1);
    at = end_of_subtree(parent);
  }
  Block b;
  b.kind = kind;
  b.path = path;
  b.implicit = implicit;
  b.fresh = true;
  b.header = kind == BlockKind::ArrayTable ? "[[" + key_text_for(path) + "]]\n"
                                           : "[" + key_text_for(path) + "]\n";
  // Inserting may move the vector's elements and shifts later indices, so callers must drop block
  // references taken earlier and use the returned index.
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(at), std::move(b));
  return at;
}

// Clears the key in whatever form it is written. For a.b.c that covers `b.c` and `b.c.d` under
// [a], `c` under [a.b], and the headers [a.b.c], [[a.b.c]] and those below them.
void TomlDocument::remove_under(const Path& path, std::string_view key) {
  Path full = path;
  full.emplace_back(key);
  for (Block& b : blocks_) {
    // The size test leaves `rel` with at least one segment; an empty one would match and erase the
    // block's whole contents.
    if (b.kind == BlockKind::ArrayTable || b.path.size() >= full.size() ||
        !has_prefix(full, b.path))
      continue;
    Path rel(full.begin() + static_cast<std::ptrdiff_t>(b.path.size()), full.end());
    std::erase_if(b.entries, [&](const Entry& e) { return has_prefix(e.key, rel); });
  }
  // Going backwards means an erase does not shift the blocks still to be visited.
  for (std::size_t i = blocks_.size(); i-- > 1;)
    if (has_prefix(blocks_[i].path, full))
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
}

void TomlDocument::convert_inline_table(const Path& path) {
  // Find the entry holding the inline table.
  for (std::size_t bi = 0; bi < blocks_.size(); ++bi) {
    Block& b = blocks_[bi];
    if (b.kind == BlockKind::ArrayTable || b.path.size() >= path.size() ||
        !has_prefix(path, b.path))
      continue;
    Path rel(path.begin() + static_cast<std::ptrdiff_t>(b.path.size()), path.end());
    for (std::size_t ei = 0; ei < b.entries.size(); ++ei) {
      if (b.entries[ei].key != rel || b.entries[ei].kind != ItemKind::InlineTable) continue;
      // Moved out before the erase because its value text is scanned and its comments are reused
      // below.
      Entry old = std::move(b.entries[ei]);
      b.entries.erase(b.entries.begin() + static_cast<std::ptrdiff_t>(ei));
      // Cut `{ k = v, ... }` into entries of a header block.
      std::vector<Entry> entries;
      // Starts at 1 to step over the opening brace.
      Scanner sc{old.value, 1};
      bool ok = true;
      sc.skip_ws();
      while (ok && !sc.eof() && old.value[sc.pos] != '}') {
        std::size_t key_start = sc.pos;
        auto key = sc.key();
        if (!key || sc.eof() || old.value[sc.pos] != '=') {
          ok = false;
          break;
        }
        std::string key_text(old.value.substr(key_start, sc.pos - key_start));
        // Blanks before the equals sign are cut because " =" is added below.
        while (!key_text.empty() && (key_text.back() == ' ' || key_text.back() == '\t'))
          key_text.pop_back();
        ++sc.pos;
        sc.skip_ws();
        std::size_t vstart = sc.pos;
        // The flag makes plain values stop at a comma or closing brace, so { a = 1, b = 2 } yields
        // "1" and "2".
        auto kind = sc.value(/*in_inline_table=*/true);
        if (!kind) {
          ok = false;
          break;
        }
        Entry e;
        e.key = std::move(*key);
        e.key_text = key_text + " =";
        e.space = " ";
        e.value = old.value.substr(vstart, sc.pos - vstart);
        e.tail = "\n";
        e.kind = *kind;
        entries.push_back(std::move(e));
        sc.skip_ws();
        if (!sc.eof() && old.value[sc.pos] == ',') {
          ++sc.pos;
          sc.skip_ws();
        }
      }
      // The insertion can invalidate `b`, so from here on the new block is reached through its
      // index.
      std::size_t at = insert_header_block(path, BlockKind::Table, false);
      // Comments above the inline entry move to the new header.
      blocks_[at].decor = old.decor;
      if (ok) blocks_[at].entries = std::move(entries);
      return;
    }
  }
}

// Makes `path` a table that can take entries; it must have at least one segment. An existing
// table, even one implied by sub-tables, is left alone, an inline table is turned into a block,
// and another kind of value is replaced by an empty table.
void TomlDocument::ensure_table(const Path& path) {
  switch (kind_of(path)) {
    case ItemKind::Table:
      return;
    case ItemKind::InlineTable:
      convert_inline_table(path);
      return;
    default:
      break;
  }
  Path parent(path.begin(), path.end() - 1);
  // A plain value or array of tables of the same name has to go first, or the name would be
  // defined twice.
  remove_under(parent, path.back());
  insert_header_block(path, BlockKind::Table, false);
}

void TomlDocument::set(const Path& path, std::string_view key, const TomlValueText& value) {
  Path full = path;
  full.emplace_back(key);
  Location loc = locate_table(path);
  if (loc.found) {
    Block& b = blocks_[loc.block];
    Path rel(full.begin() + static_cast<std::ptrdiff_t>(b.path.size()), full.end());
    for (Entry& e : b.entries) {
      if (e.key == rel) {
        // Overwriting in place keeps the entry's position, its key as spelled and the comments
        // above it.
        e.space = " ";
        e.value = value.text;
        // A comment behind the old value is dropped with it and only the line break stays. An
        // empty tail, from a last line without a break, stays empty.
        e.tail = e.tail.empty() ? std::string() : line_break_of(e.tail);
        e.kind = ItemKind::Value;
        return;
      }
    }
  }
  // The key may still exist in another form, such as a sub-table or dotted keys, which would clash
  // with the new entry.
  remove_under(path, key);
  // The table is looked up again because the removal may have shifted the blocks or erased the
  // very entries that located it.
  loc = locate_table(path);
  if (!loc.found) {
    std::size_t h = find_header(path, BlockKind::Table);
    if (h == blocks_.size()) h = insert_header_block(path, BlockKind::Table, false);
    loc = Location{h, 0, true};
  }
  Block& b = blocks_[loc.block];
  Path rel(full.begin() + static_cast<std::ptrdiff_t>(b.path.size()), full.end());
  Entry e;
  // The key is written relative to the block that holds it. With `b.x = 1` under [a], setting y in
  // a.b adds `b.y = ...` to that block.
  e.key = rel;
  e.key_text = key_text_for(rel) + " =";
  e.space = " ";
  e.value = value.text;
  e.tail = "\n";
  std::size_t at = b.entries.size();
  // For a table made of dotted keys the entry goes after the last key of that table, so `b.y`
  // follows `b.x` rather than ending up behind unrelated keys.
  if (loc.prefix > 0) {
    Path table_rel(rel.begin(), rel.begin() + static_cast<std::ptrdiff_t>(loc.prefix));
    for (std::size_t i = 0; i < b.entries.size(); ++i)
      if (has_prefix(b.entries[i].key, table_rel)) at = i + 1;
  }
  b.entries.insert(b.entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(e));
}

void TomlDocument::remove(const Path& path, std::string_view key) {
  ItemKind kind = kind_of(path);
  if (kind == ItemKind::InlineTable) {
    // Only when the inline table holds the key: then it becomes a header block without it.
    TomlDocument probe = *this;
    // Working on a copy leaves the document's text unchanged when the key turns out to be absent.
    probe.convert_inline_table(path);
    Path full = path;
    full.emplace_back(key);
    if (probe.kind_of(full) == ItemKind::None) return;
    *this = std::move(probe);
    kind = ItemKind::Table;
  }
  // A plain value, an array of tables or a missing path has no key to remove.
  if (kind != ItemKind::Table) return;
  remove_under(path, key);
}

void TomlDocument::set_array_of_tables(const Path& path, std::string_view key,
                                       const std::vector<TomlTableEntries>& tables) {
  Path full = path;
  full.emplace_back(key);
  // Taken before the removal so that the new tables stand where the old ones stood. Only blocks
  // under `full` are erased and this is the first of them, so the index stays correct.
  std::size_t first = blocks_.size();
  for (std::size_t i = 1; i < blocks_.size(); ++i) {
    if (has_prefix(blocks_[i].path, full)) {
      first = i;
      break;
    }
  }
  remove_under(path, key);
  if (tables.empty()) return;
  // When the old tables stood last, `first` now equals the block count, and the place comes from
  // the last block under `path` instead.
  std::size_t at = first < blocks_.size() ? first : end_of_subtree(path);
  if (at > blocks_.size()) at = blocks_.size();
  for (const auto& table : tables) {
    Block b;
    b.kind = BlockKind::ArrayTable;
    b.path = full;
    b.fresh = true;
    b.header = "[[" + key_text_for(full) + "]]\n";
    for (const auto& [k, v] : table) {
      Entry e;
      // The name is a single segment, so a dot in it leads to quotes and not to a nested key.
      e.key = {k};
      e.key_text = key_text_for({k}) + " =";
      e.space = " ";
      e.value = v.text;
      e.tail = "\n";
      b.entries.push_back(std::move(e));
    }
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(at), std::move(b));
    // Moving the index on keeps the tables in the order given.
    ++at;
  }
}

// Also takes dotted keys that begin with `name` and headers below it, such as [name.x], so that
// has_root_entry(name) is false afterwards.
void TomlDocument::remove_root_entry(std::string_view name) {
  std::erase_if(blocks_[0].entries, [&](const Entry& e) { return e.key.front() == name; });
  for (std::size_t i = blocks_.size(); i-- > 1;)
    if (blocks_[i].path.front() == name)
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
}

void TomlDocument::set_implicit(const Path& path, bool implicit) {
  std::size_t h = find_header(path, BlockKind::Table);
  if (h < blocks_.size()) {
    // The flag matters only while the block has no entries, since render() writes the header of a
    // block that has some.
    blocks_[h].implicit = implicit;
    return;
  }
  // Adds a header only for a table implied by its sub-tables. One written as dotted keys is found
  // by locate_table and left as it is, since a header would define it a second time.
  if (!implicit && kind_of(path) == ItemKind::Table && !locate_table(path).found)
    insert_header_block(path, BlockKind::Table, false);
}

}  // namespace lorvex::config
