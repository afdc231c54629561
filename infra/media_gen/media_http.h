// The transport rules every outside image and video provider shares: one JSON exchange that
// classifies the reply, the check of the poll, result and cancel URLs a provider hands back, who
// may serve a generated file, the size-limited clip download and the recognition of its
// container, readable messages from error bodies, moderation codes and provider job ids.
//
// URLs that a provider returns are never followed unchecked. A poll URL must stay on the
// provider's host (or, for an endpoint on the user's own network, on that endpoint's origin). A
// file URL must pass the adapter's `MediaUrlPolicy`; an address on the user's own network is
// accepted only when the configured endpoint is itself on such a network, so a public provider
// cannot point the program at a local service. The API key travels to a file host only when
// that host is the endpoint's own origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/http/provider_request.h"
#include "infra/media_settings/generation_settings.h"

namespace lorvex::media {

inline constexpr std::uint64_t kMaxVideoBytes = 134217728;
inline constexpr std::uint64_t kMaxImageReplyBytes = 50331648;
inline constexpr std::uint64_t kMaxJsonReplyBytes = 16777216;

struct GeneratedImage {
  std::string mime_type;
  std::string bytes;
};

struct GeneratedVideo {
  std::string mime_type;  // "video/mp4", "video/webm" or "video/quicktime"
  std::string bytes;
};

struct ProviderCallOptions {
  std::chrono::milliseconds timeout{300000};
  std::string api_key;  // empty: no authentication header
  std::vector<std::pair<std::string, std::string>> extra_headers;
  http::ProviderAuthStyle auth = http::ProviderAuthStyle::Bearer;
};

struct MediaUrlPolicy {
  enum class Kind { Deny, HostSuffix, AnyHttps };
  Kind kind = Kind::Deny;
  std::string suffix;  // HostSuffix: begins with "."
};

VideoGenError video_failed(std::string detail);
VideoGenError video_response_invalid();
VideoGenError video_output_unrecognized();

std::expected<nlohmann::json, VideoGenError> call_provider_json(const ProviderCallOptions& options,
                                                                std::string_view method,
                                                                std::string_view url,
                                                                const nlohmann::json* body);

// The candidate as written, or Failed("VIDEO_POLL_URL_REFUSED").
std::expected<std::string, VideoGenError> check_poll_url(std::string_view endpoint,
                                                         std::string_view candidate,
                                                         std::string_view provider_host);

// Whether a file at `url` may be fetched for a job whose configured endpoint is `endpoint`.
bool media_url_allowed(const MediaUrlPolicy& policy, std::string_view endpoint,
                       std::string_view url);

// Credentials for a file download; they are sent only when the file URL has the origin of
// `endpoint`.
struct DownloadCredentials {
  std::string api_key;
  http::ProviderAuthStyle auth = http::ProviderAuthStyle::Bearer;
};

std::expected<GeneratedVideo, VideoGenError> download_video(
    const MediaUrlPolicy& policy, std::string_view endpoint, std::string_view url,
    const std::optional<DownloadCredentials>& credentials);

// Whether two URLs share scheme, host and port (the scheme's default filled in).
bool same_origin(std::string_view a, std::string_view b);

std::expected<GeneratedVideo, VideoGenError> sniff_video(std::string bytes);

std::optional<nlohmann::json> parse_error_body(std::string_view body);
std::string provider_error_message(std::string_view body);
bool is_moderation_code(std::string_view code);
std::expected<std::string, VideoGenError> check_job_id(std::string_view id);

// Trimmed and cut to its first 400 characters.
std::string provider_text(std::string_view text);

}  // namespace lorvex::media
