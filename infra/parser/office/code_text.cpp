// Code text detection. Pure functions; the code lines and the run flag belong to the caller.
#include "infra/parser/office/code_text.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "infra/parser/office/office_text.h"

namespace lorvex::parser::office {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Only the four rFonts attributes that carry a typeface name count, so w:hint="Consolas" marks
// nothing.
bool is_font_attribute(std::string_view local) {
  return local == "ascii" || local == "hAnsi" || local == "eastAsia" || local == "cs";
}

}  // namespace

bool is_code_style_name(std::string_view name) {
  const std::string lower = unicode_lower(name);
  // Has to run before the code words, because each excluded word itself contains "code": "Barcode"
  // would otherwise pass the next test.
  if (contains_any(lower, {"unicode", "barcode", "qrcode", "encode", "decode"})) return false;
  return contains_any(lower, {"code", "preformatted", "\xE4\xBB\xA3\xE7\xA0\x81" /* 代码 */});
}

bool is_monospace_font_name(std::string_view font) {
  // Refused before lower-casing, which would replace bad bytes with U+FFFD and could leave a
  // matching word elsewhere in the name.
  if (!base::is_valid_utf8(font)) return false;
  const std::string lower = unicode_lower(font);
  if (lower.find("monotype") != std::string::npos) return false;
  if (lower.find("mono") != std::string::npos) return true;
  return contains_any(lower, {"consolas", "courier", "monaco", "menlo", "lucida console",
                              "source code", "fira code", "jetbrains", "cascadia", "inconsolata",
                              "nsimsun", "\xE6\x96\xB0\xE5\xAE\x8B\xE4\xBD\x93" /* 新宋体 */});
}

bool fonts_are_monospace(const XmlElement& run_fonts) {
  bool mono = false;
  run_fonts.for_each_attribute([&](std::string_view local, std::string_view value) {
    // One monospace slot is enough, whatever the others name; after the first hit the flag test
    // skips the font lookup for the remaining attributes.
    if (!mono && is_font_attribute(local) && is_monospace_font_name(value)) mono = true;
  });
  return mono;
}

void mark_code_run_property(const XmlElement& element, const CodeStyleSet& code_styles, bool in_run,
                            bool& run_code) {
  if (!in_run) return;
  const std::string_view local = element.local_name();
  if (local == "rStyle") {
    element.for_each_attribute([&](std::string_view name, std::string_view value) {
      if (name != "val" || !base::is_valid_utf8(value)) return;
      // The set is searched by exact bytes, without building a std::string thanks to std::less<>;
      // the name test then catches ids that the set does not hold.
      if (code_styles.contains(value) || is_code_style_name(value)) run_code = true;
    });
  } else if (local == "rFonts") {
    if (fonts_are_monospace(element)) run_code = true;
  }
}

bool paragraph_style_is_code(const CodeStyleSet& code_styles, std::string_view style_id) {
  return code_styles.contains(style_id) || is_code_style_name(style_id);
}

void write_code_block(std::string& markdown, std::vector<std::string>& code_lines) {
  while (!code_lines.empty() && trim_unicode(code_lines.back()).empty()) code_lines.pop_back();
  // When every line was blank, `markdown` stays untouched, which flush_code_block relies on.
  if (code_lines.empty()) return;
  std::size_t longest = 0;
  for (const std::string& line : code_lines) {
    std::size_t run = 0;
    for (char c : line) {
      // Any other character ends the run, and `run` starts again at zero on each line because a
      // line break separates backquotes.
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  // For the line "x = ```y```" `longest` is 3, so the fence has 4 backquotes and no line inside
  // can close it; without backquotes the minimum of 3 applies.
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  markdown.append(fence);
  markdown.push_back('\n');
  for (std::size_t i = 0; i < code_lines.size(); ++i) {
    if (i > 0) markdown.push_back('\n');
    markdown.append(code_lines[i]);
  }
  markdown.push_back('\n');
  markdown.append(fence);
  // Emptied so that the caller can collect the next block in the same vector and a repeated flush
  // appends nothing.
  code_lines.clear();
}

void flush_code_block(std::string& markdown, std::vector<std::string>& code_lines) {
  const std::size_t before = markdown.size();
  write_code_block(markdown, code_lines);
  // Growth is the only sign that a block was written, since write_code_block returns nothing.
  if (markdown.size() != before) markdown.append("\n\n");
}

}  // namespace lorvex::parser::office
