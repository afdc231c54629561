// Incremental parser for server-sent-event response bodies (model answers, remote editor).
//
// The caller keeps one SseParser per response body and hands it every chunk in order; each call
// returns the events that chunk completed. Chunks may split lines and UTF-8 sequences anywhere:
// a line is decoded only once its LF has arrived. Between calls `buffer` holds only the start of
// one unterminated line, and it may never exceed kSseMaxPendingLine bytes: past that the stream is
// refused with one ("parser_error", "LINE_TOO_LONG") event and the parser stays silent for good.
// There is no end-of-stream call; an unterminated last line or event is never reported.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::chat {

inline constexpr std::size_t kSseMaxPendingLine = 1'048'576;

struct SseEvent {
  std::optional<std::string> event;  // none when the event had no `event` line
  std::string data;                  // the data lines joined with LF
};

struct SseParser {
  std::string buffer;                     // bytes of the unterminated line
  std::vector<std::string> data_lines;    // `data` values of the event being collected
  std::optional<std::string> event_name;  // last `event` value of the event being collected
  bool failed = false;                    // set for good once a line grew too long
};

// Feeds the next chunk of raw body bytes; returns the completed events in order. Comment lines
// come back at once as events named "comment". Never fails.
std::vector<SseEvent> parse_sse_events(SseParser& parser, std::string_view chunk);

}  // namespace lorvex::chat
