/*
 * Runs the provider adapters, and then `run_video_generation` in front of them, over HTTP against
 * a scripted server on 127.0.0.1. A test loads the fake with one submit answer and a list of poll
 * answers, calls an adapter, and then checks both the returned clip or error and the requests the
 * server recorded. The recording is never cleared within a test, so later jobs on the same service
 * are found by index or by a count taken beforehand. Scripts may be swapped between jobs, but
 * `on_poll` stays set until replaced.
 */
#include "infra/media_gen/video_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/helpers/base64.h"
#include "testing/http_server.h"

namespace lorvex::media {
namespace {

using lorvex::testing::HttpResponseWriter;
using lorvex::testing::HttpServer;
using lorvex::testing::RecordedRequest;
using nlohmann::json;

// The length 12 is given because the literal starts with NUL bytes, and a string built from the
// pointer alone would be empty. The literal is split after \x18 because 'f' is a hex digit and
// would be read as part of the escape. With "moov" the clip is 16 bytes.
const std::string kClip = std::string(
                              "\0\0\0\x18"
                              "ftypmp42",
                              12) +
                          "moov";

// A video service on 127.0.0.1: the submit answer, then one poll answer per poll (the last one
// repeats), and the clip at /files/clip.mp4. `on_poll` runs as each poll arrives.
class FakeVideoService {
 public:
  // The handler captures `this`, so the fake has to stay at one address while the server runs; the
  // mutex member already rules out copies and moves.
  FakeVideoService()
      : server_([this](const RecordedRequest& r, HttpResponseWriter& w) { handle(r, w); }) {}
  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Replaces the submit path, submit answer and poll list together under the lock, so a request
  // sees either the old script or the new one. Poll answers left over from the last job are
  // dropped; the server's request log and `on_poll` are kept.
  void script(std::string submit_path, json submit, std::vector<json> polls) {
    std::lock_guard lock(mutex_);
    submit_path_ = std::move(submit_path);
    submit_ = std::move(submit);
    polls_ = std::move(polls);
  }
  // Read without the mutex, so set it before starting the job that polls.
  std::function<void()> on_poll;

 private:
  // The order of the branches matters. The clip path comes first so that a download does not use
  // up a poll answer. After it, a GET on whatever path takes the next poll answer, which is why
  // the tests check the recorded targets themselves. A DELETE, a PUT or a POST to a path other
  // than the submit path gets the 404, so provider-side cancel requests are recorded but answered
  // with an error.
  void handle(const RecordedRequest& r, HttpResponseWriter& w) {
    std::unique_lock lock(mutex_);
    if (r.target.starts_with("/files/clip.mp4")) {
      w.reply(200, kClip);
    } else if (r.method == "POST" && r.target == submit_path_) {
      w.reply(200, submit_.dump());
    } else if (r.method == "GET" && !polls_.empty()) {
      // Copies the answer before the erase below destroys the original. With answers A and B, the
      // first poll gets A and leaves only B, which then serves each later poll.
      const json reply = polls_.size() > 1 ? polls_.front() : polls_.back();
      if (polls_.size() > 1) polls_.erase(polls_.begin());
      // The callback must run unlocked: the mutex is not recursive, so a callback that called
      // `script` would otherwise deadlock. `reply` is a local copy and needs no lock.
      lock.unlock();
      // Runs before the answer goes out, so a cancel flag set here is already true when the
      // adapter receives this poll's status.
      if (on_poll) on_poll();
      w.reply(200, reply.dump());
    } else {
      w.reply(404, R"({"error":{"message":"no such path"}})");
    }
  }
  // Guards the three script members below.
  std::mutex mutex_;
  std::string submit_path_;
  json submit_;
  std::vector<json> polls_;
  // Declared last so that it is built after the mutex and the script its handler uses, and
  // destroyed before them.
  HttpServer server_;
};

// Builds the request an adapter would get, without going through the checks of
// `run_video_generation`. Size, duration, sound and cancel flag keep their defaults, so a test
// sets the ones it needs.
ProviderVideoRequest request_for(const FakeVideoService& service, std::string_view path,
                                 std::string_view provider, std::string_view model) {
  auto found = video_model_options(provider, model, std::nullopt);
  // Not fatal, because a fatal assertion cannot be used in a function that returns a value; the
  // entry below therefore falls back to null when the lookup fails.
  EXPECT_TRUE(found.has_value()) << model;
  ProviderVideoRequest r;
  r.endpoint = service.url(path);
  r.api_key = "sk-video";
  r.model = std::string(model);
  r.model_entry = found ? found->second : nullptr;
  r.prompt = "waves at dusk";
  r.ratio = "16:9";
  r.resolution = "720p";
  return r;
}

// Four requests are expected: the submit, a pending poll, a done poll and the download. The poll
// address comes from the submit address with its last segment, generations, replaced by the job
// id.
TEST(XaiVideoJob, PollsUntilDoneAndDownloads) {
  FakeVideoService service;
  service.script(
      "/v1/videos/generations", {{"request_id", "r-1"}},
      {{{"status", "pending"}},
       {{"status", "done"},
        {"video", {{"url", service.url("/files/clip.mp4")}, {"respect_moderation", true}}}}});
  auto request =
      request_for(service, "/v1/videos/generations", "xai", "grok-imagine-video-1.5-lite");
  request.duration = 6;
  request.generate_audio = true;
  auto clip = run_xai_video_job(request);
  ASSERT_TRUE(clip.has_value()) << clip.error().message;
  EXPECT_EQ(clip->mime_type, "video/mp4");
  EXPECT_EQ(clip->bytes, kClip);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(json::parse(requests[0].body), (json{{"model", "grok-imagine-video-1.5-lite"},
                                                 {"prompt", "waves at dusk"},
                                                 {"aspect_ratio", "16:9"},
                                                 {"resolution", "720p"},
                                                 {"duration", 6},
                                                 {"generate_audio", true}}));
  EXPECT_EQ(requests[1].target, "/v1/videos/r-1");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-video");
  EXPECT_EQ(requests[2].target, "/v1/videos/r-1");
  // The file host is the endpoint's own origin here; the clip is fetched without the key all
  // the same (xAI's files take none).
  EXPECT_EQ(requests[3].header("Authorization"), std::nullopt);
}

// Covers the ways an xAI job ends without a clip, and how many requests each may cost. A count of
// 1 means the job stopped after the submit, 2 that it stopped after one poll without trying a
// download.
TEST(XaiVideoJob, FinishedJobsThatGiveNoClip) {
  struct Case {
    const char* name;
    json submit;
    json poll;
    MediaGenErrorKind kind;
    std::string message;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"a job id with a slash",
       {{"request_id", "a/b"}},
       json::object(),
       MediaGenErrorKind::Failed,
       "VIDEO_ID_INVALID",
       1},
      {"moderated despite a URL",
       {{"request_id", "r"}},
       {{"status", "done"},
        {"video", {{"url", "https://vidgen.x.ai/a.mp4"}, {"respect_moderation", false}}}},
       MediaGenErrorKind::Blocked,
       "",
       2},
      {"failed with a text",
       {{"request_id", "r"}},
       {{"status", "failed"}, {"error", "quota"}},
       MediaGenErrorKind::Failed,
       "quota",
       2},
      {"failed without a message",
       {{"request_id", "r"}},
       {{"status", "failed"}, {"error", {{"code", 3}}}},
       MediaGenErrorKind::Failed,
       "VIDEO_FAILED",
       2},
      {"expired",
       {{"request_id", "r"}},
       {{"status", "expired"}},
       MediaGenErrorKind::Failed,
       "VIDEO_EXPIRED",
       2},
      {"done without a URL",
       {{"request_id", "r"}},
       {{"status", "done"}, {"video", json::object()}},
       MediaGenErrorKind::Failed,
       "VIDEO_OUTPUT_UNRECOGNIZED",
       2},
      {"a file on a host the policy refuses",
       {{"request_id", "r"}},
       {{"status", "done"}, {"video", {{"url", "https://files.example.com/a.mp4"}}}},
       MediaGenErrorKind::Failed,
       "VIDEO_URL_REFUSED",
       2},
  };
  for (const auto& c : cases) {
    // A new service per case starts the request log at zero, which the exact counts below rely on.
    FakeVideoService service;
    // The submit path here has no generations segment, so the poll address is simply this path
    // plus the id: /v1/videos/r.
    service.script("/v1/videos", c.submit, {c.poll});
    auto request = request_for(service, "/v1/videos", "xai", "grok-imagine-video-1.5-lite");
    auto clip = run_xai_video_job(request);
    ASSERT_FALSE(clip.has_value()) << c.name;
    EXPECT_EQ(clip.error().kind, c.kind) << c.name;
    EXPECT_EQ(clip.error().message, c.message) << c.name;
    EXPECT_EQ(service.requests().size(), c.requests) << c.name;
    if (c.requests > 1) EXPECT_EQ(service.requests()[1].target, "/v1/videos/r") << c.name;
  }
}

// The single pending answer would repeat without end, so only the cancel flag can finish this job
// early. The flag is set while the first poll is being answered, hence no second poll and no
// download. Unlike Runway, Replicate and fal, this adapter sends the provider no cancel request.
TEST(XaiVideoJob, CancelDuringTheWaitEndsTheJob) {
  FakeVideoService service;
  std::atomic<bool> cancel{false};
  service.script("/v1/videos/generations", {{"request_id", "r-2"}}, {{{"status", "pending"}}});
  service.on_poll = [&] { cancel = true; };
  auto request =
      request_for(service, "/v1/videos/generations", "xai", "grok-imagine-video-1.5-lite");
  request.cancel = &cancel;
  auto clip = run_xai_video_job(request);
  ASSERT_FALSE(clip.has_value());
  EXPECT_EQ(clip.error().kind, MediaGenErrorKind::Cancelled);
  EXPECT_EQ(service.requests().size(), 2u);  // submit and the one poll
}

// The three models take the frame size in different forms. A successful job makes three requests
// (submit, poll, download), so the second and third submits are at indexes 3 and 6 of the shared
// log.
TEST(DashScopeVideoJob, SizeStylesAndTaskPolling) {
  const std::string path = "/api/v1/services/aigc/video-generation/video-synthesis";
  FakeVideoService service;
  service.script(
      path, {{"output", {{"task_id", "t1"}, {"task_status", "PENDING"}}}},
      {{{"output",
         {{"task_status", "SUCCEEDED"}, {"video_url", service.url("/files/clip.mp4")}}}}});
  auto wan26 = request_for(service, path, "dashscope", "wan2.6-t2v");
  // Set by hand because the adapter is called directly; it sends this text as it is and does not
  // work it out from ratio and resolution.
  wan26.size = "1280*720";
  auto clip = run_dashscope_video_job(wan26);
  ASSERT_TRUE(clip.has_value()) << clip.error().message;
  auto requests = service.requests();
  EXPECT_EQ(requests[0].header("X-DashScope-Async"), "enable");
  // The whole object is compared, so this also shows that an unset duration is left out and not
  // sent as null or zero.
  EXPECT_EQ(json::parse(requests[0].body)["parameters"],
            (json{{"prompt_extend", true}, {"watermark", false}, {"size", "1280*720"}}));
  EXPECT_EQ(requests[1].target, "/api/v1/tasks/t1");
  EXPECT_EQ(requests[1].header("X-DashScope-Async"), std::nullopt);

  auto wan27 = request_for(service, path, "dashscope", "wan2.7-t2v");
  wan27.resolution = "1080p";
  wan27.generate_audio = true;  // the model has no sound track
  ASSERT_TRUE(run_dashscope_video_job(wan27).has_value());
  // This model gets resolution and ratio as separate fields, with the resolution in upper case
  // (1080p becomes 1080P). The exact comparison also proves that the requested sound is dropped
  // without an error.
  EXPECT_EQ(json::parse(service.requests()[3].body)["parameters"], (json{{"prompt_extend", true},
                                                                         {"watermark", false},
                                                                         {"resolution", "1080P"},
                                                                         {"ratio", "16:9"}}));

  auto wan30 = request_for(service, path, "dashscope", "wan3.0-video");
  ASSERT_TRUE(run_dashscope_video_job(wan30).has_value());
  // A model that has a sound option is sent an explicit false when sound was not asked for.
  EXPECT_EQ(json::parse(service.requests()[6].body)["parameters"]["audio"], false);

  // Both scripts below end without a clip, but the code decides the kind: DataInspectionFailed
  // gives Blocked, while the unknown code X gives Failed with the provider's own message.
  service.script(path, {{"output", {{"task_id", "t2"}}}},
                 {{{"output", {{"task_status", "FAILED"}, {"code", "DataInspectionFailed"}}}}});
  auto blocked = run_dashscope_video_job(wan30);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, MediaGenErrorKind::Blocked);
  service.script(path, {{"output", {{"task_id", "t3"}}}},
                 {{{"output", {{"task_status", "CANCELED"}, {"code", "X"}, {"message", "busy"}}}}});
  auto busy = run_dashscope_video_job(wan30);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind, MediaGenErrorKind::Failed);
  EXPECT_EQ(busy.error().message, "busy");
}

// The task is polled at the submit path plus its id, with no segment replaced. Duration is sent
// because it was set, and `generate_audio` is sent even when false.
TEST(VolcengineVideoJob, ContentTasks) {
  const std::string path = "/api/v3/contents/generations/tasks";
  FakeVideoService service;
  service.script(
      path, {{"id", "cgt-1"}},
      {{{"status", "succeeded"}, {"content", {{"video_url", service.url("/files/clip.mp4")}}}}});
  auto request = request_for(service, path, "volcengine", "doubao-seedance-2-5-260628");
  request.duration = 5;
  auto clip = run_volcengine_video_job(request);
  ASSERT_TRUE(clip.has_value()) << clip.error().message;
  const auto requests = service.requests();
  EXPECT_EQ(json::parse(requests[0].body),
            (json{{"model", "doubao-seedance-2-5-260628"},
                  {"content", json::array({{{"type", "text"}, {"text", "waves at dusk"}}})},
                  {"resolution", "720p"},
                  {"ratio", "16:9"},
                  {"watermark", false},
                  {"duration", 5},
                  {"generate_audio", false}}));
  EXPECT_EQ(requests[1].target, path + "/cgt-1");

  // A failed task whose error code reports sensitive content is Blocked. The next script has the
  // task succeed without a video URL, which is a Failed error and not an empty clip.
  service.script(path, {{"id", "cgt-2"}},
                 {{{"status", "failed"}, {"error", {{"code", "OutputVideoSensitiveContent"}}}}});
  auto blocked = run_volcengine_video_job(request);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, MediaGenErrorKind::Blocked);
  service.script(path, {{"id", "cgt-3"}}, {{{"status", "succeeded"}, {"content", json::object()}}});
  auto empty = run_volcengine_video_job(request);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "VIDEO_OUTPUT_UNRECOGNIZED");
}

// Gemini may return the clip inside the submit answer or name a file that has to be polled and
// then downloaded. The steps below cover both routes, and which host receives the API key.
TEST(GeminiVideoJob, InlineClipsAndPolledFiles) {
  const std::string path = "/v1beta/interactions";
  FakeVideoService service;
  const std::string inline_data =
      helpers::base64_encode(kClip, helpers::Base64Alphabet::Standard, true);
  service.script(path,
                 {{"status", "completed"},
                  {"steps", {{{"content", {{{"type", "video"}, {"data", inline_data}}}}}}}},
                 {});
  auto request = request_for(service, path, "gemini", "gemini-omni-1.1-flash");
  auto clip = run_gemini_video_job(request);
  ASSERT_TRUE(clip.has_value()) << clip.error().message;
  EXPECT_EQ(clip->bytes, kClip);
  // The clip came inline, so there is neither a poll nor a download.
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("x-goog-api-key"), "sk-video");

  // The URI names Google's host, yet the requests reach the fake: only the file name is taken from
  // it and joined to the endpoint's origin. For the polls the :download suffix and the query are
  // cut off, leaving /v1beta/files/abc123.
  service.script(path,
                 {{"status", "completed"},
                  {"steps",
                   {{{"content",
                      {{{"type", "video"},
                        {"uri",
                         "https://generativelanguage.googleapis.com/v1beta/files/"
                         "abc123:download?alt=media"}}}}}}}},
                 {{{"state", "PROCESSING"}}, {{"state", "ACTIVE"}}});
  // A second server has its own port and so a different origin, which the key must not be sent to.
  HttpServer other(HttpServer::fixed(200, kClip));
  auto polled = run_gemini_video_job(request);
  // Without a download address the file is fetched from the endpoint's own host, with the key.
  ASSERT_FALSE(polled.has_value());  // the fake answers that address with JSON, not a clip
  auto requests = service.requests();
  // One request from the inline job, then this job's submit, the PROCESSING poll, the ACTIVE poll
  // and the download.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[2].target, "/v1beta/files/abc123");
  EXPECT_EQ(requests[3].target, "/v1beta/files/abc123");
  EXPECT_EQ(requests[4].target, "/v1beta/files/abc123:download?alt=media");
  EXPECT_EQ(requests[4].header("x-goog-api-key"), "sk-video");

  // A download address on another host gets no key.
  service.script(path,
                 {{"status", "completed"},
                  {"steps", {{{"content", {{{"type", "video"}, {"uri", "files/f1"}}}}}}}},
                 {{{"state", "ACTIVE"}, {"downloadUri", other.url("/clip.mp4")}}});
  auto elsewhere = run_gemini_video_job(request);
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().message;
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("x-goog-api-key"), std::nullopt);

  // A submit answer that is not completed ends the job as Blocked, not as Failed.
  service.script(path, {{"status", "in_progress"}}, {});
  auto unfinished = run_gemini_video_job(request);
  ASSERT_FALSE(unfinished.has_value());
  EXPECT_EQ(unfinished.error().kind, MediaGenErrorKind::Blocked);

  service.script(
      path,
      {{"status", "completed"},
       {"steps",
        {{{"content",
           {{{"type", "video"}, {"data", inline_data.substr(0, inline_data.size() - 1)}}}}}}}},
      {});
  auto broken = run_gemini_video_job(request);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, "VIDEO_RESPONSE_INVALID");
}

// As with DashScope, the models differ in how they take the frame, and a successful job makes
// three requests, which puts the submits at indexes 0, 3 and 6.
TEST(RunwayVideoJob, SizeStylesFailuresAndTheDeleteOnCancel) {
  const std::string path = "/v1/text_to_video";
  FakeVideoService service;
  service.script(path, {{"id", "t-9"}},
                 {{{"status", "SUCCEEDED"}, {"output", {service.url("/files/clip.mp4")}}}});
  auto gen45 = request_for(service, path, "runway", "gen4.5");
  gen45.size = "1280:720";
  ASSERT_TRUE(run_runway_video_job(gen45).has_value());
  auto requests = service.requests();
  EXPECT_EQ(requests[0].header("X-Runway-Version"), "2024-11-06");
  // For this model the pixel size goes out in the ratio field, and the request's own 16:9 is not
  // used.
  EXPECT_EQ(json::parse(requests[0].body),
            (json{{"model", "gen4.5"}, {"promptText", "waves at dusk"}, {"ratio", "1280:720"}}));
  EXPECT_EQ(requests[1].target, "/v1/tasks/t-9");

  auto hailuo = request_for(service, path, "runway", "hailuo3");
  hailuo.resolution = "768p";
  ASSERT_TRUE(run_runway_video_job(hailuo).has_value());
  EXPECT_EQ(json::parse(service.requests()[3].body), (json{{"model", "hailuo3"},
                                                           {"promptText", "waves at dusk"},
                                                           {"ratio", "16:9"},
                                                           {"resolution", "768p"}}));
  auto h3 = request_for(service, path, "runway", "h3_max");
  ASSERT_TRUE(run_runway_video_job(h3).has_value());
  const json h3_body = json::parse(service.requests()[6].body);
  // This model is sent a resolution only; the ratio is left out although the request has one.
  EXPECT_FALSE(h3_body.contains("ratio"));
  EXPECT_EQ(h3_body["resolution"], "720p");

  struct Case {
    json poll;
    MediaGenErrorKind kind;
    std::string message;
  };
  // A failure code for safety gives Blocked with no message, another code gives Failed with the
  // provider's failure text, and an empty output list counts as an unrecognized answer.
  const std::vector<Case> cases = {
      {{{"status", "FAILED"}, {"failureCode", "SAFETY.INPUT.TEXT"}},
       MediaGenErrorKind::Blocked,
       ""},
      {{{"status", "FAILED"}, {"failureCode", "INTERNAL"}, {"failure", "overloaded"}},
       MediaGenErrorKind::Failed,
       "overloaded"},
      {{{"status", "SUCCEEDED"}, {"output", json::array()}},
       MediaGenErrorKind::Failed,
       "VIDEO_OUTPUT_UNRECOGNIZED"},
  };
  for (const auto& c : cases) {
    service.script(path, {{"id", "t-1"}}, {c.poll});
    auto clip = run_runway_video_job(gen45);
    ASSERT_FALSE(clip.has_value());
    EXPECT_EQ(clip.error().kind, c.kind);
    EXPECT_EQ(clip.error().message, c.message);
  }

  // The user's cancel deletes the task on the provider.
  std::atomic<bool> cancel{false};
  service.script(path, {{"id", "t-2"}}, {{{"status", "RUNNING"}}});
  service.on_poll = [&] { cancel = true; };
  gen45.cancel = &cancel;
  // Earlier jobs filled the log, so the check below counts from here: submit, one poll and the
  // DELETE make three. The fake answers the DELETE with 404, and the job still reports Cancelled.
  const std::size_t before = service.requests().size();
  auto cancelled = run_runway_video_job(gen45);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, MediaGenErrorKind::Cancelled);
  requests = service.requests();
  ASSERT_EQ(requests.size(), before + 3);
  EXPECT_EQ(requests.back().method, "DELETE");
  EXPECT_EQ(requests.back().target, "/v1/tasks/t-2");
}

// Request for the two providers that take the user's body template. No model table entry is looked
// up, and the endpoint is only a base to which the adapter adds the model name. The quotes in the
// prompt check that values are JSON-escaped when filled in; without that, the body would not
// parse.
ProviderVideoRequest templated(const FakeVideoService& service, std::string model) {
  ProviderVideoRequest r;
  r.endpoint = service.url("/v1/models");
  r.api_key = "sk-t";
  r.model = std::move(model);
  r.template_text = R"({"prompt":"{{prompt}}","seconds":"{{duration}}","ar":"{{aspect_ratio}}"})";
  r.prompt = "waves \"at\" dusk";
  r.ratio = "16:9";
  r.resolution = "720p";
  r.duration = 5;
  return r;
}

// The model name must be exactly owner/name. A version suffix, an empty owner, a third part or a
// missing slash is refused before a request is sent, as the empty log shows.
TEST(ReplicateVideoJob, PredictionsWithTheUsersTemplate) {
  FakeVideoService service;
  for (const char* bad : {"owner/name:v1", "/name", "a/b/c", "noslash"}) {
    EXPECT_EQ(run_replicate_video_job(templated(service, bad)).error().kind,
              MediaGenErrorKind::UnsupportedModel)
        << bad;
  }
  EXPECT_TRUE(service.requests().empty());

  // The poll and cancel addresses are taken from the submit answer and not built from the id;
  // later scripts leave the id out altogether.
  const json urls = {{"get", service.url("/v1/predictions/p1")},
                     {"cancel", service.url("/v1/predictions/p1/cancel")}};
  // The output list mixes an image, a number and the clip. The adapter has to pass over the first
  // two and pick the .mp4 entry, whose name is followed by a query that must survive into the
  // download.
  service.script("/v1/models/acme/video-1/predictions", {{"id", "p1"}, {"urls", urls}},
                 {json{{"status", "processing"}},
                  json{{"status", "succeeded"},
                       {"output", json::array({service.url("/poster.jpg"), 7,
                                               service.url("/files/clip.mp4") + "?sig=1"})}}});
  auto clip = run_replicate_video_job(templated(service, "acme/video-1"));
  ASSERT_TRUE(clip.has_value()) << clip.error().message;
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("Prefer"), "wait=60");
  // The placeholders stand inside quotes in the template, so the duration 5 arrives as the string
  // "5".
  EXPECT_EQ(json::parse(requests[0].body),
            (json{{"input", {{"prompt", "waves \"at\" dusk"}, {"seconds", "5"}, {"ar", "16:9"}}}}));
  EXPECT_EQ(requests[1].target, "/v1/predictions/p1");
  EXPECT_EQ(requests[3].target, "/files/clip.mp4?sig=1");

  // An output with no clip URL in it is appended to the error text, so the user can see what the
  // model returned. The script after it has a null error, which falls back to VIDEO_FAILED.
  service.script("/v1/models/acme/video-1/predictions", {{"urls", urls}},
                 {{{"status", "succeeded"}, {"output", {{"frames", 12}}}}});
  auto odd = run_replicate_video_job(templated(service, "acme/video-1"));
  EXPECT_EQ(odd.error().message, R"(VIDEO_OUTPUT_UNRECOGNIZED: {"frames":12})");
  service.script("/v1/models/acme/video-1/predictions", {{"urls", urls}},
                 {{{"status", "failed"}, {"error", nullptr}}});
  EXPECT_EQ(run_replicate_video_job(templated(service, "acme/video-1")).error().message,
            "VIDEO_FAILED");
  // A poll URL on another origin is refused before any poll.
  service.script("/v1/models/acme/video-1/predictions",
                 {{"urls", {{"get", "https://api.replicate.com/v1/predictions/p1"}}}}, {});
  EXPECT_EQ(run_replicate_video_job(templated(service, "acme/video-1")).error().message,
            "VIDEO_POLL_URL_REFUSED");

  // The user's cancel posts to the cancel URL.
  std::atomic<bool> cancel{false};
  service.script("/v1/models/acme/video-1/predictions", {{"urls", urls}},
                 {{{"status", "processing"}}});
  service.on_poll = [&] { cancel = true; };
  auto request = templated(service, "acme/video-1");
  request.cancel = &cancel;
  // The cancel POST gets the fake's 404, which does not change the Cancelled result.
  EXPECT_EQ(run_replicate_video_job(request).error().kind, MediaGenErrorKind::Cancelled);
  EXPECT_EQ(service.requests().back().target, "/v1/predictions/p1/cancel");
  EXPECT_EQ(service.requests().back().method, "POST");
}

// Names need at least two segments and may have more, so fal-ai/video/v2 passes where Replicate
// refuses a/b/c. Empty segments, a trailing slash and .. are refused, since the name becomes part
// of the submit path.
TEST(FalVideoJob, QueueStatusResultAndCancel) {
  FakeVideoService service;
  for (const char* bad : {"single", "a//b", "a/b/", "a/../b"}) {
    EXPECT_EQ(run_fal_video_job(templated(service, bad)).error().kind,
              MediaGenErrorKind::UnsupportedModel)
        << bad;
  }
  const json queued = {{"status_url", service.url("/q/r1/status")},
                       {"response_url", service.url("/q/r1")},
                       {"cancel_url", service.url("/q/r1/cancel")}};
  // The third entry answers the GET on `response_url`, not a status poll; the fake serves both
  // from one list. Its empty video object has no URL, so the adapter goes on to the first entry of
  // videos.
  service.script(
      "/v1/models/fal-ai/video/v2", queued,
      {{{"status", "IN_QUEUE"}},
       {{"status", "COMPLETED"}},
       {{"video", json::object()}, {"videos", {{{"url", service.url("/files/clip.mp4")}}}}}});
  auto clip = run_fal_video_job(templated(service, "fal-ai/video/v2"));
  ASSERT_TRUE(clip.has_value()) << clip.error().message;
  auto requests = service.requests();
  // Submit, two status polls, the result and the download. The key goes to the queue but not to
  // the file address.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].header("Authorization"), "Key sk-t");
  EXPECT_EQ(json::parse(requests[0].body)["prompt"], "waves \"at\" dusk");
  EXPECT_EQ(requests[1].target, "/q/r1/status");
  EXPECT_EQ(requests[2].target, "/q/r1/status");
  EXPECT_EQ(requests[3].target, "/q/r1");
  EXPECT_EQ(requests[4].header("Authorization"), std::nullopt);

  service.script("/v1/models/fal-ai/video", queued, {{{"status", "COMPLETED"}}, {{"data", 1}}});
  auto none = run_fal_video_job(templated(service, "fal-ai/video"));
  EXPECT_TRUE(none.error().message.starts_with("VIDEO_OUTPUT_UNRECOGNIZED: "));

  // A cancel already set sends the PUT and no status request.
  std::atomic<bool> cancel{true};
  service.script("/v1/models/fal-ai/video", queued, {{{"status", "IN_QUEUE"}}});
  auto request = templated(service, "fal-ai/video");
  request.cancel = &cancel;
  const std::size_t before = service.requests().size();
  // The flag is read before each poll but does not hold back the submit, so the job is created
  // first and then cancelled: two requests in all.
  EXPECT_EQ(run_fal_video_job(request).error().kind, MediaGenErrorKind::Cancelled);
  requests = service.requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests.back().method, "PUT");
  EXPECT_EQ(requests.back().target, "/q/r1/cancel");
}

// The refused settings come first, while the log is still empty; a valid request follows on the
// same service and is therefore at index 0.
TEST(VideoGenerationDispatch, ChecksInOrderBeforeAnyRequest) {
  FakeVideoService service;
  std::atomic<bool> cancel{false};
  auto settings = [&](std::string provider, std::string model, std::string path) {
    VideoGenerationSettings s;
    s.provider = std::move(provider);
    s.model = std::move(model);
    s.endpoint = service.url(path);
    s.api_key = SecretText("sk-video");
    s.aspect_ratio = "16:9";
    s.resolution = "720p";
    return s;
  };
  const std::string wan_path = "/api/v1/services/aigc/video-generation/video-synthesis";
  struct Case {
    const char* name;
    VideoGenerationSettings settings;
    std::string prompt;
    MediaGenErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown model", settings("xai", "nope", "/v1/videos/generations"), "p",
                   MediaGenErrorKind::UnsupportedModel, ""});
  // Only the path differs from the accepted endpoint, so the check looks at more than the host.
  cases.push_back({"foreign endpoint", settings("xai", "grok-imagine-video-1.5-lite", "/other"),
                   "p", MediaGenErrorKind::EndpointMismatch, ""});
  {
    auto s = settings("dashscope", "wan2.6-t2v", wan_path);
    s.aspect_ratio = "21:9";
    // The duration is valid, so the missing 21:9 size is the only thing left to refuse.
    s.duration = 5;
    cases.push_back(
        {"size", std::move(s), "p", MediaGenErrorKind::Failed, "unsupported size 21:9 720p"});
  }
  {
    // A model without duration choices refuses a given duration instead of ignoring it. The next
    // case is the reverse: a model with a duration range refuses a missing one.
    auto s = settings("gemini", "gemini-omni-1.1-flash", "/v1beta/interactions");
    s.duration = 5;
    cases.push_back({"no duration option", std::move(s), "p", MediaGenErrorKind::Failed,
                     "unsupported duration Some(5)"});
  }
  cases.push_back({"a range needs a duration", settings("dashscope", "wan2.6-t2v", wan_path), "p",
                   MediaGenErrorKind::Failed, "unsupported duration None"});
  {
    auto s = settings("dashscope", "wan2.6-t2v", wan_path);
    s.duration = 5;
    // The limit for this model is 1500 UTF-16 units. 1499 letters plus an emoji of two units make
    // 1501, one too many, though the text has only 1500 code points; counting those would let it
    // through.
    std::string prompt(1499, 'a');
    prompt += "\xF0\x9F\x8C\x8A";  // one emoji: two UTF-16 units
    cases.push_back({"prompt length", std::move(s), prompt, MediaGenErrorKind::Failed,
                     "VIDEO_PROMPT_TOO_LONG"});
  }
  for (auto& c : cases) {
    auto clip = run_video_generation(c.settings, c.prompt, cancel);
    ASSERT_FALSE(clip.has_value()) << c.name;
    EXPECT_EQ(clip.error().kind, c.kind) << c.name;
    EXPECT_EQ(clip.error().message, c.message) << c.name;
  }
  EXPECT_EQ(service.requests().size(), 0u);

  // A valid request reaches the adapter with the sound track only when the model has one.
  service.script(
      wan_path, {{"output", {{"task_id", "t9"}}}},
      {{{"output",
         {{"task_status", "SUCCEEDED"}, {"video_url", service.url("/files/clip.mp4")}}}}});
  auto s = settings("dashscope", "wan2.6-t2v", wan_path);
  s.duration = 5;
  s.audio = true;
  // Exactly 1500 units, the longest prompt accepted. The size 1280*720 checked below was worked
  // out from 16:9 and 720p, and the requested sound was dropped before sending.
  auto clip = run_video_generation(s, std::string(1500, 'a'), cancel);
  ASSERT_TRUE(clip.has_value()) << clip.error().message;
  const json sent = json::parse(service.requests()[0].body);
  EXPECT_EQ(sent["parameters"]["size"], "1280*720");
  EXPECT_FALSE(sent["parameters"].contains("audio"));
  EXPECT_EQ(sent["parameters"]["duration"], 5);
}

}  // namespace
}  // namespace lorvex::media
