// One short translated sentence per failure kind, for the `{error}` placeholder of a command's
// own failure message.
//
// The mappers read only the kind of an error (and, for a refused operation, its upper-case
// code), never its detail text: paths, database messages and system texts stay out of what the
// user reads. Each returns the text of one message key in the active interface language; the
// text lives as long as the loaded catalogues.
#pragma once

#include <string_view>
#include <system_error>

#include "core/chat/enumeration_words.h"
#include "infra/vault/vault_error.h"

namespace lorvex::cli::commands {

// "backend.operation." + the code in lower case when the backend catalogue knows that key,
// otherwise the generic "Invalid operation" key.
std::string_view operation_message_key(std::string_view code);

// By the error's kind: not found, permission denied, already exists, invalid input or data,
// interrupted each have their own sentence; every other kind gives the general I/O sentence.
// System error codes are classified first (ENOENT is "not found", and so on).
std::string_view io_error_message(const std::error_code& error);

std::string_view credential_error_message(const vault::CredentialStoreError& error);
std::string_view vault_error_message(const vault::VaultError& error);

// The failure kinds of the processing and collaboration services, in their fixed order. A kind
// that wraps a vault error is worded by `vault_error_message` of that error.
enum class OcrErrorKind {
  Vault,
  Protocol,
  EndpointBlocked,
  Network,
  InvalidDocument,
  NoAssets,
  QualityFailed,
  Prompt
};
enum class CleanErrorKind {
  Vault,
  Protocol,
  EndpointBlocked,
  Network,
  QualityGateFailed,
  InvalidDocument,
  ModelUnavailable,
  Prompt
};
enum class PushErrorKind {
  Vault,
  Collaboration,
  NoVersion,
  IntegrityFailed,
  ConfirmationRequired,
  TargetInvalid,
  RemoteConflict,
  Serialization
};

// `vault_error` is read only for the Vault kind (and may be null otherwise).
std::string_view ocr_error_message(OcrErrorKind kind, const vault::VaultError* vault_error);
std::string_view clean_error_message(CleanErrorKind kind, const vault::VaultError* vault_error);
// `vault_error` is read for Vault, `remote` for Collaboration.
std::string_view push_error_message(PushErrorKind kind, const vault::VaultError* vault_error,
                                    chat::RemoteErrorCode remote);
// The sentence of a collaboration error code, and its message key.
std::string_view remote_error_message(chat::RemoteErrorCode code);
std::string_view remote_error_message_key(chat::RemoteErrorCode code);

}  // namespace lorvex::cli::commands
