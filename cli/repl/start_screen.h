// What a REPL session prints before its first prompt: the logo and version line (interactive
// sessions only), the one-line summary of the opened vault, and the update notice. Only a
// mandatory update ends the session here; every other failure is one warning or nothing.
#pragma once

#include <string>

namespace lorvex::cli::repl {

void print_logo();
void print_summary(const std::string& vault_path);
// False when a mandatory update was reported (the session ends with exit code 1).
bool print_update_notice();

}  // namespace lorvex::cli::repl
