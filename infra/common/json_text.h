// Small JSON helpers shared by the readers and writers of our own compact formats (stamps,
// manifests, catalogues, the probe protocol, the performance profile) and of the replies the
// program builds: strict parsing that refuses a key given twice in any object, the written forms
// of a string and of a floating-point number, the readers of an object's members, and an optional
// text as a JSON value.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::common {

// One JSON value with nothing but white space around it; a key repeated in any object is an
// error. The error is the parser's English description.
std::expected<nlohmann::json, std::string> parse_json_no_repeats(std::string_view text);

// A JSON string literal (invalid UTF-8 written as U+FFFD).
std::string json_quoted(std::string_view text);

// The shortest text that reads back to the same value; "null" for a value that is not finite.
std::string json_number(double value);
std::string json_number(float value);

// The text as a JSON string, or null when there is none.
nlohmann::json json_text_or_null(const std::optional<std::string>& text);

// ---- Reading members ----------------------------------------------------------------------------
// A value that is not an object has no members; a member given twice reads as the parser kept
// it.

// The member, or null when `object` is not an object or has no such member.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);

// The value when it is a non-negative integer (up to 64 bits); nothing for any other value.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value);

// Tolerant readers: the member's value when it is present and of the type, nothing otherwise
// (missing, null or another type alike). A caller with a default writes `.value_or(default)`.
std::optional<std::string> json_string_member(const nlohmann::json& object, std::string_view key);
std::optional<bool> json_bool_member(const nlohmann::json& object, std::string_view key);
// An integer that fits 64 signed bits (a larger unsigned one gives nothing); no fraction.
std::optional<std::int64_t> json_int_member(const nlohmann::json& object, std::string_view key);
// A non-negative integer (json_unsigned).
std::optional<std::uint64_t> json_unsigned_member(const nlohmann::json& object,
                                                  std::string_view key);
// Any number, integer or not, as a double.
std::optional<double> json_number_member(const nlohmann::json& object, std::string_view key);

// Strict readers, for records whose members are required or optional by name. Each answers
// false when the member is required and missing, or present with another JSON type (a null
// included); an absent optional member leaves `out` unchanged. Unsigned members accept
// non-negative integers only (no fraction, no exponent, at most 64 bits); number members any
// number.
bool read_text_member(const nlohmann::json& object, std::string_view key, bool required,
                      std::string& out);
bool read_unsigned_member(const nlohmann::json& object, std::string_view key, bool required,
                          std::uint64_t& out);
bool read_bool_member(const nlohmann::json& object, std::string_view key, bool required, bool& out);
bool read_number_member(const nlohmann::json& object, std::string_view key, bool required,
                        double& out);

}  // namespace lorvex::common
