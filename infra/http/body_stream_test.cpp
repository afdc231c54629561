// Tests of body streams and the chunk consumer: chunk sizes and order, the idle time-out, the
// cancel flag, a handler that stops, interrupted and failed reads, the bounded channel, and
// exchanges opened against a loopback server (head first, body later, a cancel before the head).
#include "infra/http/body_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/http/stream_reader.h"
#include "testing/eventually.h"
#include "testing/http_server.h"

namespace lorvex::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;

// A reader scripted step by step; its state is shared so it may outlive the test (the reading
// thread of a reader stream is detached).
struct ReaderScript {
  // Guards the other fields, which the test thread and the reading thread both use.
  std::mutex mutex;
  // Signalled when a read begins, when the reader is destroyed and when a test adds a late step,
  // so both sides wait on this one condition and tell the events apart by their predicates.
  std::condition_variable changed;
  std::deque<std::expected<std::string, BodyReadError>> steps;  // "" = end of body
  bool endless = false;                                         // answer 'x' bytes for ever
  std::size_t reads = 0;
  bool released = false;
};

class ScriptedBodyReader final : public BodyReader {
 public:
  explicit ScriptedBodyReader(std::shared_ptr<ReaderScript> script) : script_(std::move(script)) {}
  // Runs on the reading thread once stream_reader_loop has returned, which lets a test observe
  // that the detached thread let go of its reader. The lock is released before the script_ member
  // is destroyed, so the mutex still exists at that moment.
  ~ScriptedBodyReader() override {
    std::lock_guard lock(script_->mutex);
    script_->released = true;
    script_->changed.notify_all();
  }
  std::expected<std::size_t, BodyReadError> read(std::span<char> buffer) override {
    std::unique_lock lock(script_->mutex);
    // Counted before any waiting, so a test can detect a read that is still blocked.
    ++script_->reads;
    script_->changed.notify_all();
    if (script_->endless) {
      std::fill(buffer.begin(), buffer.end(), 'x');
      return buffer.size();
    }
    // The wait is bounded so that a script without a next step cannot hold a detached thread for
    // ever. The error is marked as not interrupted, because the reading loop would otherwise just
    // repeat the read.
    if (!script_->changed.wait_for(lock, lorvex::testing::kWaitLimit,
                                   [&] { return !script_->steps.empty(); })) {
      return std::unexpected(BodyReadError{"the test gave no next step", false});
    }
    auto step = std::move(script_->steps.front());
    script_->steps.pop_front();
    if (!step) return std::unexpected(step.error());
    const std::size_t n = std::min(buffer.size(), step->size());
    std::copy_n(step->data(), n, buffer.data());
    // A step longer than the buffer is served over several reads. The rest goes back to the front
    // so that it comes before later steps: 20,000 bytes leave 11,808 after the first read of
    // 8,192, then 3,616.
    if (n < step->size()) script_->steps.push_front(step->substr(n));
    return n;
  }

 private:
  std::shared_ptr<ReaderScript> script_;
};

BodyStream scripted_stream(std::shared_ptr<ReaderScript> script) {
  return BodyStream::from_reader(std::make_unique<ScriptedBodyReader>(std::move(script)));
}

struct Collected {
  std::vector<std::string> chunks;
  std::string joined() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

// The handler keeps a reference, so the Collected object must outlive the stream reading. It
// returns true each time and so never stops the stream itself.
std::function<bool(std::string_view)> collect_into(Collected& c) {
  return [&c](std::string_view piece) {
    c.chunks.emplace_back(piece);
    return true;
  };
}

// The letters repeat every 26 bytes, which does not divide the chunk size: chunks starting at 0,
// 8,192 and 16,384 begin with 'a', 'c' and 'e'. Swapped chunks therefore change the joined text.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(StreamReader, ReaderBodyArrivesInBoundedChunksInOrder) {
  auto script = std::make_shared<ReaderScript>();
  const std::string body = pattern(20000);
  script->steps.push_back(body);
  // An empty step makes read return 0, which the loop turns into the end-of-body message.
  script->steps.push_back(std::string());
  Collected got;
  EXPECT_EQ(spawn_stream_reader(scripted_stream(script), nullptr, 5s, collect_into(got)),
            ReaderResult::EndOfBody);
  // 20,000 bytes split into 8,192, 8,192 and 3,616.
  ASSERT_EQ(got.chunks.size(), 3u);
  for (const auto& c : got.chunks) EXPECT_LE(c.size(), kStreamChunkBytes);
  EXPECT_EQ(got.joined(), body);
}

TEST(StreamReader, InterruptedReadIsRepeatedAndFailedReadEndsTheStream) {
  auto script = std::make_shared<ReaderScript>();
  script->steps.push_back("one");
  // The interrupted read sends no message, so the consumer sees "two" directly after "one"; only
  // the second error ends the stream.
  script->steps.push_back(std::unexpected(BodyReadError{"EINTR", true}));
  script->steps.push_back("two");
  script->steps.push_back(std::unexpected(BodyReadError{"reset by peer", false}));
  Collected got;
  EXPECT_EQ(spawn_stream_reader(scripted_stream(script), nullptr, 5s, collect_into(got)),
            ReaderResult::ReadFailed);
  EXPECT_EQ(got.chunks, (std::vector<std::string>{"one", "two"}));
}

TEST(StreamReader, HandlerThatStopsEndsTheReadingThread) {
  auto script = std::make_shared<ReaderScript>();
  script->endless = true;
  int calls = 0;
  // The first call compares 1 < 1, so the handler refuses the very first chunk although the source
  // never ends.
  EXPECT_EQ(spawn_stream_reader(scripted_stream(script), nullptr, 5s,
                                [&](std::string_view) { return ++calls < 1; }),
            ReaderResult::Stopped);
  EXPECT_EQ(calls, 1);
  // The thread's next send fails because the receiver is gone; it then drops its reader.
  std::unique_lock lock(script->mutex);
  // The predicate also covers a reader that was released before this wait began.
  EXPECT_TRUE(script->changed.wait_for(lock, 10s, [&] { return script->released; }));
}

// The read counter shows how far the reading thread got. Each read is followed by one send, so
// with a capacity of 4 the fifth read completes and its send blocks, which holds the count at 5.
// Taking one message frees one place, and the count moves to 6 and stops again.
TEST(StreamReader, FullChannelHoldsTheReaderBack) {
  auto script = std::make_shared<ReaderScript>();
  script->endless = true;
  BodyStream stream = scripted_stream(script);
  std::unique_lock lock(script->mutex);
  // Four chunks wait in the channel and the fifth read is blocked sending.
  ASSERT_TRUE(script->changed.wait_for(
      lock, 10s, [&] { return script->reads == kStreamChannelCapacity + 1; }));
  lock.unlock();
  ASSERT_EQ(stream.receive(Clock::now() + 5s).kind, ChunkKind::chunk);
  lock.lock();
  ASSERT_TRUE(script->changed.wait_for(
      lock, 10s, [&] { return script->reads == kStreamChannelCapacity + 2; }));
}

TEST(StreamReader, SilentStreamTimesOutOnlyAfterTheIdleTime) {
  auto script = std::make_shared<ReaderScript>();
  script->steps.push_back("first");
  Collected got;
  const auto start = Clock::now();
  // The second read finds no step and blocks inside the reader, so the time-out has to come from
  // the consumer's own deadline.
  EXPECT_EQ(spawn_stream_reader(scripted_stream(script), nullptr, 400ms, collect_into(got)),
            ReaderResult::IdleTimeout);
  // The clock was started before the stream existed, so the measured span includes the whole idle
  // time.
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_EQ(got.chunks, std::vector<std::string>{"first"});
  std::lock_guard lock(script->mutex);
  script->steps.push_back(std::string());  // lets the detached reader finish
  script->changed.notify_all();
}

TEST(StreamReader, CancelDuringSilenceStopsWithoutWaitingForTheRead) {
  auto script = std::make_shared<ReaderScript>();
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::unique_lock lock(script->mutex);
    // Waiting for the first read places the cancel inside a blocked read, as the script has no
    // steps. The result of the wait is ignored so that the flag is set in either case.
    script->changed.wait_for(lock, lorvex::testing::kWaitLimit, [&] { return script->reads >= 1; });
    lock.unlock();
    cancel.store(true);
  });
  const auto start = Clock::now();
  Collected got;
  EXPECT_EQ(spawn_stream_reader(scripted_stream(script), &cancel, 60s, collect_into(got)),
            ReaderResult::Stopped);
  // The bound lies well below the idle limit of 60 s, so a stream that ended by idling would not
  // pass.
  EXPECT_LT(Clock::now() - start, 10s);
  canceller.join();
  std::lock_guard lock(script->mutex);
  // The read then returns 0 and its send fails because the receiver has left, so the detached
  // thread ends now and not at the wait limit.
  script->steps.push_back(std::string());
  script->changed.notify_all();
}

// ---- exchanges over HTTP ----

HttpRequest get_request(const HttpServer& server, std::string_view path = "/stream") {
  HttpRequest r;
  r.url = server.url(path);
  r.connect_timeout = 5s;
  return r;
}

TEST(OpenStreaming, HeadFirstThenTheBodyInBoundedChunks) {
  const std::string body = pattern(20000);
  std::atomic<bool> release_body{false};
  HttpServer server([&](const RecordedRequest&, HttpResponseWriter& w) {
    w.send_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt, true);
    // The body is held back until the client has the head: the head must not wait for it.
    while (!release_body.load()) {
      if (!w.pause(10ms)) return;
    }
    w.write(body);
    w.finish();
  });
  auto opened = open_streaming(get_request(server), send_streaming, nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->head.status, 200);
  // This is reached only if open_streaming returned while the body was still held back; waiting
  // for the body there would block both sides.
  release_body.store(true);
  Collected got;
  EXPECT_EQ(spawn_stream_reader(std::move(opened->body), nullptr, 10s, collect_into(got)),
            ReaderResult::EndOfBody);
  // The number of chunks is not checked: the exchange splits pieces above the chunk size but does
  // not merge smaller ones, so the count depends on how the bytes arrive.
  for (const auto& c : got.chunks) EXPECT_LE(c.size(), kStreamChunkBytes);
  EXPECT_EQ(got.joined(), body);
}

TEST(OpenStreaming, ErrorStatusIsReturnedWithItsBody) {
  HttpServer server(HttpServer::fixed(404, R"({"error":"nope"})"));
  auto opened = open_streaming(get_request(server), send_streaming, nullptr);
  // An HTTP error status still counts as an opened exchange; the caller judges the head and can
  // read the error body from the stream.
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->head.status, 404);
  EXPECT_EQ(read_body_text(opened->body, 1000).value(), R"({"error":"nope"})");
}

TEST(OpenStreaming, DroppedConnectionIsAReadFailure) {
  HttpServer server([](const RecordedRequest&, HttpResponseWriter& w) {
    w.send_head(200, {}, 100);
    w.write("only part");
    w.close_connection();
  });
  auto opened = open_streaming(get_request(server), send_streaming, nullptr);
  // Opening succeeds because the head arrived before the connection was dropped. The failure is
  // queued behind the bytes already sent, so the handler receives those first.
  ASSERT_TRUE(opened.has_value());
  Collected got;
  EXPECT_EQ(spawn_stream_reader(std::move(opened->body), nullptr, 10s, collect_into(got)),
            ReaderResult::ReadFailed);
  EXPECT_EQ(got.joined(), "only part");
}

TEST(OpenStreaming, ConnectionRefusedBeforeTheHead) {
  std::string url;
  {
    // The server lives only in this inner scope, so the URL points to a port that was just in use
    // and no longer has this server behind it.
    HttpServer gone(HttpServer::fixed(200, ""));
    url = gone.url("/");
  }
  HttpRequest r;
  r.url = url;
  r.connect_timeout = 5s;
  auto opened = open_streaming(r, send_streaming, nullptr);
  ASSERT_FALSE(opened.has_value());
  // The exchange's own error is passed through the head slot unchanged, including this flag.
  EXPECT_FALSE(opened.error().head_received);
}

TEST(OpenStreaming, CancelWhileWaitingForTheHead) {
  // No head is sent, so the caller stays in its polling loop until it sees the cancel flag.
  HttpServer server([](const RecordedRequest&, HttpResponseWriter& w) { w.pause(30s); });
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // Cancels once the request is in (or at the wait limit, which fails the case below).
    lorvex::testing::eventually([&] { return server.request_count() > 0; });
    cancel.store(true);
  });
  const auto start = Clock::now();
  auto opened = open_streaming(get_request(server), send_streaming, &cancel);
  // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
  // joinable thread would terminate the process.
  canceller.join();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, HttpErrorKind::cancelled);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(OpenStreaming, ReleasingTheStreamEndsASilentExchange) {
  HttpServer server([](const RecordedRequest&, HttpResponseWriter& w) {
    w.send_head(200, {}, std::nullopt, true);
    w.write("data: a\n\n");
    w.pause(30s);
  });
  auto opened = open_streaming(get_request(server), send_streaming, nullptr);
  ASSERT_TRUE(opened.has_value());
  // Taking the first chunk makes sure that the exchange is past its head and into the silent phase
  // before the stream is released.
  ASSERT_EQ(opened->body.receive(Clock::now() + 10s).kind, ChunkKind::chunk);
  const auto start = Clock::now();
  opened->body = BodyStream();  // releases and joins the exchange's thread
  // The assignment joins the exchange's thread, so staying under 10 s shows that it noticed the
  // abandon flag and did not sit out the 30 s pause.
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(ReadBodyText, LimitIsExact) {
  HttpServer server(HttpServer::fixed(200, std::string(1000, 'x')));
  auto exact = open_streaming(get_request(server), send_streaming, nullptr);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(read_body_text(exact->body, 1000).value().size(), 1000u);
  auto over = open_streaming(get_request(server), send_streaming, nullptr);
  ASSERT_TRUE(over.has_value());
  // The limit applies to the sum of the chunks: if the body came as 600 and 400 bytes, the second
  // would be compared with 999 - 600 = 399 and refused. With a limit of 1,000 the same chunk fits
  // exactly.
  auto text = read_body_text(over->body, 999);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().too_large);
}

}  // namespace
}  // namespace lorvex::http
