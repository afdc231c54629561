// Downloading an update package: streamed in 64 KiB pieces to a file in a fresh temporary
// folder while its SHA-256 digest is computed, refused above 1 GiB (announced or received), and
// handed back only when the digest equals the published checksum. A package that failed any
// check is deleted; nothing of it is ever run or installed from here.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/commands/updater.h"

namespace lorvex::cli::commands {

// "zip", "tar.gz", "AppImage", "dmg", "exe" by the URL's path ending (case-sensitive, query and
// fragment cut off), else "pkg".
std::string package_kind(std::string_view url);

std::expected<std::filesystem::path, UpdaterError> download_update_package(
    std::string_view url, std::string_view checksum);

}  // namespace lorvex::cli::commands
