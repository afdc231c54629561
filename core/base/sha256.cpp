/*
 * Computes SHA-256, HMAC-SHA256 and MD5 by handing the bytes to OpenSSL. The incremental hasher
 * owns one digest context, started in the constructor, fed by update and read out once by
 * finalize. The one-shot SHA-256 functions run the same hasher over a single input, while the HMAC
 * and MD5 functions call OpenSSL directly and keep no state. Failure to set up a hasher, or of a
 * one-shot OpenSSL call, aborts the process.
 */
#include "core/base/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>

#include "core/base/hex.h"

namespace lorvex::base {

// Owns the context, so destroying or move-assigning a hasher frees it. EVP_MD_CTX_free accepts
// null, which covers a context that was never created.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // Allocation failure or a missing digest would mean a broken crypto library: no sane recovery.
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    std::abort();
}
// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;
// The source is left with a null impl_, so it must not be updated or finalized unless another
// hasher is assigned to it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span may carry a null pointer; skipping it leaves the digest unchanged.
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}
void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finalize() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

std::string Sha256::finalize_hex() {
  auto d = finalize();
  return to_hex(d);
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finalize();
}
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finalize_hex();
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  unsigned int len = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const void* key_data = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
           &len) == nullptr) {
    std::abort();  // only a broken crypto library fails here
  }
  return out;
}

std::string md5_hex(std::string_view bytes) {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr) != 1)
    std::abort();
  return to_hex(out);
}

}  // namespace lorvex::base
