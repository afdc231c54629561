// Result files of long platform jobs (image and video generation, speech transcription, web
// search): the download that proves a file whole against the digest and length the platform
// announces, the acknowledgement of its delivery, and the safe file name of a generated file.
// A result is held whole in memory, at most 160 MiB.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/platform_client/platform_client.h"

namespace lorvex::platform_client {

inline constexpr std::string_view kPlatformResultsDownloadPath =
    "/api/v1/lorvex/platform/results/download";
inline constexpr std::string_view kPlatformResultsAckPath = "/api/v1/lorvex/platform/results/ack";
inline constexpr std::uint64_t kPlatformResultMaxBytes = 167772160;  // 160 MiB

struct PlatformResultFile {
  std::string bytes;
  std::string sha256;  // lower-case hex, computed here
  std::optional<std::string> content_type;
  std::int64_t length = 0;  // as announced, equal to the byte count
};

struct PlatformResultRef {
  std::string attempt_id;
  std::string target_request_id;
  std::string result_id;
  std::string operation;  // "video_generate", "asr", ...
};

// POST {attemptId, offset 0, operation, resultId, targetRequestId} with a 600-second limit (one
// renewal and resend after a 401 when the client can renew). The body must match the answer's
// "x-content-sha256" (any letter case) and "x-content-length", else "PLATFORM_RESULT_MISMATCH"
// (retryable); over 160 MiB is "PLATFORM_RESPONSE_TOO_LARGE".
std::expected<PlatformResultFile, PlatformCallError> download_platform_result(
    const PlatformClient& client, const PlatformResultRef& ref);

// POST {attemptId, deliveryId, operation, resultId, sha256, targetRequestId}; any 2xx is done.
std::expected<void, PlatformCallError> ack_platform_result(const PlatformClient& client,
                                                           const PlatformResultRef& ref,
                                                           std::string_view delivery_id,
                                                           std::string_view sha256);

// A title as a file name: control characters and "*/:<>?\| replaced by "_", white space and dots
// trimmed at both ends, cut to 60 characters, trailing white space and dots trimmed again; the
// fallback stem when nothing is left; then "." and the extension.
std::string sanitize_file_name(std::string_view name, std::string_view fallback_stem,
                               std::string_view extension);

}  // namespace lorvex::platform_client
