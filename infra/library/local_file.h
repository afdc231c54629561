// Importing one file from disk: reading it under the checks that keep links and concurrent
// changes out, registering it in its own immediate transaction, then parsing and storing it.
//
// The read never follows a symbolic link (a link, or a loop of links, is refused as
// "SOURCE_LINK_UNVERIFIED"), refuses files with several hard links, files over 64 MiB
// ("SOURCE_TOO_LARGE") and files that changed or were replaced while being read
// ("SOURCE_CHANGED"); a path that does not exist (or vanished) is the I/O error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "infra/library/source_import.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

struct SourceFile {
  std::vector<std::uint8_t> bytes;
  std::string mtime;  // "<seconds>.<nanoseconds>" since the Unix epoch
};

std::expected<SourceFile, vault::VaultError> read_source_file(const std::filesystem::path& path);

// Reads, registers and parses one file. The registration is committed before parsing; a parse
// rejection then marks the document failed (and is returned). Content that was parsed before is
// only registered at the new path. Takes the locks itself.
std::expected<RegisteredSource, vault::VaultError> import_local_file(
    vault::Vault& vault, const std::filesystem::path& path);

}  // namespace lorvex::library
