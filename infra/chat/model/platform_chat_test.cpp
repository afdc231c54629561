// Tests of the platform chat relay against a fake relay on 127.0.0.1 (catalogue, chat and
// execution records) with the request journal in a real vault: the body rules, the stable attempt
// id and the journal states, the replay of the same attempt id after a dropped connection, the
// execution record of a request in progress, the credential renewal and the failure mapping.
#include "infra/chat/model/platform_chat.h"

#include <gtest/gtest.h>

#include <deque>

#include "infra/chat/model/agent_model_call.h"
#include "infra/chat/model/platform_chat_catalog.h"
#include "infra/chat/model/platform_media_catalog.h"
#include "infra/platform_client/platform_session.h"
#include "infra/platform_client/vault_request_journal.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/platform_client_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::chat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::content_event;
using test::sse_done;
using test::sse_reply;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;
using E = config::ThinkingEffort;

// One server plays the whole relay and the journal writes to a real vault, so a test can compare
// what was posted with the row that was kept. The members hold the relay's answers, and a test
// changes them between calls.
class PlatformChat : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_.path() / "p.vault");
    ASSERT_TRUE(vault_);
    client_ = platform_client::test::make_test_platform_client(server_.url(""), storage_);
    ASSERT_TRUE(client_);
    client_->journal = std::make_shared<platform_client::VaultPlatformRequestJournal>(vault_);
    services_.platform = client_;
    // Retries made above the platform call do not wait.
    services_.sleep = [](std::chrono::milliseconds) {};
  }

  // The relay: the catalogue, the execution record, and the chat answers in order (the last one
  // repeats).
  void relay(const RecordedRequest& r, HttpResponseWriter& w) {
    if (r.target == "/api/v1/lorvex/platform/catalog") {
      w.reply(200, catalog_);
      return;
    }
    // Matched by prefix because the attempt id and the operation follow in the target.
    if (r.target.starts_with("/api/v1/lorvex/platform/executions/")) {
      w.reply(execution_status_, execution_);
      return;
    }
    testing::HttpHandler answer;
    {
      std::lock_guard lock(mutex_);
      // The queue never runs empty: with two answers the first is taken off and the second then
      // serves every later POST. It needs at least one answer, as `back` on an empty queue is
      // undefined. The handler is copied under the lock and run after it is released.
      answer = chat_answers_.size() > 1 ? chat_answers_.front() : chat_answers_.back();
      if (chat_answers_.size() > 1) chat_answers_.pop_front();
    }
    answer(r, w);
  }
  // Replaces what is left of the earlier answers; the list must not be empty.
  void answers(std::vector<testing::HttpHandler> list) {
    std::lock_guard lock(mutex_);
    chat_answers_.assign(list.begin(), list.end());
  }
  // Leaves out the catalogue and execution requests, which land in the same server record.
  std::vector<RecordedRequest> chat_posts() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.target == std::string(kPlatformChatPath)) out.push_back(r);
    }
    return out;
  }
  // The message and the temperature are fixed, so the body varies only with the effort, the token
  // limit and the catalogue id. The attempt key is not part of the posted body; it acts through
  // the attempt id.
  std::expected<StreamOutcome, ChatError> call(std::string_view attempt_key = "turn-1",
                                               E effort = E::Off, std::uint64_t max_tokens = 8192,
                                               std::string_view catalog_id = "m1") {
    providers::StoredProvider relay;
    relay.provider_type = std::string(providers::kProviderPlatform);
    relay.model_name = std::string(catalog_id);
    return call_platform_chat(services_,
                              {.messages = messages_,
                               .provider = relay,
                               .thinking = effort,
                               .max_output_tokens = max_tokens,
                               .temperature = 0.5f,
                               .attempt_key = std::string(attempt_key)},
                              record_, sink_);
  }
  // Gives "none" when the journal has no row for the id.
  std::string journal_state(const std::string& id) {
    auto db = vault_->lock_db();
    return db->query_text("SELECT state FROM platform_requests WHERE id = ?1", id).value_or("none");
  }
  std::string attempt_of(const RecordedRequest& r) {
    return json::parse(r.body).at("attemptId").get<std::string>();
  }

  config::ScopedAppHome home_;
  // Declared before the vault and the client whose journal holds it: members are destroyed in
  // reverse order, so both let go of the vault before the directory goes.
  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<platform_client::test::MemorySecretStorage> storage_ =
      std::make_shared<platform_client::test::MemorySecretStorage>();
  std::mutex mutex_;
  // "m1" has a limit and a usable default; "m0" has no limit and a default outside its own levels,
  // for the cases where a field of the entry must be ignored.
  std::string catalog_ = R"({"items":[
      {"catalogId":"m1","operation":"chat","maxOutputTokens":4096,
       "thinkingLevels":["low","high"],"thinkingDefault":"high"},
      {"catalogId":"m0","operation":"chat","thinkingLevels":["low"],"thinkingDefault":"max"}]})";
  int execution_status_ = 200;
  std::string execution_ = R"({"executionState":"running"})";
  std::deque<testing::HttpHandler> chat_answers_ = {
      sse_reply({content_event("ok"), test::usage_event({{"prompt_tokens", 3}}), sse_done()})};
  // Declared after the mutex, the catalogue and the answers that its handler reads, so the server
  // is destroyed before them.
  HttpServer server_{[this](const RecordedRequest& r, HttpResponseWriter& w) { relay(r, w); }};
  platform_client::SharedPlatformClient client_;
  ModelCallServices services_;
  std::vector<ChatMessage> messages_ = {ChatMessage{ChatRole::user, "hello", {}, {}, {}}};
  ChatStreamRecord record_;
  test::RecordingSink sink_;
};

// The three calls cover a limit lowered by the entry, a limit and an effort the entry does not
// simply pass through, and an entry without usable figures.
TEST_F(PlatformChat, BodyLimitsAndThinkingEffort) {
  ASSERT_TRUE(call("k", E::Low, 8192));
  ASSERT_TRUE(call("k", E::Max, 2048));
  ASSERT_TRUE(call("k", E::High, 100, "m0"));
  const auto posts = chat_posts();
  ASSERT_EQ(posts.size(), 3u);
  const json first = json::parse(posts[0].body);
  // The request asked for 8192; the entry allows 4096.
  EXPECT_EQ(first["maxTokens"], 4096);
  EXPECT_EQ(first["thinkingEffort"], "low");
  EXPECT_EQ(first["catalogId"], "m1");
  EXPECT_EQ(first["stream"], true);
  // 0.5 is exact in binary, so the float of the request compares equal to the double here.
  EXPECT_EQ(first["temperature"], 0.5);
  EXPECT_EQ(first["messages"], json::parse(R"([{"content":"hello","role":"user"}])"));
  EXPECT_FALSE(first.contains("tools"));
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer tok");
  const json second = json::parse(posts[1].body);
  EXPECT_EQ(second["maxTokens"], 2048);
  EXPECT_EQ(second["thinkingEffort"], "high");  // max is not listed: the default
  const json third = json::parse(posts[2].body);
  EXPECT_EQ(third["maxTokens"], 100);              // maxOutputTokens 0: the request stands
  EXPECT_FALSE(third.contains("thinkingEffort"));  // a default that is not listed
  // Missing cache figures count as 0 on the relay.
  EXPECT_EQ(record_.usage->cached_tokens, 0u);
  // One catalogue fetch served all three calls.
  EXPECT_EQ(server_.request_count(), 4u);
}

// The second call repeats the key and body of a request that has already succeeded, and still gets
// the old id instead of a new row. The third has the same body under another key and must get its
// own.
TEST_F(PlatformChat, SameAttemptSameIdAndTheJournalStates) {
  ASSERT_TRUE(call("turn-7"));
  ASSERT_TRUE(call("turn-7"));
  ASSERT_TRUE(call("turn-8"));
  const auto posts = chat_posts();
  const std::string id = attempt_of(posts[0]);
  EXPECT_EQ(attempt_of(posts[1]), id);
  EXPECT_NE(attempt_of(posts[2]), id);
  EXPECT_EQ(journal_state(id), "succeeded");
  {
    // The database handle lives only in this block; the calls below write their journal rows
    // through the same vault.
    auto db = vault_->lock_db();
    // Rebuilds the bytes the key was computed from: the posted body minus the id. This works
    // because nlohmann's default object keeps its keys sorted, so adding and erasing a field does
    // not disturb the order of the rest.
    json without = json::parse(posts[0].body);
    without.erase("attemptId");
    EXPECT_EQ(db->query_text("SELECT id FROM platform_requests WHERE kind = 'chat' AND "
                             "batch_key = ?1",
                             platform_chat_batch_key("turn-7", without.dump()))
                  .value_or(""),
              id);
  }
  // A stream that fails leaves its row failed.
  answers({sse_reply({test::sse_event({{"error", {{"message", "boom"}}}})})});
  // The relay answers with 200 and reports the error inside the stream, so the failure comes from
  // the stream consumer and not from the status mapping.
  auto failed = call("turn-9");
  EXPECT_EQ(failed.error().code, kChatProviderStreamError);
  EXPECT_EQ(journal_state(attempt_of(chat_posts().back())), "failed");
}

// Equal key and body give an equal id, while a change of either gives another, just as with the
// journal. The ids are derived afresh on each call, as nothing is stored.
TEST_F(PlatformChat, WithoutAJournalTheAttemptIdStillFollowsKeyAndBody) {
  client_->journal = nullptr;
  ASSERT_TRUE(call("turn-7"));
  ASSERT_TRUE(call("turn-7"));
  ASSERT_TRUE(call("turn-8"));
  ASSERT_TRUE(call("turn-7", E::Off, 2048));  // another body
  const auto posts = chat_posts();
  ASSERT_EQ(posts.size(), 4u);
  const std::string id = attempt_of(posts[0]);
  EXPECT_EQ(attempt_of(posts[1]), id);
  EXPECT_NE(attempt_of(posts[2]), id);
  EXPECT_NE(attempt_of(posts[3]), id);
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(journal_state(id), "none");
}

// The platform call itself does not repeat a dropped connection; the retry comes from
// `complete_chat_with_tools` above it. This works without a second charge only if both rounds
// build the same body and pass the same attempt key.
TEST_F(PlatformChat, RetryAfterADroppedConnectionSendsTheSameAttemptId) {
  answers({[](const RecordedRequest&, HttpResponseWriter& w) { w.close_connection(); },
           sse_reply({content_event("answer"), sse_done()})});
  providers::StoredProvider relay_provider;
  relay_provider.id = "plat";
  relay_provider.provider_type = "corvane_platform";
  relay_provider.model_name = "m1";
  SilentChatSink silent;
  auto done = complete_chat_with_tools(services_, nullptr, "task-1", relay_provider, E::Off,
                                       messages_, nullptr, silent);
  ASSERT_TRUE(done.has_value()) << done.error().code;
  EXPECT_EQ(done->answer, "answer");
  const auto posts = chat_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(attempt_of(posts[0]), attempt_of(posts[1]));
  // Both POSTs share one row, so the success of the second replaces the state the first one left.
  EXPECT_EQ(journal_state(attempt_of(posts[0])), "succeeded");
}

// The single 409 answer repeats for the four calls, and only the execution record changes between
// them. A new key for each call gives it a row of its own.
TEST_F(PlatformChat, RequestInProgressConsultsTheExecutionRecord) {
  answers({HttpServer::fixed(409, R"({"code":"request.in_progress"})")});
  execution_ = R"({"executionState":"succeeded"})";
  auto done = call("a");
  // The detail is the code of the 409, not something taken from the record.
  EXPECT_EQ(done.error(),
            (ChatError{std::string(kChatPlatformAlreadyCompleted), "request.in_progress",
                       ChatFailureClass::other, 0, false, false}));
  const std::string id = attempt_of(chat_posts().back());
  // The journal follows the class of the POST's failure, so the row stays in flight although the
  // returned error says completed.
  EXPECT_EQ(journal_state(id), "in_flight");
  const auto last = server_.requests().back();
  // The record is asked for after the POST, under the id that was just sent.
  EXPECT_EQ(last.target, "/api/v1/lorvex/platform/executions/" + id + "?operation=chat");

  // The record's fields are also understood in snake case, and usage_unknown outweighs the running
  // state.
  execution_ = R"({"execution_state":"running","error_code":"usage_unknown"})";
  EXPECT_EQ(call("b").error().code, kChatPlatformUnknownOutcome);
  execution_ = R"({"executionState":"running"})";
  EXPECT_EQ(call("c").error().code, kChatPlatformInProgress);
  // A record that cannot be read leaves the request reported as in progress.
  execution_status_ = 500;
  EXPECT_EQ(call("d").error().code, kChatPlatformInProgress);
}

// The relay keeps answering 401, so the second POST fails too. One renewal and two POSTs show that
// the call does not go round again.
TEST_F(PlatformChat, CredentialRenewalHappensOnce) {
  answers({HttpServer::fixed(401, "{}")});
  int renewals = 0;
  client_->refresh_credential = [&]() -> std::expected<void, platform_client::PlatformCallError> {
    ++renewals;
    return {};
  };
  EXPECT_EQ(call().error(), chat_failure(kChatProviderAuthFailed));
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(chat_posts().size(), 2u);
  // Without a renewal function the first 401 is final: one more POST, 3 in total.
  client_->refresh_credential = nullptr;
  EXPECT_EQ(call("other").error(), chat_failure(kChatProviderAuthFailed));
  EXPECT_EQ(chat_posts().size(), 3u);
}

TEST_F(PlatformChat, FailureMappingAndJournalStates) {
  struct Case {
    int status;
    std::string body;
    ChatError expected;
    std::string state;
  };
  // The fifth field, the transport mark, is fixed to false because every case here has an HTTP
  // answer.
  auto err = [](std::string_view code, std::string detail,
                ChatFailureClass c = ChatFailureClass::other, std::uint16_t status = 0,
                bool retryable = false) {
    return ChatError{std::string(code), std::move(detail), c, status, false, retryable};
  };
  // A body of "{}" has no code, so the code is made from the status, as in PLATFORM_HTTP_500.
  // Where the body names a code, that code is the detail and decides the class: the 502 becomes an
  // unknown outcome rather than a plain provider error. Of the eight cases only 503 is retryable.
  const std::vector<Case> cases = {
      {500, "{}", err(kChatProviderError, "PLATFORM_HTTP_500"), "failed"},
      {503, "{}",
       err(kChatProviderError, "PLATFORM_HTTP_503", ChatFailureClass::error_status, 503, true),
       "failed"},
      {402, "{}", err(kChatPlatformCreditExhausted, "PLATFORM_HTTP_402"), "failed"},
      {409, R"({"code":"request.already_completed"})",
       err(kChatPlatformAlreadyCompleted, "request.already_completed"), "succeeded"},
      {502, R"({"code":"upstream.unknown_outcome"})",
       err(kChatPlatformUnknownOutcome, "upstream.unknown_outcome"), "unknown"},
      {410, "{}", err(kChatPlatformResultExpired, "PLATFORM_HTTP_410"), "failed"},
      {400, R"({"code":"request.unsupported_operation"})",
       err(kChatPlatformUpgradeRequired, "request.unsupported_operation"), "failed"},
      {403, "{}", chat_failure(kChatProviderAuthFailed), "failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    answers({HttpServer::fixed(c.status, c.body)});
    // A key of its own gives each case a separate row; the bodies are equal, so a shared key would
    // make the cases share one id.
    const std::string key = "case-" + std::to_string(n++);
    EXPECT_EQ(call(key).error(), c.expected) << c.status << " " << c.body;
    EXPECT_EQ(journal_state(attempt_of(chat_posts().back())), c.state) << c.status;
  }
}

// Goes through the reasons a call ends before its POST: no client, an id missing from the
// catalogue, and a catalogue that cannot be fetched for lack of a login.
TEST_F(PlatformChat, ConnectionCatalogueAndCredentialFailures) {
  services_.platform = nullptr;
  platform_client::set_platform_session(nullptr);
  EXPECT_EQ(call().error(), chat_failure(kChatPlatformNotConnected));
  // The session slot's client serves when the services carry none.
  platform_client::set_platform_session(client_);
  EXPECT_TRUE(call().has_value());
  // The slot is shared by the whole process, so the test empties it again before going on.
  platform_client::set_platform_session(nullptr);
  services_.platform = client_;

  EXPECT_EQ(call("k", E::Off, 10, "absent").error(), chat_failure(kChatPlatformModelUnavailable));
  // Catalogue ids are compared with regard to case: "M1" is not "m1".
  EXPECT_EQ(call("k", E::Off, 10, "M1").error(), chat_failure(kChatPlatformModelUnavailable));

  // Without a stored credential the account counts as not connected; nothing is posted.
  const std::size_t posts = chat_posts().size();
  // Replaces the stored credential with text that cannot be read as one.
  storage_->put(platform_client::kAccountSecretService, platform_client::test::kTestAccount,
                "garbage");
  // The cached catalogue would otherwise still serve. An hour later it must be fetched again, and
  // that fetch is where the missing login shows.
  client_->now = [] { return std::chrono::steady_clock::now() + 1h; };  // the catalogue is stale
  EXPECT_EQ(call().error(),
            (ChatError{std::string(kChatPlatformNotConnected), "PLATFORM_LOGIN_REQUIRED",
                       ChatFailureClass::other, 0, false, false}));
  EXPECT_EQ(chat_posts().size(), posts);
}

// The catalogue is replaced before the first lookup, so the cache is filled from this list and not
// from the fixture's.
TEST_F(PlatformChat, VisionOfThePlatformsChatEntries) {
  catalog_ = R"({"items":[{"catalogId":"v1","operation":"chat","capabilities":{"vision":true}},
                           {"catalogId":"t1","operation":"chat"},
                           {"catalogId":"e1","operation":"embedding","capabilities":{"vision":true}}]})";
  SessionPlatformChatCatalog catalog;
  platform_client::set_platform_session(nullptr);
  EXPECT_FALSE(catalog.connected());
  EXPECT_FALSE(catalog.chat_vision("v1").has_value());
  platform_client::set_platform_session(client_);
  EXPECT_TRUE(catalog.connected());
  EXPECT_EQ(catalog.chat_vision("v1").value(), std::optional<bool>(true));
  // A listed entry without capabilities answers false, which is a different result from the empty
  // one below.
  EXPECT_EQ(catalog.chat_vision("t1").value(), std::optional<bool>(false));
  // "e1" does have vision, but as an embedding entry; the lookup goes by operation as well as id.
  EXPECT_EQ(catalog.chat_vision("e1").value(), std::nullopt);
  platform_client::set_platform_session(nullptr);
}

// "vid" is listed twice under different operations, so the lookups must match the operation and
// the id together.
TEST_F(PlatformChat, MediaEntriesOfThePlatformCatalogue) {
  catalog_ = R"({"items":[
      {"catalogId":"vid","operation":"video_generate","videoMaxDurationSeconds":8},
      {"catalogId":"vid0","operation":"video_generate","videoMaxDurationSeconds":0},
      {"catalogId":"big","operation":"video_generate","videoMaxDurationSeconds":99999999999},
      {"catalogId":"img","operation":"image_generate"},
      {"catalogId":"vid","operation":"chat"}]})";
  SessionPlatformMediaCatalog catalog;
  platform_client::set_platform_session(nullptr);
  EXPECT_EQ(catalog.lookup("video_generate", "vid").error(), "CHAT_PLATFORM_NOT_CONNECTED");
  platform_client::set_platform_session(client_);
  EXPECT_EQ(catalog.lookup("video_generate", "vid").value()->video_max_duration_seconds, 8u);
  // A duration of 0 counts as no stated limit.
  EXPECT_EQ(catalog.lookup("video_generate", "vid0").value()->video_max_duration_seconds,
            std::nullopt);
  // 99999999999 is above 4294967295, the largest 32-bit value, and is held at that value instead
  // of wrapping round to a smaller one.
  EXPECT_EQ(catalog.lookup("video_generate", "big").value()->video_max_duration_seconds,
            std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(catalog.lookup("image_generate", "img").value().has_value());
  // The id exists, but not under this operation, so the result is empty and not an error.
  EXPECT_FALSE(catalog.lookup("image_generate", "vid").value().has_value());
  EXPECT_FALSE(catalog.lookup("video_generate", "missing").value().has_value());
  // A catalogue that cannot be read is a failure, not an unlisted model.
  catalog_ = "garbage";
  // Moves the clock past the cache's age, so that the unreadable catalogue is fetched; the cached
  // list would still find "vid".
  client_->now = [] { return std::chrono::steady_clock::now() + 1h; };
  EXPECT_EQ(catalog.lookup("video_generate", "vid").error(), "PLATFORM_RESPONSE_INVALID");
  platform_client::set_platform_session(nullptr);
}

}  // namespace
}  // namespace lorvex::chat
