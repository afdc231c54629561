// Entry point of the command-line program `lorvex`: the process arguments as UTF-8 texts, the
// program name dropped, handed to the program entry with the interactive session; its exit
// code is the process's. Files are created owner-only from the first step.
#include <string>
#include <vector>

#include "cli/program.h"
#include "cli/repl/repl_session.h"
#include "infra/backup/backup_staging.h"
#include "infra/common/private_files.h"

int main(int argc, char** argv) {
  // Everything the program creates (app home, caches, vaults, blobs) is the user's alone.
  lorvex::common::use_private_file_mask();
  // A backup killed earlier left a whole copy of a vault's database beside its output.
  (void)lorvex::backup::remove_killed_backup_staging();
  std::vector<std::string> arguments;
  arguments.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return lorvex::cli::run_program(arguments, lorvex::cli::repl::run_repl);
}
