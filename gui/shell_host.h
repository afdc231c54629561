// What commands need of the window system: native file dialogs, leaving the event loop, and
// starting a helper program (the desktop's opener) without waiting for it.
//
// The GTK window implements it (gui/window); the headless test driver implements it with
// scripted dialog answers and a record of what would have been started. Dialogs run on the
// calling thread for the headless host and on the GTK main thread for the window, which blocks
// the calling command until the user closes the dialog.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace lorvex::gui {

struct FileFilter {
  std::string name;                     // the filter's label, already in the display language
  std::vector<std::string> extensions;  // without the dot
};

enum class DialogKind : unsigned char { open_file, open_files, save_file, choose_folder };

struct DialogRequest {
  DialogKind kind = DialogKind::open_file;
  std::string title;
  std::optional<FileFilter> filter;
  std::string default_name;           // save dialogs: the proposed file name
  std::string window_label = "main";  // the owner window
};

// The chosen paths (one for single-path dialogs), or nothing when the user cancelled.
using DialogAnswer = std::optional<std::vector<std::string>>;

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Fails with a text when the owner window cannot be found.
  virtual std::expected<DialogAnswer, std::string> show_dialog(const DialogRequest& request) = 0;
  // Asks the event loop to end the program with `code`; false when the request cannot be
  // delivered (the caller then ends the process itself).
  virtual bool request_exit(int code) = 0;
  // Starts `program` with `arguments` and does not wait for it; fails with the system's text.
  virtual std::expected<void, std::string> start_detached(
      const std::string& program, const std::vector<std::string>& arguments) = 0;
};

}  // namespace lorvex::gui
