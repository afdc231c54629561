// What the storage browser does with a bucket, on top of the signed requests: object keys
// relative to a profile's root folder, one page of one folder level, deleting an object or a
// whole folder (within a limit), folder markers, keys that never replace an existing object,
// public addresses, and uploads of local files.
//
// Keys: the root is a profile's root prefix as a folder path ("team/" for " team "); every key
// sent is the root followed by a key relative to it, and every key handed back has the root
// taken off its front. None of these operations touches anything but the bucket (and, for the
// uploads, reads the named files).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/object_store/storage_requests.h"

namespace lorvex::object_store {

inline constexpr std::uint8_t kBrowserPageSize = 100;
inline constexpr std::uint32_t kFolderDeleteLimit = 1000;
inline constexpr std::string_view kFolderMarkerContentType = "application/x-directory";

// The text split at "/", each piece trimmed of white space, empty pieces dropped, each remaining
// piece followed by "/". Empty, or ending with "/". "." and ".." pieces stay.
std::string normalize_object_key(std::string_view text);

// The profile's folder: its root prefix normalised when it holds a non-blank character, else "".
std::string storage_root(const config::StorageProfile& profile);

// A key as the browser passes it: white space trimmed at both ends, then every leading "/"
// removed; nothing else changes.
std::string relative_object_key(std::string_view key);

// `key` with `root` taken off its front when it begins with it.
std::string without_root(std::string key, std::string_view root);

// The public address of an object (full key, root included) by the profile's settings alone.
std::string object_public_url(const config::StorageProfile& profile, std::string_view full_key);

// One page (at most 100 entries) of the folder `prefix` under `root`; keys and folders come back
// relative to the root.
std::expected<StorageListPage, StorageError> list_storage_folder(
    const ObjectStoreClient& client, std::string_view root, std::string_view prefix,
    std::optional<std::string_view> token);

// The trimmed name of a new folder, or nothing when it is empty or holds "/" or "\".
std::optional<std::string> folder_name(std::string_view name);
// Writes the empty marker object of a folder (its key ends with "/").
std::expected<void, StorageError> put_folder_marker(const ObjectStoreClient& client,
                                                    std::string_view marker_key);

// Deletes one object, or, for a key ending with "/", every object under that folder (listed
// first, refused with FolderTooLarge above 1000 before anything is deleted) and the folder's
// marker last. The first failure ends the deletion.
std::expected<void, StorageError> delete_storage_key(const ObjectStoreClient& client,
                                                     std::string_view object_key);

// The listing document of a folder deletion read into its keys (exposed for its tests).
struct KeyListingPage {
  std::vector<std::string> keys;
  bool truncated = false;
  std::optional<std::string> token;
};
std::expected<KeyListingPage, StorageError> parse_key_listing(std::string_view xml);

// `full_key` when no object has it, else the first of stem-1.ext, stem-2.ext, ... that is free
// (the extension is the last "." of the last segment and after, unless that "." begins it).
std::expected<std::string, StorageError> free_object_key(const ObjectStoreClient& client,
                                                         std::string_view full_key);

// The object stored under a free key next to `full_key`; the content type is `content_type`
// when it is not blank, else the one of the final key's extension. Answers the final key.
std::expected<std::string, StorageError> put_object_at_free_key(const ObjectStoreClient& client,
                                                                std::string_view full_key,
                                                                std::string bytes,
                                                                std::string_view content_type);

// One local file copied into the bucket.
struct UploadOutcome {
  enum class Failure : std::uint8_t { None, Unreadable, TooLarge, Storage };
  std::string path;  // as given
  Failure failure = Failure::None;
  std::optional<StorageError> error;  // Storage
  std::string key;                    // relative to the root, on success
  std::string url;                    // on success
};

// Copies each file, one after another, into the folder `prefix` under `root` under a free key;
// a file larger than `limit_bytes` is not read. One outcome per path, in order.
std::vector<UploadOutcome> upload_local_files(const ObjectStoreClient& client,
                                              std::string_view root, std::string_view prefix,
                                              const std::vector<std::string>& paths,
                                              std::uint64_t limit_bytes);

}  // namespace lorvex::object_store
