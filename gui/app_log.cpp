// The desktop log file: see app_log.h.
#include "gui/app_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "gui/program_info.h"
#include "infra/common/app_home.h"
#include "infra/trace/log_appender.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;

// "[time] line" to lorvex.log in the log folder; the file's path when written.
std::optional<fs::path> append_stamped_line(std::string_view text) {
  // Looked up once per line, so the path returned is the one written to even if the environment
  // changes between calls.
  const fs::path folder = log_dir();
  const std::string line =
      "[" + trace::local_log_time(std::chrono::system_clock::now()) + "] " + std::string(text);
  if (!trace::append_log_line(folder, kLogFileName, line)) return std::nullopt;
  return folder / kLogFileName;
}

}  // namespace

fs::path log_dir() {
  if (auto home = common::app_home_dir()) return *home / "logs";
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr) {
    return fs::path(local) / "LorVEX" / "logs";
  }
  // The error_code overload keeps a missing or unusable temporary folder from throwing; /tmp then
  // takes its place.
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / "LorVEX" / "logs";
}

void append_log_line(std::string_view text) { (void)append_stamped_line(text); }

std::optional<fs::path> append_failure_log(std::string_view operation, std::string_view detail) {
  // For example, operation "export" with detail "disk full" is logged as "export failed: disk
  // full".
  return append_stamped_line(std::string(operation) + " failed: " + std::string(detail));
}

void append_start_line() {
  std::error_code ec;
  // On Linux this link names the running executable. If it can't be read, the line is still
  // written, ending in an empty "exe=".
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const std::string exe_text = ec ? std::string() : exe.string();
  append_log_line("start version=" + std::string(kProgramVersion) +
                  " pid=" + std::to_string(::getpid()) + " exe=" + exe_text);
}

}  // namespace lorvex::gui
