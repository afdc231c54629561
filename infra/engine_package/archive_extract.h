// Extraction of an engine package archive (ZIP) into a staging folder.
//
// The archive comes from the network, so every entry name is treated as hostile: a name with
// ".." anywhere, an absolute name ("/x", "\x"), a drive letter ("C:..."), a name that leaves no
// relative path, or a target that would resolve outside the destination is refused as an unsafe
// entry; an entry that records a symbolic link is refused as a link entry. Nothing is extracted
// outside the destination, and existing links inside it are never followed when a file is
// created. Data is streamed through one 64 KiB buffer, so archives of several hundred megabytes
// are never held in memory; a size limit bounds what may be written in all.
//
// Files written before a failure stay in the destination; the caller deletes the staging folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/catalog/engine_error.h"
#include "infra/download/download_progress.h"

namespace lorvex::engine_package {

enum class ExtractErrorKind : std::uint8_t {
  unreadable_archive,  // the ZIP directory or an entry cannot be read
  io,                  // folders, files, entry data, or "extraction cancelled"
  unsafe_entry,
  link_entry,
  too_large,
};

struct ExtractError {
  ExtractErrorKind kind = ExtractErrorKind::io;
  std::string message;        // English detail
  std::string entry;          // the entry name of an unsafe or link entry
  std::uint64_t written = 0;  // too large: bytes written, the refused block included
  std::uint64_t limit = 0;    // too large: the limit
};

// The relative path an entry name may be extracted to, or none when it has none: separators are
// "/" and "\", empty and "." parts are dropped, and a ".." part gives none.
std::optional<std::filesystem::path> enclosed_entry_path(std::string_view name);

// Extracts every entry in directory order. `size_limit` 0 means no limit. Progress records carry
// `label`, the bytes written so far and the sum of the declared sizes, stage extracting, one per
// block.
std::expected<void, ExtractError> extract_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& destination,
                                                  std::uint64_t size_limit,
                                                  const std::atomic<bool>& cancel,
                                                  const download::ProgressCallback& progress,
                                                  std::string_view label);

// Every extraction failure is RAG_MODEL_INTEGRITY_FAILURE, not retryable.
catalog::EngineError map_extract_error(const ExtractError& error);

}  // namespace lorvex::engine_package
