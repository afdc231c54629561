// Model pack removal: see pack_removal.h.
#include "infra/model_pack/pack_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "infra/common/unique_fd.h"
#include "infra/model_pack/pack_download.h"

namespace lorvex::model_pack {
namespace {

namespace fs = std::filesystem;

// Removes a pack by opening its folder once, then reading the manifest and unlinking entries
// relative to that descriptor. The list of names is complete before the first unlink, because the
// manifest is itself one of the entries to go. A manifest that is absent, linked, too large or
// unparsable adds no names, and the fixed entries are still unlinked. Only then may the folder be
// removed, this time by its path.
ModelPackError removal_failure(std::string message) {
  return ModelPackError{std::move(message), std::string(kChatModelStorageFailed)};
}

// The manifest's bytes when it is a plain file of the folder (a link is not followed).
std::optional<std::string> read_own_manifest(int dir) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO; the
  // regular-file check below then turns it away.
  common::UniqueFd fd(::openat(dir, std::string(kManifestName).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kPackManifestLimit) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The size from fstat can be out of date if the file grows while it is read, so the limit is
    // applied to the collected bytes as well.
    if (bytes.size() > kPackManifestLimit) return std::nullopt;
  }
  return bytes;
}

// Unlinks one entry as itself; a missing entry is success, a folder is an error.
std::expected<void, ModelPackError> unlink_entry(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return std::unexpected(removal_failure(name + ": " + std::strerror(errno)));
}

}  // namespace

std::expected<void, ModelPackError> remove_model_pack_files(const fs::path& folder,
                                                            PackRemovalOptions options) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(removal_failure(folder.string() + ": " + std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(removal_failure(folder.string() + " is a symbolic link"));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(removal_failure(folder.string() + " is not a folder"));
  common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    return std::unexpected(removal_failure(folder.string() + ": " + std::strerror(errno)));
  }
  std::vector<std::string> names;
  if (auto bytes = read_own_manifest(dir.get())) {
    if (auto manifest = parse_pack_manifest(*bytes)) {
      for (const PackManifestFile& file : manifest->files) {
        names.push_back(file.name);
        // For w.gguf this adds w.part, so what an interrupted download left behind goes too.
        names.push_back(part_path_for(file.name).string());
      }
    }
  }
  names.emplace_back(kStampName);
  names.emplace_back(kStampTempName);
  names.emplace_back("manifest.json.tmp");
  names.emplace_back(kManifestName);  // last: while it is there the pack names its files
  for (const std::string& name : names) {
    // The first failure ends the loop with the manifest still in place, so a later call finds the
    // same names again and passes over those already gone.
    if (auto removed = unlink_entry(dir.get(), name); !removed) return removed;
  }
  dir = common::UniqueFd();
  if (options.remove_empty_folder) {
    // Only an empty folder goes; what the manifest did not name stays with it.
    std::error_code ec;
    if (fs::is_empty(folder, ec) && !ec) {
      // An entry can appear, or the folder vanish, between the emptiness check and this call; both
      // count as success.
      if (::rmdir(folder.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY) {
        return std::unexpected(removal_failure(folder.string() + ": " + std::strerror(errno)));
      }
    }
  }
  return {};
}

}  // namespace lorvex::model_pack
