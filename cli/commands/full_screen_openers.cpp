// Full-screen openers: see full_screen_openers.h.
#include "cli/commands/full_screen_openers.h"

namespace lorvex::cli::commands {
namespace {

// Keeps one process-wide set of screen functions, created empty on first use. Registration writes
// it and the open functions read it, testing their own pointer before the call, so a missing
// screen yields nullopt and not a null call.
FullScreenOpeners& registered() {
  static FullScreenOpeners openers;
  return openers;
}

}  // namespace

// Replaces the whole set: a pointer left null here also removes a screen registered earlier.
void register_full_screen_openers(const FullScreenOpeners& openers) { registered() = openers; }

std::optional<int> open_full_screen_workbench(const std::string& vault_path, WorkbenchView view) {
  if (!registered().workbench) return std::nullopt;
  return registered().workbench(vault_path, view);
}

std::optional<int> open_full_screen_removal_manager(const std::string& vault_path) {
  if (!registered().removal_manager) return std::nullopt;
  return registered().removal_manager(vault_path);
}

std::optional<int> open_full_screen_settings() {
  if (!registered().settings) return std::nullopt;
  return registered().settings();
}

}  // namespace lorvex::cli::commands
