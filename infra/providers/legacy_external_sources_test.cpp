// The legacy external settings of a real config.toml become provider rows of a real vault, and
// their keys move in a secret store kept in memory.
#include "infra/providers/legacy_external_sources.h"

#include <gtest/gtest.h>

#include <map>

#include "infra/providers/provider_record.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/vault_template_fixture.h"

namespace lorvex::providers {
namespace {

using common::kProviderSecretService;

// A secret store over a plain map. Only reading checks the service name; writing and deleting go
// by the account alone.
class MemorySecrets final : public common::SecretStorage {
 public:
  std::map<std::string, std::string> entries;  // by account, under the provider service
  bool fail_writes = false;

  // An absent account is a success without a value, which the code under test treats as having no
  // key.
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view service, std::string_view account) const override {
    EXPECT_EQ(service, kProviderSecretService);
    auto it = entries.find(std::string(account));
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, common::SecretReadError> write_secret(std::string_view,
                                                            std::string_view account,
                                                            std::string_view secret) override {
    // Fails before the map is touched, so a test can check that a refused write changed nothing.
    if (fail_writes) return std::unexpected(common::SecretReadError{"locked"});
    entries[std::string(account)] = std::string(secret);
    return {};
  }
  std::expected<void, common::SecretReadError> delete_secret(std::string_view,
                                                             std::string_view account) override {
    // Erasing an account that is not there also succeeds.
    entries.erase(std::string(account));
    return {};
  }
};

// A complete legacy section: the switch, the endpoint, the model and a non-zero dimension count,
// so each copied field can be checked. The tests look for the text "use_external" to tell whether
// the file was rewritten.
constexpr std::string_view kLegacyEmbedding =
    "[embedding]\nuse_external = true\n\n[embedding.external]\nendpoint = "
    "\"https://embed.example/v1/embeddings\"\nmodel_name = \"text-embed\"\ndimensions = 768\n";

class LegacySources : public ::testing::Test {
 protected:
  // The vault file lies inside the temporary home. As home_ is declared before vault_, the
  // fixture's hold on the vault is released first at the end.
  void SetUp() override {
    vault_ = library::test::open_template_vault(home_.path() / "l.vault");
    ASSERT_NE(vault_, nullptr);
  }
  // None can mean no active row or a failed query, but a failed query also fails the test through
  // the expectation.
  std::optional<ProviderRecord> active(std::string_view type) {
    auto row = get_active_provider_config(*vault_, type);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

  config::ScopedAppHome home_;
  std::shared_ptr<vault::Vault> vault_;
  MemorySecrets secrets_;
};

TEST_F(LegacySources, ASectionBecomesAnActiveProviderAndItsKeyMoves) {
  home_.write("config.toml", kLegacyEmbedding);
  secrets_.entries["embedding-external"] = "sk-legacy";
  // One call runs all three steps: the row is saved, the key moves to it, and the file is written
  // again.
  ASSERT_TRUE(reconcile_legacy_external_sources(*vault_, secrets_, true));
  auto row = active("embedding");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "migrated-external-embedding");
  EXPECT_EQ(row->provider_type, "openai_compatible");
  EXPECT_EQ(row->endpoint, "https://embed.example/v1/embeddings");
  EXPECT_EQ(row->model_name, "text-embed");
  EXPECT_EQ(row->dimensions, 768);
  // The row's id is a new UUID on each run, so the key is looked up through the row that was read
  // back.
  EXPECT_EQ(secrets_.entries.at(row->id), "sk-legacy");
  EXPECT_FALSE(secrets_.entries.contains("embedding-external"));
  // The legacy keys left config.toml; a second run finds nothing more to do.
  EXPECT_EQ(home_.read("config.toml").find("use_external"), std::string::npos);
  // The row is active and has a key by now, and the section is gone from the file, so each step
  // has nothing to do.
  ASSERT_TRUE(reconcile_legacy_external_sources(*vault_, secrets_, true));
  EXPECT_EQ(list_provider_configs_by_type(*vault_, "embedding")->size(), 1u);
}

// Three runs over the same vault, with the file left alone each time. The legacy section is
// therefore found again in each run, and only the active row keeps a second one from being added.
TEST_F(LegacySources, AnActiveProviderStaysAndKeepsAKeyOfItsOwn) {
  home_.write("config.toml", kLegacyEmbedding);
  ProviderConfigInput own;
  own.id = "mine";
  own.name = "Mine";
  own.provider_type = "openai_compatible";
  own.endpoint = "https://mine.example";
  own.model_name = "m";
  own.is_active = true;
  own.model_type = "embedding";
  ASSERT_TRUE(save_provider_config(*vault_, own));
  secrets_.entries["mine"] = "sk-own";
  secrets_.entries["embedding-external"] = "sk-legacy";
  // The provider's own key ends the key step early, so the legacy entry is neither moved nor
  // deleted.
  ASSERT_TRUE(reconcile_legacy_external_sources(*vault_, secrets_, false));
  EXPECT_EQ(active("embedding")->id, "mine");
  EXPECT_EQ(list_provider_configs_by_type(*vault_, "embedding")->size(), 1u);
  EXPECT_EQ(secrets_.entries.at("mine"), "sk-own");
  EXPECT_EQ(secrets_.entries.at("embedding-external"), "sk-legacy");
  // Not in use: config.toml is not written.
  EXPECT_NE(home_.read("config.toml").find("use_external"), std::string::npos);

  // Without a key of its own, a non-blank legacy key moves; a blank one does not.
  secrets_.entries.erase("mine");
  // Two spaces trim to nothing, so the blank entry is not copied and the provider remains without
  // a key.
  secrets_.entries["embedding-external"] = "  ";
  ASSERT_TRUE(reconcile_legacy_external_sources(*vault_, secrets_, false));
  EXPECT_FALSE(secrets_.entries.contains("mine"));
  secrets_.entries["embedding-external"] = "sk-legacy";
  // Only the legacy key differs from the run before, so it alone accounts for the move.
  ASSERT_TRUE(reconcile_legacy_external_sources(*vault_, secrets_, false));
  EXPECT_EQ(secrets_.entries.at("mine"), "sk-legacy");
}

// Saving the row succeeds and writing the key fails, which shows how far a stopped run gets.
TEST_F(LegacySources, AKeyThatCannotBeWrittenStopsWithTheSecretStoreError) {
  home_.write("config.toml", kLegacyEmbedding);
  secrets_.entries["embedding-external"] = "sk-legacy";
  secrets_.fail_writes = true;
  // The file may be rewritten here, so if it stays unchanged, that is because the run stopped
  // early and not because of the flag.
  auto r = reconcile_legacy_external_sources(*vault_, secrets_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LegacySourceError::Kind::secret_store);
  // The row was saved before; the legacy key and config.toml stay for the next open.
  EXPECT_TRUE(active("embedding"));
  // The deletion comes after a successful write, so the only copy of the key is still there.
  EXPECT_EQ(secrets_.entries.at("embedding-external"), "sk-legacy");
  // The section also survives, and a later run would find it next to the row already saved.
  EXPECT_NE(home_.read("config.toml").find("use_external"), std::string::npos);
}

}  // namespace
}  // namespace lorvex::providers
