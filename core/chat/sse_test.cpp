// Server-sent-event parsing: field rules, event assembly, comments, CRLF, invalid UTF-8, chunk
// boundaries anywhere, and the pending-line limit.
#include "core/chat/sse.h"

#include <gtest/gtest.h>

#include <random>

namespace lorvex::chat {
namespace {

// A nullopt `event` means the body had no `event` line. That differs from an empty string, which
// an `event:` line with nothing after the colon gives, and the case table holds both.
struct Expected {
  std::optional<std::string> event;
  std::string data;
};

void expect_events(const std::vector<SseEvent>& got, const std::vector<Expected>& want,
                   const std::string& label) {
  // ASSERT_EQ leaves only this helper on failure, so the loop below can't index past a shorter
  // `got`. The caller goes on to its next case, which is why each message carries the label.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].event, want[i].event) << label << " #" << i;
    EXPECT_EQ(got[i].data, want[i].data) << label << " #" << i;
  }
}

// The parser is local, so a line or event still pending at the end of `body` vanishes with it and
// shows up as a missing event.
std::vector<SseEvent> parse_whole(std::string_view body) {
  SseParser parser;
  return parse_sse_events(parser, body);
}

// `cuts` are absolute offsets in ascending order, not lengths, and none may lie past the end of
// `body`. With {7, 8, 10} the chunks are bytes 0-6, 7, 8-9 and the rest. A descending offset would
// make `cut - pos` wrap and feed bytes twice.
std::vector<SseEvent> parse_in_chunks(std::string_view body, const std::vector<std::size_t>& cuts) {
  SseParser parser;
  std::vector<SseEvent> all;
  std::size_t pos = 0;
  for (std::size_t cut : cuts) {
    auto events = parse_sse_events(parser, body.substr(pos, cut - pos));
    all.insert(all.end(), events.begin(), events.end());
    pos = cut;
  }
  // The tail after the last cut. It is empty when that cut equals the body size, so the parser
  // must accept an empty chunk too.
  auto events = parse_sse_events(parser, body.substr(pos));
  all.insert(all.end(), events.begin(), events.end());
  return all;
}

TEST(SseParser, EventRules) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<Expected> events;
  };
  // In the invalid UTF-8 case the lone FF gives one U+FFFD and the cut-short pair E4 B8 gives one
  // more, hence two EF BF BD groups before the z. In the lone CR case the line is blank once its
  // CR is dropped, so it ends the event.
  const std::vector<Case> cases = {
      {"multi-line data", "data: a\ndata: b\n\n", {{std::nullopt, "a\nb"}}},
      {"crlf", "data: a\r\ndata: b\r\n\r\n", {{std::nullopt, "a\nb"}}},
      {"named event then unnamed",
       "event: delta\ndata: x\n\ndata: y\n\n",
       {{"delta", "x"}, {std::nullopt, "y"}}},
      {"space after colon",
       "data:v\n\ndata: v\n\ndata:  v\n\n",
       {{std::nullopt, "v"}, {std::nullopt, "v"}, {std::nullopt, " v"}}},
      {"event without data is forgotten", "event: ping\n\ndata: z\n\n", {{std::nullopt, "z"}}},
      {"comment", ": keep-alive\n", {{"comment", "keep-alive"}}},
      {"comment trimmed of unicode space", ":\t\u3000hi there \n", {{"comment", "hi there"}}},
      {"comment does not touch the event",
       "data: a\n: c\ndata: b\n\n",
       {{"comment", "c"}, {std::nullopt, "a\nb"}}},
      {"bare data field", "data\n\n", {{std::nullopt, ""}}},
      {"empty data lines", "data:\ndata:\n\n", {{std::nullopt, "\n"}}},
      {"id and retry ignored", "id: 7\nretry: 100\ndata: q\nid\n\n", {{std::nullopt, "q"}}},
      {"empty event name", "event:\ndata: d\n\n", {{"", "d"}}},
      {"last event line wins", "event: a\nevent: b\ndata: d\n\n", {{"b", "d"}}},
      {"field names are case-sensitive",
       "Data: no\nDATA: no\n data: no\ndata: yes\n\n",
       {{std::nullopt, "yes"}}},
      {"colon inside value", "data: a:b: c\n\n", {{std::nullopt, "a:b: c"}}},
      {"lone cr line ends the event", "data: a\n\r\n", {{std::nullopt, "a"}}},
      {"cr inside a line is kept", "data: a\rb\n\n", {{std::nullopt, "a\rb"}}},
      {"only one trailing cr is removed", "data: a\r\r\n\n", {{std::nullopt, "a\r"}}},
      {"unterminated last event", "data: a\n\ndata: b\n", {{std::nullopt, "a"}}},
      {"unterminated last line", "data: a\n\ndata: b", {{std::nullopt, "a"}}},
      {"done marker",
       "data: {\"x\":1}\n\ndata: [DONE]\n\n",
       {{std::nullopt, "{\"x\":1}"}, {std::nullopt, "[DONE]"}}},
      {"invalid utf-8", "data: a\xFF\xE4\xB8z\n\n", {{std::nullopt, "a\xEF\xBF\xBD\xEF\xBF\xBDz"}}},
  };
  for (const Case& c : cases) expect_events(parse_whole(c.body), c.events, c.name);
}

// Mixes CRLF with LF and holds two three-byte characters. Five events come out: the comment, the
// message, the joined two-line data, the usage and the done marker; "orphan" has no data and adds
// none.
const std::string kBody =
    ": open\r\n"
    "event: message\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"你好\"}}]}\r\n\r\n"
    "data: line one\ndata: line two\n\n"
    "id: 3\nretry: 10\nevent: usage\ndata: {\"total\":5}\n\n"
    "event: orphan\n\n"
    "data: [DONE]\n\n";

TEST(SseParser, OneByteChunksGiveTheSameEvents) {
  auto whole = parse_whole(kBody);
  ASSERT_EQ(whole.size(), 5u);
  // Cuts at every offset from 1 to size - 1 leave one byte per chunk, so CR arrives apart from its
  // LF and 你 comes in three pieces.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < kBody.size(); ++i) cuts.push_back(i);
  auto split = parse_in_chunks(kBody, cuts);
  ASSERT_EQ(split.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(split[i].event, whole[i].event);
    EXPECT_EQ(split[i].data, whole[i].data);
  }
}

TEST(SseParser, EverySingleSplitAndRandomSplitsGiveTheSameEvents) {
  auto whole = parse_whole(kBody);
  // Both ends are included: cut 0 makes the first chunk empty, and a cut at the size makes the
  // last one empty.
  for (std::size_t cut = 0; cut <= kBody.size(); ++cut) {
    auto split = parse_in_chunks(kBody, {cut});
    ASSERT_EQ(split.size(), whole.size()) << cut;
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(split[i].data, whole[i].data) << cut;
  }
  // The fixed seed gives the same cuts on every run, so a failing round number can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> cuts;
    std::size_t pos = 0;
    while (true) {
      // Steps of 1 to 9 bytes keep the cuts strictly ascending, as `parse_in_chunks` needs.
      pos += 1 + rng() % 9;
      if (pos >= kBody.size()) break;
      cuts.push_back(pos);
    }
    auto split = parse_in_chunks(kBody, cuts);
    ASSERT_EQ(split.size(), whole.size()) << round;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      ASSERT_EQ(split[i].event, whole[i].event) << round;
      ASSERT_EQ(split[i].data, whole[i].data) << round;
    }
  }
}

TEST(SseParser, EventsReturnedByTheChunkThatCompletesThem) {
  SseParser parser;
  EXPECT_TRUE(parse_sse_events(parser, "event: delta\nda").empty());
  EXPECT_TRUE(parse_sse_events(parser, "ta: x\n").empty());
  // The leading LF is the blank line that ends the event begun two chunks earlier. What follows it
  // has no LF yet, so it stays in `buffer`.
  auto events = parse_sse_events(parser, "\ndata: y");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "delta");
  EXPECT_EQ(events[0].data, "x");
  EXPECT_EQ(parser.buffer, "data: y");
}

TEST(SseParser, PendingLineLimit) {
  // Exactly the limit without LF is accepted; the next byte refuses the stream.
  SseParser parser;
  // The prefix "data: " takes 6 bytes, so 1,048,570 x's bring the line to exactly 1,048,576.
  std::string pending = "data: " + std::string(kSseMaxPendingLine - 6, 'x');
  ASSERT_EQ(pending.size(), kSseMaxPendingLine);
  EXPECT_TRUE(parse_sse_events(parser, pending).empty());
  EXPECT_FALSE(parser.failed);
  auto events = parse_sse_events(parser, "y");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "parser_error");
  EXPECT_EQ(events[0].data, "LINE_TOO_LONG");
  EXPECT_TRUE(parser.failed);
  EXPECT_TRUE(parser.buffer.empty());
  // Silence for good, even for well-formed input.
  EXPECT_TRUE(parse_sse_events(parser, "\n\ndata: z\n\n").empty());
}

TEST(SseParser, LongLineInOneChunkIsParsedButTripsTheLimitWhenTrickled) {
  // Twice the limit, yet accepted in one call because the LF is in the same chunk and the line is
  // never left pending.
  const std::string big(2 * 1024 * 1024, 'a');
  const std::string body = "data: " + big + "\n\n";
  auto whole = parse_whole(body);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].data.size(), big.size());

  SseParser parser;
  std::vector<SseEvent> all;
  // 256 chunks of 4096 bytes fill the buffer to exactly the limit and the 257th passes it. The
  // later chunks, the closing LFs among them, must add nothing.
  for (std::size_t pos = 0; pos < body.size(); pos += 4096) {
    auto events = parse_sse_events(parser, std::string_view(body).substr(pos, 4096));
    all.insert(all.end(), events.begin(), events.end());
  }
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].event, "parser_error");
}

TEST(SseParser, ErrorEventFollowsEventsCompletedInTheSameChunk) {
  SseParser parser;
  // The first event is complete before the pending tail reaches 1,048,577 bytes, so it must be
  // kept and come before the error.
  std::string chunk = "data: ok\n\n" + std::string(kSseMaxPendingLine + 1, 'z');
  auto events = parse_sse_events(parser, chunk);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data, "ok");
  EXPECT_EQ(events[1].event, "parser_error");
}

TEST(SseParser, MultiByteCharacterSplitAcrossChunks) {
  const std::string body = "data: 你好\n\n";  // 你 is E4 BD A0
  // The prefix fills bytes 0-5, 你 bytes 6-8 and 好 bytes 9-11. Cuts 7 and 8 therefore fall inside
  // the first character and 10 inside the second.
  auto events = parse_in_chunks(body, {7, 8, 10});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "你好");
}

}  // namespace
}  // namespace lorvex::chat
