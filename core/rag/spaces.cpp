// Remote embedding-space ids.
#include "core/rag/spaces.h"

#include <fmt/format.h>

#include <span>

#include "core/base/blake3.h"
#include "core/base/hex.h"

namespace lorvex::rag {

SpaceRecord external_space_id(std::string_view provider, std::string_view endpoint,
                              std::string_view model, std::size_t dimension) {
  base::Blake3Digest digest = base::blake3(endpoint);
  // Four bytes give exactly eight lower-case hex digits, so this field keeps a fixed width however
  // long the endpoint is; an empty endpoint is hashed like any other and shows as af1349b9.
  std::string short_digest = base::to_hex(std::span<const std::uint8_t>(digest.data(), 4));
  return SpaceRecord{
      fmt::format("ext:{}|{}|{}|d{}|ext|none|fp32", provider, short_digest, model, dimension),
      dimension, SpaceSourceKind::external};
}

}  // namespace lorvex::rag
