// Turning a Markdown text the assistant produced into a library document of its own. The text
// becomes a source whose bytes live in the blob store, seen at "vault://ai_chat/<file name>",
// with a document, its primary link, the status "draft" and a first "human_reviewed" version,
// so the rest of the library treats it like an imported file.
//
// The steps commit one after another (blob, source and location, document and link, status,
// version, parse link); a failure stops where it happens and what was committed stays. A blob
// left unreferenced that way goes at the next compaction.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

inline constexpr std::string_view kUntitledDocument = "未命名文档";
inline constexpr std::string_view kCreatedDocumentFolder = "vault://ai_chat/";
inline constexpr std::string_view kCreatedDocumentQuality =
    R"({"warnings":[],"eligibility":"clean"})";

// The title trimmed, or "未命名文档" when nothing is left.
std::string created_document_title(std::string_view title);
// Every character that is neither alphanumeric nor "-" becomes "_", then ".md".
std::string created_document_file_name(std::string_view title);

// (document id "doc-...", version id "ver-..."). An empty or reserved category name files the
// document under no category; any other refused name fails after the source was stored.
std::expected<std::pair<std::string, std::string>, vault::VaultError> create_document(
    vault::Vault& vault, std::string_view title, std::string_view category_name,
    std::string_view content);

}  // namespace lorvex::library
