// Message texts of VaultError and its payloads, and the failure-code rule of the directory scan.
#include "infra/vault/vault_error.h"

#include <array>

#include "core/base/utf8.h"

namespace lorvex::vault {

namespace {

// Builds VaultError values and turns them into message text, code names and import failure codes.
// A factory wraps its argument in one variant alternative, kind() reads that alternative's index
// back, and the formatters switch on kind() before dereferencing the accessor that belongs to it,
// which is non-null for that kind. The table below serves both directions of the failure-code text
// conversion: an entry's position is the numeric value of its enumerator, so the table and the
// enum must change together and keep the same order.
constexpr std::array<std::string_view, kImportFailureCodeCount> kFailureCodeTexts = {
    "SOURCE_READ_FAILED",
    "SOURCE_NAME_MISSING",
    "SOURCE_PATH_INVALID",
    "SOURCE_NOT_FOUND",
    "SOURCE_LINK_UNVERIFIED",
    "PROTECTED_SOURCE",
    "UNSUPPORTED_FORMAT",
    "SOURCE_TOO_LARGE",
    "PARSER_LIMIT",
    "PARSER_EMPTY",
    "PARSER_CORRUPT",
    "PARSER_ARCHIVE",
    "PARSER_ENCODING",
    "PARSER_FAILED",
    "TABLE_TOO_LARGE",
    "TABLE_TOO_MANY_COLUMNS",
    "TABLE_CELL_TOO_LONG",
    "DB_ERROR",
    "LOCATION_ERROR",
    "SOURCE_DATA_NOT_FOUND",
    "BLOB_READ_ERROR",
    "COMMIT_ERROR",
    "DOCUMENT_SOURCE_NOT_FOUND",
    "STORAGE_ERROR",
    "SOURCE_IGNORED",
    "SOURCE_CHANGED",
};

std::string display_path(const std::filesystem::path& p) { return base::utf8_lossy(p.native()); }

}  // namespace

std::string fmt_credential_store_error(const CredentialStoreError& e) {
  switch (e.kind) {
    case CredentialStoreErrorKind::NotFound:
      return "credential not found in system secure storage";
    case CredentialStoreErrorKind::AccessDenied:
      return "access to secure credential store denied: " + e.detail;
    case CredentialStoreErrorKind::StorageError:
      return "secure credential store error: " + e.detail;
  }
  // Reached only by a kind outside the three enumerators, such as one made by a cast; it then
  // reads like a storage error.
  return "secure credential store error: " + e.detail;
}

std::string fmt_operation_error(const OperationError& e) { return e.diagnostic; }

VaultError VaultError::already_exists(std::filesystem::path path) {
  return VaultError(AlreadyExistsV{std::move(path)});
}
VaultError VaultError::not_found(std::filesystem::path path) {
  return VaultError(NotFoundV{std::move(path)});
}
VaultError VaultError::credential(CredentialStoreError e) { return VaultError(std::move(e)); }
VaultError VaultError::database(sqlite::Error e) { return VaultError(std::move(e)); }
VaultError VaultError::integrity(std::string text) {
  return VaultError(IntegrityV{std::move(text)});
}
VaultError VaultError::invalid_operation(std::string code, std::string diagnostic) {
  return VaultError(OperationError{std::move(code), std::move(diagnostic)});
}
VaultError VaultError::invalid_operation(std::string code) {
  // Copied before the move below: the braces initialise from left to right, so code would already
  // be moved from when the second field is built.
  std::string diagnostic = code;
  return VaultError(OperationError{std::move(code), std::move(diagnostic)});
}
VaultError VaultError::io(std::error_code code) {
  return VaultError(IoError{code, code.message()});
}
VaultError VaultError::io(std::error_code code, std::string message) {
  return VaultError(IoError{code, std::move(message)});
}

// The cast works because Kind lists its enumerators in the order of the Payload alternatives:
// sqlite::Error has index 3 and Database is 3. Reordering one list alone would pair a kind with
// the wrong accessor, and the dereferences in fmt_vault_error would then hit null.
VaultError::Kind VaultError::kind() const { return static_cast<Kind>(payload_.index()); }

bool VaultError::is_operation(std::string_view code) const {
  const OperationError* op = operation();
  return op != nullptr && op->code == code;
}

bool VaultError::is_missing_row() const {
  const sqlite::Error* db = database_error();
  return db != nullptr && db->kind == sqlite::ErrorKind::NoRows;
}

// Both path variants wrap the same std::filesystem::path in a struct of their own, which keeps
// them apart in the variant; hence two lookups here for one result type.
const std::filesystem::path* VaultError::path() const {
  if (auto* v = std::get_if<AlreadyExistsV>(&payload_)) return &v->path;
  if (auto* v = std::get_if<NotFoundV>(&payload_)) return &v->path;
  return nullptr;
}
const CredentialStoreError* VaultError::credential_error() const {
  return std::get_if<CredentialStoreError>(&payload_);
}
const sqlite::Error* VaultError::database_error() const {
  return std::get_if<sqlite::Error>(&payload_);
}
const std::string* VaultError::integrity_text() const {
  if (auto* v = std::get_if<IntegrityV>(&payload_)) return &v->text;
  return nullptr;
}
const OperationError* VaultError::operation() const {
  return std::get_if<OperationError>(&payload_);
}
const IoError* VaultError::io_error() const { return std::get_if<IoError>(&payload_); }

std::string VaultError::message() const { return fmt_vault_error(*this); }

std::string fmt_vault_error(const VaultError& e) {
  switch (e.kind()) {
    case VaultError::Kind::AlreadyExists:
      return "vault already exists at path: " + display_path(*e.path());
    case VaultError::Kind::NotFound:
      return "vault not found at path: " + display_path(*e.path());
    case VaultError::Kind::Credential:
      return "credential store error: " + fmt_credential_store_error(*e.credential_error());
    case VaultError::Kind::Database:
      return "database error: " + e.database_error()->to_string();
    case VaultError::Kind::Integrity:
      return "integrity violation: " + *e.integrity_text();
    case VaultError::Kind::InvalidOperation:
      return "invalid operation: " + fmt_operation_error(*e.operation());
    case VaultError::Kind::Io:
      return "io error: " + e.io_error()->message;
  }
  return {};
}

// A value past the table, for instance 200 cast from a stored byte, gives the text of code 0
// instead of reading out of bounds. Such a value does not survive a round trip: its text converts
// back to SOURCE_READ_FAILED.
std::string_view import_failure_code_text(ImportFailureCode code) {
  auto i = static_cast<std::size_t>(code);
  return i < kFailureCodeTexts.size() ? kFailureCodeTexts[i]
                                      : std::string_view("SOURCE_READ_FAILED");
}

// Linear search with an exact, case-sensitive comparison; the matching index is the code itself,
// so "SOURCE_CHANGED", found at index 25, becomes the enumerator with value 25.
std::optional<ImportFailureCode> import_failure_code_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kFailureCodeTexts.size(); ++i) {
    if (kFailureCodeTexts[i] == text) return static_cast<ImportFailureCode>(i);
  }
  return std::nullopt;
}

ImportFailure import_failure_code(const VaultError& error) {
  ImportFailure f;
  // Taken before the code is chosen, so the full text survives even where the code is coarse:
  // PARSER_EMPTY is reported as SOURCE_READ_FAILED, but the message still ends in the operation's
  // diagnostic.
  f.message = error.message();
  switch (error.kind()) {
    case VaultError::Kind::Database:
    case VaultError::Kind::Integrity:
      f.code = ImportFailureCode::STORAGE_ERROR;
      break;
    case VaultError::Kind::InvalidOperation: {
      // Only these operation codes keep their own value; the parse and store stages report
      // theirs elsewhere, so any other code counts as a failed read.
      static constexpr ImportFailureCode kPassedThrough[] = {
          ImportFailureCode::SOURCE_NAME_MISSING, ImportFailureCode::SOURCE_PATH_INVALID,
          ImportFailureCode::SOURCE_NOT_FOUND,    ImportFailureCode::SOURCE_LINK_UNVERIFIED,
          ImportFailureCode::PROTECTED_SOURCE,    ImportFailureCode::SOURCE_TOO_LARGE,
          ImportFailureCode::PARSER_FAILED,       ImportFailureCode::DOCUMENT_SOURCE_NOT_FOUND,
          ImportFailureCode::SOURCE_IGNORED,      ImportFailureCode::SOURCE_CHANGED,
      };
      // The default for a code that matches nothing in the list, including codes that do have an
      // enumerator, such as DB_ERROR. To pass a further code through, it has to be added to the
      // list.
      f.code = ImportFailureCode::SOURCE_READ_FAILED;
      for (ImportFailureCode c : kPassedThrough) {
        // Compares by text because an operation carries its code as a string. operation() cannot
        // be null inside this case.
        if (error.operation()->code == import_failure_code_text(c)) {
          f.code = c;
          break;
        }
      }
      break;
    }
    case VaultError::Kind::AlreadyExists:
    case VaultError::Kind::NotFound:
    case VaultError::Kind::Credential:
    case VaultError::Kind::Io:
      f.code = ImportFailureCode::SOURCE_READ_FAILED;
      break;
  }
  return f;
}

std::string vault_error_code_text(const VaultError& e) {
  switch (e.kind()) {
    case VaultError::Kind::AlreadyExists:
      return "ALREADY_EXISTS";
    case VaultError::Kind::NotFound:
      return "NOT_FOUND";
    case VaultError::Kind::Credential:
      return "CREDENTIAL_ERROR";
    case VaultError::Kind::Database:
      return "DATABASE_ERROR";
    case VaultError::Kind::Integrity:
      return "INTEGRITY_ERROR";
    case VaultError::Kind::InvalidOperation:
      // The one kind whose text is not fixed here: the result is whatever string the creator of
      // the error supplied, without the diagnostic.
      return e.operation()->code;
    case VaultError::Kind::Io:
      return "IO_ERROR";
  }
  return "IO_ERROR";
}

}  // namespace lorvex::vault
