// Fuzz entry point of the stored-text codec: any stored value decodes to UTF-8 text or to the
// integrity error, never a crash; a decoded text encodes to a value that decodes to the same
// text, and any input read as text survives the same round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/base/utf8.h"
#include "infra/library/stored_text.h"

namespace {

void round_trip(std::string_view text) {
  const auto encoded = lorvex::library::encode_stored_text(text);
  auto back = lorvex::library::decode_stored_text(encoded);
  if (!back || *back != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = lorvex::library::decode_stored_text(std::span<const std::uint8_t>(data, size));
  if (decoded) {
    if (!lorvex::base::is_valid_utf8(*decoded)) std::abort();
    round_trip(*decoded);
  }
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (lorvex::base::is_valid_utf8(raw)) round_trip(raw);
  return 0;
}
