// Parser-warning acknowledgement: see docs_ack.h.
#include "cli/commands/docs_ack.h"

#include <nlohmann/json.hpp>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/output/terminal.h"
#include "infra/common/ids.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_reads.h"
#include "infra/library/version_assets.h"
#include "infra/library/version_writer.h"

namespace lorvex::cli::commands {

std::expected<AcknowledgedQuality, vault::VaultError> acknowledge_warnings(
    std::string_view quality) {
  nlohmann::json value = nlohmann::json::parse(quality, nullptr, false);
  if (value.is_discarded()) {
    return std::unexpected(vault::VaultError::integrity("invalid quality metadata"));
  }
  AcknowledgedQuality out;
  if (value.is_object()) {
    auto it = value.find("warnings");
    if (it != value.end() && it->is_array()) {
      for (auto& element : *it) {
        if (!element.is_string()) continue;
        const auto& text = element.get_ref<const std::string&>();
        if (text.starts_with(kAcknowledgedPrefix)) continue;
        element = std::string(kAcknowledgedPrefix) + text;
        ++out.marked;
      }
    }
  }
  out.quality = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

namespace {

std::expected<std::int64_t, vault::VaultError> acknowledge_latest(vault::Vault& vault,
                                                                  const std::string& doc_id) {
  auto versions = library::list_document_versions(vault, doc_id);
  if (!versions) return std::unexpected(versions.error());
  if (versions->empty())
    return std::unexpected(vault::VaultError::invalid_operation("VERSION_NOT_FOUND"));
  const auto& latest = versions->back();
  std::string quality;
  {
    auto db = vault.lock_db();
    auto row = db->query_row(
        "SELECT v.version_no, (SELECT MAX(version_no) FROM document_version WHERE document_id = "
        "?2), v.quality FROM document_version v WHERE v.id = ?1 AND v.document_id = ?2",
        latest.id, doc_id);
    if (!row) {
      if (row.error().kind == sqlite::ErrorKind::NoRows) {
        return std::unexpected(vault::VaultError::invalid_operation("VERSION_NOT_FOUND"));
      }
      return std::unexpected(vault::VaultError::database(std::move(row.error())));
    }
    if (row->column_int64(0) != row->column_int64(1)) {
      return std::unexpected(vault::VaultError::invalid_operation(
          "ACK_NOT_LATEST_VERSION", "only the latest version can be acknowledged"));
    }
    quality = row->column_text(2);
  }
  auto marked = acknowledge_warnings(quality);
  if (!marked) return std::unexpected(marked.error());
  if (marked->marked == 0) {
    return std::unexpected(vault::VaultError::invalid_operation(
        "ACK_NOTHING_TO_CONFIRM", "version has no unconfirmed warnings"));
  }
  auto markdown = library::read_version_markdown(vault, latest.id);
  if (!markdown) return std::unexpected(markdown.error());
  const std::string new_id = common::new_uuid_v4();
  auto written = library::add_document_version(vault, new_id, doc_id, "human_reviewed", latest.id,
                                               *markdown, marked->quality, {});
  if (!written) return std::unexpected(written.error());
  if (auto copied = library::copy_version_assets(vault, latest.id, new_id); !copied) {
    return std::unexpected(copied.error());
  }
  library::invalidate_document_cache(vault, doc_id);
  library::notify_rag_runner(vault);
  return written->version_no;
}

}  // namespace

int docs_ack(std::span<const std::string> arguments) {
  if (arguments.size() < 2) {
    output::print_error_line(i18n::message_text("cli.commands.docs.docs_ack_usage"));
    return kExitUsage;
  }
  auto opened = open_command_vault(arguments[0]);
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
