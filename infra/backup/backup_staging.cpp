// Records of backups in progress: see backup_staging.h.
#include "infra/backup/backup_staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "infra/common/app_home.h"
#include "infra/common/file_io.h"
#include "infra/common/ids.h"
#include "infra/common/unique_fd.h"

namespace lorvex::backup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRecordSuffix = ".backup";

// Without a home folder there is no place for records: the constructor then writes none and the
// cleaner returns 0.
std::optional<fs::path> records_dir() {
  auto home = common::app_home_dir();
  if (!home || home->empty()) return std::nullopt;
  return *home / "backups";
}

// A staging folder as the backup names it: ".<output name>.backup-<36-character uuid>".
bool is_staging_name(const std::string& name) {
  // rfind takes the last marker, so the output name may contain ".backup-" itself. For
  // ".a.backup-" plus 36 characters the marker is at 2 and the size 46, and 46 - 2 - 8 = 36. Only
  // the length of the last part is checked.
  const auto marker = name.rfind(".backup-");
  return name.size() > 1 && name[0] == '.' && marker != std::string::npos && marker > 1 &&
         name.size() - marker - 8 == 36;
}

// A partial package as the backup names it: "<output name>.tmp-<36-character uuid>".
bool is_partial_name(const std::string& name) {
  const auto marker = name.rfind(".tmp-");
  return marker != std::string::npos && marker > 0 && name.size() - marker - 5 == 36;
}

// Removes the paths a dead backup's record names, when they have a backup's shape.
void remove_recorded(std::string_view text) {
  nlohmann::json record;
  try {
    record = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  if (!record.is_object()) return;
  std::error_code ec;
  if (auto it = record.find("staging"); it != record.end() && it->is_string()) {
    const fs::path staging = it->get<std::string>();
    // A relative path would be resolved against the cleaner's own working directory, so only
    // absolute ones are acted on. A link at that name is not a directory by this status and is
    // left alone.
    if (staging.is_absolute() && is_staging_name(staging.filename().string()) &&
        fs::is_directory(fs::symlink_status(staging, ec))) {
      fs::remove_all(staging, ec);
    }
  }
  if (auto it = record.find("package"); it != record.end() && it->is_string()) {
    const fs::path package = it->get<std::string>();
    if (package.is_absolute() && is_partial_name(package.filename().string()) &&
        fs::is_regular_file(fs::symlink_status(package, ec))) {
      fs::remove(package, ec);
    }
  }
}

}  // namespace

// The record is best effort: a failure returns without an error, and record_ and fd_ are assigned
// only once the file has its final name.
BackupStagingRecord::BackupStagingRecord(const fs::path& staging_dir,
                                         const fs::path& partial_package) {
  const auto dir = records_dir();
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return;
  const std::string id = common::new_uuid_v4();
  // The cleaner skips this extension, so it cannot pick up a record that is still unlocked or half
  // written.
  const fs::path temp = *dir / (id + ".writing");
  common::UniqueFd fd(
      ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  nlohmann::json record = {{"staging", fs::absolute(staging_dir, ec).string()},
                           {"package", fs::absolute(partial_package, ec).string()}};
  // dump would throw on a path that is not valid UTF-8; the replace handler substitutes those
  // bytes instead.
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const fs::path final_path = *dir / (id + std::string(kRecordSuffix));
  // The order matters: the lock is held before the rename makes the record visible to the cleaner,
  // and it stays with the open file across the rename.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !common::write_all(fd.get(), text) ||
      ::rename(temp.c_str(), final_path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  record_ = final_path;
  // Kept open to hold the lock. If the process dies, the kernel drops it, which is how the cleaner
  // recognises a dead backup.
  fd_ = fd.release();
}

BackupStagingRecord::~BackupStagingRecord() {
  if (fd_ < 0) return;
  ::unlink(record_.c_str());  // still locked: no cleaner can take it in between
  ::close(fd_);
}

std::size_t remove_killed_backup_staging() {
  const auto dir = records_dir();
  if (!dir) return 0;
  std::size_t settled = 0;
  std::error_code ec;
  // A missing folder sets ec, so the loop does not run and the result is 0.
  for (auto it = fs::directory_iterator(*dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path path = it->path();
    if (path.extension() != kRecordSuffix) continue;
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its backup is running
    struct stat st {};
    // A backup may finish between the open and the lock above, which leaves a free lock on a file
    // without a name.
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;  // dropped meanwhile
    auto text = common::read_fd(fd.get(), 64 * 1024);
    if (text) remove_recorded(*text);
    ::unlink(path.c_str());
    // Counts records dealt with, including unreadable ones, not folders or packages removed.
    ++settled;
  }
  return settled;
}

}  // namespace lorvex::backup
