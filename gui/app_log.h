// The desktop program's log file, `lorvex.log`: start lines, failures and a few notable events,
// one line per record, "[YYYY-MM-DD HH:MM:SS] text" in local time.
//
// Every append opens the file, writes one whole line and closes it again, so other processes
// (the command-line program, a user's viewer) may read it at any time; appends from several
// threads are not serialised beyond that. Before a line is appended to a file of 1 MiB or more,
// "<file>.1" moves to "<file>.2" and the file to "<file>.1", so at most three files exist.
// Nothing here ever fails its caller: a write that fails is dropped (callers that show the
// path get nothing back).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::gui {

inline constexpr std::string_view kLogFileName = "lorvex.log";
inline constexpr std::uintmax_t kLogRotateBytes = 1'048'576;

// "logs" in the app home; else $LOCALAPPDATA/LorVEX/logs; else LorVEX/logs in the temporary
// folder.
std::filesystem::path log_dir();

// The append operation: creates the folder, rotates a full file, appends `line` and a line
// feed. The file's path, or nothing when it could not be written.
std::optional<std::filesystem::path> append_line_to(const std::filesystem::path& folder,
                                                    std::string_view file_name,
                                                    std::string_view line);

// "2025-01-31 14:05:09" for now, in local time.
std::string log_timestamp();

// "[time] text" to lorvex.log.
void append_log_line(std::string_view text);
// "[time] {operation} failed: {detail}" to lorvex.log; the file's path when written.
std::optional<std::filesystem::path> append_failure_log(std::string_view operation,
                                                        std::string_view detail);
// "[time] start version=0.1.1 pid={pid} exe={path}".
void append_start_line();

}  // namespace lorvex::gui
