// Identifiers of embedding spaces served by a remote or platform embedding endpoint.
//
// The id names provider, endpoint, model and dimension; the endpoint appears only as the first
// four bytes of its BLAKE3 digest, so a key-bearing URL never shows up in an id. The same four
// inputs always give the same id, and ids are what the calibration table matches by prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lorvex::rag {

// Stored codes: local 0 (an ONNX model on this machine), external 1 (a remote endpoint or the
// platform relay).
enum class SpaceSourceKind : std::uint8_t { local = 0, external = 1 };

struct SpaceRecord {
  std::string id;
  std::size_t dimension = 0;
  SpaceSourceKind source_kind = SpaceSourceKind::external;
};

// How the embedding set-up names the maker's platform as a provider and endpoint.
inline constexpr std::string_view kPlatformSpaceProvider = "platform";
inline constexpr std::string_view kPlatformSpaceEndpoint = "corvane-platform";

// "ext:" provider "|" 8 hex digits of BLAKE3(endpoint) "|" model "|d" dimension "|ext|none|fp32".
SpaceRecord external_space_id(std::string_view provider, std::string_view endpoint,
                              std::string_view model, std::size_t dimension);

}  // namespace lorvex::rag
