/*
 * Runs the platform image and video jobs against a local HTTP server that plays the platform.
 * FakeMediaPlatform installs itself as the process-wide session, so the jobs reach it through
 * their normal route: submission, polls, result download, acknowledgement. A test scripts the
 * execution records and result bytes first, runs a job, then reads back what the server recorded.
 * The remaining tests cover the attempt ids, a missing account and the mapping of platform errors
 * to media errors.
 */
#include "infra/media_gen/platform_media.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "infra/image_decode/png_encode.h"
#include "infra/media_gen/image_generation.h"
#include "infra/media_gen/video_jobs.h"
#include "infra/platform_client/platform_results.h"
#include "infra/platform_client/platform_session.h"
#include "infra/testing/platform_client_fixture.h"
#include "testing/http_server.h"

namespace lorvex::media {
namespace {

using lorvex::testing::HttpResponseWriter;
using lorvex::testing::HttpServer;
using lorvex::testing::RecordedRequest;
using nlohmann::json;
namespace pc = platform_client;

// Twelve bytes of 200 are the 2 by 2 RGB pixels. The tests need a picture that really decodes,
// because the job reports its width and refuses a body such as "text".
const std::string kTinyPng = [] {
  const std::vector<std::uint8_t> pixels(2 * 2 * 3, 200);
  auto png = image_decode::encode_png(2, 2, image_decode::PngColor::Rgb, pixels);
  return std::string(png->begin(), png->end());
}();

// The content type is sent exactly as written here, which lets a case script stray spaces,
// parameters or a capital letter.
struct Result {
  std::string content_type;
  std::string bytes;
};

// The media paths of the platform: a submission answered with the first scripted execution
// record, every poll with the next one (the last repeats), result downloads by result id and
// acknowledgements. Becomes the process-wide platform session while it lives.
class FakeMediaPlatform {
 public:
  FakeMediaPlatform()
      : server_([this](const RecordedRequest& r, HttpResponseWriter& w) { handle(r, w); }) {
    pc::set_platform_session(pc::test::make_test_platform_client(server_.url(""), secrets_));
  }
  // The session outlives this object unless it is cleared, and a later test would then call a
  // server that is gone.
  ~FakeMediaPlatform() { pc::set_platform_session(nullptr); }

  // Replaces records and results together and rewinds to the first record. The recorded
  // submissions and acknowledgements are kept, so their counts run over the life of the platform,
  // not of one script.
  void script(std::vector<json> views, std::map<std::string, Result> results = {}) {
    std::lock_guard lock(mutex_);
    views_ = std::move(views);
    results_ = std::move(results);
    step_ = 0;
  }
  std::vector<json> submissions() const {
    std::lock_guard lock(mutex_);
    return submissions_;
  }
  std::vector<json> acks() const {
    std::lock_guard lock(mutex_);
    return acks_;
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // When set, a poll raises this flag before its reply goes out, so the job gets an unfinished
  // record and finds the cancel afterwards. The pointer is plain and read on the server's side, so
  // change it only while no job runs.
  std::atomic<bool>* cancel_on_poll = nullptr;

 private:
  void handle(const RecordedRequest& r, HttpResponseWriter& w) {
    std::unique_lock lock(mutex_);
    const std::pair<std::string, std::string> type{"Content-Type", "application/json"};
    if (r.target == kPlatformImagePath || r.target == kPlatformVideoPath) {
      submissions_.push_back(json::parse(r.body));
      // A new submission replays the script from its start, which lets one script serve two jobs
      // in a row.
      step_ = 0;
      w.reply(200, view_at(0).dump(), {type});
    } else if (r.target.starts_with(pc::kPlatformExecutionsPath)) {
      // The submission already used record 0, so the counter moves first. With queued, running,
      // succeeded, the submission answers queued, the first poll running, and the second and later
      // polls succeeded.
      const json v = view_at(++step_);
      if (cancel_on_poll) *cancel_on_poll = true;
      w.reply(200, v.dump(), {type});
    } else if (r.target == pc::kPlatformResultsDownloadPath) {
      const json asked = json::parse(r.body);
      auto it = results_.find(asked["resultId"].get<std::string>());
      // A result id that was not scripted is answered as expired; the "expired result" case relies
      // on this by scripting no results at all.
      if (it == results_.end()) {
        w.reply(410, R"({"code":"result.expired"})", {type});
        return;
      }
      // Hash and length are computed from the bytes being sent, so they match them, and a refused
      // result in these tests comes from its type or content.
      w.reply(200, it->second.bytes,
              {{"Content-Type", it->second.content_type},
               {"x-content-sha256", base::sha256_hex(it->second.bytes)},
               {"x-content-length", std::to_string(it->second.bytes.size())}});
    } else if (r.target == pc::kPlatformResultsAckPath) {
      acks_.push_back(json::parse(r.body));
      w.reply(200, "{}", {type});
    } else {
      w.reply(404, R"({"code":"NOT_FOUND"})", {type});
    }
  }
  json view_at(std::size_t i) const {
    // Without this check, size() - 1 on an empty script would wrap to the largest index and read
    // outside the vector.
    if (views_.empty()) return json::object();
    return views_[std::min(i, views_.size() - 1)];
  }

  mutable std::mutex mutex_;
  std::vector<json> views_;
  std::map<std::string, Result> results_;
  std::size_t step_ = 0;
  std::vector<json> submissions_;
  std::vector<json> acks_;
  std::shared_ptr<pc::test::MemorySecretStorage> secrets_ =
      std::make_shared<pc::test::MemorySecretStorage>();
  // Declared last so that the state used by handle() exists before the server starts and is
  // destroyed after it. Keep new members above this one.
  HttpServer server_;
};

json view(std::string state) { return {{"requestId", "r"}, {"executionState", std::move(state)}}; }

// Only the size varies. The fixed model and request scope mean that equal size and prompt give
// equal attempt ids across calls.
ImageGenerationSettings platform_image(std::string size) {
  ImageGenerationSettings s;
  s.platform = true;
  s.model = "cat-image-1";
  s.size = std::move(size);
  s.request_scope = "turn-1";
  return s;
}

VideoGenerationSettings platform_video() {
  VideoGenerationSettings s;
  s.platform = true;
  s.model = "cat-video-1";
  s.aspect_ratio = "16:9";
  s.resolution = "720p";
  s.duration = 5;
  s.request_scope = "item-1";
  return s;
}

TEST(PlatformImageJob, PollsDownloadsAndAcknowledgesEveryResult) {
  FakeMediaPlatform platform;
  json done = view("succeeded");
  done["resultRefs"] = {"res-1", "res-2"};
  // The second result carries a type parameter and bytes that are no picture, yet the job
  // succeeds: the caller gets the first image, while both results are still acknowledged.
  platform.script({view("queued"), view("running"), done},
                  {{"res-1", {"image/png", kTinyPng}}, {"res-2", {"image/webp; q=1", "second"}}});
  auto image = run_image_generation(platform_image(" 1024*1024 "), "a red fox");
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_EQ(image->mime, "image/png");
  EXPECT_EQ(std::string(image->data.begin(), image->data.end()), kTinyPng);
  EXPECT_EQ(image->width, 2u);

  const auto sent = platform.submissions();
  ASSERT_EQ(sent.size(), 1u);
  // The padded size goes out trimmed, although the attempt id is built from the untrimmed text, as
  // the next test shows.
  EXPECT_EQ(sent[0]["size"], "1024*1024");
  EXPECT_EQ(sent[0]["count"], 1);
  EXPECT_EQ(sent[0]["catalogId"], "cat-image-1");
  const std::string attempt = sent[0]["attemptId"];
  const auto acks = platform.acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0]["attemptId"], attempt);
  // The acknowledgement names the submission's attempt id twice, as its own attempt and as the
  // request it refers to.
  EXPECT_EQ(acks[0]["targetRequestId"], attempt);
  EXPECT_EQ(acks[1]["resultId"], "res-2");
  EXPECT_EQ(acks[0]["operation"], "image_generate");
}

// The id follows the raw text: one extra space in the prompt or the size makes a different job,
// and so does another request scope.
TEST(PlatformImageJob, AttemptIdsFollowTheRequestContent) {
  const auto base = platform_image("1024*1024");
  const std::string id = platform_image_attempt_id(base, "fox");
  EXPECT_EQ(id, platform_image_attempt_id(base, "fox"));
  EXPECT_NE(id, platform_image_attempt_id(base, "fox "));
  auto spaced = base;
  spaced.size = " 1024*1024";
  EXPECT_NE(id, platform_image_attempt_id(spaced, "fox"));
  auto other_request = base;
  other_request.request_scope = "turn-2";
  EXPECT_NE(id, platform_image_attempt_id(other_request, "fox"));

  // A retry of the same request addresses the same execution.
  FakeMediaPlatform platform;
  json done = view("succeeded");
  done["resultRef"] = "r1";
  // The single record is already final, so the submission's own reply ends the polling. It also
  // uses the singular "resultRef", where the first test uses the "resultRefs" list.
  platform.script({done}, {{"r1", {"image/png", kTinyPng}}});
  ASSERT_TRUE(run_image_generation(platform_image(""), "fox").has_value());
  ASSERT_TRUE(run_image_generation(platform_image(""), "fox").has_value());
  const auto sent = platform.submissions();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["attemptId"], sent[1]["attemptId"]);
  EXPECT_EQ(sent[0].size(), 4u);  // no size member for a blank size
}

TEST(PlatformImageJob, FailedExecutionsAndBadResults) {
  struct Case {
    const char* name;
    json view;
    std::map<std::string, Result> results;
    MediaGenErrorKind kind;
    std::string message;
  };
  json prepared = view("failed");
  // Both error fields are filled so that the case proves which one wins: the message must be
  // "prompt_rejected", not "x".
  prepared["preparedError"] = "prompt_rejected";
  prepared["errorCode"] = "x";
  json code_only = view("cancelled");
  code_only["errorCode"] = "quota";
  // The state still says running and the script repeats this record on every poll, so the job has
  // to stop on the error code alone.
  json unknown = view("running");
  unknown["errorCode"] = "usage_unknown";
  // Shared by three cases. The record itself is well formed; only the type or the bytes of the
  // download differ between them.
  json wrong_type = view("succeeded");
  wrong_type["resultRef"] = "r";
  json expired = view("succeeded");
  expired["resultRef"] = "gone";
  const std::vector<Case> cases = {
      {"prepared error first", prepared, {}, MediaGenErrorKind::Failed, "prompt_rejected"},
      {"error code", code_only, {}, MediaGenErrorKind::Failed, "quota"},
      {"neither", view("failed"), {}, MediaGenErrorKind::Failed, ""},
      {"usage unknown", unknown, {}, MediaGenErrorKind::Failed, "unknown_outcome"},
      {"no result", view("succeeded"), {}, MediaGenErrorKind::Failed, ""},
      {"capital I",
       wrong_type,
       {{"r", {"Image/png", kTinyPng}}},
       MediaGenErrorKind::Failed,
       "result_mime_invalid"},
      {"octet stream",
       wrong_type,
       {{"r", {"application/octet-stream", kTinyPng}}},
       MediaGenErrorKind::Failed,
       "result_mime_invalid"},
      {"not an image",
       wrong_type,
       {{"r", {"image/png", "text"}}},
       MediaGenErrorKind::Failed,
       "CHAT_IMAGE_UNSUPPORTED"},
      {"expired result", expired, {}, MediaGenErrorKind::Failed, "result_expired"},
  };
  FakeMediaPlatform platform;
  for (const auto& c : cases) {
    // One platform serves all cases. Scripting replaces the results too, so a case cannot pick up
    // the download of the one before it.
    platform.script({c.view}, c.results);
    auto image = run_image_generation(platform_image("1024*1024"), "p");
    ASSERT_FALSE(image.has_value()) << c.name;
    EXPECT_EQ(image.error().kind, c.kind) << c.name;
    EXPECT_EQ(image.error().message, c.message) << c.name;
  }
}

TEST(PlatformImageJob, NoAccountIsUnauthorized) {
  pc::set_platform_session(nullptr);
  auto image = run_image_generation(platform_image(""), "p");
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().kind, MediaGenErrorKind::Unauthorized);
}

TEST(PlatformVideoJob, ClipAfterPollingAndTheChecks) {
  FakeMediaPlatform platform;
  std::atomic<bool> cancel{false};
  json done = view("succeeded");
  done["resultRefs"] = {"clip"};
  // The explicit length keeps the leading zero bytes, which would otherwise end the string at
  // once. The literal is split because "f" is a hex digit and would be read as part of the \x18
  // escape.
  const std::string clip = std::string(
      "\0\0\0\x18"
      "ftypmp42",
      12);
  platform.script({view("queued"), done}, {{"clip", {" video/webm ", clip}}});
  auto video = run_video_generation(platform_video(), "waves", cancel);
  ASSERT_TRUE(video.has_value()) << video.error().message;
  // The type comes from the trimmed header, not from the bytes, which start like an MP4 file.
  EXPECT_EQ(video->mime_type, "video/webm");
  const auto sent = platform.submissions();
  ASSERT_EQ(sent.size(), 1u);
  // The whole body is compared, so an extra member fails the test as well. The attempt id is
  // copied from the body itself, which leaves its value unchecked here.
  EXPECT_EQ(sent[0], (json{{"attemptId", sent[0]["attemptId"]},
                           {"catalogId", "cat-video-1"},
                           {"prompt", "waves"},
                           {"durationSeconds", 5},
                           {"resolution", "720p"},
                           {"ratio", "16:9"}}));
  EXPECT_EQ(platform.acks().size(), 1u);

  // This record repeats for ever, so the job can end early only through the flag that the poll
  // raises.
  platform.script({view("running")});
  platform.cancel_on_poll = &cancel;
  auto cancelled = run_video_generation(platform_video(), "waves", cancel);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, MediaGenErrorKind::Cancelled);
  platform.cancel_on_poll = nullptr;
  // The same flag is passed to the runs below, which would end as cancelled if it stayed set.
  cancel = false;

  // A video type with a parameter is refused, while the image test above accepts "image/webp;
  // q=1".
  platform.script({done}, {{"clip", {"video/mp4; codecs=avc1", clip}}});
  auto typed = run_video_generation(platform_video(), "waves", cancel);
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().message, "result_mime_invalid");

  const std::size_t before = platform.requests().size();
  auto s = platform_video();
  s.duration = 0;
  auto no_duration = run_video_generation(s, "waves", cancel);
  ASSERT_FALSE(no_duration.has_value());
  EXPECT_EQ(no_duration.error().message, "VIDEO_OPTIONS_REQUIRED");
  s = platform_video();
  s.aspect_ratio = "  ";
  EXPECT_EQ(run_video_generation(s, "waves", cancel).error().message, "VIDEO_OPTIONS_REQUIRED");
  // An unchanged request count proves that a zero duration and a blank ratio are refused before
  // anything is sent.
  EXPECT_EQ(platform.requests().size(), before);

  auto spaced = platform_video();
  spaced.aspect_ratio = " 16:9";
  EXPECT_NE(platform_video_attempt_id(spaced, "waves"),
            platform_video_attempt_id(platform_video(), "waves"));
}

// The codes are rewritten in different ways: "PLATFORM_RESULT_MISMATCH" becomes "result_mismatch"
// and "credit.exhausted" becomes "credit_exhausted", while "PLATFORM_RESPONSE_TOO_LARGE" stays as
// it is. The unauthorized and unsupported cases carry no message.
TEST(PlatformMediaErrors, MapToMediaFailures) {
  struct Case {
    pc::PlatformCallError error;
    MediaGenErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {{"PLATFORM_RESPONSE_TOO_LARGE", std::nullopt, false},
       MediaGenErrorKind::Failed,
       "PLATFORM_RESPONSE_TOO_LARGE"},
      {{"PLATFORM_LOGIN_REQUIRED", 401, false}, MediaGenErrorKind::Unauthorized, ""},
      {{"PLATFORM_NETWORK_FAILED", std::nullopt, true}, MediaGenErrorKind::Failed, "network"},
      {{"PLATFORM_RESULT_MISMATCH", std::nullopt, true},
       MediaGenErrorKind::Failed,
       "result_mismatch"},
      {{"request.in_progress", 409, false}, MediaGenErrorKind::Failed, "in_progress"},
      {{"request.unsupported_operation", 400, false}, MediaGenErrorKind::UnsupportedModel, ""},
      {{"credit.exhausted", 402, false}, MediaGenErrorKind::Failed, "credit_exhausted"},
  };
  for (const auto& c : cases) {
    const VideoGenError e = map_platform_media_error(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.error.code;
    EXPECT_EQ(e.message, c.message) << c.error.code;
  }
}

}  // namespace
}  // namespace lorvex::media
