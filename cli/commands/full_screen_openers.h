// The full-screen text UIs that commands open on a console: the workbench (with the view each
// command starts on), the document-removal manager and the settings screen. The screens live in
// modules above the commands, so the program registers them here at start; a command calls
// `open_full_screen_*` and gets nothing back when none is registered (tests that link the
// commands alone).
#pragma once

#include <optional>
#include <string>

namespace lorvex::cli::commands {

// The view a command opens the workbench on.
enum class WorkbenchView {
  SourceList,
  DocsList,
  DocsView,
  DocsCategory,
  JobsList,
  JobsShow,
  JobsResume,
  JobsRetry,
  ProcessOcr,
  ProcessClean,
  ModelList,
  ModelSelect,
  ModelTest,
  ModelDelete
};

struct FullScreenOpeners {
  int (*workbench)(const std::string& vault_path, WorkbenchView view) = nullptr;
  int (*removal_manager)(const std::string& vault_path) = nullptr;
  int (*settings)() = nullptr;
};

void register_full_screen_openers(const FullScreenOpeners& openers);

// The exit code of the screen, or nothing when no screen is registered.
std::optional<int> open_full_screen_workbench(const std::string& vault_path, WorkbenchView view);
std::optional<int> open_full_screen_removal_manager(const std::string& vault_path);
std::optional<int> open_full_screen_settings();

}  // namespace lorvex::cli::commands
