// Fuzz entry point of the secrets-file reader: the entry list decoder takes any bytes, and a list
// it accepts encodes back to exactly the same bytes (the format has one spelling per list); the
// sealed-file reader takes any file text under a fixed key, and a list sealed with that key opens
// again to the same bytes while any changed byte of the sealed text makes it refuse.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "infra/platform/secret_file_format.h"

namespace {

lorvex::platform::SecretFileKey fixed_key() {
  lorvex::platform::SecretFileKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto key = fixed_key();

  if (auto entries = lorvex::platform::decode_secret_entries(bytes)) {
    if (lorvex::platform::encode_secret_entries(*entries) != bytes) std::abort();
  }
  // The bytes as a whole file: refused or opened, never a crash or an over-read.
  lorvex::platform::open_secret_file(key, bytes);

  // The bytes as a plain list sealed with the key.
  auto sealed = lorvex::platform::seal_secret_file(key, bytes);
  if (!sealed) std::abort();
  auto opened = lorvex::platform::open_secret_file(key, *sealed);
  if (!opened || *opened != bytes) std::abort();
  std::string damaged = *sealed;
  const std::size_t at = size == 0 ? 0 : data[0] % damaged.size();
  damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
  if (lorvex::platform::open_secret_file(key, damaged)) std::abort();
  return 0;
}
