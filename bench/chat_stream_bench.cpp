// Benchmarks of the streamed model answer path:
// - the server-sent-event parser, and the whole stream consumer (reading thread, channel, event
//   parser, one JSON read per event, the record and a sink), over a 10 MB stream in the shape of
//   a real provider's answer (content, reasoning and tool-call deltas, usage, "[DONE]");
// - the latency from an event written to a loopback socket to its delta reaching the sink,
//   through the real streamed request (curl on the reading thread) and consumer, beside the
//   latency of a plain socket reader on the same server as the baseline. Reported as p50 and p99
//   in microseconds; the difference is what the client stack adds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/chat/sse.h"
#include "infra/chat/model/chat_event_sink.h"
#include "infra/chat/model/stream_consumer.h"
#include "infra/chat/model/streaming_call.h"

namespace {

using namespace lorvex;
using Clock = std::chrono::steady_clock;

// ---- the 10 MB stream ----

std::string chunk_event(const nlohmann::json& delta, const nlohmann::json& finish = nullptr) {
  // The extra braces around the choice make "choices" an array of one object. The id, model and
  // fingerprint repeat in each event, so the parser has to read past them every time.
  const nlohmann::json chunk = {
      {"id", "chatcmpl-5f2c9e1b7a4d4c0e9b3f"},
      {"object", "chat.completion.chunk"},
      {"created", 1733000000},
      {"model", "deepseek-chat"},
      {"system_fingerprint", "fp_3a5770e1b4_prod0225"},
      {"choices",
       {{{"index", 0}, {"delta", delta}, {"logprobs", nullptr}, {"finish_reason", finish}}}}};
  // The blank line is what ends a server-sent event; without it the parser would run this event
  // into the next.
  return "data: " + chunk.dump() + "\n\n";
}

// Built on the first call and kept for the life of the process, so the benchmarks share one text
// and RecordedReader can hold a reference to it.
const std::string& recorded_stream() {
  static const std::string stream = [] {
    const char* pieces[] = {"The",    " answer",  " is",  " based", " on",  " the",
                            " cited", " sources", ".",    "\n\n",   "知识", "库",
                            "中的",   "文档",     "说明", "，",     "检索", "结果",
                            "如下",   "：",       " [1]", " and",   " [2]", "。"};
    std::string s;
    s.reserve(10'600'000);
    std::size_t n = 0;
    for (int i = 0; i < 40; ++i) s += chunk_event({{"reasoning_content", "Let me think. "}});
    // An event takes roughly 250 bytes, so the loop writes about 40,000 of them.
    while (s.size() < 10'000'000) {
      s += chunk_event({{"content", pieces[n % std::size(pieces)]}});
      // After every 5000th content event comes a tool call in two parts. The first carries the id,
      // the name and the start of the arguments, the second only the index and the rest; joined,
      // the arguments read {"q":"x"}.
      if (++n % 5000 == 0) {
        s += chunk_event({{"tool_calls",
                           {{{"index", 0},
                             {"id", "call_" + std::to_string(n)},
                             {"function", {{"name", "search"}, {"arguments", "{\"q\":"}}}}}}});
        s += chunk_event(
            {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "\"x\"}"}}}}}}});
      }
    }
    s += chunk_event(nlohmann::json::object(), "stop");
    // The usage event has an empty "choices" array and follows the finish reason, so a consumer
    // must neither expect a first choice in every event nor stop reading at "stop".
    s += "data: " +
         nlohmann::json{{"choices", nlohmann::json::array()},
                        {"usage",
                         {{"prompt_tokens", 1200},
                          {"completion_tokens", n},
                          {"prompt_tokens_details", {{"cached_tokens", 1024}}}}}}
             .dump() +
         "\n\n";
    s += "data: [DONE]\n\n";
    return s;
  }();
  return stream;
}

// Plays the text from memory, so no network time enters the measurement. It borrows the text,
// which must outlive it, and cannot rewind: each run needs a new reader.
class RecordedReader final : public http::BodyReader {
 public:
  explicit RecordedReader(const std::string& text) : text_(text) {}
  std::expected<std::size_t, http::BodyReadError> read(std::span<char> buffer) override {
    // At the end of the text this is 0, so the read copies nothing and reports 0 bytes.
    const std::size_t n = std::min(buffer.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  const std::string& text_;
  std::size_t pos_ = 0;
};

// Cuts the stream at fixed sizes without regard to event borders, so the parser has to carry an
// unfinished event from one call to the next. That is also why each iteration starts with a fresh
// parser.
void BM_SseParse(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  std::size_t events = 0;
  for (auto _ : state) {
    chat::SseParser parser;
    for (std::size_t pos = 0; pos < stream.size(); pos += http::kStreamChunkBytes) {
      auto out = chat::parse_sse_events(
          parser, std::string_view(stream).substr(pos, http::kStreamChunkBytes));
      events += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  // The total covers all iterations; the division gives the events of one pass.
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SseParse)->Unit(benchmark::kMillisecond);

// Record, sink and reader are made anew in each iteration, so no answer text piles up from one
// pass to the next.
void BM_StreamConsume(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  for (auto _ : state) {
    chat::ChatStreamRecord record;
    chat::SilentChatSink sink;
    auto outcome = chat::consume_provider_stream(
        http::BodyStream::from_reader(std::make_unique<RecordedReader>(stream)), nullptr,
        std::chrono::seconds(60), record, sink, false);
    if (!outcome) state.SkipWithError("stream failed");
    benchmark::DoNotOptimize(record.answer.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_StreamConsume)->Unit(benchmark::kMillisecond);

// ---- latency against a loopback server ----

constexpr int kLatencyEvents = 2000;
// 2000 events at this gap make a run last at least 3 seconds. The pause gives an event time to
// arrive before the next is written, so the figure is not that of a queue.
constexpr auto kEventGap = std::chrono::microseconds(1500);

// Serves one connection: reads the request, then writes `kLatencyEvents` content events as
// chunks, `kEventGap` apart, noting the time just before each write.
class EventServer {
 public:
  EventServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system pick a free one; getsockname below reads back which.
    // The socket already listens when the constructor returns, so a client may connect before
    // serve_one accepts.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~EventServer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  // Runs on a thread of its own and fills `sent` without a lock, so the caller may read it only
  // after joining that thread.
  void serve_one(std::vector<Clock::time_point>& sent) {
    const int c = ::accept(fd_, nullptr, nullptr);
    // Without TCP_NODELAY the system may hold a small write back until earlier data is
    // acknowledged, and that wait would count as latency.
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    char buffer[4096];
    // One recv may return any part of the request, so the pieces are gathered until the blank line
    // that ends the headers.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // The request body (Content-Length) is read and ignored.
    std::size_t body = 0;
    if (auto p = request.find("Content-Length: "); p != std::string::npos) {
      body = std::stoul(request.substr(p + 16));
    }
    // Part of the body may have come with the headers: with 200 header bytes and 210 received, 10
    // body bytes are already here and only the others are awaited.
    std::size_t have = request.size() - (request.find("\r\n\r\n") + 4);
    while (have < body) {
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    // Slots start at the zero time point, which report_latency takes to mean "never sent".
    sent.assign(kLatencyEvents, Clock::time_point());
    for (int i = 0; i < kLatencyEvents; ++i) {
      std::this_thread::sleep_for(kEventGap);
      // The content is the event's own number, from which TimingSink finds the slot to stamp.
      const std::string event =
          "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::to_string(i) + "\"}}]}\n\n";
      char size[16];
      // Chunked transfer puts the length in hexadecimal before the data: event 7 has 47 bytes, so
      // its chunk starts with "2f". The count leaves out the line break that closes the chunk.
      const int size_len = std::snprintf(size, sizeof size, "%zx\r\n", event.size());
      const std::string chunk =
          std::string(size, static_cast<std::size_t>(size_len)) + event + "\r\n";
      // Taken after the event is formatted and before the send, so the latency includes the send
      // call but not the building of the text.
      sent[static_cast<std::size_t>(i)] = Clock::now();
      ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    }
    ::send(c, "0\r\n\r\n", 5, MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    // Waits for the client to close its end; closing a socket with unread data could reset the
    // connection and cost the client its last events.
    while (::recv(c, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(c);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Pairs the two lists by event number and leaves out events without a time on either side, so a
// lost event lowers the "events" counter instead of distorting the percentiles.
void report_latency(benchmark::State& state, const std::vector<Clock::time_point>& sent,
                    const std::vector<Clock::time_point>& received) {
  std::vector<double> us;
  for (std::size_t i = 0; i < sent.size() && i < received.size(); ++i) {
    if (received[i] == Clock::time_point() || sent[i] == Clock::time_point()) continue;
    us.push_back(std::chrono::duration<double, std::micro>(received[i] - sent[i]).count());
  }
  if (us.empty()) {
    state.SkipWithError("no event arrived");
    return;
  }
  std::sort(us.begin(), us.end());
  // With all 2000 events these are the sorted values at index 1000 and 1980, so 19 samples lie
  // above the p99.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["events"] = static_cast<double>(us.size());
}

// The baseline: a plain blocking socket reader that notes when each event's end arrived.
void BM_LoopbackSocketLatency(benchmark::State& state) {
  for (auto _ : state) {
    EventServer server;
    std::vector<Clock::time_point> sent;
    std::thread serving([&] { server.serve_one(sent); });
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The zero length tells serve_one that no body follows, so it starts sending right after the
    // headers.
    const std::string request = "POST / HTTP/1.1\r\nHost: b\r\nContent-Length: 0\r\n\r\n";
    ::send(c, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<Clock::time_point> received(kLatencyEvents);
    std::size_t next = 0;
    char buffer[8192];
    // Kept across recv calls, so an event end split between two reads is still seen.
    char last = 0;
    for (;;) {
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      const auto now = Clock::now();
      for (ssize_t i = 0; i < n; ++i) {
        // Only an event's end has two line feeds in a row; the headers and the chunk framing put a
        // carriage return before each of theirs. The k-th match therefore belongs to event k.
        if (buffer[i] == '\n' && last == '\n' && next < received.size()) received[next++] = now;
        last = buffer[i];
      }
    }
    ::close(c);
    // The join comes first because the server thread writes `sent` until it finishes.
    serving.join();
    report_latency(state, sent, received);
  }
}
BENCHMARK(BM_LoopbackSocketLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// Needs each event's content in a call of its own: 12 and 13 joined would read as 1213 and stamp
// the wrong slot. Text that does not start with a number makes stoul throw.
class TimingSink final : public chat::ChatEventSink {
 public:
  std::vector<Clock::time_point> received = std::vector<Clock::time_point>(kLatencyEvents);
  void emit_chat_token(std::string_view text) override {
    const auto now = Clock::now();
    const std::size_t i = std::stoul(std::string(text));
    if (i < received.size()) received[i] = now;
  }
  void emit_chat_thinking(std::string_view) override {}
};

// Uses the same server and the same report as the socket baseline, so the two results differ only
// by the receiving side. Times are taken when the sink gets the text, after the HTTP, event and
// JSON layers.
void BM_SocketToSinkLatency(benchmark::State& state) {
  for (auto _ : state) {
    EventServer server;
    std::vector<Clock::time_point> sent;
    std::thread serving([&] { server.serve_one(sent); });
    const std::string endpoint =
        "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/chat/completions";
    // The server ignores the path and the body, so the request only has to be well formed.
    auto response = chat::send_streaming_chat_request(endpoint, "", R"({"stream":true})", "s",
                                                      http::default_provider_transport(), nullptr);
    TimingSink sink;
    chat::ChatStreamRecord record;
    if (response) {
      (void)chat::consume_provider_stream(std::move(response->body), nullptr,
                                          std::chrono::seconds(60), record, sink, false);
    } else {
      state.SkipWithError(response.error().c_str());
    }
    serving.join();
    report_latency(state, sent, sink.received);
  }
}
// One iteration already gives 2000 samples, and a further one would overwrite the counters of the
// one before.
BENCHMARK(BM_SocketToSinkLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
