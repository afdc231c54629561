// Session vault resolution, history saving and completion refills: see session_vault.h.
#include "cli/repl/session_vault.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/vault_access.h"
#include "cli/output/terminal.h"
#include "core/base/utf8.h"
#include "infra/common/app_home.h"
#include "infra/config/config_load.h"
#include "infra/config/vault_paths.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_sync_list.h"
#include "infra/library/source_status.h"

namespace lorvex::cli::repl {
namespace {

namespace fs = std::filesystem;
using output::print_error;
using output::print_warning;

using i18n::text;

// Settles which vault path a session uses by trying sources in turn, and serves the running
// session with history saving and completion refills. Each path resolve_session_vault tries goes
// through normalize_vault_path before it is tested, opened or stored. Opening is a trial: the
// handle is released at once and just the path is returned, so later users such as
// refresh_completion_ids open the vault anew. What remember_session_vault stores is what a later
// start looks up through read_last_vault.
void instruction_warnings() {
  print_warning(text("cli.repl.session.reinitialize_default_vault_instruction"));
  print_warning(text("cli.repl.session.point_to_existing_vault_instruction"));
}

// Opens and closes the vault at an existing path; on a missing file also the candidate
// messages.
SessionVault open_existing_candidate(const std::string& path) {
  auto opened = commands::open_command_vault(path);
  if (!opened) {
    // Callers test that the file exists first, so this covers a file gone since then or another
    // usage error from the open.
    if (opened.error() == commands::kExitUsage) {
      print_error(i18n::format_message("cli.repl.session.knowledge_base_file_not_found_candidate",
                                       {{"candidate", path}}));
      instruction_warnings();
    }
    return opened.error();
  }
  // The trial handle is released before the path is stored and returned.
  opened->reset();
  remember_session_vault(path);
  return path;
}

}  // namespace

std::expected<std::string, std::string> normalize_vault_path(std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
  std::string expanded(path);
  // With HOME set to /home/u, "~/v.db" becomes "/home/u/v.db". A bare "~" or "~name/v.db" is not
  // expanded and counts as a relative path.
  if (path.size() >= 2 && path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) home = std::getenv("USERPROFILE");
    if (home == nullptr) return std::unexpected(text("cli.repl.session.home_unavailable"));
    expanded = (fs::path(home) / std::string(path.substr(2))).string();
  }
  // System calls take C strings and would stop at the NUL, opening a different, shorter path.
  if (expanded.find('\0') != std::string::npos) {
    return std::unexpected(std::string("path contains a NUL character"));
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(expanded), ec);
  if (ec) return std::unexpected(ec.message());
  // This works on the text alone: "/a/b/../v" becomes "/a/v" without following symbolic links or
  // asking the disk.
  std::string out = absolute.lexically_normal().string();
  // "/data/v/" and "/data/v" thus give the same result, while the size test keeps the root "/"
  // intact.
  if (out.size() > 1 && out.ends_with('/')) out.pop_back();
  // Checked last, so that bytes coming from the home or current directory are covered as well.
  if (!base::is_valid_utf8(out)) {
    return std::unexpected(text("cli.repl.session.vault_path_not_utf8"));
  }
  return out;
}

void remember_session_vault(std::string_view path) {
  // A path with a line break is not stored, so whatever was remembered before stays in place.
  if (path.find_first_of("\r\n") != std::string_view::npos) return;
  (void)config::remember_last_vault(path);
}

SessionVault resolve_session_vault(const std::optional<std::string>& explicit_vault,
                                   bool interactive) {
  std::optional<std::string> candidate = explicit_vault;
  if (!candidate) {
    // An explicit argument keeps the variable from being read at all. A value that is not valid
    // UTF-8 is treated as if the variable were unset.
    if (const char* env = std::getenv("LORVEX_VAULT"); env != nullptr && base::is_valid_utf8(env)) {
      candidate = std::string(env);
    }
  }
  if (candidate) {
    auto normalized = normalize_vault_path(*candidate);
    if (!normalized) {
      print_error(normalized.error());
      return 1;
    }
    // A vault named by argument or variable has no fallback: if it does not open, its exit code is
    // returned and the default vault is not tried.
    auto opened = commands::open_command_vault(*normalized);
    if (!opened) return opened.error();
    opened->reset();
    remember_session_vault(*normalized);
    return *normalized;
  }
  std::optional<std::string> remembered = config::read_last_vault();
  if (!remembered) {
    // The configured default path counts only when nothing is remembered; a configuration that
    // fails to load is passed over silently.
    if (auto config = config::load_global_config()) remembered = config->vault.default_path;
  }
  if (remembered) {
    auto normalized = normalize_vault_path(*remembered);
    if (!normalized) {
      print_error(normalized.error());
      return 1;
    }
    std::error_code ec;
    // With the error code overload a failing test does not throw but counts as a missing file. A
    // file that exists but does not open ends the session instead of switching to the default.
    if (fs::exists(*normalized, ec)) return open_existing_candidate(*normalized);
    const auto default_file = config::default_vault_file();
    if (!default_file || !fs::exists(*default_file, ec)) {
      print_error(i18n::format_message("cli.repl.session.knowledge_base_file_not_found_abs",
                                       {{"abs", *normalized}}));
      instruction_warnings();
      return commands::kExitUsage;
    }
    auto default_path = normalize_vault_path(*default_file);
    if (!default_path) {
      print_error(default_path.error());
      return 1;
    }
    print_warning(
        i18n::format_message("cli.repl.session.previous_vault_missing_switched_to_default",
                             {{"abs", *normalized}, {"default_str", *default_path}}));
    // Stored before the trial open, so the switch to the default is kept even if that open fails.
    remember_session_vault(*default_path);
    return open_existing_candidate(*default_path);
  }
  const auto default_file = config::default_vault_file();
  if (!default_file) {
    print_error(text("cli.repl.session.default_vault_directory_unknown"));
    return 1;
  }
  auto default_path = normalize_vault_path(*default_file);
  if (!default_path) {
    print_error(default_path.error());
    return 1;
  }
  std::error_code ec;
  if (fs::exists(*default_path, ec)) return open_existing_candidate(*default_path);
  // Leaving before the directory is made means a non-interactive run creates nothing on disk.
  if (!interactive) return NoSessionVault{};
  fs::create_directories(fs::path(*default_path).parent_path(), ec);
  auto created = maintenance::create_vault(*default_path);
  if (!created) {
    print_error(i18n::format_message("cli.repl.session.default_vault_auto_creation_failed",
                                     {{"error", commands::vault_error_message(created.error())}}));
    return 1;
  }
  created->reset();
  std::string line;
  // The erase sequence goes to a console only, so redirected output stays free of escape codes.
  if (output::is_console(1)) line += "\x1b[K";
  line += i18n::format_message("cli.repl.session.first_run_default_vault_initialized",
                               {{"default_str", *default_path}});
  output::print_line(line);
  remember_session_vault(*default_path);
  return *default_path;
}

void save_history(LineHistory& history) {
  std::string failure;
  const auto home = common::app_home_dir();
  if (!home) {
    failure = text("cli.repl.session.config_directory_unavailable");
  } else {
    std::error_code ec;
    fs::create_directories(*home, ec);
    if (ec) {
      failure = ec.message();
    } else {
      const fs::path path = *home / "history";
      // Append mode creates a missing file and leaves existing history untouched, so an unwritable
      // path shows up before the save starts.
      std::ofstream touch(path, std::ios::app);
      if (!touch) {
        // errno must be read right after the failed open, before another library call can change
        // it.
        failure = std::strerror(errno);
      } else {
        touch.close();
        if (auto saved = history.save(path); !saved) failure = saved.error();
      }
    }
  }
  if (!failure.empty()) {
    print_warning(
        i18n::format_message("cli.repl.session.history_save_failed", {{"error", failure}}));
  }
}

void refresh_completion_ids(const std::string& vault_path, CompletionLists& lists) {
  auto opened = maintenance::open_vault_database(vault_path);
  if (!opened) return;
  auto documents = library::list_documents_with_sync(**opened);
  auto sources = library::list_sources_with_status(**opened);
  // Both lists must have been read before either is replaced, so the two never come from different
  // refills.
  if (!documents || !sources) return;
  std::vector<std::string> document_ids, source_ids;
  for (const auto& d : *documents) document_ids.push_back(d.document.id);
  for (const auto& s : *sources) source_ids.push_back(s.id);
  lists.replace(std::move(document_ids), std::move(source_ids));
}

}  // namespace lorvex::cli::repl
