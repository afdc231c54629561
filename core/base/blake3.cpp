// Portable BLAKE3. Whole 1 KiB chunks are compressed straight from the input without copying
// into the chunk buffer; partial chunks go through the buffer. The chaining-value stack merges
// subtrees as soon as their right neighbour is complete, so memory stays O(log n).
#include "core/base/blake3.h"

#include <algorithm>
#include <cstring>

namespace lorvex::base {
namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8,
                        kKeyedHash = 16, kDeriveKeyContext = 32, kDeriveKeyMaterial = 64;

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

#define LORVEX_B3_G(a, b, c, d, x, y) \
  s[a] = s[a] + s[b] + (x);           \
  s[d] = rotr(s[d] ^ s[a], 16);       \
  s[c] = s[c] + s[d];                 \
  s[b] = rotr(s[b] ^ s[c], 12);       \
  s[a] = s[a] + s[b] + (y);           \
  s[d] = rotr(s[d] ^ s[a], 8);        \
  s[c] = s[c] + s[d];                 \
  s[b] = rotr(s[b] ^ s[c], 7);

// The message schedule: row r lists which message word feeds each G input in round r.
constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

inline void compress_state(std::uint32_t s[16], const std::uint32_t cv[8], const std::uint8_t* block,
                           std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) s[i] = cv[i];
  s[8] = kIv[0];
  s[9] = kIv[1];
  s[10] = kIv[2];
  s[11] = kIv[3];
  s[12] = std::uint32_t(counter);
  s[13] = std::uint32_t(counter >> 32);
  s[14] = block_len;
  s[15] = flags;
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* k = kSchedule[r];
    LORVEX_B3_G(0, 4, 8, 12, m[k[0]], m[k[1]]);
    LORVEX_B3_G(1, 5, 9, 13, m[k[2]], m[k[3]]);
    LORVEX_B3_G(2, 6, 10, 14, m[k[4]], m[k[5]]);
    LORVEX_B3_G(3, 7, 11, 15, m[k[6]], m[k[7]]);
    LORVEX_B3_G(0, 5, 10, 15, m[k[8]], m[k[9]]);
    LORVEX_B3_G(1, 6, 11, 12, m[k[10]], m[k[11]]);
    LORVEX_B3_G(2, 7, 8, 13, m[k[12]], m[k[13]]);
    LORVEX_B3_G(3, 4, 9, 14, m[k[14]], m[k[15]]);
  }
}

inline void compress_in_place(std::uint32_t cv[8], const std::uint8_t* block, std::uint64_t counter,
                              std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t s[16];
  compress_state(s, cv, block, counter, block_len, flags);
  for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
}

// The node that still has to be compressed: either the root or a child chaining value.
struct Output {
  std::uint32_t cv[8];
  std::uint8_t block[64];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  void chaining_value(std::uint32_t out[8]) const {
    std::memcpy(out, cv, sizeof(cv));
    compress_in_place(out, block, counter, block_len, flags);
  }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t output_block = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::uint32_t s[16];
      compress_state(s, cv, block, output_block, block_len, flags | kRoot);
      for (int i = 0; i < 8; ++i) {
        s[i] ^= s[i + 8];
        s[i + 8] ^= cv[i];
      }
      std::uint8_t buf[64];
      for (int i = 0; i < 16; ++i) store32(buf + 4 * i, s[i]);
      std::size_t take = std::min<std::size_t>(64, out.size() - pos);
      std::memcpy(out.data() + pos, buf, take);
      pos += take;
      ++output_block;
    }
  }
};

Output parent_output(const std::uint32_t left[8], const std::uint32_t right[8],
                     const std::uint32_t key[8], std::uint32_t flags) {
  Output o{};
  std::memcpy(o.cv, key, 32);
  for (int i = 0; i < 8; ++i) {
    store32(o.block + 4 * i, left[i]);
    store32(o.block + 32 + 4 * i, right[i]);
  }
  o.counter = 0;
  o.block_len = kBlockLen;
  o.flags = flags | kParent;
  return o;
}

std::array<std::uint32_t, 8> iv_words() {
  std::array<std::uint32_t, 8> k{};
  std::copy(std::begin(kIv), std::end(kIv), k.begin());
  return k;
}

}  // namespace

Blake3Hasher::Blake3Hasher() : Blake3Hasher(iv_words(), 0) {}

Blake3Hasher::Blake3Hasher(const std::array<std::uint8_t, kBlake3KeyLen>& key)
    : Blake3Hasher(
          [&] {
            std::array<std::uint32_t, 8> w{};
            for (int i = 0; i < 8; ++i) w[i] = load32(key.data() + 4 * i);
            return w;
          }(),
          kKeyedHash) {}

Blake3Hasher::Blake3Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags)
    : key_(key_words), flags_(flags) {
  reset_chunk(0);
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher ctx(iv_words(), kDeriveKeyContext);
  ctx.update(context);
  std::array<std::uint8_t, 32> context_key{};
  ctx.finalize(context_key);
  std::array<std::uint32_t, 8> w{};
  for (int i = 0; i < 8; ++i) w[i] = load32(context_key.data() + 4 * i);
  return Blake3Hasher(w, kDeriveKeyMaterial);
}

void Blake3Hasher::reset_chunk(std::uint64_t counter) {
  chunk_.cv = key_;
  chunk_.chunk_counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
  chunk_.flags = flags_;
}

void Blake3Hasher::chunk_update(const std::uint8_t* input, std::size_t len) {
  while (len > 0) {
    if (chunk_.block_len == kBlockLen) {
      std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      compress_in_place(chunk_.cv.data(), chunk_.block.data(), chunk_.chunk_counter, kBlockLen,
                        chunk_.flags | start);
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
    }
    std::size_t take = std::min<std::size_t>(kBlockLen - chunk_.block_len, len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, input, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    input += take;
    len -= take;
  }
}

void Blake3Hasher::push_cv(const std::array<std::uint32_t, 8>& cv_in, std::uint64_t total_chunks) {
  std::array<std::uint32_t, 8> cv = cv_in;
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    Output p = parent_output(cv_stack_[cv_stack_len_].data(), cv.data(), key_.data(), flags_);
    p.chaining_value(cv.data());
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3Hasher::add_whole_chunks(const std::uint8_t* input, std::size_t nchunks) {
  // Precondition: the chunk state is empty and its counter names the first of these chunks.
  for (std::size_t c = 0; c < nchunks; ++c) {
    std::array<std::uint32_t, 8> cv = key_;
    const std::uint8_t* chunk = input + c * kChunkLen;
    std::uint64_t counter = chunk_.chunk_counter;
    for (std::size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
      std::uint32_t f = flags_;
      if (b == 0) f |= kChunkStart;
      if (b == kChunkLen / kBlockLen - 1) f |= kChunkEnd;
      compress_in_place(cv.data(), chunk + b * kBlockLen, counter, kBlockLen, f);
    }
    push_cv(cv, counter + 1);
    reset_chunk(counter + 1);
  }
}

void Blake3Hasher::update(std::string_view input) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()),
                                       input.size()));
}

void Blake3Hasher::update(std::span<const std::uint8_t> in) {
  const std::uint8_t* p = in.data();
  std::size_t len = in.size();
  while (len > 0) {
    std::size_t chunk_len = std::size_t(chunk_.blocks_compressed) * kBlockLen + chunk_.block_len;
    if (chunk_len == kChunkLen) {
      // The buffered chunk is full and more input follows, so it is not the last one.
      Output o{};
      std::memcpy(o.cv, chunk_.cv.data(), 32);
      std::memcpy(o.block, chunk_.block.data(), kBlockLen);
      o.counter = chunk_.chunk_counter;
      o.block_len = kBlockLen;
      o.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      std::array<std::uint32_t, 8> cv{};
      o.chaining_value(cv.data());
      std::uint64_t total = chunk_.chunk_counter + 1;
      push_cv(cv, total);
      reset_chunk(total);
      chunk_len = 0;
    }
    if (chunk_len == 0 && len > kChunkLen) {
      // Whole chunks that are certainly followed by more input skip the buffer.
      std::size_t n = (len - 1) / kChunkLen;
      add_whole_chunks(p, n);
      p += n * kChunkLen;
      len -= n * kChunkLen;
      continue;
    }
    std::size_t take = std::min(kChunkLen - chunk_len, len);
    chunk_update(p, take);
    p += take;
    len -= take;
  }
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
  Output o{};
  std::memcpy(o.cv, chunk_.cv.data(), 32);
  std::memset(o.block, 0, sizeof(o.block));
  std::memcpy(o.block, chunk_.block.data(), chunk_.block_len);
  o.counter = chunk_.chunk_counter;
  o.block_len = chunk_.block_len;
  o.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  std::size_t remaining = cv_stack_len_;
  while (remaining > 0) {
    --remaining;
    std::uint32_t right[8];
    o.chaining_value(right);
    o = parent_output(cv_stack_[remaining].data(), right, key_.data(), flags_);
  }
  o.root_bytes(out);
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest d{};
  finalize(d);
  return d;
}

Blake3Digest blake3(std::span<const std::uint8_t> input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

Blake3Digest blake3(std::string_view input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

}  // namespace lorvex::base
