// The one writer of document versions.
//
// Every new version, whether a parsed import (store_parsed.h) or a later version of an existing
// document (OCR text, AI cleaning, reviewed edits, rollbacks, created documents), is written by
// the functions here, so the rules hold for all of them:
// - the version number and the default parent are read inside the caller's immediate
//   transaction (max + 1), so two writers can never take the same number;
// - the fingerprint (BLAKE3) and the wiki content hash (SHA-256) are both taken over the
//   newline-normalised text, so one text never gets two hashes; the stored Markdown keeps its
//   bytes as given;
// - blobs are written while the vault's `blob_lock` is held shared, from before the first blob
//   write until the rows naming them are committed or rolled back (lock order: `blob_lock`, then
//   the connection mutex);
// - a version row is never changed afterwards (the schema's triggers refuse it).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// One asset stored with a new version.
struct VersionAssetInput {
  std::string name;
  std::string mime;
  std::string source_location;  // a JSON text: "{}" or "null" when the asset has no location
  std::vector<std::uint8_t> bytes;
};

struct VersionHashes {
  std::string version_fingerprint;  // 64 lower-case hex digits
  std::string wiki_content_hash;    // 64 lower-case hex digits
  std::int64_t version_no = 0;      // the number the version received
};

// Fingerprint and wiki content hash of a version text (both over its normalised form).
VersionHashes version_hashes(std::string_view markdown);

// What writing a version text costs in processor time, done without the database: its hashes
// and its stored (compressed) bytes. The writer stores exactly what it would work out itself.
struct PreparedVersionText {
  VersionHashes hashes;
  std::vector<std::uint8_t> stored;
};
PreparedVersionText prepare_version_text(std::string_view markdown);

// Writes the rows and blobs of one version inside a transaction the caller has opened on the
// vault connection (the caller holds `blob_lock` shared and the connection mutex). `kind` must
// be "parsed", "ai_cleaned" or "human_reviewed" ("VERSION_KIND_INVALID" otherwise). Also updates
// the document's `updated_at` and recomputes its `doc_kind` from the text (a text starting with
// the large-table marker makes a 'table'; 'pdf', 'image' and 'presentation' documents keep their
// kind). Neither commits nor rolls back.
std::expected<VersionHashes, vault::VaultError> insert_document_version(
    sqlite::Connection& conn, vault::Vault& vault, std::string_view version_id,
    std::string_view document_id, std::string_view kind,
    const std::optional<std::string>& parent_version_id, std::string_view markdown,
    std::string_view quality, const std::vector<VersionAssetInput>& assets);

// A check that runs inside the version write's transaction, before the version row is inserted:
// what it reads cannot change until the version is committed. Its failure rolls the
// transaction back and is what the write returns.
using VersionWriteGuard =
    std::function<std::expected<void, vault::VaultError>(sqlite::Connection&)>;

// insert_document_version in its own immediate transaction (after `guard`, when given); after
// the commit the text goes into the version Markdown cache, the document caches are invalidated
// and the retrieval runner is woken. Takes `blob_lock` and the connection mutex itself: the
// caller holds neither.
std::expected<VersionHashes, vault::VaultError> add_document_version(
    vault::Vault& vault, std::string_view version_id, std::string_view document_id,
    std::string_view kind, const std::optional<std::string>& parent_version_id,
    std::string_view markdown, std::string_view quality,
    const std::vector<VersionAssetInput>& assets, const VersionWriteGuard& guard = {});

// Sets the retrieval runner's work flag under its mutex and wakes it.
void notify_rag_runner(vault::Vault& vault);

namespace detail {

// The next version number of a document and its latest version (the default parent), read on
// the caller's connection inside its transaction.
std::expected<std::pair<std::int64_t, std::optional<std::string>>, vault::VaultError>
next_version_slot(sqlite::Connection& conn, std::string_view document_id);

// Every column a version row can carry; absent optionals are stored as NULL.
struct VersionRow {
  std::string id;
  std::string document_id;
  std::int64_t version_no = 0;
  std::string kind;
  std::optional<std::string> parent_version_id;
  std::string_view markdown;  // stored as given; hashed in its normalised form
  std::string outline;        // JSON text
  std::string structure;      // JSON text
  std::string quality;        // JSON text
  std::optional<std::string> data_boundary;
  std::optional<std::string> source_location;  // JSON text
  std::optional<std::string> provider_name;    // who produced the text (remote recognition)
  std::optional<std::string> model_version;
  // The hashes and the stored form of `markdown` worked out beforehand (off the thread that
  // writes, see prepare_version_text); worked out here when absent.
  const PreparedVersionText* prepared_text = nullptr;
};

// Inserts the version row and returns its hashes.
std::expected<VersionHashes, vault::VaultError> insert_version_row(sqlite::Connection& conn,
                                                                   const VersionRow& row);
// Stores each asset's bytes in the blob store and inserts its row, in order.
std::expected<void, vault::VaultError> insert_version_assets(
    sqlite::Connection& conn, const std::filesystem::path& vault_path, std::string_view version_id,
    const std::vector<VersionAssetInput>& assets);

}  // namespace detail
}  // namespace lorvex::library
