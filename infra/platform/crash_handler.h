// The crash handler: when the program dies of an internal error (std::terminate: an exception
// nobody caught, a broken invariant) or of a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), a
// crash report "crash-YYYYMMDD-HHMMSS.log" is written into the log folder and, when a display is
// there, a crash dialog names it.
//
// Report lines (local time in brackets):
//   [2025-01-31 14:05:09] panic thread=main location=<terminate>
//   <message>
//   <backtrace>
// or
//   [2025-01-31 14:05:09] exception code=SIGSEGV address=0x0 thread=lorvex-rag-run library=libx.so
//   cause=访问冲突
//
// The signal path writes with open/write only, into a file name and folder prepared when the
// handler was installed, and acts once per process (a second fault returns at once and the
// default action ends the process). The dialog is not drawn inside the dying process: a
// separate program (`dialog_program`, the desktop program itself) is started with the report's
// path, and waited for. Without a display (no DISPLAY or WAYLAND_DISPLAY at install time) no
// dialog is started. After the report the process ends as it would have without the handler
// (the signal is raised again with its default action; a terminate aborts).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lorvex::platform {

struct CrashHandlerOptions {
  std::filesystem::path log_dir;
  // Started as `dialog_program --crash-dialog <panic|exception> <report path>` when a display is
  // there; none: no dialog.
  std::optional<std::filesystem::path> dialog_program;
};

// Installs the terminate handler and the fault handlers, remembering the calling thread as the
// main thread. Call once, early, before other threads start.
void install_crash_handler(const CrashHandlerOptions& options);

// The cause text of a fault signal: "访问冲突" (access violation) for SIGSEGV and SIGBUS,
// "非法指令" (illegal instruction) for SIGILL, empty for the others (the dialog says unknown).
std::string_view crash_cause(int signal_number);

}  // namespace lorvex::platform
