// Server-sent-event parsing: line splitting on LF, field dispatch, event assembly.
//
// The buffer is appended once per call and the consumed prefix is erased once per call (not per
// line), so a chunk costs time linear in its size plus the short carried-over remainder.
#include "core/chat/sse.h"

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::chat {
namespace {

std::string decode_line(std::string_view raw) {
  std::string text = base::is_valid_utf8(raw) ? std::string(raw) : base::utf8_lossy(raw);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

void handle_line(SseParser& parser, std::string line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    std::optional<std::string> name = std::move(parser.event_name);
    parser.event_name.reset();
    if (!parser.data_lines.empty()) {
      std::string data;
      for (std::size_t i = 0; i < parser.data_lines.size(); ++i) {
        if (i > 0) data.push_back('\n');
        data += parser.data_lines[i];
      }
      parser.data_lines.clear();
      out.push_back(SseEvent{std::move(name), std::move(data)});
    }
    return;
  }
  if (line.front() == ':') {
    out.push_back(SseEvent{std::string("comment"),
                           std::string(helpers::trim_white_space(std::string_view(line).substr(1)))});
    return;
  }
  std::string_view view(line);
  std::string_view field = view;
  std::string_view value;
  if (std::size_t colon = view.find(':'); colon != std::string_view::npos) {
    field = view.substr(0, colon);
    value = view.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    parser.data_lines.emplace_back(value);
  } else if (field == "event") {
    parser.event_name = std::string(value);
  }
  // Every other field (id, retry, unknown names) is ignored.
}

}  // namespace

std::vector<SseEvent> parse_sse_events(SseParser& parser, std::string_view chunk) {
  std::vector<SseEvent> events;
  if (parser.failed) return events;

  // What was carried over holds no LF, so the search for the next line end starts where the
  // new bytes begin; rescanning the remainder would make a long line quadratic in its chunks.
  const std::size_t carried = parser.buffer.size();
  parser.buffer.append(chunk);

  std::string_view buffer(parser.buffer);
  std::size_t pos = 0;
  std::size_t search_from = carried;
  while (true) {
    std::size_t lf = buffer.find('\n', search_from);
    if (lf == std::string_view::npos) break;
    handle_line(parser, decode_line(buffer.substr(pos, lf - pos)), events);
    pos = lf + 1;
    search_from = pos;
  }
  parser.buffer.erase(0, pos);

  if (parser.buffer.size() > kSseMaxPendingLine) {
    parser.failed = true;
    parser.buffer.clear();
    parser.buffer.shrink_to_fit();
    events.push_back(SseEvent{std::string("parser_error"), std::string("LINE_TOO_LONG")});
  }
  return events;
}

}  // namespace lorvex::chat
