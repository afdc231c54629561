// Compaction and context preview through the desktop dispatcher, against a fake
// OpenAI-compatible server on 127.0.0.1 where a model is called.
#include "gui/chat/commands/context_commands.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/rag/budget.h"
#include "gui/testing/chat_commands_fixture.h"
#include "infra/chat/turn/turn_runner.h"
#include "infra/i18n/message_keys.h"
#include "infra/testing/chat_model_fixture.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using chat_test::json;

// A fake model that answers every request with a fixed text (or fails with HTTP 500 while
// `failing` is set) and keeps the bodies it received.
class FakeModelServer {
 public:
  // The request body is recorded before the reply is chosen, so requests answered with HTTP 500
  // also show up in bodies(). The inner block ends the lock there, so nothing is written to the
  // client while mutex_ is held.
  FakeModelServer()
      : server_([this](const lorvex::testing::RecordedRequest& r,
                       lorvex::testing::HttpResponseWriter& w) {
          {
            std::lock_guard lock(mutex_);
            // With exceptions turned off, a malformed body is kept as a discarded JSON value
            // instead of throwing inside the server's handler.
            bodies_.push_back(json::parse(r.body, nullptr, false));
          }
          // Read anew for each request, so a test can switch between failure and success without
          // building another server.
          if (failing.load()) {
            w.send_head(500, {{"Content-Type", "application/json"}}, std::nullopt, false);
            w.write(R"({"error":{"message":"down"}})");
            w.finish();
            return;
          }
          chat::test::sse_reply({chat::test::content_event(reply), chat::test::sse_done()})(r, w);
        }) {}
  std::string url() { return server_.url("/v1/chat/completions"); }
  // Returns a copy made under the lock, so a test can walk through it while a later request
  // appends to bodies_.
  std::vector<json> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::atomic<bool> failing{false};
  // The handler reads this without the lock, which holds as long as tests only compare against it
  // and do not assign it while a request may be running.
  std::string reply = "Summary: the user asked about parking three times.";

 private:
  std::mutex mutex_;
  std::vector<json> bodies_;
  // Keep this member last. Members are built in declaration order and destroyed in reverse, so the
  // mutex, the recorded bodies, the flag and the reply exist before the server can call the
  // handler, and outlive it.
  lorvex::testing::HttpServer server_;
};

// Adds to the command fixture a fake model and helpers that build sessions of a known shape. The
// model is reached only when a test activates a provider with its URL; without that, the commands
// take the local model's path.
class ContextCommands : public ChatCommandTest {
 protected:
  // A non-grounded session with `pairs` questions and answers, then one more question.
  std::string session_with_pairs(int pairs) {
    chat_store::ChatSessionScope scope;
    scope.grounded_only = false;
    const std::string id = new_session(scope);
    // Ordinals start at 0, so question i sits at 2i, its answer at 2i + 1 and the closing question
    // at 2 × pairs. With three pairs the answers end at ordinal 5 and the open question is 6.
    for (int i = 0; i < pairs; ++i) {
      append(id, chat::ChatRole::user, "Question number " + std::to_string(i));
      append(id, chat::ChatRole::assistant, "Answer number " + std::to_string(i));
    }
    append(id, chat::ChatRole::user, "The last question");
    return id;
  }
  // A failed read and a missing summary both return nullopt, but the failed read also records a
  // test failure, so a check that nothing was stored cannot pass because of a storage error.
  std::optional<chat_store::SessionSummary> stored_summary(const std::string& id) {
    auto s = chat_store::load_session_summary(*vault, id);
    EXPECT_TRUE(s.has_value());
    return s ? *s : std::nullopt;
  }
  json preview(const std::string& id, std::string_view draft) {
    auto r = call("chat_context_preview", {{"sessionId", id}, {"draft", draft}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  static std::uint64_t part_tokens(const json& p, std::string_view id) {
    for (const auto& part : p["parts"]) {
      if (part["id"] == id) return part["tokens"].get<std::uint64_t>();
    }
    // Without this failure a missing part would look like a part of 0 tokens, and the checks that
    // expect 0 would pass.
    ADD_FAILURE() << "no part " << id;
    return 0;
  }

  FakeModelServer model;
};

TEST_F(ContextCommands, CompactionFoldsEverythingBeforeTheLastQuestionUnderAReservation) {
  widen_chat_window();
  chat_test::activate_fake_provider(*vault, model.url());
  // No scheduler is installed yet. The active provider skips the local model checks, and the
  // scheduler is looked up before the session is read, so the session id need not exist.
  EXPECT_TRUE(
      call("chat_compact_session", {{"sessionId", "any"}}).rejected_with("SCHEDULER_NOT_READY"));
  auto scheduler = chat_test::install_fake_chat_scheduler(driver.state());

  // Nothing before the only question: nothing folded, nothing stored, the session free again.
  const std::string single = session_with_pairs(0);
  auto r = call("chat_compact_session", {{"sessionId", single}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, json({{"compacted", false}}));
  EXPECT_FALSE(stored_summary(single).has_value());
  EXPECT_TRUE(scheduler->busy.empty());

  // Three pairs and a fourth question: the six messages before it are folded.
  const std::string id = session_with_pairs(3);
  r = call("chat_compact_session", {{"sessionId", id}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The three pairs hold ordinals 0 to 5 and the open question is 6, so the summary covers up to
  // 5.
  EXPECT_EQ(r.value, json({{"compacted", true}, {"coveredOrdinal", 5}}));
  auto summary = stored_summary(id);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->covered_ordinal, 5);
  EXPECT_EQ(summary->summary, model.reply);
  const auto bodies = model.bodies();
  ASSERT_FALSE(bodies.empty());
  // "Answer number 2" is the last message that gets folded, at ordinal 5. Finding it while the
  // open question is absent pins both sides of the boundary.
  EXPECT_NE(bodies.back().dump().find("Answer number 2"), std::string::npos);
  EXPECT_EQ(bodies.back().dump().find("The last question"), std::string::npos);
  EXPECT_EQ(scheduler->calls.back(), "release " + id);
  EXPECT_TRUE(scheduler->busy.empty());

  // Again without new messages: only the last question follows the summary.
  r = call("chat_compact_session", {{"sessionId", id}});
  ASSERT_TRUE(r.ok);
  // The stored summary covers ordinal 5, so only question 6 is left and nothing precedes it. The
  // command succeeds with false and must leave the earlier summary as it was.
  EXPECT_EQ(r.value, json({{"compacted", false}}));
  EXPECT_EQ(stored_summary(id)->summary, model.reply);
}

TEST_F(ContextCommands, ALongHistoryIsFoldedInBatchesThatFitTheWindow) {
  auto c = saved_config();
  c.chat.context_tokens = 4000;
  c.chat.max_output_tokens = 500;
  save_config(c);
  // The chat services bundle carries its own config, so it is rebuilt for the new limits to reach
  // the commands.
  rebuild_chat_services(service_handles(driver.state()), c);
  chat_test::activate_fake_provider(*vault, model.url());
  chat_test::install_fake_chat_scheduler(driver.state());
  chat_store::ChatSessionScope scope;
  scope.grounded_only = false;
  const std::string id = new_session(scope);
  // Each message is a little over 800 characters, about 203 tokens at four characters each.
  // Sixteen of them take about 3250 of the 3500 tokens that remain when 500 of the 4000 are kept
  // for output, before any summarising instructions are added.
  const std::string filler(800, 'x');  // about 200 estimated tokens per message
  for (int i = 0; i < 8; ++i) {
    append(id, chat::ChatRole::user, "question " + std::to_string(i) + " " + filler);
    append(id, chat::ChatRole::assistant, "answer " + std::to_string(i) + " " + filler);
  }
  append(id, chat::ChatRole::user, "the open question");

  auto r = call("chat_compact_session", {{"sessionId", id}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Eight pairs fill ordinals 0 to 15. Reaching 15 shows that the batches together cover the whole
  // history, not just the first one.
  EXPECT_EQ(r.value, json({{"compacted", true}, {"coveredOrdinal", 15}}));
  const auto bodies = model.bodies();
  ASSERT_GT(bodies.size(), 1u) << "the history should not fit one summarising request";
  for (const auto& body : bodies) {
    std::uint64_t prompt = 0;
    for (const auto& m : body["messages"]) {
      if (m["content"].is_string()) prompt += rag::estimate_tokens(m["content"].get<std::string>());
    }
    // Each request, not only their average, must leave room for the reply: its prompt may take at
    // most 4000 - 500 = 3500 estimated tokens.
    EXPECT_LE(prompt + c.chat.max_output_tokens, c.chat.context_tokens) << body.dump().size();
  }
}

TEST_F(ContextCommands, CompactionErrorsLeaveNoReservationAndNoSummary) {
  chat_test::activate_fake_provider(*vault, model.url());
  auto scheduler = chat_test::install_fake_chat_scheduler(driver.state());
  const std::string id = session_with_pairs(2);

  // A running turn holds the session: refused, its entry untouched.
  scheduler->busy.insert(id);
  auto r = call("chat_compact_session", {{"sessionId", id}});
  ASSERT_TRUE(r.rejected_with("CHAT_SESSION_BUSY")) << r.value.dump();
  EXPECT_EQ(r.value["retryable"], false);
  EXPECT_EQ(r.value["message"], "This chat is generating an answer or compacting its context");
  // The refused command never owned this reservation, so it must not release it on its way out.
  EXPECT_TRUE(scheduler->busy.contains(id));
  scheduler->busy.clear();

  // The model fails: retryable, nothing stored, and the session can be used right afterwards.
  model.failing = true;
  r = call("chat_compact_session", {{"sessionId", id}});
  ASSERT_TRUE(r.rejected_with("CHAT_COMPACTION_FAILED")) << r.value.dump();
  EXPECT_EQ(r.value["retryable"], true);
  EXPECT_EQ(r.value["message"], "Compacting the context failed; the conversation was not changed");
  EXPECT_FALSE(stored_summary(id).has_value());
  EXPECT_TRUE(scheduler->busy.empty());
  // Reserving directly proves that the session is free again after the failure. The probe must be
  // handed back, or the later checks for an empty busy set would fail.
  EXPECT_TRUE(scheduler->reserve_chat_session(id));
  scheduler->release_chat_session_reservation(id);
  model.failing = false;

  // With a remote provider active, the command reserves the id before anything looks the session
  // up. The error therefore comes from the compaction itself, and the reservation must still be
  // released.
  r = call("chat_compact_session", {{"sessionId", "no-such-session"}});
  EXPECT_TRUE(r.rejected_with("CHAT_SESSION_NOT_FOUND")) << r.value.dump();
  EXPECT_TRUE(scheduler->busy.empty());

  // No remote provider and no local model: refused before any reservation.
  exec("UPDATE provider_config SET is_active = 0");
  const auto calls_before = scheduler->calls.size();
  r = call("chat_compact_session", {{"sessionId", id}});
  EXPECT_TRUE(r.rejected_with("CHAT_LOCAL_MODEL_NOT_READY")) << r.value.dump();
  // An unchanged call log shows that the scheduler was not asked to reserve or release anything.
  EXPECT_EQ(scheduler->calls.size(), calls_before);
}

TEST_F(ContextCommands, PreviewOfANewSessionCountsOnlyTheFixedPartsAndTheDraft) {
  const std::string id = session_with_pairs(0);
  // The helper always appends a closing question, so it is removed here to leave a session without
  // messages.
  exec("DELETE FROM chat_message WHERE session_id = ?1", id);
  // No provider: the local window is given even without a ready local model.
  json p = preview(id, "");
  EXPECT_GT(p["windowTokens"].get<std::uint64_t>(), 0u);
  ASSERT_EQ(p["parts"].size(), 5u);
  // The order of the parts is checked because these tests also pick parts by position, such as 2
  // for the summary and 3 for the history.
  const char* ids[] = {"system", "tools", "summary", "history", "draft"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(p["parts"][i]["id"], ids[i]);
  EXPECT_EQ(p["usedTokens"], part_tokens(p, "system") + part_tokens(p, "tools"));
  EXPECT_EQ(p["parts"][2], json({{"id", "summary"}, {"tokens", 0}, {"present", false}}));
  EXPECT_EQ(p["parts"][3], json({{"id", "history"}, {"tokens", 0}, {"messages", 0}}));
  EXPECT_EQ(part_tokens(p, "draft"), 0u);
  EXPECT_EQ(p["compactable"], false);
  EXPECT_EQ(p["foldableCompleteMessages"], 0);

  struct Draft {
    std::string text;
    std::uint64_t tokens;
  };
  // Eight letters count 2 and nine count 3, so a started group of four counts in full. Two spaces
  // count 1, which shows that the draft is not trimmed before it is estimated.
  for (const Draft& d :
       {Draft{"abcdefgh", 2}, Draft{"abcdefghi", 3}, Draft{"知识库", 3}, Draft{"  ", 1}}) {
    EXPECT_EQ(part_tokens(preview(id, d.text), "draft"), d.tokens) << d.text;
  }
  EXPECT_TRUE(call("chat_context_preview", {{"sessionId", "nope"}, {"draft", ""}})
                  .rejected_with("CHAT_SESSION_NOT_FOUND"));
}

TEST_F(ContextCommands, PreviewSplitsRecentHistoryFromWhatACompactionWouldFold) {
  auto c = saved_config();
  // The preview keeps two messages per history turn, so one turn gives a limit of 2.
  c.chat.history_turns = 1;
  save_config(c);
  rebuild_chat_services(service_handles(driver.state()), c);
  const std::string id = session_with_pairs(3);  // 7 messages: 2 recent, 5 older

  json p = preview(id, "draft");
  EXPECT_EQ(p["parts"][3]["messages"], 2);
  // The window is cut by message count and not by pair, so it starts with the answer at ordinal 5
  // and leaves that answer's question among the older messages.
  EXPECT_EQ(part_tokens(p, "history"),
            rag::estimate_tokens("Answer number 2") + rag::estimate_tokens("The last question"));
  // Foldable messages are counted over older and recent ones together. The last user entry has
  // index 6 of 7, so six come before it, including the answer that the history part also counts.
  EXPECT_EQ(p["foldableCompleteMessages"], 6);
  EXPECT_EQ(p["compactable"], true);

  // A summary covering the first four messages; only white space counts as none.
  ASSERT_TRUE(chat_store::save_session_summary(*vault, id, " \n ", 3).has_value());
  p = preview(id, "");
  EXPECT_EQ(p["parts"][2]["present"], false);
  EXPECT_EQ(p["foldableCompleteMessages"], 2);
  ASSERT_TRUE(chat_store::save_session_summary(*vault, id, "  earlier facts ", 3).has_value());
  p = preview(id, "");
  EXPECT_EQ(p["parts"][2]["present"], true);
  // The estimate covers the milestone header and a line break as well as the trimmed text, so it
  // must exceed the text alone.
  EXPECT_GT(part_tokens(p, "summary"), rag::estimate_tokens("earlier facts"));

  // A history limit of 0 reads no messages at all.
  c.chat.history_turns = 0;
  save_config(c);
  rebuild_chat_services(service_handles(driver.state()), c);
  p = preview(id, "");
  EXPECT_EQ(p["parts"][3]["messages"], 0);
  // Messages after the summary still exist in the store, but with a limit of 0 they are not read,
  // so none count as foldable.
  EXPECT_EQ(p["foldableCompleteMessages"], 0);
}

TEST_F(ContextCommands, PreviewFiguresAgreeWithWhatTheTurnSends) {
  widen_chat_window();
  chat_test::activate_fake_provider(*vault, model.url());
  const std::string id = session_with_pairs(2);
  // The session now ends with an answer, so the draft takes the place of the next question in both
  // the preview and the turn.
  exec("DELETE FROM chat_message WHERE session_id = ?1 AND ordinal = 4", id);  // no open question
  const std::string draft = "What did we settle on?";
  // Taken before the turn runs, so both start from the same stored history.
  const json p = preview(id, draft);

  auto bundle = driver.state().runtime->current_chat_services();
  ASSERT_NE(bundle, nullptr);
  auto context = chat_turn_context(*bundle, vault);
  chat_turn::ChatTurnJob job;
  job.session_id = id;
  job.request_id = "preview-check";
  job.text = draft;
  // The turn needs a sink, but its events are of no interest here: the comparison uses the request
  // body that the fake server recorded.
  struct QuietSink final : chat_turn::ChatTurnSink {
    void emit_chat_token(std::string_view) override {}
    void emit_chat_thinking(std::string_view) override {}
    void emit_chat_retrieval(const chat_routing::RetrievalReport&) override {}
    void emit_chat_tool(const chat_routing::ToolStepEvent&) override {}
    void report_user_message(std::string_view) override {}
    void emit_chat_done(const chat_turn::ChatDoneRecord&) override {}
    void emit_chat_error(const chat::ChatError&, std::string_view) override {}
  } sink;
  ASSERT_TRUE(chat_turn::run_turn_and_report(*context, job, sink).has_value());
  const auto bodies = model.bodies();
  ASSERT_FALSE(bodies.empty());
  const json& sent = bodies.back();
  const json& messages = sent["messages"];
  // Also keeps the unsigned messages.size() - 2 below from wrapping around.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(part_tokens(p, "system"),
            rag::estimate_tokens(messages[0]["content"].get<std::string>()));
  // A request without tools has no such key, and the preview must then report 0 for that part.
  const std::uint64_t tools =
      sent.contains("tools") ? rag::estimate_tokens(sent["tools"].dump()) : 0;
  EXPECT_EQ(part_tokens(p, "tools"), tools);
  std::uint64_t history = 0;
  // Skips the system message at the front and the draft at the end; what lies between is the
  // history.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    history += rag::estimate_tokens(messages[i]["content"].get<std::string>());
  }
  EXPECT_EQ(part_tokens(p, "history"), history);
  EXPECT_EQ(p["parts"][3]["messages"], messages.size() - 2);
  EXPECT_EQ(p["windowTokens"], bundle->config.chat.context_tokens);
  EXPECT_EQ(p["reservedOutputTokens"], bundle->config.chat.max_output_tokens);
}

TEST(ContextPercent, RoundsHalvesUpAndCapsAtTheWindow) {
  struct Case {
    std::uint64_t used, window, percent;
  };
  // 1 of 200 gives (100 + 100) / 200 = 1, while 1 of 201 gives 200 / 201 = 0. A window of 0 counts
  // as 1, so 5 used gives 500, capped at 100, and 0 used stays 0. 900 of 800 would give 113 and is
  // capped too.
  for (const Case& c : {Case{1, 200, 1}, Case{1, 201, 0}, Case{1, 3, 33}, Case{0, 0, 0},
                        Case{5, 0, 100}, Case{900, 800, 100}, Case{400, 800, 50}}) {
    EXPECT_EQ(context_percent(c.used, c.window), c.percent) << c.used << "/" << c.window;
  }
}

TEST(ContextCommandsWithoutBundle, AnOpenVaultWithoutChatServicesIsAnIoError) {
  // Cleared before the vault is opened, so that no bundle exists when the commands ask the runtime
  // for one.
  runtime_starters().build_chat_services = nullptr;
  testing::HeadlessDriver d;
  ASSERT_TRUE(d.call("vault_init", {{"path", (d.home() / "v.vault").string()}}).ok);
  // Both commands begin with require_chat_services, so they must give the same answer, and neither
  // gets as far as looking up the session.
  for (const auto& [name, args] :
       {std::pair<const char*, json>{"chat_compact_session", {{"sessionId", "s"}}},
        std::pair<const char*, json>{"chat_context_preview",
                                     {{"sessionId", "s"}, {"draft", ""}}}}) {
    auto r = d.call(name, args);
    EXPECT_TRUE(r.rejected_with("IO_ERROR")) << name << r.value.dump();
    EXPECT_EQ(r.value["message_key"], i18n::keys::backend::error::io_error_a1ac6baaaf);
    EXPECT_EQ(r.value["retryable"], true);
  }
}

// The vault is checked ahead of the services and the session, so the made-up session id does not
// affect the answer.
TEST(ContextCommandsWithoutVault, BothCommandsNeedAnOpenVault) {
  testing::HeadlessDriver d;
  EXPECT_TRUE(d.call("chat_compact_session", {{"sessionId", "s"}}).rejected_with("VAULT_NOT_OPEN"));
  EXPECT_TRUE(d.call("chat_context_preview", {{"sessionId", "s"}, {"draft", ""}})
                  .rejected_with("VAULT_NOT_OPEN"));
  // The draft argument is left out here; the check asks only that some shell text comes back, not
  // what it says.
  EXPECT_FALSE(d.call("chat_context_preview", {{"sessionId", "s"}}).shell_text().empty());
}

}  // namespace
}  // namespace lorvex::gui
