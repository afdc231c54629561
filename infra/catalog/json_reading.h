// JSON reading rules shared by the catalogue loader and the readers of catalogue sections,
// installed-engine stamps and model entries.
//
// Every text is strict JSON: one value, nothing but space, tab, line feed and carriage return
// around it, no byte-order mark, no comments. Repeated member names are refused only where a
// reader says so: a section reader refuses a repeated member it reads and ignores repeats of
// members it does not read, as a reader that skips unknown members would. Numbers keep their
// kind: a non-negative integer, a negative integer or a floating-point number.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lorvex::catalog {

// Where a member sits: the member names leading to its object, with "[]" for an array element.
// The top-level object has the empty path; an entry of the top-level array "packages" has the
// path {"packages", "[]"}.
using JsonPath = std::span<const std::string>;

// Whether a member name given twice in the object at `path` makes the text unreadable.
using RepeatedMemberRule = std::function<bool(JsonPath path, std::string_view member)>;

// Whether `path` is exactly `expected`, element by element.
bool path_is(JsonPath path, std::initializer_list<std::string_view> expected);

// Whether `member` is one of `members`.
bool is_one_of(std::string_view member, std::initializer_list<std::string_view> members);

// Parses strict JSON. A repeated member is refused when `rule` says so (no rule: every repeat
// is accepted and the later value wins). The error is a short English detail for logs.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text,
                                                           const RepeatedMemberRule& rule = {});

// Equality of JSON values by kind and content: an integer never equals a floating-point number
// (non-negative and negative integers are one kind), objects compare member by member
// regardless of order, arrays element by element.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// The raw text of the last member named `member` of the top-level object of `text` (which must
// already be valid JSON), exactly as written; nothing when the top level is not an object or
// has no such member.
std::optional<std::string_view> top_level_member_text(std::string_view text,
                                                      std::string_view member);

}  // namespace lorvex::catalog
