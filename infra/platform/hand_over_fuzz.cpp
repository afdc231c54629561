// Fuzz entry point of the single-instance hand-over decoder: any message a second start sends
// decodes, and encoding the decoded hand-over gives back the message byte for byte (the format
// has exactly one spelling per hand-over, empty arguments included).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "infra/platform/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const lorvex::platform::HandOver decoded = lorvex::platform::decode_hand_over(message);
  if (decoded.working_directory.find('\0') != std::string_view::npos) std::abort();
  for (const auto& a : decoded.arguments) {
    if (a.find('\0') != std::string_view::npos) std::abort();
  }
  if (lorvex::platform::encode_hand_over(decoded) != message) std::abort();
  if (lorvex::platform::decode_hand_over(lorvex::platform::encode_hand_over(decoded)) != decoded)
    std::abort();
  return 0;
}
