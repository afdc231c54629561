// Server-sent-event parsing: line splitting on LF, field dispatch, event assembly.
//
// The buffer is appended once per call and the consumed prefix is erased once per call (not per
// line), so a chunk costs time linear in its size plus the short carried-over remainder.
#include "core/chat/sse.h"

#include "core/base/utf8.h"

namespace lorvex::chat {
namespace {

// Unicode White_Space (what a Unicode-aware trim removes).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` is valid UTF-8 here (lines are decoded lossily before classification).
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    auto c = base::utf8_next(text, next);
    if (!c || !is_white_space(*c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && base::is_utf8_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    std::size_t probe = start;
    auto c = base::utf8_next(text, probe);
    if (!c || probe != end || !is_white_space(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Lossy decoding as the Unicode standard recommends: each maximal subpart of an ill-formed
// sequence (a lead byte and the continuation bytes that could still have completed it) becomes
// one U+FFFD, so a truncated three-byte character is one replacement, not two.
std::string decode_lossy(std::string_view raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  std::string out;
  out.reserve(n + 8);
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      base::append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k < len && i + k < n) {
      unsigned char cc = p[i + k];
      bool ok = (k == 1) ? (cc >= lo && cc <= hi) : base::is_utf8_continuation(cc);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(raw.substr(i, len));
    } else {
      base::append_utf8(out, 0xFFFD);
    }
    i += k;
  }
  return out;
}

std::string decode_line(std::string_view raw) {
  std::string text = base::is_valid_utf8(raw) ? std::string(raw) : decode_lossy(raw);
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
                           std::string(trim_white_space(std::string_view(line).substr(1)))});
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
