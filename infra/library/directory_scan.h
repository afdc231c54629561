// The first stage of importing folders: `scan_directories` walks the folders and files a user
// picked, decides for every file whether it may be taken, reads the accepted ones under strict
// checks against links and concurrent changes, and registers each as a source with its document
// in batched transactions. Parsing, classifying and indexing follow elsewhere; callers (the
// folder imports of both programs) take the returned source ids from here.
//
// Invariants:
// - Symbolic links are never followed: a linked root ends the scan ("SCAN_LINK_BLOCKED"), a
//   link inside a folder becomes a SOURCE_LINK_UNVERIFIED item.
// - The folder holding the vault database (and every folder inside or above it) is never
//   scanned ("SCAN_PROTECTED_DIRECTORY"), and no SQLite database file is ever imported.
// - A file is stored only when the bytes read are those of the file the walk looked at: same
//   size and modification time, one hard link, same device and inode on a second open.
// - A batch holds at most 100 files or 64 MiB of content; it is stored in one transaction, and
//   when that fails each of its files is stored on its own so one bad file fails alone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "infra/library/source_import.h"
#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

inline constexpr std::size_t kScanBatchFiles = 100;
inline constexpr std::uint64_t kScanBatchBytes = 67'108'864;
inline constexpr std::uint64_t kScanFileLimit = 67'108'864;

// One result entry of a scan. Stored: both ids and no code. Unsupported: the flag. Skipped or
// failed: a code, with a message when the failure came from an error value.
struct ScanItem {
  std::string path;
  std::optional<std::string> source_id;
  std::optional<std::string> document_id;
  std::optional<vault::ImportFailureCode> failure_code;
  std::optional<std::string> failure_message;
  bool unsupported = false;

  bool stored() const { return source_id && document_id && !failure_code; }
};

// One accepted file waiting in a write batch.
struct ScannedFile {
  std::filesystem::path path;
  std::string item_path;
  std::vector<std::uint8_t> bytes;
  std::string mtime;
  std::size_t item_index = 0;
};

// What the walk saw of a path without following links.
struct FileMetadata {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool is_link = false;
  bool is_directory = false;
  bool is_regular = false;
};

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct SourceFileRead {
  std::vector<std::uint8_t> bytes;
  std::uint64_t size = 0;
  std::string mtime;  // "<seconds>.<nanoseconds>" since 1970; "0.0" before it
};

// lstat of the path.
std::expected<FileMetadata, std::error_code> file_metadata_no_follow(
    const std::filesystem::path& path);

// The identity of an open file; several hard links are "SOURCE_LINK_UNVERIFIED".
std::expected<FileIdentity, vault::VaultError> file_identity(int fd);

// Reads the file the walk described by `expected`, refusing links, changes and replacement.
std::expected<SourceFileRead, vault::VaultError> read_source_file(const std::filesystem::path& path,
                                                                  const FileMetadata& expected);

// Registers one scanned file inside the caller's transaction (see register_source).
inline std::expected<RegisteredSource, vault::VaultError> import_scanned_file(
    vault::Vault& vault, sqlite::Connection& conn, std::string_view path,
    std::span<const std::uint8_t> bytes, std::string_view mtime, bool readable) {
  return register_source(vault, conn, path, bytes, mtime, readable);
}

// Stores a batch and fills the items of its files. Takes `blob_lock` (shared) and the
// connection mutex itself.
void store_scanned_batch(vault::Vault& vault, std::vector<ScannedFile>& batch,
                         std::vector<ScanItem>& results);

// Walks the roots in order (subfolders too when `recursive`) and stores every accepted file.
// Refusals of the whole scan: "SCAN_DIRECTORY_REQUIRED", "VAULT_PARENT_MISSING",
// "SCAN_LINK_BLOCKED", "SCAN_PROTECTED_DIRECTORY", and the I/O error of canonicalising.
std::expected<std::vector<ScanItem>, vault::VaultError> scan_directories(
    vault::Vault& vault, const std::vector<std::filesystem::path>& paths, bool recursive);

}  // namespace lorvex::library
