// Fuzz entry point of the server-sent-event parser: any body, cut into chunks anywhere, gives the
// same events as the whole body at once (a chunk may end inside a line or a UTF-8 sequence), and
// every event's data is valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/base/utf8.h"
#include "core/chat/sse.h"

namespace {

bool same(const std::vector<lorvex::chat::SseEvent>& a,
          const std::vector<lorvex::chat::SseEvent>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].event != b[i].event || a[i].data != b[i].data) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  lorvex::chat::SseParser whole;
  const std::vector<lorvex::chat::SseEvent> expected = lorvex::chat::parse_sse_events(whole, body);
  for (const auto& e : expected) {
    if (!lorvex::base::is_valid_utf8(e.data)) std::abort();
    if (e.event && !lorvex::base::is_valid_utf8(*e.event)) std::abort();
  }

  // Chunk lengths taken from the body itself (1 to 16 bytes), so the cut points vary with it.
  lorvex::chat::SseParser pieces;
  std::vector<lorvex::chat::SseEvent> got;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t len = std::min<std::size_t>(body.size() - pos, 1 + (data[pos] & 0x0F));
    for (auto& e : lorvex::chat::parse_sse_events(pieces, body.substr(pos, len))) {
      got.push_back(std::move(e));
    }
    pos += len;
  }
  if (!same(expected, got)) std::abort();
  if (whole.buffer != pieces.buffer) std::abort();
  return 0;
}
