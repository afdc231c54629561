// `config path | show | get <key> | set <key> <value> | edit`: the shared config.toml from the
// command line. The terminal changes only the groups it owns: keys of the groups the desktop
// program manages are refused on `set` before anything is parsed, and a refused or invalid set
// leaves the file untouched.
#pragma once

#include <span>
#include <string>

#include "infra/config/config_error.h"

namespace lorvex::cli::commands {

// The configuration error's sentence in the current language.
std::string config_error_text(const config::ConfigError& error);

// The words after `config`, the sub-command word first.
int config_command(std::span<const std::string> words);

}  // namespace lorvex::cli::commands
