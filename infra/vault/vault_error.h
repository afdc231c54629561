// The storage error of the vault, the document library and the collaboration store, and the
// one-byte failure code under which a file that could not be imported is reported.
//
// `VaultError` is a plain value that owns its payload and may move between threads. Its seven
// variants and their message texts are fixed for the whole program: callers branch on the
// variant and, for refused operations, on the upper-case `code`; the message text is what a
// person reads. The database variant keeps the SQLite layer's error whole (result codes and
// SQLite's own message), the I/O variant keeps the system error whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "infra/sqlite/error.h"

namespace lorvex::vault {

enum class CredentialStoreErrorKind { NotFound, AccessDenied, StorageError };

struct CredentialStoreError {
  CredentialStoreErrorKind kind = CredentialStoreErrorKind::NotFound;
  std::string detail;  // empty for NotFound
};

// "credential not found in system secure storage", "access to secure credential store denied: "
// + detail, "secure credential store error: " + detail.
std::string fmt_credential_store_error(const CredentialStoreError& e);

struct OperationError {
  std::string code;        // upper-case identifier callers branch on, e.g. "SOURCE_CHANGED"
  std::string diagnostic;  // the human-readable explanation; often the code itself
};

std::string fmt_operation_error(const OperationError& e);

// An operating-system I/O failure: the system's error code and its own text.
struct IoError {
  std::error_code code;
  std::string message;  // the system's text for `code`, possibly with the failing path
};

class VaultError {
 public:
  enum class Kind {
    AlreadyExists,
    NotFound,
    Credential,
    Database,
    Integrity,
    InvalidOperation,
    Io
  };

  static VaultError already_exists(std::filesystem::path path);
  static VaultError not_found(std::filesystem::path path);
  static VaultError credential(CredentialStoreError e);
  static VaultError database(sqlite::Error e);
  static VaultError integrity(std::string text);
  static VaultError invalid_operation(std::string code, std::string diagnostic);
  // The code doubles as the diagnostic ("invalid operation: SOURCE_CHANGED").
  static VaultError invalid_operation(std::string code);
  static VaultError io(std::error_code code);
  static VaultError io(std::error_code code, std::string message);

  Kind kind() const;
  bool is(Kind k) const { return kind() == k; }
  // True for InvalidOperation with exactly this code.
  bool is_operation(std::string_view code) const;
  // True for the database error of a single-row lookup that found no row (an unknown id): the
  // database was reached, the record is missing.
  bool is_missing_row() const;

  // The payload of the matching variant, or nullptr for any other variant.
  const std::filesystem::path* path() const;  // AlreadyExists and NotFound
  const CredentialStoreError* credential_error() const;
  const sqlite::Error* database_error() const;
  const std::string* integrity_text() const;
  const OperationError* operation() const;
  const IoError* io_error() const;

  // The message text (same as fmt_vault_error).
  std::string message() const;

 private:
  struct AlreadyExistsV {
    std::filesystem::path path;
  };
  struct NotFoundV {
    std::filesystem::path path;
  };
  struct IntegrityV {
    std::string text;
  };
  using Payload = std::variant<AlreadyExistsV, NotFoundV, CredentialStoreError, sqlite::Error,
                               IntegrityV, OperationError, IoError>;
  explicit VaultError(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

// "vault already exists at path: ", "vault not found at path: ", "credential store error: ",
// "database error: ", "integrity violation: ", "invalid operation: ", "io error: ", each followed
// by the carried text. Paths are shown with invalid UTF-8 replaced by U+FFFD.
std::string fmt_vault_error(const VaultError& e);

// The code text of an error as records and logs name it: "ALREADY_EXISTS", "NOT_FOUND",
// "CREDENTIAL_ERROR", "DATABASE_ERROR", "INTEGRITY_ERROR", "IO_ERROR" by kind, or a refused
// operation's own code.
std::string vault_error_code_text(const VaultError& e);

// The reason stored on a document and shown for a file whose import failed. The numeric values
// are part of what the user interface receives; the text form is the enumerator's name.
enum class ImportFailureCode : std::uint8_t {
  SOURCE_READ_FAILED = 0,
  SOURCE_NAME_MISSING = 1,
  SOURCE_PATH_INVALID = 2,
  SOURCE_NOT_FOUND = 3,
  SOURCE_LINK_UNVERIFIED = 4,
  PROTECTED_SOURCE = 5,
  UNSUPPORTED_FORMAT = 6,
  SOURCE_TOO_LARGE = 7,
  PARSER_LIMIT = 8,
  PARSER_EMPTY = 9,
  PARSER_CORRUPT = 10,
  PARSER_ARCHIVE = 11,
  PARSER_ENCODING = 12,
  PARSER_FAILED = 13,
  TABLE_TOO_LARGE = 14,
  TABLE_TOO_MANY_COLUMNS = 15,
  TABLE_CELL_TOO_LONG = 16,
  DB_ERROR = 17,
  LOCATION_ERROR = 18,
  SOURCE_DATA_NOT_FOUND = 19,
  BLOB_READ_ERROR = 20,
  COMMIT_ERROR = 21,
  DOCUMENT_SOURCE_NOT_FOUND = 22,
  STORAGE_ERROR = 23,
  SOURCE_IGNORED = 24,
  SOURCE_CHANGED = 25,
};

inline constexpr int kImportFailureCodeCount = 26;

// "SOURCE_READ_FAILED", ... exactly as the enumerator is spelled.
std::string_view import_failure_code_text(ImportFailureCode code);
// The code whose text is exactly `text`, or nothing.
std::optional<ImportFailureCode> import_failure_code_from_text(std::string_view text);

struct ImportFailure {
  std::string message;  // the error's message text
  ImportFailureCode code = ImportFailureCode::SOURCE_READ_FAILED;
};

// The failure of one file as the directory scan reports it: Database and Integrity give
// STORAGE_ERROR; an InvalidOperation whose code names a source, link or parser failure gives that
// code; every other error gives SOURCE_READ_FAILED.
ImportFailure import_failure_code(const VaultError& error);

// The usual wrapping of a database failure; shared so every module spells it the same way.
inline VaultError db_error(sqlite::Error e) { return VaultError::database(std::move(e)); }

}  // namespace lorvex::vault
