// JSON of the chat store's stored payloads (citations, usage, web snippets, session scopes,
// solution options and references, draft edits): one compact writer and one strict reader,
// shared by the store's own files (this header is not part of the module's interface).
//
// Writing: no white space anywhere, members in the order the caller writes them, unsigned
// integers in decimal, 32-bit floats as the shortest text that reads back as the same float,
// strings with '"', '\' and the control characters below U+0020 escaped (\b \t \n \f \r, the
// others as \u00XX in lower-case hex) and every other character as UTF-8. A text that is not
// valid UTF-8 cannot be written; the caller turns that into its malformed-payload error.
//
// Reading: strict JSON (one value, only space, tab, line feed and carriage return around it).
// A record is an object whose known members are read and whose unknown members are skipped, or
// (where a reader allows it) an array of its values in field order. Unsigned fields take only
// non-negative integers written without fraction or exponent. Error texts name the fault and
// where it sits (the JSON reader's line and column, or the element and field).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::chat_store::payload_json {

using Json = nlohmann::json;

// Writers. append_string answers false, appending nothing, for text that is not valid UTF-8.
bool append_string(std::string& out, std::string_view text);
void append_unsigned(std::string& out, std::uint64_t value);
// Not-a-number is written as 0 and the infinities as the largest finite floats, so a stored
// payload always reads back (JSON has no form for them).
void append_float32(std::string& out, float value);

// Parses `text`. A member named in `refused` given twice in an object at nesting depth `depth`
// (0: the top-level object's members; 1: members of the objects inside the top-level array or
// object) fails the parse; repeats of other members are accepted (the later wins), as a reader
// that skips unknown members would. `refuse_all` refuses every repeated member at that depth.
struct RepeatRule {
  std::size_t depth = 0;
  std::span<const std::string_view> refused;
  bool refuse_all = false;
};
std::expected<Json, std::string> parse(std::string_view text, RepeatRule rule);

// Typed values; `field` names the value in the error text.
std::expected<std::uint64_t, std::string> as_unsigned(const Json& v, std::string_view field);
std::expected<std::uint32_t, std::string> as_unsigned32(const Json& v, std::string_view field);
std::expected<float, std::string> as_float32(const Json& v, std::string_view field);
std::expected<std::string, std::string> as_string(const Json& v, std::string_view field);
std::expected<bool, std::string> as_bool(const Json& v, std::string_view field);
std::expected<std::vector<std::string>, std::string> as_string_list(const Json& v,
                                                                    std::string_view field);

// The members of one record, by field position.
class RecordFields {
 public:
  enum class Form : std::uint8_t {
    ObjectOnly,     // only an object
    ObjectOrArray,  // an object, or an array of the values in field order
  };
  // `names` are the field names in order. An array must hold between `min_array` and
  // names.size() values. With `deny_unknown` an object member not in `names` is an error.
  static std::expected<RecordFields, std::string> open(const Json& value,
                                                       std::span<const std::string_view> names,
                                                       std::string_view what, Form form,
                                                       std::size_t min_array,
                                                       bool deny_unknown = false);
  // The value of field `i`, or nullptr when it was not given.
  const Json* get(std::size_t i) const { return values_[i]; }
  // The value of field `i`, or the error "missing field `name`".
  std::expected<const Json*, std::string> required(std::size_t i) const;
  // nullptr for an absent field or a JSON null.
  const Json* optional(std::size_t i) const;

 private:
  std::vector<const Json*> values_;
  std::span<const std::string_view> names_;
  std::string what_;
};

}  // namespace lorvex::chat_store::payload_json
