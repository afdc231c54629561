// Tool prompt and echo clean-up. Neither operation fails: unbalanced tags and braces are
// resolved by the fixed rules (an unclosed removed block removes the rest of the text;
// unbalanced braces after a marker line drop every remaining line).
#include "core/chat/tool_call_text.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::chat {
namespace {

// Ends without a line break, because each tool definition brings its own in front and kClosing
// starts with one; the list is therefore well formed with no tools too.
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

// Pins the exact byte length of the two prompt texts, so an accidental edit stops the build. The
// prompt test expects the same two numbers, so a deliberate change has to update both places.
static_assert(kHeader.size() == 61);
static_assert(kClosing.size() == 826);

// Compared with the start of a trimmed line, case included, so a marker in the middle of a
// sentence does not remove its line.
constexpr std::string_view kMarkers[] = {"[工具调用]",  "【工具调用】", "[Tool Call]",
                                         "[Tool call]", "[tool_call]",  "【tool_call】"};

// A pair of tags with the rule that decides, in call_block_removed, whether what lies between them
// is dropped.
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

// Removes lines that start with a marker, plus the JSON object that may follow. Lines are joined
// again with plain line feeds, so CRLF becomes LF and a final line break is lost.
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
    // Only a following line that opens with a brace is taken as the arguments; otherwise just the
    // marker line goes, and ordinary text below it stays.
    if (i + 1 < lines.size() && helpers::trim_white_space_start(lines[i + 1]).starts_with("{")) {
      long depth = 0;
      while (i + 1 < lines.size()) {
        ++i;
        for (char c : lines[i]) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
        // Depth is tested at line ends, so the line with the last closing brace goes as a whole.
        // For the lines "{", "\"q\": \"x\"" and "}" the depth is 1, 1 and 0, and three lines are
        // dropped.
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

// Decides by content, so that prose which merely mentions a tag survives. Summaries always go; a
// call goes when it holds a function tag or a JSON object with both "name" and "arguments". Square
// brackets need less: one brace or "name" is enough.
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
      // npos is the largest value, so this keeps the tag that opens earliest and ignores tags that
      // do not occur.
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
      // For a kept block only the text up to and including the opening tag is copied. The search
      // goes on inside it, so a removable block nested there is still found.
      out.append(text.substr(cursor, inner_start - cursor));
      cursor = inner_start;
      continue;
    }
    out.append(text.substr(cursor, at - cursor));
    cursor = close == std::string_view::npos ? text.size() : close + tag->close.size();
    // Keeps the text on both sides of a removed block apart: "word " and "more" become "word
    // \n\nmore". Nothing is added when only white space follows or the output already ends in a
    // line break.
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
      // Lets two line feeds in a row through, which is one blank line, and drops the rest of the
      // run.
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
  // The order matters. Line endings are normalised first, so that runs of line feeds can be
  // recognised, and the collapse comes last because removing blocks can lengthen a run: "a", the
  // added "\n\n" and "\nb" make three line feeds, cut back to two.
  std::string pass1 = drop_marker_lines(answer);
  std::string pass2 = drop_tagged_blocks(pass1);
  return collapse_blank_runs(helpers::trim_white_space(pass2));
}

namespace {

constexpr std::string_view kToolCallMarker = "<tool_call>";
constexpr std::string_view kFunctionMarker = "<function=";

// The length of the suffix of `pending` that may begin a call marker, 0 when none.
std::size_t held_marker_suffix(std::string_view pending) {
  // Ten bytes are enough: that is the length of "<function=", and the longest unfinished start of
  // the 11-byte "<tool_call>" is ten as well.
  const std::size_t longest = std::min<std::size_t>(pending.size(), kFunctionMarker.size());
  for (std::size_t n = longest; n >= 2; --n) {
    const std::size_t start = pending.size() - n;
    if (base::is_utf8_continuation(static_cast<unsigned char>(pending[start]))) continue;
    const std::string_view suffix = pending.substr(start);
    if (kToolCallMarker.starts_with(suffix) || kFunctionMarker.starts_with(suffix)) return n;
  }
  // The loop stops at two bytes, so a lone '<' is handled here.
  if (!pending.empty() && pending.back() == '<') return 1;
  return 0;
}

// From `from`, the position of the first of the texts that occurs, npos when none does.
std::size_t find_first_of_texts(std::string_view text, std::size_t from,
                                std::initializer_list<std::string_view> needles) {
  std::size_t best = std::string_view::npos;
  // npos compares greater than a real position, so a text that does not occur cannot win the
  // minimum.
  for (std::string_view needle : needles) best = std::min(best, text.find(needle, from));
  return best;
}

// The value of one parameter, typed by the schema of the call's tool when it names a JSON type.
nlohmann::json typed_parameter_value(const nlohmann::json* properties, const std::string& name,
                                     std::string_view raw, std::string text) {
  // Without a usable declaration the value stays a string, which covers unknown tools, undeclared
  // parameters and schemas of an unexpected shape.
  if (properties == nullptr || !properties->is_object()) return text;
  auto member = properties->find(name);
  if (member == properties->end() || !member->is_object()) return text;
  auto type = member->find("type");
  if (type == member->end() || !type->is_string()) return text;
  const std::string& t = type->get_ref<const std::string&>();
  if (t != "array" && t != "object" && t != "boolean" && t != "number" && t != "integer") {
    return text;
  }
  // Parses without exceptions, so malformed JSON comes back as a discarded value and falls back to
  // text. With type integer, " 42 " becomes 42 and "many" stays a string.
  nlohmann::json parsed =
      nlohmann::json::parse(helpers::trim_white_space(raw), nullptr, false, false);
  if (parsed.is_discarded()) return text;
  // Valid JSON of another type is not converted: 7 for a boolean stays the text "7". Number and
  // integer share one test, so 2.5 passes for both.
  const bool fits = (t == "array" && parsed.is_array()) || (t == "object" && parsed.is_object()) ||
                    (t == "boolean" && parsed.is_boolean()) ||
                    ((t == "number" || t == "integer") && parsed.is_number());
  return fits ? parsed : nlohmann::json(std::move(text));
}

// The first tool with this name decides, even if it declares no properties. The result points into
// `tools` and is valid only while that value lives unchanged.
const nlohmann::json* tool_properties(const nlohmann::json& tools, const std::string& name) {
  if (!tools.is_array()) return nullptr;
  for (const nlohmann::json& tool : tools) {
    if (!tool.is_object()) continue;
    auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) continue;
    auto fname = function->find("name");
    if (fname == function->end() || !fname->is_string() || *fname != name) continue;
    static const nlohmann::json::json_pointer kProperties("/function/parameters/properties");
    return tool.contains(kProperties) ? &tool.at(kProperties) : nullptr;
  }
  return nullptr;
}

// The arguments are an empty string here, not "{}", unlike those of a call that could be read.
ChatToolCall invalid_tool_call() {
  return ChatToolCall{"", std::string(kInvalidToolCallName), "", nullptr};
}

}  // namespace

std::string filter_tool_text_chunk(ToolTextFilter& filter, std::string_view chunk) {
  if (!filter.armed) return std::string(chunk);
  // Once a marker has been seen the filter stays in this state, and later text goes to the
  // captured call, even what follows a closing tag.
  if (filter.captured) {
    filter.captured->append(chunk);
    return {};
  }
  filter.pending.append(chunk);
  // Searches the joined pending text rather than the chunk, so a marker split over several chunks
  // is found.
  const std::size_t marker =
      find_first_of_texts(filter.pending, 0, {kToolCallMarker, kFunctionMarker});
  if (marker != std::string::npos) {
    filter.captured = filter.pending.substr(marker);
    // White space in front of the marker is dropped for good: it is neither shown nor captured.
    // The copy has to be made before pending is cleared.
    std::string shown(
        helpers::trim_white_space_end(std::string_view(filter.pending).substr(0, marker)));
    filter.pending.clear();
    return shown;
  }
  const std::string_view pending(filter.pending);
  const std::size_t held = held_marker_suffix(pending);
  const std::string_view before = pending.substr(0, pending.size() - held);
  // White space before the held suffix waits too, since a marker may follow it. "a <" shows "a"
  // and keeps " <"; if "b more" comes next, " <b more" is shown.
  const std::size_t shown_size = helpers::trim_white_space_end(before).size();
  std::string shown(pending.substr(0, shown_size));
  filter.pending.erase(0, shown_size);
  return shown;
}

std::string flush_tool_text_filter(ToolTextFilter& filter) {
  // Captured text is not returned here; it stays in the filter for parse_text_tool_calls.
  if (filter.captured) return {};
  return std::exchange(filter.pending, std::string());
}

std::vector<ChatToolCall> parse_text_tool_calls(std::string_view captured,
                                                const nlohmann::json& tools) {
  std::vector<ChatToolCall> calls;
  // Plain text yields no calls, whereas a marker without a readable call yields an invalid one.
  if (captured.find(kToolCallMarker) == std::string_view::npos &&
      captured.find(kFunctionMarker) == std::string_view::npos) {
    return calls;
  }
  constexpr std::string_view kFunctionEnd = "</function>";
  constexpr std::string_view kParameterStart = "<parameter=";
  constexpr std::string_view kParameterEnd = "</parameter>";
  bool found_block = false;
  std::size_t search = 0;
  for (;;) {
    const std::size_t open = captured.find(kFunctionMarker, search);
    if (open == std::string_view::npos) break;
    found_block = true;
    const std::size_t body_start = open + kFunctionMarker.size();
    std::size_t body_end = captured.find(kFunctionEnd, body_start);
    // Without a closing tag the body ends at the next function marker, or else at the end of the
    // text. The search resumes at that point, so the next call is not skipped.
    if (body_end == std::string_view::npos) body_end = captured.find(kFunctionMarker, body_start);
    if (body_end == std::string_view::npos) body_end = captured.size();
    search = body_end;
    const std::string_view body = captured.substr(body_start, body_end - body_start);

    const std::size_t name_end = body.find('>');
    // When '>' is missing, name_end is npos and the whole body serves as the name, giving a call
    // with no arguments.
    const std::string name(helpers::trim_white_space(body.substr(0, name_end)));
    if (name.empty()) {
      calls.push_back(invalid_tool_call());
      continue;
    }
    const nlohmann::json* properties = tool_properties(tools, name);
    nlohmann::json arguments = nlohmann::json::object();
    if (name_end != std::string_view::npos) {
      std::size_t pos = name_end + 1;
      for (;;) {
        const std::size_t p_open = body.find(kParameterStart, pos);
        if (p_open == std::string_view::npos) break;
        const std::size_t p_name_start = p_open + kParameterStart.size();
        const std::size_t p_name_end = body.find('>', p_name_start);
        if (p_name_end == std::string_view::npos) break;
        const std::string p_name(
            helpers::trim_white_space(body.substr(p_name_start, p_name_end - p_name_start)));
        const std::size_t value_start = p_name_end + 1;
        std::size_t value_end = body.find(kParameterEnd, value_start);
        const bool closed = value_end != std::string_view::npos;
        // An unclosed value ends where the next parameter opens, or at the end of the body.
        if (!closed) value_end = body.find(kParameterStart, value_start);
        if (value_end == std::string_view::npos) value_end = body.size();
        const std::string_view raw = body.substr(value_start, value_end - value_start);
        std::string_view text = raw;
        // Removes the one line feed the format puts at each end and keeps the rest: "\n\n7\n\n"
        // becomes "\n7\n". JSON parsing gets the raw value instead and trims it itself.
        if (text.starts_with('\n')) text.remove_prefix(1);
        if (text.ends_with('\n')) text.remove_suffix(1);
        // Assignment by key means that a repeated parameter keeps its last value.
        arguments[p_name] = typed_parameter_value(properties, p_name, raw, std::string(text));
        // After an unclosed value the position is that of the next opening tag itself, so that
        // parameter is read in the next round.
        pos = closed ? value_end + kParameterEnd.size() : value_end;
      }
    }
    calls.push_back(ChatToolCall{
        "", name, arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        nullptr});
  }
  // A "<tool_call>" with no function marker still counts as an attempt and is reported as one
  // invalid call.
  if (!found_block) calls.push_back(invalid_tool_call());
  return calls;
}

}  // namespace lorvex::chat
