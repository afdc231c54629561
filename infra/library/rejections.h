// Turning a parse rejection into the library's error, and recording a failure on a document.
//
// A rejection's code is also an `ImportFailureCode` text, so it can be stored on the document
// unchanged. Recording a failure only touches documents without content ('discovered',
// 'pending_ocr', 'failed'): a failed re-parse never degrades a document that has a version.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "infra/parser/parsed_document.h"
#include "infra/sqlite/connection.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// The invalid-operation error whose code is the rejection's code and whose diagnostic is its
// message text.
vault::VaultError vault_error_from_rejection(parser::ParseRejection rejection);

// The failure code with the same text as the rejection's code.
vault::ImportFailureCode import_failure_code_for_rejection(parser::ParseRejectionKind kind);

// Marks the document failed with `code` on a connection the caller holds (inside or outside a
// transaction). Returns the number of rows changed (0 or 1).
std::expected<std::int64_t, vault::VaultError> mark_document_failed(sqlite::Connection& conn,
                                                                    std::string_view document_id,
                                                                    vault::ImportFailureCode code);

}  // namespace lorvex::library
