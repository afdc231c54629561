// The record of a backup in progress, so that what a killed backup left beside its output (a
// staging folder holding a whole copy of the vault's database, and a partial package) is removed
// at the next start of either program, not only by the next backup to the same output.
//
// A running backup keeps one record file in the app home's "backups" folder naming its staging
// folder and its partial package, and holds an exclusive `flock` on it for its whole run. The
// record is written and locked under a temporary name, then renamed to "<uuid>.backup", so a
// record under its final name is always complete and locked while its backup lives. A record
// that can be locked by someone else has no live owner: its backup was killed. Cleaning removes
// what such a record names, but only paths shaped as a backup makes them (a staging folder
// ".<name>.backup-<uuid>", a package "<name>.tmp-<uuid>"), and then the record.
#pragma once

#include <cstddef>
#include <filesystem>

namespace lorvex::backup {

// Kept by a running backup; the destructor drops the record (the backup has removed its files,
// or left only the finished package). Without an app home, or when the record cannot be
// written, nothing is recorded and the backup goes on: the next backup to the same output still
// cleans up.
class BackupStagingRecord {
 public:
  BackupStagingRecord(const std::filesystem::path& staging_dir,
                      const std::filesystem::path& partial_package);
  ~BackupStagingRecord();
  BackupStagingRecord(const BackupStagingRecord&) = delete;
  BackupStagingRecord& operator=(const BackupStagingRecord&) = delete;

 private:
  std::filesystem::path record_;
  int fd_ = -1;
};

// Removes what killed backups left, as recorded in the app home; returns how many records were
// settled. Records of live backups (this process's or another's) are left alone. Never fails.
std::size_t remove_killed_backup_staging();

}  // namespace lorvex::backup
