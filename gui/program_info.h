// The desktop program's fixed identity: its version text (carried literally by the start line
// of the log and the vault status), its reverse-domain identifier and its name.
#pragma once

#include <string_view>

namespace lorvex::gui {

inline constexpr std::string_view kProgramVersion = "0.1.1";
inline constexpr std::string_view kProductName = "LorVEX";
inline constexpr std::string_view kAppIdentifier = "com.corvane.lorvex";

}  // namespace lorvex::gui
