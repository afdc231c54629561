// Video request templates; see video_template.h.
#include "infra/media_settings/video_template.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"

namespace lorvex::media {

std::string json_escape_inner(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The control-character test below needs an unsigned value: where char is signed, UTF-8 bytes
    // from 0x80 up are negative and would be escaped as well.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::optional<nlohmann::json> render_video_template(std::string_view template_text,
                                                    const VideoTemplateValues& values) {
  std::string_view tpl = helpers::trim_white_space(template_text);
  if (tpl.empty()) tpl = kDefaultVideoTemplate;
  // A missing duration becomes an empty text: "{{duration}}" in quotes turns into "", while an
  // unquoted one leaves a member without a value, which the parse refuses.
  const std::array<std::pair<std::string_view, std::string>, 4> replacements = {{
      {"{{prompt}}", json_escape_inner(values.prompt)},
      {"{{duration}}", values.duration ? std::to_string(*values.duration) : std::string()},
      {"{{aspect_ratio}}", json_escape_inner(values.aspect_ratio)},
      {"{{resolution}}", json_escape_inner(values.resolution)},
  }};
  std::string filled;
  filled.reserve(tpl.size() + values.prompt.size());
  std::size_t pos = 0;
  // The search runs over tpl and the values go only into filled, which keeps inserted braces out
  // of the search.
  for (;;) {
    const std::size_t at = tpl.find("{{", pos);
    if (at == std::string_view::npos) break;
    filled.append(tpl.substr(pos, at - pos));
    const std::string_view rest = tpl.substr(at);
    bool replaced = false;
    for (const auto& [placeholder, value] : replacements) {
      if (rest.starts_with(placeholder)) {
        filled += value;
        pos = at + placeholder.size();
        replaced = true;
        break;
      }
    }
    // An unknown name such as "{{other}}" stays in the text: its two opening braces are copied and
    // the search goes on behind them, so each turn moves pos forward.
    if (!replaced) {
      filled += "{{";
      pos = at + 2;
    }
  }
  filled.append(tpl.substr(pos));
  // With exceptions off, broken JSON comes back as a discarded value, which is tested next.
  nlohmann::json parsed = nlohmann::json::parse(filled, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

bool is_valid_video_request_template(std::string_view text) {
  const std::string_view trimmed = helpers::trim_white_space(text);
  if (trimmed.empty()) return true;
  if (trimmed.size() > 65536) return false;
  if (trimmed.find("{{prompt}}") == std::string_view::npos) return false;
  // The sample has a duration so that a template with an unquoted "{{duration}}" can pass.
  return render_video_template(trimmed, VideoTemplateValues{5, "p", "16:9", "720p"}).has_value();
}

}  // namespace lorvex::media
