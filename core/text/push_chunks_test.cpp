#include "core/text/push_chunks.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "core/text/normalize.h"

namespace lorvex::text {
namespace {

std::string joined(const std::vector<IndexChunk>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p.content;
  return all;
}

std::vector<std::size_t> sizes(const std::vector<IndexChunk>& pieces) {
  std::vector<std::size_t> out;
  for (const auto& p : pieces) out.push_back(p.content.size());
  return out;
}

TEST(ChunkManifestHash, ExactBytes) {
  const std::string empty_doc =
      R"({"chunkerVersion":"lorvex-chunk-v1","chunks":[],"versionFingerprint":""})";
  ASSERT_EQ(empty_doc.size(), 72u);
  EXPECT_EQ(chunk_manifest_hash("", {}), base::sha256_hex(empty_doc));

  const std::string one =
      R"({"chunkerVersion":"lorvex-chunk-v1","chunks":[{"content":"a","ordinal":0,)"
      R"("sourceLocation":null}],"versionFingerprint":""})";
  ASSERT_EQ(one.size(), 121u);
  std::vector<IndexChunk> chunks{{0, "a", std::nullopt}};
  EXPECT_EQ(chunk_manifest_hash("", chunks), base::sha256_hex(one));
  // An absent location and an explicit JSON null hash alike.
  chunks[0].source_location = nlohmann::json(nullptr);
  EXPECT_EQ(chunk_manifest_hash("", chunks), base::sha256_hex(one));
}

TEST(ChunkManifestHash, StringEscapesAreByteWise) {
  // Tab, quote, 0x1F, backslash, the other named controls, DEL, slash and UTF-8 (copied as is).
  std::vector<IndexChunk> chunks{
      {7, std::string("\t\"\x1f\\\b\f\n\r\x01\x7f/\xC3\xA9\xE4\xB8\xAD\xff", 17), std::nullopt}};
  const std::string expected =
      std::string(R"({"chunkerVersion":"lorvex-chunk-v1","chunks":[{"content":")") +
      R"(\t\"\u001f\\\b\f\n\r\u0001)" + "\x7f/\xC3\xA9\xE4\xB8\xAD\xff" +
      R"(","ordinal":7,"sourceLocation":null}],"versionFingerprint":"fp\"1"})";
  EXPECT_EQ(chunk_manifest_hash("fp\"1", chunks), base::sha256_hex(expected));
}

TEST(ChunkManifestHash, SourceLocationIsCompactWithSortedKeys) {
  auto location = nlohmann::json::parse(
      R"({"zeta":[1,-2,true,false,null,"x"],"alpha":{"b":0.5,"a":18446744073709551615},
          "Beta":0.1,"\u00e9":1e300})");
  std::vector<IndexChunk> chunks{{0, "c", location}, {1, "d", nlohmann::json(3)}};
  const std::string expected =
      R"({"chunkerVersion":"lorvex-chunk-v1","chunks":[{"content":"c","ordinal":0,)"
      R"("sourceLocation":{"Beta":0.1,"alpha":{"a":18446744073709551615,"b":0.5},)"
      R"("zeta":[1,-2,true,false,null,"x"],")"
      "\xC3\xA9"
      R"(":1e+300}},{"content":"d","ordinal":1,"sourceLocation":3}],"versionFingerprint":"v"})";
  EXPECT_EQ(chunk_manifest_hash("v", chunks), base::sha256_hex(expected));

  // Non-finite numbers are written as null.
  std::vector<IndexChunk> inf{{0, "c", nlohmann::json(std::numeric_limits<double>::infinity())}};
  std::vector<IndexChunk> null{{0, "c", std::nullopt}};
  EXPECT_EQ(chunk_manifest_hash("v", inf), chunk_manifest_hash("v", null));
}

TEST(SplitRemoteChunks, Failures) {
  EXPECT_EQ(split_remote_chunks("").error(), PushSplitError::Empty);
  EXPECT_EQ(split_remote_chunks("\xEF\xBB\xBF").error(), PushSplitError::Empty);
  EXPECT_EQ(split_remote_chunks(std::string(8 * 1024 * 1024 + 1, 'a')).error(),
            PushSplitError::TooLarge);
  // Trailing newlines are cut before the size check; 8 MiB itself is not too large, but it
  // needs more than 2,048 pieces.
  EXPECT_EQ(split_remote_chunks(std::string(8 * 1024 * 1024 - 1, 'a') + "\n\n\n").error(),
            PushSplitError::TooManyPieces);
}

TEST(SplitRemoteChunks, OnlyNewlinesGiveOneLf) {
  auto pieces = split_remote_chunks("\r\n\n\n");
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 1u);
  EXPECT_EQ((*pieces)[0].content, "\n");
  EXPECT_EQ((*pieces)[0].ordinal, 0u);
  EXPECT_FALSE((*pieces)[0].source_location);
}

TEST(SplitRemoteChunks, PieceLimits) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
  };
  const std::string a2047(2047, 'a');
  const Case cases[] = {
      {"fits", std::string(2048, 'a'), {2048}},
      {"no newline", std::string(2049, 'a'), {2048, 1}},
      // A two-byte character straddling offset 2048 moves the cut before it.
      {"utf8", a2047 + "\xC3\xA9" + "b", {2047, 3}},
      // LF then '#' at the first byte of a window: a piece of just that LF.
      {"heading at window start",
       std::string(2048, 'a') + "\n#" + std::string(2100, 'b'),
       {2048, 1, 2048, 53}},
      // Heading beats blank line and plain LF.
      {"heading preferred", "x\n\ny\n#h\nz" + std::string(2100, 'c'), {5, 3, 2048, 53}},
      // Blank line beats a later plain LF; pairs of LF are taken without overlap.
      // (Overlapping pairs would cut after the third LF, giving 4 bytes.)
      {"blank line", "x\n\n\ny\nz" + std::string(2100, 'c'), {3, 3, 2048, 53}},
      {"last lf", "x\ny\nz" + std::string(2100, 'c'), {4, 2048, 53}},
  };
  for (const auto& c : cases) {
    auto pieces = split_remote_chunks(c.text);
    ASSERT_TRUE(pieces) << c.name;
    EXPECT_EQ(sizes(*pieces), c.sizes) << c.name;
    EXPECT_EQ(joined(*pieces), c.text) << c.name;
    for (std::size_t i = 0; i < pieces->size(); ++i) EXPECT_EQ((*pieces)[i].ordinal, i);
  }
}

TEST(SplitRemoteChunks, PieceCountLimit) {
  auto exact = split_remote_chunks(std::string(2048 * 2048, 'a'));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 2048u);
  EXPECT_EQ(exact->back().ordinal, 2047u);
  EXPECT_EQ(split_remote_chunks(std::string(2048 * 2048 + 1, 'a')).error(),
            PushSplitError::TooManyPieces);
}

TEST(SplitRemoteChunks, JoinsBackToNormalisedText) {
  std::string text = "\xEF\xBB\xBF# Title\r\n\r\n";
  for (int i = 0; i < 300; ++i) {
    text += "段落 " + std::to_string(i) + " 中文混合 English words here.\r\n";
    if (i % 7 == 0) text += "\n## Sub " + std::to_string(i) + "\n";
    if (i % 11 == 0) text += "\n\n\n";
  }
  text += "\n\n\n";
  auto pieces = split_remote_chunks(text);
  ASSERT_TRUE(pieces);
  EXPECT_GT(pieces->size(), 5u);
  EXPECT_EQ(joined(*pieces), normalize_newlines(text));
  for (const auto& p : *pieces) {
    EXPECT_LE(p.content.size(), kPushPieceMaxBytes);
    EXPECT_FALSE(p.content.empty());
    // Every piece is valid UTF-8 on its own: no character is split.
    EXPECT_NE(static_cast<unsigned char>(p.content[0]) & 0xC0, 0x80);
  }
}

TEST(SplitRemoteChunks, InvalidUtf8StillAdvances) {
  // A run of continuation bytes longer than any character must not stall the walk.
  std::string text(5000, '\x80');
  auto pieces = split_remote_chunks(text);
  ASSERT_TRUE(pieces);
  EXPECT_EQ(joined(*pieces), text);
  EXPECT_EQ(sizes(*pieces), (std::vector<std::size_t>{2048, 2048, 904}));
}

}  // namespace
}  // namespace lorvex::text
