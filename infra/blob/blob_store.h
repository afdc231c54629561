// The content-addressed blob store of a vault: large payloads (originals of imported files,
// version assets, covers, attachments) live as files beside the vault database, each named by
// the BLAKE3 digest of its own bytes.
//
// Layout: "<vault path>.blobs/<first two id chars>/<id>.blob". A blob file is written to a
// temporary file "<id>.tmp-<uuid>" in the same folder, flushed to disk and renamed into place,
// so a reader sees either no file or the complete bytes; its content never changes while it
// exists. A read checks the bytes against the name. The store keeps no state and takes no locks:
// callers that remove blobs (the sweep, compaction) coordinate with writers through the vault's
// blob lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vault/vault_error.h"

namespace lorvex::blob {

using vault::VaultError;

// The vault path's text with ".blobs" appended (not a new path component).
std::filesystem::path blob_store_dir(const std::filesystem::path& vault_path);

// True for exactly 64 ASCII hexadecimal digits (either case).
bool is_valid_blob_id(std::string_view id);

// "<store>/<id[0..2]>/<id>.blob"; the integrity error "invalid blob id" for a malformed id.
std::expected<std::filesystem::path, VaultError> blob_path(const std::filesystem::path& store_dir,
                                                           std::string_view id);
inline std::expected<std::filesystem::path, VaultError> blob_file_path(
    const std::filesystem::path& store_dir, std::string_view id) {
  return blob_path(store_dir, id);
}

// Stores the bytes (unless a blob with their digest exists) and returns the id.
std::expected<std::string, VaultError> put_blob(const std::filesystem::path& vault_path,
                                                std::span<const std::uint8_t> bytes);

// Whether put_blob flushes the blob's folder itself (a blob ready to be named by a row at
// once) or leaves that to sync_blob_folders, which a writer of many blobs calls once for all of
// them before it commits rows naming any of them. The file's bytes are flushed either way.
enum class BlobFolderSync { Now, Deferred };
std::expected<std::string, VaultError> put_blob(const std::filesystem::path& vault_path,
                                                std::span<const std::uint8_t> bytes,
                                                BlobFolderSync folder_sync);
// Flushes the fan-out folder of each id once (folders of malformed ids are passed over).
void sync_blob_folders(const std::filesystem::path& vault_path, std::span<const std::string> ids);
std::expected<std::string, VaultError> put_blob(const std::filesystem::path& vault_path,
                                                std::string_view bytes);

// The blob's bytes, checked against the id: "blob <id> is missing", "blob <id> is corrupted".
std::expected<std::vector<std::uint8_t>, VaultError> read_blob(
    const std::filesystem::path& vault_path, std::string_view id);

// Ids of the blob files on disk, unordered. A missing or unreadable store gives an empty list; an
// unreadable fan-out folder is an input/output error.
std::expected<std::vector<std::string>, VaultError> list_blob_ids(
    const std::filesystem::path& store_dir);

// Overwrites the blob with zeros, deletes it and returns its former size (0 when absent).
std::expected<std::uint64_t, VaultError> remove_blob(const std::filesystem::path& store_dir,
                                                     std::string_view id);
inline std::expected<std::uint64_t, VaultError> remove_blob_file(
    const std::filesystem::path& store_dir, std::string_view id) {
  return remove_blob(store_dir, id);
}

}  // namespace lorvex::blob
