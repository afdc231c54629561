// Message texts of every VaultError variant, the failure-code rule of the directory scan, library
// write transactions (commit, rollback with the first error, busy start) and the vault_meta reads
// on a real vault.
#include "infra/vault/vault_error.h"

#include <gtest/gtest.h>

#include <memory>

#include "infra/vault/database.h"
#include "infra/vault/vault.h"
#include "infra/vault/write_transaction.h"
#include "testing/temp_dir.h"

namespace lorvex::vault {
namespace {

// Checks the error texts and code mappings as plain values, then runs write transactions and
// vault_meta reads against a real SQLite file. The first tests walk tables of an error and its
// expected result; this helper supplies their ordinary SQLite failure, as opposed to the no-rows
// one. The later tests share a fixture that opens a fresh vault for each test and counts rows of
// document_category to see what a transaction left behind. Guards from lock_db() are confined to
// short scopes where the vault is used again afterwards, since a second lock would block while the
// first is held.
sqlite::Error sqlite_error(std::string message) {
  return sqlite::Error{sqlite::ErrorKind::Sqlite, 19, 2067, std::move(message)};
}

TEST(VaultErrorText, EveryVariantReadsAsDocumented) {
  struct Case {
    VaultError error;
    std::string text;
  };
  // Prefixes nest: a denied credential reads as the variant's prefix, then the credential store's,
  // then the detail. The path with the lone byte FF checks that invalid UTF-8 comes out as EF BF
  // BD, the encoding of U+FFFD, while the rest of the path stays intact.
  const Case cases[] = {
      {VaultError::already_exists("/v/my.vault"), "vault already exists at path: /v/my.vault"},
      {VaultError::not_found("/v/gone.vault"), "vault not found at path: /v/gone.vault"},
      {VaultError::not_found(std::string("/v/bad\xFF.vault")),
       "vault not found at path: /v/bad\xEF\xBF\xBD.vault"},
      {VaultError::credential({CredentialStoreErrorKind::NotFound, ""}),
       "credential store error: credential not found in system secure storage"},
      {VaultError::credential({CredentialStoreErrorKind::AccessDenied, "locked"}),
       "credential store error: access to secure credential store denied: locked"},
      {VaultError::credential({CredentialStoreErrorKind::StorageError, "bus"}),
       "credential store error: secure credential store error: bus"},
      {VaultError::database(sqlite_error("UNIQUE constraint failed: source.source_hash")),
       "database error: UNIQUE constraint failed: source.source_hash"},
      {VaultError::database(sqlite::Error::no_rows()), "database error: Query returned no rows"},
      {VaultError::integrity("vault_meta is missing"),
       "integrity violation: vault_meta is missing"},
      {VaultError::invalid_operation("SOURCE_CHANGED"), "invalid operation: SOURCE_CHANGED"},
      {VaultError::invalid_operation("SOURCE_NAME_MISSING", "missing source name"),
       "invalid operation: missing source name"},
      {VaultError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "io error: No such file or directory"},
  };
  for (const Case& c : cases) {
    // Both entry points are checked, so message() cannot drift away from fmt_vault_error.
    EXPECT_EQ(fmt_vault_error(c.error), c.text);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(VaultErrorText, CodeTextsByKind) {
  // The operation case uses a diagnostic that differs from its code, which shows that the code is
  // returned and not the explanation.
  const std::pair<VaultError, std::string> cases[] = {
      {VaultError::already_exists("/v"), "ALREADY_EXISTS"},
      {VaultError::not_found("/v"), "NOT_FOUND"},
      {VaultError::credential({CredentialStoreErrorKind::NotFound, ""}), "CREDENTIAL_ERROR"},
      {VaultError::database(sqlite::Error::no_rows()), "DATABASE_ERROR"},
      {VaultError::integrity("x"), "INTEGRITY_ERROR"},
      {VaultError::invalid_operation("SCAN_LINK_BLOCKED", "linked scan root rejected"),
       "SCAN_LINK_BLOCKED"},
      {VaultError::io(std::make_error_code(std::errc::io_error)), "IO_ERROR"},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(vault_error_code_text(error), code);
}

TEST(VaultErrorText, PayloadsAreKeptWhole) {
  VaultError db = VaultError::database(sqlite_error("boom"));
  ASSERT_NE(db.database_error(), nullptr);
  // 2067 is 19 + 8 * 256: SQLite keeps the primary result code, here 19 for a constraint failure,
  // in the low byte of the extended one. The finer code has to survive the wrapping.
  EXPECT_EQ(db.database_error()->extended_code, 2067);
  EXPECT_EQ(db.kind(), VaultError::Kind::Database);
  EXPECT_EQ(db.operation(), nullptr);

  VaultError op = VaultError::invalid_operation("PARSER_EMPTY", "empty document content");
  EXPECT_TRUE(op.is_operation("PARSER_EMPTY"));
  // A prefix of the code must not match; the comparison covers the whole string.
  EXPECT_FALSE(op.is_operation("PARSER"));
  EXPECT_EQ(op.operation()->diagnostic, "empty document content");

  VaultError io = VaultError::io(std::make_error_code(std::errc::permission_denied), "denied");
  EXPECT_EQ(io.io_error()->code, std::errc::permission_denied);
}

// Only a database error of kind NoRows counts. A refusal whose code says that something was not
// found, or a missing vault file, is a different condition and must stay false.
TEST(VaultErrorText, OnlyALookupWithoutRowIsAMissingRow) {
  EXPECT_TRUE(VaultError::database(sqlite::Error::no_rows()).is_missing_row());
  EXPECT_FALSE(VaultError::database(sqlite_error("boom")).is_missing_row());
  EXPECT_FALSE(VaultError::invalid_operation("DOCUMENT_NOT_FOUND").is_missing_row());
  EXPECT_FALSE(VaultError::not_found("/v").is_missing_row());
}

TEST(ImportFailureCodes, TextFormIsTheCodeNameAndRoundTrips) {
  EXPECT_EQ(import_failure_code_text(ImportFailureCode::SOURCE_READ_FAILED), "SOURCE_READ_FAILED");
  EXPECT_EQ(import_failure_code_text(ImportFailureCode::TABLE_CELL_TOO_LONG),
            "TABLE_CELL_TOO_LONG");
  EXPECT_EQ(import_failure_code_text(ImportFailureCode::SOURCE_CHANGED), "SOURCE_CHANGED");
  // Pins a number as well as a name, because the numeric values leave the program; inserting an
  // enumerator in the middle would shift the later ones.
  EXPECT_EQ(static_cast<int>(ImportFailureCode::STORAGE_ERROR), 23);
  // Covers the codes 0 to 25 without a gap, so a name that is missing, duplicated or misspelled on
  // one side shows up with its index in the failure output.
  for (int i = 0; i < kImportFailureCodeCount; ++i) {
    auto code = static_cast<ImportFailureCode>(i);
    EXPECT_EQ(import_failure_code_from_text(import_failure_code_text(code)), code) << i;
  }
  EXPECT_EQ(import_failure_code_from_text("source_changed"), std::nullopt);
}

TEST(ImportFailureCodes, ErrorsMapAsTheDirectoryScanReportsThem) {
  struct Case {
    VaultError error;
    ImportFailureCode code;
  };
  // Holds the ten operation codes that keep their value, two that do not, and the remaining kinds.
  // PARSER_EMPTY is the telling case: it has an enumerator of its own, yet the scan rule reports
  // SOURCE_READ_FAILED.
  const Case cases[] = {
      {VaultError::invalid_operation("SOURCE_CHANGED"), ImportFailureCode::SOURCE_CHANGED},
      {VaultError::invalid_operation("SOURCE_NAME_MISSING", "missing source name"),
       ImportFailureCode::SOURCE_NAME_MISSING},
      {VaultError::invalid_operation("SOURCE_PATH_INVALID"),
       ImportFailureCode::SOURCE_PATH_INVALID},
      {VaultError::invalid_operation("SOURCE_NOT_FOUND"), ImportFailureCode::SOURCE_NOT_FOUND},
      {VaultError::invalid_operation("SOURCE_LINK_UNVERIFIED"),
       ImportFailureCode::SOURCE_LINK_UNVERIFIED},
      {VaultError::invalid_operation("PROTECTED_SOURCE"), ImportFailureCode::PROTECTED_SOURCE},
      {VaultError::invalid_operation("SOURCE_TOO_LARGE"), ImportFailureCode::SOURCE_TOO_LARGE},
      {VaultError::invalid_operation("PARSER_FAILED"), ImportFailureCode::PARSER_FAILED},
      {VaultError::invalid_operation("DOCUMENT_SOURCE_NOT_FOUND"),
       ImportFailureCode::DOCUMENT_SOURCE_NOT_FOUND},
      {VaultError::invalid_operation("SOURCE_IGNORED"), ImportFailureCode::SOURCE_IGNORED},
      // Codes of the later stages are not passed through by this rule.
      {VaultError::invalid_operation("PARSER_EMPTY"), ImportFailureCode::SOURCE_READ_FAILED},
      {VaultError::invalid_operation("VERSION_NOT_FOUND"), ImportFailureCode::SOURCE_READ_FAILED},
      {VaultError::database(sqlite_error("disk I/O error")), ImportFailureCode::STORAGE_ERROR},
      {VaultError::integrity("invalid blob id"), ImportFailureCode::STORAGE_ERROR},
      {VaultError::io(std::make_error_code(std::errc::io_error)),
       ImportFailureCode::SOURCE_READ_FAILED},
      {VaultError::not_found("/x"), ImportFailureCode::SOURCE_READ_FAILED},
      {VaultError::already_exists("/x"), ImportFailureCode::SOURCE_READ_FAILED},
      {VaultError::credential({}), ImportFailureCode::SOURCE_READ_FAILED},
  };
  for (const Case& c : cases) {
    ImportFailure f = import_failure_code(c.error);
    EXPECT_EQ(f.code, c.code) << c.error.message();
    EXPECT_EQ(f.message, c.error.message());
  }
}

class WriteTransaction : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal, so the test body does not run with a null vault_. The
  // connection is moved into the Vault; afterwards the tests reach it through lock_db() or
  // write_transaction.
  void SetUp() override {
    auto c = open_vault_connection(dir_ / "w.vault");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    vault_ = std::make_shared<Vault>(dir_ / "w.vault", "vault-1", std::move(*c));
  }
  // Counts on the vault's own connection, which would also see its uncommitted rows, so a result
  // of 0 after a failure means the inserts were undone and not merely left pending. The guard
  // lives until the return, so callers must not hold one themselves.
  std::int64_t categories() {
    auto db = vault_->lock_db();
    return db->query_int64("SELECT count(*) FROM document_category").value();
  }
  static std::expected<void, VaultError> insert(sqlite::Connection& c, const char* id,
                                                const char* digest) {
    // The id is bound once and fills the first two columns, the digest fills the third. Two calls
    // with different ids and the same digest therefore collide on name_digest alone.
    auto r = c.execute("INSERT INTO document_category VALUES (?1, ?1, ?2, 't', 't')", id, digest);
    if (!r) return std::unexpected(VaultError::database(std::move(r.error())));
    return {};
  }

  // Declared before vault_, and members are destroyed in reverse order, so the fixture drops its
  // vault before the directory object goes.
  testing::TempDir dir_;
  std::shared_ptr<Vault> vault_;
};

// The vault_meta reads on the same real vault file.
using VaultMetaReads = WriteTransaction;

TEST_F(VaultMetaReads, TheFormatVersionAndTheIdOfAClosedFile) {
  {
    auto db = vault_->lock_db();
    // Writes the row that both reads below depend on, with the same id that SetUp gave the Vault.
    ASSERT_TRUE(insert_vault_meta(db.conn(), "vault-1"));
  }
  EXPECT_EQ(read_format_version(*vault_).value(), 1);
  EXPECT_EQ(read_vault_id_of_file(dir_ / "w.vault"), "vault-1");
  // A database without the row, and a file that is no database, give nothing.
  ASSERT_TRUE(apply_connection_pragmas(dir_ / "empty.db"));
  EXPECT_FALSE(read_vault_id_of_file(dir_ / "empty.db"));
  dir_.write("text.vault", std::string(200, 'x'));
  // The 200 bytes are longer than SQLite's 100-byte database header, so the content is what
  // disqualifies this file, not its length.
  EXPECT_FALSE(read_vault_id_of_file(dir_ / "text.vault"));
  {
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->execute("DELETE FROM vault_meta"));
  }
  // With the row deleted, the read on the open vault must fail instead of falling back to a
  // default version.
  EXPECT_FALSE(read_format_version(*vault_));
}

TEST_F(WriteTransaction, CommitsAllStatementsTogether) {
  // The lambda's own value, 2, must come back through write_transaction unchanged, and both rows
  // must be there after the commit.
  auto r = write_transaction(*vault_, [](sqlite::Connection& c) -> std::expected<int, VaultError> {
    if (auto a = insert(c, "a", "a"); !a) return std::unexpected(a.error());
    if (auto b = insert(c, "b", "b"); !b) return std::unexpected(b.error());
    return 2;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(categories(), 2);
}

TEST_F(WriteTransaction, AFailingStatementUndoesTheEarlierOnesAndReturnsTheFirstError) {
  auto r = write_transaction(*vault_, [](sqlite::Connection& c) -> std::expected<void, VaultError> {
    // The first insert succeeds and the second breaks the unique digest, so the lambda returns
    // before the third, which has a digest of its own. The row "a" is what the rollback has to
    // remove.
    if (auto a = insert(c, "a", "same"); !a) return a;
    if (auto b = insert(c, "b", "same"); !b) return b;
    return insert(c, "c", "c");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "database error: UNIQUE constraint failed: document_category.name_digest");
  // The mutex was released (this would block otherwise) and nothing stayed.
  EXPECT_EQ(categories(), 0);
  auto db = vault_->lock_db();
  // Autocommit is on only while no transaction is open, so this shows the rollback really ended it
  // and the connection can begin another.
  EXPECT_TRUE(db->is_autocommit());
}

TEST_F(WriteTransaction, ARefusalOfTheCallerRollsBackToo) {
  auto r = write_transaction(*vault_, [](sqlite::Connection& c) -> std::expected<void, VaultError> {
    if (auto a = insert(c, "a", "a"); !a) return a;
    // No statement has failed at this point, so SQLite has no reason to undo anything; the
    // returned error alone must cause the rollback, and it must reach the caller with its code
    // intact.
    return std::unexpected(VaultError::invalid_operation("SOURCE_CHANGED"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_operation("SOURCE_CHANGED"));
  EXPECT_EQ(categories(), 0);
}

TEST_F(WriteTransaction, ABusyStartRunsNothingAndReleasesTheMutex) {
  auto other = sqlite::Connection::open(dir_ / "w.vault", sqlite::open_flags::kReadWrite);
  ASSERT_TRUE(other.has_value());
  // An immediate transaction takes SQLite's write lock at once, without a write. It stays open on
  // the second connection until the rollback near the end, so the vault's own transaction cannot
  // start.
  auto hold = sqlite::Transaction::begin(*other, sqlite::TransactionMode::Immediate);
  ASSERT_TRUE(hold.has_value());
  {
    auto db = vault_->lock_db();
    // Makes SQLite report the lock at once instead of waiting for it. The enclosing scope ends
    // first, because write_transaction needs the mutex that this guard holds.
    ASSERT_TRUE(db->exec("PRAGMA busy_timeout=0").has_value());
  }
  bool ran = false;
  auto r =
      write_transaction(*vault_, [&](sqlite::Connection& c) -> std::expected<void, VaultError> {
        // Stays false if the start fails, which separates a busy start from a busy insert inside
        // the body; both would return a database error.
        ran = true;
        return insert(c, "a", "a");
      });
  ASSERT_FALSE(r.has_value());
  // Has to be an ASSERT: for another kind database_error() is null and the next line would
  // dereference it.
  ASSERT_EQ(r.error().kind(), VaultError::Kind::Database);
  EXPECT_EQ(r.error().database_error()->code, 5);  // SQLITE_BUSY
  EXPECT_FALSE(ran);
  // Ends the competing transaction before the count, which then proves two things: that it returns
  // at all shows the mutex was released, and 0 shows nothing was written.
  hold->rollback();
  EXPECT_EQ(categories(), 0);
}

}  // namespace
}  // namespace lorvex::vault
