// One failure-code table serves both the scan's failure records and the parse rejections: the
// rejection codes are looked up by text in it.
#include "infra/library/rejections.h"

namespace lorvex::library {

vault::VaultError vault_error_from_rejection(parser::ParseRejection rejection) {
  return vault::VaultError::invalid_operation(
      std::string(parser::parse_rejection_code(rejection.kind)),
      parser::fmt_parse_rejection(rejection));
}

vault::ImportFailureCode import_failure_code_for_rejection(parser::ParseRejectionKind kind) {
  auto code = vault::import_failure_code_from_text(parser::parse_rejection_code(kind));
  // Every rejection code is in the table; the fallback is never taken.
  return code.value_or(vault::ImportFailureCode::PARSER_FAILED);
}

std::expected<std::int64_t, vault::VaultError> mark_document_failed(sqlite::Connection& conn,
                                                                    std::string_view document_id,
                                                                    vault::ImportFailureCode code) {
  auto r = conn.execute(
      "UPDATE local_document SET content_status='failed', last_error_code=?2 WHERE id=?1 AND "
      "content_status IN ('discovered','pending_ocr','failed')",
      document_id, vault::import_failure_code_text(code));
  if (!r) return std::unexpected(vault::VaultError::database(std::move(r.error())));
  return conn.changes();
}

}  // namespace lorvex::library
