// `vault init` and `vault check`: see vault_commands.h.
#include "cli/commands/vault_commands.h"

#include <filesystem>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "infra/common/app_home.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/config/vault_paths.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/maintenance/leftovers.h"
#include "infra/vault/database.h"

namespace lorvex::cli::commands {
namespace {

using output::print_error_line;
using output::print_line;
using vault::VaultError;

std::string path_text(const std::filesystem::path& p) { return p.string(); }

}  // namespace

// A given path is used as it stands; without one the vault goes into the app home folder under the
// default file name. The settings are written only after create_vault has succeeded, so a failed
// init changes neither the last vault nor the default.
int vault_init(const std::optional<std::string>& path_arg) {
  std::filesystem::path path;
  const bool defaulted = !path_arg.has_value();
  if (path_arg) {
    path = *path_arg;
  } else {
    const auto home = common::app_home_dir();
    if (!home) {
      print_error_line(i18n::message_text("cli.commands.vault.default_vault_path_indeterminate"));
      return kExitFailure;
    }
    path = *home / config::kDefaultVaultFileName;
    std::error_code ignored;
    std::filesystem::create_directories(*home, ignored);
  }

  auto created = maintenance::create_vault(path);
  if (!created) {
    // path() may be null, so it is tested before use; an AlreadyExists error without a path falls
    // through to the general failure below and returns kExitFailure.
    if (const auto* existing = created.error().path();
        existing && created.error().is(VaultError::Kind::AlreadyExists)) {
      print_error_line(i18n::format_message("cli.commands.vault.vault_already_exists",
                                            {{"p", path_text(*existing)}}));
      return kExitExists;
    }
    print_error_line(i18n::format_message("cli.commands.vault.vault_initialize_failed",
                                          {{"error", vault_error_message(created.error())}}));
    return kExitFailure;
  }
  const VaultHandle& v = *created;
  print_line(i18n::message_text("cli.commands.vault.vault_initialize_success"));
  print_line("path: " + path_text(v->path()));
  print_line("vault_id: " + v->vault_id());
  print_line(i18n::message_text("cli.commands.vault.format_version_v1"));

  (void)config::remember_last_vault(path_text(v->path()));
  // Only an init without a path sets the configured default, so creating an extra vault elsewhere
  // with an explicit path leaves the default alone.
  if (defaulted) {
    (void)config::update_global_config([&](config::GlobalConfig& cfg) {
      cfg.vault.default_path = path_text(v->path());
      return true;
    });
  }
  return kExitOk;
}

// Checks in three stages: open, format version, then blobs. Each stage returns on failure, so the
// success lines appear only when all three have passed.
int vault_check(const std::optional<std::string>& path_arg) {
  std::string path;
  if (path_arg) {
    path = *path_arg;
  } else {
    auto cfg = config::load_global_config();
    // A config that cannot be loaded and one without a default path end the same way: nothing to
    // check, reported as a usage error.
    std::optional<std::string> chosen = cfg ? config::default_vault_path(*cfg) : std::nullopt;
    if (!chosen) {
      print_error_line(i18n::message_text("cli.commands.vault.vault_path_missing"));
      return kExitUsage;
    }
    path = *chosen;
  }

  // The check reports what killed runs left in the blob store instead of removing it.
  auto opened = maintenance::open_vault_database(path, {.remove_blob_temp_files = false});
  if (!opened) {
    const VaultError& e = opened.error();
    // Open errors fall into three groups: a missing file is a usage error, an integrity error
    // keeps its own code, and the rest is a plain failure.
    if (e.is(VaultError::Kind::NotFound)) {
      print_error_line(i18n::format_message("cli.commands.vault.vault_file_not_found",
                                            {{"p", path_text(*e.path())}}));
      return kExitUsage;
    }
    if (e.is(VaultError::Kind::Integrity)) {
      print_error_line(
          i18n::format_message("cli.commands.vault.vault_integrity_check_failed",
                               {{"error", i18n::message_text("cli.error.integrity")}}));
      return kExitIntegrity;
    }
    print_error_line(i18n::format_message("cli.commands.vault.vault_check_failed",
                                          {{"error", vault_error_message(e)}}));
    return kExitFailure;
  }
  const VaultHandle& v = *opened;
  const auto format_version = vault::read_format_version(*v);
  // By now the vault has opened, so an unreadable format version counts as damage and not as a
  // general failure.
  if (!format_version) {
    print_error_line(i18n::format_message("cli.commands.vault.vault_integrity_check_failed",
                                          {{"error", i18n::message_text("cli.error.integrity")}}));
    return kExitIntegrity;
  }
  // Every blob a row needs must be there with the bytes its name promises; a backup or a
  // re-parse would otherwise fail long after the damage.
  auto blobs = maintenance::check_vault_blobs(*v);
  // This means the check could not be carried out, which says nothing about the blobs; damage it
  // did find is handled below and returns kExitIntegrity.
  if (!blobs) {
    print_error_line(i18n::format_message("cli.commands.vault.vault_check_failed",
                                          {{"error", vault_error_message(blobs.error())}}));
    return kExitFailure;
  }
  // Every reported id is printed before returning, so one run shows all the damage found. With two
  // missing and one corrupted there are three lines and then the summary.
  if (!blobs->missing.empty() || !blobs->corrupted.empty()) {
    for (const auto& id : blobs->missing) {
      print_error_line(i18n::format_message("cli.commands.vault.blob_missing", {{"id", id}}));
    }
    for (const auto& id : blobs->corrupted) {
      print_error_line(i18n::format_message("cli.commands.vault.blob_corrupted", {{"id", id}}));
    }
    print_error_line(i18n::format_message("cli.commands.vault.vault_integrity_check_failed",
                                          {{"error", i18n::message_text("cli.error.integrity")}}));
    return kExitIntegrity;
  }
  print_line(i18n::message_text("cli.commands.vault.vault_integrity_ok"));
  print_line("path: " + path_text(v->path()));
  print_line("vault_id: " + v->vault_id());
  print_line("format_version: " + std::to_string(*format_version));
  // Leftovers are listed after the success lines and do not change the exit code: they are
  // reported, not counted as damage. File names can hold control characters, which are stripped
  // before printing.
  for (const auto& leftover : maintenance::find_vault_leftovers(v->path())) {
    print_line(i18n::format_message("cli.commands.vault.leftover_found",
                                    {{"p", output::strip_control_chars(path_text(leftover))}}));
  }
  return kExitOk;
}

}  // namespace lorvex::cli::commands
