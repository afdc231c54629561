// The desktop program's start-up and shutdown: crash handling, the start line of the log, the
// shared services of the application state, the background model threads, the single-instance
// guard, the application context (built on a thread with an 8 MiB stack), the setup hook, the
// window, and the event loop until the program exits.
//
// Exit codes: 0 (normal exit, or a start handed over to the running instance), 1 (the window
// system or the setup hook failed: the failure is written to standard error and the log, and
// shown in a message box when a display is there), 101 (building the context failed).
#pragma once

namespace lorvex::gui {

// Never returns.
[[noreturn]] void run_desktop(int argc, char** argv);

// The crash dialog, started by the crash handler of a dying instance: `kind` is "panic" or
// "exception", `report` the crash report's path (empty when it could not be written).
int run_crash_dialog(const char* kind, const char* report);

}  // namespace lorvex::gui
