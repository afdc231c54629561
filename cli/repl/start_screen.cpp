// The REPL start screen: see start_screen.h.
#include "cli/repl/start_screen.h"

#include <cstdlib>

#include "cli/commands/command_vault.h"
#include "cli/commands/program_version.h"
#include "cli/output/terminal.h"
#include "infra/config/config_load.h"
#include "infra/config/config_lookups.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/collaboration_session.h"
#include "infra/library/document_sync_list.h"
#include "infra/library/work_counts.h"
#include "infra/updater/update_check.h"

namespace lorvex::cli::repl {
namespace {

// Prints the parts of the start screen, each function standing alone and getting its own data.
// print_logo builds its block in one string and writes it once. print_summary opens the vault by
// path, collects user, document count and pending count, and prints its line only when all three
// were read. print_update_notice asks the updater and is the one function whose result can stop
// the session. Console and colour checks are made separately, since a console may run without
// colour.
constexpr const char* kLogo[] = {
    "  \u2588\u2588\u2557      \u2588\u2588\u2588\u2588\u2588\u2588\u2557 "
    "\u2588\u2588\u2588\u2588\u2588\u2588\u2557 \u2588\u2588\u2557   "
    "\u2588\u2588\u2557\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2557\u2588\u2588\u2557  "
    "\u2588\u2588\u2557",
    "  \u2588\u2588\u2551     "
    "\u2588\u2588\u2554\u2550\u2550\u2550\u2588\u2588\u2557\u2588\u2588\u2554\u2550\u2550\u2588"
    "\u2588\u2557\u2588\u2588\u2551   "
    "\u2588\u2588\u2551\u2588\u2588\u2554\u2550\u2550\u2550\u2550\u255d\u255a\u2588\u2588\u2557"
    "\u2588\u2588\u2554\u255d",
    "  \u2588\u2588\u2551     \u2588\u2588\u2551   "
    "\u2588\u2588\u2551\u2588\u2588\u2588\u2588\u2588\u2588\u2554\u255d\u2588\u2588\u2551   "
    "\u2588\u2588\u2551\u2588\u2588\u2588\u2588\u2588\u2557   "
    "\u255a\u2588\u2588\u2588\u2554\u255d ",
    "  \u2588\u2588\u2551     \u2588\u2588\u2551   "
    "\u2588\u2588\u2551\u2588\u2588\u2554\u2550\u2550\u2588\u2588\u2557\u255a\u2588\u2588\u2557 "
    "\u2588\u2588\u2554\u255d\u2588\u2588\u2554\u2550\u2550\u255d   "
    "\u2588\u2588\u2554\u2588\u2588\u2557 ",
    "  "
    "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2557\u255a\u2588\u2588\u2588\u2588\u2588\u2588"
    "\u2554\u255d\u2588\u2588\u2551  \u2588\u2588\u2551 \u255a\u2588\u2588\u2588\u2588\u2554\u255d "
    "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2557\u2588\u2588\u2554\u255d \u2588\u2588\u2557",
    "  \u255a\u2550\u2550\u2550\u2550\u2550\u2550\u255d \u255a\u2550\u2550\u2550\u2550\u2550\u255d "
    "\u255a\u2550\u255d  \u255a\u2550\u255d  \u255a\u2550\u2550\u2550\u255d  "
    "\u255a\u2550\u2550\u2550\u2550\u2550\u2550\u255d\u255a\u2550\u255d  \u255a\u2550\u255d",
};

using i18n::text;

}  // namespace

void print_logo() {
  if (!output::is_console(1)) return;
  // Only the exact value "1" hides the logo; "0", "true" or an empty value keeps it. The version
  // line below is printed either way.
  const char* no_logo = std::getenv("LORVEX_NO_LOGO");
  const bool logo = no_logo == nullptr || std::string_view(no_logo) != "1";
  std::string out;
  const auto add = [&](std::string_view line) {
    // Erasing to the end of the row first removes text already standing there, which a shorter new
    // line would leave visible.
    out += "\x1b[K";
    out += output::color_enabled() ? output::paint("1", line) : std::string(line);
    out += '\n';
  };
  if (logo) {
    for (const char* line : kLogo) add(line);
  }
  add(i18n::format_message("cli.banner.version",
                           {{"version", std::string(commands::kProgramVersion)}}));
  out += "\x1b[K\n";
  (void)output::write_and_flush(out);
}

void print_summary(const std::string& vault_path) {
  auto opened = commands::open_command_vault(vault_path);
  if (!opened) {
    output::print_warning(text("cli.repl.session.vault_summary_unreadable"));
    return;
  }
  // The reference points into the object held by opened, which therefore has to live until the
  // last read below.
  auto& vault = **opened;
  std::string user;
  auto session = library::load_collaboration_session(vault);
  // Two levels are told apart: a failed read ends the summary with a warning, while a successful
  // read without a session is shown as offline.
  if (!session) {
    output::print_warning("LOCAL_STORAGE_FAILURE");
    return;
  }
  if (!*session) {
    user = text("cli.repl.session.offline_parenthetical");
  } else {
    user = library::session_user_label(**session);
    // Only a status other than "active" is shown: label "u1" with status "expired" gives "u1
    // (expired)".
    if ((*session)->status != "active") user += " (" + (*session)->status + ")";
  }
  auto documents = library::list_documents_with_sync(vault);
  if (!documents) {
    output::print_warning(documents.error().message());
    return;
  }
  auto pending = library::count_pending_processing_tasks(vault);
  if (!pending) {
    output::print_warning(pending.error().message());
    return;
  }
  const bool color = output::color_enabled();
  // Formatted before the summary because the finished text, colour codes included, is itself a
  // placeholder value there.
  std::string pending_text =
      i18n::format_message("cli.banner.pending", {{"count", std::to_string(*pending)}});
  // Zero pending tasks get no colour of their own.
  if (*pending > 0 && color) pending_text = output::paint("93", pending_text);
  std::string summary = i18n::format_message(
      "cli.banner.summary",
      {{"user", user}, {"docs", std::to_string(documents->size())}, {"pending", pending_text}});
  if (color) summary = output::paint("92", summary);
  std::string line;
  if (output::is_console(1)) line += "\x1b[K";
  line += summary;
  output::print_line(line);
}

bool print_update_notice() {
  auto config = config::load_global_config();
  // True means that the session goes on, so an unreadable configuration just skips the check.
  if (!config) return true;
  // An origin set in the configuration takes precedence over the built-in one.
  const std::string origin = config->server.origin ? *config->server.origin
                                                   : std::string(config::builtin_platform_origin());
  // The result is examined as soon as the call returns, so the first prompt waits for the check.
  // The lambda borrows origin by reference, which stays alive in this function.
  auto check = updater::run_on_updater_thread<updater::UpdateCheck>([&] {
    return updater::check_desktop_update(origin, std::string(commands::kProgramVersion));
  });
  // A failed check and a check that found nothing end alike, without a message. Past this line
  // check->update holds a value, which both messages below read.
  if (!check || !check->update) return true;
  if (check->decision == updater::UpdateDecision::force_required) {
    output::print_error_line(
        "\n" + i18n::format_message("cli.banner.force_update_required",
                                    {{"current", std::string(commands::kProgramVersion)},
                                     {"target", check->update->version_name}}));
    // The only path that returns false; an optional update prints its line and lets the session
    // continue.
    return false;
  }
  output::print_line(i18n::format_message("cli.banner.update_available",
                                          {{"version", check->update->version_name}}));
  return true;
}

}  // namespace lorvex::cli::repl
