// Tests of the stream consumer: answer, reasoning and tool-call deltas (split across events and
// chunks), usage and the cached-token rules, the finish reason, error events, the answer limit,
// and how a stream ends (done, end of body, idle time-out, read failure, cancel).
#include "infra/chat/model/stream_consumer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "infra/testing/chat_model_fixture.h"
#include "testing/eventually.h"

namespace lorvex::chat {
namespace {

using namespace std::chrono_literals;
using test::content_event;
using test::pieces_stream;
using test::sse_done;
using test::tool_call_event;
using test::usage_event;

// Feeds scripted event streams to the consumer and checks the outcome, the record and what the
// sink received. Most cases go through one helper that runs a list of chunks to its end and
// returns all of these together. The cases about silence, cancelling and read failures use a
// reader that hands out its first text and then waits on a shared gate, so the test decides when
// and how the body ends. Several cases pass an already filled record in again to check how a
// second stream changes it.
struct Consumed {
  std::expected<StreamOutcome, ChatError> outcome;
  ChatStreamRecord record;
  std::vector<std::string> tokens;
  std::vector<std::string> thinking;
};

// Runs without a cancel flag. The record is taken by value, so a case can pass in the record of an
// earlier stream and still compare against the original.
Consumed consume(std::vector<std::string> pieces, bool missing_cache_is_zero = false,
                 ChatStreamRecord record = {}) {
  test::RecordingSink sink;
  auto outcome = consume_provider_stream(pieces_stream(std::move(pieces)), nullptr, 10s, record,
                                         sink, missing_cache_is_zero);
  return Consumed{std::move(outcome), std::move(record), sink.tokens, sink.thinking};
}

TEST(StreamConsumer, AnswerWithAndWithoutDone) {
  auto done = consume({content_event("Hi"), sse_done()});
  ASSERT_TRUE(done.outcome.has_value());
  EXPECT_EQ(done.outcome->kind, StreamOutcome::Kind::Finished);
  EXPECT_TRUE(done.outcome->done_received);
  EXPECT_EQ(done.record.answer, "Hi");
  EXPECT_TRUE(done.record.content_emitted);
  EXPECT_EQ(done.tokens, std::vector<std::string>{"Hi"});

  auto ended = consume({content_event("Hi")});
  ASSERT_TRUE(ended.outcome.has_value());
  EXPECT_FALSE(ended.outcome->done_received);
  EXPECT_EQ(ended.record.answer, "Hi");

  // Events after "[DONE]" are not handled; events may be split anywhere across chunks.
  const std::string stream =
      content_event("Hel") + content_event("lo") + sse_done() + content_event("ignored");
  // One byte per chunk is the hardest split: event boundaries and JSON are cut everywhere, yet the
  // two tokens must arrive whole.
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  auto split = consume(bytes);
  EXPECT_EQ(split.record.answer, "Hello");
  EXPECT_EQ(split.tokens, (std::vector<std::string>{"Hel", "lo"}));
}

TEST(StreamConsumer, ReasoningIsCountedAndSentButNotKept) {
  auto c =
      consume({test::reasoning_event("思考"), test::reasoning_event("ab"), content_event("A")});
  // Bytes are counted, not characters: the two Chinese characters take 3 bytes each in UTF-8, and
  // "ab" adds 2, giving 8.
  EXPECT_EQ(c.record.reasoning_bytes, 8u);
  EXPECT_EQ(c.thinking, (std::vector<std::string>{"思考", "ab"}));
  EXPECT_EQ(c.record.answer, "A");
  // Answer text wins over reasoning in one event; tool-call fragments win over text.
  const nlohmann::json both = {
      {"choices", {{{"delta", {{"content", "C"}, {"reasoning_content", "R"}}}}}}};
  EXPECT_EQ(parse_stream_delta(SseEvent{std::nullopt, both.dump()}).kind,
            StreamDelta::Kind::Content);
  const nlohmann::json calls_and_text = {
      {"choices",
       {{{"delta", {{"content", "C"}, {"tool_calls", {{{"index", 0}, {"id", "x"}}}}}}}}}};
  EXPECT_EQ(parse_stream_delta(SseEvent{std::nullopt, calls_and_text.dump()}).kind,
            StreamDelta::Kind::ToolCalls);
  // The data is not JSON, so the event is ignored instead of being treated as an error.
  EXPECT_EQ(parse_stream_delta(SseEvent{std::string("comment"), "keep-alive"}).kind,
            StreamDelta::Kind::Ignore);
}

TEST(StreamConsumer, ToolCallFragmentsAreMergedByIndexAndId) {
  // The second fragment has neither id nor name and is joined to the first by its index alone.
  auto joined = consume({tool_call_event(0, "a", "f", R"({"x":)"),
                         tool_call_event(0, std::nullopt, std::nullopt, "1}"), sse_done()});
  ASSERT_TRUE(joined.outcome.has_value());
  ASSERT_EQ(joined.outcome->kind, StreamOutcome::Kind::ToolCalls);
  ASSERT_EQ(joined.outcome->tool_calls.size(), 1u);
  EXPECT_EQ(joined.outcome->tool_calls[0].id, "a");
  EXPECT_EQ(joined.outcome->tool_calls[0].name, "f");
  EXPECT_EQ(joined.outcome->tool_calls[0].arguments, R"({"x":1})");

  // Both calls claim index 0, but the ids differ, so the second is stored under key 1 and follows
  // the first in the result.
  auto two = consume({tool_call_event(0, "a", "f", "{}"), tool_call_event(0, "b", "g", "[]")});
  ASSERT_EQ(two.outcome->tool_calls.size(), 2u);
  EXPECT_EQ(two.outcome->tool_calls[0].id, "a");
  EXPECT_EQ(two.outcome->tool_calls[1].id, "b");
  EXPECT_EQ(two.outcome->tool_calls[1].name, "g");

  // A name that is blank after trimming drops the call; with no call left, the stream counts as
  // finished.
  auto blank = consume({tool_call_event(0, "a", "  ", "{}")});
  EXPECT_EQ(blank.outcome->kind, StreamOutcome::Kind::Finished);

  // Gemini's per-call data is kept as received; a later name replaces an earlier one.
  ToolCallAccumulators acc;
  ToolCallDelta first;
  first.id = "c1";
  first.name = "old";
  first.extra_content = std::make_shared<const nlohmann::json>(nlohmann::json{{"google", 1}});
  // Merged directly, without a stream, because the fragments need members that the event helper is
  // not given here. The second fragment has no extra content, so the first one's must survive, and
  // its name is trimmed only when the calls are collected.
  merge_tool_call_delta(acc, first);
  ToolCallDelta second;
  second.name = " new ";
  second.arguments = "{}";
  merge_tool_call_delta(acc, second);
  auto calls = collect_tool_calls(acc);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "new");
  ASSERT_NE(calls[0].extra_content, nullptr);
  EXPECT_EQ(*calls[0].extra_content, (nlohmann::json{{"google", 1}}));
}

TEST(StreamConsumer, UsageAndCachedTokens) {
  auto details = consume({usage_event({{"prompt_tokens", 10},
                                       {"completion_tokens", 5},
                                       {"prompt_tokens_details", {{"cached_tokens", 4}}}})});
  ASSERT_TRUE(details.record.usage);
  EXPECT_EQ(details.record.usage->prompt_tokens, 10u);
  EXPECT_EQ(details.record.usage->completion_tokens, 5u);
  EXPECT_EQ(details.record.usage->cached_tokens, 4u);
  EXPECT_EQ(details.record.usage->snippet_count, 0u);

  // Without a details object the cached count comes from prompt_cache_hit_tokens, and a missing
  // completion count is read as 0.
  auto hit = consume({usage_event({{"prompt_tokens", 10}, {"prompt_cache_hit_tokens", 3}})});
  EXPECT_EQ(hit.record.usage->completion_tokens, 0u);
  EXPECT_EQ(hit.record.usage->cached_tokens, 3u);

  // A null prompt count makes the whole report unusable, so the completion count of 5 is not
  // recorded either.
  auto null_prompt = consume({usage_event({{"prompt_tokens", nullptr}, {"completion_tokens", 5}})});
  EXPECT_FALSE(null_prompt.record.usage);

  // Two streams into one record: cached tokens stay known only when both reported them.
  auto second = consume({usage_event({{"prompt_tokens", 20}, {"completion_tokens", 7}})}, false,
                        details.record);
  // The sums are 10 + 20 prompt tokens and 5 + 7 completion tokens.
  EXPECT_EQ(second.record.usage->prompt_tokens, 30u);
  EXPECT_EQ(second.record.usage->completion_tokens, 12u);
  EXPECT_FALSE(second.record.usage->cached_tokens);
  auto zero = consume({usage_event({{"prompt_tokens", 20}, {"completion_tokens", 7}})}, true,
                      details.record);
  // With the flag set, the second stream's missing count is taken as 0 before merging, so 4 + 0
  // stays a known 4.
  EXPECT_EQ(zero.record.usage->cached_tokens, 4u);
}

TEST(StreamConsumer, FinishReasonLengthSticksUntilAnotherReason) {
  // The second event carries a null reason, which must not clear the "length" seen before it.
  auto c = consume({test::finish_event("length"), test::finish_event(nullptr)});
  EXPECT_TRUE(c.record.output_truncated);
  ChatStreamRecord was_truncated;
  was_truncated.output_truncated = true;
  // The reason is trimmed before it is compared, and a stream that ends normally clears a
  // truncation flag left by an earlier one.
  auto stop = consume({test::finish_event(" stop ")}, false, std::move(was_truncated));
  EXPECT_FALSE(stop.record.output_truncated);
}

TEST(StreamConsumer, ErrorEventsInsideTheStream) {
  // The line break and the blank after it form one white-space run, so the detail reads "rate
  // limited". The content event behind the error must not reach the record.
  auto c = consume(
      {test::sse_event({{"error", {{"message", "rate\n limited"}}}}), content_event("never")});
  ASSERT_FALSE(c.outcome.has_value());
  EXPECT_EQ(c.outcome.error(), (ChatError{std::string(kChatProviderStreamError), "rate limited",
                                          ChatFailureClass::other, 0, false, true}));
  EXPECT_TRUE(c.record.answer.empty());

  auto text = consume({test::sse_event({{"error", "quota"}})});
  EXPECT_EQ(text.outcome.error().detail, "quota");
  // An error object without a string message still fails the stream, with the general text as its
  // detail.
  auto other = consume({test::sse_event({{"error", {{"code", 7}}}})});
  EXPECT_EQ(other.outcome.error().detail, "upstream error");

  // A null error is no error: the rest of the chunk is handled.
  auto null_error = consume(
      {test::sse_event({{"error", nullptr}, {"choices", {{{"delta", {{"content", "ok"}}}}}}})});
  ASSERT_TRUE(null_error.outcome.has_value());
  EXPECT_EQ(null_error.record.answer, "ok");
}

TEST(StreamConsumer, AnswerLimitIsExact) {
  // One byte below the limit: adding "b" gives exactly 262144 and passes, adding "bc" gives 262145
  // and fails.
  const std::string almost(kAnswerMaxBytes - 1, 'a');
  auto exact = consume({content_event(almost), content_event("b")});
  ASSERT_TRUE(exact.outcome.has_value());
  EXPECT_EQ(exact.record.answer.size(), kAnswerMaxBytes);

  auto over = consume({content_event(almost), content_event("bc")});
  ASSERT_FALSE(over.outcome.has_value());
  EXPECT_EQ(over.outcome.error(), chat_failure(kChatStreamFailed));
  // The piece that would pass the limit is left out entirely, not cut to fit, and the sink has
  // seen just the first token.
  EXPECT_EQ(over.record.answer, almost);
  EXPECT_EQ(over.tokens.size(), 1u);
}

// A reader that blocks until told, then fails or ends; shared so the detached thread may outlive
// the test.
struct Gate {
  std::mutex mutex;
  std::condition_variable open;
  // Stays true once set, so a reader that starts waiting after the release does not block.
  bool released = false;
  // Read once the gate is open: true makes the read fail, false ends the body.
  bool fail = false;
};

class GatedReader final : public http::BodyReader {
 public:
  GatedReader(std::shared_ptr<Gate> gate, std::string first)
      : gate_(std::move(gate)), first_(std::move(first)) {}
  // The first text may be larger than the buffer, so it is handed out in parts and the rest is
  // kept for the next read. Only when it is used up does the reader wait at the gate.
  std::expected<std::size_t, http::BodyReadError> read(std::span<char> buffer) override {
    if (!first_.empty()) {
      const std::size_t n = std::min(first_.size(), buffer.size());
      std::copy_n(first_.data(), n, buffer.data());
      first_.erase(0, n);
      return n;
    }
    std::unique_lock lock(gate_->mutex);
    // The wait is bounded so that a gate left closed gives a read error instead of a thread
    // blocked for good.
    if (!gate_->open.wait_for(lock, lorvex::testing::kWaitLimit, [&] { return gate_->released; })) {
      return std::unexpected(http::BodyReadError{"the test never opened the gate", false});
    }
    if (gate_->fail) return std::unexpected(http::BodyReadError{"connection reset", false});
    // Zero bytes mark the end of the body.
    return 0;
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::string first_;
};

// Both flags change under the mutex before the waiters are woken, so a woken reader sees the final
// value of fail.
void release(const std::shared_ptr<Gate>& gate, bool fail) {
  std::lock_guard lock(gate->mutex);
  gate->released = true;
  gate->fail = fail;
  gate->open.notify_all();
}

TEST(StreamConsumer, SilenceTimesOutAndACancelStops) {
  auto gate = std::make_shared<Gate>();
  ChatStreamRecord record;
  test::RecordingSink sink;
  // The token arrives at once and then nothing more, so the 300 ms of silence run out while the
  // reader is still blocked.
  auto idle = consume_provider_stream(
      http::BodyStream::from_reader(std::make_unique<GatedReader>(gate, content_event("x"))),
      nullptr, 300ms, record, sink, false);
  EXPECT_EQ(idle.error(), (ChatError{std::string(kChatStreamIdleTimeout), std::nullopt,
                                     ChatFailureClass::transport, 0, true, true}));
  EXPECT_EQ(record.answer, "x");
  // Lets the blocked reader return now instead of waiting for its limit; the gate is shared and
  // outlives this scope if needed.
  release(gate, false);

  auto silent = std::make_shared<Gate>();
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // Cancels once two tokens are shown (or at the wait limit, which fails the case below).
    lorvex::testing::eventually(
        [&] {
          // The consuming thread adds tokens while this thread counts them, hence the lock. The
          // sink already holds "x" from the first stream, so two tokens mean that "y" has arrived.
          std::lock_guard lock(sink.mutex);
          return sink.tokens.size() >= 2;
        },
        lorvex::testing::kWaitLimit, 1ms);
    cancel.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = consume_provider_stream(
      http::BodyStream::from_reader(std::make_unique<GatedReader>(silent, content_event("y"))),
      &cancel, 60s, record, sink, false);
  // Joined before the first ASSERT, which may leave the test: destroying a thread that is still
  // joinable would end the process.
  canceller.join();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->kind, StreamOutcome::Kind::Cancelled);
  // Far below the idle time-out of 60 s, which shows that the cancel ended the stream and not the
  // silence.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(record.answer, "xy");  // what was shown stays in the record
  release(silent, false);

  // A cancel that comes after the stream's end was read does not change the result.
  struct CancellingSink final : ChatEventSink {
    std::atomic<bool>* flag;
    // Raises the cancel flag from inside the handling of a token, while the "[DONE]" of the same
    // chunk is still to be handled.
    void emit_chat_token(std::string_view) override { flag->store(true); }
    void emit_chat_thinking(std::string_view) override {}
  };
  std::atomic<bool> late{false};
  CancellingSink cancelling;
  cancelling.flag = &late;
  ChatStreamRecord done_record;
  // Text and "[DONE]" share one piece, so the handler meets the end in the chunk it is already
  // working on, and its own stop outranks the cancel.
  auto finished = consume_provider_stream(pieces_stream({content_event("z") + sse_done()}), &late,
                                          10s, done_record, cancelling, false);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->kind, StreamOutcome::Kind::Finished);
  EXPECT_TRUE(finished->done_received);
  // Confirms that the cancel really was raised; otherwise the case would prove nothing.
  EXPECT_TRUE(late.load());
}

TEST(StreamConsumer, ReadFailureAfterTheFirstToken) {
  auto gate = std::make_shared<Gate>();
  // Opened in advance, so the read after the first text fails without waiting.
  release(gate, true);
  ChatStreamRecord record;
  test::RecordingSink sink;
  auto broken = consume_provider_stream(
      http::BodyStream::from_reader(std::make_unique<GatedReader>(gate, content_event("part"))),
      nullptr, 10s, record, sink, false);
  EXPECT_EQ(broken.error(), (ChatError{std::string(kChatStreamReadFailed), std::nullopt,
                                       ChatFailureClass::transport, 0, true, true}));
  // Text received before the failure stays in the record, although the call returns an error.
  EXPECT_EQ(record.answer, "part");
}

}  // namespace
}  // namespace lorvex::chat
