// Replacing a file safely: the bytes go to a temporary file in the same folder, are flushed to
// disk, and the temporary file is renamed over the target; then the folder is flushed so the
// rename survives a crash. A reader sees the old or the new file whole, never a mixture; a
// failure (or a writer dropped before its commit) leaves the old file untouched and removes the
// temporary one.
//
// `AtomicFileWriter` is the one implementation of that sequence; `write_file_atomic` is the
// whole road for bytes held in memory. Callers that stream (a restored blob, a configuration
// save with fault points) drive the writer step by step.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "infra/common/file_io.h"
#include "infra/common/unique_fd.h"

namespace lorvex::common {

enum class AtomicWriteStep { Create, Write, Flush, Close, Rename };

struct AtomicWriteError {
  AtomicWriteStep step = AtomicWriteStep::Create;
  std::filesystem::path path;  // the temporary file, or the target for Rename
  std::error_code code;
  // "create <path>: <reason>", "write ...", "flush ...", "close ...", "rename over ...".
  std::string message() const;
};

struct AtomicWriteOptions {
  // The temporary file's name inside the target's folder; empty means
  // ".<target name>.tmp.<uuid>". An existing file of that name is refused, never reused.
  std::string temp_name;
  mode_t mode = 0644;
  // When false, commit() leaves the folder unflushed: the rename is durable only once the
  // caller has synced the folder (sync_directory), which a caller writing many files into one
  // folder does once for all of them.
  bool sync_folder = true;
};

class AtomicFileWriter {
 public:
  static std::expected<AtomicFileWriter, AtomicWriteError> create(
      const std::filesystem::path& target, const AtomicWriteOptions& options = {});

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();  // removes the temporary file unless committed

  int fd() const { return fd_.get(); }
  const std::filesystem::path& temp_path() const { return temp_; }
  const std::filesystem::path& target() const { return target_; }

  std::expected<void, AtomicWriteError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, AtomicWriteError> write(std::string_view bytes);
  // fsync of the temporary file (the file stays open).
  std::expected<void, AtomicWriteError> sync();
  // Whatever is left of sync and close, then the rename over the target and the folder flush
  // (unless the options turned it off).
  // After a failure the temporary file is gone.
  std::expected<void, AtomicWriteError> commit();
  // Removes the temporary file now.
  void discard();

 private:
  AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, UniqueFd fd,
                   bool sync_folder);

  std::filesystem::path target_;
  std::filesystem::path temp_;
  UniqueFd fd_;
  bool synced_ = false;
  bool done_ = false;  // committed or discarded
  bool sync_folder_ = true;
};

// `temp_name` as in AtomicWriteOptions.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::string_view bytes,
                                               std::string_view temp_name = {});
// fsync of a folder, so a rename inside it survives a crash.
void sync_directory(const std::filesystem::path& dir);

}  // namespace lorvex::common
