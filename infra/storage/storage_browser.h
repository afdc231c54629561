// The storage browser's services: each takes a profile id, finds the profile (for its root),
// opens the profile's client and works on its bucket alone. Keys come in and go out relative to
// the profile's root. Nothing here needs or touches a vault.
//
// `delete_storage_entry` refuses an empty key: under a root prefix it would name the root folder
// itself, and deleting a whole profile's folder is never what a browser row asks for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/object_store/bucket_browser.h"
#include "infra/storage/storage_access.h"

namespace lorvex::storage {

StorageResult<object_store::StorageListPage> list_storage(const StorageServices& services,
                                                          std::string_view id,
                                                          std::string_view prefix,
                                                          std::optional<std::string_view> token);

// The object's bytes (at most 200 MiB).
StorageResult<std::string> read_storage_object(const StorageServices& services, std::string_view id,
                                               std::string_view key);

// The marker of the folder `name` in `prefix`; the name is checked before anything is read.
StorageResult<void> create_storage_folder(const StorageServices& services, std::string_view id,
                                          std::string_view prefix, std::string_view name);

// One object, or a folder (a key ending with "/") with everything in it, at most 1000 objects.
StorageResult<void> delete_storage_entry(const StorageServices& services, std::string_view id,
                                         std::string_view key);

// Asks `choose` where to save (offering the key's last segment as the name; none: cancelled),
// then fetches the object and writes it there, replacing a file. Answers the chosen path.
using ChooseSavePath =
    std::function<std::optional<std::filesystem::path>(const std::string& default_name)>;
StorageResult<std::optional<std::filesystem::path>> download_storage_object(
    const StorageServices& services, std::string_view id, std::string_view key,
    const ChooseSavePath& choose);

// One uploaded file: key and address on success, the failure's text otherwise.
struct UploadItem {
  std::string path;
  std::optional<std::string> key;
  std::optional<std::string> url;
  std::optional<std::string> error;
};

// The files copied into the folder `prefix` under free keys, one after another, each at most
// `limit_mib` MiB. Only the profile and its client fail the call; a file's failure is its item's.
StorageResult<std::vector<UploadItem>> upload_local_files(const StorageServices& services,
                                                          std::string_view id,
                                                          std::string_view prefix,
                                                          const std::vector<std::string>& paths,
                                                          std::uint64_t limit_mib);
// The same under the configured upload limit.
StorageResult<std::vector<UploadItem>> upload_storage_files(const StorageServices& services,
                                                            std::string_view id,
                                                            std::string_view prefix,
                                                            const std::vector<std::string>& paths);

// The public address of a key (no request is sent and no secret read).
StorageResult<std::string> storage_public_url(const StorageServices& services, std::string_view id,
                                              std::string_view key);

// Storing content under a free key next to the wanted one, in the steps a caller with content
// sources of its own takes: the target (profile root and full key; an empty key or one ending
// with "/" is KeyInvalid), the client (`open_storage_client`), the content, then the upload.
struct PutTarget {
  std::string root;
  std::string full_key;
};
StorageResult<PutTarget> storage_put_target(const StorageServices& services, std::string_view id,
                                            std::string_view key);
// Strict standard base64 of at most 69,905,067 characters (InvalidInput otherwise).
inline constexpr std::size_t kInlineBase64Limit = 69'905'067;
StorageResult<std::string> decode_inline_content(std::string_view base64);
struct PutResult {
  std::string key;  // relative to the root
  std::string url;
};
StorageResult<PutResult> store_put_bytes(const object_store::ObjectStoreClient& client,
                                         const PutTarget& target, std::string bytes,
                                         std::string_view mime);

}  // namespace lorvex::storage
