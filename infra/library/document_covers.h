// A document's cover image: one local image per document, kept beside it (not versioned, no push
// state): the bytes live once in the vault's blob store and one `document_cover` row names the
// blob.
//
// Invariants: an image is accepted only when the type named by its file extension and the type
// named by its content signature agree and it holds at most 5 MiB; a larger file is not read. A
// new blob is written under the blob lock held shared until the row naming it is committed, so a
// concurrent sweep cannot take it; a replaced or cleared cover's old blob is released afterwards
// (the sweep takes the blob lock exclusively) and only when no row names it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

inline constexpr std::uintmax_t kCoverMaxBytes = 5'242'880;

// A cover image as read and checked from its file, or as stored.
struct DocumentCover {
  std::string name;
  std::string mime;
  std::vector<std::uint8_t> bytes;
};

// The cover with its verified bytes, or nothing. A cover whose blob is missing or damaged fails
// with the blob store's error.
std::expected<std::optional<DocumentCover>, vault::VaultError> load_document_cover(
    vault::Vault& vault, std::string_view document_id);

// The cover's blob id on a connection the caller holds.
std::expected<std::optional<std::string>, vault::VaultError> document_cover_blob(
    sqlite::Connection& conn, std::string_view document_id);

// Why a file cannot become a cover.
enum class CoverFileError : std::uint8_t {
  not_a_file,   // no file name (blank, ".", "..") or not a regular file
  unreadable,   // missing, or its size or bytes could not be read
  not_a_cover,  // over 5 MiB, or extension and signature do not name the same accepted type
};

// The type an extension names: the text after the last dot, ASCII lower-cased, one of jpg/jpeg,
// png, gif, webp; empty when the name has no dot, its only dot is the first character, it ends
// in a dot, or the type is none of those.
std::string_view cover_extension_mime(std::string_view file_name);
// The type the content's signature names (WebP, JPEG, PNG, GIF); empty for any other content.
std::string_view cover_signature_mime(std::span<const std::uint8_t> bytes);

// Reads and checks the chosen file; the cover's name is the file name, its type the one both
// the extension and the signature name.
std::expected<DocumentCover, CoverFileError> read_cover_file(const std::filesystem::path& path);

// Makes `cover` the document's cover, replacing any earlier one; the replaced blob is released
// when nothing names it. A document id that names no document is refused by the database and
// stores no row.
std::expected<void, vault::VaultError> set_document_cover(vault::Vault& vault,
                                                          std::string_view document_id,
                                                          const DocumentCover& cover);

// Removes the document's cover (none, or an unknown id, succeeds the same way) and releases its
// blob when nothing names it.
std::expected<void, vault::VaultError> clear_document_cover(vault::Vault& vault,
                                                            std::string_view document_id);

// The previous blob id when there is one and it differs (bytewise) from the new one.
std::optional<std::string> superseded_cover_blob(const std::optional<std::string>& previous,
                                                 std::string_view new_blob);

}  // namespace lorvex::library
