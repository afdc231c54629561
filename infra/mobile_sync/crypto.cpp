/*
 * Wraps OpenSSL, libsodium and the kernel's random source in small functions for key agreement,
 * key derivation, message sealing and ristretto255 arithmetic. The X25519 and HKDF functions give
 * a Key32, the type that seal_message and open_message take as their key. Apart from the one-time
 * result in sodium_ready, the functions keep no state between calls. Failures come back as none or
 * false, except that x25519_shared and ristretto_hash_to_element can return an all-zero value.
 */
#include "infra/mobile_sync/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace lorvex::mobile_sync {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

// sodium_init runs once, at the first call, and returns 1 if the library was already set up, which
// counts as success. A failure is kept for the life of the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Shared by the three HKDF functions, which differ in the mode and in the inputs they leave empty.
// An extract-only result is as long as a SHA-256 digest, 32 bytes, so it fills Key32 exactly.
std::optional<Key32> hkdf_mode(int mode, std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> key, std::string_view info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  // OpenSSL refuses an empty key buffer pointer; a zero-length salt is the RFC's default salt.
  static const std::uint8_t zero = 0;
  char digest[] = "SHA256";
  // Room for mode, digest, key, salt, info and the end mark; one more parameter needs a larger
  // array.
  OSSL_PARAM params[6];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.empty() ? &zero : key.data()), key.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<char*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Key32 out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
  return out;
}

}  // namespace

bool random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked for, so the loop goes on behind those already
    // written. When the function returns false, out may be filled in part.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::optional<Key32> x25519_public(const Key32& private_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  if (!key) return std::nullopt;
  Key32 out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != 32) {
    return std::nullopt;
  }
  return out;
}

// Gives none when a key or the context cannot be set up, but a value when the exchange itself
// fails, so a present result alone does not prove success.
std::optional<Key32> x25519_shared(const Key32& private_key, const Key32& peer_public) {
  std::unique_ptr<EVP_PKEY, PkeyFree> mine(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  std::unique_ptr<EVP_PKEY, PkeyFree> theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!mine || !theirs) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return std::nullopt;
  // OpenSSL refuses a low-order peer key (an all-zero result); the caller treats that the same
  // as computing the zero secret.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs.get(), 0) != 1) {
    return Key32{};
  }
  Key32 out{};
  std::size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) return Key32{};
  return out;
}

// Same result as hkdf_extract with this salt and ikm followed by hkdf_expand with info.
std::optional<Key32> hkdf_sha256(std::span<const std::uint8_t> salt,
                                 std::span<const std::uint8_t> ikm, std::string_view info) {
  return hkdf_mode(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info);
}

std::optional<Key32> hkdf_extract(std::span<const std::uint8_t> salt,
                                  std::span<const std::uint8_t> ikm) {
  return hkdf_mode(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {});
}

std::optional<Key32> hkdf_expand(const Key32& prk, std::string_view info) {
  return hkdf_mode(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info);
}

std::optional<Key32> hmac_sha256(std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> message) {
  Key32 out{};
  unsigned int len = 0;
  static const std::uint8_t zero = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &zero : key.data(), static_cast<int>(key.size()),
           message.empty() ? &zero : message.data(), message.size(), out.data(), &len) == nullptr ||
      len != 32) {
    return std::nullopt;
  }
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both; its time
  // does not depend on where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<Bytes> seal_message(const Key32& key, std::span<const std::uint8_t> associated,
                                  std::span<const std::uint8_t> plaintext, SealError* error) {
  auto fail = [&](SealError e) -> std::optional<Bytes> {
    if (error != nullptr) *error = e;
    return std::nullopt;
  };
  // Layout: 12-byte nonce, ciphertext as long as the plaintext, 16-byte tag. 100 bytes of
  // plaintext give 128, with the tag at offset 112.
  Bytes out(12 + plaintext.size() + 16);
  // A nonce must not repeat under one key, so each message draws a new one.
  if (!random_bytes(std::span(out.data(), 12))) return fail(SealError::random_unavailable);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Order matters: associated data goes in before the plaintext, with no output buffer, and the
  // tag can be read only after the final step. The associated data is not part of the output, so
  // open_message needs the same bytes again.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), out.data()) !=
          1 ||
      (!associated.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated.data(),
                                                static_cast<int>(associated.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data() + 12, &len, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16,
                          out.data() + 12 + plaintext.size()) != 1) {
    return fail(SealError::seal_failed);
  }
  return out;
}

std::optional<Bytes> open_message(const Key32& key, std::span<const std::uint8_t> associated,
                                  std::span<const std::uint8_t> sealed) {
  // 28 is nonce plus tag. The check keeps the subtraction below from wrapping; exactly 28 bytes
  // are a sealed empty message.
  if (sealed.size() < 28) return std::nullopt;
  const std::size_t n = sealed.size() - 28;
  Bytes out(n);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::uint8_t tag[16];
  std::copy_n(sealed.data() + 12 + n, 16, tag);
  std::uint8_t scratch[1];
  // out already holds decrypted bytes before the final step checks the tag, so it is returned only
  // when that step succeeds.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), sealed.data()) !=
          1 ||
      (!associated.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated.data(),
                                                static_cast<int>(associated.size())) != 1) ||
      (n > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + 12,
                                  static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), n > 0 ? out.data() + n : scratch, &len) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<Key32> ristretto_random_scalar() {
  if (!sodium_ready()) return std::nullopt;
  // Reducing 64 random bytes, not 32, makes the bias of the modulo negligible. They determine the
  // scalar, so they are wiped after use.
  std::uint8_t wide[64];
  if (!random_bytes(wide)) return std::nullopt;
  Key32 out{};
  crypto_core_ristretto255_scalar_reduce(out.data(), wide);
  wipe(wide);
  return out;
}

// SHA-512 gives the 64 bytes that the mapping to an element takes. On failure the result is all
// zero, an encoding that ristretto_is_valid_non_identity refuses.
Key32 ristretto_hash_to_element(std::span<const std::span<const std::uint8_t>> parts) {
  Bytes joined;
  for (auto part : parts) joined.insert(joined.end(), part.begin(), part.end());
  std::uint8_t digest[64];
  unsigned int len = 0;
  Key32 out{};
  if (EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha512(), nullptr) != 1) {
    return out;
  }
  if (sodium_ready()) crypto_core_ristretto255_from_hash(out.data(), digest);
  return out;
}

bool ristretto_is_valid_non_identity(std::span<const std::uint8_t> encoded) {
  if (!sodium_ready() || encoded.size() != 32) return false;
  // 32 zero bytes are the valid encoding of the identity, which the point check below would
  // accept.
  if (std::all_of(encoded.begin(), encoded.end(), [](std::uint8_t b) { return b == 0; })) {
    return false;
  }
  return crypto_core_ristretto255_is_valid_point(encoded.data()) == 1;
}

std::optional<Key32> ristretto_mul(const Key32& scalar, const Key32& element) {
  if (!ristretto_is_valid_non_identity(element)) return std::nullopt;
  Key32 out{};
  // Fails when the product is the identity, as with a zero scalar.
  if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), element.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace lorvex::mobile_sync
