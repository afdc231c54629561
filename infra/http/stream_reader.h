// Waiting for the chunks of a body stream with an idle time-out and a cancel flag, so that a
// silent stream or a user's cancel ends the wait within a bounded time. The chat service reads
// model answers this way (120 s idle time-out); downloads and platform event streams use the
// same body streams with their own consumers.
//
// The handler runs on the calling thread only, never concurrently with itself. The deadline is
// moved forward only by a non-empty chunk (before the handler is called); the cancel flag is read
// before every wait and at least every 250 ms while the stream is silent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "infra/http/body_stream.h"

namespace lorvex::http {

inline constexpr std::chrono::milliseconds kStreamWaitSlice{250};

enum class ReaderResult : std::uint8_t { IdleTimeout, Stopped, ReadFailed, EndOfBody };

// Feeds every chunk of the body to the handler until the body ends (`EndOfBody`), the handler
// answers false or the cancel flag is seen (`Stopped`), no chunk came within the idle time-out
// (`IdleTimeout`), or a read failed or the reading thread ended without an end mark
// (`ReadFailed`). The stream is released on return, which stops its reading thread.
ReaderResult spawn_stream_reader(BodyStream body, const std::atomic<bool>* cancel,
                                 std::chrono::milliseconds idle_timeout,
                                 const std::function<bool(std::string_view)>& handler);

}  // namespace lorvex::http
