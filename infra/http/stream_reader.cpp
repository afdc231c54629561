// The consumer loop of a body stream: deadline, cancel flag and handler.
#include "infra/http/stream_reader.h"

#include <algorithm>

namespace lorvex::http {

ReaderResult spawn_stream_reader(BodyStream body, const std::atomic<bool>* cancel,
                                 std::chrono::milliseconds idle_timeout,
                                 const std::function<bool(std::string_view)>& handler) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + idle_timeout;
  for (;;) {
    // The flag is read before the deadline, so a cancel wins when both apply. Relaxed order
    // suffices because no other data is read on the strength of the flag.
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return ReaderResult::Stopped;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return ReaderResult::IdleTimeout;
    // The wait ends at the nearer limit: with 100 ms left it lasts 100 ms, not the 250 ms slice.
    ReceivedChunk message = body.receive(std::min(deadline, now + kStreamWaitSlice));
    switch (message.kind) {
      case ChunkKind::timed_out:
        // An expired slice leaves the deadline alone, so repeated slices add up to the idle
        // time-out.
        continue;
      case ChunkKind::closed:
      case ChunkKind::read_failed:
        return ReaderResult::ReadFailed;
      case ChunkKind::end_of_body:
        return ReaderResult::EndOfBody;
      case ChunkKind::chunk:
        deadline = Clock::now() + idle_timeout;
        if (!handler(message.bytes)) return ReaderResult::Stopped;
        continue;
    }
  }
}

}  // namespace lorvex::http
