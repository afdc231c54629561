/*
 * Checks that media resolvers consult the vault on each call instead of keeping what they saw when
 * bound. The test binds them to a vault with no usable video model, sees the lookups fail, inserts
 * a provider row, and calls the same resolvers again. A counting secret reader shows how often a
 * key was fetched.
 */
#include "infra/chat/tools/tool_environment.h"

#include <gtest/gtest.h>

#include "infra/testing/vault_template_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::tools {
namespace {

class CountingSecrets : public common::SecretReader {
 public:
  mutable int reads = 0;
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view, std::string_view) const override {
    ++reads;
    return std::optional<std::string>("sk-test");
  }
};

TEST(ToolEnvironment, ResolversReadTheConfigurationAtEveryCall) {
  testing::TempDir dir;
  std::shared_ptr<vault::Vault> vault = library::test::open_template_vault(dir / "e.vault");
  ASSERT_TRUE(vault);
  auto secrets = std::make_shared<CountingSecrets>();
  const MediaResolvers media = bind_media_resolvers(vault, secrets, nullptr, std::nullopt);
  auto none = media.video_settings("scope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, media::MediaGenErrorKind::UnsupportedModel);
  EXPECT_FALSE(media.chat_provider());
  {
    // The inner scope releases the database handle before the resolver uses the same vault.
    auto db = vault->lock_db();
    ASSERT_TRUE(db->execute(
        "INSERT INTO provider_config (id, name, provider_type, model_name, is_active, created_at, "
        "updated_at, model_type, video_provider) VALUES ('v', 'v', 'openai_compatible', "
        "'gen4.5', 1, 'c', 'u', 'video', 'runway')"));
  }
  // The configuration saved after the resolvers were made is used at the next call.
  auto found = media.video_settings("turn-7");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->model, "gen4.5");
  EXPECT_EQ(found->request_scope, "turn-7");
  // One read in total: the two failed lookups above fetched no key.
  EXPECT_EQ(secrets->reads, 1);
  // The inserted row has model_type 'video', so it does not satisfy an image request.
  auto image = media.image_settings("turn-7");
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind, media::MediaGenErrorKind::UnsupportedModel);
}

}  // namespace
}  // namespace lorvex::tools
