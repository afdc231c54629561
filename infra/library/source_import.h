// A file enters the library as a source: its exact bytes, stored once in the blob store under
// their BLAKE3 digest (`source_hash` is unique), one location row per path where they were
// seen, and a link to the document that presents them.
//
// `register_source` runs inside the caller's immediate transaction on the locked connection and
// never commits, rolls back or locks by itself. The caller also holds the vault's `blob_lock`
// shared, since the bytes may be written to the blob store before the rows that name them are
// committed. `import_source_file` is the whole road for a file that exists only in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

struct RegisteredSource {
  std::string source_id;
  std::string document_id;
};

struct ImportOutcome {
  std::string document_id;
  bool existing = false;  // the same content was already in the library; nothing was written
};

inline constexpr std::string_view kVirtualPathPrefix = "lorvex-virtual:";

std::expected<RegisteredSource, vault::VaultError> register_source(
    vault::Vault& vault, sqlite::Connection& conn, std::string_view path,
    std::span<const std::uint8_t> bytes, std::string_view mtime, bool readable);

// Imports a file held in memory under a virtual path "lorvex-virtual:/<uuid>/<file name>".
// `markdown`, when given, is parsed (as "content.md") in place of the bytes; the source still
// keeps the bytes. Refuses unsupported names ("SOURCE_UNSUPPORTED") and sizes outside 1 byte to
// 64 MiB ("SOURCE_SIZE_INVALID"). Takes the locks itself: the caller holds none.
std::expected<ImportOutcome, vault::VaultError> import_source_file(
    vault::Vault& vault, std::string_view file_name, std::span<const std::uint8_t> bytes,
    const std::optional<std::string>& category_name, const std::optional<std::string>& markdown);

// The modification text of an in-memory import: the UTC time in RFC 3339 with "+00:00" and as
// many fractional digits as needed (none, 3, 6 or 9).
std::string rfc3339_utc(std::int64_t unix_nanos);

}  // namespace lorvex::library
