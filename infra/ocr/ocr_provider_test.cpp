// Which provider reads a page image, on a real vault with the provider rows saved by the provider
// store: a table of configurations, the caller's provider first, the key read only for the chosen
// one, the platform relay, and a provider list that cannot be read.
#include "infra/ocr/ocr_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "infra/providers/provider_store.h"
#include "infra/providers/vision_provider.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::ocr {
namespace {

class KeyStore final : public common::SecretReader {
 public:
  std::map<std::string, std::string> keys;  // account -> key
  bool fail = false;
  // Mutable because read_secret is const in the interface but has to note each request.
  mutable std::vector<std::string> asked;
  // The account is noted before the failure check, so a read from a locked store is recorded as
  // well. A missing key is a successful read with no value, which keeps it apart from the error
  // that `fail` gives.
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view service, std::string_view account) const override {
    EXPECT_EQ(service, common::kProviderSecretService);
    asked.emplace_back(account);
    if (fail) return std::unexpected(common::SecretReadError{"store locked"});
    auto it = keys.find(std::string(account));
    if (it == keys.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
};

// Answers for the platform rows, whose `vision` flag is false throughout the table: image support
// there comes from the catalogue id, and just "vision-model" has it.
class VisionCatalog final : public providers::PlatformChatCatalog {
 public:
  bool connected() const override { return true; }
  std::expected<std::optional<bool>, std::string> chat_vision(
      std::string_view catalog_id) const override {
    return std::optional<bool>(catalog_id == "vision-model");
  }
};

// One provider_config row in short form. The defaults describe a text-only provider, so a case
// spells out only what matters to it.
struct Row {
  std::string id;
  std::string type = "openai_compatible";
  std::optional<std::string> endpoint;
  bool vision = false;
  std::string model = "m";
};

class OcrProviderResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_.path() / "ocr.vault");
    ASSERT_TRUE(vault_);
  }
  // The catalogue is installed for the whole process, so it is taken out again here; otherwise the
  // next test would run with this one's platform models.
  void TearDown() override { providers::install_platform_chat_catalog(nullptr); }

  // Replaces the whole provider list. The rows' order in the vector becomes their creation order,
  // so a case controls which candidate comes first. An assertion that fails here ends this helper
  // but not the calling test.
  void save(const std::vector<Row>& rows) {
    {
      // The inner scope gives the lock back before save_provider_config works on the same vault.
      auto db = vault_->lock_db();
      ASSERT_TRUE(db->execute("DELETE FROM provider_config"));
    }
    int n = 0;
    for (const Row& r : rows) {
      providers::ProviderConfigInput in;
      in.id = r.id;
      in.name = "P" + r.id;
      in.provider_type = r.type;
      in.endpoint = r.endpoint;
      in.model_name = r.model;
      in.supports_vision = r.vision;
      ASSERT_TRUE(providers::save_provider_config(*vault_, in));
      // Creation order decides among the candidates.
      auto order = vault_->lock_db();
      // The saved time is overwritten because rows saved in quick succession could share one. The
      // first row gets 2024-01-01 and the second 2024-01-02; the single digit after the zero gives
      // valid dates for up to nine rows.
      ASSERT_TRUE(order->execute("UPDATE provider_config SET created_at = ?2 WHERE id = ?1", r.id,
                                 "2024-01-0" + std::to_string(++n) + "T00:00:00.000Z"));
    }
  }
  // Reads the row back through the store, so the caller's provider has the same form as in real
  // use. An unknown id fails the test and gives none instead of dereferencing an empty result.
  std::optional<providers::ProviderRecord> record(const std::string& id) {
    auto r = providers::get_provider_config(*vault_, id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? std::optional<providers::ProviderRecord>(**r) : std::nullopt;
  }

  // Declared before the vault because members are destroyed in reverse order: the fixture's hold
  // on the vault goes first, then the directory its file lies in.
  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(OcrProviderResolution, ChoosesAnImageCapableProviderAndReadsOnlyItsKey) {
  providers::install_platform_chat_catalog(std::make_shared<VisionCatalog>());
  const Row plain_remote{"text", "openai_compatible", "https://text.example.com/v1", false};
  // The spaces around the endpoint are deliberate: the cases expect it back without them.
  const Row vision_remote{"eye", "openai_compatible", " https://eye.example.com/v1 ", true};
  const Row vision_local{"lan", "openai_compatible", "http://192.168.1.20:8000/v1", true};
  const Row platform_vision{"plat", "corvane_platform", std::nullopt, false, "vision-model"};
  const Row platform_text{"plat-t", "corvane_platform", std::nullopt, false, "text-model"};
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::optional<std::string> current;  // id of the caller's provider
    std::map<std::string, std::string> keys;
    bool store_fails;
    std::optional<std::string> chosen;  // none: no reader
    std::string endpoint;
    std::string key;
    bool platform;
  };
  const Case cases[] = {
      {"the caller's own vision provider, with its key",
       {plain_remote, vision_remote},
       "eye",
       {{"eye", "sk-eye"}, {"text", "sk-text"}},
       false,
       "eye",
       "https://eye.example.com/v1",
       "sk-eye",
       false},
      {"a text-only caller: the first usable vision provider",
       {vision_local, plain_remote, vision_remote},
       "text",
       {{"eye", "sk-eye"}, {"text", "sk-text"}},
       false,
       "lan",
       "http://192.168.1.20:8000/v1",
       "",
       false},
      {"a private host may still have a key",
       {vision_local},
       std::nullopt,
       {{"lan", "sk-lan"}},
       false,
       "lan",
       "http://192.168.1.20:8000/v1",
       "sk-lan",
       false},
      {"a public vision provider without a key cannot read",
       {plain_remote, vision_remote},
       "text",
       {{"text", "sk-text"}},
       false,
       std::nullopt,
       "",
       "",
       false},
      {"a blank key counts as none",
       {vision_remote},
       std::nullopt,
       {{"eye", "   "}},
       false,
       std::nullopt,
       "",
       "",
       false},
      {"a locked store leaves only private hosts",
       {vision_remote, vision_local},
       std::nullopt,
       {{"eye", "sk-eye"}},
       true,
       "lan",
       "http://192.168.1.20:8000/v1",
       "",
       false},
      {"the platform relay for a vision catalogue entry",
       {platform_text, platform_vision},
       "plat-t",
       {},
       false,
       "plat",
       "",
       "",
       true},
      {"nothing can read images",
       {plain_remote, platform_text},
       "text",
       {{"text", "k"}},
       false,
       std::nullopt,
       "",
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save(c.rows);
    KeyStore secrets;
    secrets.keys = c.keys;
    secrets.fail = c.store_fails;
    const auto current = c.current ? record(*c.current) : std::nullopt;
    auto found = resolve_ocr_provider(*vault_, secrets, current);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    // An assertion rather than an expectation, because the lines below dereference the result.
    ASSERT_EQ(found->has_value(), c.chosen.has_value());
    if (!c.chosen) continue;
    const OcrProvider& p = **found;
    EXPECT_EQ(p.record.id, *c.chosen);
    EXPECT_EQ(p.endpoint, c.endpoint);
    EXPECT_EQ(p.api_key, c.key);
    EXPECT_EQ(p.use_platform, c.platform);
    if (c.platform) {
      EXPECT_EQ(p.record.model_name, "vision-model");
    }
    // No key but the chosen provider's is taken out of the store.
    for (const std::string& account : secrets.asked) {
      // Being asked about is allowed for any image-capable row of the key-using type, since
      // finding out whether a candidate has a key may itself need a read. A text-only or platform
      // account in the list fails the case.
      const bool checked_candidate = std::any_of(c.rows.begin(), c.rows.end(), [&](const Row& r) {
        return r.id == account && r.vision && r.type == "openai_compatible";
      });
      EXPECT_TRUE(checked_candidate) << account;
    }
  }
}

TEST_F(OcrProviderResolution, AProviderListThatCannotBeReadIsAnError) {
  save({{"lan", "openai_compatible", "http://192.168.1.20:8000/v1", true}});
  KeyStore secrets;
  // The caller's own usable provider needs no read of the list.
  auto own = resolve_ocr_provider(*vault_, secrets, record("lan"));
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->record.id, "lan");
  {
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->execute("DROP TABLE provider_config"));
  }
  // With no caller's provider the list has to be read, and the missing table must come back as an
  // error, not as "no reader".
  EXPECT_FALSE(resolve_ocr_provider(*vault_, secrets, std::nullopt).has_value());
}

}  // namespace
}  // namespace lorvex::ocr
