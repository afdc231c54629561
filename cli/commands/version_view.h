// Everything `docs view` shows of one version of a document: the document's id, title and
// status, all its version entries, the readable paths of its sources, where the version's text
// came from, the version's assets and stored warnings, and its Markdown.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/library/document_reads.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::cli::commands {

struct ViewAsset {
  std::string id;
  std::string name;
  std::string mime;
  std::string source_location;  // compact JSON
};

struct DocumentView {
  std::string document_id;
  std::string title;
  std::string content_status;
  std::vector<library::VersionSummary> versions;
  std::vector<std::string> source_paths;  // primary first
  std::string source_spans;               // compact JSON; "[]" when the version has none
  std::vector<ViewAsset> assets;
  std::vector<std::string> warnings;  // stored warning strings
  std::string markdown;
};

// The version numbered `version_no`, or the highest one. A number the document lacks is
// "VERSION_NOT_FOUND"; a document without versions gives no entries, empty Markdown and one
// warning saying why the content is unavailable.
std::expected<DocumentView, vault::VaultError> read_document_view(
    vault::Vault& vault, std::string_view document_id, std::optional<std::int64_t> version_no);

}  // namespace lorvex::cli::commands
