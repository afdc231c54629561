// The decision connection test: the engine each target names (with a real vault for the stored
// rows) and the probe against loopback decision services.
#include "infra/decision/decision_probe.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "infra/catalog/catalog_slots.h"
#include "infra/decision/devazuvu_protocol.h"
#include "infra/decision/durar_protocol.h"
#include "infra/decision/local_decision.h"
#include "infra/decision/zaz_protocol.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/decision_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::decision {
namespace {

using nlohmann::json;

// Each test gets its own vault file in a temporary directory, and may change sources_ before it
// calls engine(). The directory is declared before the vault, so it is destroyed after the vault
// pointer is released.
class DecisionProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slots outlive a single test, so they are emptied both before and after; otherwise one
    // test's catalogue could change which endpoint or model the next one sees.
    catalog::clear_catalog_slots();
    vault_ = library::test::open_template_vault(dir_.path() / "probe.vault");
    ASSERT_TRUE(vault_);
  }
  void TearDown() override { catalog::clear_catalog_slots(); }

  // The scores 0.4 and 0.7 differ from the fixed test threshold 0.85, so an assertion can tell
  // which source a value came from. The default timeout of 0 ends up as 10 seconds.
  SharedDecisionEngine engine(std::string_view target, std::uint64_t timeout = 0,
                              bool with_vault = true) {
    config::DecisionConfig settings;
    settings.timeout_secs = timeout;
    settings.min_score = 0.4f;
    settings.agent_min_score = 0.7f;
    // Works on a copy, so the vault pointer set for one call does not carry over to a later call
    // made without a vault.
    DecisionTestSources sources = sources_;
    if (with_vault) sources.vault = vault_.get();
    auto e = decision_test_engine(target, settings, sources);
    // Callers often pass the returned pointer straight into as(), which hands back a plain
    // reference. Without this second owner the engine would be destroyed at the end of that
    // expression and the reference would dangle.
    kept_.push_back(e);
    return e;
  }
  // A null engine and one of another type both end in a null cast. The function must return a
  // reference, so it cannot stop with a fatal assertion; it records the failure and throws to
  // leave the test.
  template <class Engine>
  const Engine& as(const SharedDecisionEngine& e) {
    const auto* engine = dynamic_cast<const Engine*>(e.get());
    EXPECT_NE(engine, nullptr);
    if (engine == nullptr) throw std::runtime_error("no engine of the expected type");
    return *engine;
  }
  void add_row(std::string id, std::string name, std::string type,
               std::optional<std::string> endpoint, std::string model, bool active = false) {
    providers::ProviderConfigInput in;
    in.id = std::move(id);
    in.name = std::move(name);
    in.provider_type = std::move(type);
    in.endpoint = std::move(endpoint);
    in.model_name = std::move(model);
    in.model_type = "decision";
    in.is_active = active;
    // A fatal assertion in a helper returns from the helper only, so a test whose row was not
    // saved runs on and fails at its later checks.
    ASSERT_TRUE(providers::save_provider_config(*vault_, in).has_value());
  }

  lorvex::testing::TempDir dir_;
  config::ScopedAppHome home_;
  std::shared_ptr<vault::Vault> vault_;
  std::vector<SharedDecisionEngine> kept_;
  // Starts with a secret reader that holds no keys, no vault and no platform account; tests fill
  // in what they need.
  DecisionTestSources sources_ = [] {
    DecisionTestSources s;
    s.secrets = test::secrets_with({});
    return s;
  }();
};

TEST(DecisionProbeTimeout, ElevenSecondsOrMoreAsConfiguredElseTen) {
  // 10 and 11 sit on either side of the boundary.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 10}, {3, 10}, {10, 10}, {11, 11}, {30, 30}};
  for (const auto& [configured, expected] : cases) {
    EXPECT_EQ(decision_test_timeout_secs(configured), expected) << configured;
  }
}

// The vault is passed but no row is added, so each lookup comes back empty and the targets fall to
// the name rules.
TEST_F(DecisionProbe, NamesWithoutAStoredRow) {
  struct Case {
    std::string target;
    std::string endpoint;  // empty: not a ZAZ or durar engine
    std::string model;
    std::string account;
    bool durar;
  };
  const std::string zaz(kZazDecisionEndpoint);
  // Names of other engines, such as "rerank" and "llm", get the ZAZ preset with its own model;
  // only a target starting with "zaz" replaces the model.
  const Case cases[] = {
      {"", zaz, "zaz-latest", "decision-zaz", false},
      {"zaz", zaz, "zaz-latest", "decision-zaz", false},
      {"zaz-1.13", zaz, "zaz-1.13", "decision-zaz", false},
      {"rerank", zaz, "zaz-latest", "decision-zaz", false},
      {"gte-multilingual-reranker-base", zaz, "zaz-latest", "decision-zaz", false},
      {"llm", zaz, "zaz-latest", "decision-zaz", false},
      {"durar", std::string(kDurarDecisionEndpoint), "durar", "decision-durar", true},
  };
  for (const Case& c : cases) {
    auto e = engine(c.target);
    ASSERT_NE(e, nullptr) << c.target;
    const RemoteDecisionRecord& r =
        c.durar ? as<DurarEngine>(e).record() : as<ZazEngine>(e).record();
    EXPECT_EQ(r.endpoint, c.endpoint) << c.target;
    EXPECT_EQ(r.model, c.model) << c.target;
    EXPECT_EQ(r.account, c.account) << c.target;
    // The timeout passed is 0, so this is the floor of 10 seconds.
    EXPECT_EQ(r.time_limit, std::chrono::seconds(10)) << c.target;
    EXPECT_EQ(r.min_score, 0.4f) << c.target;
    // 0.85 and not the configured 0.7: the test's own agent threshold replaces the setting for
    // both remote engines.
    EXPECT_EQ(r.agent_min_score, 0.85f) << c.target;
  }
  for (const char* local :
       {"devazuvu-0.8b", "devazuvu-local", "DevazUvu-Decision-v1.1-0.8B-Instant"}) {
    // The local engine is built from the minimum score alone; no time limit or key is involved.
    EXPECT_EQ(as<LocalDecisionEngine>(engine(local)).min_score(), 0.4f) << local;
  }
  for (const char* remote : {"devazuvu", "devazuvu-decision-27b"}) {
    // 30 is above the floor and must arrive unchanged, unlike the default used for the targets
    // above.
    const auto& dz = as<DevazUvuEngine>(engine(remote, 30));
    EXPECT_EQ(dz.settings().endpoint, devazuvu_decision_endpoint());
    EXPECT_EQ(dz.settings().timeout, std::chrono::seconds(30));
    EXPECT_EQ(dz.settings().second_threshold, 0.85f);
  }
}

TEST_F(DecisionProbe, StoredRowsByIdOrNameAndNoFallbackToTheActiveRow) {
  // This row is the active one, so a lookup that wrongly fell back to the active row would show up
  // below as the model "zaz-custom".
  add_row("11111111-1111-4111-8111-111111111111", "My zaz", "openai_compatible",
          "https://zaz.example/v1/systemone", "zaz-custom", true);
  add_row("22222222-2222-4222-8222-222222222222", "My durar", "openai_compatible",
          "https://api.articul8.ai/durar/decide", "durar");
  // The endpoint is two spaces, which counts as blank.
  add_row("33333333-3333-4333-8333-333333333333", "Blank", "openai_compatible", "  ", "x");

  // Found by name, yet the key account is the row's id, so renaming a row does not detach it from
  // its key.
  const auto& by_name = as<ZazEngine>(engine("My zaz"));
  EXPECT_EQ(by_name.record().endpoint, "https://zaz.example/v1/systemone");
  EXPECT_EQ(by_name.record().model, "zaz-custom");
  EXPECT_EQ(by_name.record().account, "11111111-1111-4111-8111-111111111111");
  // Nothing in the target says durar here; the engine type follows from the protocol resolved for
  // the row.
  const auto& by_id = as<DurarEngine>(engine("22222222-2222-4222-8222-222222222222"));
  EXPECT_EQ(by_id.record().account, "22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(by_id.record().endpoint, "https://api.articul8.ai/durar/decide");
  // A row without an endpoint, and a name no row has, go by the name rules (the active row is
  // only the fall-back of a failed read).
  EXPECT_EQ(as<ZazEngine>(engine("Blank")).record().endpoint, kZazDecisionEndpoint);
  // No row has this name, so the target itself becomes the model although an active row exists.
  EXPECT_EQ(as<ZazEngine>(engine("zaz-2")).record().model, "zaz-2");
  // Without a vault no row is looked up.
  EXPECT_EQ(as<ZazEngine>(engine("My zaz", 0, false)).record().endpoint, kZazDecisionEndpoint);
}

TEST_F(DecisionProbe, APlatformRowNeedsAConnectedAccount) {
  // The row has no endpoint, which is fine because the platform type is checked before the
  // endpoint is.
  add_row("44444444-4444-4444-8444-444444444444", "Corvane · Decide", "corvane_platform",
          std::nullopt, "platform-decision-1");
  // No account is connected yet, so the row is found but gives no engine.
  EXPECT_EQ(engine("Corvane · Decide"), nullptr);
  EXPECT_EQ(probe_decision_engine(nullptr), (DecisionProbeResult{false, 0, "unavailable"}));
  // Stands in for the connected account: it ignores its arguments and answers the one question the
  // probe asks.
  sources_.platform =
      [](std::string_view,
         std::string_view) -> std::expected<PlatformDecisionAnswer, PlatformDecisionError> {
    return PlatformDecisionAnswer{200, R"({"answers":{"web_needed":{"noul":0.2}}})"};
  };
  // The engine has to be built after the account is set, since engine() copies sources_ at the
  // time of the call. This time the row is named by id.
  auto relay = engine("44444444-4444-4444-8444-444444444444");
  EXPECT_EQ(as<PlatformDecisionEngine>(relay).record().catalog_id, "platform-decision-1");
  // Only the presence of a verdict counts, not which way 0.2 decides.
  EXPECT_TRUE(probe_decision_engine(relay).ok);
}

TEST(DecisionProbeOutcome, EachOutcomeKind) {
  struct Case {
    std::vector<QuestionOutcome> outcomes;
    bool ok;
    std::string code;
  };
  // Both a negative and a positive verdict are ok, and the failure keeps its own code. The empty
  // list, where no outcome came back, reads the same as an unavailable engine.
  const Case cases[] = {
      {{QuestionOutcome::answered({false, 0.1f, std::nullopt})}, true, ""},
      {{QuestionOutcome::answered({true, 0.9f, std::nullopt})}, true, ""},
      {{QuestionOutcome::timed_out()}, false, "timeout"},
      {{QuestionOutcome::unavailable()}, false, "unavailable"},
      {{QuestionOutcome::failed("unauthorized")}, false, "unauthorized"},
      {{}, false, "unavailable"},
  };
  for (const Case& c : cases) {
    // The latency of 12 must come through in every case, failed ones included.
    EXPECT_EQ(probe_result_of(c.outcomes, 12), (DecisionProbeResult{c.ok, 12, c.code})) << c.code;
  }
}

// A stored ZAZ row on a loopback service: the probe asks the web question of "connection test"
// with the row's key, and reports what came back.
TEST_F(DecisionProbe, ProbeAgainstALoopbackService) {
  // The recordings are locked and the status is atomic because the handler can run on another
  // thread than the test. All are declared before the server, so they outlive it when the test
  // ends.
  std::mutex mutex;
  std::vector<json> bodies;
  std::vector<std::string> credentials;
  std::atomic<int> status{200};
  lorvex::testing::HttpServer server(
      [&](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
        {
          std::lock_guard lock(mutex);
          bodies.push_back(json::parse(r.body, nullptr, false));
          credentials.push_back(r.header("Authorization").value_or(""));
        }
        // Checked after recording, so a refused request is noted as well.
        if (status != 200) {
          w.reply(status, "{}");
          return;
        }
        w.reply(200, R"({"answers":{"web_needed":{"noul":0.1}}})");
      });
  const std::string id = "55555555-5555-4555-8555-555555555555";
  add_row(id, "Loopback", "openai_compatible", server.url("/v1/systemone"), "zaz-latest");
  // The key is filed under the row's id, the account the engine asks for. Each engine() call
  // copies sources_, so this has to come first.
  sources_.secrets = test::secrets_with({{id, "zk-probe"}});

  auto good = probe_decision_engine(engine(id));
  EXPECT_TRUE(good.ok);
  EXPECT_TRUE(good.error_code.empty());
  {
    std::lock_guard lock(mutex);
    // Fatal, since the lines below index the first entry. It also shows that one probe sends
    // exactly one request with one question.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["state"]["query"], "connection test");
    EXPECT_EQ(bodies[0]["questions"].size(), 1u);
    EXPECT_TRUE(bodies[0]["questions"].contains("web_needed"));
    EXPECT_EQ(credentials[0], "Bearer zk-probe");
  }
  // The same row and key, with only the server's answer changed: status 401 becomes
  // "unauthorized".
  status = 401;
  EXPECT_EQ(probe_decision_engine(engine(id)).error_code, "unauthorized");

  const std::string gone = "66666666-6666-4666-8666-666666666666";
  add_row(gone, "Gone", "openai_compatible", test::refused_url("/v1/systemone"), "zaz-latest");
  // Replaces the earlier key set, so the new row has a key of its own and the probe gets as far as
  // the request.
  sources_.secrets = test::secrets_with({{gone, "zk-probe"}});
  auto refused = probe_decision_engine(engine(gone));
  EXPECT_FALSE(refused.ok);
  // With no HTTP status to go by, the failure has a code of its own, distinct from "timeout" and
  // "unavailable".
  EXPECT_EQ(refused.error_code, "request_failed");
}

}  // namespace
}  // namespace lorvex::decision
