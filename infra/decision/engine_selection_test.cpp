// Engine selection from the decision settings.
#include "infra/decision/engine_selection.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "infra/catalog/catalog_slots.h"
#include "infra/decision/devazuvu_protocol.h"
#include "infra/decision/durar_protocol.h"
#include "infra/decision/local_decision.h"
#include "infra/decision/zaz_protocol.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/decision_fixture.h"

namespace lorvex::decision {
namespace {

using K = DecisionQuestionKind;

// Drives `select_decision_engine` with fake sources: `make` builds settings around one model value
// and runs the factory once, `as` checks the concrete type behind the result. A test steers the
// selection through `provider_`, which the fake lookup returns for whatever value it is asked, and
// reads `lookups_` to see which values reached that lookup.
class EngineSelection : public ::testing::Test {
 protected:
  // Stored providers are matched by catalogue protocol, and the slots live outside the fixture, so
  // they are cleared on both sides: entries from an earlier test must not change a selection here,
  // nor entries from here a later one.
  void SetUp() override { catalog::clear_catalog_slots(); }
  void TearDown() override { catalog::clear_catalog_slots(); }

  // Null covers two cases, no factory and a factory that yields no engine. The two scores differ
  // (0.55 and 0.9) so that an assertion can tell which one an engine took over; a timeout of 0
  // leaves the engine's own default in force.
  SharedDecisionEngine make(std::string model, std::uint64_t timeout = 0) {
    config::DecisionConfig settings;
    settings.model = std::move(model);
    settings.timeout_secs = timeout;
    settings.min_score = 0.55f;
    settings.agent_min_score = 0.9f;
    auto factory = select_decision_engine(settings, sources_);
    if (!factory) return nullptr;
    return (*factory)();
  }

  // The engine as its concrete type; kept alive for the rest of the test.
  template <class Engine>
  const Engine& as(SharedDecisionEngine e) {
    // Callers pass the temporary from `make`, so without this copy the engine could die at the end
    // of the statement and the returned reference would dangle.
    kept_.push_back(e);
    const auto* engine = dynamic_cast<const Engine*>(e.get());
    EXPECT_NE(engine, nullptr);
    // EXPECT_NE records the failure but goes on; throwing ends the test before a null pointer is
    // dereferenced.
    if (engine == nullptr) throw std::runtime_error("no engine of the expected type");
    return *engine;
  }

  std::vector<SharedDecisionEngine> kept_;
  config::ScopedAppHome home_;
  std::optional<providers::ProviderRecord> provider_;
  std::vector<std::string> lookups_;
  // The lookup captures `this` and reads `provider_` when it is called, so a test may set the
  // provider after construction. Platform client, rerank source and calibration stay unset until a
  // test fills them in.
  DecisionEngineSources sources_ = [this] {
    DecisionEngineSources s;
    s.secrets = test::secrets_with({});
    s.find_provider = [this](std::string_view value) {
      lookups_.emplace_back(value);
      return provider_;
    };
    return s;
  }();
};

// The record's name is left unset; the fake lookup does not compare names or ids, so the value
// passed to `make` need not match the record.
providers::ProviderRecord stored(std::string id, std::string endpoint, std::string model,
                                 std::string type = "openai_compatible") {
  providers::ProviderRecord p;
  p.id = std::move(id);
  p.provider_type = std::move(type);
  p.model_type = "decision";
  p.endpoint = std::move(endpoint);
  p.model_name = std::move(model);
  return p;
}

TEST_F(EngineSelection, BuiltInNames) {
  EXPECT_EQ(make(""), nullptr);
  EXPECT_EQ(make("llm"), nullptr);  // the turn builds that one itself

  const auto& zaz = as<ZazEngine>(make("zaz"));
  EXPECT_EQ(zaz.record().endpoint, kZazDecisionEndpoint);
  EXPECT_EQ(zaz.record().model, "zaz-latest");
  EXPECT_EQ(zaz.record().account, "decision-zaz");
  EXPECT_EQ(zaz.record().time_limit, std::chrono::seconds(2));
  EXPECT_EQ(zaz.record().min_score, 0.55f);
  EXPECT_EQ(zaz.record().agent_min_score, 0.9f);

  for (const char* name : {"devazuvu", "devazuvu-decision-27b"}) {
    // `second_threshold` takes the agent score, 0.9, not the general 0.55.
    const auto& dz = as<DevazUvuEngine>(make(name));
    EXPECT_EQ(dz.settings().endpoint, devazuvu_decision_endpoint());
    EXPECT_EQ(dz.settings().timeout, std::chrono::seconds(5));
    EXPECT_EQ(dz.settings().second_threshold, 0.9f);
  }
  for (const char* name :
       {"devazuvu-0.8b", "devazuvu-local", "DevazUvu-Decision-v1.1-0.8B-Instant"}) {
    auto local = make(name);
    EXPECT_EQ(as<LocalDecisionEngine>(local).min_score(), 0.55f);
    EXPECT_EQ(local->kind(), DecisionEngineKind::devazuvu);
  }
  for (const char* name : {"rerank", "gte-multilingual-reranker-base"}) {
    auto judge = make(name, 0);
    EXPECT_EQ(as<RerankJudge>(judge).record().time_limit, std::chrono::seconds(2));
    EXPECT_FALSE(judge->supports(K::web_needed));  // no rerank engine here
  }
  // A non-zero `timeout_secs` replaces the default: 7 seconds here against 2 above.
  EXPECT_EQ(as<ZazEngine>(make("zaz", 7)).record().time_limit, std::chrono::seconds(7));
  // Built-in names must be settled before the stored providers are consulted.
  EXPECT_TRUE(lookups_.empty());
}

// With `provider_` empty the value itself decides. The whole value becomes the ZAZ model, so
// "zaz-1.13" is sent as it stands and not as "zaz-latest".
TEST_F(EngineSelection, NoProviderFallsBackOnTheName) {
  const auto& zaz = as<ZazEngine>(make("zaz-1.13"));
  EXPECT_EQ(zaz.record().endpoint, kZazDecisionEndpoint);
  EXPECT_EQ(zaz.record().model, "zaz-1.13");
  EXPECT_EQ(zaz.record().account, "decision-zaz");
  const auto& durar = as<DurarEngine>(make("durar"));
  EXPECT_EQ(durar.record().endpoint, kDurarDecisionEndpoint);
  EXPECT_EQ(durar.record().time_limit, std::chrono::seconds(3));
  EXPECT_EQ(durar.record().account, "decision-durar");
  EXPECT_EQ(make("something-else"), nullptr);
  // One lookup for each value, in call order, even for the one that ends without an engine.
  EXPECT_EQ(lookups_, (std::vector<std::string>{"zaz-1.13", "durar", "something-else"}));
}

TEST_F(EngineSelection, StoredProvidersByProtocol) {
  // "durar" with an active decision provider builds that provider's engine.
  provider_ = stored("p-1", "https://zaz.example/v1/systemone", "zaz-custom");
  const auto& zaz = as<ZazEngine>(make("durar"));
  EXPECT_EQ(zaz.record().endpoint, "https://zaz.example/v1/systemone");
  EXPECT_EQ(zaz.record().model, "zaz-custom");
  // The account is the provider's id here, not the built-in "decision-zaz".
  EXPECT_EQ(zaz.record().account, "p-1");
  EXPECT_EQ(zaz.record().time_limit, std::chrono::seconds(2));

  provider_ = stored("articul8", "https://api.articul8.ai/durar/decide", "durar");
  const auto& durar = as<DurarEngine>(make("my-decider"));
  EXPECT_EQ(durar.record().account, "articul8");
  // The default limit depends on the route: a stored durar provider gets 2 seconds, the bare name
  // "durar" 3. DevazUvu below differs likewise, 2 seconds against 5 for its built-in name.
  EXPECT_EQ(durar.record().time_limit, std::chrono::seconds(2));

  // A DevazUvu provider keeps the built-in endpoint, not its own.
  provider_ = stored("dz", "https://proxy.example/devazuvu", "devazuvu-decision-27b-autothink");
  const auto& dz = as<DevazUvuEngine>(make("dz"));
  EXPECT_EQ(dz.settings().endpoint, devazuvu_decision_endpoint());
  EXPECT_EQ(dz.settings().timeout, std::chrono::seconds(2));

  // A provider without a usable endpoint counts as none.
  provider_ = stored("blank", "   ", "zaz");
  // The blank endpoint drops the record, so the model comes from the value "zaz-2" and not from
  // the record's "zaz".
  EXPECT_EQ(as<ZazEngine>(make("zaz-2")).record().model, "zaz-2");
}

TEST_F(EngineSelection, PlatformProviderNeedsThePlatformClient) {
  provider_ = stored("relay", "", "platform-decision-1", "corvane_platform");
  // Without a platform client the record is unusable, and "relay" begins with neither "zaz" nor
  // "durar", so no fallback by name applies.
  EXPECT_EQ(make("relay"), nullptr);
  sources_.platform =
      [](std::string_view,
         std::string_view) -> std::expected<PlatformDecisionAnswer, PlatformDecisionError> {
    return std::unexpected(PlatformDecisionError{"PLATFORM_LOGIN_REQUIRED", std::nullopt});
  };
  // The record's endpoint is still empty; a platform provider is reached through the client's
  // send, so only that send was lacking.
  auto engine = make("relay");
  const auto& relay = as<PlatformDecisionEngine>(engine);
  EXPECT_EQ(relay.record().catalog_id, "platform-decision-1");
  EXPECT_EQ(relay.record().model, "zaz-latest");
  EXPECT_EQ(engine->kind(), DecisionEngineKind::zaz);
  const std::vector<DecisionQuestion> web = {{K::web_needed, {}}};
  // A missing login makes the question unavailable rather than failed.
  EXPECT_EQ(engine->decide("q", web), (std::vector{QuestionOutcome::unavailable()}));
}

TEST_F(EngineSelection, EachTurnGetsAFreshEngine) {
  DecisionServices services;
  services.settings.model = "zaz";
  services.factory = select_decision_engine(services.settings, sources_);
  // No chat provider is needed here, since only "llm" builds its judge from one.
  auto first = turn_decision_engine(services, std::nullopt);
  auto second = turn_decision_engine(services, std::nullopt);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  // The setting still says "zaz", yet the turn gets nothing: it relies on the stored factory and
  // does not select again from the settings.
  services.factory.reset();
  EXPECT_EQ(turn_decision_engine(services, std::nullopt), nullptr);
}

}  // namespace
}  // namespace lorvex::decision

namespace lorvex::decision {
namespace {

// The rerank judge asks its engine source on every make: no source answer means no judge; an
// answer without an engine, a judge that scores nothing; each judge asks again.
TEST_F(EngineSelection, RerankJudgeFollowsItsEngineSource) {
  int asked = 0;
  std::optional<embedding::SharedRerankEngine> answer;
  // Captured by reference, so each case can change the answer without installing a new source.
  sources_.rerank_engine = [&]() {
    ++asked;
    return answer;
  };
  struct Case {
    const char* what;
    std::optional<embedding::SharedRerankEngine> answer;
    bool judge;
  };
  const std::vector<Case> cases = {
      {"no judge model", std::nullopt, false},
      {"the model not installed", embedding::SharedRerankEngine{}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In the second case the outer optional is filled and the engine inside it is empty, which
    // must not be confused with no answer at all.
    answer = c.answer;
    // `asked` keeps growing over the cases, so the check is on the increase: exactly one question
    // to the source for each judge made.
    const int before = asked;
    auto judge = make("rerank");
    EXPECT_EQ(asked, before + 1);
    EXPECT_EQ(judge != nullptr, c.judge);
    if (judge) EXPECT_FALSE(judge->supports(DecisionQuestionKind::web_needed));
  }
}

}  // namespace
}  // namespace lorvex::decision
