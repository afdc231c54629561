// Cross-checks the vector code paths of BLAKE3 against the one-chunk-at-a-time path. Feeding
// input in pieces of at most one chunk never hands more than one whole chunk to the batch
// hasher, so it runs the portable chunk code; whole-input updates run the 8- and 4-lane code
// (and 16 with AVX-512, where the processor has them) on every batch size and remainder. The
// published vectors in base_test.cpp anchor the one-chunk path itself.
#include "core/base/blake3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/hex.h"

namespace lorvex::base {
namespace {

std::vector<std::uint8_t> blake3_input(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + i / 251) % 256);
  return v;
}

Blake3Digest one_chunk_at_a_time(Blake3Hasher h, const std::vector<std::uint8_t>& input) {
  for (std::size_t pos = 0; pos < input.size(); pos += 1024) {
    std::size_t n = std::min<std::size_t>(1024, input.size() - pos);
    h.update(std::span<const std::uint8_t>(input.data() + pos, n));
  }
  return h.finalize();
}

TEST(Blake3Lanes, WholeInputMatchesChunkByChunk) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 3 + 1);
  // Chunk counts around the 4-, 8- and 16-lane batches and the 32-chunk internal batch, each with
  // an exact end and a partial last chunk.
  for (std::size_t chunks : {2u, 3u, 4u, 5u, 8u, 9u, 12u, 13u, 16u, 17u, 31u, 32u, 33u, 40u, 65u}) {
    for (std::size_t extra : {0u, 1u, 1023u}) {
      const std::size_t len = chunks * 1024 + extra;
      SCOPED_TRACE(len);
      const auto input = blake3_input(len);
      EXPECT_EQ(to_hex(blake3(input)), to_hex(one_chunk_at_a_time(Blake3Hasher(), input)));
      Blake3Hasher keyed(key);
      keyed.update(input);
      EXPECT_EQ(to_hex(keyed.finalize()), to_hex(one_chunk_at_a_time(Blake3Hasher(key), input)));
      auto derive = Blake3Hasher::derive_key("lorvex lanes test");
      auto reference = derive;
      derive.update(input);
      EXPECT_EQ(to_hex(derive.finalize()), to_hex(one_chunk_at_a_time(reference, input)));
    }
  }
}

TEST(Blake3Many, MatchesOneShotForEveryLength) {
  // Every length from 0 to 70 (one-block inputs and the ones that fall back), in counts that
  // leave partial lane groups, plus inputs that are views into one buffer.
  std::vector<std::string> owned;
  for (std::size_t len = 0; len <= 70; ++len) {
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + (i * 5 + len) % 26));
    owned.push_back(s);
  }
  owned.push_back(std::string(2500, 'z'));
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4},
                            std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{15},
                            std::size_t{16}, std::size_t{17}, owned.size()}) {
    std::vector<std::string_view> inputs(owned.begin(), owned.begin() + count);
    std::vector<Blake3Digest> out(count);
    blake3_many(inputs, out);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(to_hex(out[i]), to_hex(blake3(inputs[i]))) << "count " << count << " input " << i;
    }
  }
  // The empty input, through the batch path: the published digest.
  std::vector<std::string_view> empty{std::string_view()};
  std::vector<Blake3Digest> one(1);
  blake3_many(empty, one);
  EXPECT_EQ(to_hex(one[0]), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // An output shorter than the inputs: the rest is left out, nothing is written past it.
  std::vector<std::string_view> two{"a", "b"};
  std::vector<Blake3Digest> short_out(1);
  blake3_many(two, short_out);
  EXPECT_EQ(short_out[0], blake3(std::string_view("a")));
}

}  // namespace
}  // namespace lorvex::base
