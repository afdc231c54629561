// Replacing a file safely: the bytes go to a temporary file in the same folder, are flushed to
// disk, and the temporary file is renamed over the target. A reader sees the old or the new file
// whole, never a mixture; a failure leaves the old file untouched and removes the temporary one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace lorvex::common {

struct IoError {
  std::string message;   // English detail: operation, path and the system's reason
  int error_number = 0;  // the errno of the failing call (0 when unknown)
};

// `temp_name` is the temporary file's name inside the target's folder; empty means
// ".<target name>.tmp.<uuid>".
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::string_view bytes,
                                               std::string_view temp_name = {});
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);
// fsync of a folder, so a rename inside it survives a crash.
void sync_directory(const std::filesystem::path& dir);

}  // namespace lorvex::common
