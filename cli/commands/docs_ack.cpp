// Parser-warning acknowledgement: see docs_ack.h. The acknowledgement is the library's.
#include "cli/commands/docs_ack.h"

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/output/terminal.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_reads.h"
#include "infra/library/warning_acknowledgement.h"

namespace lorvex::cli::commands {

namespace {

// Takes the last listed version as the latest, so it relies on the library listing versions oldest
// first. Library errors pass through unchanged for `docs_ack` to word.
std::expected<std::int64_t, vault::VaultError> acknowledge_latest(vault::Vault& vault,
                                                                  const std::string& doc_id) {
  auto versions = library::list_document_versions(vault, doc_id);
  if (!versions) return std::unexpected(versions.error());
  // Must come before `back()`, which is undefined on an empty vector.
  if (versions->empty())
    return std::unexpected(vault::VaultError::invalid_operation("VERSION_NOT_FOUND"));
  auto written = library::acknowledge_version_warnings(vault, doc_id, versions->back().id);
  if (!written) return std::unexpected(std::move(written.error()));
  // The second half of the pair is the number `docs_ack` prints as the version.
  return written->second;
}

}  // namespace

// Checks the argument count, opens the vault, then acknowledges; each failure ends the command
// before the success line. Arguments after the second are ignored.
int docs_ack(std::span<const std::string> arguments) {
  if (arguments.size() < 2) {
    output::print_error_line(i18n::message_text("cli.commands.docs.docs_ack_usage"));
    return kExitUsage;
  }
  auto opened = open_command_vault(arguments[0]);
  // The error of `open_command_vault` is already an exit code, so it is returned as it is.
  if (!opened) return opened.error();
  auto result = acknowledge_latest(**opened, arguments[1]);
  if (!result) {
    output::print_error_line(i18n::format_message(
        "cli.commands.docs.docs_ack_failed", {{"error", vault_error_message(result.error())}}));
    return kExitFailure;
  }
  output::print_line(i18n::format_message("cli.commands.docs.document_acknowledged",
                                          {{"version_no", std::to_string(*result)}}));
  return kExitOk;
}

}  // namespace lorvex::cli::commands
