// The decision status over a real vault file, a table of stored keys and a scratch app home.
#include "infra/decision/decision_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "infra/decision/local_decision.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/decision_fixture.h"
#include "infra/vault/database.h"

namespace lorvex::decision {
namespace {

namespace fs = std::filesystem;

// Runs the status over a real vault file kept in a scratch app home, so provider rows go through
// the actual store.
class DecisionStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = vault::open_vault_connection(home_.path() / "d.vault");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // vault_.
    ASSERT_TRUE(conn) << conn.error().message();
    vault_ = std::make_shared<vault::Vault>(home_.path() / "d.vault", "v", std::move(*conn));
  }
  // The id is what matters: read_decision_status looks the provider up by the configured model, so
  // a test passes this same id as the model. A failed ASSERT here ends only the helper, not the
  // calling test.
  void save_provider(std::string id, std::string type) {
    providers::ProviderConfigInput in;
    in.id = id;
    in.name = id;
    in.provider_type = std::move(type);
    in.endpoint = "https://decide.example/v1";
    in.model_name = "m";
    in.model_type = "decision";
    ASSERT_TRUE(providers::save_provider_config(*vault_, in));
  }
  // Sets only `decision.model` and leaves the rest of the configuration at its defaults.
  // `with_vault` false passes a null vault, as when none is open.
  DecisionStatus read(std::string model, const test::TableSecrets& secrets, bool connected,
                      bool with_vault = true) {
    config::GlobalConfig config;
    config.decision.model = std::move(model);
    return read_decision_status(config, secrets, with_vault ? vault_.get() : nullptr, connected);
  }

  // Declared before vault_, so it is destroyed after it: the fixture lets go of the vault before
  // the directory holding its file goes.
  config::ScopedAppHome home_;
  std::shared_ptr<vault::Vault> vault_;
};

// No provider is saved and the platform is not connected, so routing can come only from the model
// name with its key. The "durar" row holds both keys and still does not route, which shows that
// keys alone are not enough.
TEST_F(DecisionStatusTest, KeysAndAgentRoutingByModel) {
  struct Case {
    std::string model;
    std::string zaz_key;
    std::string devazuvu_key;
    bool has_zaz;
    bool has_devazuvu;
    bool routing;
  };
  const Case cases[] = {
      {"", "", "", false, false, false},
      {"zaz", "  ", "", false, false, false},  // a blank key is no key
      {"zaz", "zk-1", "", true, false, true},
      {"zaz-1.13", "zk-1", "", true, false, true},
      {"zaz-2", "zk-1", "", true, false, false},
      {"devazuvu-decision-27b", "", "dk-1", false, true, true},
      {"devazuvu", "", "dk-1", false, true, true},
      {"devazuvu", "", "!fail", false, false, false},  // a failed read counts as no key
      {"durar", "zk-1", "dk-1", true, true, false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> table;
    // An empty text leaves the account out of the table, whereas the two-space value is stored.
    // The rows thus tell an absent key from a blank one.
    if (!c.zaz_key.empty()) table["decision-zaz"] = c.zaz_key;
    if (!c.devazuvu_key.empty()) table["decision-devazuvu"] = c.devazuvu_key;
    const test::TableSecrets secrets(table);
    const DecisionStatus s = read(c.model, secrets, false);
    EXPECT_EQ(s.model, c.model);
    EXPECT_EQ(s.has_zaz_key, c.has_zaz) << c.model;
    EXPECT_EQ(s.has_devazuvu_key, c.has_devazuvu) << c.model;
    EXPECT_EQ(s.agent_routing_available, c.routing) << c.model;
  }
}

// Changes one condition at a time from the case that routes: the connection, the vault, the
// provider type, and whether the row exists. The table of secrets is empty, so no key rule can
// answer instead.
TEST_F(DecisionStatusTest, APlatformProviderRoutesOnlyWhileConnected) {
  save_provider("relay", std::string(providers::kProviderPlatform));
  save_provider("own", "openai_compatible");
  const test::TableSecrets none;
  EXPECT_TRUE(read("relay", none, true).agent_routing_available);
  EXPECT_FALSE(read("relay", none, false).agent_routing_available);
  EXPECT_FALSE(read("relay", none, true, /*with_vault=*/false).agent_routing_available);
  EXPECT_FALSE(read("own", none, true).agent_routing_available);
  EXPECT_FALSE(read("missing", none, true).agent_routing_available);
}

// The alias is replaced by the judge model's id, while the threshold is passed through unchanged,
// so exact float comparison holds.
TEST_F(DecisionStatusTest, TheRerankAliasThresholdAndLocalModel) {
  const test::TableSecrets none;
  config::GlobalConfig config;
  config.decision.model = "rerank";
  config.decision.min_score = 0.7f;
  DecisionStatus s = read_decision_status(config, none, vault_.get(), false);
  EXPECT_EQ(s.model, "gte-multilingual-reranker-base");
  EXPECT_EQ(s.min_score, 0.7f);
  // Nothing is installed in the scratch home.
  EXPECT_FALSE(s.rerank_judge_available);
  EXPECT_FALSE(s.local_model_present);

  const auto file = local_decision_model_file();
  ASSERT_TRUE(file);
  // An output stream does not create missing folders, so the parent must exist before the file is
  // opened.
  fs::create_directories(file->parent_path());
  { std::ofstream(*file, std::ios::binary | std::ios::trunc); }
  // Sets the length without writing the data, after the stream above has closed at the end of its
  // block. The second read sees the new file, so presence is checked on each call.
  fs::resize_file(*file, 100000001);
  EXPECT_TRUE(read_decision_status(config, none, vault_.get(), false).local_model_present);
}

}  // namespace
}  // namespace lorvex::decision
