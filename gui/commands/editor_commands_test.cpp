// The editor's remote commands end to end through the headless driver against a fake remote wiki
// on 127.0.0.1: what a confirmation binds (kind, account session, server) and when it goes stale,
// an AI writing run streamed as events with exactly one terminal event (done, cancelled, failed),
// image and video jobs keeping their idempotency key across a retry, URL import refusing targets
// on this machine or a private network before anything is sent, templates rendered into new
// documents, and sharing refused until the document's article holds its latest version.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "gui/commands/editor_remote.h"
#include "gui/testing/docs_fixture.h"
#include "gui/testing/headless_driver.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_reads.h"
#include "infra/platform_client/platform_credential.h"
#include "infra/testing/fake_wiki_platform_fixture.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;
using collaboration::test::FakeWikiPlatform;
using docs_testing::init_test_vault;
using docs_testing::open_test_vault;
using testing::RecordedEvent;

// Drives the editor's remote commands by name through a headless driver and checks both ends: the
// answer or error code of the call, and the requests the fake wiki recorded. A test connects an
// account, asks for a confirmation id, scripts the fake server and only then calls the command,
// since the script must be in place before the request arrives. A writing run is accepted at once
// and reports from its own thread through the three events below, so tests wait on events by
// request id instead of reading a return value. Refusals are checked twice where it matters: by
// code, and by the absence of a request.
constexpr std::string_view kTokenEvent = "lorvex://editor-ai-token";
constexpr std::string_view kDoneEvent = "lorvex://editor-ai-done";
constexpr std::string_view kErrorEvent = "lorvex://editor-ai-error";

// gtest builds a new fixture object for every TEST_F, so confirmations, recorded events and
// scripted answers never carry over from one test to the next.
class EditorCommands : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use vault_ without
  // checking it. The vault has to be initialised before it can be opened.
  void SetUp() override {
    init_test_vault(d_);
    vault_ = open_test_vault(d_);
    ASSERT_TRUE(vault_);
  }
  // An active account session on the fake wiki, with its credential where the program keeps it.
  void connect(std::string session_id = "sess-1") {
    // The session id is also the name the secret is stored under, so both calls must get the same
    // one. Calling this again with another id replaces the active session, which the confirmation
    // test relies on.
    wiki_.connect(vault_, session_id);
    // An ASSERT returns only from connect(), not from the test that called it; the test goes on
    // with its failure already recorded.
    ASSERT_TRUE(d_.state().secrets->write_secret(
        platform_client::kAccountSecretService, session_id,
        platform_client::credential_json(
            platform_client::PlatformCredential::jwt("tok", std::nullopt))));
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result. On failure the caller
  // gets an empty id, which check_editor_confirmation refuses as stale, so the test cannot go on
  // as if it held a valid one.
  std::string confirm(std::string_view kind) {
    auto issued = d_.call("editor_remote_confirmation", {{"kind", kind}});
    EXPECT_TRUE(issued.ok) << issued.value.dump();
    return issued.ok ? issued.value["confirmationId"].get<std::string>() : std::string();
  }
  // Gathers token, done and error events of one run by their common name prefix, in the order the
  // driver gives them; callers rely on that order when they look at back().
  std::vector<RecordedEvent> events_of(std::string_view request_id) {
    std::vector<RecordedEvent> out;
    for (auto& e : d_.events()) {
      // The name is tested first so that requestId is looked up only in the payloads of the
      // editor's AI events.
      if (e.name.starts_with("lorvex://editor-ai-") && e.payload["requestId"] == request_id) {
        out.push_back(std::move(e));
      }
    }
    return out;
  }
  // A wait takes a single event name, so this alternates short waits of 50 ms for done and for
  // error until one matches the id. It returns nullopt after about 20 seconds, and the caller must
  // check the name if it matters which of the two came.
  std::optional<RecordedEvent> wait_terminal(std::string_view request_id) {
    // Whichever of the two comes, within one bound.
    auto accept = [&](const json& p) { return p["requestId"] == request_id; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto e = d_.wait_for_event(kDoneEvent, std::chrono::milliseconds(50), accept)) return e;
      if (auto e = d_.wait_for_event(kErrorEvent, std::chrono::milliseconds(50), accept)) return e;
    }
    return std::nullopt;
  }
  // Waits until the run's thread has left the run table (so its id is free again).
  bool run_gone(const std::string& request_id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        auto& registry = *d_.state().editor_requests;
        // The lock lives only in this inner block. Held across the yield, it would keep the run's
        // thread from taking the same mutex to remove its entry, and the loop would have little
        // chance to see the id go.
        std::lock_guard lock(registry.requests_mutex);
        if (!registry.requests.contains(request_id)) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }

  testing::HeadlessDriver d_;
  std::shared_ptr<vault::Vault> vault_;
  FakeWikiPlatform wiki_;
};

TEST_F(EditorCommands, ConfirmationsBindKindAccountAndServer) {
  // Has to come before connect(): a confirmation records the active account, so without one there
  // is nothing to bind and the account error comes back.
  EXPECT_TRUE(d_.call("editor_remote_confirmation", {{"kind", "ai"}})
                  .rejected_with("REMOTE_ACCOUNT_UNAVAILABLE"));
  connect();
  // Kind names are compared exactly, so a capital letter is refused, while the spaces around "
  // share " in the next call are trimmed off first.
  EXPECT_TRUE(
      d_.call("editor_remote_confirmation", {{"kind", "Share"}}).rejected_with("INVALID_INPUT"));
  auto share = d_.call("editor_remote_confirmation", {{"kind", "  share "}});
  ASSERT_TRUE(share.ok) << share.value.dump();
  EXPECT_EQ(share.value["provider"], "corvane_share");
  EXPECT_EQ(share.value["dataBoundary"], "corvane_server");
  // The endpoint shown to the user is the session's own server address with the path of the kind's
  // table row added.
  EXPECT_EQ(share.value["endpoint"], wiki_.endpoint() + "/api/v1/lorvex/wiki/articles");
  EXPECT_EQ(share.value["tenant"], "t-1");
  EXPECT_EQ(share.value["user"], "u-1");

  // A confirmation of one kind does not back a send of another; one of the right kind backs many.
  const std::string ai = confirm("ai");
  const json params{{"action", "polish"}, {"scope", "selection"}, {"sourceText", "tide"}};
  // The address is a public one, so the confirmation's kind is the only thing left to refuse.
  EXPECT_TRUE(
      d_.call("editor_url_import", {{"confirmationId", ai}, {"url", "https://93.184.216.34/"}})
          .rejected_with("EDITOR_CONFIRMATION_STALE"));
  // An id of blanks counts as no confirmation at all and gives the stale error, not INVALID_INPUT.
  EXPECT_TRUE(
      d_.call("editor_ai_run", {{"requestId", "r1"}, {"confirmationId", "   "}, {"params", params}})
          .rejected_with("EDITOR_CONFIRMATION_STALE"));
  wiki_.script_stream({{"", R"j({"text":"ok"})j"}, {"done", "{}"}});
  // Either terminal event will do here, since the point is that the same confirmation is accepted
  // twice. Waiting for each run keeps the two from overlapping.
  for (const char* id : {"c1", "c2"}) {
    ASSERT_TRUE(
        d_.call("editor_ai_run", {{"requestId", id}, {"confirmationId", ai}, {"params", params}})
            .ok);
    ASSERT_TRUE(wait_terminal(id));
  }
  // A refused run sends nothing and emits nothing.
  EXPECT_TRUE(events_of("r1").empty());
  // Covers the import refused above: the kind was checked before anything went out.
  EXPECT_EQ(wiki_.requests_to("POST", "/api/v1/lorvex/wiki/url-import").size(), 0u);

  // A confirmation older than its lifetime is stale; a fresh one of the same kind is not.
  {
    // The block ends the lock before the next command, which takes the same mutex to check its
    // confirmation and would otherwise deadlock with this thread.
    auto& registry = *d_.state().editor_requests;
    std::lock_guard lock(registry.confirmations_mutex);
    // The check refuses only ages greater than the lifetime, so the entry is moved back by one
    // second more than that. Moving issued_at avoids a real wait.
    registry.confirmations.at(ai).issued_at -= kConfirmationLifetime + std::chrono::seconds(1);
  }
  EXPECT_TRUE(
      d_.call("editor_ai_run", {{"requestId", "old"}, {"confirmationId", ai}, {"params", params}})
          .rejected_with("EDITOR_CONFIRMATION_STALE"));
  const std::string fresh = confirm("ai");
  ASSERT_TRUE(d_.call("editor_ai_run",
                      {{"requestId", "c2b"}, {"confirmationId", fresh}, {"params", params}})
                  .ok);
  ASSERT_TRUE(wait_terminal("c2b"));

  // A new account session (same tenant and user) makes every earlier confirmation stale.
  connect("sess-2");
  EXPECT_TRUE(
      d_.call("editor_ai_run", {{"requestId", "c3"}, {"confirmationId", ai}, {"params", params}})
          .rejected_with("EDITOR_CONFIRMATION_STALE"));
  // The id c3 can be used again straight away because the refused run never claimed it.
  ASSERT_TRUE(d_.call("editor_ai_run",
                      {{"requestId", "c3"}, {"confirmationId", confirm("ai")}, {"params", params}})
                  .ok);
  ASSERT_TRUE(wait_terminal("c3"));
}

// The phases share one confirmation and run one after another: refused input, a completed run,
// three failures, then a cancelled run. Each started run but the last is waited out before the
// stream is scripted again.
TEST_F(EditorCommands, WritingRunStreamsTextAndEndsOnce) {
  connect();
  const std::string ai = confirm("ai");
  const json params{{"action", "continue"}, {"scope", "document"}, {"sourceText", "The keeper"}};
  // This call and the next are refused in the command itself. The later check that exactly one
  // stream request was sent covers them too, as it would count anything they had let through.
  EXPECT_TRUE(
      d_.call("editor_ai_run", {{"requestId", "  "}, {"confirmationId", ai}, {"params", params}})
          .rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(
      d_.call("editor_ai_run",
              {{"requestId", "x"}, {"confirmationId", ai}, {"params", json{{"action", "dance"}}}})
          .rejected_with("INVALID_INPUT"));

  // Completed: the texts join to what the server wrote; the run is named by the trimmed id.
  std::vector<FakeWikiPlatform::StreamEvent> events;
  std::string expected;
  for (int i = 0; i < 30; ++i) {
    // The pieces run from " logged 0" to " logged 29". The leading space shows up any trimming of
    // single pieces, and the numbers show up a lost or swapped one.
    const std::string piece = " logged " + std::to_string(i);
    events.push_back({"", json{{"text", piece}}.dump()});
    expected += piece;
  }
  events.push_back({"done", "{}"});
  wiki_.script_stream(events);
  ASSERT_TRUE(d_.call("editor_ai_run",
                      {{"requestId", " run-1 "}, {"confirmationId", ai}, {"params", params}})
                  .ok);
  auto done = wait_terminal("run-1");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->name, kDoneEvent);
  EXPECT_EQ(done->payload["cancelled"], false);
  std::string joined;
  auto run_events = events_of("run-1");
  for (const auto& e : run_events) {
    // Only the joined text is compared, so the test leaves open how many token events carry it.
    if (e.name == kTokenEvent) joined += e.payload["text"].get<std::string>();
  }
  EXPECT_EQ(joined, expected);
  // The done event must come last: a token after it would reach an editor that has already closed
  // the run.
  EXPECT_EQ(run_events.back().name, kDoneEvent);
  auto sent = wiki_.requests_to("POST", "/api/v1/lorvex/wiki/ai/editor/stream");
  // One request for one run also means that the stream was not silently sent a second time.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body)["sourceText"], "The keeper");
  EXPECT_EQ(sent[0].binding, collaboration::test::kTestBinding);
  // Only the prefix of the key is fixed; the rest is left open.
  EXPECT_TRUE(sent[0].idempotency_key.starts_with("lorvex-editor-"));
  // The terminal event does not prove that the thread has ended, so wait for the table entry to go
  // before scripting the next stream.
  ASSERT_TRUE(run_gone("run-1"));

  // Failures: one error event each, carrying the command error and its flags.
  struct Case {
    std::vector<FakeWikiPlatform::StreamEvent> events;
    // True makes the fake server break the stream off after the listed events, without a done
    // event.
    bool cut;
    std::string code;
    // The flags expected in the error payload: interrupted for a stream that broke off, credits
    // for an account that has run out of them.
    bool interrupted, credits;
  };
  // The three ways to fail: an error event from the server, whose code is passed on even after
  // some text has come; a stream that breaks off; and a stream that ends properly but never
  // carried any text, which counts as invalid output and not as an empty success.
  const std::vector<Case> failures = {
      {{{"", R"j({"text":"a"})j"}, {"error", R"j({"code":"AI_CREDIT_EXCEEDED"})j"}},
       false,
       "AI_CREDIT_EXCEEDED",
       false,
       true},
      {{{"", R"j({"text":"a"})j"}}, true, "STREAM_INTERRUPTED", true, false},
      {{{"done", "{}"}}, false, "AI_OUTPUT_INVALID", false, false},
  };
  int n = 0;
  for (const auto& c : failures) {
    // A fresh id for each case, fail-0 to fail-2, keeps the events of one failure out of the next
    // one's list.
    const std::string id = "fail-" + std::to_string(n++);
    wiki_.script_stream(c.events, {}, c.cut);
    ASSERT_TRUE(
        d_.call("editor_ai_run", {{"requestId", id}, {"confirmationId", ai}, {"params", params}})
            .ok);
    auto end = wait_terminal(id);
    ASSERT_TRUE(end) << c.code;
    EXPECT_EQ(end->name, kErrorEvent) << c.code;
    EXPECT_EQ(end->payload["code"], c.code);
    EXPECT_EQ(end->payload["interrupted"], c.interrupted) << c.code;
    EXPECT_EQ(end->payload["credits"], c.credits) << c.code;
    EXPECT_FALSE(end->payload["messageKey"].get<std::string>().empty());
    // Reading the events only after the thread is gone means that a token sent after the error
    // would be found as the last event.
    ASSERT_TRUE(run_gone(id));
    auto all = events_of(id);
    EXPECT_EQ(all.back().name, kErrorEvent) << c.code;
  }

  // Cancelled mid-stream: one done event with cancelled set at once, nothing of the run after it,
  // a second cancel and a cancel of an unknown id emit nothing; the id is in use until the thread
  // ends and free afterwards.
  wiki_.script_stream(std::vector<FakeWikiPlatform::StreamEvent>(200, {"", R"j({"text":"x"})j"}),
                      std::chrono::milliseconds(20));
  ASSERT_TRUE(
      d_.call("editor_ai_run", {{"requestId", "slow"}, {"confirmationId", ai}, {"params", params}})
          .ok);
  // Waiting for the first token makes sure that the cancel arrives mid-stream and not before the
  // run has started to write.
  ASSERT_TRUE(d_.wait_for_event(kTokenEvent, std::chrono::seconds(20),
                                [](const json& p) { return p["requestId"] == "slow"; }));
  // A second start under a live id is refused. The count of terminal events below also shows that
  // the refusal did not end the run in progress.
  EXPECT_TRUE(
      d_.call("editor_ai_run", {{"requestId", "slow"}, {"confirmationId", ai}, {"params", params}})
          .rejected_with("INVALID_INPUT"));
  // Cancel trims the id as run does, and it answers ok whether the run is live, already cancelled
  // or unknown, so a caller need not know the run's state.
  ASSERT_TRUE(d_.call("editor_ai_cancel", {{"requestId", " slow"}}).ok);
  ASSERT_TRUE(d_.call("editor_ai_cancel", {{"requestId", "slow"}}).ok);
  ASSERT_TRUE(d_.call("editor_ai_cancel", {{"requestId", "nobody"}}).ok);
  // The events are counted only once the thread has ended; counted earlier, a second terminal
  // event could still be on its way.
  ASSERT_TRUE(run_gone("slow"));
  auto slow = events_of("slow");
  ASSERT_FALSE(slow.empty());
  EXPECT_EQ(slow.back().name, kDoneEvent);
  EXPECT_EQ(slow.back().payload["cancelled"], true);
  int terminals = 0;
  // Adds 1 for each event that is not a token, so a done and an error event for the same run would
  // give 2 and fail.
  for (const auto& e : slow) terminals += e.name != kTokenEvent;
  EXPECT_EQ(terminals, 1);
  EXPECT_TRUE(events_of("nobody").empty());
  wiki_.script_stream({{"", R"j({"text":"again"})j"}, {"done", "{}"}});
  // Only the acceptance of the id is checked here, not how this run ends.
  ASSERT_TRUE(
      d_.call("editor_ai_run", {{"requestId", "slow"}, {"confirmationId", ai}, {"params", params}})
          .ok);
}

TEST_F(EditorCommands, ImagesAndVideosKeepTheirKeyAcrossARetry) {
  connect();
  const std::string image_route = "POST /api/v1/lorvex/wiki/ai/editor/image";
  const std::string image_ok =
      R"j({"url":"https://cdn.example/i.png","markdown":"![harbour](https://cdn.example/i.png)","width":512,"height":512,"model":"m"})j";
  // Answers are given out in order, 503 and then 200. The third call below finds the list used up
  // and still gets the last answer again.
  wiki_.script_route(image_route, {{503, R"j({"code":"AI_UNAVAILABLE"})j"}, {200, image_ok}});
  const json image_params{{"prompt", "  a harbour at dawn "}, {"ratio", "1:1"}};
  // Image calls carry no confirmation id, unlike the video calls further down. The error code
  // comes from the body of the 503 answer.
  EXPECT_TRUE(d_.call("editor_ai_image", {{"params", image_params}, {"retryKey", "job-7"}})
                  .rejected_with("AI_UNAVAILABLE"));
  auto image = d_.call("editor_ai_image", {{"params", image_params}, {"retryKey", "job-7"}});
  ASSERT_TRUE(image.ok) << image.value.dump();
  EXPECT_EQ(image.value["width"], 512);
  ASSERT_TRUE(d_.call("editor_ai_image", {{"params", image_params}}).ok);
  auto sent = wiki_.requests_to("POST", "/api/v1/lorvex/wiki/ai/editor/image");
  ASSERT_EQ(sent.size(), 3u);
  // Both calls named job-7, so they sent one key and the server can recognise the second as a
  // repeat. The third call gave no retryKey and got a key of its own.
  EXPECT_EQ(sent[0].idempotency_key, sent[1].idempotency_key);
  EXPECT_NE(sent[2].idempotency_key, sent[0].idempotency_key);
  EXPECT_EQ(json::parse(sent[0].body)["prompt"], "a harbour at dawn");
  EXPECT_TRUE(d_.call("editor_ai_image", {{"params", json{{"prompt", "x"}, {"style", "oil"}}}})
                  .rejected_with("INVALID_INPUT"));

  // A video job needs its confirmation, and a retry sends the same key again.
  const json video{{"prompt", "tide rising"}, {"durationSeconds", 5}, {"ratio", "16:9"}};
  // Image and video confirmations name the same provider, yet one does not stand in for the other,
  // because the kind itself is compared.
  EXPECT_TRUE(
      d_.call("editor_ai_video", {{"confirmationId", confirm("ai-image")}, {"params", video}})
          .rejected_with("EDITOR_CONFIRMATION_STALE"));
  const std::string vc = confirm("ai-video");
  // The length is what is wrong here: 7 seconds is refused, while 5 with the same ratio is
  // accepted below.
  EXPECT_TRUE(
      d_.call("editor_ai_video",
              {{"confirmationId", vc},
               {"params", json{{"prompt", "t"}, {"durationSeconds", 7}, {"ratio", "16:9"}}}})
          .rejected_with("INVALID_INPUT"));
  wiki_.script_route("POST /api/v1/lorvex/wiki/ai/editor/video",
                     {{500, "{}"}, {200, R"j({"id":41,"status":"queued","progress":0})j"}});
  // The body of the 500 names no error code, so the test asks only that the call fails.
  EXPECT_FALSE(
      d_.call("editor_ai_video", {{"confirmationId", vc}, {"params", video}, {"retryKey", "v-1"}})
          .ok);
  auto job =
      d_.call("editor_ai_video", {{"confirmationId", vc}, {"params", video}, {"retryKey", "v-1"}});
  ASSERT_TRUE(job.ok) << job.value.dump();
  EXPECT_EQ(job.value["id"], 41);
  auto videos = wiki_.requests_to("POST", "/api/v1/lorvex/wiki/ai/editor/video");
  // Two requests, the failed one and its retry; neither of the two calls refused earlier reached
  // the server.
  ASSERT_EQ(videos.size(), 2u);
  EXPECT_EQ(videos[0].idempotency_key, videos[1].idempotency_key);
  // The job number from the answer above becomes part of the path that is polled.
  wiki_.script_route(
      "GET /api/v1/lorvex/wiki/ai/editor/video/41",
      {{200,
        R"j({"id":41,"status":"succeeded","progress":100,"url":"https://cdn.example/v.mp4","markdown":"v"})j"}});
  auto polled = d_.call("editor_ai_video_job", {{"jobId", 41}});
  ASSERT_TRUE(polled.ok) << polled.value.dump();
  EXPECT_EQ(polled.value["status"], "succeeded");
  // 0 is not a valid job id and is refused as input, although polling otherwise needs no
  // confirmation.
  EXPECT_TRUE(d_.call("editor_ai_video_job", {{"jobId", 0}}).rejected_with("INVALID_INPUT"));
}

TEST_F(EditorCommands, UrlImportSendsOnlyPublicTargets) {
  connect();
  const std::string c = confirm("url");
  struct Case {
    std::string url;
    std::string code;
  };
  const std::vector<Case> refused = {
      {"ftp://example.org/x", "EDITOR_URL_INVALID"},
      {"file:///etc/passwd", "EDITOR_URL_INVALID"},
      {"http://127.0.0.1:8080/admin", "EDITOR_URL_NOT_PUBLIC"},
      {"http://localhost/", "EDITOR_URL_NOT_PUBLIC"},
      {"http://10.1.2.3/", "EDITOR_URL_NOT_PUBLIC"},
      {"http://[::1]/", "EDITOR_URL_NOT_PUBLIC"},
      {"http://192.168.0.1/router", "EDITOR_URL_NOT_PUBLIC"},
      {"http://169.254.169.254/latest/meta-data", "EDITOR_URL_NOT_PUBLIC"},
  };
  for (const auto& r : refused) {
    EXPECT_TRUE(
        d_.call("editor_url_import", {{"confirmationId", c}, {"url", r.url}}).rejected_with(r.code))
        << r.url;
  }
  // One check after the loop covers all eight rows, since the fake wiki keeps every request it
  // got.
  EXPECT_TRUE(wiki_.requests_to("POST", "/api/v1/lorvex/wiki/url-import").empty());

  wiki_.script_route("POST /api/v1/lorvex/wiki/url-import",
                     {{200, R"j({"markdown":"# Tide tables\n\n| a |\n"})j"}});
  // A literal address keeps this case free of name lookup. The blanks around it must be gone in
  // the body that is sent.
  auto page = d_.call("editor_url_import",
                      {{"confirmationId", c}, {"url", " https://93.184.216.34/tides "}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  EXPECT_EQ(page.value["markdown"], "# Tide tables\n\n| a |\n");
  // Comparing the raw body, not a parsed field, also shows that nothing but the url is sent.
  EXPECT_EQ(wiki_.requests_to("POST", "/api/v1/lorvex/wiki/url-import").at(0).body,
            R"j({"url":"https://93.184.216.34/tides"})j");
}

TEST_F(EditorCommands, TemplatesRenderIntoNewDocuments) {
  connect();
  wiki_.script_route(
      "GET /api/v1/lorvex/wiki/templates",
      {{200,
        R"j({"total":1,"items":[{"templateId":"5","title":"Ship report","datasetName":"Ships","placeholders":["name"],"updatedAt":"2026-01-01"}]})j"}});
  auto list = d_.call("template_list", {{"keyword", "ship"}, {"pageIndex", 1}, {"pageSize", 20}});
  ASSERT_TRUE(list.ok) << list.value.dump();
  EXPECT_EQ(list.value["items"][0]["title"], "Ship report");
  // Pages count from 1, so index 0 is refused.
  EXPECT_TRUE(d_.call("template_list", {{"pageIndex", 0}, {"pageSize", 20}})
                  .rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(d_.call("template_generate", {{"templateId", "5"}, {"recordIds", json::array()}})
                  .rejected_with("INVALID_INPUT"));

  // One record for each outcome: the first renders, the second reports an error, and the third
  // reports none but has only white space as its text, which counts as failed too.
  wiki_.script_route("POST /api/v1/lorvex/wiki/templates/5/render", {{200, R"j({"items":[
                 {"recordId":"1","title":" INV-4471 ","markdown":"# INV-4471\n\nPassed at 06:40.\n","errors":[]},
                 {"recordId":"2","title":"INV-9","markdown":"","errors":["missing name"]},
                 {"recordId":"3","title":"Blank","markdown":"  \n","errors":[]}]})j"}});
  auto made = d_.call("template_generate",
                      {{"templateId", "5"}, {"recordIds", {"1", "2", "3"}}, {"category", "Ships"}});
  // The call succeeds as a whole although two of three records fail; the caller has to read the
  // failed list.
  ASSERT_TRUE(made.ok) << made.value.dump();
  ASSERT_EQ(made.value["created"].size(), 1u);
  ASSERT_EQ(made.value["failed"].size(), 2u);
  EXPECT_EQ(made.value["failed"][0]["errors"][0], "missing name");
  // Failed records keep the order they were given in, so record 2 comes first and record 3 second.
  EXPECT_EQ(made.value["failed"][1]["recordId"], "3");
  const auto& doc = made.value["created"][0];
  // The title is trimmed, while the text below is stored exactly as rendered, including its last
  // newline.
  EXPECT_EQ(doc["title"], "INV-4471");
  // Reads the text back from the vault by version id, which proves that the document was stored
  // and not just reported.
  auto markdown = library::read_version_markdown(*vault_, doc["versionId"].get<std::string>());
  ASSERT_TRUE(markdown);
  EXPECT_EQ(*markdown, "# INV-4471\n\nPassed at 06:40.\n");
}

TEST_F(EditorCommands, SharingNeedsTheLatestVersionOnTheArticle) {
  connect();
  auto created = library::create_document(*vault_, "Harbour", "", "# Harbour\n");
  ASSERT_TRUE(created);
  // The first half of the result is the document id.
  const std::string doc = created->first;
  wiki_.script_route(
      "GET /api/v1/lorvex/wiki/share/options",
      {{200,
        R"j({"canShare":true,"approvalRequired":false,"articlePublished":false,"wechat":{"channels":[],"autoPublish":true},"weibo":{"channels":[{"channelAccountId":"9","name":"W"}]}})j"}});
  auto options = d_.call("editor_share_options", {{"documentId", doc}});
  ASSERT_TRUE(options.ok) << options.value.dump();
  // A document that was never pushed has no article, so the state is unbound and the article id is
  // null.
  EXPECT_EQ(options.value["pushState"], "unbound");
  EXPECT_TRUE(options.value["wikiArticleId"].is_null());
  // The exact target shows that no query is added when there is no article to ask about.
  EXPECT_EQ(wiki_.requests_to("GET", "/api/v1/lorvex/wiki/share/options").at(0).target,
            "/api/v1/lorvex/wiki/share/options");

  const std::string c = confirm("share");
  // Each of the three calls has one thing wrong, so each error has one cause: no channel, then a
  // confirmation of another kind, and last a document that has not been pushed.
  EXPECT_TRUE(d_.call("editor_share_run", {{"documentId", doc},
                                           {"target", "weibo"},
                                           {"channelAccountIds", json::array()},
                                           {"confirmationId", c}})
                  .rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(d_.call("editor_share_run", {{"documentId", doc},
                                           {"target", "weibo"},
                                           {"channelAccountIds", {"9"}},
                                           {"confirmationId", confirm("ai")}})
                  .rejected_with("EDITOR_CONFIRMATION_STALE"));
  EXPECT_TRUE(d_.call("editor_share_run", {{"documentId", doc},
                                           {"target", "weibo"},
                                           {"channelAccountIds", {"9"}},
                                           {"confirmationId", c}})
                  .rejected_with("SHARE_PUSH_REQUIRED"));
  // Looks through all requests for the word in the path, so it needs no article id to spot a
  // publish call.
  for (const auto& r : wiki_.requests())
    EXPECT_EQ(r.target.find("/publish"), std::string::npos) << r.target;
}

}  // namespace
}  // namespace lorvex::gui
