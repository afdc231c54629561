// The update command: see update_command.h. The check, the download and the install step are the
// updater's (infra/updater/update_check.h); this file reads the words and says what happened. No
// running instance is closed for an install that cannot happen.
#include "cli/commands/update_command.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "cli/commands/command_vault.h"
#include "cli/commands/number_words.h"
#include "cli/commands/program_version.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "infra/config/config_load.h"
#include "infra/config/config_lookups.h"
#include "infra/config/value_text.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/updater/update_check.h"
#include "infra/updater/update_install.h"

namespace lorvex::cli::commands {
namespace {

using output::print_error_line;
using output::print_line;

using i18n::text;

// Carries an update from the command words to the exit code: settings give the service origin, the
// check gives a release, and the release gives the notes, the checksum and the package to install.
// Each stage needs the result of the one before and returns early when there is nothing more to
// do. The check and the download run through the updater thread helper, and errors from the check,
// the download and the install are printed by failed.
int failed(const std::string& error) {
  print_error_line(i18n::format_message("cli.update.failed", {{"error", error}}));
  return kExitFailure;
}

}  // namespace

int update_command(std::span<const std::string> words) {
  bool check_only = false, yes = false;
  for (const auto& w : words) {
    // Help returns as soon as its word is met, before the configuration is read or a request is
    // made.
    if (w == "--help" || w == "-h") {
      std::string help = "lorvex update [--check] [--yes]\n  ";
      help += text("cli.help.update_command");
      help += "\n  --check, -c   " + text("cli.update.checking");
      help += "\n  --yes, -y     Non-interactive (automatic yes to prompts)\n";
      output::write_and_flush(help);
      return kExitOk;
    }
    if (w == "--check" || w == "-c") check_only = true;
    if (w == "--yes" || w == "-y") yes = true;
  }
  auto config = config::load_global_config();
  // A configuration that cannot be loaded does not stop the update; default settings take its
  // place.
  const config::GlobalConfig settings = config ? *config : config::GlobalConfig{};
  const std::string origin = settings.server.origin
                                 ? *settings.server.origin
                                 : std::string(config::builtin_platform_origin());
  print_line(text("cli.update.checking"));
  auto check = updater::run_on_updater_thread<updater::UpdateCheck>(
      [&] { return updater::check_desktop_update(origin, std::string(kProgramVersion)); });
  if (!check) return failed(check.error().text());
  if (!check->update) {
    print_line(
        i18n::format_message("cli.update.up_to_date", {{"version", std::string(kProgramVersion)}}));
    return kExitOk;
  }
  const updater::UpdateInfo& info = *check->update;
  std::string found =
      i18n::format_message("cli.update.found_version", {{"version", info.version_name}});
  if (check->decision == updater::UpdateDecision::force_required)
    found += " " + text("cli.update.force_tag");
  print_line(found);
  // Notes made only of whitespace trim to nothing, and the whole block with its rules is left out.
  const std::string_view notes = config::trim_unicode_whitespace(info.release_notes);
  if (!notes.empty()) {
    // The notes are text from the service, so control characters are stripped before printing;
    // escape sequences in them could otherwise move the cursor or recolour the terminal.
    const std::string rule(40, '-');
    output::write_and_flush("\n" + text("cli.update.release_notes") + "\n" + rule + "\n" +
                            output::strip_control_chars(notes) + "\n" + rule + "\n\n");
  }
  // An available update also gives the success code here, so a script has to read the output to
  // tell it from being up to date.
  if (check_only) return kExitOk;
  // Looked up before the question, so nobody is asked to confirm a release that would then be
  // refused.
  const std::string checksum = updater::release_checksum(info);
  if (checksum.empty()) {
    print_error_line(text("cli.update.checksum_missing"));
    return kExitFailure;
  }
  if (!yes) {
    const auto answer = ask_yes_no(text("cli.update.confirm_prompt"));
    // An answer that could not be read is a failure, while a plain no is a normal end.
    if (answer == AnswerRead::Failed) return kExitFailure;
    if (answer == AnswerRead::No) return kExitOk;
  }
  print_line(text("cli.update.downloading"));
  auto result = updater::run_on_updater_thread<std::filesystem::path>([&] {
    return updater::download_update(
        info.download_url, checksum, kProgramVersion, [](const updater::DownloadProgress& p) {
          // The carriage return rewrites the same terminal line at each step; the line break after
          // the download ends that line, also before an error message.
          output::write_and_flush("\r" +
                                  i18n::format_message("cli.update.download_progress",
                                                       {{"percent", std::to_string(p.percent)}}));
        });
  });
  output::write_and_flush("\n");
  if (!result) return failed(result.error().text());
  print_line(text("cli.update.verifying"));
  print_line(text("cli.update.applying"));
  std::error_code own_error;
  // The link names the running executable, so a program at /opt/tool/bin/app gives /opt/tool/bin.
  // The error_code overload keeps a failed read from throwing.
  const std::filesystem::path install_folder =
      std::filesystem::read_symlink("/proc/self/exe", own_error).parent_path();
  if (auto installed =
          updater::install_update(*result, install_folder, static_cast<std::uint32_t>(::getpid()),
                                  updater::InstallingProgram::command_line);
      !installed) {
    return failed(installed.error().text());
  }
  print_line(text("cli.update.success"));
  return kExitOk;
}

}  // namespace lorvex::cli::commands
