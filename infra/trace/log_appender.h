// The shared appender of the program's plain-text logs ("lorvex.log", "decision-trace.log").
// A file that has reached 1,048,576 bytes is moved aside before the next line: ".1" becomes
// ".2" and the file becomes ".1", so at most two older files remain. Each call opens, appends
// and closes the file on its own; concurrent appends are not serialised (a line may land in the
// moved-aside file while another thread rotates).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/common/file_io.h"

namespace lorvex::trace {

inline constexpr std::uint64_t kLogRotateBytes = 1048576;

// Creates the folder with its parents, rotates a full file (failed renames are ignored), then
// appends the line and a line feed. The error is for callers that want it; most ignore it.
std::expected<void, common::IoError> append_log_line(const std::filesystem::path& folder,
                                                     std::string_view file_name,
                                                     std::string_view line);

// The app home's "logs" folder; nothing without an app home.
std::optional<std::filesystem::path> logs_dir();

// Local time as "%Y-%m-%d %H:%M:%S", the stamp of "lorvex.log" lines.
std::string local_log_time(std::chrono::system_clock::time_point t);

}  // namespace lorvex::trace
