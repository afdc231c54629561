// The app home: the one per-user folder for everything that does not live inside a vault
// (config.toml, last_vault, default.vault, logs, models, engines, catalogue overrides, skills,
// caches). A pure lookup of the environment, read afresh at every call; nothing is created here.
#pragma once

#include <filesystem>
#include <optional>

namespace lorvex::common {

// LORVEX_HOME unchanged when set (even empty); else HOME, else USERPROFILE, joined with
// ".lorvex"; nothing when none of the three is set.
std::optional<std::filesystem::path> app_home_dir();

}  // namespace lorvex::common
