// Transcription by an outside service and by the platform, against servers on 127.0.0.1: a fake
// OpenAI-style transcription endpoint that checks the multipart layout, and a fake platform that
// takes the artifact, runs the "asr" execution and serves or inlines its result.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "infra/speech/speech_platform.h"
#include "infra/speech/speech_provider.h"
#include "infra/testing/platform_client_fixture.h"
#include "infra/testing/speech_fixture.h"
#include "testing/http_server.h"

namespace lorvex::speech {
namespace {

using lorvex::testing::HttpResponseWriter;
using lorvex::testing::HttpServer;
using lorvex::testing::RecordedRequest;
using nlohmann::json;

// Runs both transcription paths over real HTTP against in-process servers and checks what went out
// as well as what came back. The provider tests give each server a canned reply and compare
// recorded requests byte for byte. The platform tests share FakeSpeechPlatform, whose public
// fields are set before the call to choose a scenario and read afterwards as counters. The
// recording below is the common input; since the attempt id depends on it, two calls with the same
// model can be expected to agree.
const std::vector<std::uint8_t> kWav = test::wav_file(test::tone(8000, 440, 9000));

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(ProviderTranscription, PostsTheRecordingAsMultipartFormData) {
  HttpServer server([](const RecordedRequest& r, HttpResponseWriter& w) {
    // The padding around the text must be trimmed away, and the extra "language" key must not
    // disturb the parsing.
    w.reply(200, R"({"text":"  你好 world  ","language":"zh"})",
            {{"Content-Type", "application/json"}});
  });
  const ProviderSpeechRequest request{server.url("/v1/audio/transcriptions"), "whisper-1", "sk-1"};
  auto text = transcribe_via_provider(request, kWav, std::chrono::seconds(5));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "你好 world");
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-1");
  const std::string type = sent[0].header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=lorvex-")) << type;
  // The header value has a single '=' before the boundary, so the text after the first one is the
  // boundary itself.
  const std::string boundary = type.substr(type.find('=') + 1);
  // 7 characters of "lorvex-" and 32 hex digits.
  EXPECT_EQ(boundary.size(), 39U);
  // The body is rebuilt by hand instead of through write_form_part, so a change in part order,
  // line ends or headers shows up here.
  const std::string expected =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n" +
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      as_text(kWav) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(sent[0].body, expected);
  // Each call has its own boundary.
  transcribe_via_provider(request, kWav, std::chrono::seconds(5));
  EXPECT_NE(server.requests()[1].header("Content-Type"), type);
}

// Each row is one server reply and the result it must give. Blank text is a success with an empty
// string, not an error. Rejections and failures carry the HTTP status, while 429 and transport
// errors carry none. The last row is 1048577 spaces, one byte over the reply limit, and so ends as
// network although the status was 200.
TEST(ProviderTranscription, MapsEveryOutcomeToOneKind) {
  struct Case {
    int status;
    std::string body;
    std::optional<SpeechError> error;
    std::string text;
  } cases[] = {
      {200, R"({"text":"   "})", std::nullopt, ""},
      {200, R"({"result":"x"})", SpeechError{SpeechErrorKind::provider_failed, 200}, ""},
      {200, "not json", SpeechError{SpeechErrorKind::provider_failed, 200}, ""},
      {401, "{}", SpeechError{SpeechErrorKind::provider_rejected, 401}, ""},
      {403, "{}", SpeechError{SpeechErrorKind::provider_rejected, 403}, ""},
      {429, "{}", SpeechError{SpeechErrorKind::provider_rate_limited, std::nullopt}, ""},
      {500, "{}", SpeechError{SpeechErrorKind::provider_failed, 500}, ""},
      {200, std::string(1048577, ' '), SpeechError{SpeechErrorKind::network, std::nullopt}, ""},
  };
  for (const Case& c : cases) {
    // A new server for each row; its handler refers to the row, which outlives it within the loop
    // body.
    HttpServer server([&](const RecordedRequest&, HttpResponseWriter& w) {
      w.reply(c.status, c.body, {{"Content-Type", "application/json"}});
    });
    auto text = transcribe_via_provider({server.url("/t"), "m", ""}, kWav, std::chrono::seconds(5));
    if (c.error) {
      ASSERT_FALSE(text.has_value()) << c.status << " " << c.body.substr(0, 20);
      EXPECT_EQ(text.error(), *c.error) << c.status;
    } else {
      EXPECT_EQ(text.value_or("?"), c.text);
    }
  }
  // A model name that cannot stand in a form part is refused before any traffic.
  HttpServer untouched([](const RecordedRequest&, HttpResponseWriter& w) { w.reply(200, "{}"); });
  // Covers an empty name, a quote and both line-break characters; the request count below proves
  // that the refusal came before sending.
  for (const char* model : {"", "a\"b", "a\nb", "a\rb"}) {
    EXPECT_EQ(
        transcribe_via_provider({untouched.url("/t"), model, ""}, kWav, std::chrono::seconds(5))
            .error()
            .kind,
        SpeechErrorKind::audio_invalid);
  }
  EXPECT_EQ(untouched.request_count(), 0U);
  // A server that never answers in time.
  HttpServer slow([](const RecordedRequest&, HttpResponseWriter& w) {
    // The pause of 5 seconds outlasts the 1 second given to the call, so the client's own timeout
    // has to end it.
    w.pause(std::chrono::seconds(5));
    w.reply(200, R"({"text":"late"})");
  });
  EXPECT_EQ(transcribe_via_provider({slow.url("/t"), "m", ""}, kWav, std::chrono::seconds(1))
                .error()
                .kind,
            SpeechErrorKind::timeout);
}

TEST(ProviderTranscription, ACloudRecordingComesBackWithItsLength) {
  HttpServer server([](const RecordedRequest&, HttpResponseWriter& w) {
    w.reply(200, R"({"text":" hi "})", {{"Content-Type", "application/json"}});
  });
  // A 44-byte offset and 32001 data bytes, all zero. The odd size lets one row end on half a
  // sample.
  const std::vector<std::uint8_t> file(44 + 32001, 0);
  // Worked lengths: 32000 bytes are 16000 samples, 1000 ms; 32001 bytes round down to the same; 31
  // bytes are 15 samples, and 15000 / 16000 gives 0. The last two rows are an empty range and a
  // reversed one, which must not wrap to a huge number.
  struct Case {
    std::size_t start;
    std::size_t end;
    std::uint64_t duration_ms;
  } cases[] = {
      {44, 44 + 32000, 1000}, {44, 44 + 32001, 1000}, {44, 44 + 31, 0}, {44, 44, 0}, {100, 44, 0}};
  for (const Case& c : cases) {
    const WavAudio recording{file, c.start, c.end};
    auto heard = transcribe_cloud_recording({server.url("/t"), "m", ""}, recording);
    ASSERT_TRUE(heard.has_value()) << c.end - c.start;
    EXPECT_EQ(*heard, (Transcript{"hi", c.duration_ms})) << c.start << " " << c.end;
  }
  // Every recording went out whole, the empty ones too.
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), std::size(cases));
  // The range affects the reported length alone; the upload is the whole file whatever the start
  // and end say.
  for (const auto& r : sent) EXPECT_NE(r.body.find(as_text(file)), std::string::npos);
  // A refusal reaches the caller unchanged.
  HttpServer refusing([](const RecordedRequest&, HttpResponseWriter& w) { w.reply(403, "{}"); });
  EXPECT_EQ(
      transcribe_cloud_recording({refusing.url("/t"), "m", ""}, WavAudio{file, 44, 76}).error(),
      (SpeechError{SpeechErrorKind::provider_rejected, 403}));
}

TEST(ProviderTranscription, TheConfirmationFingerprintNamesProviderEndpointAndModel) {
  const std::string a = speech_confirmation_fingerprint("p1", "https://a.example.com/t", "m");
  // The hashed text is spelled out here, so an accidental change of its format, which would void
  // stored confirmations, fails the test.
  EXPECT_EQ(a, base::sha256_hex("speech-confirm-v1\np1\nhttps://a.example.com/t\nm"));
  EXPECT_EQ(a.size(), 64U);
  EXPECT_EQ(a, speech_confirmation_fingerprint("p1", "https://a.example.com/t", "m"));
  EXPECT_NE(a, speech_confirmation_fingerprint("p1", "https://a.example.com/t", "m2"));
}

// The platform's side of one transcription.
class FakeSpeechPlatform {
 public:
  // The handler captures this, so the object must stay where it is while the server runs.
  FakeSpeechPlatform()
      : server_([this](const RecordedRequest& r, HttpResponseWriter& w) { handle(r, w); }) {}

  // Held by handle for a whole request, so concurrent requests cannot interleave their changes to
  // the counters and to submitted.
  std::mutex mutex;
  // With 1, the first fetch answers "running" (1 > 1 is false) and the second "succeeded" (2 > 1).
  // The reply to the submission says "running" as well and is not counted.
  int polls_before_success = 1;  // fetched views that still say "running"
  bool inline_result = true;
  std::string result_text = "  识别结果  ";
  json duration = 1200;
  bool upload_unauthorized_once = false;
  bool never_finishes = false;
  json submitted;
  int uploads = 0, downloads = 0, acks = 0, fetches = 0;

  // The client and its renewal hook share one secret storage, so the token stored by the hook is
  // there for the client's next attempt. The hook captures this, so the platform must outlive the
  // client; the tests declare it first for that reason.
  platform_client::SharedPlatformClient client() {
    auto c = platform_client::test::make_test_platform_client(server_.url(""), secrets_);
    c->refresh_credential = [this]() -> std::expected<void, platform_client::PlatformCallError> {
      platform_client::test::store_test_token(*secrets_, "renewed");
      return {};
    };
    return c;
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  // Builds the execution record. A finished one carries either the result itself or a reference to
  // it, never both, which decides whether the code under test has to download and acknowledge.
  json view(const std::string& state) {
    json v = {{"requestId", "r"}, {"executionState", state}};
    if (state == "succeeded") {
      json result = {{"text", result_text}, {"duration_ms", duration}};
      if (inline_result) {
        v["result"] = result;
      } else {
        v["resultRefs"] = json::array({"res-1"});
      }
    }
    return v;
  }

  // Routes by target. Uploads and executions match by prefix because a query or an id follows, the
  // other routes match exactly, and an unexpected target gets a 404 that makes the calling test
  // fail.
  void handle(const RecordedRequest& r, HttpResponseWriter& w) {
    std::lock_guard lock(mutex);
    const HeaderListJson headers{{"Content-Type", "application/json"}};
    if (r.target.starts_with("/api/v1/lorvex/platform/artifacts")) {
      ++uploads;
      // The counter has already been raised, so this refuses the first upload and lets the repeat
      // through.
      if (upload_unauthorized_once && uploads == 1) {
        w.reply(401, R"({"code":"auth.expired"})", headers);
        return;
      }
      w.reply(200, R"({"artifactId":"art-9"})", headers);
    } else if (r.target == "/api/v1/lorvex/platform/audio/transcriptions") {
      submitted = json::parse(r.body);
      w.reply(200, view("running").dump(), headers);
    } else if (r.target.starts_with("/api/v1/lorvex/platform/executions/")) {
      ++fetches;
      const bool done = !never_finishes && fetches > polls_before_success;
      w.reply(200, view(done ? "succeeded" : "running").dump(), headers);
    } else if (r.target == "/api/v1/lorvex/platform/results/download") {
      ++downloads;
      // Carries no duration, unlike the inline result, so a downloaded transcript is expected
      // without one.
      const std::string body = json{{"text", result_text}}.dump();
      // Digest and length are computed from the very bytes sent, so the download is consistent
      // with its headers.
      w.reply(200, body,
              {{"Content-Type", "application/json"},
               {"X-Content-SHA256", base::sha256_hex(body)},
               {"X-Content-Length", std::to_string(body.size())}});
    } else if (r.target == "/api/v1/lorvex/platform/results/ack") {
      ++acks;
      w.reply(200, "{}", headers);
    } else {
      w.reply(404, R"({"code":"NOT_FOUND"})", headers);
    }
  }
  using HeaderListJson = lorvex::testing::HeaderList;

  std::shared_ptr<platform_client::test::MemorySecretStorage> secrets_ =
      std::make_shared<platform_client::test::MemorySecretStorage>();
  // Declared last, so it is built after the state its handler uses and destroyed before it.
  HttpServer server_;
};

// The sleep function does nothing, so the poll loop runs on without waiting; the deadline of 2000
// ms still bounds it.
const PlatformSpeechTiming kQuick{std::chrono::milliseconds(1), std::chrono::milliseconds(2000),
                                  [](std::chrono::milliseconds) {}};

TEST(PlatformTranscription, UploadsSubmitsPollsAndTakesTheInlineResult) {
  FakeSpeechPlatform platform;
  auto client = platform.client();
  // Language 5 must go out as "yue", as the submitted body below shows.
  auto transcript = transcribe_via_platform(*client, "asr-model", kWav, 5, kQuick);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_EQ(transcript->text, "识别结果");
  EXPECT_EQ(transcript->duration_ms, 1200U);
  // An inline result needs neither a download nor an acknowledgement.
  EXPECT_EQ(platform.downloads, 0);
  EXPECT_EQ(platform.acks, 0);
  const auto sent = platform.requests();
  const RecordedRequest& upload = sent.front();
  // The attempt id is read from the submission and then looked for in the upload's query, which
  // proves that both steps use the same one.
  const std::string attempt = platform.submitted["attemptId"];
  EXPECT_EQ(upload.target,
            "/api/v1/lorvex/platform/artifacts?attemptId=" + attempt + "&operation=asr");
  EXPECT_EQ(upload.header("Content-Type"), "audio/wav");
  EXPECT_EQ(upload.header("X-Content-SHA256"), base::sha256_hex(kWav));
  EXPECT_EQ(upload.header("X-Content-Length"), std::to_string(kWav.size()));
  EXPECT_EQ(upload.body, as_text(kWav));
  // Comparing the whole object also rules out extra fields.
  EXPECT_EQ(platform.submitted, (json{{"attemptId", attempt},
                                      {"catalogId", "asr-model"},
                                      {"audioArtifactId", "art-9"},
                                      {"language", "yue"}}));
  // The same recording for the same model is the same attempt; automatic sends no language.
  FakeSpeechPlatform again;
  auto client2 = again.client();
  ASSERT_TRUE(transcribe_via_platform(*client2, "asr-model", kWav, 0, kQuick).has_value());
  EXPECT_EQ(again.submitted["attemptId"], attempt);
  EXPECT_FALSE(again.submitted.contains("language"));
}

TEST(PlatformTranscription, DownloadsAndAcknowledgesAReferencedResult) {
  FakeSpeechPlatform platform;
  platform.inline_result = false;
  // The first upload is answered with 401, so this run covers the credential renewal as well as
  // the download.
  platform.upload_unauthorized_once = true;
  auto client = platform.client();
  auto transcript = transcribe_via_platform(*client, "asr-model", kWav, 2, kQuick);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_EQ(transcript->text, "识别结果");
  EXPECT_FALSE(transcript->duration_ms.has_value());
  EXPECT_EQ(platform.uploads, 2);  // once more after the renewal
  EXPECT_EQ(platform.downloads, 1);
  EXPECT_EQ(platform.acks, 1);
  // The count of one acknowledgement checked above guarantees that the branch inside this loop is
  // reached.
  for (const auto& r : platform.requests()) {
    if (r.target == "/api/v1/lorvex/platform/results/ack") {
      const json ack = json::parse(r.body);
      EXPECT_EQ(ack["operation"], "asr");
      EXPECT_EQ(ack["resultId"], "res-1");
    }
  }
}

TEST(PlatformTranscription, EndsWithOneKindForEveryOtherOutcome) {
  FakeSpeechPlatform blank;
  // Blank text is an error on the platform path, whereas the provider path returns it as an empty
  // success.
  blank.result_text = "   ";
  auto c1 = blank.client();
  EXPECT_EQ(transcribe_via_platform(*c1, "m", kWav, 0, kQuick).error(),
            PlatformSpeechErrorKind::no_speech);
  FakeSpeechPlatform stuck;
  stuck.never_finishes = true;
  auto c2 = stuck.client();
  // An empty sleep function makes the thread really sleep, 5 ms at a time, until the 50 ms have
  // passed.
  const PlatformSpeechTiming short_deadline{
      std::chrono::milliseconds(5), std::chrono::milliseconds(50), {}};
  EXPECT_EQ(transcribe_via_platform(*c2, "m", kWav, 0, short_deadline).error(),
            PlatformSpeechErrorKind::timeout);
  FakeSpeechPlatform odd_duration;
  // 2^32, one more than the largest accepted value of 4294967295. The transcript still succeeds
  // and merely loses its duration.
  odd_duration.duration = 4294967296LL;
  auto c3 = odd_duration.client();
  EXPECT_FALSE(transcribe_via_platform(*c3, "m", kWav, 0, kQuick)->duration_ms.has_value());
  // Error classes.
  using platform_client::PlatformCallError;
  // Several rows have no status and the same flag, such as "usage_unknown" and
  // "PLATFORM_LOGIN_REQUIRED", so the code alone has to tell them apart.
  const std::pair<PlatformCallError, PlatformSpeechErrorKind> classes[] = {
      {{"request.in_progress", 409, false}, PlatformSpeechErrorKind::in_progress},
      {{"usage_unknown", std::nullopt, false}, PlatformSpeechErrorKind::unknown_outcome},
      {{"PLATFORM_HTTP_402", 402, false}, PlatformSpeechErrorKind::credit_exhausted},
      {{"result.expired", 410, false}, PlatformSpeechErrorKind::result_expired},
      {{"request.unsupported_operation", 400, false}, PlatformSpeechErrorKind::upgrade_required},
      {{"PLATFORM_NETWORK_FAILED", std::nullopt, true}, PlatformSpeechErrorKind::network},
      {{"PLATFORM_LOGIN_REQUIRED", std::nullopt, false}, PlatformSpeechErrorKind::not_connected},
      {{"PLATFORM_RESULT_MISMATCH", std::nullopt, true}, PlatformSpeechErrorKind::result_mismatch},
      {{"PLATFORM_RESPONSE_INVALID", std::nullopt, false}, PlatformSpeechErrorKind::failed},
  };
  for (const auto& [error, kind] : classes) {
    EXPECT_EQ(platform_speech_error_kind(error), kind) << error.code;
  }
  // A missing or non-string text rejects the object; a negative or fractional duration is dropped
  // and the text kept.
  EXPECT_FALSE(parse_speech_transcript(json{{"text", 3}}).has_value());
  EXPECT_FALSE(parse_speech_transcript(json{{"duration_ms", 3}}).has_value());
  EXPECT_FALSE(parse_speech_transcript(json{{"text", "a"}, {"duration_ms", -1}})->duration_ms);
  EXPECT_FALSE(parse_speech_transcript(json{{"text", "a"}, {"duration_ms", 1.5}})->duration_ms);
}

}  // namespace
}  // namespace lorvex::speech
