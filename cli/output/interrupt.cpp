// The REPL's Ctrl+C flag: see interrupt.h.
#include "cli/output/interrupt.h"

#include <signal.h>

namespace lorvex::cli::output {
namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_installed{false};

void on_interrupt(int) { g_interrupted.store(true); }

}  // namespace

std::atomic<bool>& interrupt_flag() { return g_interrupted; }

void install_interrupt_handler() {
  if (g_installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking read returns EINTR
  ::sigaction(SIGINT, &action, nullptr);
}

bool interrupt_handler_installed() { return g_installed.load(); }

}  // namespace lorvex::cli::output
