// BLAKE3 hashing: the plain hash, the keyed hash and key derivation, one-shot and incremental.
//
// Blob names, term ids and content digests of the whole system depend on these bytes, so the
// implementation is checked against the published BLAKE3 test vectors. The hasher keeps no
// global state and may be used from any thread; one Blake3Hasher belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lorvex::base {

inline constexpr std::size_t kBlake3OutLen = 32;
inline constexpr std::size_t kBlake3KeyLen = 32;
using Blake3Digest = std::array<std::uint8_t, kBlake3OutLen>;

class Blake3Hasher {
 public:
  Blake3Hasher();                                                             // plain hash
  explicit Blake3Hasher(const std::array<std::uint8_t, kBlake3KeyLen>& key);  // keyed hash
  static Blake3Hasher derive_key(std::string_view context);                   // key-derivation mode

  void update(std::span<const std::uint8_t> input);
  void update(std::string_view input);
  // Writes out.size() bytes of output (extendable output); the hasher may keep being updated.
  void finalize(std::span<std::uint8_t> out) const;
  Blake3Digest finalize() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t chunk_counter;
    std::array<std::uint8_t, 64> block;
    std::uint8_t block_len;
    std::uint8_t blocks_compressed;
    std::uint32_t flags;
  };
  Blake3Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags);
  void reset_chunk(std::uint64_t counter);
  void chunk_update(const std::uint8_t* input, std::size_t len);
  void push_cv(const std::array<std::uint32_t, 8>& cv, std::uint64_t total_chunks);
  void add_whole_chunks(const std::uint8_t* input, std::size_t nchunks);

  std::array<std::uint32_t, 8> key_;
  std::uint32_t flags_;
  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_;
  std::uint8_t cv_stack_len_ = 0;
};

Blake3Digest blake3(std::span<const std::uint8_t> input);
Blake3Digest blake3(std::string_view input);

// The plain hashes of many independent inputs: out[i] = blake3(inputs[i]) (inputs beyond the
// length of `out` are left out). Inputs of at most 64 bytes are hashed several at a time.
void blake3_many(std::span<const std::string_view> inputs, std::span<Blake3Digest> out);

}  // namespace lorvex::base
