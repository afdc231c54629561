// Small reads and writes over sources, their locations and their document links, and the pure
// naming rules of imported files (media type, title, document kind). The connection-taking
// functions run on a connection the caller has locked, usually inside its transaction.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// The media type of a file name's extension (ASCII case ignored); "application/octet-stream"
// for anything else.
std::string_view media_type_for_file_name(std::string_view file_name);
// The stem of a name with one of the known document extensions, trimmed; the name unchanged
// otherwise (also when the trimmed stem would be empty).
std::string title_from_file_name(std::string_view name);
// "pdf", "image", "presentation", "table" or "document".
std::string_view doc_kind_for_media_type(std::string_view media_type);

std::expected<bool, vault::VaultError> source_has_document(sqlite::Connection& conn,
                                                           std::string_view source_id);
std::expected<bool, vault::VaultError> source_has_location(sqlite::Connection& conn,
                                                           std::string_view source_id);
std::expected<std::optional<std::string>, vault::VaultError> first_document_of_source(
    sqlite::Connection& conn, std::string_view source_id);
std::expected<std::optional<std::string>, vault::VaultError> document_at_other_source_path(
    sqlite::Connection& conn, std::string_view path, std::string_view source_id);
std::expected<bool, vault::VaultError> document_source_link_exists(sqlite::Connection& conn,
                                                                   std::string_view document_id,
                                                                   std::string_view source_id);
// One statement without parameters.
std::expected<void, vault::VaultError> execute_plain(sqlite::Connection& conn,
                                                     std::string_view sql);
// Deletes the source's ignored marker, locations and row; the caller has dropped the
// `source_no_delete` trigger inside its own transaction.
std::expected<void, vault::VaultError> delete_source_rows(sqlite::Connection& conn,
                                                          std::string_view source_id);

}  // namespace lorvex::library
