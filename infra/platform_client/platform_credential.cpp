// Credentials and their store. Invariant: every std::string that held a secret is wiped (whole
// capacity) before it is released, on every path.
#include "infra/platform_client/platform_credential.h"

#include <nlohmann/json.hpp>

#include "core/helpers/shared_helpers.h"

namespace lorvex::platform_client {
namespace {

// A secret text that is wiped when the scope ends.
struct WipedText {
  std::string text;
  // Running in the destructor covers early returns and exceptions as well as the normal end of the
  // scope.
  ~WipedText() { helpers::wipe_string_capacity(text); }
};

// Goes down through nested objects and arrays and wipes each string value in place, through a
// reference to the document's own storage. Object keys are not touched, and other value types are
// skipped.
void wipe_json_strings(nlohmann::json& value) {
  if (value.is_string()) {
    helpers::wipe_string_capacity(value.get_ref<std::string&>());
  } else if (value.is_object() || value.is_array()) {
    for (auto& member : value) wipe_json_strings(member);
  }
}

}  // namespace

PlatformCredential PlatformCredential::jwt(std::string token,
                                           std::optional<std::string> refresh_token) {
  PlatformCredential c;
  c.mode = CredentialMode::jwt;
  c.token = std::move(token);
  // A move can leave characters behind: short strings are usually stored inside the string object
  // and copied, so the moved-from parameter is wiped as well. hmac() does the same for both of its
  // texts.
  helpers::wipe_string_capacity(token);
  if (refresh_token) {
    c.refresh_token = std::move(*refresh_token);
    helpers::wipe_string_capacity(*refresh_token);
  }
  return c;
}

PlatformCredential PlatformCredential::hmac(std::string api_key, std::string secret) {
  PlatformCredential c;
  c.mode = CredentialMode::hmac;
  c.api_key = std::move(api_key);
  c.secret = std::move(secret);
  helpers::wipe_string_capacity(api_key);
  helpers::wipe_string_capacity(secret);
  return c;
}

// Also runs for moved-from credentials. A moved-from optional still holds its string, so
// refresh_token is wiped there too.
PlatformCredential::~PlatformCredential() {
  helpers::wipe_string_capacity(token);
  if (refresh_token) helpers::wipe_string_capacity(*refresh_token);
  helpers::wipe_string_capacity(api_key);
  helpers::wipe_string_capacity(secret);
}

std::string credential_json(const PlatformCredential& credential) {
  // Written by hand so the key order is the documented one (the JSON library sorts keys).
  auto quoted = [](const std::string& text) {
    nlohmann::json value = text;
    // With the replace handler, invalid UTF-8 turns into U+FFFD instead of making dump throw,
    // which would skip the wipe of value on the next line.
    std::string out = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    helpers::wipe_string_capacity(value.get_ref<std::string&>());
    return out;
  };
  std::string out;
  out.reserve(128);
  WipedText part;
  if (credential.mode == CredentialMode::jwt) {
    out += R"({"mode":"jwt","token":)";
    part.text = quoted(credential.token);
    out += part.text;
    if (credential.refresh_token) {
      // The old text must be wiped before the assignment below, because assigning may release or
      // swap its buffer and the scope-end wipe sees only the last text.
      helpers::wipe_string_capacity(part.text);
      out += R"(,"refreshToken":)";
      part.text = quoted(*credential.refresh_token);
      out += part.text;
    }
  } else {
    out += R"({"mode":"hmac","apiKey":)";
    part.text = quoted(credential.api_key);
    out += part.text;
    helpers::wipe_string_capacity(part.text);
    out += R"(,"secret":)";
    part.text = quoted(credential.secret);
    out += part.text;
  }
  out += "}";
  return out;
}

std::optional<PlatformCredential> parse_credential_json(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is tested below.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  // Declared after doc and so destroyed before it: the strings are wiped while the document still
  // exists, on every return below.
  struct Wipe {
    nlohmann::json& doc;
    ~Wipe() { wipe_json_strings(doc); }
  } wipe{doc};
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto mode = doc.find("mode");
  if (mode == doc.end() || !mode->is_string()) return std::nullopt;
  // Strings taken out of the document are wiped when this scope ends.
  WipedText first, second;
  bool has_second = false;
  // Copies the member out and leaves the original for the document's wipe. False means the key is
  // missing or its value is not a string.
  auto take = [&](const char* key, WipedText& into) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return false;
    into.text = it->get<std::string>();
    return true;
  };
  if (*mode == "jwt") {
    if (!take("token", first)) return std::nullopt;
    // The refresh token is optional, so a missing one and one of the wrong type, such as null, are
    // treated alike: the credential is accepted without it. A missing token, apiKey or secret
    // refuses the whole text.
    has_second = take("refreshToken", second);
    return PlatformCredential::jwt(
        first.text, has_second ? std::optional<std::string>(second.text) : std::nullopt);
  }
  if (*mode == "hmac") {
    if (!take("apiKey", first) || !take("secret", second)) return std::nullopt;
    return PlatformCredential::hmac(first.text, second.text);
  }
  return std::nullopt;
}

std::expected<PlatformCredential, RemoteErrorCode> CredentialStore::load_credential(
    std::string_view account) const {
  if (!storage_) return std::unexpected(RemoteErrorCode::CredentialStoreUnavailable);
  auto stored = storage_->read_secret(kAccountSecretService, account);
  // Two layers are checked in turn: a failed read means the store is unavailable, while a
  // successful read with no entry counts as an expired credential. Text that does not parse is
  // reported as unavailable too.
  if (!stored) return std::unexpected(RemoteErrorCode::CredentialStoreUnavailable);
  if (!*stored) return std::unexpected(RemoteErrorCode::CredentialExpired);
  WipedText text{std::move(**stored)};
  // Clears what the move may have left in the storage's answer, as with short strings.
  helpers::wipe_string_capacity(**stored);
  auto credential = parse_credential_json(text.text);
  if (!credential) return std::unexpected(RemoteErrorCode::CredentialStoreUnavailable);
  return std::move(*credential);
}

std::expected<void, RemoteErrorCode> CredentialStore::save_credential(
    std::string_view account, const PlatformCredential& credential) const {
  if (!storage_) return std::unexpected(RemoteErrorCode::CredentialStoreUnavailable);
  // The serialized text holds the secrets, so it lives in a WipedText and is cleared whether the
  // write succeeds or fails.
  WipedText text{credential_json(credential)};
  if (!storage_->write_secret(kAccountSecretService, account, text.text)) {
    return std::unexpected(RemoteErrorCode::CredentialStoreUnavailable);
  }
  return {};
}

std::expected<void, RemoteErrorCode> CredentialStore::delete_credential(
    std::string_view account) const {
  if (!storage_) return std::unexpected(RemoteErrorCode::CredentialStoreUnavailable);
  // An absent entry gets no check of its own here; delete_secret's answer decides.
  if (!storage_->delete_secret(kAccountSecretService, account)) {
    return std::unexpected(RemoteErrorCode::CredentialStoreUnavailable);
  }
  return {};
}

}  // namespace lorvex::platform_client
