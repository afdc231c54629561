/*
 * Checks the shared transport rules in two ways: calls that exchange data run against a local
 * HttpServer, while URL, container, job id and moderation checks run on plain values. Most tests
 * walk a table of cases and compare the result with the expected kind, message or flag. The local
 * server sits on the loopback, which the code under test treats as a private network, so plain
 * http downloads from it pass the URL policy. The recorded requests then show which headers and
 * bodies were sent, or that nothing was sent.
 */
#include "infra/media_gen/media_http.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/http_server.h"

namespace lorvex::media {
namespace {

using lorvex::testing::HttpServer;
using nlohmann::json;

// `name` is printed when a check fails, since all cases share the same assertions. `message` is
// compared in full, so an empty one asserts that no text is passed on.
struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  MediaGenErrorKind kind;
  std::string message;
};

// The table holds just the failing outcomes, including 2xx replies whose body is not JSON. Several
// rows fix the order of the tests inside call_provider_json, such as a 403 winning over a
// moderation code.
TEST(ProviderJsonCall, ClassifiesEveryReply) {
  const std::vector<ReplyCase> cases = {
      {"moderation code under a 403 is a refused key", 403,
       R"({"error":{"code":"DataInspectionFailed","message":"no"}})",
       MediaGenErrorKind::Unauthorized, "no"},
      {"moderation code under error", 400, R"({"error":{"code":"DataInspectionFailed"}})",
       MediaGenErrorKind::Blocked, ""},
      {"moderation code at the top", 400, R"({"code":"Content-Policy","message":"x"})",
       MediaGenErrorKind::Blocked, ""},
      {"numeric code is ignored", 400, R"({"error":{"code":429,"message":"slow down"}})",
       MediaGenErrorKind::Failed, "slow down"},
      {"first array element, trimmed", 400, R"([{"error":{"message":"  word  "}}])",
       MediaGenErrorKind::Failed, "word"},
      {"empty body", 500, "", MediaGenErrorKind::Failed, ""},
      {"plain text is cut to 400 characters", 500, std::string(1000, 'z'),
       MediaGenErrorKind::Failed, std::string(400, 'z')},
      {"unauthenticated status", 400, R"({"error":{"status":"UNAUTHENTICATED","message":"m"}})",
       MediaGenErrorKind::Unauthorized, "m"},
      {"invalid key reason", 400,
       R"({"error":{"details":[{"reason":"API_KEY_INVALID"}],"message":"bad key"}})",
       MediaGenErrorKind::Unauthorized, "bad key"},
      {"detail member", 422, R"({"detail":"too long"})", MediaGenErrorKind::Failed, "too long"},
      {"200 that is not JSON", 200, "<html>", MediaGenErrorKind::Failed, "VIDEO_RESPONSE_INVALID"},
      {"204 with an empty body", 204, "", MediaGenErrorKind::Failed, "VIDEO_RESPONSE_INVALID"},
  };
  for (const auto& c : cases) {
    // A new server per case keeps one fixed reply from leaking into the next.
    HttpServer server(HttpServer::fixed(c.status, c.body));
    // Default options have an empty key and the body is null, so the outcome depends on the reply
    // alone.
    auto reply = call_provider_json({}, "GET", server.url("/x"), nullptr);
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().kind, c.kind) << c.name;
    EXPECT_EQ(reply.error().message, c.message) << c.name;
  }
}

TEST(ProviderJsonCall, SendsTheBodyKeyAndHeaders) {
  HttpServer server(HttpServer::fixed(200, R"({"ok":[1]})"));
  ProviderCallOptions options;
  options.api_key = "sk-test";
  options.extra_headers = {{"X-DashScope-Async", "enable"}};
  // The keys are given out of order on purpose: nlohmann::json keeps object members sorted, so the
  // text expected below starts with "a".
  const json body = {{"z", 1}, {"a", "b"}};
  auto reply = call_provider_json(options, "POST", server.url("/submit"), &body);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["ok"][0], 1);
  const auto requests = server.requests();
  // Exactly one request also shows that the call is not repeated behind the caller's back.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"a":"b","z":1})");
  // No auth style was set, so this also fixes Bearer as the default of ProviderCallOptions.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].header("X-DashScope-Async"), "enable");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST(PollUrlCheck, KeepsPollingOnTheProvidersHost) {
  struct Case {
    const char* endpoint;
    const char* candidate;
    bool accepted;
  };
  // The first seven rows have a public endpoint and are judged by https, host, port and user name.
  // The last three have a loopback endpoint, where a different port is already another origin.
  const Case cases[] = {
      {"https://api.x.ai/v1/videos", "https://api.x.ai/v1/videos/r1", true},
      {"https://api.x.ai/v1/videos", "https://api.x.ai:443/v1/videos/r1", true},
      {"https://api.x.ai/v1/videos", "https://api.x.ai:8443/v1/videos/r1", false},
      {"https://api.x.ai/v1/videos", "http://api.x.ai/v1/videos/r1", false},
      {"https://api.x.ai/v1/videos", "https://user@api.x.ai/v1/videos/r1", false},
      {"https://api.x.ai/v1/videos", "https://cdn.api.x.ai/v1/videos/r1", false},
      {"https://api.x.ai/v1/videos", "not a url", false},
      {"http://127.0.0.1:8188/prompt", "http://127.0.0.1:8188/history/1", true},
      {"http://127.0.0.1:8188/prompt", "http://127.0.0.1:9000/history/1", false},
      {"http://127.0.0.1:8188/prompt", "https://api.x.ai/v1/videos/r1", false},
  };
  for (const auto& c : cases) {
    // The provider host stays the same for all rows; the final row shows that it does not help a
    // candidate when the endpoint is local.
    auto checked = check_poll_url(c.endpoint, c.candidate, "api.x.ai");
    EXPECT_EQ(checked.has_value(), c.accepted) << c.endpoint << " " << c.candidate;
    if (checked) {
      // An accepted URL must come back unchanged, so a row with :443 keeps its port in the text.
      EXPECT_EQ(*checked, c.candidate);
    } else {
      EXPECT_EQ(checked.error().message, "VIDEO_POLL_URL_REFUSED");
    }
  }
}

// Each row crosses a policy with a public or a local endpoint. The Deny row uses a local endpoint
// and a local file, so it shows that Deny is tested before the private network rule.
TEST(MediaUrlPolicyCheck, PrivateFilesOnlyForPrivateEndpoints) {
  const MediaUrlPolicy deny{MediaUrlPolicy::Kind::Deny, {}};
  const MediaUrlPolicy suffix{MediaUrlPolicy::Kind::HostSuffix, ".x.ai"};
  const MediaUrlPolicy any{MediaUrlPolicy::Kind::AnyHttps, {}};
  const std::string pub = "https://api.x.ai/v1/videos/generations";
  const std::string local = "http://127.0.0.1:7000/v1/videos/generations";
  struct Case {
    const char* name;
    // Policy and endpoint are references to the locals above, so those must stay declared before
    // the table and outlive it.
    const MediaUrlPolicy& policy;
    const std::string& endpoint;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"deny refuses everything", deny, local, "http://127.0.0.1:7000/a.mp4", false},
      {"suffix host", suffix, pub, "https://vidgen.x.ai/a.mp4", true},
      {"the bare suffix is not a host of it", suffix, pub, "https://x.ai/a.mp4", false},
      {"another host", suffix, pub, "https://evil.example/a.mp4", false},
      {"plain http", suffix, pub, "http://vidgen.x.ai/a.mp4", false},
      {"any https", any, pub, "https://files.example/a.mp4", true},
      {"any https refuses http", any, pub, "http://files.example/a.mp4", false},
      {"a public provider cannot point at the loopback", any, pub, "http://127.0.0.1:80/a.mp4",
       false},
      {"nor at a private network address", suffix, pub, "http://192.168.1.2/a.mp4", false},
      {"a local endpoint may serve its own files", suffix, local, "http://127.0.0.1:7000/a.mp4",
       true},
      {"unparsable", any, pub, "::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_url_allowed(c.policy, c.endpoint, c.url), c.allowed) << c.name;
  }
}

TEST(VideoBytes, RecognisesTheContainer) {
  struct Case {
    // A std::string with an explicit length is needed for the samples with zero bytes, because a
    // plain literal would end at the first one.
    std::string bytes;
    std::string mime;  // empty: refused with `error`
    std::string error;
  };
  // The literals are split after \x14 because the 'f' of "ftyp" is itself a hex digit and would be
  // read as part of the escape. The sample of 8 bytes has the marker but no brand, so it is
  // refused.
  const Case cases[] = {
      {std::string("\x1A\x45\xDF\xA3", 4) + std::string(7, '\0'), "video/webm", ""},
      {std::string("\0\0\0\x14"
                   "ftypqt  ",
                   12),
       "video/quicktime", ""},
      {std::string("\0\0\0\x14"
                   "ftypisom",
                   12),
       "video/mp4", ""},
      {std::string("\0\0\0\x14"
                   "ftyp",
                   8),
       "", "VIDEO_FORMAT_UNKNOWN"},
      {"", "", "VIDEO_EMPTY"},
      {"GIF89a", "", "VIDEO_FORMAT_UNKNOWN"},
  };
  for (const auto& c : cases) {
    auto v = sniff_video(c.bytes);
    if (c.mime.empty()) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message, c.error);
    } else {
      ASSERT_TRUE(v.has_value()) << c.mime;
      EXPECT_EQ(v->mime_type, c.mime);
      // The bytes are handed on untouched; recognition reads them and changes nothing.
      EXPECT_EQ(v->bytes, c.bytes);
    }
  }
  // One byte over the limit, 134217729 in all, and of no known format: getting TooLarge proves
  // that size is judged before format. This allocates the whole buffer.
  auto big = sniff_video(std::string(kMaxVideoBytes + 1, 'a'));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, MediaGenErrorKind::TooLarge);
}

TEST(ProviderTexts, JobIdsAndModerationCodes) {
  EXPECT_TRUE(check_job_id("abc-DEF.1_2").has_value());
  // 200 is the longest id accepted; the list below starts from the other side with 0 and 201
  // characters.
  EXPECT_TRUE(check_job_id(std::string(200, 'a')).has_value());
  for (std::string bad :
       {std::string(), std::string(201, 'a'), std::string("a/b"), std::string("caf\xC3\xA9")}) {
    auto r = check_job_id(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "VIDEO_ID_INVALID");
  }
  // Together these cover the folding of underscores, hyphens and case, and a word found in the
  // middle of a longer code.
  EXPECT_TRUE(is_moderation_code("Data_Inspection_Failed"));
  EXPECT_TRUE(is_moderation_code("OutputImageSensitiveContentDetected"));
  EXPECT_TRUE(is_moderation_code("content-policy"));
  EXPECT_FALSE(is_moderation_code(""));
  EXPECT_FALSE(is_moderation_code("Throttling"));
}

// The steps share two servers, so their order matters: the request lists grow as the test goes on,
// and `other` changes its reply halfway.
TEST(VideoDownload, StatusKeyAndHostRules) {
  // The explicit 12 keeps the leading zero bytes; with "data" the clip is 16 bytes long and is
  // recognised as MP4.
  const std::string clip = std::string(
                               "\0\0\0\x14"
                               "ftypisom",
                               12) +
                           "data";
  HttpServer provider(HttpServer::fixed(200, clip));
  HttpServer other(HttpServer::fixed(200, clip));
  const MediaUrlPolicy any{MediaUrlPolicy::Kind::AnyHttps, {}};
  const std::string endpoint = provider.url("/v1/videos/generations");
  // A style other than the default shows that download_video passes on the caller's auth style:
  // the key must arrive in x-goog-api-key.
  const DownloadCredentials key{"sk-secret", http::ProviderAuthStyle::GoogleApiKey};

  auto own = download_video(any, endpoint, provider.url("/files/a.mp4"), key);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->mime_type, "video/mp4");
  EXPECT_EQ(provider.requests().at(0).header("x-goog-api-key"), "sk-secret");

  // Another host (a different port of the loopback is another origin) never sees the key.
  auto elsewhere = download_video(any, endpoint, other.url("/a.mp4"), key);
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(other.requests().at(0).header("x-goog-api-key"), std::nullopt);
  // Both header names are checked, so the key cannot have slipped through in the Bearer form
  // either.
  EXPECT_EQ(other.requests().at(0).header("Authorization"), std::nullopt);

  // The body is a valid clip, so the failure can come from the status alone.
  other.set_handler(HttpServer::fixed(206, clip));
  auto partial = download_video(any, endpoint, other.url("/a.mp4"), std::nullopt);
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().message, "VIDEO_DOWNLOAD_206");

  // Comparing the count before and after shows that the refusal comes before a request is made.
  const std::size_t before = other.request_count();
  auto refused =
      download_video({MediaUrlPolicy::Kind::Deny, {}}, endpoint, other.url("/a.mp4"), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "VIDEO_URL_REFUSED");
  EXPECT_EQ(other.request_count(), before);
}

}  // namespace
}  // namespace lorvex::media
