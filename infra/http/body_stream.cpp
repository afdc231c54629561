// Body streams. Invariants: the channel holds at most kStreamChannelCapacity messages; a chunk
// is never empty and never longer than kStreamChunkBytes; after its terminal message (end of
// body or read failure) the reading thread sends nothing more; the receiving end reports
// `closed` once a terminal message was taken. The channel mutex is held only to move one message
// or to flip a flag, never during a read or a handler call.
#include "infra/http/body_stream.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/helpers/shared_helpers.h"

namespace lorvex::http {

struct BodyStream::Channel {
  std::mutex mutex;
  std::condition_variable readable;  // a message arrived, or the sender ended
  std::condition_variable writable;  // room in the queue, or the receiver left
  std::deque<ReceivedChunk> queue;
  bool sender_done = false;
  bool receiver_gone = false;
  bool terminal_taken = false;
  // The cancel flag of an HTTP exchange that reads into this channel.
  std::atomic<bool> abandon{false};

  // Blocks while the queue is full; false once the receiving end is gone.
  bool send(ReceivedChunk message) {
    std::unique_lock lock(mutex);
    writable.wait(lock, [&] { return receiver_gone || queue.size() < kStreamChannelCapacity; });
    if (receiver_gone) return false;
    queue.push_back(std::move(message));
    lock.unlock();
    readable.notify_one();
    return true;
  }

  bool send_chunk(std::string_view bytes) {
    return send(ReceivedChunk{ChunkKind::chunk, std::string(bytes), {}});
  }

  void finish() {
    {
      std::lock_guard lock(mutex);
      sender_done = true;
    }
    readable.notify_all();
  }

  void leave() {
    {
      std::lock_guard lock(mutex);
      receiver_gone = true;
      queue.clear();
    }
    abandon.store(true);
    writable.notify_all();
  }
};

namespace {

bool is_terminal(ChunkKind kind) {
  return kind == ChunkKind::end_of_body || kind == ChunkKind::read_failed;
}

constexpr std::chrono::milliseconds kHeadPollSlice{100};

}  // namespace

void stream_reader_loop(BodyReader& reader, BodyStream::Channel& channel) {
  std::vector<char> buffer(kStreamChunkBytes);
  for (;;) {
    auto n = reader.read(std::span<char>(buffer.data(), buffer.size()));
    if (!n) {
      if (n.error().interrupted) continue;
      channel.send(ReceivedChunk{ChunkKind::read_failed, {}, n.error().message});
      return;
    }
    if (*n == 0) {
      channel.send(ReceivedChunk{ChunkKind::end_of_body, {}, {}});
      return;
    }
    if (!channel.send_chunk(std::string_view(buffer.data(), std::min(*n, buffer.size())))) return;
  }
}

BodyStream::~BodyStream() { release(); }

BodyStream::BodyStream(BodyStream&& other) noexcept
    : channel_(std::move(other.channel_)), reader_(std::move(other.reader_)) {}

BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
    reader_ = std::move(other.reader_);
  }
  return *this;
}

void BodyStream::release() {
  if (channel_) channel_->leave();
  // Only HTTP exchanges are joined (they notice `abandon` within 100 ms); a reader thread over
  // an arbitrary reader was detached when it started, since its read may block for long.
  if (reader_.joinable()) reader_.join();
  channel_.reset();
}

ReceivedChunk BodyStream::receive(std::chrono::steady_clock::time_point deadline) {
  if (!channel_) return ReceivedChunk{ChunkKind::closed, {}, {}};
  Channel& c = *channel_;
  std::unique_lock lock(c.mutex);
  if (c.terminal_taken) return ReceivedChunk{ChunkKind::closed, {}, {}};
  auto ready = [&] { return !c.queue.empty() || c.sender_done; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    c.readable.wait(lock, ready);
  } else if (!c.readable.wait_until(lock, deadline, ready)) {
    return ReceivedChunk{ChunkKind::timed_out, {}, {}};
  }
  if (!c.queue.empty()) {
    ReceivedChunk message = std::move(c.queue.front());
    c.queue.pop_front();
    if (is_terminal(message.kind)) c.terminal_taken = true;
    lock.unlock();
    c.writable.notify_one();
    return message;
  }
  c.terminal_taken = true;
  return ReceivedChunk{ChunkKind::closed, {}, {}};
}

BodyStream BodyStream::from_reader(std::unique_ptr<BodyReader> reader) {
  BodyStream stream;
  stream.channel_ = std::make_shared<Channel>();
  std::shared_ptr<Channel> channel = stream.channel_;
  try {
    std::thread thread([channel, owned = std::move(reader)]() mutable {
      stream_reader_loop(*owned, *channel);
      owned.reset();  // closes the body before the channel says the sender ended
      channel->finish();
    });
    thread.detach();
  } catch (const std::system_error&) {
    channel->queue.push_back(
        ReceivedChunk{ChunkKind::read_failed, {}, "the reading thread could not be started"});
    channel->sender_done = true;
  }
  return stream;
}

// Opens an exchange whose thread reads the body into a new stream (friend of BodyStream).
struct StreamOpening {
  // The head of an exchange handed from its thread to the waiting caller.
  struct HeadSlot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<ResponseHead> head;
    std::optional<HttpError> error;

    void deliver(std::optional<ResponseHead> h, std::optional<HttpError> e) {
      {
        std::lock_guard lock(mutex);
        if (head || error) return;
        head = std::move(h);
        error = std::move(e);
      }
      ready.notify_all();
    }
    bool delivered() {
      std::lock_guard lock(mutex);
      return head.has_value();
    }
  };

  static std::expected<StreamingResponse, HttpError> open(const HttpRequest& request,
                                                          const SendFunction& send,
                                                          const std::atomic<bool>* cancel) {
    auto channel = std::make_shared<BodyStream::Channel>();
    auto slot = std::make_shared<HeadSlot>();
    HttpRequest owned = request;
    owned.cancel = &channel->abandon;
    std::thread thread;
    try {
      thread = std::thread([channel, slot, owned = std::move(owned), send]() mutable {
        StreamCallbacks callbacks;
        callbacks.on_head = [&](const ResponseHead& head) {
          slot->deliver(head, std::nullopt);
          return true;
        };
        callbacks.on_body = [&](std::string_view piece) {
          while (!piece.empty()) {
            const std::size_t n = std::min(piece.size(), kStreamChunkBytes);
            if (!channel->send_chunk(piece.substr(0, n))) return false;
            piece.remove_prefix(n);
          }
          return true;
        };
        auto result = send(owned, callbacks);
        // Header values may hold credentials; the copy is wiped before it is released.
        for (auto& [name, value] : owned.headers) helpers::wipe_string_capacity(value);
        if (!slot->delivered()) {
          if (result) {
            slot->deliver(*result, std::nullopt);
            channel->send(ReceivedChunk{ChunkKind::end_of_body, {}, {}});
          } else {
            slot->deliver(std::nullopt, result.error());
          }
        } else if (result) {
          channel->send(ReceivedChunk{ChunkKind::end_of_body, {}, {}});
        } else if (result.error().kind != HttpErrorKind::stopped) {
          // Sent also when the receiver left: the send then simply fails.
          channel->send(ReceivedChunk{ChunkKind::read_failed, {}, result.error().message});
        }
        channel->finish();
      });
    } catch (const std::system_error&) {
      return std::unexpected(
          HttpError{HttpErrorKind::transfer_failed, "the reading thread could not be started"});
    }

    std::unique_lock lock(slot->mutex);
    for (;;) {
      if (slot->head || slot->error) break;
      if (cancel != nullptr && cancel->load()) break;
      slot->ready.wait_for(lock, kHeadPollSlice);
    }
    std::optional<ResponseHead> head = std::move(slot->head);
    std::optional<HttpError> error = std::move(slot->error);
    lock.unlock();
    if (!head) {
      channel->leave();
      thread.join();
      if (error) return std::unexpected(std::move(*error));
      return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled", false});
    }
    StreamingResponse response;
    response.head = std::move(*head);
    response.body.channel_ = std::move(channel);
    response.body.reader_ = std::move(thread);
    return response;
  }
};

std::expected<StreamingResponse, HttpError> open_streaming(const HttpRequest& request,
                                                           const SendFunction& send,
                                                           const std::atomic<bool>* cancel) {
  return StreamOpening::open(request, send, cancel);
}

std::expected<std::string, BodyTextFailure> read_body_text(BodyStream& body,
                                                           std::uint64_t max_bytes) {
  std::string text;
  for (;;) {
    ReceivedChunk message = body.receive(std::chrono::steady_clock::time_point::max());
    switch (message.kind) {
      case ChunkKind::chunk:
        if (message.bytes.size() > max_bytes - text.size()) {
          return std::unexpected(BodyTextFailure{true});
        }
        text += message.bytes;
        break;
      case ChunkKind::end_of_body:
        return text;
      case ChunkKind::read_failed:
      case ChunkKind::closed:
      case ChunkKind::timed_out:
        return std::unexpected(BodyTextFailure{false});
    }
  }
}

}  // namespace lorvex::http
