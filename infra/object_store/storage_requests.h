// Signed requests to a bucket and what their answers become: the object key check, the one way
// out to the storage service (`send_storage_request`), the service's XML error document, body
// limits, the object operations and the one-level listing of a prefix. Every request goes to
// https; redirects are never followed; nothing is retried.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/http/http_client.h"
#include "infra/object_store/object_store_client.h"

namespace lorvex::object_store {

// The answer of one request. Its body is collected up to the limit the request was sent with
// (64 KiB and one byte for a failed status); `body_over_limit` says more was there.
struct StorageResponse {
  int status = 0;
  http::HeaderList headers;
  std::string body;
  bool body_over_limit = false;
};

inline constexpr std::uint64_t kStorageGetLimit = 209'715'200;  // 200 MiB
inline constexpr std::uint64_t kStorageListLimit = 16'777'216;  // 16 MiB
inline constexpr std::size_t kStorageErrorBodyLimit = 65'536;

// The key without its leading slashes, or `KeyInvalid` when nothing is left or a segment is
// "." or "..".
std::expected<std::string, StorageError> validate_object_key(std::string_view key);

// Signs and sends one request; the answer of any status, or a transport failure. A successful
// answer's body is collected up to `body_limit` bytes and one more.
std::expected<StorageResponse, StorageError> send_storage_request(
    const ObjectStoreClient& client, std::string_view method, std::optional<std::string_view> key,
    const QueryPairs& query, std::string body, std::optional<std::string> content_type,
    std::uint64_t body_limit = kStorageGetLimit);

// A 2xx answer unchanged; any other becomes `Response` with the Code and Message of the
// service's XML error document ("Unknown" and empty when there are none).
std::expected<StorageResponse, StorageError> parse_storage_error_xml(StorageResponse response);

// The body, or `ResponseMalformed` "response is too large" past `limit` bytes.
std::expected<std::string, StorageError> read_storage_body(StorageResponse response,
                                                           std::uint64_t limit);

std::expected<std::string, StorageError> storage_get(const ObjectStoreClient& client,
                                                     std::string_view key);
std::expected<void, StorageError> storage_put(const ObjectStoreClient& client, std::string_view key,
                                              std::string body,
                                              std::optional<std::string> content_type);
// True when the object exists, false on 404; another status is `Response` with the code of the
// service's error header.
std::expected<bool, StorageError> storage_head(const ObjectStoreClient& client,
                                               std::string_view key);

struct StorageObjectEntry {
  std::string key;
  std::uint64_t size = 0;
  std::optional<std::string> last_modified;
  bool is_dir = false;
};

struct StorageListPage {
  std::vector<std::string> prefixes;
  std::vector<StorageObjectEntry> objects;
  std::optional<std::string> next_token;  // only when the listing is truncated
};

// One page of the objects and folders directly under `prefix`.
std::expected<StorageListPage, StorageError> storage_list_objects(
    const ObjectStoreClient& client, std::string_view prefix,
    std::optional<std::string_view> continuation_token, std::uint8_t max_keys);

// The listing document read into a page (exposed for its tests).
std::expected<StorageListPage, StorageError> parse_storage_listing(std::string_view xml,
                                                                   std::string_view prefix);

}  // namespace lorvex::object_store
