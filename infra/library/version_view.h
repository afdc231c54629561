// Reading one version of a document with everything a reader shows beside it: the document's
// current content record, its version list, the version's Markdown, assets with their locations,
// warnings in code form, where the text came from, and the readable paths of its sources.
//
// A version is immutable, so the version's own rows are read under one hold of the connection
// mutex and are consistent; the source paths are read under a second hold and may reflect a
// later moment. Every failure ends the read: nothing partial is returned. The locations are boxed
// JSON values, so that a reader which only looks at the text or the warnings need not include
// <nlohmann/json.hpp>.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/helpers/json_box.h"
#include "infra/library/document_reads.h"
#include "infra/sqlite/statement.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// A document's current content: the text of its newest version, or an explanation beginning
// "content unavailable: " when it has none.
struct DocumentContent {
  std::string content;
  std::optional<std::string> updated_at;
  std::string doc_kind;
  std::optional<std::string> last_error_code;
};

struct VersionViewAsset {
  std::string id;
  std::string name;
  std::string mime;
  helpers::JsonBox location;
};

struct VersionView {
  DocumentContent document;
  std::string markdown;
  std::vector<VersionSummary> versions;
  std::vector<std::string> source_paths;  // readable locations, primary first
  std::vector<VersionViewAsset> assets;
  std::vector<std::string> warnings;  // code form
  helpers::JsonBox source_location;
};

// The database error "Query returned no rows" for an unknown document.
std::expected<DocumentContent, vault::VaultError> read_document_content(
    vault::Vault& vault, std::string_view document_id);

// Column 0 of every row of a prepared query, as text; the first failure is returned.
std::expected<std::vector<std::string>, vault::VaultError> collect_string_rows(
    sqlite::Statement& statement);

// The version with this number, or the newest without one. "VERSION_NOT_FOUND" for a number
// the document does not have; a document without versions read without a number gives an empty
// view with the one warning "CONTENT_UNAVAILABLE:<explanation>".
std::expected<VersionView, vault::VaultError> read_version(vault::Vault& vault,
                                                           std::string_view document_id,
                                                           std::optional<std::int64_t> version_no);

}  // namespace lorvex::library
