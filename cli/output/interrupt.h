// Ctrl+C inside the REPL: it stops the running command or question, never the session.
//
// The REPL installs a SIGINT handler (without SA_RESTART) that only sets a flag. A console read
// that is waiting for an answer then fails with EINTR (the question counts as cancelled), and
// long commands read the flag between steps and stop. One-shot runs do not install it: there
// Ctrl+C ends the process as usual.
#pragma once

#include <atomic>

namespace lorvex::cli::output {

// Set by the handler; cleared by the REPL before each command.
std::atomic<bool>& interrupt_flag();

// Installs the handler (idempotent).
void install_interrupt_handler();

// Whether the handler is installed (commands that would rather be killed can check it).
bool interrupt_handler_installed();

}  // namespace lorvex::cli::output
