// The format of the encrypted secrets file (see encrypted_file_backend.cpp for the files around
// it): "LXS1", a 12-byte nonce, the AES-256-GCM ciphertext of the entry list with the magic as
// associated data, and the 16-byte tag. The entry list is a 32-bit little-endian count, then per
// entry the service, the account and the secret, each a 32-bit little-endian length and the
// bytes. Reading never trusts a length: a count or length past the end of the text refuses the
// whole list, and so do bytes after the last entry.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::platform {

struct SecretFileEntry {
  std::string service;
  std::string account;
  std::string secret;
  bool operator==(const SecretFileEntry&) const = default;
};

using SecretFileKey = std::array<unsigned char, 32>;

std::string encode_secret_entries(const std::vector<SecretFileEntry>& entries);
// The entries, or nothing for a damaged list.
std::optional<std::vector<SecretFileEntry>> decode_secret_entries(std::string_view plain);

// The sealed file text under a fresh random nonce; nothing when the cipher fails.
std::optional<std::string> seal_secret_file(const SecretFileKey& key, std::string_view plain);
// The plain entry list, or nothing when the text is short, lacks the magic, or does not open with
// the key (another key, damage).
std::optional<std::string> open_secret_file(const SecretFileKey& key, std::string_view sealed);

}  // namespace lorvex::platform
