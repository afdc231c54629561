// Command error texts: see error_texts.h.
#include "cli/commands/error_texts.h"

#include <cerrno>
#include <string>

#include "infra/i18n/catalog.h"
#include "infra/i18n/message_keys.h"
#include "infra/vault/database.h"

namespace lorvex::cli::commands {
namespace {

// Turns error values into catalogue sentences by switching on their kind. The mappers for the
// processing and push services hand a wrapped vault error to vault_error_message, which in turn
// passes credential, refused-operation and I/O errors to the mapper for that detail. Where no case
// fits, a general sentence is the answer, so a caller has something to print for an unexpected
// value too. No state is kept here; the sentences are views obtained from the catalogue.
constexpr std::string_view kInvalidOperationKey =
    i18n::keys::backend::error::invalid_operation_b7638e8bac;

}  // namespace

// Builds the key from the code and looks it up: a code AB_C becomes "backend.operation.ab_c". The
// result is a key and not a sentence, so the caller still has to pass it to message_text.
std::string_view operation_message_key(std::string_view code) {
  // The known codes are exactly those whose sentence the backend catalogue carries; the key is
  // returned as a view into the catalogue, so it lives as long as the catalogue does.
  std::string key = "backend.operation.";
  // Only A to Z are changed, by arithmetic and not by a locale function, so the key comes out the
  // same under every locale.
  for (char c : code) {
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The English part serves here just as the list of known keys; its sentence is not used.
  const auto& catalog = i18n::catalog_part(i18n::Language::English, i18n::CatalogPart::Backend);
  const auto it = catalog.find(std::string_view(key));
  // An empty code would leave the bare prefix as the key, so it is refused whatever the catalogue
  // holds.
  if (code.empty() || it == catalog.end()) return kInvalidOperationKey;
  // The catalogue's own key is returned because the local string with the same text is destroyed
  // on return, and a view of it would dangle.
  return it->first;
}

std::string_view io_error_message(const std::error_code& error) {
  // Maps the platform's code to a portable condition, so that the comparisons with std::errc work
  // for system codes. A code whose category offers no such mapping matches none of them and gets
  // the general I/O sentence.
  const auto cond = error.default_error_condition();
  if (cond == std::errc::no_such_file_or_directory)
    return i18n::message_text("cli.error.file_missing");
  if (cond == std::errc::permission_denied || cond == std::errc::operation_not_permitted) {
    return i18n::message_text("cli.error.file_permission");
  }
  if (cond == std::errc::file_exists) return i18n::message_text("cli.error.file_exists");
  // Bad arguments, bad byte sequences and bad messages share one sentence, since each means that
  // the input itself was unusable.
  if (cond == std::errc::invalid_argument || cond == std::errc::illegal_byte_sequence ||
      cond == std::errc::bad_message) {
    return i18n::message_text("cli.error.file_invalid");
  }
  if (cond == std::errc::interrupted) return i18n::message_text("cli.error.io_interrupted");
  return i18n::message_text("cli.error.io");
}

std::string_view credential_error_message(const vault::CredentialStoreError& error) {
  switch (error.kind) {
    case vault::CredentialStoreErrorKind::NotFound:
      return i18n::message_text("cli.error.credential_missing");
    case vault::CredentialStoreErrorKind::AccessDenied:
      return i18n::message_text("cli.error.credential_denied");
    // Any other kind of store failure is worded as a general storage problem.
    default:
      return i18n::message_text("cli.error.credential_storage");
  }
}

// The cases for Credential, InvalidOperation and Io dereference the matching detail without a
// check, so an error of such a kind must carry that detail. The integrity text, in contrast, is
// tested for null first.
std::string_view vault_error_message(const vault::VaultError& error) {
  using Kind = vault::VaultError::Kind;
  switch (error.kind()) {
    case Kind::AlreadyExists:
      return i18n::message_text("cli.error.vault_exists");
    case Kind::NotFound:
      return i18n::message_text("cli.error.vault_missing");
    case Kind::Credential:
      return credential_error_message(*error.credential_error());
    case Kind::Database:
      // A lookup that found no row (an unknown document or version id) did reach the database:
      // it is a missing record, not a failed access.
      if (error.is_missing_row()) {
        return i18n::message_text("cli.error.record_missing");
      }
      return i18n::message_text("cli.error.database");
    case Kind::Integrity:
      // A file that is no vault at all (a document given as the vault, say) is named as such:
      // nothing was verified or replaced.
      if (const std::string* text = error.integrity_text(); text && *text == vault::kNotAVault) {
        return i18n::message_text("cli.error.not_a_vault");
      }
      return i18n::message_text("cli.error.integrity");
    case Kind::InvalidOperation:
      return i18n::message_text(operation_message_key(error.operation()->code));
    case Kind::Io:
      return io_error_message(error.io_error()->code);
  }
  // Reached only when the kind matches no case. The switch has no default label, so a compiler
  // that checks enum switches can warn when a new kind is added without a sentence.
  return i18n::message_text("cli.error.io");
}

// A Vault kind that comes with a null pointer is worded as a database failure, so callers without
// the wrapped error still get a sentence. Prompt shares the general I/O sentence with the
// fallback.
std::string_view ocr_error_message(OcrErrorKind kind, const vault::VaultError* vault_error) {
  switch (kind) {
    case OcrErrorKind::Vault:
      return vault_error ? vault_error_message(*vault_error)
                         : i18n::message_text("cli.error.database");
    case OcrErrorKind::Protocol:
      return i18n::message_text("cli.error.provider_protocol");
    case OcrErrorKind::EndpointBlocked:
      return i18n::message_text("cli.error.endpoint_blocked");
    case OcrErrorKind::Network:
      return i18n::message_text("cli.error.provider_network");
    case OcrErrorKind::InvalidDocument:
      return i18n::message_text("cli.error.document_invalid");
    case OcrErrorKind::NoAssets:
      return i18n::message_text("cli.error.ocr_assets_missing");
    case OcrErrorKind::QualityFailed:
      return i18n::message_text("cli.error.ocr_quality");
    case OcrErrorKind::Prompt:
      return i18n::message_text("cli.error.io");
  }
  return i18n::message_text("cli.error.io");
}

// Follows the same scheme as the OCR mapper, null vault error included, but has its own enum,
// whose enumerators differ in number and position. A value must not be cast from one enum to the
// other.
std::string_view clean_error_message(CleanErrorKind kind, const vault::VaultError* vault_error) {
  switch (kind) {
    case CleanErrorKind::Vault:
      return vault_error ? vault_error_message(*vault_error)
                         : i18n::message_text("cli.error.database");
    case CleanErrorKind::Protocol:
      return i18n::message_text("cli.error.provider_protocol");
    case CleanErrorKind::EndpointBlocked:
      return i18n::message_text("cli.error.endpoint_blocked");
    case CleanErrorKind::Network:
      return i18n::message_text("cli.error.provider_network");
    case CleanErrorKind::QualityGateFailed:
      return i18n::message_text("cli.error.quality_gate");
    case CleanErrorKind::InvalidDocument:
      return i18n::message_text("cli.error.document_invalid");
    case CleanErrorKind::ModelUnavailable:
      return i18n::message_text("cli.error.model_unavailable");
    case CleanErrorKind::Prompt:
      return i18n::message_text("cli.error.io");
  }
  return i18n::message_text("cli.error.io");
}

std::string_view remote_error_message(chat::RemoteErrorCode code) {
  return i18n::message_text(remote_error_message_key(code));
}

// The table is tied to the enum by position alone: a code added in the middle of the enum needs
// its key at the same place here, or every later code gets its neighbour's sentence.
std::string_view remote_error_message_key(chat::RemoteErrorCode code) {
  // Indexed by the code's position in its fixed order.
  static constexpr std::string_view kKeys[] = {
      "cli.error.collaboration_input",
      "cli.error.account_disconnected",
      "cli.error.account_expired",
      "cli.error.account_identity",
      "cli.error.credential_storage",
      "cli.error.provider_network",
      "cli.error.remote_permission",
      "cli.error.remote_missing",
      "cli.error.confirmation_required",
      "cli.error.idempotency_conflict",
      "cli.error.processing",
      "cli.error.integrity",
      "cli.error.database",
      "cli.error.remote_failure",
      i18n::keys::backend::error::remote_push_target_gone_05d817d92e,
      "cli.error.request_too_large",
      "backend.error.plan_limit_reached",
      "cli.error.ai_unavailable",
      "cli.error.ai_credit_exceeded",
      "cli.error.ai_output_invalid",
      "cli.error.remote_failure",  // EDITOR_STREAM_REPLAYED
      "cli.error.remote_failure",  // STREAM_INTERRUPTED
      "cli.error.remote_failure",  // URL_IMPORT_FAILED
      "cli.error.remote_failure",  // SHARE_APPROVAL_REQUIRED
      "cli.error.remote_failure",  // SHARE_CHANNEL_UNAVAILABLE
      "cli.error.remote_failure",  // PUBLISHING_BLOCKED
      "cli.error.remote_failure",  // SHARE_PUBLISH_REJECTED
      "cli.error.remote_failure",  // SHARE_IN_FLIGHT
      "cli.error.remote_failure",  // SHARE_COVER_REQUIRED
      "cli.error.remote_failure",  // SHARE_TITLE_TOO_LONG
      i18n::keys::backend::error::cover_exists_1b1f6c236b,
      i18n::keys::backend::error::cover_invalid_6c13b8b9b4,
  };
  // The table holds 32 keys, for positions 0 to 31: position 5 gives the provider network key,
  // while 32 and above give the general remote failure. A negative value would become a huge
  // unsigned one, so the single upper check covers it as well.
  const auto index = static_cast<std::size_t>(code);
  if (index >= std::size(kKeys)) return "cli.error.remote_failure";
  return kKeys[index];
}

std::string_view push_error_message(PushErrorKind kind, const vault::VaultError* vault_error,
                                    chat::RemoteErrorCode remote) {
  switch (kind) {
    case PushErrorKind::Vault:
      return vault_error ? vault_error_message(*vault_error)
                         : i18n::message_text("cli.error.database");
    case PushErrorKind::Collaboration:
      return remote_error_message(remote);
    case PushErrorKind::NoVersion:
      return i18n::message_text("cli.error.version_missing");
    case PushErrorKind::IntegrityFailed:
      return i18n::message_text("cli.error.integrity");
    case PushErrorKind::ConfirmationRequired:
      return i18n::message_text("cli.error.confirmation_required");
    case PushErrorKind::TargetInvalid:
      return i18n::message_text("cli.error.push_target");
    case PushErrorKind::RemoteConflict:
      return i18n::message_text("cli.error.remote_conflict");
    case PushErrorKind::Serialization:
      return i18n::message_text("cli.error.request_serialization");
  }
  // An unmatched kind ends in the remote failure sentence here, where the OCR and cleaning mappers
  // end in the I/O one.
  return i18n::message_text("cli.error.remote_failure");
}

}  // namespace lorvex::cli::commands
