// Tests of the platform's model catalogue (strict reader, cache freshness on a stepped clock,
// lookups and alias chains), its execution records and its result files.
#include "infra/platform_client/platform_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "infra/platform_client/execution_view.h"
#include "infra/platform_client/platform_results.h"
#include "infra/testing/platform_client_fixture.h"
#include "testing/http_server.h"

namespace lorvex::platform_client {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;
using E = ThinkingEffort;

// ---- the reader ----

TEST(CatalogReader, ValidShapes) {
  // Both lists are optional, so an empty object is a valid catalogue and not an error.
  auto empty = read_catalog_body("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_TRUE(empty->aliases.empty());

  // One body covers both record shapes, unknown keys at three levels (`other`, `unknown` and
  // `extra`, two of them with nulls inside) and white space after the end.
  auto body = read_catalog_body(R"({
    "items": [
      {"catalogId": "c1", "operation": "chat", "label": "L", "maxOutputTokens": -1,
       "capabilities": {"vision": true, "extra": null}, "unknown": [1, 2],
       "thinkingLevels": [" High", "high", "nonsense", "LOW"], "thinkingDefault": null},
      ["c2", "embedding"],
      {"catalogId": "c3", "operation": "chat", "thinkingDefault": "minimal", "dimensions": 1024}
    ],
    "aliases": [["chat", "old", "c1"]],
    "other": {"whatever": null}
  }  )"
                                "\n");
  ASSERT_TRUE(body) << body.error();
  ASSERT_EQ(body->items.size(), 3u);
  const AccountCatalogItem& c1 = body->items[0];
  EXPECT_EQ(c1.label, "L");
  // Token limits are read as signed, so -1 is kept as given; the same number in `dimensions` is
  // refused in the next test.
  EXPECT_EQ(c1.max_output_tokens, -1);
  EXPECT_TRUE(c1.capabilities.vision);
  EXPECT_FALSE(c1.capabilities.tools);
  // " High" and "high" are the same effort and count once, "nonsense" is skipped and "LOW" matches
  // despite its case, so four strings give two levels in the order of first appearance.
  EXPECT_EQ(c1.thinking_levels, (std::vector<E>{E::High, E::Low}));
  // Null is accepted for this one field and leaves it unset.
  EXPECT_FALSE(c1.thinking_default);
  // Two values fill the first two of the fifteen fields and the rest keep their defaults.
  EXPECT_EQ(body->items[1].catalog_id, "c2");
  EXPECT_EQ(body->items[1].operation, "embedding");
  EXPECT_EQ(body->items[1].label, "");
  // "minimal" is not taken as an effort, yet the item is kept and its other fields are read.
  EXPECT_FALSE(body->items[2].thinking_default);
  EXPECT_EQ(body->items[2].dimensions, 1024u);
  EXPECT_EQ(body->aliases, (std::vector<CatalogAlias>{{"chat", "old", "c1"}}));
}

TEST(CatalogReader, ViolationsRejectTheWholeAnswer) {
  // Each text should break one rule, so that an accepted text points to the rule that was lost.
  // `catalog_id` counts as an unknown key and leaves `catalogId` missing; 2.0 and 1e3 are whole
  // but not plain integers; 9223372036854775808 is one above the signed maximum.
  const char* bad[] = {
      "",
      R"({"items":[{"operation":"chat"}]})",
      R"({"items":[{"catalogId":"c"}]})",
      R"({"items":[{"catalog_id":"c","operation":"chat"}]})",
      R"({"aliases":[{"operation":"chat","from":"a"}]})",
      R"({"items":[{"catalogId":"c","operation":"chat","label":null}]})",
      R"({"items":[{"catalogId":"c","operation":"chat","dimensions":-1}]})",
      R"({"items":[{"catalogId":"c","operation":"chat","imageMaxCount":2.0}]})",
      R"({"items":[{"catalogId":"c","operation":"chat","maxInputTokens":1e3}]})",
      R"({"items":[{"catalogId":"c","operation":"chat","maxOutputTokens":9223372036854775808}]})",
      R"({"items":[{"catalogId":"c","operation":"chat","videoAudio":"yes"}]})",
      R"({"items":[{"catalogId":"c","operation":"chat","thinkingLevels":"high"}]})",
      R"({"items":[{"catalogId":"c","operation":"chat","thinkingLevels":["high",1]}]})",
      R"({"items":[{"catalogId":"c","operation":"chat","capabilities":{"vision":1}}]})",
      R"({"items":[],"items":[]})",
      R"({"items":[{"catalogId":"c","operation":"chat","label":"a","label":"b"}]})",
      R"({"items":[["c","chat","","","","",0,{},0,0,0,0,false,[],null,"extra"]]})",
      R"({"items":null})",
      R"({"items":{}})",
      R"({} x)",
      R"("catalogue")",
  };
  // Streaming the text shows which entry was accepted, which the loop alone would not tell.
  for (const char* text : bad) EXPECT_FALSE(read_catalog_body(text).has_value()) << text;
  // Sixteen values are too many; fifteen are all the fields.
  EXPECT_TRUE(
      read_catalog_body(R"({"items":[["c","chat","","","","",0,{},0,0,0,0,false,[],null]]})"));
}

// ---- fetching and the cache ----

class CatalogCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = test::make_test_platform_client(server_.url(""), secrets_);
    // Stops the test here when no client was made, before the next line uses the pointer.
    ASSERT_TRUE(client_);
    // The client reads its time from `now_`, so a test ages the cache by changing that member and
    // never has to wait.
    client_->now = [this] { return now_; };
  }
  // Replaces the answer for later requests only; what the client has cached stays as it is.
  void answer(std::string body, int status = 200) {
    server_.set_handler(HttpServer::fixed(status, std::move(body)));
  }

  std::shared_ptr<test::MemorySecretStorage> secrets_ =
      std::make_shared<test::MemorySecretStorage>();
  // Declared before the client, so it is ready when SetUp asks for its address and is destroyed
  // after the client is released. The default answer is a valid empty catalogue.
  HttpServer server_{HttpServer::fixed(200, "{}")};
  SharedPlatformClient client_;
  // Starts well above zero so that a test can also step the clock back.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1000h);
};

// The first two entries share operation and id and differ only in label, which shows which of them
// a lookup picks.
constexpr const char* kTwoChats = R"({"items":[
  {"catalogId":"m1","operation":"chat","label":"first"},
  {"catalogId":"m1","operation":"chat","label":"second"},
  {"catalogId":"e1","operation":"embedding"}]})";

TEST_F(CatalogCacheTest, FreshForThirtyWholeSecondsThenFetchedAgain) {
  answer(kTwoChats);
  // There is no cache yet, so this lookup has to fetch. The result has two layers: the outer one
  // says whether the call worked, the inner one whether an item matched.
  auto first = cached_platform_catalog(*client_, "chat", "m1");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->label, "first");  // the first of two equal entries
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].method, "GET");
  EXPECT_EQ(server_.requests()[0].target, kPlatformCatalogPath);

  // No match is a success with an empty inner value, and it is answered from the cache.
  EXPECT_FALSE(cached_platform_catalog(*client_, "Chat", "m1").value());  // byte-exact
  // 29.9 seconds are cut to 29 whole seconds, which is below 30, so the cache still serves the
  // next lookup.
  now_ += 29s + 900ms;
  EXPECT_TRUE(cached_platform_catalog(*client_, "embedding", "e1").value());
  EXPECT_EQ(server_.request_count(), 1u);

  // At 30 seconds the lookup fetches; a failed refresh fails the lookup and keeps the old cache.
  now_ += 100ms;
  answer(R"({"code":"upstream.down"})", 503);
  auto failed = cached_platform_catalog(*client_, "chat", "m1");
  ASSERT_FALSE(failed.has_value());
  // The code is taken from the answer's body; the status is kept and the error is marked as worth
  // a retry.
  EXPECT_EQ(failed.error(), (PlatformCallError{"upstream.down", 503, true}));
  EXPECT_EQ(server_.request_count(), 2u);
  // find_catalog_item never fetches, so a hit here proves that the failed refresh left the old
  // cache in place.
  EXPECT_TRUE(find_catalog_item(*client_, "chat", "m1"));

  // A clock reading before the fetch time counts as fresh.
  now_ -= 1h;
  answer(kTwoChats);
  // The clock now stands 59 minutes 30 seconds before the fetch. The failed refresh did not move
  // the fetch time, so the comparison is still with the first fetch.
  EXPECT_TRUE(cached_platform_catalog(*client_, "chat", "m1").value());
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(CatalogCacheTest, ForceAndAgeRulesOfTheWholeList) {
  answer(kTwoChats);
  // Even without force the first call fetches, because there is nothing cached to return.
  EXPECT_EQ(fetch_platform_catalog(*client_, false).value().size(), 3u);
  now_ += 1h;
  // An hour is far past the freshness limit, but this function ignores age unless forced; the
  // count of one request confirms it.
  EXPECT_EQ(fetch_platform_catalog(*client_, false).value().size(), 3u);
  EXPECT_EQ(server_.request_count(), 1u);
  answer("{}");
  // Force goes past an existing cache and replaces it, here with an empty list.
  EXPECT_TRUE(fetch_platform_catalog(*client_, true).value().empty());
  EXPECT_EQ(server_.request_count(), 2u);
  // The empty catalogue is cached: lookups find nothing and send nothing.
  EXPECT_FALSE(cached_platform_catalog(*client_, "chat", "m1").value());
  EXPECT_EQ(server_.request_count(), 2u);

  // An invalid answer keeps the previous cache.
  answer(kTwoChats);
  ASSERT_TRUE(fetch_platform_catalog(*client_, true));
  // The item has no operation, so the whole answer is refused although it is well-formed JSON.
  answer(R"({"items":[{"catalogId":"x"}]})");
  EXPECT_EQ(fetch_platform_catalog(*client_, true).error(),
            (PlatformCallError{"PLATFORM_RESPONSE_INVALID", std::nullopt, false}));
  // Reading without force returns the cache as it stands: the three items from before the bad
  // answer.
  EXPECT_EQ(fetch_platform_catalog(*client_, false).value().size(), 3u);
}

TEST_F(CatalogCacheTest, AliasChains) {
  EXPECT_FALSE(find_catalog_item(*client_, "chat", "m1"));  // nothing fetched yet
  // The aliases form separate cases: A has both an item and an alias, a1 reaches C in two steps, p
  // and q point at each other, and h1 to h6 build a chain in which the number is the count of
  // steps to C. C exists as a chat item only.
  answer(R"({"items":[
      {"catalogId":"C","operation":"chat"},
      {"catalogId":"A","operation":"chat","label":"direct"},
      {"catalogId":"X","operation":"image_generate"}],
    "aliases":[
      ["chat","A","C"], ["chat","B","C"], ["chat","a1","B"],
      ["image_generate","img","C"],
      ["chat","p","q"], ["chat","q","p"],
      ["chat","h5","h4"], ["chat","h4","h3"], ["chat","h3","h2"], ["chat","h2","h1"],
      ["chat","h1","C"], ["chat","h6","h5"]]})");
  ASSERT_TRUE(fetch_platform_catalog(*client_, true));
  EXPECT_EQ(find_catalog_item(*client_, "chat", "A")->label, "direct");  // items before aliases
  // Three ids are searched: a1, B and then C, where the item is found.
  EXPECT_EQ(find_catalog_item(*client_, "chat", "a1")->catalog_id, "C");
  // The ids searched are h5, h4, h3, h2, h1 and C, exactly the six allowed; starting from h6 would
  // need a seventh.
  EXPECT_EQ(find_catalog_item(*client_, "chat", "h5")->catalog_id, "C");  // five hops
  EXPECT_FALSE(find_catalog_item(*client_, "chat", "h6"));                // six hops
  // The walk keeps no record of ids already visited; the limit on steps is what ends it.
  EXPECT_FALSE(find_catalog_item(*client_, "chat", "p"));                 // a cycle
  EXPECT_FALSE(find_catalog_item(*client_, "chat", "X"));                 // another operation
  EXPECT_FALSE(find_catalog_item(*client_, "chat", "img"));               // another's alias
  // The alias is followed, but the item must match the operation as well, and the only
  // image_generate item is X.
  EXPECT_FALSE(find_catalog_item(*client_, "image_generate", "img"));     // C serves chat only
}

// ---- execution records ----

TEST(ExecutionViewReader, NamesTypesAndRepeats) {
  // Both spellings may be mixed within one record, null is allowed for the list and the review
  // flag, and the unknown member `x` is skipped.
  auto mixed = parse_execution_view(R"({"request_id":"r1","executionState":"succeeded",
                                        "resultRefs":null,"reviewRequired":null,"x":{"y":1}})");
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->request_id, "r1");
  EXPECT_EQ(mixed->execution_state, "succeeded");
  EXPECT_TRUE(mixed->result_refs.empty());
  EXPECT_FALSE(mixed->review_required);
  EXPECT_FALSE(mixed->error_code);
  // The pointer is null because `result` was not given at all.
  EXPECT_EQ(mixed->result, nullptr);

  // All twelve values in member order; the null in eighth place leaves the prepared error unset.
  auto full = parse_execution_view(
      R"(["r2","outcome_unknown","billed","delivered",true,"ref",["a","b"],null,"usage_unknown",true,false,{"k":1}])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->usage_present);
  // Comparing the optional with plain text also fails when it is empty, so presence needs no
  // separate check.
  EXPECT_EQ(full->result_ref, "ref");
  EXPECT_EQ(full->result_refs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->error_code, "usage_unknown");
  // Ends the test before the next line follows the pointer.
  ASSERT_NE(full->result, nullptr);
  // The inner braces hold a string and a value, which the library turns into an object with the
  // key "k", not into an array.
  EXPECT_EQ(*full->result, (nlohmann::json{{"k", 1}}));

  // One use of each spelling counts as a repeat, although the library sees two different keys. The
  // message names the snake_case form.
  auto twice = parse_execution_view(R"({"executionState":"a","execution_state":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("execution_state"), std::string::npos) << twice.error();
  // Null is a type error for the request id, whereas the first record above was allowed null for
  // optional members.
  EXPECT_FALSE(parse_execution_view(R"({"requestId":null})"));
  EXPECT_FALSE(parse_execution_view(R"({"usagePresent":"yes"})"));
  EXPECT_FALSE(parse_execution_view(R"("r1")"));
}

TEST(ExecutionViewFetch, PathRenewalAndFailures) {
  std::shared_ptr<test::MemorySecretStorage> secrets =
      std::make_shared<test::MemorySecretStorage>();
  // Accepts only the second token, so a request with the first one gets 401 and the call can
  // succeed only after a renewal.
  HttpServer server([](const RecordedRequest& r, HttpResponseWriter& w) {
    if (r.header("Authorization") != "Bearer tok-2") {
      w.reply(401, "{}");
      return;
    }
    w.reply(200, R"({"requestId":"a?b","executionState":"running"})");
  });
  auto client = test::make_test_platform_client(server.url(""), secrets, "tok-1");
  int renewals = 0;
  // Storing the new token is what lets the repeated request pass; the hook itself returns only
  // success or failure.
  client->refresh_credential = [&]() -> std::expected<void, PlatformCallError> {
    ++renewals;
    test::store_test_token(*secrets, "tok-2");
    return {};
  };
  auto view = fetch_execution_view(*client, "a?b", "chat");
  ASSERT_TRUE(view.has_value()) << view.error().code;
  EXPECT_EQ(view->execution_state, "running");
  EXPECT_EQ(renewals, 1);
  // Two requests: the refused one and its repeat after the single renewal.
  ASSERT_EQ(server.request_count(), 2u);
  // The question mark in the id reaches the server as it is, which pins down that the id is
  // inserted without escaping.
  EXPECT_EQ(server.requests()[1].target, "/api/v1/lorvex/platform/executions/a?b?operation=chat");

  server.set_handler(HttpServer::fixed(200, R"({"requestId":null})"));
  EXPECT_EQ(fetch_execution_view(*client, "r", "chat").error(),
            (PlatformCallError{"PLATFORM_RESPONSE_INVALID", std::nullopt, false}));
  // One byte over the limit. A body of spaces would also fail the reader, so the separate code
  // shows that the size is judged first.
  server.set_handler(HttpServer::fixed(200, std::string(kPlatformMaxAnswerBytes + 1, ' ')));
  EXPECT_EQ(fetch_execution_view(*client, "r", "chat").error().code, "PLATFORM_RESPONSE_TOO_LARGE");
}

// ---- result files ----

class ResultFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = test::make_test_platform_client(server_.url(""), secrets_);
    ASSERT_TRUE(client_);
  }
  // Sets the answer for later downloads; a digest or length of nullopt leaves that header out. The
  // handler captures by value because it runs after this function has returned.
  void serve(std::string body, std::optional<std::string> digest, std::optional<std::string> length,
             int status = 200) {
    server_.set_handler([=](const RecordedRequest&, HttpResponseWriter& w) {
      testing::HeaderList headers = {{"Content-Type", "video/mp4"}};
      if (digest) headers.emplace_back("X-Content-Sha256", *digest);
      if (length) headers.emplace_back("X-Content-Length", *length);
      w.reply(status, body, headers);
    });
  }

  std::shared_ptr<test::MemorySecretStorage> secrets_ =
      std::make_shared<test::MemorySecretStorage>();
  HttpServer server_{HttpServer::fixed(200, "")};
  SharedPlatformClient client_;
  PlatformResultRef ref_{"att-1", "att-1", "res-1", "video_generate"};
};

TEST_F(ResultFiles, DownloadIsCheckedAgainstTheAnnouncement) {
  const std::string bytes = "movie bytes";
  // The announced digest is in upper case to show that its case does not matter; the result
  // reports the form that sha256_hex gives.
  std::string upper = base::sha256_hex(bytes);
  // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
  // the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve(bytes, upper, std::to_string(bytes.size()));
  auto file = download_platform_result(*client_, ref_);
  ASSERT_TRUE(file.has_value()) << file.error().code;
  EXPECT_EQ(file->bytes, bytes);
  EXPECT_EQ(file->sha256, base::sha256_hex(bytes));
  EXPECT_EQ(file->content_type, "video/mp4");
  EXPECT_EQ(file->length, static_cast<std::int64_t>(bytes.size()));
  const RecordedRequest sent = server_.requests().at(0);
  EXPECT_EQ(sent.target, kPlatformResultsDownloadPath);
  // Compared as text, so the order of the keys and the compact form are part of what is checked.
  EXPECT_EQ(
      sent.body,
      R"({"attemptId":"att-1","offset":0,"operation":"video_generate","resultId":"res-1","targetRequestId":"att-1"})");

  // Shared by the three cases that follow: no length announced, a length one byte too large, and
  // the digest of other bytes. Each keeps the other header right so that a single check is at
  // work.
  const PlatformCallError mismatch{"PLATFORM_RESULT_MISMATCH", std::nullopt, true};
  serve(bytes, base::sha256_hex(bytes), std::nullopt);
  EXPECT_EQ(download_platform_result(*client_, ref_).error(), mismatch);
  serve(bytes, base::sha256_hex(bytes), std::to_string(bytes.size() + 1));
  EXPECT_EQ(download_platform_result(*client_, ref_).error(), mismatch);
  serve(bytes, base::sha256_hex("other"), std::to_string(bytes.size()));
  EXPECT_EQ(download_platform_result(*client_, ref_).error(), mismatch);
  // An HTTP failure is reported from its body and status, without looking at the missing
  // announcement headers.
  serve(R"({"code":"result.expired"})", std::nullopt, std::nullopt, 410);
  EXPECT_EQ(download_platform_result(*client_, ref_).error(),
            (PlatformCallError{"result.expired", 410, false}));
}

TEST_F(ResultFiles, RenewalAfter401) {
  serve("{}", std::nullopt, std::nullopt, 401);
  // No renewal hook has been set yet, so the 401 is returned after a single request.
  EXPECT_EQ(download_platform_result(*client_, ref_).error().http_status, 401);
  EXPECT_EQ(server_.request_count(), 1u);
  int renewals = 0;
  client_->refresh_credential = [&]() -> std::expected<void, PlatformCallError> {
    ++renewals;
    return {};
  };
  // The renewal succeeds but the server refuses again. The second 401 is final, so there is one
  // renewal and no loop.
  EXPECT_EQ(download_platform_result(*client_, ref_).error().http_status, 401);
  EXPECT_EQ(renewals, 1);
  // One request from the first download and two from the second.
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(ResultFiles, SizeLimitIsOneHundredSixtyMebibytes) {
  // The limit itself is still allowed; one more byte is refused further down.
  const std::string exact(kPlatformResultMaxBytes, 'v');
  serve(exact, base::sha256_hex(exact), std::to_string(exact.size()));
  auto big = download_platform_result(*client_, ref_);
  ASSERT_TRUE(big.has_value()) << big.error().code;
  EXPECT_EQ(big->bytes.size(), kPlatformResultMaxBytes);
  // Without a length header this would otherwise be a mismatch, so the expected code shows that
  // the size limit takes precedence.
  serve(exact + "v", std::nullopt, std::nullopt);
  EXPECT_EQ(download_platform_result(*client_, ref_).error(),
            (PlatformCallError{"PLATFORM_RESPONSE_TOO_LARGE", std::nullopt, false}));
}

TEST_F(ResultFiles, Acknowledgement) {
  // The fixture's default answer is 200 with an empty body, which is enough for success.
  ASSERT_TRUE(ack_platform_result(*client_, ref_, "dev-1", "abc"));
  EXPECT_EQ(server_.requests().at(0).target, kPlatformResultsAckPath);
  EXPECT_EQ(
      server_.requests().at(0).body,
      R"({"attemptId":"att-1","deliveryId":"dev-1","operation":"video_generate","resultId":"res-1","sha256":"abc","targetRequestId":"att-1"})");
  // The body gives no code, so one is built from the status; a 500 is marked as worth a retry.
  server_.set_handler(HttpServer::fixed(500, "{}"));
  EXPECT_EQ(ack_platform_result(*client_, ref_, "dev-1", "abc").error(),
            (PlatformCallError{"PLATFORM_HTTP_500", 500, true}));
}

TEST(SanitizeFileName, ReservedCharactersDotsAndLength) {
  // Outer dots are removed, and the colon and the slash each become an underscore.
  EXPECT_EQ(sanitize_file_name("..Report: Q3/Q4..", "video", "mp4"), "Report_ Q3_Q4.mp4");
  // Nothing is left after trimming dots and spaces, so the fallback name is used.
  EXPECT_EQ(sanitize_file_name(" . . ", "video", "mp4"), "video.mp4");
  // The literal is split because "c" is a hexadecimal digit and would otherwise be read as part of
  // the \x7f escape.
  EXPECT_EQ(sanitize_file_name("a\tb\x7f"
                               "c",
                               "x", "pdf"),
            "a_b_c.pdf");
  // The stem is cut to 60 characters and the extension is added on top of that.
  EXPECT_EQ(sanitize_file_name(std::string(70, 'n'), "x", "pptx"), std::string(60, 'n') + ".pptx");
  // Cutting at 60 leaves 59 letters and a dot; that dot is dropped too, so trimming also happens
  // after the cut.
  EXPECT_EQ(sanitize_file_name(std::string(59, 'n') + ". tail", "x", "pdf"),
            std::string(59, 'n') + ".pdf");
  const std::string chinese = "报告";  // characters, not bytes, are counted
  std::string many;
  // 35 pairs make 70 characters of three bytes each. 60 characters, or 30 pairs, are kept, whereas
  // a limit in bytes would keep only 20 characters.
  for (int i = 0; i < 35; ++i) many += chinese;
  std::string kept;
  for (int i = 0; i < 30; ++i) kept += chinese;
  EXPECT_EQ(sanitize_file_name(many, "x", "md"), kept + ".md");
}

}  // namespace
}  // namespace lorvex::platform_client
