// Short video clips from outside video services. `run_video_generation` checks a request against
// the built-in video model table (model, endpoint, frame size, duration, prompt length, in that
// order) and hands it to the adapter of the provider family that serves the model. The
// asynchronous services share one job loop: submit, read the job id, poll the provider's status
// URL until the job ends (reading the cancel flag before each poll and at least every 250 ms while
// waiting), then download the clip under the adapter's file policy. Blocking; a job may take up
// to ten minutes.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/media_gen/media_http.h"
#include "infra/media_settings/generation_settings.h"
#include "infra/media_settings/video_models.h"

namespace lorvex::media {

struct ProviderVideoRequest {
  std::string endpoint;  // accepted for the provider family
  std::string api_key;
  std::string model;  // trimmed
  const VideoModel* model_entry = nullptr;
  std::string size;  // the provider's size text of (ratio, resolution); empty for a grid model
  std::string template_text;
  std::string prompt;
  std::string ratio;
  std::string resolution;
  std::optional<std::uint32_t> duration;
  bool generate_audio = false;  // asked for and offered by the model
  const std::atomic<bool>* cancel = nullptr;
};

using VideoResult = std::expected<GeneratedVideo, VideoGenError>;

VideoResult run_xai_video_job(const ProviderVideoRequest& request);
VideoResult run_dashscope_video_job(const ProviderVideoRequest& request);
VideoResult run_volcengine_video_job(const ProviderVideoRequest& request);
VideoResult run_gemini_video_job(const ProviderVideoRequest& request);
// Deletes the remote task when the user's cancel ends the job.
VideoResult run_runway_video_job(const ProviderVideoRequest& request);
// Replicate predictions and the fal queue take the user's request-body template; both cancel the
// remote request when the user stops the job.
VideoResult run_replicate_video_job(const ProviderVideoRequest& request);
VideoResult run_fal_video_job(const ProviderVideoRequest& request);

// The number of UTF-16 code units of a UTF-8 text.
std::size_t utf16_length(std::string_view text);

VideoResult run_video_generation(const VideoGenerationSettings& settings, std::string_view prompt,
                                 const std::atomic<bool>& cancel);

}  // namespace lorvex::media
