// The request-body template of the templated video providers (replicate, fal): a JSON text in
// which "{{prompt}}", "{{duration}}", "{{aspect_ratio}}" and "{{resolution}}" stand for the values
// of the current request. Values are inserted JSON-escaped and are never scanned again, so a
// prompt cannot add members or placeholders of its own; the filled text must be a JSON object.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::media {

struct VideoTemplateValues {
  std::optional<std::uint32_t> duration;
  std::string_view prompt;
  std::string_view aspect_ratio;
  std::string_view resolution;
};

// A blank template stands for {"prompt":"{{prompt}}"}.
inline constexpr std::string_view kDefaultVideoTemplate = R"({"prompt":"{{prompt}}"})";

// The text as a JSON string without its enclosing quotation marks.
std::string json_escape_inner(std::string_view text);

// The filled template as a JSON object, or none when the filled text is not JSON or not an object.
std::optional<nlohmann::json> render_video_template(std::string_view template_text,
                                                    const VideoTemplateValues& values);

// Whether the video options may store this template: blank, or at most 65536 bytes once trimmed,
// naming "{{prompt}}" exactly, and rendering to an object with sample values (prompt "p",
// duration 5, "16:9", "720p").
bool is_valid_video_request_template(std::string_view text);

}  // namespace lorvex::media
