// The storage browser's services: see storage_browser.h.
#include "infra/storage/storage_browser.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/chat/enumeration_words.h"
#include "core/helpers/base64.h"
#include "infra/common/file_io.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"

namespace lorvex::storage {
namespace {

namespace fs = std::filesystem;
using Kind = StorageFailure::Kind;
namespace os = object_store;

// Carries out the browser's actions on one profile's bucket. Keys relative to the profile's root
// become full object keys on the way in, and object store errors become `StorageFailure` records
// on the way out. The actions that send a request find the profile before they open its client, so
// a missing profile is reported ahead of a missing secret. Storing content is split over
// `storage_put_target`, `open_storage_client` and `store_put_bytes`, which the caller runs in that
// order. No state is kept between calls; each one reads the configuration it needs again.
StorageFailure key_invalid() {
  return StorageFailure::of(os::StorageError{os::StorageError::Kind::KeyInvalid});
}

// The profile's root and the key under it.
struct Located {
  std::string root;
  std::string object_key;
};
StorageResult<Located> locate(const StorageServices& services, std::string_view id,
                              std::string_view key) {
  auto profile = find_storage_profile(services, id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  std::string root = os::storage_root(*profile);
  // The two parts are joined without a separator, and the key is built before `root` is moved from
  // on the next line. With the root prefix "team", " /docs/a.pdf" becomes "team/docs/a.pdf".
  std::string object_key = root + os::relative_object_key(key);
  return Located{std::move(root), std::move(object_key)};
}

bool write_whole_file(const fs::path& path, std::string_view bytes) {
  // O_TRUNC drops the old content at once; without it a short download over a longer file would
  // keep the old tail. The mode counts only for a file created here, and a missing parent
  // directory makes the open fail.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = common::write_all(fd, bytes).has_value();
  // `close` stands first so that it also runs after a failed write; the other way round, the short
  // circuit would leak the descriptor. Its own result counts too, because a write error may show
  // only at close.
  return ::close(fd) == 0 && written;
}

}  // namespace

StorageResult<os::StorageListPage> list_storage(const StorageServices& services,
                                                std::string_view id, std::string_view prefix,
                                                std::optional<std::string_view> token) {
  auto profile = find_storage_profile(services, id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  const std::string root = os::storage_root(*profile);
  auto client = open_storage_client(services, id);
  if (!client) return std::unexpected(std::move(client.error()));
  // Root and prefix are passed apart, so the page's keys can come back without the root: "docs"
  // under "team" lists "docs/report-1.pdf", not "team/docs/report-1.pdf".
  auto page = os::list_storage_folder(*client, root, prefix, token);
  if (!page) return std::unexpected(StorageFailure::of(std::move(page.error())));
  return std::move(*page);
}

StorageResult<std::string> read_storage_object(const StorageServices& services, std::string_view id,
                                               std::string_view key) {
  auto located = locate(services, id, key);
  if (!located) return std::unexpected(std::move(located.error()));
  auto client = open_storage_client(services, id);
  if (!client) return std::unexpected(std::move(client.error()));
  // `locate` fails only for the configuration or the profile. A key such as "a/../b" therefore
  // gets this far and is refused as KeyInvalid after the secret was read.
  auto bytes = os::storage_get(*client, located->object_key);
  if (!bytes) return std::unexpected(StorageFailure::of(std::move(bytes.error())));
  return std::move(*bytes);
}

StorageResult<void> create_storage_folder(const StorageServices& services, std::string_view id,
                                          std::string_view prefix, std::string_view name) {
  // A bad name wins over an unknown profile because it is tested first. Surrounding blanks are
  // dropped (" new " gives "new"), while a blank name or one with "/" or "\" gives none.
  const auto folder = os::folder_name(name);
  if (!folder) return std::unexpected(key_invalid());
  auto profile = find_storage_profile(services, id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  // The closing "/" is what makes the key a folder. Prefix "/a//b/" and name " new " under the
  // root "team" give "team/a/b/new/".
  const std::string marker =
      os::storage_root(*profile) + os::normalize_object_key(prefix) + *folder + "/";
  auto client = open_storage_client(services, id);
  if (!client) return std::unexpected(std::move(client.error()));
  if (auto put = os::put_folder_marker(*client, marker); !put) {
    return std::unexpected(StorageFailure::of(std::move(put.error())));
  }
  return {};
}

StorageResult<void> delete_storage_entry(const StorageServices& services, std::string_view id,
                                         std::string_view key) {
  // The test is on the reduced key, not the raw one, so "  ", "/" and " // " are refused along
  // with "".
  if (os::relative_object_key(key).empty()) return std::unexpected(key_invalid());
  auto located = locate(services, id, key);
  if (!located) return std::unexpected(std::move(located.error()));
  auto client = open_storage_client(services, id);
  if (!client) return std::unexpected(std::move(client.error()));
  // The key's closing "/" has survived `locate` and decides the extent here: "docs/" takes the
  // whole folder, "docs" a single object.
  if (auto deleted = os::delete_storage_key(*client, located->object_key); !deleted) {
    return std::unexpected(StorageFailure::of(std::move(deleted.error())));
  }
  return {};
}

StorageResult<std::optional<fs::path>> download_storage_object(const StorageServices& services,
                                                               std::string_view id,
                                                               std::string_view key,
                                                               const ChooseSavePath& choose) {
  auto located = locate(services, id, key);
  if (!located) return std::unexpected(std::move(located.error()));
  // The client is opened before the user is asked, so a missing secret or a refused profile is
  // reported without a save dialog appearing first.
  auto client = open_storage_client(services, id);
  if (!client) return std::unexpected(std::move(client.error()));
  // "docs/report.pdf" offers "report.pdf"; a key without a slash is offered whole.
  const std::size_t slash = key.rfind('/');
  const std::string default_name(slash == std::string_view::npos ? key : key.substr(slash + 1));
  const std::optional<fs::path> path = choose(default_name);
  // Cancelling is a success with an empty path, which callers must tell apart from a failure. No
  // request has been sent by then.
  if (!path) return std::optional<fs::path>();
  // The object is held in memory in full before the target file is opened, so a failed request
  // leaves an existing file untouched.
  auto bytes = os::storage_get(*client, located->object_key);
  if (!bytes) return std::unexpected(StorageFailure::of(std::move(bytes.error())));
  if (!write_whole_file(*path, *bytes)) return std::unexpected(StorageFailure::of(Kind::Io));
  return path;
}

StorageResult<std::vector<UploadItem>> upload_local_files(const StorageServices& services,
                                                          std::string_view id,
                                                          std::string_view prefix,
                                                          const std::vector<std::string>& paths,
                                                          std::uint64_t limit_mib) {
  auto profile = find_storage_profile(services, id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  const std::string root = os::storage_root(*profile);
  auto client = open_storage_client(services, id);
  if (!client) return std::unexpected(std::move(client.error()));
  std::vector<UploadItem> items;
  // The limit goes down in bytes (1 MiB is 1,048,576) but stays in MiB here, because the message
  // for a file that is too large names it in that unit.
  for (auto& outcome : os::upload_local_files(*client, root, prefix, paths, limit_mib * kMiB)) {
    // Each outcome gives one item in the same order. Either `key` and `url` are set or `error` is,
    // never both.
    UploadItem& item = items.emplace_back();
    item.path = std::move(outcome.path);
    switch (outcome.failure) {
      case os::UploadOutcome::Failure::None:
        item.key = std::move(outcome.key);
        item.url = std::move(outcome.url);
        break;
      case os::UploadOutcome::Failure::Unreadable:
        item.error = i18n::text("backend.error.storage_file_unreadable");
        break;
      case os::UploadOutcome::Failure::TooLarge:
        item.error = i18n::format_message("backend.error.storage_file_too_large",
                                          {{"limit", std::to_string(limit_mib)}});
        break;
      case os::UploadOutcome::Failure::Storage:
        // Relies on `error` being set whenever the failure is Storage.
        item.error = chat::object_storage_error_text(*outcome.error);
        break;
    }
  }
  return items;
}

StorageResult<std::vector<UploadItem>> upload_storage_files(const StorageServices& services,
                                                            std::string_view id,
                                                            std::string_view prefix,
                                                            const std::vector<std::string>& paths) {
  // Loaded here for the limit alone; `upload_local_files` loads it again for the profile. A
  // changed limit thus holds from the next call on.
  auto config = services.load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  return upload_local_files(services, id, prefix, paths,
                            effective_upload_limit_mib(config->storage.max_upload_mb));
}

StorageResult<std::string> storage_public_url(const StorageServices& services, std::string_view id,
                                              std::string_view key) {
  auto profile = find_storage_profile(services, id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return os::object_public_url(*profile, os::storage_root(*profile) + os::relative_object_key(key));
}

StorageResult<PutTarget> storage_put_target(const StorageServices& services, std::string_view id,
                                            std::string_view key) {
  auto profile = find_storage_profile(services, id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  std::string root = os::storage_root(*profile);
  const std::string relative = os::relative_object_key(key);
  // The closing slash is looked for in the key as given, less its outer blanks. Unlike in
  // `delete_storage_entry`, the key is judged after the lookup, so an unknown profile wins over a
  // bad key.
  const std::string_view trimmed = helpers::trim_white_space(key);
  if (relative.empty() || trimmed.ends_with('/')) return std::unexpected(key_invalid());
  std::string full = root + relative;
  return PutTarget{std::move(root), std::move(full)};
}

StorageResult<std::string> decode_inline_content(std::string_view base64) {
  // The size is checked first so that an oversized text is never decoded. Padded base64 comes in
  // blocks of four, so the longest text that can pass has 69,905,064 characters.
  if (base64.size() > kInlineBase64Limit) {
    return std::unexpected(StorageFailure::of(Kind::InvalidInput));
  }
  auto bytes = helpers::base64_decode(base64, helpers::Base64Alphabet::Standard, true);
  if (!bytes) return std::unexpected(StorageFailure::of(Kind::InvalidInput));
  return std::string(bytes->begin(), bytes->end());
}

StorageResult<PutResult> store_put_bytes(const os::ObjectStoreClient& client,
                                         const PutTarget& target, std::string bytes,
                                         std::string_view mime) {
  // The wanted key may be taken: a second "docs/report.pdf" is stored as "docs/report-1.pdf". With
  // an empty `mime` a ".pdf" key is still stored as "application/pdf".
  auto final_key = os::put_object_at_free_key(client, target.full_key, std::move(bytes), mime);
  if (!final_key) return std::unexpected(StorageFailure::of(std::move(final_key.error())));
  PutResult result;
  // Address and key come from the key really used, not from `target.full_key`. The address has to
  // be built first, since the next line moves the key away.
  result.url = os::object_public_url(client.profile, *final_key);
  result.key = os::without_root(std::move(*final_key), target.root);
  return result;
}

}  // namespace lorvex::storage
