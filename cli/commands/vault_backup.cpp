// Vault backup and restore: see vault_backup.h.
#include "cli/commands/vault_backup.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/vault_access.h"
#include "cli/output/progress_spinner.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "infra/backup/backup_package.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"

namespace lorvex::cli::commands {
namespace {

namespace fs = std::filesystem;
using output::print_error_line;
using output::print_line;
using vault::VaultError;

using i18n::text;

// Prints the message for a failed restore and returns the exit code that goes with its kind.
// vault_restore also builds errors itself, such as already_exists for an occupied target, so its
// own checks and the library's refusals read the same.
int restore_failure(const VaultError& error) {
  switch (error.kind()) {
    case VaultError::Kind::AlreadyExists:
      // The path is dereferenced unchecked here and under NotFound, so an error of either kind
      // must carry one.
      print_error_line(i18n::format_message("cli.commands.vault.restore_target_already_exists",
                                            {{"p", error.path()->string()}}));
      return kExitExists;
    case VaultError::Kind::NotFound:
      print_error_line(i18n::format_message("cli.commands.vault.backup_package_not_found",
                                            {{"p", error.path()->string()}}));
      return kExitUsage;
    case VaultError::Kind::Integrity:
      // The sentence says that nothing was restored (the target is new); the second line says
      // what was wrong with the package, in the library's words.
      print_error_line(i18n::format_message("cli.commands.vault.restore_package_invalid",
                                            {{"error", text("cli.error.package_refused")}}));
      // integrity_text may be null, in which case the general message stands in; control
      // characters are stripped so that the reason cannot disturb the terminal.
      print_error_line(i18n::format_message(
          "cli.commands.vault.restore_refusal_reason",
          {{"reason", output::strip_control_chars(error.integrity_text() ? *error.integrity_text()
                                                                         : error.message())}}));
      return kExitIntegrity;
    default:
      print_error_line(i18n::format_message("cli.commands.vault.vault_restore_failed",
                                            {{"error", vault_error_message(error)}}));
      return kExitFailure;
  }
}

// False means either an empty folder or one that could not be listed, so a caller must check ec
// before taking it as empty. A path that is not a folder also sets ec.
bool is_non_empty_dir(const fs::path& dir, std::error_code& ec) {
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  return it != fs::directory_iterator();
}

}  // namespace

std::optional<std::string> last_option_value(std::span<const std::string> words,
                                             std::string_view option) {
  std::optional<std::string> value;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The bound check makes a trailing option without a value leave an earlier value in place:
    // --output a --output gives a.
    if (words[i] == option && i + 1 < words.size()) {
      value = words[i + 1];
      // Skips the value just taken, so a value spelled like the option is not read as another
      // option: --output --output x gives --output.
      ++i;
    }
  }
  return value;
}

int vault_backup(std::span<const std::string> arguments) {
  if (arguments.empty()) {
    print_error_line(text("cli.commands.vault.vault_backup_usage"));
    return kExitUsage;
  }
  // The first word is the vault path, so the option search begins after it; subspan(1) needs the
  // empty check above.
  const auto output_path = last_option_value(arguments.subspan(1), "--output");
  if (!output_path) {
    print_error_line(text("cli.commands.vault.vault_backup_output_required"));
    return kExitUsage;
  }
  auto opened = maintenance::open_vault_database(arguments[0]);
  if (!opened) {
    if (opened.error().is(VaultError::Kind::NotFound)) {
      print_error_line(i18n::format_message("cli.commands.vault.vault_file_not_found",
                                            {{"p", opened.error().path()->string()}}));
      return kExitUsage;
    }
    print_error_line(i18n::format_message("cli.commands.vault.vault_open_failed",
                                          {{"error", vault_error_message(opened.error())}}));
    return kExitFailure;
  }
  const fs::path destination(*output_path);
  std::error_code ec;
  // ec stays clear when there is no parent to create. An error set here is carried on instead of
  // returned at once: it suppresses the progress display and the export and becomes the error
  // reported below.
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
  // The export writes beside the destination under a temporary name and renames it into place
  // only when the package is complete.
  output::ProgressPrinter progress;
  if (!ec && output::is_console(STDOUT_FILENO)) {
    progress = output::spawn_progress_printer_on(
        i18n::message_text("cli.commands.vault.backup_in_progress"), true);
  }
  auto size = ec ? std::expected<std::uint64_t, VaultError>(std::unexpect, VaultError::io(ec))
                 : backup::write_backup_snapshot(**opened, destination);
  // Stopped before either outcome is printed, so the progress text does not run into the result or
  // the error. It is also called when no printer was spawned.
  progress.stop();
  if (!size) {
    print_error_line(i18n::format_message("cli.commands.vault.backup_creation_failed",
                                          {{"error", vault_error_message(size.error())}}));
    return kExitFailure;
  }
  std::string out = text("cli.commands.vault.vault_backup_success");
  out += "\nvault_id: " + (*opened)->vault_id();
  out += "\noutput: " + *output_path;
  out += "\nbytes: " + std::to_string(*size) + "\n";
  output::write_and_flush(out);
  return kExitOk;
}

int vault_restore(std::span<const std::string> arguments) {
  if (arguments.empty()) {
    print_error_line(text("cli.commands.vault.vault_restore_usage"));
    return kExitUsage;
  }
  const auto target_text = last_option_value(arguments.subspan(1), "--target");
  if (!target_text) {
    print_error_line(text("cli.commands.vault.vault_restore_target_required"));
    return kExitUsage;
  }
  const fs::path package(arguments[0]);
  std::error_code ec;
  if (!fs::is_regular_file(package, ec)) {
    print_error_line(
        i18n::format_message("cli.commands.vault.backup_package_not_found", {{"p", arguments[0]}}));
    return kExitUsage;
  }
  const fs::path target(*target_text);
  // Appends to the whole file name instead of replacing an extension: v.db gives v.db.blobs.
  fs::path blobs = target;
  blobs += ".blobs";
  // An empty file or an empty blob folder at the target holds nothing and may be replaced;
  // anything with content is refused before any work.
  const auto target_status = fs::symlink_status(target, ec);
  bool empty_file = false;
  if (fs::exists(target_status)) {
    // The status is that of the link itself, so a symlink is refused even if it points to an empty
    // file. When file_size fails it returns the largest value, which also counts as content.
    if (!fs::is_regular_file(target_status) || fs::file_size(target, ec) != 0 || ec) {
      return restore_failure(VaultError::already_exists(target));
    }
    empty_file = true;
  }
  bool empty_blobs = false;
  if (fs::exists(fs::symlink_status(blobs, ec))) {
    std::error_code list_error;
    if (is_non_empty_dir(blobs, list_error))
      return restore_failure(VaultError::already_exists(blobs));
    if (list_error) return restore_failure(VaultError::io(list_error));
    empty_blobs = true;
  }
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return restore_failure(VaultError::io(ec));
  }
  // The empty placeholders go before the restore, which is to create a new vault; the two flags
  // remember which of them to put back if it fails.
  if (empty_file) fs::remove(target, ec);
  if (empty_blobs) fs::remove(blobs, ec);
  auto restored = backup::restore_backup_as_new_vault(package, target);
  if (!restored) {
    // A failed restore leaves the target as it found it, empty placeholders included.
    if (empty_file) std::ofstream(target, std::ios::binary);
    if (empty_blobs) fs::create_directory(blobs, ec);
    return restore_failure(restored.error());
  }
  // The restored vault is opened like any other, so success is reported only for one that opens,
  // and the vault_id printed is the one it holds.
  auto opened = maintenance::open_vault_database(target);
  if (!opened) return restore_failure(opened.error());
  std::string out = text("cli.commands.vault.vault_restore_success");
  out += "\nvault_id: " + (*opened)->vault_id();
  out += "\ntarget: " + *target_text + "\n";
  output::write_and_flush(out);
  return kExitOk;
}

}  // namespace lorvex::cli::commands
