// Fuzz entry point of the download code's readers of fetched bytes: the capped gzip inflater
// (never more than the cap in memory, and a larger cap never changes an answer that fit), the
// capped body collector, the verified-file stamp and the model manifest.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "infra/download/small_file.h"
#include "infra/download/verified_stamp.h"
#include "infra/onnx/model_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  constexpr std::uint64_t kSmallCap = 4096;
  auto small = lorvex::download::gunzip_limited(bytes, kSmallCap);
  if (small && small->size() > kSmallCap) std::abort();
  auto large = lorvex::download::gunzip_limited(bytes, 1u << 20);
  if (small && (!large || *large != *small)) std::abort();
  if (!small && !small.error().exceeded && large) std::abort();  // damage is damage at any cap

  std::string body;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t len = 1 + data[pos] % 64;
    const std::string_view chunk = bytes.substr(pos, len);
    const std::size_t before = body.size();
    const bool kept = lorvex::download::collect_body_capped(body, chunk, 1000);
    if (body.size() > 1000) std::abort();
    if (!kept && body.size() != before) std::abort();
    pos += len;
  }

  if (auto stamp = lorvex::download::parse_verified_stamp(bytes)) {
    auto again =
        lorvex::download::parse_verified_stamp(lorvex::download::serialize_verified_stamp(*stamp));
    if (!again || again->files != stamp->files || again->manifest_sha256 != stamp->manifest_sha256)
      std::abort();
  }
  lorvex::onnx::parse_model_manifest(bytes);
  return 0;
}
