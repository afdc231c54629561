// Chat turn overhead at 100,000 indexed chunks, model time excluded: a grounded question runs the
// whole turn (session and history reads, user message stored, routing, hybrid retrieval over the
// retrieval benchmarks' corpus, knowledge fitting, prompt and budget, the request serialised and
// sent) against a fake OpenAI-compatible server on 127.0.0.1, which streams a short cited answer
// at once; the turn then cleans the answer and stores it with its citations and usage.
//
// Two spans are timed per turn and reported as p50 and p99 in milliseconds: from the call to the
// first request byte arriving at the server ("to_request"), and from the server's last answer
// byte to the turn's return ("to_stored"); "overhead" is their sum. The goal is under 30 ms p50.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bench/bench_corpus.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/turn/chat_service_context.h"
#include "infra/chat/turn/chat_turn.h"
#include "infra/prompts/app_prompts.h"
#include "infra/providers/provider_store.h"

namespace {

using namespace lorvex;
using namespace lorvex::bench_corpus;
using Clock = std::chrono::steady_clock;

// A one-connection-at-a-time HTTP server that notes when a request's first byte arrives, reads the
// request, answers with a short event stream and notes when the answer's last byte was written.
class AnswerServer {
 public:
  AnswerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~AnswerServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  Clock::time_point first_byte() const { return first_byte_.load(); }
  Clock::time_point last_byte() const { return last_byte_.load(); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string request;
    char buf[65536];
    bool first = true;
    std::size_t need = std::string::npos;
    while (need == std::string::npos || request.size() < need) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (first) {
        first_byte_ = Clock::now();
        first = false;
      }
      request.append(buf, static_cast<std::size_t>(n));
      const std::size_t head_end = request.find("\r\n\r\n");
      if (need == std::string::npos && head_end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 16));
        need = head_end + 4 + length;
      }
    }
    const std::string events =
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"See [1] for the "
        "answer.\"}}]}\n\n"
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":900,\"completion_tokens\":6}}\n\n"
        "data: [DONE]\n\n";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(events.size()) + "\r\n\r\n" + events;
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    last_byte_ = Clock::now();
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<Clock::time_point> first_byte_{};
  std::atomic<Clock::time_point> last_byte_{};
  std::thread thread_;
};

class QuietSink final : public chat_turn::ChatTurnSink {
 public:
  void emit_chat_token(std::string_view) override {}
  void emit_chat_thinking(std::string_view) override {}
  void emit_chat_retrieval(const chat_routing::RetrievalReport&) override {}
  void emit_chat_tool(const chat_routing::ToolStepEvent&) override {}
  void report_user_message(std::string_view) override {}
  void emit_chat_done(const chat_turn::ChatDoneRecord&) override {}
  void emit_chat_error(const chat::ChatError&, std::string_view) override {}
};

void BM_ChatTurnOverhead(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.ready) {
    state.SkipWithError("corpus setup failed");
    return;
  }
  static AnswerServer server;
  providers::ProviderConfigInput input;
  input.id = "22222222-2222-4222-8222-222222222222";
  input.name = "Bench";
  input.provider_type = "openai_compatible";
  input.endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/chat/completions";
  input.model_name = "bench-model";
  input.is_active = true;
  if (!providers::save_provider_config(*c.vault, input)) {
    state.SkipWithError("provider setup failed");
    return;
  }
  chat_turn::ChatServiceContext context;
  context.vault = c.vault;
  context.services = std::make_shared<chat::ModelCallServices>();
  context.services->chat.auto_failover = false;
  context.retrieval = c.state;
  context.embedder = c.engine;
  context.prompts = std::make_shared<const prompts::AppPrompts>(prompts::builtin_prompts());
  chat_store::ChatSessionScope scope;
  scope.grounded_only = true;
  auto session = chat_store::create_chat_session(*c.vault, scope);
  if (!session) {
    state.SkipWithError("session setup failed");
    return;
  }
  QuietSink sink;
  std::mt19937 rng(7);
  std::vector<double> to_request;
  std::vector<double> to_stored;
  std::vector<double> overhead;
  for (auto _ : state) {
    chat_turn::ChatTurnJob job;
    job.session_id = session->id;
    job.request_id = common::new_uuid_v4();
    job.text = question(rng() % (kDocuments * kChunksPerDocument));
    chat_turn::TurnProgress progress;
    const auto start = Clock::now();
    auto r = chat_turn::run_chat_turn(context, job, progress, sink);
    const auto end = Clock::now();
    if (!r) {
      state.SkipWithError(r.error().code.c_str());
      return;
    }
    const double a = std::chrono::duration<double, std::milli>(server.first_byte() - start).count();
    const double b = std::chrono::duration<double, std::milli>(end - server.last_byte()).count();
    to_request.push_back(a);
    to_stored.push_back(b);
    overhead.push_back(a + b);
  }
  state.counters["to_request_p50_ms"] = percentile(to_request, 0.50);
  state.counters["to_request_p99_ms"] = percentile(to_request, 0.99);
  state.counters["to_stored_p50_ms"] = percentile(to_stored, 0.50);
  state.counters["to_stored_p99_ms"] = percentile(to_stored, 0.99);
  state.counters["overhead_p50_ms"] = percentile(overhead, 0.50);
  state.counters["overhead_p99_ms"] = percentile(overhead, 0.99);
}
BENCHMARK(BM_ChatTurnOverhead)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
