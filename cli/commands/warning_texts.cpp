// Warning display texts: see warning_texts.h. The presentation rule (key and parameters) is the
// library's, shared with the desktop program.
#include "cli/commands/warning_texts.h"

#include <span>

#include "infra/i18n/format.h"
#include "infra/library/warning_presentation.h"

namespace lorvex::cli::commands {

std::vector<std::string> warning_display_texts(const std::vector<std::string>& warnings) {
  std::vector<std::string> out;
  out.reserve(warnings.size());
  for (const std::string& warning : warnings) {
    const auto shown = library::present_version_warning(warning);
    if (shown.message_key.empty()) {
      out.push_back(warning);
      continue;
    }
    std::vector<i18n::MessageArg> args;
    args.reserve(shown.params.size());
    for (const auto& [name, value] : shown.params) args.push_back({name, value});
    out.push_back(i18n::format_message(shown.message_key, std::span<const i18n::MessageArg>(args)));
  }
  return out;
}

}  // namespace lorvex::cli::commands
