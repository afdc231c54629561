// Tool prompt and echo clean-up. Neither operation fails: unbalanced tags and braces are
// resolved by the fixed rules (an unclosed removed block removes the rest of the text;
// unbalanced braces after a marker line drop every remaining line).
#include "core/chat/tool_call_text.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "core/helpers/unicode_text.h"

namespace lorvex::chat {
namespace {

constexpr std::string_view kHeader =
    "# Tools\n"
    "\n"
    "You have access to the following functions:\n"
    "\n"
    "<tools>";

constexpr std::string_view kClosing =
    "\n"
    "</tools>\n"
    "\n"
    "If you choose to call a function ONLY reply in the following format with NO suffix:\n"
    "\n"
    "<tool_call>\n"
    "<function=example_function_name>\n"
    "<parameter=example_parameter_1>\n"
    "value_1\n"
    "</parameter>\n"
    "<parameter=example_parameter_2>\n"
    "This is the value for the second parameter\n"
    "that can span\n"
    "multiple lines\n"
    "</parameter>\n"
    "</function>\n"
    "</tool_call>\n"
    "\n"
    "<IMPORTANT>\n"
    "Reminder:\n"
    "- Function calls MUST follow the specified format: an inner <function=...></function> block "
    "must be nested within <tool_call></tool_call> XML tags\n"
    "- Required parameters MUST be specified\n"
    "- You may provide optional reasoning for your function call in natural language BEFORE the "
    "function call, but NOT after\n"
    "- If there is no function call available, answer the question like normal with your current "
    "knowledge and do not tell the user about function calls\n"
    "</IMPORTANT>";

static_assert(kHeader.size() == 61);
static_assert(kClosing.size() == 826);

constexpr std::string_view kMarkers[] = {"[工具调用]",  "【工具调用】", "[Tool Call]",
                                         "[Tool call]", "[tool_call]",  "【tool_call】"};

struct BlockTag {
  std::string_view open, close;
  enum class Kind { Call, SquareCall, Summary } kind;
};

constexpr BlockTag kBlockTags[] = {
    {"<tool_call>", "</tool_call>", BlockTag::Kind::Call},
    {"<toolcall>", "</toolcall>", BlockTag::Kind::Call},
    {"[tool_call]", "[/tool_call]", BlockTag::Kind::SquareCall},
    {"<上下文摘要>", "</上下文摘要>", BlockTag::Kind::Summary},
    {"<context_summary>", "</context_summary>", BlockTag::Kind::Summary},
};

std::string drop_marker_lines(std::string_view answer) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < answer.size()) {
    std::size_t nl = answer.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? answer.size() : nl;
    std::string_view line = answer.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view trimmed = helpers::trim_white_space(lines[i]);
    bool marker = false;
    for (auto m : kMarkers) marker = marker || trimmed.starts_with(m);
    if (!marker) {
      kept.push_back(lines[i]);
      continue;
    }
    if (i + 1 < lines.size() && helpers::trim_white_space_start(lines[i + 1]).starts_with("{")) {
      long depth = 0;
      while (i + 1 < lines.size()) {
        ++i;
        for (char c : lines[i]) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
        if (depth <= 0) break;
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  return out;
}

bool call_block_removed(std::string_view inner, BlockTag::Kind kind) {
  if (kind == BlockTag::Kind::Summary) return true;
  if (inner.find("<function=") != std::string_view::npos) return true;
  if (helpers::trim_white_space_start(inner).starts_with("{") &&
      inner.find("\"name\"") != std::string_view::npos &&
      inner.find("\"arguments\"") != std::string_view::npos)
    return true;
  return kind == BlockTag::Kind::SquareCall && (inner.find('{') != std::string_view::npos ||
                                                inner.find("\"name\"") != std::string_view::npos);
}

std::string drop_tagged_blocks(std::string_view text) {
  std::string out;
  std::size_t cursor = 0;
  while (true) {
    const BlockTag* tag = nullptr;
    std::size_t at = std::string_view::npos;
    for (const auto& t : kBlockTags) {
      std::size_t p = text.find(t.open, cursor);
      if (p < at) {
        at = p;
        tag = &t;
      }
    }
    if (!tag) break;
    std::size_t inner_start = at + tag->open.size();
    std::size_t close = text.find(tag->close, inner_start);
    std::string_view inner =
        text.substr(inner_start,
                    close == std::string_view::npos ? std::string_view::npos : close - inner_start);
    if (!call_block_removed(inner, tag->kind)) {
      out.append(text.substr(cursor, inner_start - cursor));
      cursor = inner_start;
      continue;
    }
    out.append(text.substr(cursor, at - cursor));
    cursor = close == std::string_view::npos ? text.size() : close + tag->close.size();
    if (!helpers::trim_white_space(text.substr(cursor)).empty() &&
        (out.empty() || out.back() != '\n'))
      out += "\n\n";
  }
  out.append(text.substr(cursor));
  return out;
}

std::string collapse_blank_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int run = 0;
  for (char c : text) {
    if (c == '\n') {
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string build_text_tool_prompt(std::span<const nlohmann::json> tools,
                                   std::string_view system_text) {
  std::string out(kHeader);
  for (const auto& tool : tools) {
    out += '\n';
    // nlohmann::json keeps object members in a std::map, so dump() writes them sorted by key.
    out += tool.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += kClosing;
  std::string_view system = helpers::trim_white_space(system_text);
  if (!system.empty()) {
    out += "\n\n";
    out += system;
  }
  return out;
}

std::string strip_tool_call_echo(std::string_view answer) {
  std::string pass1 = drop_marker_lines(answer);
  std::string pass2 = drop_tagged_blocks(pass1);
  return collapse_blank_runs(helpers::trim_white_space(pass2));
}

}  // namespace lorvex::chat
