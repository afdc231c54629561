// The tool records' helpers; see tool.h. Argument texts come from a model: reading them never
// throws and never recurses deeper than kMaxArgumentDepth, so a hostile text cannot exhaust the
// stack of the writer or of the canonical form.
#include "infra/chat/tools/tool.h"

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::tools {
namespace {

// Deepest nesting of arrays and objects in a JSON text, counted outside strings; stops counting
// once `limit` is passed.
std::size_t json_text_depth(std::string_view text, std::size_t limit) {
  // Depth is the number of brackets open at this point, and deepest is the most seen so far. For
  // [[1],[2]] depth goes 1, 2, 1, 2, 1, 0 and the result is 2.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets behind it stay uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Rebuilds the value recursively, one call level per nesting level. Numbers, booleans and null are
// returned as they are.
nlohmann::json trimmed_strings(const nlohmann::json& value) {
  if (value.is_string()) {
    return std::string(helpers::trim_white_space(value.get_ref<const std::string&>()));
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(trimmed_strings(element));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, element] : value.items()) out[key] = trimmed_strings(element);
    return out;
  }
  return value;
}

}  // namespace

nlohmann::json ToolSpec::parameters() const {
  // The builder wins when both forms are set; with neither, the schema is an empty object.
  if (builder != nullptr) return builder();
  if (owned_parameters) return *owned_parameters;
  return nlohmann::json::object();
}

ToolOutcome ToolOutcome::text(std::string text) {
  ToolOutcome out;
  out.content = content::Text{std::move(text)};
  return out;
}

ToolOutcome ToolOutcome::failure(std::string code, ToolStatus status) {
  ToolOutcome out;
  out.code = std::move(code);
  out.status = status;
  return out;
}

std::string tool_text_preview(std::string_view text) {
  return std::string(base::utf8_prefix_chars(helpers::trim_white_space(text), 80));
}

std::string canonical_arguments_text(const nlohmann::json& value) {
  // Trimming first makes {"q":" a "} and {"q":"a"} give the same text.
  return json_text(trimmed_strings(value));
}

nlohmann::json parse_tool_arguments(std::string_view text) {
  const std::string_view trimmed = helpers::trim_white_space(text);
  if (trimmed.empty()) return nlohmann::json::object();
  // Size and depth are tested on the raw text before parsing, so an oversized or too deeply nested
  // text never becomes a nested value that trimmed_strings would recurse into.
  if (trimmed.size() <= kMaxArgumentBytes &&
      json_text_depth(trimmed, kMaxArgumentDepth) <= kMaxArgumentDepth) {
    // With exceptions off, a syntax error yields a discarded value and falls through to the string
    // form below. The result need not be an object: the text 5 gives a number.
    nlohmann::json parsed = nlohmann::json::parse(trimmed, nullptr, false);
    if (!parsed.is_discarded()) return parsed;
  }
  return nlohmann::json(std::string(trimmed));
}

std::uint8_t tool_result_class(std::uint8_t solve_flag, std::string_view name) {
  if (name == "kb_edit" || name == "fill_scan" || name == "kb_read_section") return 1;
  if (solve_flag == 1 &&
      (name == "pdf_read" || name == "ocr_recognize" || name == "answer_question")) {
    return 2;
  }
  return 0;
}

std::string json_text(const nlohmann::json& value) {
  // Indent -1 writes one compact line, and ensure_ascii false leaves non-ASCII text unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lorvex::tools
