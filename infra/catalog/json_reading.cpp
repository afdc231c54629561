// Strict JSON reading on top of nlohmann::json. The library skips a UTF-8 byte-order mark and
// lets a repeated member overwrite the earlier one; both are handled here: the mark is refused
// before parsing, and repeats are caught by a parse callback that tracks the member path of every
// open object, so a reader decides which repeats matter.
#include "infra/catalog/json_reading.h"

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace lorvex::catalog {
namespace {

using nlohmann::json;

// Thrown out of the parse callback to stop at once. It does not derive from std::exception, so the
// handler for library errors cannot catch it by mistake.
struct RepeatedMember {
  std::string member;
};

// One per open container, arrays included, so that the stack depth matches the nesting of the
// text.
struct Frame {
  bool is_object = false;
  std::set<std::string> members;  // names seen so far (objects only)
  std::string last_member;        // name of the member whose value is being read
};

// The four characters JSON allows; std::isspace would also let form feed and vertical tab through.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i;
}

// Index just past the string that starts at `i` (a '"'), or npos.
std::size_t skip_string(std::string_view text, std::size_t i) {
  if (i >= text.size() || text[i] != '"') return std::string_view::npos;
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Index just past the value that starts at `i`, or npos.
std::size_t skip_value(std::string_view text, std::size_t i) {
  if (i >= text.size()) return std::string_view::npos;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] == '{' || text[i] == '[') {
    // Braces and brackets share one counter without being matched by type, which is sufficient for
    // text already known to be valid JSON.
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        // Strings are jumped over whole, so a bracket inside one, as in {"x": "}]"}, does not
        // change the depth.
        i = skip_string(text, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  // Numbers, true, false and null have no closing mark; they run up to white space, a comma or the
  // bracket that closes their container.
  while (i < text.size() && !is_json_space(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']') {
    ++i;
  }
  return i;
}

}  // namespace

bool path_is(JsonPath path, std::initializer_list<std::string_view> expected) {
  if (path.size() != expected.size()) return false;
  std::size_t i = 0;
  for (std::string_view e : expected) {
    if (path[i++] != e) return false;
  }
  return true;
}

bool is_one_of(std::string_view member, std::initializer_list<std::string_view> members) {
  for (std::string_view m : members) {
    if (m == member) return true;
  }
  return false;
}

std::expected<json, std::string> parse_json_text(std::string_view text,
                                                 const RepeatedMemberRule& rule) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected("text starts with a byte-order mark");
  std::vector<Frame> frames;
  std::vector<std::string> path;  // member names of the open containers below the top level
  json::parser_callback_t callback = nullptr;
  // Without a rule the callback stays null and the library parses with no bookkeeping for names or
  // paths.
  if (rule) {
    callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) -> bool {
      switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start: {
          if (!frames.empty()) {
            // The top-level container adds no path element, so while containers are open, path is
            // one shorter than frames. For {"list": [{ the three frames go with the path "list",
            // "[]".
            path.push_back(frames.back().is_object ? frames.back().last_member : "[]");
          }
          frames.push_back(Frame{event == json::parse_event_t::object_start, {}, {}});
          break;
        }
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
          if (!frames.empty()) frames.pop_back();
          // With the frame gone, equal sizes mean that a nested container has closed and its path
          // element is still there. Closing the top level finds path already empty.
          if (!path.empty() && frames.size() == path.size()) path.pop_back();
          break;
        case json::parse_event_t::key: {
          Frame& top = frames.back();
          std::string name = parsed.get<std::string>();
          // The insert fails only for a name already seen in this object, so the rule is asked
          // about repeats and never about first occurrences.
          if (!top.members.insert(name).second && rule(JsonPath(path), name)) {
            // Returning false would merely make the library drop the member and read on; throwing
            // is what refuses the text.
            throw RepeatedMember{name};
          }
          // Kept until the next key, because a container that opens as this member's value takes
          // its path element from here.
          top.last_member = std::move(name);
          break;
        }
        case json::parse_event_t::value:
          break;
      }
      return true;
    };
  }
  try {
    return json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const RepeatedMember& e) {
    return std::unexpected("member \"" + e.member + "\" given twice");
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool json_values_equal(const json& a, const json& b) {
  const bool a_int = a.is_number_integer();  // true for unsigned too
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    // Compares signs before values: as unsigned 64-bit numbers, -1 and 18446744073709551615 have
    // the same bits. The library may also hold a non-negative integer as signed, so the stored
    // type alone does not settle the sign.
    const bool a_neg = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Equal sizes plus every member of a found in b is enough, since names within an object are
      // unique.
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !json_values_equal(it.value(), *other)) return false;
      }
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    // Strings, booleans, null and floating-point numbers of the same type; integers were settled
    // above.
    default:
      return a == b;
  }
}

std::optional<std::string_view> top_level_member_text(std::string_view text,
                                                      std::string_view member) {
  constexpr auto npos = std::string_view::npos;
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skip_space(text, i + 1);
  if (i < text.size() && text[i] == '}') return std::nullopt;
  while (i < text.size()) {
    const std::size_t key_start = i;
    const std::size_t key_end = skip_string(text, i);
    if (key_end == npos) return std::nullopt;
    const std::string_view raw_key = text.substr(key_start, key_end - key_start);
    std::string key;
    if (raw_key.find('\\') == npos) {
      key = raw_key.substr(1, raw_key.size() - 2);
    } else {
      try {
        key = json::parse(raw_key).get<std::string>();
      } catch (const json::exception&) {
        return std::nullopt;
      }
    }
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skip_space(text, i + 1);
    const std::size_t value_end = skip_value(text, i);
    if (value_end == npos) return std::nullopt;
    // Overwrites an earlier match, in line with the parser, where the later value wins. The view
    // points into text and is valid only as long as that buffer.
    if (key == member) found = text.substr(i, value_end - i);
    i = skip_space(text, value_end);
    if (i < text.size() && text[i] == ',') {
      i = skip_space(text, i + 1);
      continue;
    }
    break;
  }
  return found;
}

}  // namespace lorvex::catalog
