// Platform media jobs; see platform_media.h.
#include "infra/media_gen/platform_media.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/stable_uuid.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/ids.h"
#include "infra/platform_client/platform_results.h"
#include "infra/platform_client/platform_session.h"

namespace lorvex::media {
namespace {

namespace pc = platform_client;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The limits count from the moment the submission returned, not from its start. With 800 ms
// between polls, an image job makes at most about 375 polls in its 300 seconds.
constexpr auto kImageJobLimit = std::chrono::seconds(300);
constexpr auto kImagePoll = std::chrono::milliseconds(800);
constexpr auto kVideoJobLimit = std::chrono::seconds(600);
constexpr auto kVideoPoll = std::chrono::seconds(1);

// Writes the low byte first whatever the machine's byte order, so 1 becomes 01 00 00 00 and the
// attempt ids built from it agree across machines.
void append_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

ImageGenError as_image_error(VideoGenError e) {
  return ImageGenError{e.kind, std::move(e.message)};
}

// What a finished or unfinished execution record says.
enum class ExecutionStep { collect, wait };
// An error value ends the job, `collect` means results are ready, and `wait` means poll again.
std::expected<ExecutionStep, VideoGenError> read_state(const pc::ExecutionView& view) {
  const std::string& state = view.execution_state;
  if (state == "succeeded") return ExecutionStep::collect;
  // Tested before "failed", so a failed job with the error code usage_unknown reports
  // unknown_outcome and not a plain failure.
  if (state == "outcome_unknown" || view.error_code == "usage_unknown") {
    return std::unexpected(video_failed("unknown_outcome"));
  }
  if (state == "failed" || state == "cancelled") {
    // prepared_error is preferred over error_code; when both are absent the message is empty.
    return std::unexpected(
        video_failed(view.prepared_error.value_or(view.error_code.value_or(""))));
  }
  // States not named above also wait, so a new state name on the platform leads to a timeout in
  // the callers, not an immediate error.
  return ExecutionStep::wait;
}

// The list wins over the single reference. An empty result is possible even for a succeeded job,
// and both callers turn it into a failure.
std::vector<std::string> result_refs(const pc::ExecutionView& view) {
  if (!view.result_refs.empty()) return view.result_refs;
  if (view.result_ref) return {*view.result_ref};
  return {};
}

}  // namespace

// The shared classification is asked first; raw error codes are compared only when it answers
// `other`.
VideoGenError map_platform_media_error(const pc::PlatformCallError& error) {
  switch (pc::classify_platform_outcome(error)) {
    // A job already completed is reported as in_progress as well, so callers cannot tell the two
    // apart from this error.
    case pc::PlatformOutcome::in_progress:
    case pc::PlatformOutcome::already_completed:
      return video_failed("in_progress");
    case pc::PlatformOutcome::unknown_outcome:
      return video_failed("unknown_outcome");
    case pc::PlatformOutcome::credit_exhausted:
      return video_failed("credit_exhausted");
    case pc::PlatformOutcome::result_expired:
      return video_failed("result_expired");
    case pc::PlatformOutcome::unsupported_operation:
      return VideoGenError{MediaGenErrorKind::UnsupportedModel, {}};
    case pc::PlatformOutcome::other:
      break;
  }
  if (error.code == "PLATFORM_READ_FAILED" || error.code == "PLATFORM_NETWORK_FAILED") {
    return video_failed("network");
  }
  if (error.code == "PLATFORM_LOGIN_REQUIRED" || error.code == "PLATFORM_CREDENTIAL_MISSING") {
    return VideoGenError{MediaGenErrorKind::Unauthorized, {}};
  }
  if (error.code == "PLATFORM_RESULT_MISMATCH") return video_failed("result_mismatch");
  // Codes without a mapping pass through unchanged as the message.
  return video_failed(error.code);
}

// The id is derived from the request scope, the operation and the inputs, so asking again with the
// same values names the same attempt and does not start from a random id.
std::string platform_image_attempt_id(const ImageGenerationSettings& settings,
                                      std::string_view prompt) {
  std::string content = settings.model;
  // The zero byte keeps neighbouring fields apart: model "ab" with prompt "c" would otherwise give
  // the same bytes as "a" with "bc".
  content.push_back('\0');
  content += prompt;
  content.push_back('\0');
  content += settings.size;
  content.push_back('\0');
  // This 1 is the image count and matches the "count" in the request body of
  // run_platform_image_job; the two must change together.
  append_u32_le(content, 1);
  return base::derive_stable_uuid(settings.request_scope, kImageOperation, content);
}

std::string platform_video_attempt_id(const VideoGenerationSettings& settings,
                                      std::string_view prompt) {
  std::string content = settings.model;
  for (std::string_view part :
       {prompt, std::string_view(settings.aspect_ratio), std::string_view(settings.resolution)}) {
    content.push_back('\0');
    content += part;
  }
  content.push_back('\0');
  // A missing duration is written as 0. run_platform_video_job refuses both before it asks for an
  // id, so that overlap does not reach the platform.
  append_u32_le(content, settings.duration.value_or(0));
  return base::derive_stable_uuid(settings.request_scope, kVideoOperation, content);
}

// Submits the job, polls until it succeeds, then downloads, checks and acknowledges each result in
// turn. It blocks the calling thread throughout and takes no cancel flag.
std::expected<std::vector<GeneratedImage>, ImageGenError> run_platform_image_job(
    const ImageGenerationSettings& settings, std::string_view prompt) {
  const pc::SharedPlatformClient client = pc::current_platform_session();
  if (!client) return std::unexpected(ImageGenError{MediaGenErrorKind::Unauthorized, {}});
  const std::string attempt = platform_image_attempt_id(settings, prompt);
  json body = {
      {"attemptId", attempt}, {"catalogId", settings.model}, {"prompt", prompt}, {"count", 1}};
  // A blank size is left out of the body altogether, not sent as an empty string.
  if (auto size = helpers::trim_white_space(settings.size); !size.empty()) body["size"] = size;
  // The submission already returns an execution view, so a job that is finished at once is
  // collected without a poll or a sleep.
  auto view = post_platform_execution(*client, kPlatformImagePath, body);
  if (!view) return std::unexpected(as_image_error(map_platform_media_error(view.error())));
  const auto deadline = Clock::now() + kImageJobLimit;
  for (;;) {
    auto step = read_state(*view);
    if (!step) return std::unexpected(as_image_error(step.error()));
    if (*step == ExecutionStep::collect) break;
    // The state is read before the clock, so a result that arrives with the last poll is still
    // collected after the deadline has passed.
    if (Clock::now() >= deadline) return std::unexpected(as_image_error(video_failed("timeout")));
    std::this_thread::sleep_for(kImagePoll);
    // Polls use the attempt id computed here, not an id taken from the reply.
    auto next = pc::fetch_execution_view(*client, attempt, kImageOperation);
    if (!next) return std::unexpected(as_image_error(map_platform_media_error(next.error())));
    view = std::move(next);
  }
  const std::vector<std::string> refs = result_refs(*view);
  if (refs.empty()) return std::unexpected(ImageGenError{MediaGenErrorKind::Failed, {}});
  std::vector<GeneratedImage> out;
  for (const std::string& ref : refs) {
    const pc::PlatformResultRef result{attempt, attempt, ref, std::string(kImageOperation)};
    auto file = pc::download_platform_result(*client, result);
    // One failing file ends the whole job: images collected so far in `out` are dropped and the
    // caller gets just the error.
    if (!file) return std::unexpected(as_image_error(map_platform_media_error(file.error())));
    const std::string type(helpers::trim_white_space(file->content_type.value_or("")));
    if (type.size() < 6 || !type.starts_with("image/")) {
      return std::unexpected(ImageGenError{MediaGenErrorKind::Failed, "result_mime_invalid"});
    }
    // The acknowledgement comes after the type check, so a file with a wrong type is not
    // acknowledged. It carries the hash that came with the download and a new id per call.
    auto acked = pc::ack_platform_result(*client, result, common::new_uuid_v4(), file->sha256);
    if (!acked) return std::unexpected(as_image_error(map_platform_media_error(acked.error())));
    out.push_back(GeneratedImage{type, std::move(file->bytes)});
  }
  return out;
}

// Follows the same path as the image job, with a cancel flag, required options and a single
// result.
std::expected<GeneratedVideo, VideoGenError> run_platform_video_job(
    const VideoGenerationSettings& settings, std::string_view prompt,
    const std::atomic<bool>& cancel) {
  const pc::SharedPlatformClient client = pc::current_platform_session();
  if (!client) return std::unexpected(VideoGenError{MediaGenErrorKind::Unauthorized, {}});
  const std::string_view ratio = helpers::trim_white_space(settings.aspect_ratio);
  const std::string_view resolution = helpers::trim_white_space(settings.resolution);
  // Checked before the id is derived and the job submitted, so incomplete options cost no platform
  // call.
  if (!settings.duration || *settings.duration == 0 || ratio.empty() || resolution.empty()) {
    return std::unexpected(video_failed("VIDEO_OPTIONS_REQUIRED"));
  }
  const std::string attempt = platform_video_attempt_id(settings, prompt);
  const json body = {{"attemptId", attempt},     {"catalogId", settings.model},
                     {"prompt", prompt},         {"durationSeconds", *settings.duration},
                     {"resolution", resolution}, {"ratio", ratio}};
  auto view = post_platform_execution(*client, kPlatformVideoPath, body);
  if (!view) return std::unexpected(map_platform_media_error(view.error()));
  const auto deadline = Clock::now() + kVideoJobLimit;
  for (;;) {
    auto step = read_state(*view);
    if (!step) return std::unexpected(step.error());
    if (*step == ExecutionStep::collect) break;
    // Read once per round, before the sleep, so a cancel may take a second plus one fetch to be
    // noticed. A job that has already succeeded is still collected.
    if (cancel.load()) return std::unexpected(VideoGenError{MediaGenErrorKind::Cancelled, {}});
    if (Clock::now() >= deadline) return std::unexpected(video_failed("timeout"));
    std::this_thread::sleep_for(kVideoPoll);
    auto next = pc::fetch_execution_view(*client, attempt, kVideoOperation);
    if (!next) return std::unexpected(map_platform_media_error(next.error()));
    view = std::move(next);
  }
  const std::vector<std::string> refs = result_refs(*view);
  if (refs.empty()) return std::unexpected(video_failed(""));
  // Just the first reference is fetched, even if the job lists several.
  const pc::PlatformResultRef result{attempt, attempt, refs.front(), std::string(kVideoOperation)};
  auto file = pc::download_platform_result(*client, result);
  if (!file) return std::unexpected(map_platform_media_error(file.error()));
  // The size is judged after the download, when the bytes are already in memory, and before the
  // acknowledgement.
  if (file->bytes.size() > kMaxVideoBytes) {
    return std::unexpected(VideoGenError{MediaGenErrorKind::TooLarge, {}});
  }
  const std::string type(helpers::trim_white_space(file->content_type.value_or("")));
  // The match is exact after trimming, so "video/mp4; codecs=avc1" is refused. The declared type
  // decides here; the bytes are not inspected.
  if (type != "video/quicktime" && type != "video/webm" && type != "video/mp4") {
    return std::unexpected(video_failed("result_mime_invalid"));
  }
  auto acked = pc::ack_platform_result(*client, result, common::new_uuid_v4(), file->sha256);
  // A failed acknowledgement fails the job, although the clip has been downloaded by then.
  if (!acked) return std::unexpected(map_platform_media_error(acked.error()));
  return GeneratedVideo{type, std::move(file->bytes)};
}

}  // namespace lorvex::media
