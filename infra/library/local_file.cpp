// Importing one file from disk: the read is the directory scan's checked read (no links, no
// change while reading), then registration in its own transaction, then parsing.
#include "infra/library/local_file.h"

#include <mutex>
#include <shared_mutex>

#include "infra/library/directory_scan.h"
#include "infra/library/document_reads.h"
#include "infra/library/parse_dispatch.h"
#include "infra/library/parse_source.h"
#include "infra/sqlite/transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

// Takes a file from disk to a parsed document, with each stage finished before the next begins.
// The one-argument read fetches the metadata first and passes it on as the state the checked read
// has to find. The import then registers the bytes and parses them unless their source was parsed
// already. It holds no lock while reading the file or parsing, and errors come back as values.
VaultError op(const char* code) { return VaultError::invalid_operation(code); }

}  // namespace

std::expected<SourceFile, VaultError> read_source_file(const std::filesystem::path& path) {
  auto expected = file_metadata_no_follow(path);
  if (!expected) return std::unexpected(VaultError::io(expected.error()));
  if (expected->is_link) return std::unexpected(op("SOURCE_LINK_UNVERIFIED"));
  auto read = read_source_file(path, *expected);
  if (!read) return std::unexpected(std::move(read.error()));
  return SourceFile{std::move(read->bytes), std::move(read->mtime)};
}

std::expected<RegisteredSource, VaultError> import_local_file(vault::Vault& vault,
                                                              const std::filesystem::path& path) {
  auto file = read_source_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  RegisteredSource registered;
  {
    // The blob lock is taken before the database lock, and both are held until the commit is done.
    // Shared mode lets other shared holders run alongside, while an exclusive one has to wait.
    std::shared_lock blob_guard(vault.blob_lock());
    auto db = vault.lock_db();
    // Immediate mode takes SQLite's write lock at the start, so a competing writer shows up here
    // and not halfway through the registration.
    auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
    if (!tx) return std::unexpected(VaultError::database(std::move(tx.error())));
    auto r = register_source(vault, db.conn(), path.string(), file->bytes, file->mtime, true);
    if (!r) {
      tx->rollback();
      return std::unexpected(std::move(r.error()));
    }
    if (auto c = tx->commit(); !c)
      return std::unexpected(VaultError::database(std::move(c.error())));
    registered = std::move(*r);
  }
  // This comes after the commit, so a cache filled again from now on reads the new rows.
  invalidate_document_cache(vault, registered.document_id);
  {
    // Content seen before (at this or another path) was parsed then; its original may be gone.
    auto db = vault.lock_db();
    auto done = db->query_int64("SELECT EXISTS(SELECT 1 FROM parsed_source WHERE source_id=?1)",
                                registered.source_id);
    if (!done) return std::unexpected(VaultError::database(std::move(done.error())));
    if (*done != 0) return registered;
  }
  auto parsed = parse_source(vault, registered.source_id);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return registered;
}

}  // namespace lorvex::library
