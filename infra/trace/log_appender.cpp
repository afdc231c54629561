// Appending with rotation. Invariant: the line and its line feed go out in one write() on a file
// opened with O_APPEND, so lines of concurrent writers never interleave inside a line.
#include "infra/trace/log_appender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "infra/common/app_home.h"
#include "infra/common/file_io.h"
#include "infra/common/unique_fd.h"

namespace lorvex::trace {

namespace fs = std::filesystem;

// Appends one line to a log file, preparing the folder and moving a full file aside first, and
// supplies the folder path and the time stamp callers may use. The steps run in a fixed order:
// folder, size check, renames, open, write. Failures to create, open or write are returned with
// the path in the message.
std::expected<void, common::IoError> append_log_line(const fs::path& folder,
                                                     std::string_view file_name,
                                                     std::string_view line) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(common::IoError{"create " + folder.string() + ": " + ec.message()});
  }
  const fs::path file = folder / file_name;
  const auto size = fs::file_size(file, ec);
  // A missing file sets ec and skips rotation. The size is checked before the append, so a file
  // one byte short of the limit still takes the next line whole.
  if (!ec && size >= kLogRotateBytes) {
    const fs::path first = folder / (std::string(file_name) + ".1");
    const fs::path second = folder / (std::string(file_name) + ".2");
    // The older file must move first: renaming replaces the target, so the reverse order would
    // overwrite ".1" before it was kept as ".2".
    fs::rename(first, second, ec);
    fs::rename(file, first, ec);
  }
  // Opened after the renames, so O_CREAT starts a fresh file once the full one has moved; if that
  // rename failed, the line goes onto the full file.
  const common::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) {
    return std::unexpected(common::IoError{"open " + file.string() + ": " + std::strerror(errno)});
  }
  std::string text(line);
  text += '\n';
  if (auto w = common::write_all(fd.get(), text); !w) {
    return std::unexpected(common::IoError{"write " + file.string() + ": " + w.error().message()});
  }
  return {};
}

std::optional<fs::path> logs_dir() {
  auto home = common::app_home_dir();
  if (!home) return std::nullopt;
  return *home / "logs";
}

std::string local_log_time(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // localtime_r fills the caller's own struct, so threads do not share a result buffer as they
  // would with localtime.
  localtime_r(&secs, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

}  // namespace lorvex::trace
