// `vault init` and `vault check`: create a new empty vault, or open an existing one (which runs
// its integrity check) and report what was found. Both take at most one path and fall back to a
// default vault without one; both print plain lines and return the program's exit code.
//
// A new vault is complete or absent as far as `vault init` is concerned: remembering it as the
// last vault and recording it as the configured default are best effort and never turn success
// into failure.
#pragma once

#include <optional>
#include <string>

namespace lorvex::cli::commands {

// 0 created; 1 failure (also no app home for the default path); 5 the path exists.
int vault_init(const std::optional<std::string>& path);
// 0 healthy; 1 failure; 2 no vault to check, or no such file; 3 the integrity check failed.
int vault_check(const std::optional<std::string>& path);

}  // namespace lorvex::cli::commands
