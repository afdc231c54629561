// Entry point of the desktop program: the llama.cpp probe child (before anything else, so a
// measurement that crashes or hangs ends only that child), the crash dialog mode (started by a
// dying instance's crash handler), the version switch, and otherwise the start-up routine, which
// never returns.
#include <cstdio>
#include <cstring>

#include "gui/program_info.h"
#include "gui/window/desktop_main.h"
#include "infra/common/private_files.h"
#include "infra/llama/probe_child.h"

int main(int argc, char** argv) {
  // Everything the program creates (app home, caches, vaults, blobs) is the user's alone.
  lorvex::common::use_private_file_mask();
  if (lorvex::llama::llama_probe_main(argc, argv)) return 0;
  if (argc == 4 && std::strcmp(argv[1], "--crash-dialog") == 0) {
    return lorvex::gui::run_crash_dialog(argv[2], argv[3]);
  }
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("lorvex-gui %.*s\n", static_cast<int>(lorvex::gui::kProgramVersion.size()),
                lorvex::gui::kProgramVersion.data());
    return 0;
  }
  lorvex::gui::run_desktop(argc, argv);
}
