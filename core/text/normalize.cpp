// Newline normalisation and text digests; see normalize.h. Both the copy and the streamed hash
// jump from CR to CR with memchr, so texts that already use LF cost one memcpy or one hash pass.
#include "core/text/normalize.h"

#include <cstring>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "core/base/sha256.h"

namespace lorvex::text {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Calls emit(run) for every stretch without CR and emit("\n") for every CR or CR LF pair.
template <typename Emit>
void for_each_lf_run(std::string_view text, Emit&& emit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* cr = std::memchr(text.data() + pos, '\r', text.size() - pos);
    if (cr == nullptr) {
      emit(text.substr(pos));
      return;
    }
    auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - text.data());
    if (at > pos) emit(text.substr(pos, at - pos));
    emit(std::string_view("\n"));
    pos = at + 1;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
}

}  // namespace

std::string normalize_newlines(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  std::string out;
  out.reserve(text.size());
  for_each_lf_run(text, [&](std::string_view run) { out.append(run); });
  if (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') {
    std::size_t end = out.size() - 1;
    while (end > 0 && out[end - 1] == '\n') --end;
    out.resize(end + 1);
  }
  return out;
}

std::string normalized_text_sha256(std::string_view text) {
  base::Sha256 hasher;
  for_each_lf_run(text, [&](std::string_view run) { hasher.update(run); });
  return hasher.finalize_hex();
}

std::string blake3_hex(std::span<const std::uint8_t> bytes) {
  auto digest = base::blake3(bytes);
  return base::to_hex(digest);
}

std::string blake3_hex(std::string_view bytes) {
  auto digest = base::blake3(bytes);
  return base::to_hex(digest);
}

}  // namespace lorvex::text
