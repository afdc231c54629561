// The utility tools; see utility_tools.h. The arithmetic, units and codecs are the chat core's
// (`evaluate_expression`, the unit table, text_codec.h), so the tools only read arguments and
// word the results.
#include "infra/chat/tools/utility_tools.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "core/base/percent_encoding.h"
#include "core/base/sha256.h"
#include "core/chat/calculator.h"
#include "core/chat/number_format.h"
#include "core/chat/text_codec.h"
#include "core/chat/units.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/json_text.h"

namespace lorvex::tools {
namespace {

// Holds the argument once `read_calculator_args` has checked its shape. The expression itself is
// still unchecked: blank or malformed text gets this far and fails in the evaluator.
struct CalculatorArgs {
  std::string expression;
};

// Units are kept as the caller wrote them, surrounding spaces included; `execute` trims them when
// it words the answer.
struct UnitArgs {
  double value = 0;
  std::string from;
  std::string to;
};

// True when the value is an object whose keys are all among `allowed`.
bool has_only_keys(const nlohmann::json& value, std::initializer_list<std::string_view> allowed) {
  // The object test comes first because `items()` also walks arrays, giving their indexes as keys.
  // An empty object passes, so the readers still have to check for the members they need.
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || key == a;
    if (!known) return false;
  }
  return true;
}

// Shared by `summarize_arguments` and `execute`, so the label and the run agree on which calls are
// valid. The other argument readers below are used in the same way.
std::optional<CalculatorArgs> read_calculator_args(const nlohmann::json& arguments) {
  if (!has_only_keys(arguments, {"expression"})) return std::nullopt;
  auto expression = common::json_string_member(arguments, "expression");
  if (!expression) return std::nullopt;
  return CalculatorArgs{std::move(*expression)};
}

std::optional<UnitArgs> read_unit_args(const nlohmann::json& arguments) {
  if (!has_only_keys(arguments, {"value", "from", "to"})) return std::nullopt;
  auto value = arguments.find("value");
  // Integers and floating-point numbers both pass and are read as double, so 5 becomes 5.0. A
  // number inside a string does not pass.
  if (value == arguments.end() || !value->is_number()) return std::nullopt;
  auto from = common::json_string_member(arguments, "from");
  auto to = common::json_string_member(arguments, "to");
  if (!from || !to) return std::nullopt;
  return UnitArgs{value->get<double>(), std::move(*from), std::move(*to)};
}

// Gives the short reason shown in brackets within the message; the outcome's own code stays
// "calc_error" whichever reason applies.
std::string_view calc_error_code(chat::CalcError e) {
  switch (e) {
    case chat::CalcError::DivisionByZero:
      return "div_by_zero";
    case chat::CalcError::Overflow:
      return "out_of_range";
    case chat::CalcError::Domain:
      return "domain";
    case chat::CalcError::Syntax:
      return "syntax";
    case chat::CalcError::TooComplex:
      return "too_complex";
    case chat::CalcError::Notation:
      return "unsupported_literal";
  }
  // Reached just for a value outside the listed enumerators. The switch has no default label,
  // which lets a compiler warn when a new enumerator is left unhandled.
  return "syntax";
}

// Starts from an ordinary text outcome and then sets code and status together, so that a failure
// still carries text the model can read.
ToolOutcome failed_with_text(std::string code, std::string text) {
  ToolOutcome out = ToolOutcome::text(std::move(text));
  out.code = std::move(code);
  out.status = ToolStatus::failed;
  return out;
}

// `usage` goes in as a format argument, not as part of the format string, so the braces of the
// JSON samples are printed as they are and need no doubling.
ToolOutcome invalid_utility_arguments(std::string_view usage) {
  return failed_with_text("invalid_arguments", fmt::format("参数无效。用法：{}", usage));
}

}  // namespace

std::string CalculatorTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_calculator_args(arguments);
  return args ? tool_text_preview(args->expression) : std::string();
}

ToolOutcome CalculatorTool::execute(const ToolCallContext&, const nlohmann::json& arguments) const {
  auto args = read_calculator_args(arguments);
  if (!args) return invalid_utility_arguments(R"({"expression": "(12.5+3)*4"})");
  auto result = chat::evaluate_expression(args->expression);
  if (!result) {
    // For "1/0" the text ends in （div_by_zero） while the code is the general "calc_error".
    return failed_with_text("calc_error",
                            fmt::format("计算失败：{}（{}）", chat::calc_error_text(result.error()),
                                        calc_error_code(result.error())));
  }
  // Prints the evaluator's own form of the expression, not the raw argument: "3 × 4" comes back as
  // 3*4 = 12.
  return ToolOutcome::text(fmt::format("表达式：{} = {}", result->expression, result->result_text));
}

std::string UnitConvertTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_unit_args(arguments);
  if (!args) return {};
  return tool_text_preview(
      fmt::format("{} {} → {}", chat::format_number(args->value), args->from, args->to));
}

ToolOutcome UnitConvertTool::execute(const ToolCallContext&,
                                     const nlohmann::json& arguments) const {
  auto args = read_unit_args(arguments);
  if (!args) return invalid_utility_arguments(R"({"value": 5, "from": "mile", "to": "km"})");
  // Gets the units untrimmed; an unknown name, two units of different kinds and a result beyond
  // the computable range all come back as an error here.
  auto result = chat::convert_units(args->value, args->from, args->to);
  if (!result) {
    return failed_with_text("unit_error",
                            fmt::format("单位换算失败：{}", chat::unit_error_text(result.error())));
  }
  // Echoes the caller's spelling without outer spaces, so " KM " is printed as KM and not as a
  // name from the unit table.
  return ToolOutcome::text(fmt::format(
      "{} {} = {} {}", chat::format_number(args->value), helpers::trim_white_space(args->from),
      chat::format_number(*result), helpers::trim_white_space(args->to)));
}

namespace {

// An empty optional means the call is invalid, which differs from an absent key: that yields
// "local". A null value counts as present and is refused because it is not a string.
std::optional<std::string> read_timezone(const nlohmann::json& arguments) {
  if (!has_only_keys(arguments, {"timezone"})) return std::nullopt;
  auto it = arguments.find("timezone");
  if (it == arguments.end()) return std::string("local");
  if (!it->is_string()) return std::nullopt;
  const std::string zone = it->get<std::string>();
  if (zone != "local" && zone != "utc") return std::nullopt;
  return zone;
}

// A point in time split into whole days since 1970-01-01, negative before it, and a second within
// that day, kept between 0 and 86399.
struct Clockface {
  std::int64_t days;
  std::int64_t second_of_day;
};

Clockface split_seconds(std::int64_t seconds) {
  std::int64_t days = seconds / 86400, rest = seconds % 86400;
  // Integer division rounds toward zero, so a time before 1970 leaves a negative rest. For -1 it
  // gives day 0 and rest -1, which this step turns into day -1 and second 86399, that is
  // 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  return {days, rest};
}

// Knows no time zone: for local time the caller passes seconds with the offset already added.
// Second 50709 of a day splits into 14 hours, 5 minutes and 9 seconds, printed as 14:05:09.
std::string date_time_text(std::int64_t seconds, char separator) {
  const Clockface f = split_seconds(seconds);
  const auto date = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(f.days)));
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     separator, f.second_of_day / 3600, f.second_of_day % 3600 / 60,
                     f.second_of_day % 60);
}

struct JsonQueryArgs {
  std::string json;
  std::string path;
};

// Both members must be strings, and both may be empty: an empty path selects the whole document,
// while empty JSON text is left for the parser to report.
std::optional<JsonQueryArgs> read_json_query_args(const nlohmann::json& arguments) {
  if (!has_only_keys(arguments, {"json", "path"})) return std::nullopt;
  auto json = common::json_string_member(arguments, "json");
  auto path = common::json_string_member(arguments, "path");
  if (!json || !path) return std::nullopt;
  return JsonQueryArgs{std::move(*json), std::move(*path)};
}

// "<problem> at line <l> column <c>" from the JSON reader's message.
std::string json_problem_text(const nlohmann::json::parse_error& e) {
  // Picks line, column and explanation out of the message so the explanation can go first. The
  // pattern depends on the library's wording, and being static it is compiled once.
  static const std::regex kWhere(R"(at line (\d+), column (\d+): (.*)$)");
  std::smatch m;
  const std::string what = e.what();
  if (std::regex_search(what, m, kWhere)) {
    return fmt::format("{} at line {} column {}", m[3].str(), m[1].str(), m[2].str());
  }
  // When the wording does not match, the whole message is kept and the reader's byte offset takes
  // the column's place.
  return fmt::format("{} at line 1 column {}", what, e.byte);
}

// An array index token: digits only, no leading zero except "0" itself.
std::optional<std::size_t> index_token(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Comparing `end` rejects tokens with something after the digits, such as "1a". The error code
  // covers a missing digit at the start, as in "+1", and numbers too large for `size_t`.
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// Undoes the JSON Pointer escapes in one pass from left to right: ~1 becomes a slash and ~0 a
// tilde. Because a handled pair is skipped, "~01" ends as "~1" and is not unescaped a second time.
// A tilde before anything else stays.
std::string unescape_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

// Walks one token at a time and returns a pointer into `doc`, or null when a step cannot be taken.
// The result is usable only while `doc` lives unchanged.
const nlohmann::json* lookup_pointer(const nlohmann::json& doc, std::string_view pointer) {
  const nlohmann::json* at = &doc;
  if (pointer.empty()) return at;
  // Starts behind the leading slash. The loop runs while `start` is at most the size, so a pointer
  // ending in a slash still yields its last, empty token.
  std::size_t start = 1;
  while (start <= pointer.size()) {
    std::size_t end = pointer.find('/', start);
    if (end == std::string_view::npos) end = pointer.size();
    const std::string token = unescape_token(pointer.substr(start, end - start));
    // The container decides what a token means: "0" is a key in an object and a position in an
    // array.
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      auto index = index_token(token);
      if (!index || *index >= at->size()) return nullptr;
      at = &(*at)[*index];
    } else {
      // A token is left over but the current value is a scalar, so there is nothing to step into.
      return nullptr;
    }
    start = end + 1;
  }
  return at;
}

struct CodecArgs {
  std::string action;
  std::string input;
};

// Leaves the action's name unchecked, so an unknown action still gets a label; `execute` is what
// refuses it.
std::optional<CodecArgs> read_codec_args(const nlohmann::json& arguments) {
  if (!has_only_keys(arguments, {"action", "input"})) return std::nullopt;
  auto action = common::json_string_member(arguments, "action");
  auto input = common::json_string_member(arguments, "input");
  if (!action || !input) return std::nullopt;
  return CodecArgs{std::move(*action), std::move(*input)};
}

ToolOutcome codec_error(std::string text) {
  return failed_with_text("codec_error", std::move(text));
}

}  // namespace

ClockReading system_clock_reading() {
  ClockReading r;
  r.utc = std::chrono::system_clock::now();
  // The offset is looked up for the very instant stored in `utc`, so it includes daylight saving
  // time when that applies then. `localtime_r` writes to the local struct instead of a shared one,
  // and `tm_gmtoff` counts seconds east of UTC.
  const std::time_t t = std::chrono::system_clock::to_time_t(r.utc);
  std::tm local{};
  localtime_r(&t, &local);
  r.offset_seconds = static_cast<int>(local.tm_gmtoff);
  return r;
}

// Arguments that do not read also give "local" here, although `execute` fails for them.
std::string DatetimeTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto zone = read_timezone(arguments);
  return zone && *zone == "utc" ? "utc" : "local";
}

ToolOutcome DatetimeTool::execute(const ToolCallContext& context,
                                  const nlohmann::json& arguments) const {
  auto zone = read_timezone(arguments);
  if (!zone) return invalid_utility_arguments(R"({"timezone": "local" | "utc"}，可省略)");
  // The clock is read once, so the local and the UTC text describe the same instant.
  const ClockReading now = clock_();
  // Rounds down rather than toward zero, so half a second before 1970 counts as second -1, in
  // keeping with `split_seconds`.
  const std::int64_t utc =
      std::chrono::floor<std::chrono::seconds>(now.utc.time_since_epoch()).count();
  // Adding the offset gives a count whose plain date and time fields read as local time.
  const std::int64_t local = utc + now.offset_seconds;
  const Clockface face = split_seconds(local);
  // 1970-01-01 was a Thursday.
  const int weekday = static_cast<int>(((face.days % 7) + 7 + 3) % 7);  // 0 = Monday
  // Both lists start with Monday to fit `weekday`. For 2025-03-04, day 20151, the remainder by 7
  // is 5, and (5 + 7 + 3) % 7 = 1 selects Tuesday. The added 7 keeps days before 1970 from giving
  // a negative index.
  static constexpr const char* kChinese[] = {"星期一", "星期二", "星期三", "星期四",
                                             "星期五", "星期六", "星期日"};
  static constexpr const char* kEnglish[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                             "Friday", "Saturday", "Sunday"};
  // The locale chooses just the weekday's language; the words around it stay Chinese.
  const bool chinese = context.locale.size() >= 2 && context.locale.starts_with("zh");
  const int offset = now.offset_seconds;
  // The sign is printed on its own, so hours and minutes need the absolute value: -19800 gives
  // -05:30.
  const int magnitude = offset < 0 ? -offset : offset;
  const std::string local_part = fmt::format(
      "本地时间：{}（UTC{}{:02}:{:02}），{}", date_time_text(local, ' '), offset < 0 ? '-' : '+',
      magnitude / 3600, magnitude % 3600 / 60, chinese ? kChinese[weekday] : kEnglish[weekday]);
  const std::string utc_part = fmt::format("UTC：{}Z", date_time_text(utc, 'T'));
  // Both times are given either way; the zone decides which comes first.
  return ToolOutcome::text(*zone == "utc" ? utc_part + "；" + local_part
                                          : local_part + "；" + utc_part);
}

std::string json_query_pointer(std::string_view path) {
  std::string text(helpers::trim_white_space(path));
  std::string pointer;
  std::string piece;
  // Empty pieces are dropped, so leading, doubled and trailing separators have no effect and
  // ".[]/" means the whole document. An empty key therefore cannot be addressed.
  const auto flush = [&] {
    if (!piece.empty()) pointer += "/" + piece;
    piece.clear();
  };
  // For "a.b[0].c" the dot closes /a, the bracket closes /b, the skipped "]" leaves 0 to be closed
  // by the next dot, and the last flush adds /c. Tildes pass through unchanged, so a key
  // containing a slash can be written with ~1.
  for (char c : text) {
    if (c == ']') continue;
    if (c == '[' || c == '.' || c == '/') {
      flush();
    } else {
      piece += c;
    }
  }
  // The last piece has no separator behind it and would be lost without this call.
  flush();
  return pointer;
}

std::string JsonQueryTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_json_query_args(arguments);
  return args ? tool_text_preview(args->path) : std::string();
}

ToolOutcome JsonQueryTool::execute(const ToolCallContext&, const nlohmann::json& arguments) const {
  auto args = read_json_query_args(arguments);
  if (!args) return invalid_utility_arguments(R"({"json": "{...}", "path": "a.b[0].c"})");
  // Declared outside the try block because `found` points into it until the answer has been
  // worded.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(args->json);
  } catch (const nlohmann::json::parse_error& e) {
    return failed_with_text("json_parse_error",
                            fmt::format("JSON 解析失败：{}", json_problem_text(e)));
  }
  const std::string pointer = json_query_pointer(args->path);
  const nlohmann::json* found = lookup_pointer(doc, pointer);
  // A path that leads nowhere is a normal answer without an error code. The converted pointer is
  // shown so the model can see how its path was split.
  if (found == nullptr) {
    return ToolOutcome::text(fmt::format("路径 `{}` 在 JSON 中不存在（转换为 JSON Pointer: `{}`）",
                                         args->path, pointer));
  }
  // Strings are given bare, without quotes or escapes; other values are written as compact JSON.
  const std::string value = found->is_string() ? found->get<std::string>() : found->dump();
  return ToolOutcome::text(fmt::format("`{}` = {}", args->path, value));
}

std::string TextCodecTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_codec_args(arguments);
  return args ? tool_text_preview(fmt::format("{} {}", args->action, args->input)) : std::string();
}

ToolOutcome TextCodecTool::execute(const ToolCallContext&, const nlohmann::json& arguments) const {
  auto args = read_codec_args(arguments);
  if (!args) return invalid_utility_arguments(R"({"action": "base64_encode", "input": "text"})");
  const std::string& action = args->action;
  const std::string& input = args->input;
  const auto done = [&](const std::string& result) {
    return ToolOutcome::text(fmt::format("{} → {}", action, result));
  };
  // Decoding can produce arbitrary bytes, so both decoders pass through this UTF-8 check before
  // their result becomes text.
  const auto as_text = [&](std::string bytes) -> ToolOutcome {
    if (auto ok = chat::check_utf8_text(bytes); !ok) return codec_error("操作失败：" + ok.error());
    return done(bytes);
  };
  // Hashes and encoders take the input exactly as given, so "abc " with its space hashes
  // differently from "abc".
  if (action == "md5") return done(base::md5_hex(input));
  if (action == "sha256") return done(base::sha256_hex(std::string_view(input)));
  if (action == "base64_encode") return done(chat::base64_encode_standard(input));
  if (action == "base64_decode") {
    // Outer white space is dropped before decoding; a space inside the data is still an error.
    auto decoded = chat::base64_decode_canonical(helpers::trim_white_space(input));
    if (!decoded) return codec_error("操作失败：" + decoded.error());
    return as_text(std::move(*decoded));
  }
  if (action == "url_encode") return done(base::form_url_encode(input));
  if (action == "url_decode") return as_text(base::form_url_decode(input));
  if (action == "unix_to_datetime") {
    auto text = chat::unix_to_rfc3339(input);
    if (!text) {
      // Tells an integer too large to be a date from input not accepted as an integer, so the
      // model learns what to correct.
      return codec_error(text.error() == chat::UnixTimeError::out_of_range
                             ? "时间戳超出范围"
                             : "输入必须是整数 Unix 时间戳（秒）");
    }
    return done(*text);
  }
  if (action == "datetime_to_unix") {
    auto seconds = chat::rfc3339_or_date_to_unix(input);
    if (!seconds) return codec_error("格式必须是 ISO-8601 / RFC3339 或 YYYY-MM-DD");
    return done(std::to_string(*seconds));
  }
  // Reached when no action matched. Case and spaces count, so "MD5" ends here, and the action is
  // quoted back.
  return invalid_utility_arguments(fmt::format(
      "未知 action: {}。支持: base64_encode, base64_decode, url_encode, url_decode, md5, sha256, "
      "unix_to_datetime, datetime_to_unix",
      action));
}

}  // namespace lorvex::tools
