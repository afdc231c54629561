// SHA-256 through OpenSSL, one-shot and incremental, HMAC-SHA256 (RFC 2104) and MD5 for
// checksums. Digest texts are lower-case hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace lorvex::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256Digest finalize();  // the hasher is spent afterwards
  std::string finalize_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The MD5 digest (RFC 1321) of the bytes as 32 lower-case hex digits. For checksums only.
std::string md5_hex(std::string_view bytes);

// HMAC-SHA256 of the message under the key (any length).
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

}  // namespace lorvex::base
