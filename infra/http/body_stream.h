// A response body read on a thread of its own and handed to the consumer chunk by chunk.
//
// Model answers, platform event streams and downloads can stall for minutes without an error,
// so the blocking read never runs on the consumer's thread: a reading thread reads the body in
// pieces of at most 8,192 bytes and sends each piece through a bounded channel of 4 messages;
// the consumer waits for the next message with a deadline of its own and can give up at any
// time. A full channel blocks the reading thread, so memory per stream stays bounded while the
// consumer is slow.
//
// Messages: a non-empty chunk, the end of the body, or a read failure; a reading thread that
// ends without either shows as a closed channel. A body opened with `open_streaming` is read by
// the HTTP exchange itself (the exchange's thread is the reading thread), so the head can be
// judged before the body is touched.
//
// Lifetime: the `BodyStream` owns the receiving end and the reading thread. Releasing it tells
// the thread to stop (its next send fails; an HTTP exchange also sees its cancel flag within
// 100 ms) and joins it, so nothing of a stream outlives its owner by more than one read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "infra/http/http_client.h"

namespace lorvex::http {

inline constexpr std::size_t kStreamChunkBytes = 8192;
inline constexpr std::size_t kStreamChannelCapacity = 4;

// A failed read of a body reader; an interrupted read is repeated by the reading thread.
struct BodyReadError {
  std::string message;
  bool interrupted = false;
};

// An owned byte source with a blocking read, read only by the reading thread. 0 bytes: the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::expected<std::size_t, BodyReadError> read(std::span<char> buffer) = 0;
};

enum class ChunkKind : std::uint8_t {
  chunk,        // `bytes` holds the next piece (never empty)
  end_of_body,  // the body ended normally
  read_failed,  // `error` holds the failure's message
  closed,       // the reading thread ended without an end-of-body mark
  timed_out,    // nothing arrived before the deadline (the stream stays usable)
};

struct ReceivedChunk {
  ChunkKind kind = ChunkKind::closed;
  std::string bytes;
  std::string error;
};

class BodyStream {
 public:
  BodyStream() = default;  // an empty stream: every receive reports `closed`
  ~BodyStream();
  BodyStream(BodyStream&& other) noexcept;
  BodyStream& operator=(BodyStream&& other) noexcept;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // Waits until the next message or the deadline. After `end_of_body`, `read_failed` or
  // `closed`, later calls report `closed`.
  ReceivedChunk receive(std::chrono::steady_clock::time_point deadline);

  // Starts a reading thread over the reader (`stream_reader_loop`); a thread that cannot be
  // started gives a stream that reports one read failure.
  static BodyStream from_reader(std::unique_ptr<BodyReader> reader);

  struct Channel;  // shared by the receiving end and the reading thread

 private:
  friend struct StreamOpening;
  void release();

  std::shared_ptr<Channel> channel_;
  std::thread reader_;
};

// The body of a reading thread over a reader: reads into one 8,192-byte buffer, repeats
// interrupted reads, sends every non-empty read as a chunk, a failure as a read failure, 0 bytes
// as the end of the body, and stops when a send fails because the receiving end is gone.
void stream_reader_loop(BodyReader& reader, BodyStream::Channel& channel);

struct StreamingResponse {
  ResponseHead head;
  BodyStream body;
};

using SendFunction = std::function<std::expected<ResponseHead, HttpError>(const HttpRequest&,
                                                                          const StreamCallbacks&)>;

// Starts the exchange on a thread of its own and returns once the response head has arrived;
// the body then flows through the returned stream. A failure before the head is returned as it
// came. While waiting for the head `cancel` (may be null) is read every 100 ms; once it is set
// the exchange is abandoned and the result is a `cancelled` error. The request's own cancel flag
// is replaced by the stream's.
std::expected<StreamingResponse, HttpError> open_streaming(const HttpRequest& request,
                                                           const SendFunction& send,
                                                           const std::atomic<bool>* cancel);

// Everything the stream still delivers, up to `max_bytes`: the text; nothing when a read failed
// or the body passed the limit (`too_large` tells which). No deadline: the exchange's own limits
// end a stalled body.
struct BodyTextFailure {
  bool too_large = false;
};
std::expected<std::string, BodyTextFailure> read_body_text(BodyStream& body,
                                                           std::uint64_t max_bytes);

}  // namespace lorvex::http
