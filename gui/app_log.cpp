// The desktop log file: see app_log.h.
#include "gui/app_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "gui/program_info.h"
#include "infra/common/app_home.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

fs::path log_dir() {
  if (auto home = common::app_home_dir()) return *home / "logs";
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr) {
    return fs::path(local) / "LorVEX" / "logs";
  }
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / "LorVEX" / "logs";
}

std::optional<fs::path> append_line_to(const fs::path& folder, std::string_view file_name,
                                       std::string_view line) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  const fs::path file = folder / file_name;
  if (auto size = fs::file_size(file, ec); !ec && size >= kLogRotateBytes) {
    const fs::path one = file.string() + ".1";
    const fs::path two = file.string() + ".2";
    std::error_code ignored;
    fs::rename(one, two, ignored);
    fs::rename(file, one, ignored);
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  std::string whole(line);
  whole.push_back('\n');
  const bool ok = write_all(fd, whole);
  ::close(fd);
  if (!ok) return std::nullopt;
  return file;
}

std::string log_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

void append_log_line(std::string_view text) {
  (void)append_line_to(log_dir(), kLogFileName, "[" + log_timestamp() + "] " + std::string(text));
}

std::optional<fs::path> append_failure_log(std::string_view operation, std::string_view detail) {
  return append_line_to(
      log_dir(), kLogFileName,
      "[" + log_timestamp() + "] " + std::string(operation) + " failed: " + std::string(detail));
}

void append_start_line() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const std::string exe_text = ec ? std::string() : exe.string();
  append_log_line("start version=" + std::string(kProgramVersion) +
                  " pid=" + std::to_string(::getpid()) + " exe=" + exe_text);
}

}  // namespace lorvex::gui
