// Provider connectivity tests against small servers on 127.0.0.1 that answer well or badly.
#include "infra/connectivity/provider_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/platform_client/platform_session.h"
#include "testing/http_server.h"

namespace lorvex::connectivity {
namespace {

using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;

// These tests run the connection checks against local HTTP servers with scripted answers and
// compare the results, often as a whole: message key, parameters, status and pass flag. `record`
// builds the provider under test, and `by_method` gives the POST and the fallback GET separate
// answers, so a case can show which of the two decided. The requests recorded by a server then
// prove what was sent. The platform model test needs no server: it drives the process-wide
// platform session and a catalogue fetcher of its own.
providers::ProviderRecord record(std::string type, std::string model = "m1") {
  providers::ProviderRecord r;
  r.id = "p1";
  r.name = "Test";
  r.provider_type = "openai_compatible";
  r.model_type = std::move(type);
  r.model_name = std::move(model);
  return r;
}

// Answers POSTs with `post` and GETs with `get`.
testing::HttpHandler by_method(int post_status, std::string post_body, int get_status) {
  // The captures are copies because the server calls the handler after this function has returned
  // and its parameters are gone.
  return [=](const RecordedRequest& r, HttpResponseWriter& w) {
    if (r.method == "GET") {
      w.reply(get_status, "");
    } else {
      w.reply(post_status, post_body, {{"Content-Type", "application/json"}});
    }
  };
}

TEST(ProviderConnectivity, EmbeddingDimensions) {
  // The vector holds three numbers, which is where the "3" in the results below comes from. A GET
  // would get 405, which counts as reachable, so a result decided by the probe would carry another
  // message key.
  HttpServer server(by_method(200, R"({"data":[{"embedding":[0.1,0.2,0.3]}]})", 405));
  auto ok = test_provider_connection(record("embedding"), server.url("/v1/embeddings"), "sk-1");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (ProviderTestResult{
                     {{"dimensions", "3"}}, "backend.provider.test_embedding_ok", 200, true}));
  const RecordedRequest sent = server.requests().front();
  EXPECT_EQ(sent.method, "POST");
  // The body is compared as text, so the order of the keys matters too: alphabetical, as
  // nlohmann::json writes its default object type.
  EXPECT_EQ(sent.body, R"({"input":["hello"],"model":"m1"})");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-1");

  auto configured = record("embedding");
  // With a configured size the same three-number answer fails, although the HTTP status is still
  // 200: 3 is not 1024.
  configured.dimensions = 1024;
  auto mismatch = test_provider_connection(configured, server.url("/v1/embeddings"), "sk-1");
  EXPECT_EQ(*mismatch, (ProviderTestResult{{{"actual", "3"}, {"expected", "1024"}},
                                           "backend.provider.test_embedding_dim_mismatch",
                                           200,
                                           false}));

  // A 200 whose body is not JSON fails with the status of the POST itself. The GET would have
  // answered 405 and passed as reachable, so the expected 200 shows that it did not decide here.
  server.set_handler(by_method(200, "not json", 405));
  EXPECT_EQ(*test_provider_connection(record("embedding"), server.url("/"), ""),
            (ProviderTestResult{{{"status", "200"}}, "backend.provider.http_probe", 200, false}));
}

TEST(ProviderConnectivity, ChatAnswersGoodAndBad) {
  struct Case {
    int status;
    std::string body;
    int get_status;
    ProviderTestResult expected;
  };
  // An error message in the body wins over the key for the status: 401 with a message gives
  // test_failed_detail, 401 without one gives test_unauthorized. An empty message counts as none,
  // as the 404 row shows. In the last row the GET fails as well, and the result reports the 503 of
  // the POST, not the 502 of the probe.
  const std::vector<Case> cases = {
      {200, "{}", 405, {{{"status", "200"}}, "backend.provider.test_success", 200, true}},
      {401,
       R"({"error":{"message":"  invalid api key "}})",
       405,
       {{{"detail", "invalid api key"}, {"status", "401"}},
        "backend.provider.test_failed_detail",
        401,
        false}},
      {401, "", 405, {{{"status", "401"}}, "backend.provider.test_unauthorized", 401, false}},
      {402, "", 405, {{{"status", "402"}}, "backend.provider.test_payment_required", 402, false}},
      {403, "", 405, {{{"status", "403"}}, "backend.provider.test_forbidden", 403, false}},
      {404,
       R"({"message":""})",
       405,
       {{{"status", "404"}}, "backend.provider.test_not_found", 404, false}},
      {500,
       R"({"message":"overloaded"})",
       405,
       {{{"detail", "overloaded"}, {"status", "500"}},
        "backend.provider.test_failed_detail",
        500,
        false}},
      // No detail: the GET probe decides.
      {503, "", 405, {{{"status", "405"}}, "backend.provider.http_probe_reachable", 405, true}},
      {503, "", 502, {{{"status", "503"}}, "backend.provider.http_probe", 503, false}},
  };
  for (const Case& c : cases) {
    // A new server for each case keeps the recorded requests apart, so `front()` below is this
    // case's POST even when a GET follows it.
    HttpServer server(by_method(c.status, c.body, c.get_status));
    auto result =
        test_provider_connection(record("chat"), server.url("/v1/chat/completions"), "sk-secret");
    ASSERT_TRUE(result.has_value()) << c.status;
    EXPECT_EQ(*result, c.expected) << c.status << " " << c.body;
    EXPECT_EQ(server.requests().front().body,
              R"({"max_tokens":16,"messages":[{"content":"hi","role":"user"}],"model":"m1"})");
    // The key is sent as the credential and appears nowhere in the result.
    for (const auto& [name, value] : result->params)
      EXPECT_EQ(value.find("sk-secret"), std::string::npos);
  }
}

TEST(ProviderConnectivity, UnreachableServerGivesTheProbeError) {
  std::string url;
  {
    // The inner scope destroys the server before the check runs, which leaves a well-formed URL
    // with no server behind it.
    HttpServer gone(HttpServer::fixed(200, ""));
    url = gone.url("/v1/chat/completions");
  }
  // Both the POST and the GET that should explain its failure get no answer, so the outcome is an
  // error text instead of a `ProviderTestResult`.
  auto result = test_provider_connection(record("chat"), url, "sk-1");
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(result.error().find("sk-1"), std::string::npos);
}

TEST(ProviderConnectivity, RerankAndDecision) {
  HttpServer rerank(by_method(200,
                              R"({"results":[{"index":0,"relevance_score":0.9},)"
                              R"({"index":1,"relevance_score":0.8}]})",
                              405));
  // The count is the number of entries in "results", here 2. A rerank that passes carries no HTTP
  // status, unlike an embedding or a chat.
  EXPECT_EQ(*test_provider_connection(record("rerank"), rerank.url("/v1/rerank"), "k"),
            (ProviderTestResult{
                {{"count", "2"}}, "backend.provider.test_rerank_ok", std::nullopt, true}));
  auto body = nlohmann::json::parse(rerank.requests().front().body);
  EXPECT_EQ(body["query"], "hello");
  EXPECT_EQ(body["documents"], nlohmann::json::array({"hello", "hello"}));

  // A failing rerank service falls back to the probe.
  HttpServer broken(by_method(500, "", 400));
  // The rerank fails with 500, but the GET answers 400, which counts as reachable.
  EXPECT_EQ(test_provider_connection(record("rerank"), broken.url("/v1/rerank"), "k")->message_key,
            "backend.provider.http_probe_reachable");

  HttpServer durar(by_method(200, "{}", 405));
  auto d = test_provider_connection(record("decision", "durar"), durar.url("/v1"), "k");
  EXPECT_EQ(d->message_key, "backend.provider.test_success");
  // The configured URL ends at /v1 and the request goes to /v1/decide, so the last path segment is
  // added when the check is made.
  EXPECT_EQ(durar.requests().front().target, "/v1/decide");
  EXPECT_EQ(durar.requests().front().body,
            R"({"allow_absent":true,"question":"Does answering this query require real-time )"
            R"(information from the web?"})");

  HttpServer zaz(by_method(401, "", 405));
  // The model name selects the shape of the request: this one names the model and wraps the
  // question under "web_needed", while the body for "durar" holds only the question and a flag.
  auto z = test_provider_connection(record("decision", "zaz-1.13"), zaz.url("/v1/decide"), "k");
  EXPECT_EQ(z->message_key, "backend.provider.test_unauthorized");
  EXPECT_EQ(zaz.requests().front().body,
            R"({"model":"zaz-1.13","questions":{"web_needed":{"criteria":{"false":"no","true":)"
            R"("yes"},"instructions":"Does answering this query require real-time information )"
            R"(from the web?","type":"noul"}},"state":{"query":"connection test"}})");
}

TEST(ProviderConnectivity, SpeechSendsHalfASecondOfSilence) {
  HttpServer ok([](const RecordedRequest&, HttpResponseWriter& w) {
    w.reply(200, R"({"text":""})", {{"Content-Type", "application/json"}});
  });
  auto passed = test_provider_connection(record("speech", "whisper-1"), ok.url("/v1/audio"), "sk");
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->message_key, "backend.provider.test_speech_ok");
  EXPECT_TRUE(passed->passed);
  EXPECT_FALSE(passed->status_code.has_value());
  const std::string body = ok.requests().front().body;
  const auto riff = body.find("RIFF");
  ASSERT_NE(riff, std::string::npos);
  // The audio runs from "RIFF" to the last line break followed by two dashes, which opens the
  // closing multipart boundary. This works only while the audio is the last part of the form.
  const std::string wav = body.substr(riff, body.rfind("\r\n--") - riff);
  // 44 header bytes and 16000 bytes of samples. In this header layout the "data" tag stands at
  // offset 36, its size at 40, and the samples begin at 44.
  EXPECT_EQ(wav.size(), 16044U);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(wav.find_first_not_of('\0', 44), std::string::npos);  // silence
  // The last pair shows that a 200 is not enough: a reply without "text" fails too. A failed
  // speech test reports its status, while the passed one above has none.
  for (auto [status, expected] : {std::pair{401, 401}, {429, 429}, {500, 500}, {200, 200}}) {
    HttpServer refusing([status](const RecordedRequest&, HttpResponseWriter& w) {
      w.reply(status, R"({"no":"text"})", {{"Content-Type", "application/json"}});
    });
    auto failed = test_provider_connection(record("speech"), refusing.url("/t"), "sk");
    ASSERT_TRUE(failed.has_value()) << status;
    EXPECT_FALSE(failed->passed);
    EXPECT_EQ(failed->status_code, expected);
  }
  // A line break in the model name gives an error code and not a failed result, even though this
  // server answers well.
  auto invalid = test_provider_connection(record("speech", "bad\nmodel"), ok.url("/t"), "sk");
  EXPECT_EQ(invalid.error(), "SPEECH_AUDIO_INVALID");
}

TEST(ProviderConnectivity, PlatformModels) {
  using embedding::AccountCatalogItem;
  // The rerank calls below find their entry by catalogue id, the embedding call by model name.
  std::vector<AccountCatalogItem> catalog(2);
  catalog[0].catalog_id = "rr-1";
  catalog[0].operation = "rerank";
  catalog[0].model_name = "rerank-large";
  catalog[1].catalog_id = "emb-1";
  catalog[1].operation = "embedding";
  catalog[1].model_name = "embed-large";
  catalog[1].dimensions = 1024;
  int fetches = 0;
  std::optional<platform_client::PlatformCallError> failing;
  // The fetcher captures by reference, so it counts its calls in `fetches` and starts to fail as
  // soon as `failing` is set further down.
  const embedding::PlatformCatalogFetcher fetch = [&](const platform_client::PlatformClient&, bool)
      -> std::expected<std::vector<AccountCatalogItem>, platform_client::PlatformCallError> {
    ++fetches;
    if (failing) return std::unexpected(*failing);
    return catalog;
  };
  const ProviderTestResult login{
      {}, "backend.provider.test_platform_login_required", std::nullopt, false};
  const ProviderTestResult ok{{}, "backend.provider.test_platform_ok", std::nullopt, true};
  const ProviderTestResult gone{
      {}, "backend.provider.test_platform_unavailable", std::nullopt, false};
  platform_client::set_platform_session(nullptr);
  EXPECT_EQ(*test_platform_rerank("rr-1", fetch), login);
  EXPECT_EQ(*test_platform_embedding("embed-large", 1024, fetch), login);
  // Without a session both checks stop before the catalogue is fetched.
  EXPECT_EQ(fetches, 0);

  platform_client::set_platform_session(std::make_shared<platform_client::PlatformClient>());
  EXPECT_EQ(*test_platform_rerank("rr-1", fetch), ok);
  EXPECT_EQ(*test_platform_rerank("rr-2", fetch), gone);
  EXPECT_EQ(*test_platform_embedding("embed-large", 1024, fetch), ok);
  // The model exists but has 1024 dimensions, so asking for 768 gives the same result as a model
  // that is not offered.
  EXPECT_EQ(*test_platform_embedding("embed-large", 768, fetch), gone);
  // A failed fetch is an error with the code of the call, kept apart from "unavailable", which
  // needs a catalogue that was read.
  failing = platform_client::PlatformCallError{"PLATFORM_HTTP_502", 502, true};
  EXPECT_EQ(test_platform_embedding("embed-large", 1024, fetch).error(), "PLATFORM_HTTP_502");
  EXPECT_EQ(test_platform_rerank("rr-1", fetch).error(), "PLATFORM_HTTP_502");
  // The session is shared by the whole process and would otherwise stay set for tests that run
  // later.
  platform_client::set_platform_session(nullptr);
}

TEST(ProviderConnectivity, ErrorDetailFromBody) {
  EXPECT_EQ(error_detail_from_body(R"({"error":{"message":" x "}})"), "x");
  // A blank nested message does not end the search; the top-level one is used instead.
  EXPECT_EQ(error_detail_from_body(R"({"error":{"message":"  "},"message":"top"})"), "top");
  EXPECT_EQ(error_detail_from_body(R"({"error":"flat","message":"top"})"), "top");
  // A message over the limit is dropped whole, not cut: 201 bytes give nothing, 200 bytes are
  // kept.
  EXPECT_EQ(error_detail_from_body(R"({"message":")" + std::string(201, 'a') + R"("})"),
            std::nullopt);
  EXPECT_EQ(error_detail_from_body(R"({"message":")" + std::string(200, 'a') + R"("})"),
            std::string(200, 'a'));
  EXPECT_EQ(error_detail_from_body("[1]"), std::nullopt);
  EXPECT_EQ(error_detail_from_body("oops"), std::nullopt);
  EXPECT_EQ(http_probe_failed_result(418),
            (ProviderTestResult{{{"status", "418"}}, "backend.provider.http_probe", 418, false}));
}

}  // namespace
}  // namespace lorvex::connectivity
