// The storage browser's bucket work: see bucket_browser.h.
#include "infra/object_store/bucket_browser.h"

#include <algorithm>
#include <filesystem>
#include <pugixml.hpp>

#include "core/base/utf8.h"
#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/file_io.h"

namespace lorvex::object_store {
namespace {

namespace fs = std::filesystem;
using Kind = StorageError::Kind;

// Turns browser actions into object store requests: listing, folder markers, deletes and uploads
// to keys not yet taken. A folder is a key prefix ending in a slash, so folder text is normalized
// before it is joined to the root or used for a delete. Listings and batch uploads hand keys back
// with the root cut off. A folder delete gathers its whole key list through parse_key_listing
// before the first delete request. Uploads probe for a free key first and take the content type
// and public URL from the key finally chosen.
StorageError malformed_listing(std::string reason) {
  StorageError e{Kind::ResponseMalformed};
  e.reason = std::move(reason);
  return e;
}

StorageError folder_too_large() {
  StorageError e{Kind::FolderTooLarge};
  e.limit = kFolderDeleteLimit;
  return e;
}

// Drops a namespace prefix, so s3:Key and Key are read alike. The result points into the given
// name, which must outlive it.
std::string_view element_local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The key listing, element by element: `path` holds the local names of the open elements.
void walk_key_listing(const pugi::xml_node& element, std::vector<std::string_view>& path,
                      std::optional<std::string>& collected, KeyListingPage& page) {
  const std::string_view name = element_local_name(element.name());
  // Each entry starts without a key, so one that has none cannot inherit its predecessor's.
  if (name == "Contents") collected.reset();
  path.push_back(name);
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_element) {
      walk_key_listing(child, path, collected, page);
      continue;
    }
    if (child.type() != pugi::node_pcdata) continue;
    const std::string_view text = child.value();
    // Only a Key directly inside Contents counts; one nested deeper in the entry is passed over.
    // The paging fields below must sit directly under the root element, hence the exact depth of
    // 2.
    if (path.size() >= 2 && path.back() == "Key" && path[path.size() - 2] == "Contents") {
      collected = std::string(text);
    } else if (path.size() == 2 && name == "IsTruncated") {
      // The flag is trimmed before comparing, while keys and tokens keep their blanks, which can
      // be part of the value.
      page.truncated = helpers::trim_white_space(text) == "true";
    } else if (path.size() == 2 && name == "NextContinuationToken") {
      page.token = std::string(text);
    }
  }
  if (name == "Contents") {
    if (collected && !collected->empty()) page.keys.push_back(std::move(*collected));
    collected.reset();
  }
  // Leaves the path as it was on entry, which the parent relies on for its remaining children.
  path.pop_back();
}

std::expected<void, StorageError> delete_one(const ObjectStoreClient& client,
                                             std::string_view key) {
  auto sent = send_storage_request(client, "DELETE", key, {}, {}, std::nullopt, 0);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto ok = parse_storage_error_xml(std::move(*sent));
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

// Every key under the folder, at most the limit; nothing is deleted while this runs.
std::expected<std::vector<std::string>, StorageError> list_folder_keys(
    const ObjectStoreClient& client, const std::string& folder) {
  std::vector<std::string> keys;
  std::optional<std::string> token;
  for (;;) {
    // The limit doubles as the page size, but the store may send shorter pages, so the loop goes
    // by the truncation flag and token and not by the number of keys received.
    QueryPairs query = {
        {"list-type", "2"}, {"prefix", folder}, {"max-keys", std::to_string(kFolderDeleteLimit)}};
    if (token && !token->empty()) query.emplace_back("continuation-token", *token);
    auto sent = send_storage_request(client, "GET", std::nullopt, query, {}, std::nullopt,
                                     kStorageListLimit);
    if (!sent) return std::unexpected(std::move(sent.error()));
    auto ok = parse_storage_error_xml(std::move(*sent));
    if (!ok) return std::unexpected(std::move(ok.error()));
    auto body = read_storage_body(std::move(*ok), kStorageListLimit);
    if (!body) return std::unexpected(std::move(body.error()));
    auto page = parse_key_listing(*body);
    if (!page) return std::unexpected(std::move(page.error()));
    const bool had_keys = !page->keys.empty();
    for (auto& key : page->keys) keys.push_back(std::move(key));
    // Exactly the limit is accepted and one key more is refused. The caller deletes nothing until
    // this list is returned, so a refused folder is left untouched.
    if (keys.size() > kFolderDeleteLimit) return std::unexpected(folder_too_large());
    if (!page->truncated || !page->token) break;
    // A truncated page with an empty token names no next page: asking again would repeat this
    // page until the limit is passed, so a page with keys is the limit's refusal at once and an
    // empty one ends the listing.
    if (page->token->empty()) {
      if (had_keys) return std::unexpected(folder_too_large());
      break;
    }
    token = std::move(page->token);
  }
  return keys;
}

}  // namespace

// Splits at slashes, trims each piece, drops blank ones and ends each kept piece with a slash. " a
// // b" gives the pieces "a", "" and "b" and so "a/b/"; text of only slashes or blanks gives an
// empty string, the top level.
std::string normalize_object_key(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::string_view piece = helpers::trim_white_space(text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (!piece.empty()) {
      out += piece;
      out += '/';
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The result is empty or ends in a slash, so without_root cuts at a folder boundary: root "app/"
// is taken off "app/x" but not off "apple/x".
std::string storage_root(const config::StorageProfile& profile) {
  if (!profile.root_prefix || helpers::trim_white_space(*profile.root_prefix).empty()) return {};
  return normalize_object_key(*profile.root_prefix);
}

// A trailing slash is kept on purpose, since delete_storage_key reads it as a folder: " /a/b/"
// becomes "a/b/".
std::string relative_object_key(std::string_view key) {
  key = helpers::trim_white_space(key);
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return std::string(key);
}

std::string without_root(std::string key, std::string_view root) {
  if (!root.empty() && key.starts_with(root)) key.erase(0, root.size());
  return key;
}

std::string object_public_url(const config::StorageProfile& profile, std::string_view full_key) {
  while (!full_key.empty() && full_key.front() == '/') full_key.remove_prefix(1);
  helpers::StorageProfileView view;
  // Every kind other than AwsS3 is passed on as aliyun_oss.
  view.provider = profile.provider == config::StorageProviderKind::AwsS3 ? "aws_s3" : "aliyun_oss";
  view.endpoint = profile.endpoint;
  view.region = profile.region;
  view.bucket = profile.bucket;
  if (profile.public_base_url) view.public_base_url = *profile.public_base_url;
  return helpers::object_public_url(view, full_key);
}

std::expected<StorageListPage, StorageError> list_storage_folder(
    const ObjectStoreClient& client, std::string_view root, std::string_view prefix,
    std::optional<std::string_view> token) {
  // Normalizing adds the closing slash, so listing "photo" asks for "photo/" and does not match
  // "photos/x".
  const std::string listing_prefix = std::string(root) + normalize_object_key(prefix);
  auto page = storage_list_objects(client, listing_prefix, token, kBrowserPageSize);
  if (!page) return std::unexpected(std::move(page.error()));
  // Folders and objects come back relative to the root, so a returned folder can be passed in
  // again as the prefix.
  for (auto& folder : page->prefixes) folder = without_root(std::move(folder), root);
  for (auto& object : page->objects) object.key = without_root(std::move(object.key), root);
  return page;
}

// A folder name is one path piece: " trips " gives "trips", while blank text or a name with either
// kind of slash gives nullopt.
std::optional<std::string> folder_name(std::string_view name) {
  name = helpers::trim_white_space(name);
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

std::expected<void, StorageError> put_folder_marker(const ObjectStoreClient& client,
                                                    std::string_view marker_key) {
  // The marker is an object without content, stored under the key exactly as given.
  return storage_put(client, marker_key, {}, std::string(kFolderMarkerContentType));
}

std::expected<KeyListingPage, StorageError> parse_key_listing(std::string_view xml) {
  // Checked up front because pugixml does not reject bad UTF-8, and these keys later name the
  // objects to delete.
  if (!base::is_valid_utf8(xml)) return std::unexpected(malformed_listing("response is not UTF-8"));
  pugi::xml_document doc;
  // parse_escapes turns a&amp;b back into the real key a&b, and parse_ws_pcdata keeps a key made
  // only of blanks, which would otherwise be dropped.
  const pugi::xml_parse_result parsed = doc.load_buffer(
      xml.data(), xml.size(), pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata,
      pugi::encoding_utf8);
  if (!parsed) return std::unexpected(malformed_listing(parsed.description()));
  KeyListingPage page;
  std::vector<std::string_view> path;
  std::optional<std::string> collected;
  for (const pugi::xml_node& root : doc.children()) {
    if (root.type() == pugi::node_element) walk_key_listing(root, path, collected, page);
  }
  return page;
}

std::expected<void, StorageError> delete_storage_key(const ObjectStoreClient& client,
                                                     std::string_view object_key) {
  // The trailing slash decides the scope: "photos" deletes that single object, "photos/"
  // everything under the prefix.
  if (object_key.empty() || object_key.back() != '/') return delete_one(client, object_key);
  const std::string folder = normalize_object_key(object_key);
  // Checked before the listing, since this prefix decides everything that is deleted.
  if (auto checked = validate_object_key(folder); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto keys = list_folder_keys(client, folder);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // The marker is deleted even when the listing did not return it, and not twice when it did.
  if (std::find(keys->begin(), keys->end(), folder) == keys->end()) keys->push_back(folder);
  for (const std::string& key : *keys) {
    // The first failure stops the run. Keys deleted before it stay deleted, and a new call lists
    // only what is left.
    if (auto deleted = delete_one(client, key); !deleted) return deleted;
  }
  return {};
}

std::expected<std::string, StorageError> free_object_key(const ObjectStoreClient& client,
                                                         std::string_view full_key) {
  auto taken = storage_head(client, full_key);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return std::string(full_key);
  const std::size_t slash = full_key.rfind('/');
  const std::size_t segment = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = full_key.rfind('.');
  // The dot must come after the first character of the last segment. "a/x.tar.gz" splits into
  // "a/x.tar" and ".gz" and tries "a/x.tar-1.gz"; "a/.env" and "a.b/c" have no extension and
  // become "a/.env-1" and "a.b/c-1".
  const bool has_extension = dot != std::string_view::npos && dot > segment;
  const std::string_view stem = has_extension ? full_key.substr(0, dot) : full_key;
  const std::string_view extension = has_extension ? full_key.substr(dot) : std::string_view();
  // Each try costs one request, and the loop ends at the first unused number or the first failed
  // request.
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = std::string(stem) + "-" + std::to_string(n) + std::string(extension);
    auto used = storage_head(client, candidate);
    if (!used) return std::unexpected(std::move(used.error()));
    if (!*used) return candidate;
  }
}

std::expected<std::string, StorageError> put_object_at_free_key(const ObjectStoreClient& client,
                                                                std::string_view full_key,
                                                                std::string bytes,
                                                                std::string_view content_type) {
  auto final_key = free_object_key(client, full_key);
  if (!final_key) return std::unexpected(std::move(final_key.error()));
  // A blank type is derived from the key's extension, which the number suffix leaves in place; any
  // other type is passed on untrimmed.
  std::string type = helpers::trim_white_space(content_type).empty()
                         ? std::string(helpers::mime_for_extension(*final_key))
                         : std::string(content_type);
  if (auto put = storage_put(client, *final_key, std::move(bytes), std::move(type)); !put) {
    return std::unexpected(std::move(put.error()));
  }
  // This key still includes the root, unlike the keys upload_local_files reports.
  return final_key;
}

std::vector<UploadOutcome> upload_local_files(const ObjectStoreClient& client,
                                              std::string_view root, std::string_view prefix,
                                              const std::vector<std::string>& paths,
                                              std::uint64_t limit_bytes) {
  const std::string base = std::string(root) + normalize_object_key(prefix);
  std::vector<UploadOutcome> outcomes;
  outcomes.reserve(paths.size());
  for (const std::string& path : paths) {
    // Each path gets an outcome in input order, and a failure is recorded there without stopping
    // the files after it.
    UploadOutcome& item = outcomes.emplace_back();
    item.path = path;
    const auto fail = [&](UploadOutcome::Failure failure, std::optional<StorageError> error = {}) {
      item.failure = failure;
      item.error = std::move(error);
    };
    const fs::path file(path);
    const fs::path name = file.filename();
    // A path such as "docs/" has an empty file name, which would make the key the target folder
    // itself.
    if (name.empty() || name == "." || name == "..") {
      fail(UploadOutcome::Failure::Unreadable);
      continue;
    }
    std::error_code ec;
    // Follows links, so a link to a regular file is uploaded. Pipes and devices are turned away
    // before anything opens them.
    const fs::file_status status = fs::status(file, ec);
    if (ec || !fs::is_regular_file(status)) {
      fail(UploadOutcome::Failure::Unreadable);
      continue;
    }
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) {
      fail(UploadOutcome::Failure::Unreadable);
      continue;
    }
    // A file of exactly the limit passes. The limit is given to the read as well, because the file
    // can grow after this check.
    if (size > limit_bytes) {
      fail(UploadOutcome::Failure::TooLarge);
      continue;
    }
    auto bytes = common::read_file(file, {.max_bytes = limit_bytes});
    if (!bytes) {
      fail(bytes.error().too_large() ? UploadOutcome::Failure::TooLarge
                                     : UploadOutcome::Failure::Unreadable);
      continue;
    }
    // File names on POSIX are plain bytes, so the name is turned into valid UTF-8 before it
    // becomes part of a key.
    auto final_key = free_object_key(client, base + base::utf8_lossy(name.native()));
    if (!final_key) {
      fail(UploadOutcome::Failure::Storage, std::move(final_key.error()));
      continue;
    }
    if (auto put = storage_put(client, *final_key, std::move(*bytes),
                               std::string(helpers::mime_for_extension(*final_key)));
        !put) {
      fail(UploadOutcome::Failure::Storage, std::move(put.error()));
      continue;
    }
    // The URL needs the full key, so it is built before the next line moves the key away and
    // strips the root.
    item.url = object_public_url(client.profile, *final_key);
    item.key = without_root(std::move(*final_key), root);
  }
  return outcomes;
}

}  // namespace lorvex::object_store
