// Remote embedding-space ids.
#include "core/rag/spaces.h"

#include <gtest/gtest.h>

namespace lorvex::rag {
namespace {

TEST(ExternalSpaceId, LayoutWithTheEndpointDigest) {
  // BLAKE3 of the empty input begins af1349b9.
  auto space = external_space_id("openai", "", "text-embedding-3-small", 1536);
  EXPECT_EQ(space.id, "ext:openai|af1349b9|text-embedding-3-small|d1536|ext|none|fp32");
  EXPECT_EQ(space.dimension, 1536u);
  EXPECT_EQ(space.source_kind, SpaceSourceKind::external);
  // Pins the number itself, since it is a stored code: renumbering the enum would still pass the
  // comparison by name above.
  EXPECT_EQ(static_cast<int>(space.source_kind), 1);
}

TEST(ExternalSpaceId, EndpointOnlyShowsAsItsShortDigest) {
  auto a = external_space_id("openai", "https://api.example.com/v1?key=secret", "m", 768);
  // Provider, model and dimension match the call above, so the ids can differ only through the
  // digest field.
  auto b = external_space_id("openai", "https://api.example.org/v1", "m", 768);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.find("secret"), std::string::npos);
  EXPECT_EQ(a.id,
            external_space_id("openai", "https://api.example.com/v1?key=secret", "m", 768).id);
  // "ext:openai|" + 8 hex digits + "|m|d768|ext|none|fp32"
  ASSERT_EQ(a.id.size(), 11u + 8u + 21u);
  EXPECT_EQ(a.id.substr(0, 11), "ext:openai|");
  // The search starts just past the 11-character prefix, so stopping at 19 = 11 + 8 shows eight
  // lower-case hex digits followed by the separator.
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef", 11), 19u);
}

TEST(ExternalSpaceId, PlatformSpacesShareOneIdPerModelAndDimension) {
  auto a = external_space_id(kPlatformSpaceProvider, kPlatformSpaceEndpoint, "bge-m3", 1024);
  auto b = external_space_id(kPlatformSpaceProvider, kPlatformSpaceEndpoint, "bge-m3", 1024);
  // Only the dimension changes, d1024 to d512, which is enough to make a separate id.
  auto c = external_space_id(kPlatformSpaceProvider, kPlatformSpaceEndpoint, "bge-m3", 512);
  EXPECT_EQ(a.id, b.id);
  EXPECT_NE(a.id, c.id);
  EXPECT_TRUE(a.id.starts_with("ext:platform|"));
}

}  // namespace
}  // namespace lorvex::rag
