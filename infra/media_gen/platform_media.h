// Image and video generation on the maker's platform. A job is submitted with an attempt id
// derived from the request key, the operation and the request's content, so repeating the same
// request (a retry after a timeout, a cancel or a crash) addresses the same platform execution
// and is never paid twice; its execution record is polled, the results are downloaded, checked
// and acknowledged. Blocking.
#pragma once

#include <atomic>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "infra/media_gen/media_http.h"
#include "infra/media_settings/generation_settings.h"
#include "infra/platform_client/execution_view.h"
#include "infra/platform_client/platform_client.h"

namespace lorvex::media {

inline constexpr std::string_view kPlatformImagePath = "/api/v1/lorvex/platform/images/generations";
inline constexpr std::string_view kPlatformVideoPath = "/api/v1/lorvex/platform/videos/generations";
inline constexpr std::string_view kImageOperation = "image_generate";
inline constexpr std::string_view kVideoOperation = "video_generate";

// Submits a job: the first execution record, or "PLATFORM_REQUEST_INVALID",
// "PLATFORM_RESPONSE_INVALID" or the client's own error (the platform client's own call, shared
// with the speech jobs).
using platform_client::post_platform_execution;

// UnsupportedModel, Unauthorized("") or Failed(detail).
VideoGenError map_platform_media_error(const platform_client::PlatformCallError& error);

// The attempt ids of the two jobs.
std::string platform_image_attempt_id(const ImageGenerationSettings& settings,
                                      std::string_view prompt);
std::string platform_video_attempt_id(const VideoGenerationSettings& settings,
                                      std::string_view prompt);

// The images of a platform image job (every result downloaded and acknowledged), on the
// connected account.
std::expected<std::vector<GeneratedImage>, ImageGenError> run_platform_image_job(
    const ImageGenerationSettings& settings, std::string_view prompt);

std::expected<GeneratedVideo, VideoGenError> run_platform_video_job(
    const VideoGenerationSettings& settings, std::string_view prompt,
    const std::atomic<bool>& cancel);

}  // namespace lorvex::media
