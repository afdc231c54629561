// The remote editor client against the fake remote wiki on 127.0.0.1 with a real vault session:
// what each call sends (path, query, body, binding, idempotency key), how strictly answers are
// read, the stream's text coalescing, cancellation and endings, and the credential rules (a paid
// request is never sent twice, a reading call is sent again after a renewal).
#include "infra/remote_editor/remote_editor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "infra/testing/fake_wiki_platform_fixture.h"
#include "infra/testing/library_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::remote_editor {
namespace {

using nlohmann::json;
using Fake = collaboration::test::FakeWikiPlatform;

// GoogleTest builds a new fixture for each test, so scripted answers, recorded requests and the
// stored session do not carry over from one test to the next.
class RemoteEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vault has to be open before connect, which takes it and returns the context that the
    // calls under test use.
    vault_ = library::test::open_test_vault(dir_.path() / "v.vault");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // vault.
    ASSERT_TRUE(vault_);
    ctx_ = fake_.connect(vault_);
  }
  // Members are destroyed in reverse order, so the context, the fake and this handle on the vault
  // go before the directory that holds the vault file.
  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  Fake fake_;
  RemoteContext ctx_;
};

// Takes image generation from local refusals to strict reading of the answer. The order matters:
// the check that nothing was sent has to come before the first scripted call.
TEST_F(RemoteEditor, ImageRequestsAreCheckedAndSentOnceWithTheirKey) {
  // Requests refused before anything is sent.
  const std::string long_prompt(2001, 'a');
  // 2000 of these characters take 6000 bytes in UTF-8. Accepting them while 2001 plain letters are
  // refused shows that the limit counts characters, not bytes.
  std::string chinese;
  for (int i = 0; i < 2000; ++i) chinese += "字";
  // In turn: a prompt of white space only, one character too many, a prompt that is not a string,
  // an unknown key, a ratio that is not a string, and an array in place of an object.
  for (const json& params : {json{{"prompt", "  \n "}}, json{{"prompt", long_prompt}},
                             json{{"prompt", 5}}, json{{"prompt", "x"}, {"style", "y"}},
                             json{{"prompt", "x"}, {"ratio", 3}}, json::array()}) {
    EXPECT_EQ(read_editor_image_request(params).error(), RemoteErrorCode::InvalidInput) << params;
  }
  EXPECT_TRUE(read_editor_image_request(json{{"prompt", chinese}}));
  // The same prompt and key are accepted in other calls, so the refusal here comes from the size
  // entry.
  EXPECT_EQ(
      generate_editor_image(ctx_, {{"prompt", "x"}, {"size", std::string(2'000'000, 's')}}, "k")
          .error(),
      RemoteErrorCode::InvalidInput);
  EXPECT_EQ(generate_editor_image(ctx_, {{"prompt", "x"}}, "").error(),
            RemoteErrorCode::InvalidInput);
  // Shows that the refusals above were decided locally. A request that went out and failed
  // remotely would be recorded here.
  EXPECT_TRUE(fake_.requests().empty());

  // The four answers are used up in order, one for each request. The first is valid although its
  // model is empty; the others fail on a blank url, a fractional width and a missing model.
  fake_.script_route(
      "POST /api/v1/lorvex/wiki/ai/editor/image",
      {{200,
        R"j({"url":"https://cdn/x.png","markdown":"![x](https://cdn/x.png)","width":640,"height":480,"model":""})j"},
       {200, R"j({"url":"  ","markdown":"m","width":1,"height":1,"model":"m"})j"},
       {200, R"j({"url":"u","markdown":"m","width":1.5,"height":1,"model":"m"})j"},
       {200, R"j({"url":"u","markdown":"m","width":1,"height":1})j"}});
  const std::string key = new_idempotency_key();
  // The prefix checked in the stream test has 14 characters, which leaves 36 for the part that
  // differs between keys.
  ASSERT_EQ(key.size(), 50u);
  // The spaces around the prompt and the null ratio are there to be removed: the body compared
  // below holds the trimmed prompt and no ratio at all.
  auto ok = generate_editor_image(ctx_, {{"prompt", "  a harbour  "}, {"ratio", nullptr}}, key);
  ASSERT_TRUE(ok) << static_cast<int>(ok.error());
  EXPECT_EQ((*ok)["width"], 640);
  EXPECT_EQ((*ok)["model"], "");
  auto sent = fake_.requests_to("POST", std::string(kImagePath));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"j({"prompt":"a harbour"})j");
  EXPECT_EQ(sent[0].idempotency_key, key);
  EXPECT_EQ(sent[0].binding, collaboration::test::kTestBinding);
  // Uses up the three malformed answers. Each comes with status 200, so the failure is found by
  // reading the body, not from the status.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(generate_editor_image(ctx_, {{"prompt", "x"}}, key).error(),
              RemoteErrorCode::RemoteFailure)
        << i;
  }
  // A retry key gives the same idempotency key every time; two new keys differ.
  EXPECT_EQ(idempotency_key_for_retry("job-1"), idempotency_key_for_retry("job-1"));
  EXPECT_NE(idempotency_key_for_retry("job-1"), idempotency_key_for_retry("job-2"));
  EXPECT_NE(new_idempotency_key(), new_idempotency_key());
}

// Both refusals come from the platform, but only the 401 changes stored state. The test follows
// that state into a third call.
TEST_F(RemoteEditor, PlatformRefusalsKeepTheirCodesAndAnExpiredCredentialIsNotResent) {
  fake_.script_route(
      "POST /api/v1/lorvex/wiki/ai/editor/image",
      {{402, R"j({"code":"AI_CREDIT_EXCEEDED"})j"}, {401, R"j({"code":"CREDENTIAL_EXPIRED"})j"}});
  EXPECT_EQ(generate_editor_image(ctx_, {{"prompt", "x"}}, "k").error(),
            RemoteErrorCode::AiCreditExceeded);
  // Without a way to renew it, the expired credential ends the session: one request only.
  EXPECT_EQ(generate_editor_image(ctx_, {{"prompt", "x"}}, "k").error(),
            RemoteErrorCode::CredentialExpired);
  // Two calls and two requests: neither the 402 nor the 401 led to a second attempt.
  EXPECT_EQ(fake_.requests_to("POST", std::string(kImagePath)).size(), 2u);
  // Reads the session back from the vault, which shows that the expiry was stored and not just
  // returned to the caller.
  auto session = collaboration::load_collaboration_session(*vault_);
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->status, "expired");
  // The third call gets the same error while the count below stays at two, so it is refused from
  // the stored session without reaching the server.
  EXPECT_EQ(generate_editor_image(ctx_, {{"prompt", "x"}}, "k").error(),
            RemoteErrorCode::CredentialExpired);
  EXPECT_EQ(fake_.requests_to("POST", std::string(kImagePath)).size(), 2u);
}

// Sets a GET beside a POST under the same renewal hook: after a 401 the GET goes out again and the
// POST does not.
TEST_F(RemoteEditor, ReadingCallsAreSentAgainAfterARenewal) {
  int renewals = 0;
  // The hook only counts and reports success. What makes the second attempt work is the second
  // scripted answer, not a new credential.
  ctx_.transport.refresh = [&](const AccountSession&) -> std::expected<void, RemoteErrorCode> {
    ++renewals;
    return {};
  };
  // The id is the largest unsigned 64-bit value. It would not fit a signed integer, so the path
  // shows that it is written out as unsigned.
  fake_.script_route("GET /api/v1/lorvex/wiki/ai/editor/video/18446744073709551615",
                     {{401, R"j({"code":"CREDENTIAL_EXPIRED"})j"},
                      {200, R"j({"id":0,"status":"RUNNING","progress":40})j"}});
  auto job = get_editor_video_job(ctx_, 18446744073709551615ull);
  ASSERT_TRUE(job);
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ((*job)["id"], 0);  // a poll answers whatever id the platform gives
  // The answer has neither url nor errorMessage. Both are still present in the result as null, so
  // a caller can read them without first testing for the key.
  EXPECT_TRUE((*job)["url"].is_null());
  EXPECT_TRUE((*job)["errorMessage"].is_null());
  // One request drew the 401 and the other is the repeat after the renewal.
  EXPECT_EQ(fake_.requests_to("GET", "/api/v1/lorvex/wiki/ai/editor/video/").size(), 2u);
  // A submission after a renewal is not repeated.
  fake_.script_route("POST /api/v1/lorvex/wiki/ai/editor/video",
                     {{401, R"j({"code":"CREDENTIAL_EXPIRED"})j"}});
  // The renewal hook is still installed here, so the single POST counted below is due to the kind
  // of call and not to a missing way to renew.
  EXPECT_EQ(
      run_editor_video_job(ctx_, {{"prompt", "p"}, {"durationSeconds", 5}, {"ratio", "16:9"}}, "k")
          .error(),
      RemoteErrorCode::CredentialExpired);
  EXPECT_EQ(fake_.requests_to("POST", std::string(kVideoPath)).size(), 1u);
}

// Checks the rule on its own first, then the body that a valid request sends and how the answer to
// a submission is read.
TEST_F(RemoteEditor, VideoRequestRule) {
  struct Case {
    json params;
    bool valid;
  };
  // Durations of 5, 10 and 15 pass only as JSON integers, and the ratio must match exactly, so a
  // trailing space or a different colon fails. The ratio with hex escapes is split into two
  // literals because an escape takes in every hex digit that follows: the 9 would otherwise become
  // part of \x9A.
  const std::vector<Case> cases = {
      {{{"prompt", "p"}, {"durationSeconds", 5}, {"ratio", "16:9"}}, true},
      {{{"prompt", "p"}, {"durationSeconds", 15}, {"ratio", "21:9"}}, true},
      {{{"prompt", "p"}, {"durationSeconds", 10}, {"ratio", "1:1"}}, true},
      {{{"prompt", "p"}, {"durationSeconds", 6}, {"ratio", "16:9"}}, false},
      {{{"prompt", "p"}, {"durationSeconds", 10.5}, {"ratio", "16:9"}}, false},
      {{{"prompt", "p"}, {"durationSeconds", "10"}, {"ratio", "16:9"}}, false},
      {{{"prompt", "p"}, {"durationSeconds", nullptr}, {"ratio", "16:9"}}, false},
      {{{"prompt", "p"}, {"ratio", "16:9"}}, false},
      {{{"prompt", "p"}, {"durationSeconds", 5}, {"ratio", "16:10"}}, false},
      {{{"prompt", "p"}, {"durationSeconds", 5}, {"ratio", "16:9 "}}, false},
      {{{"prompt", "p"},
        {"durationSeconds", 5},
        {"ratio",
         "16\xEF\xBC\x9A"
         "9"}},
       false},
      {{{"prompt", " "}, {"durationSeconds", 5}, {"ratio", "16:9"}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_editor_video_request(c.params).has_value(), c.valid) << c.params;
  // The second answer differs only in its id of 0. A submission refuses it, since the id is what
  // later polls ask for, while a poll accepts 0 in its answer.
  fake_.script_route("POST /api/v1/lorvex/wiki/ai/editor/video",
                     {{200, R"j({"id":42,"status":"QUEUED","progress":0})j"},
                      {200, R"j({"id":0,"status":"QUEUED","progress":0})j"}});
  auto job = run_editor_video_job(
      ctx_, {{"prompt", " p "}, {"durationSeconds", 10}, {"ratio", "9:16"}}, "key");
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["id"], 42);
  EXPECT_EQ(fake_.requests_to("POST", std::string(kVideoPath))[0].body,
            R"j({"prompt":"p","durationSeconds":10,"ratio":"9:16"})j");
  EXPECT_EQ(run_editor_video_job(
                ctx_, {{"prompt", "p"}, {"durationSeconds", 10}, {"ratio", "9:16"}}, "key")
                .error(),
            RemoteErrorCode::RemoteFailure);
}

// A quote may arrive as an object or as an array read by position. The last two answers are
// refused: one has no estimatedCredits, the other repeats the key available.
TEST_F(RemoteEditor, QuoteQueryAndAnswers) {
  fake_.script_route(
      "GET /api/v1/lorvex/wiki/ai/editor/quote",
      {{200,
        R"j({"available":false,"reasonCode":"AI_NOT_CONFIGURED","billingEnabled":true,"estimatedCredits":3,"maxSourceChars":32000,"maxPromptChars":8000})j"},
       {200, R"j([true,null,false,0,12,32000,8000])j"},
       {200, R"j({"available":true,"billingEnabled":true,"maxSourceChars":1,"maxPromptChars":1})j"},
       {200,
        R"j({"available":true,"available":true,"billingEnabled":true,"estimatedCredits":1,"maxSourceChars":1,"maxPromptChars":1})j"}});
  // A character count of 0 is still sent, as the first target below shows; it is not treated as
  // absent.
  auto a = fetch_editor_quote(ctx_, "video-generate", 0, 10);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["available"], false);
  EXPECT_EQ((*a)["reasonCode"], "AI_NOT_CONFIGURED");
  EXPECT_TRUE((*a)["remainingCredits"].is_null());
  auto b = fetch_editor_quote(ctx_, "rewrite", 120, std::nullopt);
  ASSERT_TRUE(b);
  // 12 is the fifth element of the array, after available, reasonCode, billingEnabled and
  // estimatedCredits, so this pins the order of the positions.
  EXPECT_EQ((*b)["remainingCredits"], 12);
  EXPECT_EQ(fetch_editor_quote(ctx_, "rewrite", 1, std::nullopt).error(),
            RemoteErrorCode::RemoteFailure);
  EXPECT_EQ(fetch_editor_quote(ctx_, "rewrite", 1, std::nullopt).error(),
            RemoteErrorCode::RemoteFailure);
  auto sent = fake_.requests_to("GET", std::string(kQuotePath));
  // Stops the test before the indexing below if fewer than two requests were recorded.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].target,
            std::string(kQuotePath) + "?action=video-generate&chars=0&durationSeconds=10");
  // Without a duration the parameter is left out of the query altogether, not sent empty.
  EXPECT_EQ(sent[1].target, std::string(kQuotePath) + "?action=rewrite&chars=120");
}

// The expected target shows the whole treatment: the keyword is trimmed, inner spaces become plus
// signs, the ampersand becomes %26, and the blank category is dropped.
TEST_F(RemoteEditor, ArticleSearchQueryIsFormEncoded) {
  fake_.script_route(
      "GET /api/v1/lorvex/wiki/articles",
      {{200,
        R"j({"total":1,"items":[{"articleId":"7","title":"T","categoryId":"3","updatedAt":"2026-01-01"}]})j"},
       {200, R"j({"total":1,"items":[{"articleId":"7","title":"T","categoryId":"3"}]})j"}});
  ArticleQuery q;
  q.keyword = "  tide & wave  ";
  q.category_id = "   ";
  q.doc_kind = "table";
  q.page_size = 50;
  auto page = search_articles(ctx_, q);
  ASSERT_TRUE(page);
  // The first answer has no slug, which is read as an empty string, whereas the missing updatedAt
  // in the second answer makes the whole page fail.
  EXPECT_EQ((*page)["items"][0]["slug"], "");
  EXPECT_EQ(
      fake_.requests_to("GET", std::string(kArticlesPath))[0].target,
      std::string(kArticlesPath) + "?keyword=tide+%26+wave&pageIndex=1&pageSize=50&docKind=table");
  EXPECT_EQ(search_articles(ctx_, q).error(), RemoteErrorCode::RemoteFailure);  // no updatedAt
  // 50 was accepted above, so 51 is the first page size past the limit.
  q.page_size = 51;
  EXPECT_EQ(search_articles(ctx_, q).error(), RemoteErrorCode::InvalidInput);
  q.page_size = 1;
  q.page_index = 0;
  EXPECT_EQ(search_articles(ctx_, q).error(), RemoteErrorCode::InvalidInput);
  // Still two, so neither the size of 51 nor the page index of 0 reached the server.
  EXPECT_EQ(fake_.requests_to("GET", std::string(kArticlesPath)).size(), 2u);
}

// The first half has only calls refused before sending, which is why the request list must still
// be empty at its end.
TEST_F(RemoteEditor, TemplatesAndRendering) {
  EXPECT_EQ(list_remote_templates(ctx_, std::nullopt, 1, 51).error(),
            RemoteErrorCode::InvalidInput);
  EXPECT_EQ(list_remote_templates(ctx_, std::nullopt, 0, 5).error(), RemoteErrorCode::InvalidInput);
  std::string keyword;
  for (int i = 0; i < 101; ++i) keyword += "字";
  EXPECT_EQ(list_remote_templates(ctx_, keyword, 1, 5).error(), RemoteErrorCode::InvalidInput);
  // A template id must consist of digits, and 21 of them are too many.
  EXPECT_EQ(get_remote_template(ctx_, "12a").error(), RemoteErrorCode::InvalidInput);
  EXPECT_EQ(get_remote_template(ctx_, std::string(21, '1')).error(), RemoteErrorCode::InvalidInput);
  // Rendering needs at least one record id, and the same id may not appear twice.
  EXPECT_EQ(render_remote_template(ctx_, "1", {}).error(), RemoteErrorCode::InvalidInput);
  EXPECT_EQ(render_remote_template(ctx_, "1", {"2", "2"}).error(), RemoteErrorCode::InvalidInput);
  EXPECT_TRUE(fake_.requests().empty());
  fake_.script_route(
      "GET /api/v1/lorvex/wiki/templates",
      {{200,
        R"j({"total":1,"items":[{"templateId":"5","title":"Report","datasetName":"Ships","placeholders":["name"],"updatedAt":"x"}]})j"}});
  // A blank keyword counts as no keyword: it is missing from the target below, and the call is not
  // refused for it.
  auto page = list_remote_templates(ctx_, "   ", 1, 50);
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["items"][0]["datasetName"], "Ships");
  EXPECT_EQ(fake_.requests_to("GET", std::string(kTemplatesPath))[0].target,
            std::string(kTemplatesPath) + "?pageIndex=1&pageSize=50");
  fake_.script_route(
      "POST /api/v1/lorvex/wiki/templates/5/render",
      {{200, R"j({"items":[{"recordId":"1","title":"A","markdown":"# A","errors":[]}]})j"}});
  // Two records are asked for and the scripted answer holds one item, which is accepted: the
  // number of items need not match the number of ids.
  auto rendered = render_remote_template(ctx_, "5", {"1", "2"});
  ASSERT_TRUE(rendered);
  EXPECT_EQ(fake_.requests_to("POST", "/api/v1/lorvex/wiki/templates/5/render")[0].body,
            R"j({"recordIds":["1","2"]})j");
}

// The options answer reports cover_required as blocker, so the outcome depends on whether the
// caller passes a cover.
TEST_F(RemoteEditor, ShareForWechatUploadsACoverOnlyWhenAsked) {
  const std::string options_with =
      R"j({"canShare":true,"approvalRequired":false,"articlePublished":false,"wechat":{"channels":[],"autoPublish":true,"blocker":"cover_required"},"weibo":{"channels":[{"channelAccountId":"9","name":"W"}]}})j";
  fake_.script_route("GET /api/v1/lorvex/wiki/share/options", {{200, options_with}});
  // A cover that already exists is no failure: sharing goes on, and coverUploaded is false in the
  // result because this call stored nothing.
  fake_.script_route("PUT /api/v1/lorvex/wiki/articles/12/cover",
                     {{409, R"j({"code":"SHARE_COVER_EXISTS"})j"}});
  fake_.script_route(
      "POST /api/v1/lorvex/wiki/articles/12/publish",
      {{200, R"j({"wikiArticleId":"12","status":"published","alreadyPublished":true})j"}});
  fake_.script_route(
      "POST /api/v1/lorvex/wiki/articles/12/share/wechat",
      {{200,
        R"j({"status":"queued","batchId":"b1","deliveries":[{"deliveryId":"d","status":"s","provider":"wechat"}],"unknownResult":false})j"}});
  // With the blocker set and no cover given, the call ends with its own error code, which tells a
  // caller to ask for a cover and try again.
  EXPECT_EQ(publish_and_share_article(ctx_, "12", "wechat", {}, std::nullopt).error(),
            RemoteErrorCode::ShareCoverRequired);
  ShareCover cover{"c.png", "image/png", {0x89, 'P', 'N', 'G'}};
  auto shared = publish_and_share_article(ctx_, "12", "wechat", {}, cover);
  ASSERT_TRUE(shared) << static_cast<int>(shared.error());
  EXPECT_EQ((*shared)["coverUploaded"], false);
  EXPECT_EQ((*shared)["alreadyPublished"], true);
  // An empty channel list is sent as an empty array, not left out, together with confirmed set to
  // true.
  EXPECT_EQ(fake_.requests_to("POST", "/api/v1/lorvex/wiki/articles/12/share/wechat")[0].body,
            R"j({"channelAccountIds":[],"confirmed":true})j");
  // Weibo reads no options and uploads nothing.
  fake_.script_route(
      "POST /api/v1/lorvex/wiki/articles/12/share/weibo",
      {{200, R"j({"status":"queued","batchId":"b2","deliveries":[],"unknownResult":true})j"}});
  // Taken just before the Weibo call, so the comparison afterwards covers that call alone.
  const auto options_before = fake_.requests_to("GET", std::string(kShareOptionsPath)).size();
  auto weibo = publish_and_share_article(ctx_, "12", "weibo", {"9"}, std::nullopt);
  ASSERT_TRUE(weibo);
  EXPECT_EQ((*weibo)["unknownResult"], true);
  EXPECT_EQ(fake_.requests_to("GET", std::string(kShareOptionsPath)).size(), options_before);
  // The cover check: extension, signature and size agree.
  EXPECT_EQ(detect_image_mime("x.webp", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}),
            "image/webp");
  // One byte shorter than the case above: the WEBP mark ends at byte 12, so 11 bytes cannot hold
  // it.
  EXPECT_FALSE(detect_image_mime("x.webp", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B'}));
  // The bytes are a PNG signature, so the jpg extension contradicts them and no type is returned.
  EXPECT_FALSE(detect_image_mime("x.jpg", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
  // The signature is right, but the name is only an extension with nothing before the dot.
  EXPECT_FALSE(detect_image_mime(".png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
}

// An address without a host and a scheme other than http or https are refused before any request.
TEST_F(RemoteEditor, UrlImport) {
  EXPECT_EQ(import_url(ctx_, "http://").error(), RemoteErrorCode::InvalidInput);
  EXPECT_EQ(import_url(ctx_, "ftp://example.org/x").error(), RemoteErrorCode::InvalidInput);
  EXPECT_TRUE(fake_.requests().empty());
  // The markdown is found inside a data wrapper as well as at the top level. The second answer is
  // well formed but holds only white space.
  fake_.script_route(
      "POST /api/v1/lorvex/wiki/url-import",
      {{200, R"j({"data":{"markdown":"# Page\n"}})j"}, {200, R"j({"markdown":" \n"})j"}});
  // Outer spaces are removed and the scheme is matched without regard to case, yet the address is
  // sent with its capitals as typed.
  auto md = import_url(ctx_, "  HTTPS://example.org/page  ");
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, "# Page\n");
  EXPECT_EQ(fake_.requests_to("POST", std::string(kUrlImportPath))[0].body,
            R"j({"url":"HTTPS://example.org/page"})j");
  // Blank markdown counts as a failed import, so a caller does not get an empty page as a success.
  EXPECT_EQ(import_url(ctx_, "https://example.org/").error(), RemoteErrorCode::UrlImportFailed);
}

// Builds one valid body and reuses it for each stream below, so the outcomes differ only through
// the scripted events, the key and the cancel flag.
TEST_F(RemoteEditor, WritingRequestsAndTheirStream) {
  EXPECT_EQ(build_editor_ai_request(json{{"action", "dance"}}).error(),
            RemoteErrorCode::InvalidInput);
  EXPECT_EQ(build_editor_ai_request(json{{"action", "rewrite"}, {"color", "red"}}).error(),
            RemoteErrorCode::InvalidInput);
  EXPECT_EQ(build_editor_ai_request(json{{"action", "rewrite"}, {"scope", "page"}}).error(),
            RemoteErrorCode::InvalidInput);
  EXPECT_EQ(build_editor_ai_request(json{{"action", "review"}}).error(),
            RemoteErrorCode::InvalidInput);
  auto body = build_editor_ai_request(json{{"action", "rewrite"},
                                           {"scope", "selection"},
                                           {"sourceText", "abc"},
                                           {"userPrompt", nullptr}});
  ASSERT_TRUE(body);
  // A null prompt is dropped from the body, not passed on as null.
  EXPECT_FALSE(body->contains("userPrompt"));

  // Many small pieces arrive as fewer, coalesced texts, in order and complete.
  std::vector<Fake::StreamEvent> events;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    events.push_back({"", json{{"text", "w" + std::to_string(i) + " "}}.dump()});
    expected += "w" + std::to_string(i) + " ";
  }
  events.push_back({"done", "{}"});
  fake_.script_stream(events);
  // Stays false in each call that uses it, so those endings come from the stream and not from a
  // cancel.
  std::atomic<bool> cancelled{false};
  std::vector<std::string> texts;
  // Each piece is copied into a string, because the view is only known to be valid during the
  // callback.
  auto outcome = stream_editor_ai(ctx_, new_idempotency_key(), *body, cancelled,
                                  [&](std::string_view t) { texts.emplace_back(t); });
  EXPECT_EQ(outcome.kind, StreamOutcome::Kind::done);
  std::string joined;
  for (const auto& t : texts) joined += t;
  EXPECT_EQ(joined, expected);
  // 40 events went in, so fewer callbacks show that pieces were joined. The comparison above shows
  // that nothing was lost or reordered.
  EXPECT_LT(texts.size(), 40u);
  auto sent = fake_.requests_to("POST", std::string(kStreamPath));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].idempotency_key.substr(0, 14), "lorvex-editor-");

  // Endings: done before text, a server error, a cut stream, a cancel mid-stream.
  fake_.script_stream({{"done", "{}"}});
  // A stream that finishes properly but brought no text is reported as invalid output, not as an
  // empty success.
  EXPECT_EQ(stream_editor_ai(ctx_, "k", *body, cancelled, [](std::string_view) {}).code,
            RemoteErrorCode::AiOutputInvalid);
  // Text that has already arrived does not hide a later error event, whose code becomes the
  // outcome.
  fake_.script_stream({{"", R"j({"text":"a"})j"}, {"error", R"j({"code":"AI_CREDIT_EXCEEDED"})j"}});
  EXPECT_EQ(stream_editor_ai(ctx_, "k", *body, cancelled, [](std::string_view) {}).code,
            RemoteErrorCode::AiCreditExceeded);
  // Here the stream stops after some text with neither a done nor an error event, which is told
  // apart from a normal ending.
  fake_.script_stream({{"", R"j({"text":"a"})j"}}, {}, true);
  EXPECT_EQ(stream_editor_ai(ctx_, "k", *body, cancelled, [](std::string_view) {}).code,
            RemoteErrorCode::StreamInterrupted);
  // 50 events at 50 ms apart last about 2.5 seconds, which leaves time for the cancel to take
  // effect before the stream runs out.
  std::vector<Fake::StreamEvent> slow(50, {"", R"j({"text":"x"})j"});
  fake_.script_stream(slow, std::chrono::milliseconds(50));
  std::atomic<bool> stop{false};
  int pieces = 0;
  auto cancelled_outcome = stream_editor_ai(ctx_, "k", *body, stop, [&](std::string_view) {
    // Sets the flag from inside the callback on the second piece, so the cancel falls in the
    // middle of the stream.
    if (++pieces == 2) stop.store(true);
  });
  EXPECT_EQ(cancelled_outcome.kind, StreamOutcome::Kind::cancelled);
  EXPECT_LT(pieces, 50);
  // An empty idempotency key is refused for streams just as it is for images.
  EXPECT_EQ(stream_editor_ai(ctx_, "", *body, cancelled, [](std::string_view) {}).code,
            RemoteErrorCode::InvalidInput);
}

}  // namespace
}  // namespace lorvex::remote_editor
