// A turn's tool state; see turn_tool_state.h.
#include "infra/chat/tools/turn_tool_state.h"

#include <algorithm>

#include "infra/chat/tools/tool_evidence.h"

namespace lorvex::tools {

TurnToolState new_tool_state(ToolStateSeed seed) {
  TurnToolState state;
  state.citations = std::move(seed.citations);
  state.passage_records = std::move(seed.passage_records);
  state.web_sources = std::move(seed.web_sources);
  for (const chat::WebSnippet& source : state.web_sources) {
    state.web_source_keys.insert(web_source_key(source.url));
  }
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
