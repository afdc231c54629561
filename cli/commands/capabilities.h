// What each of the two programs lacks: a fixed table of named capabilities with, where one
// program does not offer a capability, the message key of the sentence that says where to find
// it instead.
#pragma once

#include <optional>
#include <string_view>

namespace lorvex::cli::commands {

inline constexpr std::string_view kUnknownCapabilityReason =
    "capability.unsupported.unknown_reason";

// The command line's reason for the capability: none when the command line offers it, the
// unknown-capability key for a name outside the table.
std::optional<std::string_view> capability_cli_reason(std::string_view name);

// The text to show for a capability the command line lacks (the unknown-capability sentence
// when the lookup gives none).
std::string capability_cli_text(std::string_view name);

}  // namespace lorvex::cli::commands
