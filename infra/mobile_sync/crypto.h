// The primitives of the phone sync protocol: random bytes from getrandom(2) (a failure is an
// error, never a weaker source), X25519, HKDF-SHA256, HMAC-SHA256 with constant-time
// comparison, ChaCha20-Poly1305 sealing with a random nonce in front, and the ristretto255
// operations of the code exchange. OpenSSL 3 carries all but ristretto255, which comes from
// libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lorvex::mobile_sync {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// Fills `out` from the kernel's generator; false when it cannot.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out);
// Overwrites memory that held a secret.
void wipe(std::span<std::uint8_t> bytes);

// RFC 7748: the public key of a private key (clamped when used), and the shared secret.
std::optional<Key32> x25519_public(const Key32& private_key);
std::optional<Key32> x25519_shared(const Key32& private_key, const Key32& peer_public);

// RFC 5869 HKDF-SHA256; the two halves as well.
std::optional<Key32> hkdf_sha256(std::span<const std::uint8_t> salt,
                                 std::span<const std::uint8_t> ikm, std::string_view info);
std::optional<Key32> hkdf_extract(std::span<const std::uint8_t> salt,
                                  std::span<const std::uint8_t> ikm);
std::optional<Key32> hkdf_expand(const Key32& prk, std::string_view info);

std::optional<Key32> hmac_sha256(std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> message);
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

enum class SealError { random_unavailable, seal_failed };
// nonce (12 random bytes) || ChaCha20-Poly1305 ciphertext || 16-byte tag.
std::optional<Bytes> seal_message(const Key32& key, std::span<const std::uint8_t> associated,
                                  std::span<const std::uint8_t> plaintext,
                                  SealError* error = nullptr);
// The reverse, for tests and tools: nothing when the tag does not verify.
std::optional<Bytes> open_message(const Key32& key, std::span<const std::uint8_t> associated,
                                  std::span<const std::uint8_t> sealed);

// ristretto255 (RFC 9496).
// A uniformly random scalar from 64 random bytes reduced modulo the group order.
std::optional<Key32> ristretto_random_scalar();
// The element of SHA-512(parts...) through the one-way map.
Key32 ristretto_hash_to_element(std::span<const std::span<const std::uint8_t>> parts);
// Canonical, non-identity encodings only.
bool ristretto_is_valid_non_identity(std::span<const std::uint8_t> encoded);
// scalar · element; nothing for an invalid element or an identity result.
std::optional<Key32> ristretto_mul(const Key32& scalar, const Key32& element);

}  // namespace lorvex::mobile_sync
