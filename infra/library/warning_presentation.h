// How a version's stored warning string is presented: the message key a reader words it with
// and the placeholder values taken from its detail. Both programs use this one rule: the
// desktop program hands key and parameters to its page, the command line words them at once.
//
// A warning is a code with an optional detail after its first ':' ("HIDDEN_ROWS_SKIPPED:3:Sheet2"),
// possibly behind the "ACKNOWLEDGED:" mark; acknowledged warnings get their acknowledged key.
// A string that fits no known form gets an empty key (the reader shows it as stored).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvex::library {

inline constexpr std::string_view kAcknowledgedWarningPrefix = "ACKNOWLEDGED:";

struct WarningPresentation {
  std::string message_key;  // empty: no known form
  std::vector<std::pair<std::string, std::string>> params;
};

WarningPresentation present_version_warning(std::string_view warning);

}  // namespace lorvex::library
