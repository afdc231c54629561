// Fuzz entry point of the chat stream reader: any provider stream, cut into chunks anywhere,
// ends in an outcome or a failure; the answer kept is what was sent as tokens, never past the
// answer limit; a tool-call outcome carries at least one named call; and the same bytes in other
// chunks give the same answer and outcome.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/chat/model/pieces_reader.h"
#include "infra/chat/model/stream_consumer.h"

namespace {

using namespace std::chrono_literals;

class Tokens final : public lorvex::chat::ChatEventSink {
 public:
  void emit_chat_token(std::string_view text) override { answer.append(text); }
  void emit_chat_thinking(std::string_view) override {}
  std::string answer;
};

struct Run {
  std::expected<lorvex::chat::StreamOutcome, lorvex::chat::ChatError> outcome;
  lorvex::chat::ChatStreamRecord record;
  std::string tokens;
};

// The pieces reader, telling when the reading thread is done with it. The thread of a stream
// over a reader is detached and ends after the consumer lets go; an input is over only when it
// has ended, or its read buffer would count as a leak of that input.
class FinishingReader final : public lorvex::http::BodyReader {
 public:
  FinishingReader(std::vector<std::string> pieces, std::shared_ptr<std::promise<void>> done)
      : pieces_(std::move(pieces)), done_(std::move(done)) {}
  ~FinishingReader() override { done_->set_value(); }
  std::expected<std::size_t, lorvex::http::BodyReadError> read(std::span<char> buffer) override {
    return pieces_.read(buffer);
  }

 private:
  lorvex::chat::test::PiecesReader pieces_;
  std::shared_ptr<std::promise<void>> done_;
};

Run consume(std::vector<std::string> pieces) {
  Run run;
  Tokens sink;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  run.outcome = lorvex::chat::consume_provider_stream(
      lorvex::http::BodyStream::from_reader(
          std::make_unique<FinishingReader>(std::move(pieces), done)),
      nullptr, 60s, run.record, sink, false);
  run.tokens = std::move(sink.answer);
  if (finished.wait_for(60s) != std::future_status::ready) std::abort();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> chunks;
  for (std::size_t pos = 0; pos < body.size();) {
    const std::size_t len = std::min<std::size_t>(body.size() - pos, 1 + (data[pos] & 0x1F));
    chunks.emplace_back(body.substr(pos, len));
    pos += len;
  }
  Run cut = consume(chunks);
  if (cut.record.answer != cut.tokens) std::abort();
  if (cut.record.answer.size() > lorvex::chat::kAnswerMaxBytes) std::abort();
  if (cut.outcome && cut.outcome->kind == lorvex::chat::StreamOutcome::Kind::ToolCalls) {
    if (cut.outcome->tool_calls.empty()) std::abort();
    for (const auto& call : cut.outcome->tool_calls) {
      if (call.name.empty()) std::abort();
    }
  }
  Run whole = consume(body.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{std::string(body)});
  if (whole.record.answer != cut.record.answer) std::abort();
  if (whole.outcome.has_value() != cut.outcome.has_value()) std::abort();
  if (whole.outcome && cut.outcome && whole.outcome->kind != cut.outcome->kind) std::abort();
  return 0;
}
