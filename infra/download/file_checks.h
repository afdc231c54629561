// File operations of downloads and package installs: hashing in 64 KiB blocks with a cancel
// flag, the size-then-digest comparison that decides whether a file needs fetching, the atomic
// writing of small files, and the thin helpers around partial files.
//
// A complete file is only ever trusted through `file_matches` (or a verification stamp kept by
// the caller); nothing here trusts a name alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "infra/download/download_error.h"

namespace lorvex::download {

enum class Sha256FileFailure : std::uint8_t { cancelled, io };

struct Sha256FileError {
  Sha256FileFailure failure = Sha256FileFailure::io;
  std::string message;  // English detail of an I/O failure
};

// Lower-case hexadecimal SHA-256 of a file, read in blocks of 65,536 bytes; `cancel` (when
// given) is checked before every block.
std::expected<std::string, Sha256FileError> sha256_file(const std::filesystem::path& path,
                                                        const std::atomic<bool>* cancel = nullptr);

enum class FileMatch : std::uint8_t { missing = 0, different = 1, matching = 2 };

// Missing: absent, unexaminable or not a regular file (links are judged by their target).
// Different: another size (not hashed), or unreadable. Matching: size and digest equal.
FileMatch file_matches(const std::filesystem::path& path, std::uint64_t size,
                       std::string_view sha256);

// The path with its extension replaced by "json.tmp" ("manifest.json" -> "manifest.json.tmp").
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// Writes the bytes through `atomic_temp_path` renamed over the path, so a reader sees the old
// file or the new one whole; RAG_MODEL_STORAGE_FAILED on failure. A temporary file left by an
// interrupted earlier write is replaced.
std::expected<void, EngineError> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes);

// Deletes both partial files, ignoring errors.
void remove_part_files(const std::filesystem::path& part, const std::filesystem::path& meta);

// Renames, replacing an existing target; the system's reason on failure.
std::expected<void, std::string> rename_path(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

}  // namespace lorvex::download
