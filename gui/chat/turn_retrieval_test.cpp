// A chat turn's retrieval through the desktop bundle with a local embedding model installed in the
// app home (a tiny ONNX model whose vocabulary is the test's, listed in the home's model
// catalogue): the runner embeds the documents, and each turn's search uses the query vector -
// right after indexing, after the idle unloader emptied the engine slot, and after a restart of
// the back end on a vault that is fully indexed (so the runner has nothing to load an engine
// for). A question that shares no word with its document but only synonyms can only be found by
// vector. Retrieval and chat settings saved through the settings command are used by the very next
// turn: its search loads the embedding engine anew (the save dropped it) and still finds by
// vector, and its request carries the saved history length, temperature and answer budget. A
// minimum rerank score saved through the rerank command decides which passages the very next
// search keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "core/rag/calibration.h"
#include "gui/background_threads.h"
#include "gui/chat/chat_services.h"
#include "gui/testing/headless_driver.h"
#include "gui/vault_runtime.h"
#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/turn/turn_runner.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/embedding/verification.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/local_embedding_model_fixture.h"
#include "infra/testing/rerank_fixture.h"
#include "infra/testing/retrieval_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kModelId = "corpus-embed";

struct Doc {
  std::string title;
  std::string markdown;
};

const std::vector<Doc>& documents() {
  static const std::vector<Doc> docs = {
      {"Car maintenance",
       "# Car maintenance\n\nRegular car maintenance means oil changes and tire rotation.\n"},
      {"Coffee brewing",
       "# Coffee brewing\n\nPour hot water over ground coffee beans slowly for a balanced cup.\n"},
      {"年假制度", "# 年假制度\n\n员工每年享有十五天带薪年假，需要提前一周提交申请。\n"},
  };
  return docs;
}

// Each question shares no word with its document, only synonyms (rows the model shares).
struct Question {
  std::string text;
  std::string expected_title;
};

const std::vector<Question>& questions() {
  static const std::vector<Question> qs = {
      {"automobile upkeep", "Car maintenance"},
      {"espresso preparation", "Coffee brewing"},
  };
  return qs;
}

class RecordingTurnSink final : public chat_turn::ChatTurnSink {
 public:
  void emit_chat_token(std::string_view) override {}
  void emit_chat_thinking(std::string_view) override {}
  void emit_chat_retrieval(const chat_routing::RetrievalReport& r) override {
    retrievals.push_back(r);
  }
  void emit_chat_tool(const chat_routing::ToolStepEvent&) override {}
  void report_user_message(std::string_view) override {}
  void emit_chat_done(const chat_turn::ChatDoneRecord&) override {}
  void emit_chat_error(const chat::ChatError& e, std::string_view) override {
    errors.push_back(e.code);
  }
  std::vector<chat_routing::RetrievalReport> retrievals;
  std::vector<std::string> errors;
};

class DesktopTurnRetrieval : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* lib = std::getenv("ORT_DYLIB_PATH");
    if (lib == nullptr || !fs::is_regular_file(lib)) GTEST_SKIP() << "no ONNX Runtime library";
    std::vector<std::string> texts;
    for (const Doc& d : documents()) texts.push_back(d.markdown);
    for (const Question& q : questions()) texts.push_back(q.text);
    // The model check of a first load embeds these fixed questions: the model knows their words.
    for (bool english : {true, false}) {
      for (const auto& t : embedding::canary_triples(english)) {
        texts.emplace_back(t.query);
        texts.emplace_back(t.related);
        texts.emplace_back(t.unrelated);
      }
    }
    if (!rag::test::build_corpus_model(models_.path(), rag::test::corpus_vocabulary(texts),
                                       {{"car", "automobile"},
                                        {"maintenance", "upkeep"},
                                        {"coffee", "espresso"},
                                        {"brewing", "preparation"},
                                        {"申", "流"},
                                        {"假", "程"}})) {
      GTEST_SKIP() << "python3-onnx is not available to build the test model";
    }
    install_chat_services_starter();
  }
  void TearDown() override {
    runtime_starters().build_chat_services = nullptr;
    catalog::clear_catalog_slots();
    (void)rag::parse_calibration_section_text(R"({"spaces":[]})");
  }

  // The model folder in the app home, the home's catalogue naming it (with calibrated thresholds
  // for its space), and the configuration choosing it with its full-precision weights.
  void install_model(const fs::path& home) {
    const fs::path folder = home / "models" / std::string(kModelId);
    fs::create_directories(folder.parent_path());
    fs::copy(models_.path() / std::string(kModelId), folder, fs::copy_options::recursive);
    const std::string manifest = lorvex::testing::read_file(folder / "manifest.json");
    json doc = json::parse(catalog::builtin_models_json());
    doc["embeddingModels"].push_back({{"modelId", kModelId},
                                      {"revision", "1"},
                                      {"baseUrl", "https://example.org/models/corpus-embed"},
                                      {"manifestSha256", base::sha256_hex(manifest)},
                                      {"dimensions", 64},
                                      {"pooling", "mean"}});
    // Dense hits of the test model's space count from a cosine of 0.2.
    doc["calibration"]["spaces"].insert(doc["calibration"]["spaces"].begin(),
                                        json{{"prefix", "corpus-embed@"},
                                             {"minCosine", 0.2},
                                             {"relRatio", 0.85},
                                             {"minBm25", 1.0},
                                             {"relBm25", 0.5}});
    std::ofstream(home / "models.json", std::ios::trunc) << doc.dump(2);
    ASSERT_TRUE(catalog::reload_catalogs().has_value());
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    config->embedding.local.model = std::string(kModelId);
    config->embedding.local.weights = "fp32";
    // Room for every tool an open question is offered (the deck tools' slide schema among them)
    // beside the knowledge.
    config->chat.context_tokens = 32768;
    ASSERT_TRUE(config::save_global_config(*config).has_value());
  }

  void add_provider(vault::Vault& vault) {
    providers::ProviderConfigInput input;
    input.id = "44444444-4444-4444-8444-444444444444";
    input.name = "Fake";
    input.provider_type = "openai_compatible";
    input.endpoint = server_.url("/v1/chat/completions");
    input.model_name = "fake-model";
    input.is_active = true;
    ASSERT_TRUE(providers::save_provider_config(vault, input).has_value());
  }

  // Runs each question as a grounded turn in the driver's current bundle; every retrieval must
  // have searched by vector and found the question's document.
  void expect_vector_turns(testing::HeadlessDriver& driver, std::string_view when) {
    auto bundle = driver.state().runtime->current_chat_services();
    ASSERT_NE(bundle, nullptr) << when;
    auto vault = driver.state().vault_slot->vault();
    ASSERT_NE(vault, nullptr) << when;
    chat_store::ChatSessionScope scope;
    scope.grounded_only = true;
    auto session = chat_store::create_chat_session(*vault, scope);
    ASSERT_TRUE(session.has_value()) << when;
    for (const Question& q : questions()) {
      auto context = chat_turn_context(*bundle, vault);
      chat_turn::ChatTurnJob job;
      job.session_id = session->id;
      job.request_id = std::string(when) + "-" + q.text;
      job.text = q.text;
      RecordingTurnSink sink;
      auto r = chat_turn::run_turn_and_report(*context, job, sink);
      ASSERT_TRUE(r.has_value()) << when << ": " << r.error().code;
      ASSERT_EQ(sink.retrievals.size(), 1u) << when << ": " << q.text;
      const auto& report = sink.retrievals[0];
      EXPECT_FALSE(report.degraded) << when << ": " << q.text << " was searched without vectors";
      ASSERT_FALSE(report.references.empty()) << when << ": " << q.text << " found nothing";
      EXPECT_EQ(report.references[0].title, q.expected_title) << when << ": " << q.text;
    }
    auto& slot = driver.state().runtime->embedding_backend;
    std::lock_guard lock(slot.engine_mutex);
    EXPECT_NE(slot.engine, nullptr) << when << ": the search did not keep its engine loaded";
  }

  // One grounded turn of `question` in `session` of the driver's current bundle; the retrieval it
  // reported.
  chat_routing::RetrievalReport turn(testing::HeadlessDriver& driver, const std::string& session,
                                     const Question& question, const std::string& request_id) {
    auto bundle = driver.state().runtime->current_chat_services();
    auto vault = driver.state().vault_slot->vault();
    if (bundle == nullptr || vault == nullptr) {
      ADD_FAILURE() << "no chat services or vault";
      return {};
    }
    auto context = chat_turn_context(*bundle, vault);
    chat_turn::ChatTurnJob job;
    job.session_id = session;
    job.request_id = request_id;
    job.text = question.text;
    RecordingTurnSink sink;
    auto r = chat_turn::run_turn_and_report(*context, job, sink);
    if (!r.has_value()) {
      ADD_FAILURE() << request_id << ": " << r.error().code;
      return {};
    }
    if (sink.retrievals.size() != 1u) {
      ADD_FAILURE() << request_id << ": " << sink.retrievals.size() << " retrievals";
      return {};
    }
    return sink.retrievals[0];
  }

  lorvex::testing::TempDir models_;
  lorvex::testing::TempDir home_;
  lorvex::testing::HttpServer server_{
      [](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
        chat::test::sse_reply(
            {chat::test::content_event("From the handbook."), chat::test::sse_done()})(r, w);
      }};
};

TEST_F(DesktopTurnRetrieval, TurnsSearchByVectorAfterIndexingIdleUnloadAndRestart) {
  const fs::path vault_path = home_.path() / "retrieval.vault";
  {
    testing::HeadlessDriver driver(testing::HeadlessDriver::Options{home_.path() / "home"});
    ASSERT_NO_FATAL_FAILURE(install_model(driver.home()));
    auto init = driver.call("vault_init", {{"path", vault_path.string()}});
    ASSERT_TRUE(init.ok) << init.value.dump();
    for (const Doc& d : documents()) {
      auto created =
          driver.call("docs_create_from_text", {{"title", d.title}, {"markdown", d.markdown}});
      ASSERT_TRUE(created.ok) << created.value.dump();
    }
    // The runner chunks and embeds every document; the status shows the vectors complete.
    auto indexed =
        driver.wait_for_event("lorvex://rag-status", std::chrono::seconds(20), [](const json& p) {
          const auto total = p.value("totalChunks", std::uint64_t{0});
          return total >= documents().size() &&
                 p.value("indexedChunks", std::uint64_t{0}) == total &&
                 p.value("pendingDocuments", std::uint64_t{1}) == 0;
        });
    const auto statuses = driver.events_named("lorvex://rag-status");
    ASSERT_TRUE(indexed.has_value())
        << "the documents were never fully embedded; last status: "
        << (statuses.empty() ? std::string("none") : statuses.back().payload.dump());
    EXPECT_EQ(indexed->payload["embeddingsMissing"], "");
    auto vault = driver.state().vault_slot->vault();
    ASSERT_NE(vault, nullptr);
    ASSERT_NO_FATAL_FAILURE(add_provider(*vault));
    ASSERT_NO_FATAL_FAILURE(expect_vector_turns(driver, "after indexing"));

    // Five idle minutes later the unloader empties the slot; the next turn loads the engine anew.
    RuntimeServices& rt = *driver.state().runtime;
    ASSERT_FALSE(rt.indexing.load());
    EXPECT_GE(unload_idle_engines(rt, std::chrono::steady_clock::now() + kIdleUnloadAfter +
                                          std::chrono::seconds(1)),
              1);
    {
      std::lock_guard lock(rt.embedding_backend.engine_mutex);
      ASSERT_EQ(rt.embedding_backend.engine, nullptr);
    }
    ASSERT_NO_FATAL_FAILURE(expect_vector_turns(driver, "after the idle unload"));
  }

  // A restart on the same app home: nothing is left to index, so only the turn loads the engine.
  testing::HeadlessDriver driver(testing::HeadlessDriver::Options{home_.path() / "home"});
  ASSERT_TRUE(catalog::reload_catalogs().has_value());
  auto opened = driver.call("vault_open", {{"path", vault_path.string()}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  auto vault = driver.state().vault_slot->vault();
  ASSERT_NE(vault, nullptr);
  ASSERT_NO_FATAL_FAILURE(add_provider(*vault));
  ASSERT_NO_FATAL_FAILURE(expect_vector_turns(driver, "after a restart"));
}

}  // namespace
}  // namespace lorvex::gui

namespace lorvex::gui {
namespace {

// The body of the last chat completion request the fake provider received.
json last_completion(const lorvex::testing::HttpServer& server) {
  const auto requests = server.requests();
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (it->target.find("/chat/completions") != std::string::npos) return json::parse(it->body);
  }
  return json();
}

std::size_t messages_with_role(const json& body, std::string_view role) {
  std::size_t n = 0;
  for (const json& m : body.value("messages", json::array())) n += m.value("role", "") == role;
  return n;
}

TEST_F(DesktopTurnRetrieval, SavedSettingsTakeEffectOnTheNextTurn) {
  testing::HeadlessDriver driver(testing::HeadlessDriver::Options{home_.path() / "home"});
  ASSERT_NO_FATAL_FAILURE(install_model(driver.home()));
  ASSERT_TRUE(driver.call("vault_init", {{"path", (home_.path() / "saved.vault").string()}}).ok);
  for (const Doc& d : documents()) {
    ASSERT_TRUE(
        driver.call("docs_create_from_text", {{"title", d.title}, {"markdown", d.markdown}}).ok);
  }
  ASSERT_TRUE(driver
                  .wait_for_event("lorvex://rag-status", std::chrono::seconds(20),
                                  [](const json& p) {
                                    const auto total = p.value("totalChunks", std::uint64_t{0});
                                    return total >= documents().size() &&
                                           p.value("indexedChunks", std::uint64_t{0}) == total &&
                                           p.value("pendingDocuments", std::uint64_t{1}) == 0;
                                  })
                  .has_value());
  auto vault = driver.state().vault_slot->vault();
  ASSERT_NE(vault, nullptr);
  ASSERT_NO_FATAL_FAILURE(add_provider(*vault));
  chat_store::ChatSessionScope scope;
  scope.grounded_only = true;
  auto session = chat_store::create_chat_session(*vault, scope);
  ASSERT_TRUE(session.has_value());

  // Two turns under the stored settings: the second request carries the first exchange.
  const Question& car = questions()[0];
  const Question& coffee = questions()[1];
  EXPECT_EQ(turn(driver, session->id, car, "before-1").references.at(0).title, car.expected_title);
  EXPECT_EQ(turn(driver, session->id, coffee, "before-2").references.at(0).title,
            coffee.expected_title);
  const json before = last_completion(server_);
  ASSERT_TRUE(before.is_object());
  EXPECT_GE(messages_with_role(before, "assistant"), 1u) << before.dump();
  const auto bundle_before = driver.state().runtime->current_chat_services();

  // No history, a low temperature, a fixed answer budget, and one index thread.
  auto saved = driver.call("rag_perf_save_config",
                           {{"performance", {{"accelerator", "cpu"}, {"indexThreads", 1}}},
                            {"chat",
                             {{"historyTurns", 0},
                              {"temperature", 0.25},
                              {"maxOutputTokens", 321},
                              {"maxOutputTokensAuto", false}}}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  {
    // The save let go of the engine, so the next search loads it under the new settings.
    auto& slot = driver.state().runtime->embedding_backend;
    std::lock_guard lock(slot.engine_mutex);
    EXPECT_EQ(slot.engine, nullptr);
  }
  EXPECT_NE(driver.state().runtime->current_chat_services(), bundle_before);

  // The very next turn: found by vector with the reloaded engine, sent with the new values.
  const auto after = turn(driver, session->id, car, "after-1");
  EXPECT_FALSE(after.degraded);
  ASSERT_FALSE(after.references.empty());
  EXPECT_EQ(after.references[0].title, car.expected_title);
  const json body = last_completion(server_);
  EXPECT_EQ(messages_with_role(body, "assistant"), 0u) << body.dump();
  EXPECT_NEAR(body.value("temperature", -1.0), 0.25, 1e-6) << body.dump();
  EXPECT_EQ(body.value("max_tokens", 0), 321) << body.dump();
  {
    auto& slot = driver.state().runtime->embedding_backend;
    std::lock_guard lock(slot.engine_mutex);
    EXPECT_NE(slot.engine, nullptr);
  }
}

}  // namespace
}  // namespace lorvex::gui

namespace lorvex::gui {
namespace {

// The tiny reranker that scores every pair 0.5 (a logit of 0), listed in the home's catalogue
// beside the test's embedding model with a calibrated minimum of 0.1, and chosen as the reranker.
void install_constant_reranker(const fs::path& home, const fs::path& built) {
  fs::copy(built / "rr-zero", home / "models" / "rr-zero", fs::copy_options::recursive);
  json doc = json::parse(lorvex::testing::read_file(home / "models.json"));
  doc["embeddingModels"].push_back({{"modelId", "rr-zero"},
                                    {"revision", "1"},
                                    {"baseUrl", "https://example.org/models/rr-zero"},
                                    {"manifestSha256", base::sha256_hex(lorvex::testing::read_file(
                                                           built / "rr-zero" / "manifest.json"))},
                                    {"dimensions", 1},
                                    {"task", "rerank"}});
  doc["calibration"]["rerankers"].push_back({{"modelId", "rr-zero"}, {"minScore", 0.1}});
  std::ofstream(home / "models.json", std::ios::trunc) << doc.dump(2);
  ASSERT_TRUE(catalog::reload_catalogs().has_value());
  auto config = config::load_global_config();
  ASSERT_TRUE(config.has_value());
  config->rerank.enabled = true;
  config->rerank.auto_disable = false;
  config->rerank.model = "rr-zero";
  ASSERT_TRUE(config::save_global_config(*config).has_value());
}

TEST_F(DesktopTurnRetrieval, SavedRerankMinimumScoreDecidesTheNextSearch) {
  lorvex::testing::TempDir rerankers;
  if (!embedding::test::run_model_script(rerankers.path(), embedding::test::kRerankModelScript)) {
    GTEST_SKIP() << "python3-onnx could not build the rerank test models";
  }
  testing::HeadlessDriver driver(testing::HeadlessDriver::Options{home_.path() / "home"});
  ASSERT_NO_FATAL_FAILURE(install_model(driver.home()));
  ASSERT_NO_FATAL_FAILURE(install_constant_reranker(driver.home(), rerankers.path()));
  ASSERT_TRUE(driver.call("vault_init", {{"path", (home_.path() / "rerank.vault").string()}}).ok);
  for (const Doc& d : documents()) {
    ASSERT_TRUE(
        driver.call("docs_create_from_text", {{"title", d.title}, {"markdown", d.markdown}}).ok);
  }
  ASSERT_TRUE(driver
                  .wait_for_event("lorvex://rag-status", std::chrono::seconds(20),
                                  [](const json& p) {
                                    const auto total = p.value("totalChunks", std::uint64_t{0});
                                    return total >= documents().size() &&
                                           p.value("indexedChunks", std::uint64_t{0}) == total &&
                                           p.value("pendingDocuments", std::uint64_t{1}) == 0;
                                  })
                  .has_value());
  auto vault = driver.state().vault_slot->vault();
  ASSERT_NE(vault, nullptr);
  ASSERT_NO_FATAL_FAILURE(add_provider(*vault));
  chat_store::ChatSessionScope scope;
  scope.grounded_only = true;
  auto session = chat_store::create_chat_session(*vault, scope);
  ASSERT_TRUE(session.has_value());
  const Question& car = questions()[0];

  // Each saved minimum is in force for the very next turn: every passage scores 0.5, so a
  // minimum above it leaves nothing and one below it keeps the question's document.
  struct Step {
    std::optional<double> min_score;
    bool found;
  };
  const Step steps[] = {{std::nullopt, true}, {0.6, false}, {0.4, true}, {0.55, false}};
  int n = 0;
  for (const Step& step : steps) {
    const std::string what =
        step.min_score ? "minimum " + std::to_string(*step.min_score) : "calibrated minimum";
    if (step.min_score) {
      auto saved = driver.call("rag_rerank_set_min_score", {{"minScore", *step.min_score}});
      ASSERT_TRUE(saved.ok) << saved.value.dump();
      EXPECT_NEAR(saved.value.value("minScore", -1.0), *step.min_score, 1e-6) << what;
    }
    const auto found = turn(driver, session->id, car, "rerank-" + std::to_string(n++));
    if (step.found) {
      ASSERT_FALSE(found.references.empty()) << what << ": the passage was dropped";
      EXPECT_EQ(found.references[0].title, car.expected_title) << what;
    } else {
      EXPECT_TRUE(found.references.empty()) << what << ": a passage under the minimum was kept";
    }
  }
  auto& slot = driver.state().runtime->reranker;
  std::lock_guard lock(slot.engine_mutex);
  ASSERT_NE(slot.engine, nullptr) << "the searches never reranked";
  EXPECT_EQ(slot.engine->model_id(), "rr-zero");
}

}  // namespace
}  // namespace lorvex::gui
