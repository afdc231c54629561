// The chat turn end to end on a real vault: a bilingual corpus of 40 documents indexed by the real
// runner with a tiny ONNX embedding model, and a fake OpenAI-compatible server on 127.0.0.1 that
// records every request it receives and scripts its streamed answers. Covers the stored answer
// with its citations, history compaction within budget, a tool round with the calculator, and
// retry and regenerate.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <span>

#include "core/rag/calibration.h"
#include "core/text/normalize.h"
#include "infra/chat/model/llama_local_generator.h"
#include "infra/chat/store/assistant_messages.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/create_delete_drafts.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/tools/crawler_tools.h"
#include "infra/chat/tools/dataset_tools.h"
#include "infra/chat/tools/mcp_remote_tools.h"
#include "infra/chat/tools/tool_catalogue.h"
#include "infra/chat/tools/tool_runner.h"
#include "infra/chat/tools/web_tools.h"
#include "infra/chat/turn/chat_service_context.h"
#include "infra/chat/turn/turn_budget.h"
#include "infra/chat/turn/turn_runner.h"
#include "infra/chat/turn/turn_scope_tables.h"
#include "infra/common/ids.h"
#include "infra/config/config_enums.h"
#include "infra/embedding/onnx_engine.h"
#include "infra/engine/resource_plan.h"
#include "infra/i18n/catalog.h"
#include "infra/onnx/local_model.h"
#include "infra/prompts/prompt_file.h"
#include "infra/providers/provider_store.h"
#include "infra/rag/runner.h"
#include "infra/skill_store/skill_catalog.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/fake_dataset_platform_fixture.h"
#include "infra/testing/fake_mcp_server_fixture.h"
#include "infra/testing/llama_fixture.h"
#include "infra/testing/local_embedding_model_fixture.h"
#include "infra/testing/platform_client_fixture.h"
#include "infra/testing/rag_fixture.h"
#include "infra/testing/retrieval_fixture.h"
#include "infra/trace/decision_trace.h"
#include "infra/web_search/page_fetcher.h"
#include "infra/web_search/web_search_service.h"
#include "testing/eventually.h"
#include "testing/real_pdfs.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::chat_turn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Captures what a turn reports so that a test can compare it with the stored messages. One sink
// serves the whole test and its lists only grow, so a test that runs several turns notes the sizes
// beforehand, looks at `back()`, or clears the list it checks.
class RecordingTurnSink final : public ChatTurnSink {
 public:
  // Streamed pieces are joined without a separator, so after a single turn `tokens` is the whole
  // answer; after several turns their answers run together.
  void emit_chat_token(std::string_view t) override { tokens += t; }
  void emit_chat_thinking(std::string_view) override {}
  void emit_chat_retrieval(const chat_routing::RetrievalReport&) override { ++retrievals; }
  // Events are kept whatever their `finished` flag says. A test that wants one entry per completed
  // call has to filter on that flag.
  void emit_chat_tool(const chat_routing::ToolStepEvent& e) override { tool_events.push_back(e); }
  void report_user_message(std::string_view id) override { user_ids.emplace_back(id); }
  void emit_chat_done(const ChatDoneRecord& d) override { done.push_back(d); }
  void emit_chat_error(const ChatError& e, std::string_view) override { errors.push_back(e); }
  void emit_chat_routed(std::string_view task) override { routed.emplace_back(task); }
  std::vector<std::string> routed;
  std::string tokens;
  int retrievals = 0;
  std::vector<chat_routing::ToolStepEvent> tool_events;
  std::vector<std::string> user_ids;
  std::vector<ChatDoneRecord> done;
  std::vector<ChatError> errors;
};

// The fake server's answer to one request body.
using ScriptedAnswer = std::function<std::vector<std::string>(const json& body)>;

// One content event with the whole text, then a usage event, then the end marker of the stream.
// The usage figures matter beyond this function: the grounded answer test expects the 100 prompt
// tokens in the stored message.
std::vector<std::string> text_answer(const std::string& text) {
  return {chat::test::content_event(text),
          chat::test::usage_event({{"prompt_tokens", 100}, {"completion_tokens", 7}}),
          chat::test::sse_done()};
}

// gtest builds a new fixture object for each test, so vault, home directory, server, context and
// sink are not shared between tests; only the embedding model is. Requests are handled by the
// server while the test thread waits in a turn, which is why the scripted answers, the recorded
// bodies, the page readings and the platform catalogue are accessed under `mutex_`.
class ChatTurnCorpus : public ::testing::Test {
 protected:
  // The embedding model is built once for the suite, with a vocabulary taken from the titles and
  // bodies of the same corpus that `SetUp` indexes. Text added to the corpus therefore reaches
  // both the model and the index.
  static void SetUpTestSuite() {
    models_ = new lorvex::testing::TempDir();
    std::vector<std::string> texts;
    for (const auto& d : rag::test::bilingual_corpus()) {
      texts.push_back(d.title);
      texts.push_back(d.markdown);
    }
    // The result is kept instead of asserted: when the model cannot be built, `SetUp` reads this
    // flag and skips the test rather than failing it.
    built_ =
        rag::test::build_corpus_model(models_->path(), rag::test::corpus_vocabulary(texts), {});
  }
  // The suite owns the directory through a raw static pointer, so it has to be freed here.
  // Resetting the pointer keeps a later set-up of the suite from seeing a deleted directory.
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  // The order matters: the home directory is redirected before the vault is made, documents are
  // added before the index passes, and the context is filled last from what the earlier steps
  // produced. A skip or a failed assertion returns early, and gtest then does not run the test
  // body.
  void SetUp() override {
    if (!built_) GTEST_SKIP() << "python3-onnx is not available to build the corpus model";
    const char* lib = std::getenv("ORT_DYLIB_PATH");
    // A missing variable and a path that is not a regular file both lead to a skip, so a machine
    // without the runtime reports no failure.
    if (lib == nullptr || !fs::is_regular_file(lib)) GTEST_SKIP() << "no ONNX Runtime library";
    // Everything written under the home directory during the test lands in the temporary
    // directory. `trace_lines` depends on this, as it reads the decision trace from `home/logs`.
    home_ = std::make_unique<rag::test::ScopedHome>(dir_.path() / "home");
    vault_ = rag::test::new_vault(dir_.path() / "corpus.vault");
    ASSERT_NE(vault_, nullptr);
    engine::EmbeddingResourcePlan plan;
    auto model = onnx::load_onnx_model(models_->path() / "corpus-embed", onnx::WeightVariant::fp32,
                                       "", plan);
    ASSERT_TRUE(model.has_value()) << model.error().code;
    // The engine takes over the loaded model. The same engine object embeds the corpus below and
    // is later given to the chat context for the questions, so both kinds of vector come from one
    // model.
    engine_ = std::make_shared<embedding::OnnxEmbeddingEngine>(std::move(*model));
    const auto corpus = rag::test::bilingual_corpus();
    ASSERT_EQ(corpus.size(), 40u);
    // A document row comes first because its version is attached to the id that call returns. The
    // Markdown in the version is what the tests later expect to find in prompts and citations.
    for (const auto& d : corpus) {
      const std::string id = rag::test::add_document(*vault_, d.title, "parsed", std::nullopt);
      (void)rag::test::add_version(*vault_, id, d.markdown);
    }
    // One state object is shared by the index runner and the chat context. The turn thus searches
    // what the passes below built, and a test can watch the count of running turns on it.
    state_ = rag::retrieval_state_for(vault_);
    rag::RunnerConfig config;
    config.vault = vault_;
    config.state = state_;
    // The index space is taken from the identity of the loaded engine, not written out here. Space
    // id, source kind, model id and dimensions then agree with the vectors the engine makes, even
    // if the test model is rebuilt with another size.
    const auto identity = engine_->identity();
    config.space_resolver = std::make_shared<rag::test::FixedSpace>(rag::IndexState{
        identity.space_id, identity.source_kind, identity.model_id, identity.dimensions});
    config.engine_provider = std::make_shared<rag::test::FixedEngine>(engine_);
    // Passes are repeated until one indexes no document and embeds no chunk, since a single pass
    // need not finish the work. The limit of ten keeps a runner that does not settle from hanging
    // the test.
    for (int pass = 0; pass < 10; ++pass) {
      auto r = rag::run_index_pass(config);
      ASSERT_TRUE(r.has_value()) << r.error().code;
      if (r->documents_indexed == 0 && r->chunks_embedded == 0) break;
    }
    // Thresholds for the space of the test model, matched by the prefix of its id. The extra level
    // of braces makes `spaces` an array with one object in it. These cut-offs decide which
    // passages count as hits, so both the no-hit tests and the citation tests depend on them.
    const std::string section = json{
        {"spaces",
         {{{"prefix", "corpus-embed@"},
           {"minCosine", 0.2},
           {"relRatio", 0.85},
           {"minBm25", 1.0},
           {"relBm25", 0.5}}}}}.dump();
    ASSERT_TRUE(rag::parse_calibration_section_text(section).has_value());

    // The derived fixture for the local engine sets this flag before it calls this function, and
    // its vault then has no provider row at all.
    if (!no_remote_provider_) {
      providers::ProviderConfigInput input;
      input.id = "11111111-1111-4111-8111-111111111111";
      // Later tests change this row with SQL that selects it by the name 'Fake', so renaming it
      // would leave those updates without a row to act on.
      input.name = "Fake";
      input.provider_type = "openai_compatible";
      input.endpoint = server_.url("/v1/chat/completions");
      input.model_name = "fake-model";
      input.is_active = true;
      ASSERT_TRUE(providers::save_provider_config(*vault_, input).has_value());
    }

    // Tests change limits, tools and services on this context freely. Nothing has to be put back,
    // because the next test gets a context of its own.
    context_.vault = vault_;
    context_.services = std::make_shared<chat::ModelCallServices>();
    context_.services->chat.auto_failover = false;
    // A window that holds the whole tool offer (the PDF report tool among it) beside a 4096-token
    // answer and the knowledge context; the budget cases set their own.
    context_.services->chat.context_tokens = 16384;
    context_.services->secrets = std::make_shared<chat::test::MapSecrets>();
    context_.retrieval = state_;
    context_.embedder = engine_;
    // The prompts built into the program are set explicitly, so a test can compare a request with
    // the fields of this same object. The language test clears the pointer to have the prompt
    // files of a locale used instead.
    context_.prompts = std::make_shared<const prompts::AppPrompts>(prompts::builtin_prompts());
  }
  // gtest calls this even after `SetUp` skipped or failed, when `vault_` may still be null, hence
  // the check. The calibration is parsed again with an empty list so that the thresholds of this
  // fixture do not stay behind for tests that run later in the process.
  void TearDown() override {
    if (vault_) rag::forget_retrieval_state(*vault_);
    (void)rag::parse_calibration_section_text(R"({"spaces":[]})");
  }

  // A helper with a return value cannot use the fatal assertions of gtest, which return void. A
  // failed creation is recorded as a test failure and gives an empty id, on which the following
  // turn is bound to go wrong visibly.
  std::string new_session(bool grounded) {
    chat_store::ChatSessionScope scope;
    scope.grounded_only = grounded;
    auto s = chat_store::create_chat_session(*vault_, scope);
    EXPECT_TRUE(s.has_value());
    return s ? s->id : "";
  }
  // Replaces what is left of the previous script instead of adding to it, so each case starts from
  // its own first answer.
  void script(std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }
  // Returns a copy taken under the lock: requests that arrive later are not in it. The list runs
  // through the whole test, so tests with several cases note its size first and index from there.
  std::vector<json> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  // The decision trace lines of one turn, each without its time and trace id.
  std::vector<std::string> trace_lines(const std::string& trace_id) const {
    // A log file that does not exist yet gives an empty list, because the first read fails at
    // once.
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / "home" / "logs" / std::string(trace::kDecisionTraceFile));
    // The spaces on both sides make the id match as a whole word. From a line that ends in "
    // abcd1234 solve=on source=true" the id "abcd1234" yields "solve=on source=true", which is the
    // form the tests compare.
    const std::string marker = " " + trace_id + " ";
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(marker);
      if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
  }
  // Runs a plain text question and also passes a failure on to the sink. Tests that need
  // attachments, a message id of their own or the progress record build the job themselves and
  // call `run_chat_turn`.
  std::expected<void, ChatError> send(const std::string& session, const std::string& text) {
    ChatTurnJob job;
    job.session_id = session;
    // Counts up across the test (req-1, req-2 and so on), so two turns do not share a request id,
    // even in different sessions.
    job.request_id = "req-" + std::to_string(++sent_);
    job.text = text;
    return run_turn_and_report(context_, job, sink_);
  }
  // Messages come in stored order, so after one ordinary turn index 0 is the question and index 1
  // the answer. If reading fails, the failure is recorded and the list is empty; the size
  // assertion in the caller then stops before any element is touched.
  std::vector<chat_store::ChatMessageRecord> messages(const std::string& session) {
    auto m = chat_store::list_session_messages(*vault_, session);
    EXPECT_TRUE(m.has_value());
    return m ? *m : std::vector<chat_store::ChatMessageRecord>{};
  }

  // Three kinds of request arrive here: the platform catalogue, told apart by its path, a page
  // reading, told apart by its body, and anything else, which counts as a question to the chat
  // model. Only the last kind uses up a scripted answer and appears in `bodies()`.
  void serve(const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
    if (r.target == "/api/v1/lorvex/platform/catalog") {
      std::lock_guard lock(mutex_);
      w.reply(200, platform_catalog_);
      return;
    }
    // Parsing without exceptions turns an invalid body into a discarded value, so bad input cannot
    // throw out of the handler at this point.
    const json body = json::parse(r.body, nullptr, false);
    if (is_page_reading(body)) {
      std::lock_guard lock(mutex_);
      // The path is stored because it shows which provider was asked: the second provider of the
      // vision tests has a path that starts with /reader on this same server.
      readings_.push_back(r.target);
      w.reply(200, json{{"choices", {{{"message", {{"content", reading_text_}}}}}}}.dump());
      return;
    }
    ScriptedAnswer answer;
    {
      std::lock_guard lock(mutex_);
      // The body is recorded before the script is looked at, so a request nobody expected still
      // counts in `bodies()` and shows up in the size checks.
      bodies_.push_back(body);
      if (answers_.empty()) {
        w.reply(500, "unscripted");
        return;
      }
      answer = answers_.front();
      // The last answer is kept and given again to further requests. With two answers scripted, a
      // third request gets the second one once more; a test that must rule this out checks the
      // number of bodies.
      if (answers_.size() > 1) answers_.pop_front();
    }
    // The answer is produced after the lock is released. Scripted functions may wait for the test
    // or write to the vault, and holding `mutex_` meanwhile would block `bodies()` and the other
    // requests.
    chat::test::sse_reply(answer(body))(r, w);
  }

  // A page reading is the one request that is not streamed and sends an image; it is answered
  // with `reading_text_` and recorded apart from the chat model's requests, by its target.
  static bool is_page_reading(const json& body) {
    // The discarded check has to come first, because `value` throws on anything that is not an
    // object. A body without a `stream` member counts as streamed and so goes to the chat script.
    if (body.is_discarded() || body.value("stream", true) || !body.contains("messages")) {
      return false;
    }
    for (const auto& m : body["messages"]) {
      // A message made of text alone carries a string here; image parts occur only in the array
      // form.
      if (!m.contains("content") || !m["content"].is_array()) continue;
      for (const auto& part : m["content"])
        if (part.value("type", "") == "image_url") return true;
    }
    return false;
  }
  std::vector<std::string> readings() {
    std::lock_guard lock(mutex_);
    return readings_;
  }

  std::string platform_catalog_ = R"({"items":[]})";
  // Tests build their expected prompts and queries from this member, so the wording can change
  // without touching them.
  std::string reading_text_ = "Question 1: which planet is the largest? A. Mars B. Jupiter";
  std::vector<std::string> readings_;
  static inline lorvex::testing::TempDir* models_ = nullptr;
  static inline bool built_ = false;
  // Has to be set before `SetUp` of this class runs; afterwards the provider row is already in the
  // vault.
  bool no_remote_provider_ = false;
  // Declared before the home directory and the vault, so it is destroyed after them and their
  // files still exist while they close.
  lorvex::testing::TempDir dir_;
  std::unique_ptr<rag::test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<rag::RetrievalState> state_;
  embedding::SharedEmbeddingEngine engine_;
  std::mutex mutex_;
  std::deque<ScriptedAnswer> answers_;
  std::vector<json> bodies_;
  // The handler uses the mutex, the script and the recorded lists. They are declared above, so the
  // server is destroyed before them and no request can reach a member that is already gone.
  lorvex::testing::HttpServer server_{
      [this](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
        serve(r, w);
      }};
  ChatServiceContext context_;
  RecordingTurnSink sink_;
  int sent_ = 0;
};

// Looks from the end for the newest user message. If that message has its content as an array of
// parts, the result is empty and older messages are not tried; tests that send images pick the
// text part themselves. Tool results also travel in a user message, so after a tool round this
// returns them.
std::string last_user_content(const json& body) {
  for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
    if ((*it)["role"] == "user")
      return (*it)["content"].is_string() ? (*it)["content"].get<std::string>() : "";
  }
  return "";
}

// Follows one turn through its three results: the request the model got, the two stored messages,
// and the events in the sink. All three have to name the same ids and the same text.
TEST_F(ChatTurnCorpus, AGroundedAnswerIsStoredWithTheCitationsItUses) {
  const std::string session = new_session(true);
  script({[](const json&) { return text_answer("Every ninety days [1]."); }});
  ASSERT_TRUE(send(session, "How often must employees reset their password?").has_value());

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  const json& body = sent[0];
  EXPECT_EQ(body["model"], "fake-model");
  EXPECT_EQ(body["messages"][0]["role"], "system");
  const std::string system = body["messages"][0]["content"];
  // The strict prompt is expected because the session is grounded, and it must come first; the
  // note about tools only has to occur somewhere behind it.
  EXPECT_TRUE(system.starts_with(context_.prompts->chat.grounding_system_prompt_strict));
  EXPECT_NE(system.find(context_.prompts->chat.tool_system_note), std::string::npos);
  const std::string user = last_user_content(body);
  EXPECT_NE(user.find("ninety days"), std::string::npos) << user;
  EXPECT_NE(user.find("How often must employees reset their password?"), std::string::npos);
  // Names and order are both compared, so a tool that joins or leaves the default offer, or
  // changes its place, has to be changed in this list as well.
  std::vector<std::string> offered;
  for (const auto& t : body.value("tools", json::array())) offered.push_back(t["function"]["name"]);
  // read_document joins because the retrieved passages give it references to read.
  EXPECT_EQ(offered, (std::vector<std::string>{
                         "knowledge_search", "read_document", "find_documents", "document_outline",
                         "vault_summary", "answer_question", "table_query", "kb_read_section",
                         "kb_edit", "kb_create", "kb_delete", "current_datetime", "calculator",
                         "unit_convert", "text_codec", "json_query", "generate_pdf"}));

  const auto stored = messages(session);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role, chat::ChatRole::user);
  EXPECT_EQ(stored[1].role, chat::ChatRole::assistant);
  EXPECT_EQ(stored[1].content, "Every ninety days [1].");
  // The model may be given several passages, but its text cites only [1], so exactly one citation
  // is stored with the answer.
  ASSERT_EQ(stored[1].citations.size(), 1u);
  EXPECT_EQ(stored[1].citations[0].ref, 1u);
  EXPECT_EQ(stored[1].citations[0].title, "Password policy");
  ASSERT_TRUE(stored[1].usage.has_value());
  EXPECT_EQ(stored[1].usage->prompt_tokens, 100u);
  // The count is optional; a missing one is read as 0 and fails the comparison instead of
  // throwing.
  EXPECT_GE(stored[1].usage->snippet_count.value_or(0), 1u);
  ASSERT_EQ(sink_.done.size(), 1u);
  EXPECT_EQ(sink_.done[0].message_id, stored[1].id);
  // The id reported during the turn is that of the stored question, which is what a client needs
  // to link its own copy to the row.
  EXPECT_EQ(sink_.user_ids, std::vector<std::string>{stored[0].id});
  EXPECT_EQ(sink_.tokens, "Every ninety days [1].");
  EXPECT_FALSE(stored[1].usage->reused_chunks.has_value());  // the first answer of the session

  // The same question again sends the same chunks: all of them count as reused.
  script({[](const json&) { return text_answer("Still ninety days [1]."); }});
  ASSERT_TRUE(send(session, "How often must employees reset their password?").has_value());
  const auto again = messages(session);
  ASSERT_EQ(again.size(), 4u);
  ASSERT_TRUE(again[3].usage.has_value());
  EXPECT_EQ(again[3].usage->reused_chunks, again[3].usage->snippet_count);
}

// The words of the question match nothing in the corpus well enough to pass the thresholds. An
// answer is scripted all the same: a request sent by mistake would then succeed, and the empty
// list of bodies is the proof that none was sent.
TEST_F(ChatTurnCorpus, AGroundedQuestionWithoutHitsGetsTheFixedAnswerAndNoModelCall) {
  const std::string session = new_session(true);
  script({[](const json&) { return text_answer("should not be asked"); }});
  ASSERT_TRUE(send(session, "zebra quantum volcano").has_value());
  EXPECT_TRUE(bodies().empty());
  const auto stored = messages(session);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].status, chat_store::ChatMessageStatus::no_hit);
  EXPECT_EQ(stored[1].content, chat_store::kNoHitAnswer);
}

// The table question takes two requests. In the first the model is given a list of tables and
// returns a query as JSON; the program runs that query over the stored rows, and the second
// request holds the computed sums.
TEST_F(ChatTurnCorpus, AStatisticsQuestionGetsTheExactTableResultInThePrompt) {
  const std::string session = new_session(true);
  // The planning round (one user message, no system prompt) answers with a query over T1; the
  // answering round sees the result computed on the stored rows.
  script(
      {[](const json& body) {
         // These checks run in the server's handler, while the test thread is still inside `send`.
         EXPECT_EQ(body["messages"].size(), 1u);
         EXPECT_FALSE(body.contains("tools"));
         return text_answer(
             R"({"queries":[{"table":"T1","groupBy":["区域"],"aggregates":[{"fn":"sum","column":"金额"}]}]})");
       },
       [](const json&) { return text_answer("华东合计 150 [1]。"); }});
  ASSERT_TRUE(send(session, "销售统计表里各区域的金额合计是多少？").has_value());

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The label T1 has to be in the planning prompt, as the scripted plan can refer to the table by
  // that label alone.
  const std::string plan_prompt = last_user_content(sent[0]);
  EXPECT_NE(plan_prompt.find("T1"), std::string::npos);
  const std::string user = last_user_content(sent[1]);
  EXPECT_NE(user.find("150"), std::string::npos) << user;  // 120 + 30, never in the text
  EXPECT_NE(user.find("125"), std::string::npos) << user;  // 80 + 45
  const auto stored = messages(session);
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_FALSE(stored[1].citations.empty());
  EXPECT_EQ(stored[1].citations[0].ref, 1u);
  EXPECT_EQ(stored[1].citations[0].title, "销售统计");
  // The excerpt shows the computed total, so a reader who opens the citation sees the figure the
  // answer relies on and not merely the name of the document.
  EXPECT_NE(stored[1].citations[0].excerpt.find("150"), std::string::npos);
}

// Six turns are stored as twelve messages with the ordinals 0 to 11. With two turns kept, turns 4
// and 5 (ordinals 8 to 11) go out word for word and the four before them are replaced by a summary
// that covers up to ordinal 7.
TEST_F(ChatTurnCorpus, ALongHistoryIsSummarisedAndTheRequestStaysWithinBudget) {
  const std::string session = new_session(false);
  context_.services->chat.history_turns = 2;
  // A window that holds the kept turns beside the definitions of every tool offered, so that one
  // summary of the older turns is enough.
  context_.services->chat.context_tokens = 32768;
  for (int i = 0; i < 6; ++i) {
    // Each turn is filled with a letter of its own, 'a' for turn 0 up to 'f' for turn 5, which
    // gives the history some length and keeps the turns distinguishable.
    const std::string filler(400, static_cast<char>('a' + i));
    ASSERT_TRUE(chat_store::append_chat_message(
        *vault_, session, chat::ChatRole::user, chat_store::ChatMessageStatus::complete,
        "question " + std::to_string(i) + " " + filler, {}, {}, {}, {}, std::nullopt));
    // The stored answers end with a hidden marker comment. It is for the program and not for the
    // model, so the checks below look for it in both requests and must not find it.
    ASSERT_TRUE(chat_store::append_chat_message(
        *vault_, session, chat::ChatRole::assistant, chat_store::ChatMessageStatus::complete,
        "answer " + std::to_string(i) + " " + filler + "\n<!--lorvex:doc_op:{\"x\":1}-->", {}, {},
        {}, {}, std::nullopt));
  }
  const std::string instruction = context_.prompts->chat.history_compaction_request;
  // The order of the script is the order of the requests: the summary is made first, because the
  // answering request needs its text.
  script({[](const json&) { return text_answer("SUMMARY-OF-EARLY-TURNS"); },
          [](const json&) { return text_answer("done"); }});
  ASSERT_TRUE(send(session, "and now?").has_value());

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The summarising request carries the instruction and the older turns, not the kept ones.
  const std::string summary_request = last_user_content(sent[0]);
  EXPECT_NE(summary_request.find(instruction), std::string::npos);
  EXPECT_NE(summary_request.find("question 0"), std::string::npos);
  EXPECT_EQ(summary_request.find("question 5"), std::string::npos);
  EXPECT_EQ(summary_request.find("<!--lorvex:"), std::string::npos);
  // The answering request starts its history with the summary, then the kept turns.
  const json& history = sent[1]["messages"];
  ASSERT_GE(history.size(), 3u);
  EXPECT_NE(history[1]["content"].get<std::string>().find("SUMMARY-OF-EARLY-TURNS"),
            std::string::npos);
  // The kept turns are gathered into one string, as the checks ask only whether a text was sent at
  // all and not in which message.
  std::string all;
  for (std::size_t i = 1; i < history.size(); ++i) {  // the system prompt has markers of its own
    if (history[i]["content"].is_string()) all += history[i]["content"].get<std::string>();
  }
  EXPECT_NE(all.find("question 5"), std::string::npos);
  EXPECT_EQ(all.find("question 0"), std::string::npos);
  EXPECT_EQ(all.find("<!--lorvex:"), std::string::npos);

  auto summary = chat_store::load_session_summary(*vault_, session);
  // Two levels have to be opened: the outer value says the read worked, the inner one that the
  // session has a summary.
  ASSERT_TRUE(summary.has_value() && summary->has_value());
  EXPECT_EQ((*summary)->summary, "SUMMARY-OF-EARLY-TURNS");
  EXPECT_EQ((*summary)->covered_ordinal, 7);  // the 4 older turns: ordinals 0..7
}

// Compaction on request ignores the number of turns to keep: everything up to the last question is
// folded, however short the session is.
TEST_F(ChatTurnCorpus, ForcedCompactionFoldsEverythingBeforeTheLastQuestion) {
  const std::string session = new_session(false);
  // A failed fatal assertion inside this lambda leaves only the lambda, not the test; the checks
  // on the folded ordinal would then fail afterwards.
  auto append = [&](chat::ChatRole role, const std::string& text) {
    ASSERT_TRUE(chat_store::append_chat_message(*vault_, session, role,
                                                chat_store::ChatMessageStatus::complete, text, {},
                                                {}, {}, {}, std::nullopt));
  };
  append(chat::ChatRole::user, "only question");
  // Having nothing to fold is a success without a value, not an error, and the model is not asked.
  auto nothing = force_compact_session(context_, session, nullptr);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());  // a single user message: nothing to fold
  EXPECT_TRUE(bodies().empty());

  append(chat::ChatRole::assistant, "first answer");
  append(chat::ChatRole::user, "second question");
  append(chat::ChatRole::assistant, "second answer");
  append(chat::ChatRole::user, "last question");
  script({[](const json&) { return text_answer("FOLDED"); }});
  auto folded = force_compact_session(context_, session, nullptr);
  ASSERT_TRUE(folded.has_value()) << folded.error().code;
  // The five messages have the ordinals 0 to 4. The last question is number 4 and stays, so the
  // summary covers up to 3, the second answer.
  EXPECT_EQ(*folded, std::optional<std::int64_t>(3));
  auto summary = chat_store::load_session_summary(*vault_, session);
  ASSERT_TRUE(summary && summary->has_value());
  EXPECT_EQ((*summary)->summary, "FOLDED");
  EXPECT_EQ((*summary)->covered_ordinal, 3);
  const std::string request = last_user_content(bodies().back());
  EXPECT_NE(request.find("second answer"), std::string::npos);
  EXPECT_EQ(request.find("last question"), std::string::npos);

  // A summary written by someone else while the model summarised wins; the result is refused.
  append(chat::ChatRole::assistant, "third answer");
  append(chat::ChatRole::user, "newest question");
  // The scripted answer writes a competing summary while the compaction waits for the model. The
  // stored summary then covers ordinal 4, no longer the 3 the compaction started from, so "LATE"
  // must not replace it.
  script({[this, session](const json&) {
    (void)chat_store::save_session_summary(*vault_, session, "OTHER WRITER", 4);
    return text_answer("LATE");
  }});
  auto raced = force_compact_session(context_, session, nullptr);
  ASSERT_FALSE(raced.has_value());
  EXPECT_EQ(raced.error().code, "CHAT_COMPACTION_FAILED");
  // The failure is marked as not worth repeating automatically, since the session already has a
  // newer summary.
  EXPECT_FALSE(raced.error().retryable);
  summary = chat_store::load_session_summary(*vault_, session);
  EXPECT_EQ((*summary)->summary, "OTHER WRITER");
}

// The first scripted answer is a tool call and ends with the finish reason `tool_calls`; the turn
// runs the tool itself and asks the model again. Two requests therefore make one stored answer
// with one tool step.
TEST_F(ChatTurnCorpus, AToolRoundRunsTheCalculatorAndItsResultReachesTheNextRound) {
  const std::string session = new_session(false);
  script({[](const json&) {
            return std::vector<std::string>{
                chat::test::tool_call_event(0, "call-1", "calculator", R"({"expression":"6*7"})"),
                chat::test::finish_event("tool_calls"), chat::test::sse_done()};
          },
          [](const json&) { return text_answer("The product is 42."); }});
  ASSERT_TRUE(send(session, "Please multiply six by seven for my report").has_value());

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[0].contains("tools"));
  bool offers_calculator = false;
  for (const auto& t : sent[0]["tools"]) offers_calculator |= t["function"]["name"] == "calculator";
  EXPECT_TRUE(offers_calculator);
  // The result 42 comes from the real calculator: the scripted call has only the expression 6*7.
  // It goes back to the model inside a user message, which is where this helper looks.
  EXPECT_NE(last_user_content(sent[1]).find("42"), std::string::npos);

  const auto stored = messages(session);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "The product is 42.");
  ASSERT_EQ(stored[1].tool_steps.size(), 1u);
  EXPECT_EQ(stored[1].tool_steps[0].tool, "calculator");
  EXPECT_EQ(stored[1].tool_steps[0].status, chat_store::ToolStepStatus::ok);
  EXPECT_FALSE(sink_.tool_events.empty());
}

// Reads the names in the order they were sent. A request without a `tools` member gives an empty
// list, so callers can compare directly with "nothing offered".
std::vector<std::string> offered_tool_names(const json& body) {
  std::vector<std::string> names;
  for (const auto& t : body.value("tools", json::array())) names.push_back(t["function"]["name"]);
  return names;
}

// A stand-in for a file-producing tool: always offered, answers with a small PDF file.
class ReportTool final : public tools::CatalogueTool {
 public:
  // The tool takes over a built-in id and with it the name the scripted calls use, so the turn
  // treats its result like that of the real tool.
  ReportTool() : CatalogueTool(tools::BuiltinToolId::generate_pdf) {}
  // Overrides the rule of the catalogue, which would otherwise decide from the state of the turn.
  // The probe tools further down leave the rule alone because the rule is what they test.
  bool is_available(const tools::AvailabilityContext&) const override { return true; }
  std::string summarize_arguments(const json&) const override { return "report"; }
  tools::ToolOutcome execute(const tools::ToolCallContext&, const json&) const override {
    // Only the header of a PDF, which is enough here: tests with this tool compare name, type and
    // id of the file and do not open it.
    const std::string pdf = "%PDF-1.4 report";
    tools::ToolOutcome out;
    out.content = tools::content::File{chat_store::new_file_attachment(
        "report.pdf", "application/pdf", std::vector<std::uint8_t>(pdf.begin(), pdf.end()))};
    return out;
  }
};

// A stand-in for the image generation tool: always offered, answers with a 3000 x 20 PNG.
class PaintingTool final : public tools::CatalogueTool {
 public:
  PaintingTool() : CatalogueTool(tools::BuiltinToolId::generate_image) {}
  bool is_available(const tools::AvailabilityContext&) const override { return true; }
  std::string summarize_arguments(const json&) const override { return "painting"; }
  tools::ToolOutcome execute(const tools::ToolCallContext&, const json&) const override {
    // Encoded with the simplified interface of libpng. Zeroing the structure and setting its
    // version are required by that interface before any other field is used.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 3000;
    image.height = 20;
    image.format = PNG_FORMAT_RGB;
    // Three bytes per pixel make 3000 x 20 x 3 = 180000 bytes, all with the value 200, so the
    // picture is one even grey.
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image), 200);
    png_alloc_size_t size = 0;
    // Called without a buffer, the function only reports how many bytes the encoded image needs.
    // The second call writes into a buffer of that size.
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::vector<std::uint8_t> bytes(size);
    png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr);
    // The second call sets `size` to what it really wrote; cutting the buffer to it leaves no
    // stray bytes behind the end of the image.
    bytes.resize(size);
    tools::ToolOutcome out;
    out.content = tools::content::Image{tools::GeneratedImage{"image/png", std::move(bytes)}};
    return out;
  }
};

// The second scripted answer is nothing but the end of the stream. The model therefore writes no
// text at all, and the stored content has to come from the caption the program supplies for such a
// turn.
TEST_F(ChatTurnCorpus, AnImageOnlyAnswerIsStoredWithThePreparedImageAndItsCaption) {
  const std::string session = new_session(false);
  context_.built_tools = {std::make_shared<PaintingTool>()};
  script({[](const json&) {
            return std::vector<std::string>{
                chat::test::tool_call_event(0, "call-1", "generate_image", R"({"prompt":"a cat"})"),
                chat::test::finish_event("tool_calls"), chat::test::sse_done()};
          },
          [](const json&) { return std::vector<std::string>{chat::test::sse_done()}; }});
  // The code of the first reported error is added to a failure message, because the assertion
  // alone would only say that the turn had no value.
  ASSERT_TRUE(send(session, "Paint me a long thin banner").has_value())
      << (sink_.errors.empty() ? "" : sink_.errors[0].code);
  const auto stored = messages(session);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, i18n::text("backend.chat.image_turn_caption"));
  ASSERT_EQ(stored[1].attachments.size(), 1u);
  // A generated PNG within 4096 pixels is stored as the service sent it.
  EXPECT_EQ(stored[1].attachments[0].mime, "image/png");
  EXPECT_EQ(stored[1].attachments[0].width, 3000u);
  EXPECT_EQ(stored[1].attachments[0].height, 20u);
  ASSERT_EQ(stored[1].tool_steps.size(), 1u);
  EXPECT_EQ(stored[1].tool_steps[0].tool, "generate_image");
  // The done report lists the stored image as the answer presents it.
  ASSERT_EQ(sink_.done.size(), 1u);
  EXPECT_EQ(sink_.done[0].items.images, stored[1].attachments);
  EXPECT_TRUE(sink_.done[0].items.files.empty());
}

// Calls `run_chat_turn` directly to keep hold of the progress record. Files a tool makes wait in
// that record until the answer is stored, and the check at the end shows that they have been moved
// out of it.
TEST_F(ChatTurnCorpus, TheDoneReportListsTheGeneratedFilesOfTheStoredAnswer) {
  context_.built_tools = {std::make_shared<ReportTool>()};
  const std::string session = new_session(false);
  script({[](const json&) {
            return std::vector<std::string>{
                chat::test::tool_call_event(0, "call-r", "generate_pdf",
                                            R"({"title":"r","markdown":"# body"})"),
                chat::test::finish_event("tool_calls"), chat::test::sse_done()};
          },
          [](const json&) { return text_answer("Your PDF is attached."); }});
  ChatTurnJob job;
  job.session_id = session;
  job.request_id = "report";
  job.text = "Export the quarterly report as a PDF file";
  TurnProgress progress;
  ASSERT_TRUE(run_chat_turn(context_, job, progress, sink_).has_value());
  const auto stored = messages(session);
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_EQ(stored[1].files.size(), 1u);
  ASSERT_EQ(sink_.done.size(), 1u);
  EXPECT_EQ(sink_.done[0].items.files, stored[1].files);
  EXPECT_EQ(sink_.done[0].items.files[0].file_name, "report.pdf");
  EXPECT_TRUE(sink_.done[0].items.images.empty());
  // Taken out of the progress record.
  EXPECT_TRUE(progress.pending_items.files.empty());
}

// A stand-in for the table tool: offered by its own availability rule (only with scope tables),
// it answers with the titles and names of the tables it was handed.
class TableListTool final : public tools::CatalogueTool {
 public:
  TableListTool() : CatalogueTool(tools::BuiltinToolId::table_query) {}
  std::string summarize_arguments(const json&) const override { return "tables"; }
  tools::ToolOutcome execute(const tools::ToolCallContext& call, const json&) const override {
    std::string listed = "TABLES:";
    // The tables are used without a null check. This relies on the availability rule of the tool,
    // which offers it only to a turn that has tables in scope.
    for (const auto& t : call.settings.tables->tables) listed += " " + t.title + "/" + t.name;
    return tools::ToolOutcome::text(listed);
  }
};

// The question is about passwords, yet the tables of the sales and inventory documents must reach
// the tool: what it is handed depends on the scope of the session and not on the passages found
// for the question.
TEST_F(ChatTurnCorpus, TheScopesTablesReachTheTableToolOfAKnowledgeTurn) {
  context_.built_tools = {std::make_shared<TableListTool>()};
  // Room for the tool's result beside the definitions of every tool offered.
  context_.services->chat.context_tokens = 32768;
  const auto offers_table_tool = [](const json& body) {
    bool found = false;
    for (const auto& t : body.value("tools", json::array()))
      found |= t["function"]["name"] == "table_query";
    return found;
  };
  struct Case {
    const char* name;
    bool grounded;
    std::vector<std::string> categories;
    bool offered;
  };
  const Case cases[] = {
      {"grounded, whole base", true, {}, true},
      {"not grounded: no knowledge, no tables", false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = new_session(c.grounded);
    // Both cases share one server, so requests are counted from here; `sent[before]` is the first
    // request of the current case.
    std::size_t before = bodies().size();
    if (c.offered) {
      // In the case where the tool is on offer the model calls it once and then answers, which
      // makes two requests. Without the tool a single answer is scripted, as a call to it would
      // have nothing to run.
      script({[](const json&) {
                return std::vector<std::string>{
                    chat::test::tool_call_event(0, "call-t", "table_query", R"({"queries":[]})"),
                    chat::test::finish_event("tool_calls"), chat::test::sse_done()};
              },
              [](const json&) { return text_answer("Done [1]."); }});
    } else {
      script({[](const json&) { return text_answer("Done."); }});
    }
    ASSERT_TRUE(send(session, "How often must employees reset their password?").has_value())
        << (sink_.errors.empty() ? "" : sink_.errors.back().code);
    const auto sent = bodies();
    ASSERT_GT(sent.size(), before);
    EXPECT_EQ(offers_table_tool(sent[before]), c.offered);
    if (c.offered) {
      ASSERT_EQ(sent.size(), before + 2);
      const std::string next = last_user_content(sent[before + 1]);
      EXPECT_NE(next.find("TABLES:"), std::string::npos) << next;
      EXPECT_NE(next.find("销售统计/"), std::string::npos) << next;
      EXPECT_NE(next.find("Inventory/Inventory"), std::string::npos) << next;
    }
  }
}

// In a delivery turn an agent task has already made the empty message that will hold the answer.
// The test creates by hand what the task would have left: the question, that message, the task row
// and its item. It then checks that the turn fills them instead of adding new ones.
TEST_F(ChatTurnCorpus, AnAgentDeliveryPutsItsFileAndAnswerIntoTheDeliveryMessage) {
  const std::string markdown =
      "# Quarterly overview\n\nRevenue grew twelve percent.\n\n- 华东销售额创新高";
  // Captures the Markdown by value, as the lambda is copied into the script. In the case with the
  // real tool this same text is compared with the stored file.
  const auto call_report = [markdown](const json&) {
    return std::vector<std::string>{
        chat::test::tool_call_event(
            0, "call-r", "generate_pdf",
            json{{"title", "Quarterly report"}, {"markdown", markdown}}.dump()),
        chat::test::finish_event("tool_calls"), chat::test::sse_done()};
  };
  struct Case {
    const char* name;
    bool stand_in;  // the stand-in report tool instead of the catalogue's own generate_pdf
    bool makes_file;
    std::string file_name;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"a generated file is delivered", true, true, "report.pdf", ""},
      {"the catalogue's PDF report is delivered", false, true, "Quarterly report.pdf", ""},
      {"nothing generated", true, false, "", "CHAT_DELIVERY_MISSING_ATTACHMENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tools of the previous case would stay in the context, so the list is emptied first. Left
    // empty, it makes the second case use the real report tool.
    context_.built_tools.clear();
    if (c.stand_in) context_.built_tools = {std::make_shared<ReportTool>()};
    const std::string session = new_session(false);
    auto user = chat_store::append_chat_message(
        *vault_, session, chat::ChatRole::user, chat_store::ChatMessageStatus::complete,
        "Write the quarterly report as a PDF", {}, {}, {}, {}, std::nullopt);
    ASSERT_TRUE(user.has_value());
    // Created before the turn runs, so the message exists in the state `generating` and its id can
    // be put into the job and the item.
    auto holder = chat_store::create_generating_message(*vault_, session);
    ASSERT_TRUE(holder.has_value());
    // The task comes before the item that names it. Both ids are built from the session id, so the
    // three cases do not collide in the one vault they share.
    rag::test::exec_sql(*vault_,
                        "INSERT INTO agent_task(id, session_id, title, goal, status, max_steps, "
                        "plan_json, messages_json, created_at, updated_at) VALUES ('task-" +
                            session + "', '" + session +
                            "', 'T', 'G', 'running', 5, '[]', '[]', 't', 't')");
    rag::test::exec_sql(*vault_,
                        "INSERT INTO agent_delivery_item(id, task_id, ordinal, kind, title, "
                        "instructions, depends_on_json, state, created_at, updated_at) VALUES "
                        "('item-" +
                            session + "', 'task-" + session +
                            "', 0, 'pdf', 'x', 'y', '[]', 'running', 't', 't')");
    const std::size_t before = bodies().size();
    if (c.makes_file) {
      script({call_report, [](const json&) { return text_answer("Here is the report."); }});
    } else {
      script({[](const json&) { return text_answer("I made nothing."); }});
    }
    ChatTurnJob job;
    job.session_id = session;
    job.request_id = "delivery-" + session;
    job.text = "Write the quarterly report as a PDF";
    // Naming the stored question makes the turn answer it instead of storing the text a second
    // time; the check for exactly two messages depends on this.
    job.user_message_id = *user;
    // The item, the message to fill and the tool belong together: they tell the turn where its
    // file and its text go and which single tool the model is offered.
    job.delivery_item_id = "item-" + session;
    job.delivery_message_id = *holder;
    job.delivery_tool = "generate_pdf";
    TurnProgress progress;
    auto r = run_chat_turn(context_, job, progress, sink_);
    // State and kind are read as one string. `COALESCE` turns a missing kind into an empty text,
    // since joining with NULL would make the whole result NULL; an item without an attachment thus
    // reads "running|".
    const std::string item_state = rag::test::text(
        *vault_,
        "SELECT state || '|' || COALESCE(attachment_kind, '') FROM agent_delivery_item "
        "WHERE id = 'item-" +
            session + "'");
    const auto sent = bodies();
    ASSERT_GT(sent.size(), before);
    // The delivery turn is offered its one tool and nothing else.
    EXPECT_EQ(offered_tool_names(sent[before]), std::vector<std::string>{"generate_pdf"});
    const auto stored = messages(session);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().code;
      ASSERT_EQ(stored.size(), 2u);  // the user message and the delivery message, nothing more
      EXPECT_EQ(stored[1].id, *holder);
      EXPECT_EQ(stored[1].status, chat_store::ChatMessageStatus::complete);
      EXPECT_EQ(stored[1].content, "Here is the report.");
      ASSERT_EQ(stored[1].files.size(), 1u);
      EXPECT_EQ(stored[1].files[0].file_name, c.file_name);
      EXPECT_EQ(stored[1].files[0].mime, "application/pdf");
      ASSERT_EQ(stored[1].tool_steps.size(), 1u);
      EXPECT_EQ(stored[1].tool_steps[0].status, chat_store::ToolStepStatus::ok);
      // The item is closed by the turn itself, and the next check shows that it refers to the very
      // file stored in the message.
      EXPECT_EQ(item_state, "succeeded|file");
      EXPECT_EQ(rag::test::text(*vault_,
                                "SELECT attachment_id FROM agent_delivery_item WHERE id = 'item-" +
                                    session + "'"),
                stored[1].files[0].id);
      // The sink has collected the reports of the earlier cases too, so the newest is taken from
      // the end.
      EXPECT_EQ(sink_.done.back().message_id, *holder);
      if (!c.stand_in) {
        // The stored bytes are a real PDF holding the Markdown the model wrote.
        auto file = chat_store::load_chat_file_attachment(*vault_, stored[1].files[0].id);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->text_content, markdown);
        lorvex::testing::TempDir dir;
        const auto path = dir.path() / "delivered.pdf";
        // Written in binary mode into a directory of its own, because the text extraction reads a
        // file from disk.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file->data.data()),
                   static_cast<std::streamsize>(file->data.size()));
        // The extracted text has to hold the title, the heading, the paragraph and the Chinese
        // list item. The last one also shows that the report has a font and a character mapping
        // for Chinese.
        auto text = lorvex::testing::pdftotext_text(path);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_NE(text->find("Quarterly report"), std::string::npos) << *text;
        EXPECT_NE(text->find("Quarterly overview"), std::string::npos) << *text;
        EXPECT_NE(text->find("Revenue grew twelve percent."), std::string::npos) << *text;
        EXPECT_NE(text->find("华东销售额创新高"), std::string::npos) << *text;
      }
    } else {
      // An answer without a file is an error in a delivery turn. The message remains empty in the
      // state `generating` and the item remains `running`, so the failed attempt leaves both as it
      // found them.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.error);
      ASSERT_EQ(stored.size(), 2u);
      EXPECT_EQ(stored[1].status, chat_store::ChatMessageStatus::generating);
      EXPECT_TRUE(stored[1].content.empty());
      EXPECT_EQ(item_state, "running|");
    }
  }
}

// Stand-ins for the reading tools: offered by their own availability rules only (that is, when
// the turn hands them the message's images or PDF pages to read).
class ReadingProbeTool final : public tools::CatalogueTool {
 public:
  explicit ReadingProbeTool(tools::BuiltinToolId id) : CatalogueTool(id) {}
  std::string summarize_arguments(const json&) const override { return "read"; }
  tools::ToolOutcome execute(const tools::ToolCallContext&, const json&) const override {
    return tools::ToolOutcome::text("read");
  }
};

// Tells whether the model was sent a picture itself. A message with plain string content cannot
// hold one and is passed over.
bool sends_image_parts(const json& body) {
  for (const auto& m : body["messages"]) {
    if (!m["content"].is_array()) continue;
    for (const auto& part : m["content"])
      if (part.value("type", "") == "image_url") return true;
  }
  return false;
}

// A PNG attachment record over `bytes` (only the type is claimed; the bytes are not decoded).
chat_store::ImageAttachmentRecord png_attachment(std::string_view bytes) {
  chat_store::ImageAttachmentRecord image;
  image.mime = "image/png";
  image.data.assign(bytes.begin(), bytes.end());
  // The hash is taken from the same bytes that are stored, so the record agrees with itself; equal
  // input gives an equal hash, while tests give each use a row id of its own.
  image.content_hash = text::blake3_hex(std::string(bytes));
  image.size = static_cast<std::int64_t>(bytes.size());
  image.width = 4;
  image.height = 4;
  return image;
}

// Goes through what can happen to an attachment the chat model may or may not see. Three things
// vary: whether the chat model takes images, whether a second provider can read them, and whether
// reading is switched off. Each case then checks what was sent, which reading tools were offered
// and who read the attachment beforehand.
TEST_F(ChatTurnCorpus, ImagesAndPdfsTheModelCannotSeeAreLeftToTheReadingTools) {
  context_.built_tools = {std::make_shared<ReadingProbeTool>(tools::BuiltinToolId::ocr_recognize),
                          std::make_shared<ReadingProbeTool>(tools::BuiltinToolId::pdf_read)};
  chat_store::ImageAttachmentRecord image = png_attachment("not really a png");
  chat_store::DocumentAttachmentRecord pdf;
  pdf.document_id = "doc-pdf";
  pdf.title = "Scanned contract";
  pdf.context = "contract text";
  // These bytes have a PDF header and no pages, so such a document can be listed and offered for
  // reading but not rendered.
  const std::string pdf_bytes = "%PDF-1.4 scanned";
  pdf.pdf = std::vector<std::uint8_t>(pdf_bytes.begin(), pdf_bytes.end());
  pdf.pdf_pages = 3;
  std::string image_note = i18n::text("backend.chat.image_ocr_note");
  // The placeholder is seven characters long and is replaced by the number of images in the
  // message, here one. Were it missing from the text, `replace` would throw.
  image_note.replace(image_note.find("{count}"), 7, "1");
  const std::string real_pdf =
      lorvex::testing::read_file(lorvex::testing::source_dir() / "testdata/pdf/text_two_pages.pdf");
  ASSERT_FALSE(real_pdf.empty());
  // Both providers live on the same server; the path recorded for a page reading tells which one
  // was asked.
  const std::string chat_path = "/v1/chat/completions";
  const std::string reader_path = "/reader/v1/chat/completions";

  struct Case {
    const char* name;
    bool model_vision;
    bool reader_exists;
    std::vector<std::string> disabled;
    bool with_image;
    std::string error;                   // empty: the turn answers
    bool images_sent = false;            // the chat model gets the image parts
    std::vector<std::string> reading{};  // reading tools offered
    // Where the attachment was read for the routing decision; empty: it was not read.
    std::string read_at{};
    std::string pdf_title = "Scanned contract";
    bool real_pdf = false;  // the PDF's bytes are a real PDF's
  };
  // The first case has the chat model itself read the image for the decision, so its own path is
  // expected. Cases that list no path expect no reading. The last two differ only in the bytes of
  // the PDF: with real pages the first is read, with a bare header the reading is skipped and the
  // turn still answers.
  const Case cases[] = {
      {"a vision model sees the image", true, false, {}, true, "", true, {}, chat_path},
      {"a vision model, answering questions switched off",
       true,
       false,
       {"answer_question"},
       true,
       "",
       true,
       {},
       ""},
      {"no vision: a vision provider reads it",
       false,
       true,
       {},
       true,
       "",
       false,
       {"ocr_recognize"},
       reader_path},
      {"no vision, no reader", false, false, {}, true, "CHAT_VISION_UNSUPPORTED"},
      {"no vision, reading switched off",
       false,
       true,
       {"ocr_recognize"},
       true,
       "CHAT_VISION_UNSUPPORTED"},
      {"a retained PDF with a reader", false, true, {}, false, "", false, {"pdf_read"}},
      {"a retained PDF, reading switched off", false, true, {"pdf_read"}, false, "", false, {}},
      {"a retained PDF without a reader", false, false, {}, false, "", false, {}},
      {"a PDF under the retained title has its first page read",
       false,
       true,
       {},
       false,
       "",
       false,
       {"pdf_read"},
       reader_path,
       "[Retained PDF Document]",
       true},
      {"an unreadable PDF under the retained title is skipped",
       false,
       true,
       {},
       false,
       "",
       false,
       {"pdf_read"},
       "",
       "[Retained PDF Document]",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vision flag of the chat model is changed in the row between the cases, so each turn has
    // to take it from the vault.
    rag::test::exec_sql(*vault_, std::string("UPDATE provider_config SET supports_vision = ") +
                                     (c.model_vision ? "1" : "0") + " WHERE name = 'Fake'");
    // The reader of the previous case is removed first; a case that wants none would otherwise
    // inherit it, and one that wants it would save it over the old row.
    rag::test::exec_sql(*vault_, "DELETE FROM provider_config WHERE name = 'Reader'");
    if (c.reader_exists) {
      providers::ProviderConfigInput reader;
      reader.id = "22222222-2222-4222-8222-222222222222";
      reader.name = "Reader";
      reader.provider_type = "openai_compatible";
      reader.endpoint = server_.url("/reader/v1/chat/completions");
      reader.model_name = "reader-model";
      reader.supports_vision = true;
      ASSERT_TRUE(providers::save_provider_config(*vault_, reader).has_value());
    }
    context_.services->chat.disabled_tools = c.disabled;
    const std::string session = new_session(false);
    const std::size_t before = bodies().size();
    const std::size_t readings_before = readings().size();
    script({[](const json&) { return text_answer("Seen."); }});
    ChatTurnJob job;
    job.session_id = session;
    job.request_id = std::string("attach-") + c.name;
    job.text = "What does the attachment say?";
    if (c.with_image) {
      image.id = common::new_uuid_v4();  // a row id of its own in every turn
      job.images = {image};
    } else {
      chat_store::DocumentAttachmentRecord document = pdf;
      // The title decides whether a PDF is read before the decision: a real title already says
      // what the document is, while the general title of a retained PDF does not.
      document.title = c.pdf_title;
      if (c.real_pdf) document.pdf = std::vector<std::uint8_t>(real_pdf.begin(), real_pdf.end());
      job.documents = {document};
    }
    TurnProgress progress;
    auto r = run_chat_turn(context_, job, progress, sink_);
    const auto sent = bodies();
    const auto read = readings();
    // Readings pile up across the cases, so only those after the count taken above belong to this
    // one.
    const std::vector<std::string> read_here(read.begin() + readings_before, read.end());
    EXPECT_EQ(read_here,
              c.read_at.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.read_at});
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.error);
      // A turn that can do nothing with the image is refused before the chat model is asked, so no
      // request may have been added.
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().detail.value_or("");
    ASSERT_EQ(sent.size(), before + 1);
    const json& body = sent[before];
    EXPECT_EQ(sends_image_parts(body), c.images_sent);
    std::vector<std::string> reading;
    for (const auto& n : offered_tool_names(body)) {
      if (n == "ocr_recognize" || n == "pdf_read") reading.push_back(n);
    }
    EXPECT_EQ(reading, c.reading);
    // The user text stands either directly in the message or, when images are sent, in a text part
    // beside them. Both forms are read so that the same checks fit every case; the last user
    // message wins.
    std::string user;
    for (const auto& m : body["messages"]) {
      if (m["role"] != "user") continue;
      if (m["content"].is_string()) {
        user = m["content"];
      } else {
        for (const auto& part : m["content"])
          if (part.value("type", "") == "text") user = part["text"];
      }
    }
    // The note that points the model to the reading tool belongs to an image it was not given. A
    // model that sees the picture must not get the note.
    const bool image_route = c.with_image && !c.images_sent;
    EXPECT_EQ(user.find(image_note) != std::string::npos, image_route) << user;
    // The numbered list of PDFs appears together with the tool that can read them. Without the
    // tool the list would offer the model something it cannot act on.
    const bool pdf_route = !c.with_image && !c.reading.empty();
    EXPECT_EQ(user.find("1. " + c.pdf_title) != std::string::npos, pdf_route) << user;
  }
}

// The model reads chosen pages of a retained PDF through the reading tool: each page is
// rendered and read once by the vision provider, in the order asked, with the page numbers
// around the texts; a page beyond the document is refused.
TEST_F(ChatTurnCorpus, PdfPagesAreReadThroughTheVisionProviderOnRequest) {
  // The chat model is saved without vision, so page readings have to go to this second provider.
  providers::ProviderConfigInput reader;
  reader.id = "22222222-2222-4222-8222-222222222222";
  reader.name = "Reader";
  reader.provider_type = "openai_compatible";
  reader.endpoint = server_.url("/reader/v1/chat/completions");
  reader.model_name = "reader-model";
  reader.supports_vision = true;
  ASSERT_TRUE(providers::save_provider_config(*vault_, reader).has_value());
  context_.services->chat.context_tokens = 32768;
  const std::string real_pdf =
      lorvex::testing::read_file(lorvex::testing::source_dir() / "testdata/pdf/text_two_pages.pdf");
  ASSERT_FALSE(real_pdf.empty());
  chat_store::DocumentAttachmentRecord pdf;
  pdf.document_id = "doc-pdf";
  pdf.title = "Two pages";
  pdf.context = "two pages";
  pdf.pdf = std::vector<std::uint8_t>(real_pdf.begin(), real_pdf.end());
  pdf.pdf_pages = 2;
  // Makes a scripted answer that calls the tool with the given arguments. Only the pointer is
  // captured, which is fine because the callers pass string literals.
  const auto call = [](const char* arguments) {
    return [=](const json&) {
      return std::vector<std::string>{
          chat::test::tool_call_event(0, "call-p", "pdf_read", arguments),
          chat::test::finish_event("tool_calls"), chat::test::sse_done()};
    };
  };
  // Two calls, then the answer. The first asks for page 2 twice and for page 1, the second for a
  // page that a document of two pages does not have.
  script({call(R"({"pages":[2,2,1]})"), call(R"({"pages":[3]})"),
          [](const json&) { return text_answer("Read."); }});
  ChatTurnJob job;
  job.session_id = new_session(false);
  job.request_id = "pdf-read";
  job.text = "What does the attachment say?";
  job.documents = {pdf};
  const std::size_t readings_before = readings().size();
  TurnProgress progress;
  auto r = run_chat_turn(context_, job, progress, sink_);
  ASSERT_TRUE(r.has_value()) << r.error().code;
  // The tool read pages 2 and 1, each once (a titled PDF is not read for the decision).
  EXPECT_EQ(readings().size() - readings_before, 2u);
  const auto sent = bodies();
  ASSERT_GE(sent.size(), 3u);
  // The request before the last one carries the result of the first call. In the dumped JSON a
  // line break is written as a backslash and an n, so the expected text has to contain those two
  // characters.
  const std::string second = sent[sent.size() - 2].dump();
  EXPECT_NE(second.find("【第2页】\\n" + reading_text_ + "\\n\\n【第1页】\\n" + reading_text_),
            std::string::npos)
      << second.substr(0, 4000);
  // Counting finished events gives one status per call: the refused page makes a failed tool step
  // while the turn itself goes on and succeeds.
  std::vector<std::string> statuses;
  for (const auto& e : sink_.tool_events) {
    if (e.tool == "pdf_read" && e.finished) statuses.push_back(e.status);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"ok", "failed"}));
  // After the refusal the model is told how to call the tool correctly; the quotes in the usage
  // text are escaped because the search runs over dumped JSON.
  EXPECT_NE(sent.back().dump().find(R"(参数无效。用法：{\"pages\": [1, 2]})"), std::string::npos);
}

// The catalogue entry of a platform model may state limits and abilities. They can only tighten
// what the settings allow, and a limit that leaves no room for the knowledge ends the turn before
// anything is sent.
TEST_F(ChatTurnCorpus, APlatformModelsCatalogueEntryNarrowsTheTurnsLimits) {
  auto storage = std::make_shared<platform_client::test::MemorySecretStorage>();
  context_.services->platform =
      platform_client::test::make_test_platform_client(server_.url(""), storage);
  ASSERT_NE(context_.services->platform, nullptr);
  // The saved provider is turned into a platform one. It has no endpoint of its own; the requests
  // go to the server through the platform client.
  rag::test::exec_sql(*vault_,
                      "UPDATE provider_config SET provider_type = 'corvane_platform', model_name "
                      "= 'm1', endpoint = NULL WHERE name = 'Fake'");
  context_.services->chat.context_tokens = 32768;
  context_.services->chat.max_output_tokens = 4096;
  struct Case {
    const char* name;
    std::string entry;  // members of the m1 entry besides its id and operation
    bool output_auto;
    bool grounded;
    std::string error;             // empty: the turn answers
    std::uint64_t max_tokens = 0;  // as sent
    bool tools = false;            // tools offered
  };
  // Setting 4096 holds where the entry says nothing or allows more (5000). An entry limit of 1000
  // lowers it to 1000. With automatic output, a limit of 5000 leads to 2500 being sent. Tools are
  // offered only when the entry lists them as a capability.
  const Case cases[] = {
      {"an entry without limits: the settings hold", R"("capabilities":{"tools":true})", true,
       false, "", 4096, true},
      {"input and output limits, automatic output",
       R"("maxInputTokens":40000,"maxOutputTokens":5000,"capabilities":{"tools":true})", true,
       false, "", 2500, true},
      {"output limit under the setting", R"("maxOutputTokens":1000,"capabilities":{"tools":true})",
       false, false, "", 1000, true},
      {"no tools capability", R"("maxOutputTokens":5000)", false, false, "", 4096, false},
      {"a tiny input limit leaves no room for knowledge", R"("maxInputTokens":2048)", true, true,
       "CHAT_CONTEXT_TOO_SMALL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The catalogue text is read by the server's handler, so it is exchanged under the lock.
      std::lock_guard lock(mutex_);
      platform_catalog_ = R"({"items":[{"catalogId":"m1","operation":"chat",)" + c.entry + "}]}";
    }
    // A fresh client each time: the catalogue is cached on the client.
    context_.services->platform =
        platform_client::test::make_test_platform_client(server_.url(""), storage);
    context_.services->chat.max_output_tokens_auto = c.output_auto;
    const std::string session = new_session(c.grounded);
    const std::size_t before = bodies().size();
    script({[](const json&) { return text_answer("Fine."); }});
    auto r = send(session, "How often must employees reset their password?");
    const auto sent = bodies();
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.error);
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().code;
    ASSERT_EQ(sent.size(), before + 1);
    // A platform request names its model by `catalogId` and its limit by `maxTokens`, unlike the
    // requests to the other provider type, which use `model`.
    EXPECT_EQ(sent[before]["catalogId"], "m1");
    EXPECT_EQ(sent[before].value("maxTokens", 0u), c.max_tokens);
    EXPECT_EQ(sent[before].contains("tools"), c.tools);
  }
}

// A stand-in for the edit tool: offered by its own availability rule, always succeeds.
class EditProbeTool final : public tools::CatalogueTool {
 public:
  EditProbeTool() : CatalogueTool(tools::BuiltinToolId::kb_edit) {}
  std::string summarize_arguments(const json&) const override { return "edit"; }
  // Nothing is written; only the success counts. It is enough for the turn to regard the edit as
  // done and to leave out the remark that no change was applied.
  tools::ToolOutcome execute(const tools::ToolCallContext&, const json&) const override {
    return tools::ToolOutcome::text("draft written");
  }
};

// Asking for a change with a document attached puts the turn on the edit route: the prompt then
// explains editing and lists the document as D1. If the model answers without a successful edit,
// the stored text says so.
TEST_F(ChatTurnCorpus, AChangeRequestWithAnAttachedDocumentTakesTheEditRoute) {
  context_.built_tools = {std::make_shared<EditProbeTool>()};
  // The id of a real document in the vault is needed, as an attachment with an unknown id would
  // not be one that can be edited.
  const std::string policy_id =
      rag::test::text(*vault_, "SELECT id FROM local_document WHERE title = 'Password policy'");
  ASSERT_FALSE(policy_id.empty());
  chat_store::DocumentAttachmentRecord policy;
  policy.document_id = policy_id;
  policy.title = "Password policy";
  policy.context = "Passwords are reset every ninety days.";
  const std::string not_applied = i18n::text("backend.chat.edit_not_applied");
  const auto edit_call = [](const json&) {
    return std::vector<std::string>{
        chat::test::tool_call_event(
            0, "call-e", "kb_edit",
            R"({"document":"D1","edits":[{"old_text":"ninety","new_text":"sixty"}],"revision":1})"),
        chat::test::finish_event("tool_calls"), chat::test::sse_done()};
  };
  struct Case {
    const char* name;
    std::string text;
    bool model_edits;
    bool edit_route;
    std::string answer;  // as stored
  };
  // The first two cases ask for the same change and differ only in what the model does, so the
  // added remark depends on the missing edit call. The third has the same answer text without a
  // change request and gets no remark.
  const Case cases[] = {
      {"the model writes the draft", "please update the document", true, true, "Drafted."},
      {"the model only talks about it", "please update the document", false, true,
       "Drafted.\n\n" + not_applied},
      {"no change asked for", "what does the document say", false, false, "Drafted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = new_session(false);
    const std::size_t before = bodies().size();
    if (c.model_edits) {
      script({edit_call, [](const json&) { return text_answer("Drafted."); }});
    } else {
      script({[](const json&) { return text_answer("Drafted."); }});
    }
    ChatTurnJob job;
    job.session_id = session;
    job.request_id = std::string("edit-") + c.name;
    job.text = c.text;
    job.documents = {policy};
    TurnProgress progress;
    auto r = run_chat_turn(context_, job, progress, sink_);
    ASSERT_TRUE(r.has_value()) << r.error().code;
    const auto sent = bodies();
    ASSERT_GT(sent.size(), before);
    // The instructions are checked in the first request of the case; when the model edits, the
    // following request carries the tool result instead.
    const std::string user = last_user_content(sent[before]);
    const auto offered = offered_tool_names(sent[before]);
    // The edit tool is on offer either way; only the edit route explains it.
    EXPECT_NE(std::find(offered.begin(), offered.end(), "kb_edit"), offered.end());
    EXPECT_EQ(user.find("【编辑说明】用户要求修改") != std::string::npos, c.edit_route) << user;
    EXPECT_EQ(user.find("【可编辑文档】\nD1 《Password policy》") != std::string::npos,
              c.edit_route)
        << user;
    const auto stored = messages(session);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, c.answer);
  }

  // A message of attachments only asks the model to analyse them.
  const std::string session = new_session(false);
  script({[](const json&) { return text_answer("Analysed."); }});
  ChatTurnJob job;
  job.session_id = session;
  job.request_id = "attachments-only";
  // The text of the job stays empty, so the question has to be supplied by the program.
  job.documents = {policy};
  TurnProgress progress;
  ASSERT_TRUE(run_chat_turn(context_, job, progress, sink_).has_value());
  EXPECT_TRUE(last_user_content(bodies().back()).starts_with("请分析附件内容。"))
      << last_user_content(bodies().back());
}

// The instruction of the chosen skill is put into the system prompt. An unknown or switched-off
// skill is no error: the turn is answered without the instruction.
TEST_F(ChatTurnCorpus, TheSessionsSkillHeadsTheSystemPromptUnlessSwitchedOff) {
  auto catalog = std::make_shared<skills::SkillCatalog>();
  skills::SkillCatalogEntry entry;
  entry.definition.id = "creative.story_editor";
  entry.definition.instruction = "SKILL-HEAD: act as a story editor.";
  catalog->entries.push_back(entry);
  // The index maps an id to its position in `entries`, so the value 0 has to match the place of
  // the entry added just above.
  catalog->index.emplace(entry.definition.id, 0);
  context_.skills = catalog;
  struct Case {
    const char* name;
    std::optional<std::string> skill;
    std::vector<std::string> disabled;
    bool headed;
  };
  const Case cases[] = {
      {"the session's skill", "creative.story_editor", {}, true},
      {"no skill", std::nullopt, {}, false},
      {"an unknown skill", "creative.unknown", {}, false},
      {"a switched-off skill", "creative.story_editor", {"creative.story_editor"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.services->chat.disabled_skills = c.disabled;
    chat_store::ChatSessionScope scope;
    scope.skill_id = c.skill;
    auto session = chat_store::create_chat_session(*vault_, scope);
    ASSERT_TRUE(session.has_value());
    const std::size_t before = bodies().size();
    script({[](const json&) { return text_answer("A plot."); }});
    ASSERT_TRUE(send(session->id, "Give me a plot twist for my story").has_value());
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), before + 1);
    // The first message of the request is the system prompt, which is the only place the
    // instruction is looked for.
    const std::string system = sent[before]["messages"][0]["content"];
    EXPECT_EQ(system.find("SKILL-HEAD: act as a story editor.") != std::string::npos, c.headed)
        << system;
  }
}

// A web search service with fixed results (or a fixed failure) that counts its calls.
class FixedWebSearch final : public web_search::WebSearchService {
 public:
  // With an error given, each search fails with it; without one, each search returns the same two
  // results, whatever the query.
  explicit FixedWebSearch(std::optional<web_search::WebSearchError> failure) : failure_(failure) {}
  std::expected<std::vector<chat::WebSnippet>, web_search::WebSearchError> search(
      std::string_view, std::string_view) const override {
    // Counted before the failure is returned, so a failed search counts as a call too. The counter
    // is mutable because `search` is const, and atomic because the search may run on another
    // thread than the test.
    ++calls;
    if (failure_) return std::unexpected(*failure_);
    return std::vector<chat::WebSnippet>{
        {1, "Brewing guide", "https://coffee.example/guide", "WEB-SNIPPET: bloom for 30 s", {}, {}},
        {2, "Grind sizes", "https://coffee.example/grind", "medium-fine for pour-over", {}, {}}};
  }
  mutable std::atomic<int> calls{0};

 private:
  std::optional<web_search::WebSearchError> failure_;
};

// With the mode switched on, the program searches by itself before the first request; the model
// does not call a tool for it. A failed search costs only the results: the turn is still answered.
TEST_F(ChatTurnCorpus, WebSearchSwitchedOnSearchesBeforeTheModelIsAsked) {
  struct Case {
    const char* name;
    config::WebSearchMode mode;
    std::optional<web_search::WebSearchError> failure;
    bool searched;
    bool snippets_sent;
  };
  const Case cases[] = {
      {"switched on", config::WebSearchMode::On, std::nullopt, true, true},
      {"switched on, the search fails", config::WebSearchMode::On,
       web_search::WebSearchError::rate_limited, true, false},
      {"switched off", config::WebSearchMode::Off, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<FixedWebSearch>(c.failure);
    context_.web_search = service;
    chat_store::ChatSessionScope scope;
    scope.web_search_mode = c.mode;
    auto session = chat_store::create_chat_session(*vault_, scope);
    ASSERT_TRUE(session.has_value());
    const std::size_t before = bodies().size();
    script({[](const json&) { return text_answer("Bloom first."); }});
    ASSERT_TRUE(send(session->id, "How should I brew pour-over coffee at home?").has_value());
    EXPECT_EQ(service->calls.load(), c.searched ? 1 : 0);
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), before + 1);
    std::string all;
    for (const auto& m : sent[before]["messages"])
      if (m["content"].is_string()) all += m["content"].get<std::string>();
    // All messages are searched for the snippet, since the test does not fix which of them carries
    // the web results.
    EXPECT_EQ(all.find("WEB-SNIPPET: bloom for 30 s") != std::string::npos, c.snippets_sent);
    const auto stored = messages(session->id);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, "Bloom first.");
    if (!c.searched) {
      EXPECT_TRUE(stored[1].tool_steps.empty());
      continue;
    }
    // The search is stored as a tool step of the answer even though the model did not ask for it,
    // so the reader can see that the web was consulted.
    ASSERT_EQ(stored[1].tool_steps.size(), 1u);
    const auto& step = stored[1].tool_steps[0];
    EXPECT_EQ(step.tool, "web_search");
    // A failed step keeps the reason as a word and has no results; the answer itself is stored
    // normally.
    if (c.failure) {
      EXPECT_EQ(step.status, chat_store::ToolStepStatus::failed);
      EXPECT_EQ(step.reason, "rate_limited");
      EXPECT_TRUE(step.web_items.empty());
    } else {
      EXPECT_EQ(step.status, chat_store::ToolStepStatus::ok);
      EXPECT_EQ(step.item_count, 2u);
      ASSERT_EQ(step.web_items.size(), 2u);
      EXPECT_EQ(step.web_items[0].url, "https://coffee.example/guide");
    }
  }
}

// A routing decision with fixed answers that records what it was asked: the tool intent and the
// web answer as set (none: unavailable), every other question unavailable.
class ScriptedDecision final : public decision::DecisionEngine {
 public:
  // The tests vary this kind because the turn weighs the same verdict differently depending on the
  // engine it came from.
  chat::DecisionEngineKind engine = chat::DecisionEngineKind::zaz;
  std::optional<chat::ToolIntent> intent;
  std::optional<chat::DecisionVerdict> web;
  std::optional<chat::DecisionVerdict> solve;
  // Both lists are filled from a const function and are therefore mutable. `queries` grows once
  // per call of `decide`, however many questions the call holds, so a size of 1 means that one
  // turn asked once.
  mutable std::vector<std::string> queries;
  mutable std::vector<chat::DecisionQuestionKind> asked;

  chat::DecisionEngineKind kind() const override { return engine; }
  bool supports(chat::DecisionQuestionKind) const override { return true; }
  bool is_authoritative() const override { return true; }
  std::vector<chat::QuestionOutcome> decide(
      std::string_view query, std::span<const chat::DecisionQuestion> questions) const override {
    queries.emplace_back(query);
    std::vector<chat::QuestionOutcome> out;
    // One outcome is returned for each question, in the order asked, so the caller can match them
    // by position. A question without a set answer is reported as unavailable instead of being
    // left out.
    for (const auto& q : questions) {
      asked.push_back(q.kind);
      if (q.kind == chat::DecisionQuestionKind::tool_intent && intent) {
        // A scripted intent is always given as a yes with a score of 0.9, well on the confident
        // side.
        out.push_back(chat::QuestionOutcome::answered({true, 0.9f, intent}));
      } else if (q.kind == chat::DecisionQuestionKind::web_needed && web) {
        out.push_back(chat::QuestionOutcome::answered(*web));
      } else if (q.kind == chat::DecisionQuestionKind::solve_needed && solve) {
        out.push_back(chat::QuestionOutcome::answered(*solve));
      } else {
        out.push_back(chat::QuestionOutcome::unavailable());
      }
    }
    return out;
  }
};

// The decision engine proposes an intent and the keyword rules may then change it. The table fixes
// the proposal and shows which words turn it into an edit, and when the proposal stands.
TEST_F(ChatTurnCorpus, TheDecidedIntentIsCorrectedByTheKeywordRulesInOrder) {
  using TI = chat::ToolIntent;
  const std::string fill = "把数据集记录填写到合同模板里";
  struct Case {
    const char* name;
    TI decided;
    std::string text;
    bool dataset_tools;
    std::vector<std::string> disabled;
    TI final_intent;
  };
  // The three fill cases use one text and one proposal. Only with the dataset tools present and
  // the lookup allowed does the turn become an edit; if either is missing, the proposed intent
  // stays. The pair before them shows that creating alone leads to an edit while creating and
  // changing together stays with the document.
  const Case cases[] = {
      {"the decision's intent stands",
       TI::web,
       "What happened in the news today?",
       false,
       {},
       TI::web},
      {"a create request within the document route edits",
       TI::document,
       "新建一个笔记，记录今天的会议",
       false,
       {},
       TI::edit},
      {"a create and edit request stays a document",
       TI::document,
       "新建并修改这个文档",
       false,
       {},
       TI::document},
      {"an edit request on the direct route",
       TI::direct,
       "please update the document",
       false,
       {},
       TI::edit},
      {"a fill request with the fill tools", TI::compute, fill, true, {}, TI::edit},
      {"the fill request without them", TI::compute, fill, false, {}, TI::compute},
      {"the fill request with dataset lookup switched off",
       TI::compute,
       fill,
       true,
       {"dataset_lookup"},
       TI::compute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<ScriptedDecision>();
    engine->intent = c.decided;
    context_.decision = engine;
    // This flag tells the turn that the tools for filling exist; the tools themselves are not
    // needed, because only the intent is checked.
    context_.dataset_tools = c.dataset_tools;
    context_.services->chat.disabled_tools = c.disabled;
    const std::string session = new_session(false);
    script({[](const json&) { return text_answer("Done."); }});
    ChatTurnJob job;
    job.session_id = session;
    job.request_id = std::string("intent-") + c.name;
    job.text = c.text;
    TurnProgress progress;
    auto r = run_chat_turn(context_, job, progress, sink_);
    ASSERT_TRUE(r.has_value()) << r.error().code;
    ASSERT_EQ(engine->queries.size(), 1u);
    EXPECT_EQ(engine->queries[0], c.text);
    // The names are compared and not the enum values, so a failure prints readable words.
    EXPECT_EQ(chat::tool_intent_name(progress.intent), chat::tool_intent_name(c.final_intent));
  }
}

// When a question may stand only in the picture, the image is read first and its text is given to
// the decision, which then judges whether it is an exercise. The reading costs a request, so it is
// left out when it could change nothing.
TEST_F(ChatTurnCorpus, AnAttachedQuestionIsReadForTheDecisionWhenSolvingMayBeOffered) {
  chat_store::ImageAttachmentRecord image = png_attachment("a photographed exam page");
  rag::test::exec_sql(*vault_,
                      "UPDATE provider_config SET supports_vision = 1 WHERE name = 'Fake'");
  // The text of the image follows the message under a heading of its own. If the message has no
  // text, the reading alone is the query, without the heading, as the second case shows.
  const std::string excerpt = "\n\n[附件内容]\n" + reading_text_;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> disabled;
    bool read;          // the image went to the page reader
    bool ask_solve;     // the decision judged whether it is an exercise
    std::string query;  // empty: the decision had nothing to be asked
  };
  // In the third case the wording already asks for a solution, so neither a reading nor a decision
  // is needed. In the fourth the solving tool is switched off and the judgement would have no use.
  const Case cases[] = {
      {"a question standing only in the image",
       "Please help with this",
       {},
       true,
       true,
       "Please help with this" + excerpt},
      {"an image-only message", "", {}, true, true, reading_text_},
      {"solve words of its own: nothing is read", "帮我做这道题", {}, false, false, ""},
      {"answering questions switched off",
       "Please help with this",
       {"answer_question"},
       false,
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<ScriptedDecision>();
    context_.decision = engine;
    context_.services->chat.disabled_tools = c.disabled;
    const std::string session = new_session(false);
    const std::size_t readings_before = readings().size();
    script({[](const json&) { return text_answer("Answered."); }});
    ChatTurnJob job;
    job.session_id = session;
    job.request_id = std::string("read-") + c.name;
    job.text = c.text;
    image.id = common::new_uuid_v4();
    job.images = {image};
    TurnProgress progress;
    auto r = run_chat_turn(context_, job, progress, sink_);
    ASSERT_TRUE(r.has_value()) << r.error().code;
    // At most one reading is made per turn here; the count starts anew for each case because the
    // list of readings runs through the whole test.
    EXPECT_EQ(readings().size() - readings_before, c.read ? 1u : 0u);
    const bool asked_solve =
        std::find(engine->asked.begin(), engine->asked.end(),
                  chat::DecisionQuestionKind::solve_needed) != engine->asked.end();
    EXPECT_EQ(asked_solve, c.ask_solve);
    // With an image the intent is not asked, so without the solve question nothing is.
    ASSERT_EQ(engine->queries.size(), c.query.empty() ? 0u : 1u);
    if (!c.query.empty()) EXPECT_EQ(engine->queries[0], c.query);
  }
}

// In automatic mode the verdict and its score decide between three ways: search at once, leave the
// web tool to the model, or do without the web. A grounded question that finds nothing may bring a
// late search after all.
TEST_F(ChatTurnCorpus, TheAutomaticWebModeFollowsTheDecisionsWebAnswer) {
  using Kind = chat::DecisionEngineKind;
  struct Case {
    const char* name;
    bool grounded;
    std::string text;
    Kind engine;
    std::optional<chat::DecisionVerdict> web;
    std::string searched_as;  // the search's call id; empty: no search
    bool tool_offered;
    bool tool_built = true;  // the catalogue has a web search tool to offer
  };
  const std::string coffee = "How should I brew pour-over coffee at home?";
  const std::string unknown = "zebra quantum volcano";
  // A yes with 0.9 searches before the model is asked and a no with 0.1 withdraws the tool, while
  // a no with 0.5 leaves the tool on offer. After a knowledge miss, 0.35 leads to a late search,
  // but only from one kind of engine and only if no web tool is offered.
  const Case cases[] = {
      {"the decision wants the web", false, coffee, Kind::zaz, chat::DecisionVerdict{true, 0.9f},
       "pre-search", false},
      {"a confident no switches the tool off", false, coffee, Kind::zaz,
       chat::DecisionVerdict{false, 0.1f}, "", false},
      {"a doubtful no leaves the tool to the model", false, coffee, Kind::zaz,
       chat::DecisionVerdict{false, 0.5f}, "", true},
      {"a question naming the knowledge base never searches", false,
       "What does my knowledge base say about coffee?", Kind::zaz,
       chat::DecisionVerdict{true, 0.9f}, "", false},
      {"a knowledge miss with a ZAZ doubtful no searches late", true, unknown, Kind::zaz,
       chat::DecisionVerdict{false, 0.35f}, "pre-search-miss", false, false},
      {"the same answer from another engine does not", true, unknown, Kind::devazuvu,
       chat::DecisionVerdict{false, 0.35f}, "", false, false},
      {"a web tool on offer stands in for the late search", true, unknown, Kind::zaz,
       chat::DecisionVerdict{false, 0.35f}, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<ScriptedDecision>();
    engine->engine = c.engine;
    engine->web = c.web;
    context_.decision = engine;
    context_.built_tools.clear();
    // The probe stands for a configured web search tool without being able to search. Leaving it
    // out makes the last resort, the late search, possible.
    if (c.tool_built) {
      context_.built_tools = {std::make_shared<ReadingProbeTool>(tools::BuiltinToolId::web_search)};
    }
    auto service = std::make_shared<FixedWebSearch>(std::nullopt);
    context_.web_search = service;
    chat_store::ChatSessionScope scope;
    scope.web_search_mode = config::WebSearchMode::Auto;
    scope.grounded_only = c.grounded;
    auto session = chat_store::create_chat_session(*vault_, scope);
    ASSERT_TRUE(session.has_value());
    const std::size_t before = bodies().size();
    const std::size_t events_before = sink_.tool_events.size();
    script({[](const json&) { return text_answer("Answered."); }});
    ASSERT_TRUE(send(session->id, c.text).has_value());
    EXPECT_EQ(service->calls.load(), c.searched_as.empty() ? 0 : 1);
    // A search reports more than one event under the same call id, so a set is used to leave one
    // entry per search. The id itself tells an early search from a late one.
    std::set<std::string> call_ids;
    for (std::size_t i = events_before; i < sink_.tool_events.size(); ++i)
      call_ids.insert(sink_.tool_events[i].call_id);
    EXPECT_EQ(call_ids, c.searched_as.empty() ? std::set<std::string>{}
                                              : std::set<std::string>{c.searched_as});
    const auto sent = bodies();
    const auto stored = messages(session->id);
    ASSERT_EQ(stored.size(), 2u);
    if (c.grounded && c.searched_as.empty() && !c.tool_offered) {
      // A knowledge miss with nothing from the web gets the fixed answer; no model is asked.
      EXPECT_EQ(sent.size(), before);
      EXPECT_EQ(stored[1].status, chat_store::ChatMessageStatus::no_hit);
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1);
    std::string all;
    for (const auto& m : sent[before]["messages"])
      if (m["content"].is_string()) all += m["content"].get<std::string>();
    // The results have to be in the prompt exactly when the program searched, whether early or
    // late.
    EXPECT_EQ(all.find("WEB-SNIPPET: bloom for 30 s") != std::string::npos, !c.searched_as.empty());
    const auto offered = offered_tool_names(sent[before]);
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "web_search") != offered.end(),
              c.tool_offered);
  }
}

// An exercise is recognised by its words together with an attachment or answer options, or by the
// verdict of the decision on an image. Solving happens in the turn itself unless the material is
// too much for it: a shortened document or many images go to an agent task.
TEST_F(ChatTurnCorpus, AnExerciseTakesTheSolvingRouteOrBecomesAnAgentTask) {
  using TI = chat::ToolIntent;
  int handoffs = 0;
  // Stands for the part of the program that starts agent tasks. It captures local variables by
  // reference, which holds because the turns that call it finish within this test.
  context_.handoff = [&](std::string_view session,
                         std::string_view message) -> std::expected<std::string, ChatError> {
    ++handoffs;
    // The row carries the id of the question, as the row of a real hand-over would, so the task
    // can be found from the message.
    rag::test::exec_sql(*vault_,
                        "INSERT INTO agent_task(id, session_id, title, goal, status, max_steps, "
                        "plan_json, messages_json, created_at, updated_at, user_message_id) VALUES "
                        "('solve-task-" +
                            std::to_string(handoffs) + "', '" + std::string(session) +
                            "', 'T', 'G', 'queued', 5, '[]', '[]', 't', 't', '" +
                            std::string(message) + "')");
    return "solve-task-" + std::to_string(handoffs);
  };
  chat_store::ImageAttachmentRecord image = png_attachment("a photographed worksheet");
  rag::test::exec_sql(*vault_,
                      "UPDATE provider_config SET supports_vision = 1 WHERE name = 'Fake'");
  chat_store::DocumentAttachmentRecord paper;
  paper.document_id = "doc-paper";
  paper.title = "Exam paper";
  paper.context = "1. 2+2=? A. 3 B. 4";
  struct Case {
    const char* name;
    std::string text;
    int images;
    bool truncated_document;  // attach the exam paper, cut short
    std::optional<bool> judged_solve;
    std::vector<std::string> disabled;
    TI final_intent;
    bool handed_over;
    std::string solve_line;  // the turn's trace line of the solving route; empty: none
  };
  const std::string options = "这道题选哪个？\nA. 火星\nB. 木星";
  const std::string help = "Please help with this";
  const std::string exam = "帮我做这道题";
  // In these trace lines `source` is true when the exercise comes from an attachment and false
  // when it stands in the text alone; `handoff_wanted` becomes true for the shortened paper and
  // for five images.
  const std::string off = "solve=on source=false handoff_wanted=false";
  const std::string kept = "solve=on source=true handoff_wanted=false";
  const std::string handed = "solve=on source=true handoff_wanted=true";
  const Case cases[] = {
      {"exam words with option lines", options, 0, false, std::nullopt, {}, TI::solve, false, off},
      {"exam words without attachments or options stay",
       "这道题怎么解",
       0,
       false,
       std::nullopt,
       {},
       TI::open,
       false,
       ""},
      {"an image the decision judged an exercise",
       help,
       1,
       false,
       true,
       {},
       TI::solve,
       false,
       kept},
      {"an image the decision did not judge one", help, 1, false, false, {}, TI::open, false, ""},
      {"answering questions switched off",
       options,
       0,
       false,
       std::nullopt,
       {"answer_question"},
       TI::open,
       false,
       ""},
      {"a cut-short paper goes to an agent task",
       exam,
       0,
       true,
       std::nullopt,
       {},
       TI::solve,
       true,
       handed},
      {"five images go to an agent task",
       exam,
       5,
       false,
       std::nullopt,
       {},
       TI::solve,
       true,
       handed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<ScriptedDecision>();
    // Where the case gives no judgement, the question stays unanswered and the turn has to decide
    // from the words and attachments alone.
    engine->solve = c.judged_solve ? std::optional<chat::DecisionVerdict>({*c.judged_solve, 0.9f})
                                   : std::nullopt;
    context_.decision = engine;
    context_.services->chat.disabled_tools = c.disabled;
    // Raised to eight so that the case with five images stays within the limit and reaches the
    // solving route.
    context_.services->chat.max_attachment_images = 8;
    const std::string session = new_session(false);
    const std::size_t before = bodies().size();
    const int handoffs_before = handoffs;
    const std::size_t routed_before = sink_.routed.size();
    script({[](const json&) { return text_answer("Solved."); }});
    ChatTurnJob job;
    job.session_id = session;
    job.request_id = common::new_uuid_v4();  // its first 8 characters name the trace lines
    job.text = c.text;
    for (int i = 0; i < c.images; ++i) {
      image.id = common::new_uuid_v4();
      job.images.push_back(image);
    }
    if (c.truncated_document) {
      // Works on a copy, so the mark for a shortened document does not carry over to later cases.
      chat_store::DocumentAttachmentRecord cut = paper;
      cut.truncated = true;
      job.documents = {cut};
    }
    TurnProgress progress;
    auto r = run_chat_turn(context_, job, progress, sink_);
    ASSERT_TRUE(r.has_value()) << r.error().code;
    EXPECT_EQ(handoffs - handoffs_before, c.handed_over ? 1 : 0);
    EXPECT_EQ(sink_.routed.size() - routed_before, c.handed_over ? 1u : 0u);
    const std::vector<std::string> traced = trace_lines(progress.trace_id);
    // Counting the lines that start like this, besides looking for the exact one, also catches a
    // second line with other values.
    const auto solve_lines = std::count_if(traced.begin(), traced.end(), [](const std::string& l) {
      return l.starts_with("solve=on");
    });
    if (c.solve_line.empty()) {
      EXPECT_EQ(solve_lines, 0);
    } else {
      EXPECT_EQ(solve_lines, 1);
      EXPECT_NE(std::find(traced.begin(), traced.end(), c.solve_line), traced.end());
    }
    // A handed-over turn ends before the model is asked, so neither an answer nor the final intent
    // is checked for it.
    if (c.handed_over) {
      EXPECT_EQ(bodies().size(), before);  // no model was asked
      continue;
    }
    EXPECT_EQ(chat::tool_intent_name(progress.intent), chat::tool_intent_name(c.final_intent));
    // The trace has to name the same final intent as the progress record, so the log can be
    // trusted to explain a turn afterwards.
    const std::string final_line =
        "final_intent=" + std::string(chat::tool_intent_name(c.final_intent)) +
        " attached_edit=false agent=unknown";
    EXPECT_NE(std::find(traced.begin(), traced.end(), final_line), traced.end()) << final_line;
    ASSERT_EQ(bodies().size(), before + 1);
  }
}

// The section headers 【...】 a text names.
std::set<std::string> bracket_headers(std::string_view text) {
  // From "a【X】b【Y" the result is the single entry 【X】: an opening bracket that is never closed
  // ends the search. The entries include their brackets and repeated headers appear once.
  std::set<std::string> out;
  const std::string_view open = "【";
  const std::string_view close = "】";
  for (std::size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at)) {
    const std::size_t end = text.find(close, at);
    if (end == std::string_view::npos) break;
    // The positions count bytes and a bracket takes several in UTF-8, so the size of the closing
    // one is added to keep it whole.
    out.emplace(text.substr(at, end + close.size() - at));
    at = end;
  }
  return out;
}

// The headers that structure the prompt stay the same in both languages, while the instructions
// around them change. The instructions refer to the headers by name, so a translated header or a
// renamed block would send the model looking for something that is not there.
TEST_F(ChatTurnCorpus, TheBlockHeadersStayChineseAndTheInstructionsFollowTheInterfaceLanguage) {
  // Restores the language in its destructor. A failed assertion returns from the middle of the
  // loop, and the language is a setting of the whole process that later tests would otherwise
  // inherit.
  struct LanguageGuard {
    i18n::Language saved = i18n::current_language();
    ~LanguageGuard() { i18n::set_current_language(saved); }
  } guard;
  struct Case {
    const char* name;
    i18n::Language language;
    std::string locale;
    std::string attachment_prompt;  // the user part of a message of attachments only
  };
  const Case cases[] = {
      {"a Chinese interface", i18n::Language::Chinese, "zh-CN", "请分析附件内容。"},
      {"an English interface", i18n::Language::English, "en-US",
       "Please analyze the attached content."},
  };
  const std::string question = "How often must employees reset their password?";
  std::vector<std::string> usage_notes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two things have to be switched together: the language for interface texts and, below, the
    // locale that chooses the prompt file.
    i18n::set_current_language(c.language);
    context_.prompts = nullptr;  // the shipped prompt file of the interface language
    context_.locale = c.locale;
    auto set = prompts::load_prompts(c.locale);
    ASSERT_TRUE(set.has_value());
    // The loaded value holds a pointer to the prompts, hence the two dereferences. `set` has to
    // stay in scope while the reference is used.
    const prompts::AppPrompts& texts = **set;
    usage_notes.push_back(texts.knowledge.usage_note);

    const std::string session = new_session(true);
    const std::size_t before = bodies().size();
    script({[](const json&) { return text_answer("Every ninety days [1]."); }});
    ASSERT_TRUE(send(session, question).has_value());
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), before + 1);
    const std::string system = sent[before]["messages"][0]["content"];
    const std::string user = last_user_content(sent[before]);
    EXPECT_TRUE(system.starts_with(texts.chat.grounding_system_prompt_strict)) << system;
    // The strict instructions name the block the passages stand under by its header's words.
    EXPECT_NE(system.find("参考内容"), std::string::npos) << system;
    // The passages come first, then the note on how to use them, then the question. The first
    // check fixes the start of the message, the following ones the blank line before each header.
    EXPECT_TRUE(user.starts_with("【参考内容】\n[参考资料 1")) << user;
    EXPECT_NE(user.find("\n\n【使用说明】\n" + texts.knowledge.usage_note), std::string::npos)
        << user;
    EXPECT_NE(user.find("\n\n【问题】\n" + question), std::string::npos) << user;
    // A header the instructions point at is one the prompt has.
    for (const std::string& header : bracket_headers(system + texts.knowledge.usage_note)) {
      EXPECT_TRUE(user.find(header) != std::string::npos ||
                  bracket_headers(system).contains(header))
          << header;
    }

    // A message of attachments only asks in the interface language.
    chat_store::DocumentAttachmentRecord note;
    note.document_id = "doc-note";
    note.title = "Meeting note";
    note.context = "The meeting moved to Friday.";
    const std::string plain = new_session(false);
    script({[](const json&) { return text_answer("Analysed."); }});
    ChatTurnJob job;
    job.session_id = plain;
    job.request_id = std::string("language-") + c.locale;
    job.documents = {note};
    TurnProgress progress;
    ASSERT_TRUE(run_chat_turn(context_, job, progress, sink_).has_value());
    EXPECT_TRUE(last_user_content(bodies().back()).starts_with(c.attachment_prompt))
        << last_user_content(bodies().back());
  }
  // Each interface language had its own instructions.
  ASSERT_EQ(usage_notes.size(), 2u);
  EXPECT_NE(usage_notes[0], usage_notes[1]);
}

// The tool for reading slides makes sense only in a session that already has a deck. The same
// question is asked before and after a deck is stored, so the stored file is the one thing that
// differs.
TEST_F(ChatTurnCorpus, TheSessionsEarlierDeckReachesTheDeckTools) {
  context_.built_tools = {
      std::make_shared<ReadingProbeTool>(tools::BuiltinToolId::read_deck_slide)};
  const std::string session = new_session(false);
  // Returns false when the number of requests is not the expected one, since a lambda that returns
  // a value cannot use the fatal assertions.
  const auto offers_deck_tool = [this](const std::string& id) {
    script({[](const json&) { return text_answer("Slide 2 covers pricing."); }});
    const std::size_t before = bodies().size();
    EXPECT_TRUE(send(id, "What is on slide two of my deck?").has_value());
    const auto sent = bodies();
    if (sent.size() != before + 1) return false;
    const auto names = offered_tool_names(sent[before]);
    return std::find(names.begin(), names.end(), "read_deck_slide") != names.end();
  };
  EXPECT_FALSE(offers_deck_tool(session));  // no deck yet

  auto deck = chat_store::new_file_attachment(
      "deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
      std::vector<std::uint8_t>{'P', 'K'});
  // The outline is what marks the file as a deck the tools can work with; the bytes are only two
  // characters and could not be opened.
  deck.deck_outline = R"({"title":"Pricing","slides":[]})";
  ASSERT_TRUE(chat_store::append_chat_message(
      *vault_, session, chat::ChatRole::assistant, chat_store::ChatMessageStatus::complete,
      "Here is your deck.", {}, {}, {}, std::vector<chat_store::FileAttachmentRecord>{deck},
      std::nullopt));
  EXPECT_TRUE(offers_deck_tool(session));
}

// Uses a probe that keeps the availability rule of the catalogue. The drawing tool is offered only
// while a usable provider for images is configured, and the check is made anew in each turn.
TEST_F(ChatTurnCorpus, GenerationToolsNeedAConfiguredGenerationProvider) {
  context_.built_tools = {std::make_shared<ReadingProbeTool>(tools::BuiltinToolId::generate_image)};
  const auto offers_painting = [this]() {
    const std::string session = new_session(false);
    script({[](const json&) { return text_answer("A cat."); }});
    const std::size_t before = bodies().size();
    EXPECT_TRUE(send(session, "Draw a picture of a cat").has_value());
    const auto sent = bodies();
    if (sent.size() != before + 1) return false;
    const auto names = offered_tool_names(sent[before]);
    return std::find(names.begin(), names.end(), "generate_image") != names.end();
  };
  EXPECT_FALSE(offers_painting());

  // Saved with the model type for images, so this row serves the drawing tool while the questions
  // still go to the chat model.
  providers::ProviderConfigInput painter;
  painter.id = "33333333-3333-4333-8333-333333333333";
  painter.name = "Painter";
  painter.provider_type = "openai_compatible";
  painter.model_name = "black-forest-labs/FLUX.2-pro";
  painter.model_type = "image";
  painter.is_active = true;
  ASSERT_TRUE(providers::save_provider_config(*vault_, painter).has_value());
  // The kind of image service is set directly in the row, after the provider has been saved.
  rag::test::exec_sql(*vault_,
                      "UPDATE provider_config SET image_provider = 'siliconflow' WHERE name = "
                      "'Painter'");
  EXPECT_TRUE(offers_painting());

  // A model it does not know is not a usable generation provider.
  rag::test::exec_sql(*vault_,
                      "UPDATE provider_config SET model_name = 'no-such-model' WHERE name = "
                      "'Painter'");
  // The same row with an unknown model name withdraws the tool again, so having a row of the right
  // type is not enough.
  EXPECT_FALSE(offers_painting());
}

// A request for slides starts an agent task instead of an answer. If the task cannot be started,
// or the job forbids it, the model answers as usual, so the user gets a reply either way.
TEST_F(ChatTurnCorpus, ADeckRequestIsHandedToAnAgentTaskOncePerMessage) {
  providers::ProviderConfigInput painter;
  painter.id = "33333333-3333-4333-8333-333333333333";
  painter.name = "Painter";
  painter.provider_type = "openai_compatible";
  painter.model_name = "black-forest-labs/FLUX.2-pro";
  painter.model_type = "image";
  painter.is_active = true;
  ASSERT_TRUE(providers::save_provider_config(*vault_, painter).has_value());
  rag::test::exec_sql(*vault_,
                      "UPDATE provider_config SET image_provider = 'siliconflow' WHERE "
                      "name = 'Painter'");
  int handoffs = 0;
  bool handoff_fails = false;
  context_.handoff = [&](std::string_view session,
                         std::string_view message) -> std::expected<std::string, ChatError> {
    // Counted before the failure is returned, so the failing case shows one attempt although no
    // task came of it.
    ++handoffs;
    if (handoff_fails) return std::unexpected(chat::chat_failure("AGENT_START_FAILED"));
    rag::test::exec_sql(*vault_,
                        "INSERT INTO agent_task(id, session_id, title, goal, status, max_steps, "
                        "plan_json, messages_json, created_at, updated_at, user_message_id) VALUES "
                        "('deck-task', '" +
                            std::string(session) +
                            "', 'T', 'G', 'queued', 5, '[]', '[]', 't', 't', '" +
                            std::string(message) + "')");
    return std::string("deck-task");
  };
  struct Case {
    const char* name;
    bool skip_routing;
    bool fails;
    bool routed;
  };
  const Case cases[] = {
      {"handed over", false, false, true},
      {"hand-off switched off for the job", true, false, false},
      {"the hand-off fails: the model answers", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The task id is the same in each case, so the row of the previous one has to go before
    // another can be inserted.
    rag::test::exec_sql(*vault_, "DELETE FROM agent_task");
    handoffs = 0;
    handoff_fails = c.fails;
    sink_.routed.clear();
    const std::string session = new_session(false);
    const std::size_t before = bodies().size();
    script({[](const json&) { return text_answer("Here is an outline."); }});
    ChatTurnJob job;
    job.session_id = session;
    job.request_id = std::string("deck-") + c.name;
    job.text = "帮我做一个PPT";
    // Lets a caller ask for a direct answer: the words still call for slides, but the hand-over is
    // not even tried.
    job.skip_routing = c.skip_routing;
    TurnProgress progress;
    ASSERT_TRUE(run_chat_turn(context_, job, progress, sink_).has_value());
    const auto stored = messages(session);
    if (c.routed) {
      EXPECT_EQ(sink_.routed, std::vector<std::string>{"deck-task"});
      EXPECT_EQ(bodies().size(), before);  // no model was asked
      ASSERT_EQ(stored.size(), 1u);        // the question alone
      // A retry of the same message is not handed over again.
      script({[](const json&) { return text_answer("Here is an outline."); }});
      // The retry names the stored question, whose id is also in the row the hand-over inserted.
      // That is how the second run can tell that this message already had its task.
      ChatTurnJob retry = job;
      retry.user_message_id = stored[0].id;
      retry.request_id += "-retry";
      ASSERT_TRUE(run_chat_turn(context_, retry, progress, sink_).has_value());
      EXPECT_EQ(handoffs, 1);
      EXPECT_EQ(bodies().size(), before + 1);
      // Now the session has the question and the answer of the retry; the question was not stored
      // again.
      EXPECT_EQ(messages(session).size(), 2u);
    } else {
      EXPECT_TRUE(sink_.routed.empty());
      EXPECT_EQ(handoffs, c.fails ? 1 : 0);
      EXPECT_EQ(bodies().size(), before + 1);
      ASSERT_EQ(stored.size(), 2u);
    }
  }
}

// The session's own setting wins over the application's default. When neither asks for thinking,
// the member is left out of the request altogether instead of being sent with some neutral value.
TEST_F(ChatTurnCorpus, TheThinkingEffortComesFromTheSessionElseTheApplication) {
  // The protocol decides how a provider is told about the effort; with this one it goes out as
  // `reasoning_effort`.
  rag::test::exec_sql(*vault_,
                      "UPDATE provider_config SET thinking_protocol = 'OpenAIEffort' "
                      "WHERE name = 'Fake'");
  struct Case {
    const char* name;
    std::optional<config::ThinkingEffort> session;
    config::ThinkingEffort application;
    std::optional<std::string> sent;  // reasoning_effort as sent; none: no member
  };
  const Case cases[] = {
      {"the application's default", std::nullopt, config::ThinkingEffort::High, "high"},
      {"the session's own", config::ThinkingEffort::Low, config::ThinkingEffort::High, "low"},
      {"none anywhere", std::nullopt, config::ThinkingEffort::Off, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.default_thinking_effort = c.application;
    chat_store::ChatSessionScope scope;
    scope.thinking_effort = c.session;
    auto session = chat_store::create_chat_session(*vault_, scope);
    ASSERT_TRUE(session.has_value());
    const std::size_t before = bodies().size();
    script({[](const json&) { return text_answer("Thought."); }});
    ASSERT_TRUE(send(session->id, "tell me about coffee brewing").has_value());
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), before + 1);
    if (c.sent) {
      EXPECT_EQ(sent[before].value("reasoning_effort", ""), *c.sent);
    } else {
      EXPECT_FALSE(sent[before].contains("reasoning_effort"));
    }
  }
}

// The two operations are mirror images: a retry needs a question without an answer, regenerating
// needs an answer. Each is first called with the wrong message, and the refusal has to leave the
// session untouched.
TEST_F(ChatTurnCorpus, RegenerateReplacesTheLastAnswerAndRetryChecksItsMessage) {
  const std::string session = new_session(false);
  script({[](const json&) { return text_answer("first answer"); }});
  ASSERT_TRUE(send(session, "tell me about coffee brewing").has_value());
  auto stored = messages(session);
  ASSERT_EQ(stored.size(), 2u);
  const std::string user_id = stored[0].id;
  const std::string old_answer = stored[1].id;
  // The summary covers up to ordinal 1, which is the answer about to be replaced. It would keep
  // the old text alive in later prompts, so it has to disappear together with that answer.
  ASSERT_TRUE(chat_store::save_session_summary(*vault_, session, "covers the answer", 1));

  // Retrying a user message that already has its answer is refused, nothing is sent.
  auto retry = retry_chat_turn(context_, {session, user_id}, sink_);
  ASSERT_FALSE(retry.has_value());
  EXPECT_EQ(retry.error().code, "CHAT_RETRY_INVALID");
  // Regenerating the user message (not an answer) is refused and deletes nothing.
  auto wrong = regenerate_chat_turn(context_, {session, user_id}, sink_);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, "CHAT_REGENERATE_INVALID");
  EXPECT_EQ(messages(session).size(), 2u);

  script({[](const json&) { return text_answer("second answer"); }});
  ASSERT_TRUE(regenerate_chat_turn(context_, {session, old_answer}, sink_).has_value());
  stored = messages(session);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, user_id);
  // The question keeps its id while the answer gets a new one, so the old answer was deleted and
  // not overwritten.
  EXPECT_NE(stored[1].id, old_answer);
  EXPECT_EQ(stored[1].content, "second answer");
  auto summary = chat_store::load_session_summary(*vault_, session);
  ASSERT_TRUE(summary.has_value());
  EXPECT_FALSE(summary->has_value());  // it covered the deleted answer
  // The retried turn answered the stored message: its text went out again, once.
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(last_user_content(sent[1]).find("tell me about coffee brewing"), std::string::npos);
}

// The drafting and remote tools with their real bodies: a new document proposed in one turn is a
// draft row of the session and nothing in the library; a remote knowledge search in the next
// turn is numbered and stored as the answer's citation.
TEST_F(ChatTurnCorpus, ToolsProposeDraftsAndCiteTheRemoteKnowledgeBase) {
  mcp_client::test::DirectConnections direct;
  // The server answers a request with one and the same passage, whatever the query, so the
  // citation checked at the end can only come from here.
  mcp_client::test::FakeMcpServer mcp([](const json& request) {
    json chunk = {
        {"id", 31}, {"articleKey", "tides"}, {"title", "潮汐手册"}, {"content", "大潮在朔望。"}};
    return mcp_client::test::tool_text(request, json{{"chunks", json::array({chunk})}});
  });
  auto keys = std::make_shared<chat::test::MapSecrets>();
  // The key is stored under a fixed prefix followed by the id of the server profile, here "kb";
  // the two have to agree for the tools to find it.
  keys->keys["mcp-rag-kb"] = "kb-key";
  config::GlobalConfig config;
  config::McpServerProfile kb{"kb", "KB", mcp.endpoint(), true, true, {}};
  config::CachedMcpToolStored search;
  search.name = "knowledge_user_search";
  // The list of tools is taken from the stored profile, so the search tool can be offered without
  // first asking the server what it has.
  kb.cached_tools = {search};
  config.mcp_rag.profiles = {kb};
  context_.mcp_tools = tools::build_mcp_remote_tools(config, keys);
  // Counted before the first turn: a proposed document must not show up in the library until
  // someone accepts it.
  const std::int64_t documents = rag::test::count(*vault_, "SELECT count(*) FROM local_document");

  const std::string session = new_session(false);
  script({[](const json&) {
            return std::vector<std::string>{
                chat::test::tool_call_event(0, "call-c", "kb_create",
                                            R"({"title":"潮汐","markdown":"# 潮汐\n正文"})"),
                chat::test::finish_event("tool_calls"), chat::test::sse_done()};
          },
          [](const json&) { return text_answer("已起草。"); }});
  ASSERT_TRUE(send(session, "新建一篇关于潮汐的文档").has_value());
  auto created = std::find_if(sink_.tool_events.begin(), sink_.tool_events.end(),
                              [](const auto& e) { return e.tool == "kb_create" && e.finished; });
  ASSERT_NE(created, sink_.tool_events.end());
  EXPECT_EQ(created->status, "ok");
  // The preview shows the title and the length of the text. "# 潮汐", a line break and "正文" make 7
  // characters, counting the hash sign, the space and the line break.
  EXPECT_EQ(created->argument_preview, "潮汐 · 7 字");
  auto drafts = chat_store::list_create_drafts(*vault_, session);
  ASSERT_TRUE(drafts.has_value());
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].title, "潮汐");
  EXPECT_EQ(rag::test::count(*vault_, "SELECT count(*) FROM local_document"), documents);
  const auto first = messages(session);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(first[1].tool_steps.size(), 1u);
  EXPECT_EQ(first[1].tool_steps[0].tool, "kb_create");

  script({[](const json&) {
            return std::vector<std::string>{
                chat::test::tool_call_event(0, "call-r", "knowledge_user_search",
                                            R"({"query":"大潮","topK":3})"),
                chat::test::finish_event("tool_calls"), chat::test::sse_done()};
          },
          [](const json&) { return text_answer("大潮在朔望 [1]。"); }});
  ASSERT_TRUE(send(session, "大潮什么时候出现？").has_value());
  ASSERT_FALSE(mcp.calls().empty());
  // The arguments arrive at the remote server just as the model wrote them.
  EXPECT_EQ(mcp.calls().back()["params"]["arguments"], json({{"query", "大潮"}, {"topK", 3}}));
  const auto second = messages(session);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[3].content, "大潮在朔望 [1]。");
  ASSERT_EQ(second[3].citations.size(), 1u);
  // The id of a remote source is its key with a prefix in front, which keeps it apart from the ids
  // of local documents.
  EXPECT_EQ(second[3].citations[0].document_id, "mcp:tides");
  EXPECT_EQ(second[3].citations[0].title, "潮汐手册");
  EXPECT_EQ(second[3].citations[0].excerpt, "大潮在朔望。");
}

// A fill request: the model looks the record up in the platform dataset, then fills the
// template's blanks from it; the result is a create draft of the session, the library unchanged.
TEST_F(ChatTurnCorpus, ADatasetLookupThenAFillDraftsTheFilledDocument) {
  // A fake platform with one dataset, "12", and one record in it, "345". The model refers to the
  // record as "12/345", the form in which the lookup lists it.
  dataset::test::FakeDatasetPlatform platform;
  platform.put_object("12", {{"id", "12"},
                             {"code", "customers"},
                             {"name", "客户档案"},
                             {"fields",
                              {{{"code", "name"}, {"name", "姓名"}, {"type", "text"}},
                               {{"code", "signed"}, {"name", "签约日期"}, {"type", "date"}}}}});
  platform.put_record("12", "345",
                      {{"id", "345"},
                       {"displayValue", "张三"},
                       {"data", {{"name", "张三"}, {"signed", "2026-03-05"}}}});
  // The template names one blank by the code of a field ("name") and the other by its display
  // name, so the fill has to accept both.
  const std::string doc = rag::test::add_document(*vault_, "租赁合同模板");
  (void)rag::test::add_version(*vault_, doc,
                               "# 租赁合同\n承租人：{{name}}\n签约日期：{{签约日期}}\n");
  const std::int64_t documents = rag::test::count(*vault_, "SELECT count(*) FROM local_document");
  for (auto& tool : tools::make_dataset_tools(
           std::make_shared<const dataset::DatasetEndpoint>(platform.endpoint()))) {
    context_.built_tools.push_back(tool);
  }
  // Besides adding the tools to the list, the turn has to be told that they exist; this flag is
  // what the intent rules look at.
  context_.dataset_tools = true;
  context_.services->chat.context_tokens = 32768;

  const auto call = [](const char* id, const char* tool, const char* arguments) {
    return [=](const json&) {
      return std::vector<std::string>{chat::test::tool_call_event(0, id, tool, arguments),
                                      chat::test::finish_event("tool_calls"),
                                      chat::test::sse_done()};
    };
  };
  // Three requests in all: look up the record, fill the template with it, write the closing
  // sentence. Both tools run within one turn and become two steps of a single answer.
  script({call("call-l", "dataset_lookup", R"({"dataset":"客户档案","keyword":"张三"})"),
          call("call-f", "fill_apply", R"({"document":"租赁合同模板","record":"12/345"})"),
          [](const json&) { return text_answer("已起草，请在下方确认。"); }});
  const std::string session = new_session(false);
  ASSERT_TRUE(send(session, "用客户档案里张三的记录填写租赁合同模板").has_value());

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> offered;
  for (const auto& t : sent[0].value("tools", json::array()))
    offered.push_back(t["function"]["name"]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "dataset_lookup"), offered.end());
  EXPECT_NE(std::find(offered.begin(), offered.end(), "fill_apply"), offered.end());
  // The record list reached the model before the fill.
  EXPECT_NE(sent[1].dump().find("12/345 | 张三"), std::string::npos);
  auto drafts = chat_store::list_create_drafts(*vault_, session);
  ASSERT_TRUE(drafts.has_value());
  ASSERT_EQ(drafts->size(), 1u);
  // The title of the draft joins the title of the template and the display value of the record, so
  // several fills of one template can be told apart.
  EXPECT_EQ((*drafts)[0].title, "租赁合同模板 - 张三");
  auto draft = chat_store::load_create_draft(*vault_, session, (*drafts)[0].id);
  ASSERT_TRUE(draft && *draft);
  // Both blanks are filled and the rest of the text is unchanged. The stored date 2026-03-05 is
  // written out in Chinese form, without the leading zeros.
  EXPECT_EQ((*draft)->markdown, "# 租赁合同\n承租人：张三\n签约日期：2026年3月5日\n");
  EXPECT_EQ(rag::test::count(*vault_, "SELECT count(*) FROM local_document"), documents);
  const auto stored = messages(session);
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_EQ(stored[1].tool_steps.size(), 2u);
  EXPECT_EQ(stored[1].tool_steps[0].tool, "dataset_lookup");
  EXPECT_EQ(stored[1].tool_steps[1].tool, "fill_apply");
  EXPECT_EQ(stored[1].content, "已起草，请在下方确认。");
}

// In solve mode the model submits its answers; the accepted ones are stored with the answer, a
// refused submission (a reference to nothing the turn numbered) stores nothing.
TEST_F(ChatTurnCorpus, SubmittedSolutionsAreStoredWithTheAnswer) {
  // The session is not grounded and the question has no attachment; the wording together with the
  // option lines puts the turn into solve mode, where the submitting tool is available.
  const std::string session = new_session(false);
  const auto submit = [](const char* arguments) {
    return [arguments](const json&) {
      return std::vector<std::string>{
          chat::test::tool_call_event(0, "call-s", "submit_solution", arguments),
          chat::test::finish_event("tool_calls"), chat::test::sse_done()};
    };
  };
  // The first submission cites a reference "7" although nothing was numbered in this turn, so it
  // is refused and the model tries again. The second has blanks around question and answer to show
  // that they are trimmed before storing.
  script(
      {submit(
           R"({"items":[{"number":1,"question":"选哪个？","answer":"A","source":"kb","refs":["7"]}]})"),
       submit(
           R"({"items":[{"number":1,"question":" 选哪个？ ","options":[{"key":"A","text":"火星"},{"key":"B","text":"木星"}],"answer":" B ","source":"model"}]})"),
       [](const json&) { return text_answer("选 B。"); }});
  ASSERT_TRUE(send(session, "这道题选哪个？\nA. 火星\nB. 木星").has_value());
  std::vector<std::string> statuses;
  for (const auto& e : sink_.tool_events) {
    if (e.tool == "submit_solution" && e.finished) statuses.push_back(e.status);
  }
  // The refused attempt appears as a failed call and does not end the turn.
  EXPECT_EQ(statuses, (std::vector<std::string>{"failed", "ok"}));
  const auto stored = messages(session);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "选 B。");
  // One solution and not two: nothing of the refused submission was kept, although both had the
  // same number.
  ASSERT_EQ(stored[1].solutions.size(), 1u);
  const chat_store::ChatSolution& solution = stored[1].solutions[0];
  EXPECT_EQ(solution.number, 1u);
  EXPECT_EQ(solution.question, "选哪个？");
  EXPECT_EQ(solution.answer, "B");
  EXPECT_EQ(solution.source, chat_store::SolutionSource::model);
  ASSERT_EQ(solution.options.size(), 2u);
  EXPECT_EQ(solution.options[1].text, "木星");
}

// The session's web search mode decides the web tools of a turn. Switched off, no search, page
// fetch or crawl plan is offered even with every web tool built and nothing is searched.
// Automatic (the decision leaves the web to the model): the search is offered, the pages it found
// may be fetched in the next round and a crawl may be planned. Switched on: the turn searches
// first and a crawl may be planned.
TEST_F(ChatTurnCorpus, WebSearchSwitchedOffWithholdsTheWebAndCrawlTools) {
  // Every web tool is built here, so whatever is missing from a request was withheld by the mode
  // of the session and not by a gap in the configuration.
  dataset::test::FakeDatasetPlatform platform;
  context_.built_tools.push_back(std::make_shared<tools::WebFetchTool>(
      std::make_shared<const web_search::PageFetcher>(config::WebSearchConfig{})));
  for (auto& tool : tools::make_crawler_tools(
           std::make_shared<const dataset::DatasetEndpoint>(platform.endpoint()), 5,
           [](std::string_view) -> std::expected<void, crawler::CrawlerError> { return {}; })) {
    context_.built_tools.push_back(tool);
  }
  context_.crawler_tools = true;
  context_.services->chat.context_tokens = 32768;
  auto engine = std::make_shared<ScriptedDecision>();
  // A doubtful no (0.5) leaves the choice to the model, which is what makes the automatic case
  // offer the search tool.
  engine->engine = chat::DecisionEngineKind::zaz;
  engine->web = chat::DecisionVerdict{false, 0.5f};
  context_.decision = engine;
  using Mode = config::WebSearchMode;
  struct Case {
    Mode mode;
    bool model_searches;                   // the model calls web_search in the first round
    std::vector<std::string> first_round;  // web and crawl tools offered, in this order
    std::vector<std::string> second_round;
    int searches;
  };
  // In the automatic case the page tool joins in the second round, because only then are there
  // found pages to fetch. With the mode switched on the search tool is absent: the turn has
  // already searched by itself.
  const Case cases[] = {
      {Mode::Off, false, {}, {}, 0},
      {Mode::Auto,
       true,
       {"web_search", "crawler_plan"},
       {"web_search", "web_fetch", "crawler_plan"},
       1},
      {Mode::On, false, {"crawler_plan"}, {}, 1},
  };
  const auto web_tools_of = [](const json& body) {
    std::vector<std::string> out;
    for (const auto& n : offered_tool_names(body)) {
      if (n == "web_search" || n == "web_fetch" || n == "crawler_plan") out.push_back(n);
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(config::web_search_mode_word(c.mode)));
    auto service = std::make_shared<FixedWebSearch>(std::nullopt);
    context_.web_search = service;
    // The tool of the previous case holds the previous service. It has to be removed before the
    // new one is added, or the searches would be counted on the wrong object.
    std::erase_if(context_.built_tools,
                  [](const tools::ToolHandle& t) { return t->spec().name == "web_search"; });
    context_.built_tools.push_back(std::make_shared<tools::WebSearchTool>(service));
    chat_store::ChatSessionScope scope;
    scope.web_search_mode = c.mode;
    auto session = chat_store::create_chat_session(*vault_, scope);
    ASSERT_TRUE(session.has_value());
    const std::size_t before = bodies().size();
    std::vector<ScriptedAnswer> answers;
    if (c.model_searches) {
      answers.push_back([](const json&) {
        return std::vector<std::string>{
            chat::test::tool_call_event(0, "call-w", "web_search", R"({"query":"pour-over"})"),
            chat::test::finish_event("tool_calls"), chat::test::sse_done()};
      });
    }
    answers.push_back([](const json&) { return text_answer("Bloom first."); });
    script(answers);
    ASSERT_TRUE(send(session->id, "How should I brew pour-over coffee at home?").has_value());
    const auto sent = bodies();
    // One request per scripted answer: two when the model searches, otherwise one.
    ASSERT_EQ(sent.size(), before + answers.size());
    EXPECT_EQ(web_tools_of(sent[before]), c.first_round);
    if (c.model_searches) EXPECT_EQ(web_tools_of(sent[before + 1]), c.second_round);
    // The crawl tool that needs no web stays on offer either way.
    const auto offered = offered_tool_names(sent[before]);
    EXPECT_NE(std::find(offered.begin(), offered.end(), "crawler_status"), offered.end());
    // Both ways of searching count on this service, whether the turn starts the search or the
    // model calls the tool.
    EXPECT_EQ(service->calls.load(), c.searches);
  }
}

// A solving turn of a session with web search off tells the model, with each accepted answer,
// that nothing was checked online; with web search on it does not.
TEST_F(ChatTurnCorpus, SolvingWithWebSearchOffNotesTheAnswersWereNotCheckedOnline) {
  const auto submit = [](const json&) {
    return std::vector<std::string>{
        chat::test::tool_call_event(
            0, "call-s", "submit_solution",
            R"({"items":[{"number":1,"question":"选哪个？","answer":"B","source":"model"}]})"),
        chat::test::finish_event("tool_calls"), chat::test::sse_done()};
  };
  struct Case {
    config::WebSearchMode mode;
    bool noted;
  };
  // Both modes run the same exercise with the same submission, so the remark in the tool result
  // can depend only on the mode.
  for (const Case c :
       {Case{config::WebSearchMode::On, false}, Case{config::WebSearchMode::Off, true}}) {
    SCOPED_TRACE(std::string(config::web_search_mode_word(c.mode)));
    chat_store::ChatSessionScope scope;
    scope.web_search_mode = c.mode;
    auto session = chat_store::create_chat_session(*vault_, scope);
    ASSERT_TRUE(session.has_value());
    const std::size_t before = bodies().size();
    script({submit, [](const json&) { return text_answer("选 B。"); }});
    ASSERT_TRUE(send(session->id, "这道题选哪个？\nA. 火星\nB. 木星").has_value());
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), before + 2);
    // The second request carries the tool results back to the model.
    std::string asked;
    for (const auto& m : sent[before + 1]["messages"]) {
      if (m["content"].is_string()) asked += m["content"].get<std::string>();
    }
    // Asserted before the remark is looked for: without an accepted answer in the request, a
    // missing remark would prove nothing.
    ASSERT_NE(asked.find("[submit_solution] 已记录第 1 题"), std::string::npos) << asked;
    EXPECT_EQ(asked.find("本次会话的联网模式已关闭") != std::string::npos, c.noted) << asked;
    const auto stored = messages(session->id);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].solutions.size(), 1u);
  }
}

// While the model answers, the vault counts the running turn (the indexing runner steps aside and
// the performance measurements wait); every way out lowers the count again.
TEST_F(ChatTurnCorpus, TheVaultCountsATurnWhileItRuns) {
  const std::string session = new_session(false);
  // Filled by the scripted answers, that is, at the moment the turn is waiting for the model, and
  // read after both turns have ended.
  std::vector<std::uint32_t> while_answering;
  // Wraps a list of events in a scripted answer that first notes the count of running turns. The
  // events are captured by value, because the list passed in is gone by the time the request
  // arrives.
  const auto counted = [&](std::vector<std::string> events) {
    return [&, events](const json&) {
      while_answering.push_back(state_->chat_turns_active.load());
      return events;
    };
  };
  script({counted({chat::test::content_event("Brew at 93 degrees.")})});
  ASSERT_TRUE(send(session, "tell me about coffee brewing").has_value());
  // A stream that breaks off with an error, so the second turn ends on the failure path. The count
  // still has to return to 0, or the indexing would keep stepping aside.
  script({counted({chat::test::content_event("partial "),
                   chat::test::sse_event({{"error", {{"message", "boom"}}}})})});
  ASSERT_FALSE(send(session, "and about tea?").has_value());
  EXPECT_EQ(while_answering, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(state_->chat_turns_active.load(), 0u);
}

// The text already shown to the user is not thrown away: it is stored with the status failed, and
// the error is both returned and reported once.
TEST_F(ChatTurnCorpus, AFailedTurnKeepsItsPartialAnswerAsFailed) {
  const std::string session = new_session(false);
  script({[](const json&) {
    return std::vector<std::string>{chat::test::content_event("partial "),
                                    chat::test::sse_event({{"error", {{"message", "boom"}}}})};
  }});
  auto r = send(session, "tell me about coffee brewing");
  ASSERT_FALSE(r.has_value());
  const auto stored = messages(session);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].status, chat_store::ChatMessageStatus::failed);
  EXPECT_EQ(stored[1].content, "partial ");
  ASSERT_EQ(sink_.errors.size(), 1u);
  EXPECT_EQ(sink_.errors[0].code, r.error().code);
}

// Runs the turn in a child process and kills it while the model is being asked, when nothing can
// clean up any more. What is on disk then has to form a readable session without a half-written
// answer.
TEST_F(ChatTurnCorpus, ATurnKilledWhileTheModelAnswersLeavesTheSessionReadable) {
  struct Case {
    const char* name;
    bool delivery;
  };
  const Case cases[] = {{"a sent question", false}, {"an agent delivery", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = new_session(false);
    // A delivery has a message waiting to be filled. It is created before the turn stores the
    // question, which is why it comes first in the expected list.
    std::optional<std::string> holder;
    if (c.delivery) {
      auto created = chat_store::create_generating_message(*vault_, session);
      ASSERT_TRUE(created.has_value());
      holder = *created;
    }
    // The model request arrives, then the turn's process dies before any answer.
    auto arrived = std::make_shared<std::promise<void>>();
    // Shared ownership is needed because a scripted answer is copied, which a bare promise does
    // not allow; a shared future can be copied and waited for repeatedly.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    // The handler runs in the parent, whose server the child reaches over the local connection. It
    // reports that the request has come and then holds the answer back until the child is gone.
    script({[arrived, released](const json&) {
      arrived->set_value();
      released.wait_for(lorvex::testing::kWaitLimit);  // released by the test
      return text_answer("too late");
    }});
    // The child gets only the thread that called `fork`; the server's threads stay with the parent
    // and go on answering.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A connection of its own: an SQLite connection never crosses a fork.
      ChatServiceContext own;
      own.vault = rag::test::open_vault_at(dir_.path() / "corpus.vault");
      own.services = context_.services;
      own.prompts = context_.prompts;
      ChatTurnJob job;
      job.session_id = session;
      job.request_id = "killed";
      job.text = "tell me about coffee brewing";
      if (holder) {
        job.delivery_item_id = "no-item";
        job.delivery_message_id = holder;
      }
      TurnProgress progress;
      // A sink of its own, since whatever the child records stays in its copy of the memory and is
      // lost with it.
      RecordingTurnSink sink;
      // The child is left through `_exit`, which runs neither destructors nor exit handlers, so it
      // cannot remove the temporary directory the parent still uses.
      if (own.vault) (void)run_chat_turn(own, job, progress, sink);
      ::_exit(0);
    }
    // Waiting with a limit turns a turn that never gets as far as the model into a failed check
    // instead of a hanging test.
    const bool asked =
        arrived->get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Done only after the child has been collected, so the late answer cannot reach it, and before
    // the assertion, so the handler is not left waiting if the check fails.
    release->set_value();
    ASSERT_TRUE(asked) << "the turn never reached the model";
    // True only if a signal ended the process. It rules out that the child finished on its own
    // before it was killed.
    EXPECT_TRUE(WIFSIGNALED(status));

    // Another connection reads the whole session: the question stored, no half answer.
    auto reopened = rag::test::open_vault_at(dir_.path() / "corpus.vault");
    ASSERT_NE(reopened, nullptr);
    auto stored = chat_store::list_session_messages(*reopened, session);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    // Status and text are joined per message, so one comparison covers their number, order and
    // content.
    std::vector<std::string> shape;
    for (const auto& m : *stored) {
      shape.push_back(std::string(chat_store::chat_status_text(m.status)) + ":" + m.content);
    }
    const std::vector<std::string> expected =
        c.delivery
            ? std::vector<std::string>{"generating:", "complete:tell me about coffee brewing"}
            : std::vector<std::string>{"complete:tell me about coffee brewing"};
    EXPECT_EQ(shape, expected);
    // SQLite's own check of the database file, which reports "ok" when it finds no damage after
    // the sudden end.
    EXPECT_EQ(rag::test::text(*reopened, "PRAGMA quick_check"), "ok");
  }
}

// The same grounded question without a remote provider: the local llama.cpp engine answers with
// the tiny random-weight GGUF model, and the stored shape is the remote turn's.
class ChatTurnLocalEngine : public ChatTurnCorpus {
 protected:
  void SetUp() override {
    // Set before the base class runs, as that is where the provider row would be written.
    no_remote_provider_ = true;
    ChatTurnCorpus::SetUp();
    // A skip or a fatal failure in the base function returns only from that function. Without this
    // check the rest would go on with a vault or an engine that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    const char* lib = std::getenv("LORVEX_LLAMA_LIB_DIR");
    if (lib == nullptr || !fs::is_directory(lib)) GTEST_SKIP() << "no llama.cpp libraries";
    const fs::path gguf = dir_.path() / "tiny.gguf";
    if (!llama::test::build_tiny_model(gguf)) GTEST_SKIP() << "gguf-py or numpy is missing";
    // The model file is installed as if it were a downloaded pack. The environment variables this
    // needs are kept in a member, so they last until the test is over.
    spec_ = llama::test::install_chat_pack(dir_.path() / "pack", lorvex::testing::read_file(gguf),
                                           pack_env_);
    ASSERT_NE(spec_, nullptr);
    llama::LocalEngineSettings settings;
    settings.llama_selected = true;
    settings.threads = 2;
    // The engine and the chat settings are given the same window of 8192 tokens, so the prompt is
    // not planned larger than what the engine can take.
    settings.context_size = 8192;
    context_.services->local_engine =
        std::make_shared<chat::LlamaLocalGenerator>(llama::LocalEngineSlot::create(), settings);
    context_.services->chat.context_tokens = 8192;
    context_.services->chat.max_output_tokens = 16;
  }
  // Declared before the handle of the installed pack, so the variables are restored only after
  // that handle has been released.
  lorvex::testing::ScopedEnvs pack_env_;
  catalog::ChatModelSpecHandle spec_;
};

TEST_F(ChatTurnLocalEngine, AGroundedQuestionIsAnsweredAndStoredLikeARemoteTurn) {
  const std::string session = new_session(true);
  ASSERT_TRUE(send(session, "How often must employees reset their password?").has_value())
      << (sink_.errors.empty() ? "" : sink_.errors[0].code);
  // The fake server would record any request to it, so the empty list shows that the answer came
  // from the local engine.
  EXPECT_TRUE(bodies().empty());  // nothing went to a remote server
  const auto stored = messages(session);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].role, chat::ChatRole::assistant);
  // A random-weight model writes random text; the stored record has the remote turn's shape.
  EXPECT_TRUE(stored[1].status == chat_store::ChatMessageStatus::complete);
  ASSERT_TRUE(stored[1].usage.has_value());
  // The token count has to be a real one from the engine; the scripted figure of 100 plays no part
  // here.
  EXPECT_GT(stored[1].usage->prompt_tokens, 0u);
  EXPECT_LE(stored[1].usage->completion_tokens, 128u);
  EXPECT_GE(stored[1].usage->snippet_count.value_or(0), 1u);
  ASSERT_EQ(sink_.done.size(), 1u);
  EXPECT_EQ(sink_.done[0].message_id, stored[1].id);
  // The text of this model is not predictable, so the citations are judged by whether the expected
  // document is among them and not by their number.
  bool cites_policy = false;
  for (const auto& c : stored[1].citations) cites_policy |= c.title == "Password policy";
  // Random text may cite a marker by chance; without one every source is kept.
  if (stored[1].content.find('[') == std::string::npos) EXPECT_TRUE(cites_policy);
}

}  // namespace
}  // namespace lorvex::chat_turn
