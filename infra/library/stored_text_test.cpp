// Tests of the stored text codec.
#include "infra/library/stored_text.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

namespace lorvex::library {
namespace {

// The cast lets byte values such as 0xFF be written as plain int literals; a value above 255 would
// keep its low eight bits.
std::vector<std::uint8_t> v(std::initializer_list<int> xs) {
  std::vector<std::uint8_t> out;
  for (int x : xs) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(StoredText, EncodesPlainOrCompressed) {
  EXPECT_EQ(encode_stored_text(""), v({0}));
  // 255 bytes is the longest text encoded without trying zlib: one tag byte plus 255 gives 256,
  // although a run of one letter would shrink well. One more byte crosses the limit.
  auto plain255 = encode_stored_text(std::string(255, 'a'));
  EXPECT_EQ(plain255.size(), 256u);
  EXPECT_EQ(plain255[0], 0);
  auto packed = encode_stored_text(std::string(256, 'a'));
  ASSERT_GE(packed.size(), 3u);
  EXPECT_EQ(packed[0], 1);
  EXPECT_EQ(packed[1], 0x78);
  EXPECT_EQ(packed[2], 0x9C);
  EXPECT_LT(packed.size(), 256u);
  // Incompressible text over 255 bytes stays plain.
  std::string noise;
  // The fixed seed gives the same bytes on every run. They need not be valid UTF-8, since only
  // decoding checks that.
  std::uint32_t x = 12345;
  for (int i = 0; i < 400; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 24));
  }
  EXPECT_EQ(encode_stored_text(noise)[0], 0);
}

TEST(StoredText, ReusedCompressorWritesWhatAFreshOneWrites) {
  // Texts of many sizes, one after another on one thread (the compressor is reused) and on a
  // second thread: each value is the tag byte and exactly compress2's level-6 stream.
  std::vector<std::string> texts;
  std::uint32_t x = 7;
  // 256 comes back right after 300000, so state left over from a long text would show in a short
  // one.
  for (std::size_t size : {256u, 300u, 4096u, 65536u, 70000u, 300000u, 256u, 1000u}) {
    std::string t;
    while (t.size() < size) {
      x = x * 1664525u + 1013904223u;
      t += "word" + std::to_string((x >> 20) % 97) + (x % 5 == 0 ? "\n" : " ");
    }
    // The last word usually runs past the wanted size; the cut makes the length exact.
    t.resize(size);
    texts.push_back(std::move(t));
  }
  // compress2 sets up a new stream on each call, which makes it the reference for a compressor
  // that was never used before.
  auto expected = [](const std::string& t) {
    std::vector<std::uint8_t> z(compressBound(t.size()));
    uLongf n = z.size();
    EXPECT_EQ(compress2(z.data(), &n, reinterpret_cast<const Bytef*>(t.data()), t.size(), 6), Z_OK);
    z.resize(n);
    z.insert(z.begin(), 0x01);
    return z;
  };
  for (const std::string& t : texts) EXPECT_EQ(encode_stored_text(t), expected(t)) << t.size();
  // The compressor is thread-local, so this thread starts with its own; the reverse order puts a
  // different text before each one.
  std::thread other([&] {
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
      EXPECT_EQ(encode_stored_text(*it), expected(*it)) << it->size();
    }
  });
  other.join();
}

TEST(StoredText, RoundTripsAndRefusesDamage) {
  std::string text;
  // Each repeat is 12 bytes, so the text is 240000 bytes and decoding has to fill its 65536-byte
  // buffer four times.
  for (int i = 0; i < 20000; ++i) text += "中文 text ";
  auto enc = encode_stored_text(text);
  EXPECT_EQ(*decode_stored_text(enc), text);
  EXPECT_EQ(*decode_stored_text(encode_stored_text("short")), "short");

  // A short text compressed by another writer still decodes; trailing bytes are ignored.
  std::string small = "hello";
  std::vector<std::uint8_t> z(64);
  uLongf n = z.size();
  compress2(z.data(), &n, reinterpret_cast<const Bytef*>(small.data()), small.size(), 6);
  z.resize(n);
  std::vector<std::uint8_t> value{1};
  value.insert(value.end(), z.begin(), z.end());
  EXPECT_EQ(*decode_stored_text(value), "hello");
  value.push_back(0xAB);
  EXPECT_EQ(*decode_stored_text(value), "hello");

  // The last byte belongs to the Adler-32 checksum: all the text still inflates and only the final
  // check fails.
  auto bad_trailer = enc;
  bad_trailer.back() ^= 0x01;
  auto cut = enc;
  cut.resize(cut.size() / 2);
  // In order: no tag, a tag without a stream, an unknown tag, a plain byte that is never valid
  // UTF-8, a wrong checksum and a stream cut in half.
  const std::vector<std::uint8_t> damaged[] = {
      {}, v({1}), v({2, 'a'}), v({0, 0xFF}), bad_trailer, cut,
  };
  for (const auto& d : damaged) {
    auto r = decode_stored_text(d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "integrity violation: stored text is corrupted");
  }
}

}  // namespace
}  // namespace lorvex::library
