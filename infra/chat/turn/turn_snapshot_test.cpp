// What a turn reads and which ids it sends, on a real vault and a fake provider on 127.0.0.1.
// Every statement the turn runs on the vault's connection is traced (SQLite's statement trace):
// a turn loads its session row, its messages and its chat provider once, however many phases use
// them. Through the platform relay, the request journal shows the attempt keys of the turn's
// model calls: each derives from the turn's one request id.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/store/message_writing.h"
#include "infra/chat/turn/chat_service_context.h"
#include "infra/chat/turn/turn_ids.h"
#include "infra/chat/turn/turn_runner.h"
#include "infra/platform_client/vault_request_journal.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/platform_client_fixture.h"
#include "infra/testing/rag_fixture.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lorvex::chat_turn {
namespace {

using nlohmann::json;

// Every statement the connection starts, with its parameters bound in.
class StatementLog {
 public:
  // SQLite keeps the raw `this` pointer and one trace callback per connection, so the log must
  // stay at one address and a second log on the same connection would replace the first. The lock
  // keeps other users off the connection while the callback is set.
  explicit StatementLog(vault::Vault& vault) : vault_(vault) {
    auto db = vault_.lock_db();
    sqlite3_trace_v2(db->raw(), SQLITE_TRACE_STMT, &StatementLog::on_trace, this);
  }
  // Clears the callback before the object goes away; otherwise the next statement on the
  // connection would call into a destroyed log.
  ~StatementLog() {
    auto db = vault_.lock_db();
    sqlite3_trace_v2(db->raw(), 0, nullptr, nullptr);
  }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // Returns a copy made under the mutex, since the callback may be adding statements from another
  // thread.
  std::vector<std::string> statements() const {
    std::lock_guard lock(mutex_);
    return statements_;
  }

 private:
  // For a statement event SQLite passes the prepared statement and its SQL text. Ids are bound as
  // parameters, so the plain text would show only placeholders; the expanded form is what lets
  // reads_of search for a session or message id.
  static int on_trace(unsigned, void* self, void* statement, void* text) {
    auto* log = static_cast<StatementLog*>(self);
    const std::string_view sql(static_cast<const char*>(text));
    if (sql.starts_with("--")) return 0;  // a trigger's body
    // SQLite returns null here when memory runs out or the expanded text is too long; the
    // unexpanded text is logged then, so the statement still counts. The string belongs to the
    // caller and must be freed with sqlite3_free, which accepts null.
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    std::lock_guard lock(log->mutex_);
    log->statements_.emplace_back(expanded != nullptr ? expanded : std::string(sql));
    sqlite3_free(expanded);
    return 0;
  }

  vault::Vault& vault_;
  mutable std::mutex mutex_;
  std::vector<std::string> statements_;
};

// The reads of one session's row, of its summary, of its messages (by session or by the
// question's id) and of the chat provider among the statements.
struct Reads {
  // One counter for each kind of read. The defaulted comparison lets a test check all four in one
  // EXPECT_EQ.
  int session = 0;
  int summary = 0;
  int messages = 0;
  int provider = 0;
  bool operator==(const Reads&) const = default;
};
// Reads are recognised by the wording of their SQL. When a query in the store is reworded, the
// matching text here has to follow, or its counter stays at zero and the test fails.
Reads reads_of(const std::vector<std::string>& statements, const std::string& session,
               const std::string& question) {
  Reads out;
  // Built from the store's own column list, so it follows a change of columns. Regenerate's check
  // selects just id and role and therefore isn't counted as a read of the messages.
  const std::string message_read =
      "SELECT " + std::string(chat_store::MESSAGE_COLUMNS) + " FROM chat_message WHERE";
  for (const std::string& s : statements) {
    if (s.starts_with("SELECT title, scope") && s.find(session) != std::string::npos) {
      ++out.session;
    }
    if (s.starts_with("SELECT summary, covered_ordinal FROM chat_session_summary") &&
        s.find(session) != std::string::npos) {
      ++out.summary;
    }
    // Bound text appears in expanded SQL as a quoted literal, so searching with the quotes matches
    // a whole id and not part of a longer value.
    if (s.starts_with(message_read) && (s.find("'" + session + "'") != std::string::npos ||
                                        s.find("'" + question + "'") != std::string::npos)) {
      ++out.messages;
    }
    // Matched anywhere in the statement, not at its start, so the selected columns don't matter.
    // No session id is involved: the count covers whatever ran while the log was active.
    if (s.find("FROM provider_config") != std::string::npos &&
        s.find("'chat'") != std::string::npos) {
      ++out.provider;
    }
  }
  return out;
}

// Keeps the finished turns and the errors for the tests to inspect and drops the streamed events.
class QuietSink final : public ChatTurnSink {
 public:
  void emit_chat_token(std::string_view) override {}
  void emit_chat_thinking(std::string_view) override {}
  void emit_chat_retrieval(const chat_routing::RetrievalReport&) override {}
  void emit_chat_tool(const chat_routing::ToolStepEvent&) override {}
  void report_user_message(std::string_view) override {}
  void emit_chat_done(const ChatDoneRecord& d) override { done.push_back(d); }
  void emit_chat_error(const ChatError& e, std::string_view) override { errors.push_back(e); }
  std::vector<ChatDoneRecord> done;
  std::vector<ChatError> errors;
};

class TurnReadsAndIds : public ::testing::Test {
 protected:
  // Builds a vault with one active chat provider whose endpoint is the fixture's own server, so
  // model calls end up in serve(). The vault has to exist first, because the provider is saved
  // into it and the context shares it.
  void SetUp() override {
    vault_ = rag::test::new_vault(dir_.path() / "turn.vault");
    ASSERT_NE(vault_, nullptr);
    providers::ProviderConfigInput input;
    input.id = "11111111-1111-4111-8111-111111111111";
    input.name = "Fake";
    input.provider_type = "openai_compatible";
    input.endpoint = server_.url("/v1/chat/completions");
    input.model_name = "fake-model";
    input.is_active = true;
    ASSERT_TRUE(providers::save_provider_config(*vault_, input).has_value());
    context_.vault = vault_;
    context_.services = std::make_shared<chat::ModelCallServices>();
    context_.services->chat.auto_failover = false;
    context_.services->secrets = std::make_shared<chat::test::MapSecrets>();
    context_.prompts = std::make_shared<const prompts::AppPrompts>(prompts::builtin_prompts());
  }

  // The provider becomes the platform relay's model "m1", with the vault's request journal.
  void use_platform() {
    // Rewrites the provider row that SetUp saved, found by its name, so this has to be called
    // after SetUp and before the turn under test.
    rag::test::exec_sql(*vault_,
                        "UPDATE provider_config SET provider_type = 'corvane_platform', "
                        "model_name = 'm1', endpoint = NULL WHERE name = 'Fake'");
    auto client = platform_client::test::make_test_platform_client(server_.url(""), storage_);
    ASSERT_NE(client, nullptr);
    // The journal writes to the same vault that chat_batch_keys reads, which is how a test sees
    // the keys of calls made during a turn.
    client->journal = std::make_shared<platform_client::VaultPlatformRequestJournal>(vault_);
    context_.services->platform = client;
  }

  // A session with two answered questions and a third one stored, as the send command leaves it.
  std::pair<std::string, std::string> session_with_history() {
    chat_store::ChatSessionScope scope;
    scope.grounded_only = false;  // the model answers without the knowledge base
    auto session = chat_store::create_chat_session(*vault_, scope);
    EXPECT_TRUE(session.has_value());
    const char* texts[] = {"What is espresso?", "Espresso is coffee under pressure.",
                           "And a lungo?", "More water through the same shot.",
                           "How long should a shot take?"};
    std::string last;
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      // Even positions are questions and odd ones answers. With five texts, positions 0, 2 and 4
      // are the user's, so the session ends with a question that has no answer yet, as
      // answer_chat_turn requires.
      const auto role = i % 2 == 0 ? chat::ChatRole::user : chat::ChatRole::assistant;
      auto id = chat_store::append_chat_message(*vault_, session->id, role,
                                                chat_store::ChatMessageStatus::complete, texts[i],
                                                {}, {}, {}, {}, std::nullopt);
      EXPECT_TRUE(id.has_value());
      last = *id;
    }
    return {session->id, last};
  }

  // The batch keys of the platform's chat requests, in journal order.
  std::vector<std::string> chat_batch_keys() {
    std::vector<std::string> out;
    auto db = vault_->lock_db();
    auto st =
        db->prepare("SELECT batch_key FROM platform_requests WHERE kind = 'chat' ORDER BY rowid");
    // This is EXPECT because gtest's ASSERT macros can't be used in a function that returns a
    // value. A missing statement or a failed step ends the loop, and the caller's check of the key
    // count then shows the gap.
    EXPECT_TRUE(st.has_value());
    while (st && st->step().value_or(false)) out.push_back(st->column_text(0));
    return out;
  }

  // Plays both the platform and the model provider. The catalog request gets a list with the model
  // "m1" that use_platform selects; any other request gets the same short streamed answer.
  void serve(const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
    if (r.target == "/api/v1/lorvex/platform/catalog") {
      w.reply(200, R"({"items":[{"catalogId":"m1","operation":"chat",)"
                   R"("capabilities":{"tools":true}}]})");
      return;
    }
    chat::test::sse_reply(
        {chat::test::content_event("About thirty seconds."),
         chat::test::usage_event({{"prompt_tokens", 50}, {"completion_tokens", 5}}),
         chat::test::sse_done()})(r, w);
  }

  // Members are built in this order and destroyed in reverse. The directory comes first because
  // home_ takes its path from it, and it goes last, after the server has stopped and the fixture
  // has let go of the vault.
  lorvex::testing::TempDir dir_;
  rag::test::ScopedHome home_{dir_.path() / "home"};
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<platform_client::test::MemorySecretStorage> storage_ =
      std::make_shared<platform_client::test::MemorySecretStorage>();
  lorvex::testing::HttpServer server_{
      [this](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
        serve(r, w);
      }};
  ChatServiceContext context_;
  QuietSink sink_;
};

TEST_F(TurnReadsAndIds, EachEntryReadsTheSessionItsMessagesAndTheProviderOnce) {
  struct Case {
    const char* name;
    bool regenerate;
  };
  const Case cases[] = {{"a new question", false}, {"a regenerated answer", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a session of its own in the shared vault, so the counts by session id can't
    // pick up rows of the case before.
    auto [session, question] = session_with_history();
    TurnRequest request;
    request.session_id = session;
    request.message_id = question;
    // Regenerate needs an answer to replace, so one is made first, before the log exists, and its
    // reads aren't counted. The request then names that answer instead of the question.
    if (c.regenerate) {
      ASSERT_TRUE(answer_chat_turn(context_, request, sink_).has_value());
      auto stored = chat_store::list_session_messages(*vault_, session);
      ASSERT_TRUE(stored.has_value());
      request.message_id = stored->back().id;
    }
    std::vector<std::string> statements;
    {
      // The log lives just as long as the turn. Its statements are copied out before the block
      // ends, and the listing further down runs untraced.
      StatementLog log(*vault_);
      auto r = c.regenerate ? regenerate_chat_turn(context_, request, sink_)
                            : answer_chat_turn(context_, request, sink_);
      ASSERT_TRUE(r.has_value()) << r.error().code;
      statements = log.statements();
    }
    // One read of each kind for either entry. Regenerate has to reach this too, although it runs
    // its own check and delete before the turn loads the session.
    EXPECT_EQ(reads_of(statements, session, question), (Reads{1, 1, 1, 1}));
    auto stored = chat_store::list_session_messages(*vault_, session);
    ASSERT_TRUE(stored.has_value());
    // Five stored messages and one answer make six. The regenerated case has six before the call,
    // loses one and gains one, so a leftover old answer would show up as seven.
    ASSERT_EQ(stored->size(), 6u);
    EXPECT_EQ(stored->back().content, "About thirty seconds.");
  }
}

TEST_F(TurnReadsAndIds, TheQuestionIsCheckedAgainstTheLoadedSession) {
  auto [session, question] = session_with_history();
  auto other = chat_store::create_chat_session(*vault_, chat_store::ChatSessionScope{});
  ASSERT_TRUE(other.has_value());
  struct Case {
    const char* name;
    std::string session;
    std::string message;
    std::string error;
  };
  auto first = chat_store::list_session_messages(*vault_, session);
  ASSERT_TRUE(first.has_value());
  // The first two messages are in the session but not last. The next two aren't found in the
  // session asked for, yet can be read by id, so they end as CHAT_RETRY_INVALID as well. The last
  // id can't be read at all, so the read error itself comes back.
  const Case cases[] = {
      {"an earlier question", session, first->front().id, "CHAT_RETRY_INVALID"},
      {"an answer", session, (*first)[1].id, "CHAT_RETRY_INVALID"},
      {"a message of another session", other->id, question, "CHAT_RETRY_INVALID"},
      {"an unknown session", "no-such-session", question, "CHAT_RETRY_INVALID"},
      {"an unknown message", session, "no-such-message", "CHAT_MESSAGE_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRequest request;
    request.session_id = c.session;
    request.message_id = c.message;
    auto r = answer_chat_turn(context_, request, sink_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.error);
  }
  // No case got as far as a finished turn.
  EXPECT_TRUE(sink_.done.empty());
}

TEST_F(TurnReadsAndIds, TheModelCallsCarryKeysDerivedFromTheTurnsRequestId) {
  use_platform();
  auto [session, question] = session_with_history();
  TurnRequest request;
  request.session_id = session;
  request.message_id = question;
  request.request_id = "5f0c2b1e-6d1a-4c3e-9b7a-2a8e1f4d3c21";
  ASSERT_TRUE(answer_chat_turn(context_, request, sink_).has_value());
  // The same question answered again under another request: a call of its own.
  auto stored = chat_store::list_session_messages(*vault_, session);
  ASSERT_TRUE(stored.has_value());
  // The last message is now the answer the first call stored, which is what regenerate expects to
  // be named.
  request.message_id = stored->back().id;
  request.request_id = "0b9d7e52-3a41-4f7c-8e26-b5d4c3a2f190";
  ASSERT_TRUE(regenerate_chat_turn(context_, request, sink_).has_value());

  const std::vector<std::string> keys = chat_batch_keys();
  // One chat call per turn. A second key also shows that the repeated question was sent as a new
  // request, although its text is the same.
  ASSERT_EQ(keys.size(), 2u);
  // The key holds the id derived from the request id and the call label "0", not the request id
  // itself. Just the prefix is compared, up to the colon, so the test leaves the rest of the key
  // open.
  EXPECT_TRUE(keys[0].starts_with(
      "chat:" + turn_call_id("5f0c2b1e-6d1a-4c3e-9b7a-2a8e1f4d3c21", "0") + ":"))
      << keys[0];
  EXPECT_TRUE(keys[1].starts_with(
      "chat:" + turn_call_id("0b9d7e52-3a41-4f7c-8e26-b5d4c3a2f190", "0") + ":"))
      << keys[1];
  ASSERT_EQ(sink_.done.size(), 2u);
}

// A given request id is kept as it is and an empty one is replaced by a new id on each call. The
// derived ids depend on the request id and, for calls, on a label.
TEST(TurnIds, OneRequestIdAndWhatDerivesFromIt) {
  const std::string request = "5f0c2b1e-6d1a-4c3e-9b7a-2a8e1f4d3c21";
  EXPECT_EQ(turn_request_id(request), request);
  const std::string fresh = turn_request_id("");
  // 36 characters is the length of a UUID in text form: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_NE(fresh, turn_request_id(""));
  // The long id is shortened to its first eight characters. The five characters of "req-1" come
  // back whole, so the cut doesn't fall at the first hyphen.
  EXPECT_EQ(turn_trace_id(request), "5f0c2b1e");
  EXPECT_EQ(turn_trace_id("req-1"), "req-1");
  // One call of one turn has one id; its other calls and other turns' calls have others.
  EXPECT_EQ(turn_call_id(request, "0"), turn_call_id(request, "0"));
  // Labels are compared in full: "0" and "0:final" give different ids although one begins with the
  // other.
  EXPECT_NE(turn_call_id(request, "0"), turn_call_id(request, "1"));
  EXPECT_NE(turn_call_id(request, "0"), turn_call_id(request, "0:final"));
  EXPECT_NE(turn_call_id(request, "0"), turn_call_id(fresh, "0"));
  EXPECT_EQ(turn_call_id(request, "table-plan").size(), 36u);
}

}  // namespace
}  // namespace lorvex::chat_turn
