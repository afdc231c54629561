// The answer preamble rule; see the header.
#include "core/chat/answer_preamble.h"

#include "core/helpers/unicode_text.h"

namespace lorvex::chat {
namespace {

constexpr std::string_view kThinkEnd = "</think>";
constexpr std::string_view kSafetyEnd = "</ds_safety>";

}  // namespace

std::string_view strip_answer_preamble(std::string_view answer, PreambleMarkers markers) {
  std::string_view rest = answer;
  // lead only probes for the marker; rest changes on a match alone, which is why "  Answer" keeps
  // its blanks.
  if (const std::string_view lead = helpers::trim_white_space_start(rest);
      lead.starts_with(kThinkEnd)) {
    rest = helpers::trim_white_space_start(lead.substr(kThinkEnd.size()));
  }
  if (markers == PreambleMarkers::think_end_and_safety) {
    // Searches what the first step left: "  </think>  x </ds_safety>\n y" is first cut to "x
    // </ds_safety>\n y" and then to "y".
    if (const std::size_t at = rest.find(kSafetyEnd); at != std::string_view::npos) {
      rest = helpers::trim_white_space_start(rest.substr(at + kSafetyEnd.size()));
    }
  }
  return rest;
}

}  // namespace lorvex::chat
