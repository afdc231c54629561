// A turn's tool state; see turn_tool_state.h.
#include "infra/chat/tools/turn_tool_state.h"

#include <algorithm>

#include "core/helpers/unicode_text.h"
#include "core/url/url.h"

namespace lorvex::tools {
namespace {

// Takes off every trailing slash, not just one. A bare root path "/" becomes empty, so an address
// with and without its final slash gives one key.
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string web_source_key(std::string_view url) {
  const std::string_view trimmed = helpers::trim_white_space(url);
  auto parsed = url::parse_url(trimmed);
  if (!parsed) return std::string(strip_trailing_slashes(trimmed));
  std::string key = parsed->scheme + "://" + helpers::ascii_lower(parsed->host);
  if (parsed->port) key += ":" + std::to_string(*parsed->port);
  key += strip_trailing_slashes(parsed->path);
  return key;
}

TurnToolState new_tool_state(ToolStateSeed seed) {
  TurnToolState state;
  state.citations = std::move(seed.citations);
  state.passage_records = std::move(seed.passage_records);
  state.web_sources = std::move(seed.web_sources);
  // Reads the URLs from `state`, since the seed's list has already been moved from.
  for (const chat::WebSnippet& source : state.web_sources) {
    state.web_source_keys.insert(web_source_key(source.url));
  }
  // Counts on from the last ref, not from the list's size: refs 2 and 5 lead to 6. The seed must
  // therefore arrive with its highest ref last.
  state.next_web_number = state.web_sources.empty() ? 1 : state.web_sources.back().ref + 1;
  state.allowed_urls = std::move(seed.allowed_urls);
  state.web_flag = seed.web_flag;
  return state;
}

bool has_generated_pptx(const TurnToolState& state) {
  return std::any_of(state.files.begin(), state.files.end(),
                     [](const auto& f) { return f.mime == kPptxMime; });
}

bool has_generated_pdf(const TurnToolState& state) {
  return std::any_of(state.files.begin(), state.files.end(),
                     [](const auto& f) { return f.mime == kPdfMime; });
}

bool has_generated_video(const TurnToolState& state) {
  return std::any_of(state.files.begin(), state.files.end(),
                     [](const auto& f) { return f.mime.starts_with("video/"); });
}

}  // namespace lorvex::tools
