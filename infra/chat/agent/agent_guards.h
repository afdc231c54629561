// The guards that stop a run from looping: before a tool call runs it is compared with the calls
// the run already executed (the same call twice in a row, the same call three times among the
// last ten, three failures among the last four). Calls compare by tool name and a hash of the
// canonical form of their parsed arguments, so key order and white space (between tokens and
// at the ends of string values) do not make two calls different. The list lives in one run
// only; nothing here is stored.
#pragma once

#include <cstdint>
#include <deque>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::chat_agent {

struct RecentCall {
  std::string tool;
  std::uint64_t arguments_hash = 0;
  bool failed = false;
};

inline constexpr std::size_t kRecentCallLimit = 16;

// The hash of the canonical form of a parsed argument value.
std::uint64_t canonical_arguments_hash(const nlohmann::json& arguments);

// The code of the guard that trips ("guard_identical_call", "guard_repeated_call",
// "guard_repeated_failures"), or none.
std::optional<std::string_view> check_guards(const std::deque<RecentCall>& recent,
                                             std::string_view tool, std::uint64_t hash);

// Appends an executed call and keeps the newest kRecentCallLimit.
void record_call(std::deque<RecentCall>& recent, std::string_view tool, std::uint64_t hash,
                 bool failed);

// The argument text as a JSON value: blank gives {}, JSON gives itself, anything else a string
// of the trimmed text.
nlohmann::json parse_tool_arguments(std::string_view text);

}  // namespace lorvex::chat_agent
