// The desktop program's log file, `lorvex.log`: start lines, failures and a few notable events,
// one line per record, "[YYYY-MM-DD HH:MM:SS] text" in local time.
//
// The lines go through the shared log appender (`trace::append_log_line`): it opens the file,
// writes one whole line in one write and closes it again, and rotates a file of 1 MiB or more
// ("<file>.1" to "<file>.2", the file to "<file>.1") before the next line. What the desktop adds
// is where the folder is when there is no app home. Nothing here ever fails its caller: a write
// that fails is dropped (callers that show the path get nothing back).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::gui {

inline constexpr std::string_view kLogFileName = "lorvex.log";

// "logs" in the app home; else $LOCALAPPDATA/LorVEX/logs; else LorVEX/logs in the temporary
// folder.
std::filesystem::path log_dir();

// "[time] text" to lorvex.log.
void append_log_line(std::string_view text);
// "[time] {operation} failed: {detail}" to lorvex.log; the file's path when written.
std::optional<std::filesystem::path> append_failure_log(std::string_view operation,
                                                        std::string_view detail);
// "[time] start version=0.1.1 pid={pid} exe={path}".
void append_start_line();

}  // namespace lorvex::gui
