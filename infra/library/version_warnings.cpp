// Legacy warning sentences and their code forms. Matching is a left-to-right walk over literal
// and slot tokens: a slot captures up to the first occurrence of the literal after it, a slot at
// the end captures the rest, and the whole text must be consumed.
#include "infra/library/version_warnings.h"

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

namespace lorvex::library {
namespace {

// One sentence pattern and the code pattern it turns into. Slots are paired by name, so a code may
// reorder them or leave some out: the truncation sentence carries {bytes}, but its code
// SOURCE_TRUNCATED drops the number.
struct Template {
  std::string_view legacy;
  std::string_view code;
};

// Tried in order, and the first full match wins. The array size must equal the number of entries:
// a spare element would hold an empty pattern, which matches empty text.
constexpr std::array<Template, 10> kTemplates{{
    {"Skipped hidden sheet: {sheet}", "HIDDEN_SHEET_SKIPPED:{sheet}"},
    {"Skipped {count} hidden row(s) in sheet: {sheet}", "HIDDEN_ROWS_SKIPPED:{count}:{sheet}"},
    {"Extracted {count} unlinked media asset(s) from word/media/; in-body position unverified",
     "UNLINKED_MEDIA_EXTRACTED:{count}:word"},
    {"Extracted {count} unlinked media asset(s) from ppt/media/; in-body position unverified",
     "UNLINKED_MEDIA_EXTRACTED:{count}:ppt"},
    {"Extracted {count} unlinked media asset(s) from xl/media/; in-body position unverified",
     "UNLINKED_MEDIA_EXTRACTED:{count}:xl"},
    {"Extracted {count} unlinked image XObject asset(s); in-body layout unverified",
     "PDF_UNLINKED_IMAGES:{count}"},
    {"Scanned PDF detected without extractable text layer; flagged for OCR", "PDF_SCANNED_NO_TEXT"},
    {"Image source flagged for OCR pipeline", "IMAGE_OCR_PENDING"},
    {"Markdown content truncated to maximum permitted size ({bytes} bytes)", "SOURCE_TRUNCATED"},
    {"length {candidate_len} outside [{min_len}, {max_len}] (source {source_len} chars, "
     "table/code density {density}%)",
     "LENGTH_OUT_OF_RANGE:{candidate_len}:{min_len}:{max_len}:{source_len}:{density}"},
}};

constexpr std::string_view kAcknowledged = "ACKNOWLEDGED:";

using Captures = std::map<std::string_view, std::string_view>;

// Returns the captured slots, or nullopt when the text does not fit. The views point into pattern
// and text, so both must outlive the result. For "Skipped 3 hidden row(s) in sheet: Q1" the walk
// strips "Skipped ", finds " hidden row(s) in sheet: " at offset 1, so count is "3", and leaves
// "Q1" for sheet. Slot contents are not checked and may be empty.
std::optional<Captures> match(std::string_view pattern, std::string_view text) {
  Captures captures;
  std::optional<std::string_view> pending;
  for (;;) {
    const TemplateToken token = next_template_token(pattern);
    if (token.kind == TemplateToken::Kind::End) break;
    if (token.kind == TemplateToken::Kind::Slot) {
      // The slot's extent is unknown until the next literal is found, so its name waits here. Two
      // slots need a literal between them, or the second name would replace the first.
      pending = token.text;
      continue;
    }
    if (pending) {
      const std::size_t at = text.find(token.text);
      if (at == std::string_view::npos) return std::nullopt;
      captures[*pending] = text.substr(0, at);
      text.remove_prefix(at + token.text.size());
      pending.reset();
    } else {
      if (!text.starts_with(token.text)) return std::nullopt;
      text.remove_prefix(token.text.size());
    }
  }
  if (pending) {
    captures[*pending] = text;
  } else if (!text.empty()) {
    return std::nullopt;
  }
  return captures;
}

// Captures are substituted by name; a slot name that was not captured adds nothing, so a misspelt
// one disappears without an error.
std::string render(std::string_view code, const Captures& captures) {
  std::string out;
  for (;;) {
    const TemplateToken token = next_template_token(code);
    if (token.kind == TemplateToken::Kind::End) break;
    if (token.kind == TemplateToken::Kind::Literal) {
      out += token.text;
    } else if (auto it = captures.find(token.text); it != captures.end()) {
      out += it->second;
    }
  }
  return out;
}

}  // namespace

TemplateToken next_template_token(std::string_view& rest) {
  if (rest.empty()) return {};
  if (rest.front() == '{') {
    const std::size_t close = rest.find('}');
    // The templates are constants whose braces are all closed; an unclosed one ends the walk.
    if (close == std::string_view::npos) {
      rest = {};
      return {};
    }
    TemplateToken t{TemplateToken::Kind::Slot, rest.substr(1, close - 1)};
    rest.remove_prefix(close + 1);
    return t;
  }
  const std::size_t open = rest.find('{');
  TemplateToken t{TemplateToken::Kind::Literal, rest.substr(0, open)};
  // substr accepts npos as "to the end", but remove_prefix must not exceed the size, hence the
  // separate case for a final literal.
  rest.remove_prefix(open == std::string_view::npos ? rest.size() : open);
  return t;
}

std::string normalize_version_warning(std::string_view text) {
  std::string_view prefix;
  // The templates match from the first character, so the mark is taken off first and put back on
  // either result: "ACKNOWLEDGED:Skipped hidden sheet: Budget" becomes
  // "ACKNOWLEDGED:HIDDEN_SHEET_SKIPPED:Budget".
  if (text.starts_with(kAcknowledged)) {
    prefix = kAcknowledged;
    text.remove_prefix(kAcknowledged.size());
  }
  for (const Template& t : kTemplates) {
    if (auto captures = match(t.legacy, text)) {
      return std::string(prefix) + render(t.code, *captures);
    }
  }
  return std::string(prefix) + std::string(text);
}

std::vector<std::string> normalize_quality_warnings(const nlohmann::json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    if (element.is_string()) {
      out.push_back(normalize_version_warning(element.get_ref<const std::string&>()));
    }
  }
  return out;
}

}  // namespace lorvex::library
