// Segmentation of a version's text into the pieces a push to the remote wiki carries, and the
// digest of that piece list that travels beside it as `chunkManifestHash`.
//
// Pieces are cut from the normalised text, never trimmed and never overlapping: joined in order
// they give back the normalised text exactly. Every piece holds at most 2,048 bytes and ends on a
// character boundary of valid UTF-8. The manifest digest is fed to SHA-256 as it is written, so
// neither the JSON document nor a converted copy is ever held in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>  // IndexChunk holds an optional JSON value; every includer reads it
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::text {

inline constexpr std::string_view kChunkManifestVersion = "lorvex-chunk-v1";
inline constexpr std::size_t kPushPieceMaxBytes = 2048;
inline constexpr std::size_t kPushTextMaxBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kPushMaxPieces = 2048;

// One piece of a pushed text (carried under "chunks" with the keys "ordinal", "content" and
// "sourceLocation").
struct IndexChunk {
  std::uint64_t ordinal = 0;
  std::string content;
  std::optional<nlohmann::json> source_location;  // absent for pieces cut here
};

enum class PushSplitError : std::uint8_t {
  Empty,          // the normalised text is empty
  TooLarge,       // the normalised text is longer than 8,388,608 bytes
  TooManyPieces,  // the text would need more than 2,048 pieces
};

std::expected<std::vector<IndexChunk>, PushSplitError> split_remote_chunks(std::string_view text);

// SHA-256 (64 lower-case hex digits) of the compact manifest
// {"chunkerVersion":"lorvex-chunk-v1","chunks":[...],"versionFingerprint":"..."}, each chunk
// written as {"content":...,"ordinal":...,"sourceLocation":...}. An absent source location and a
// JSON null hash alike.
std::string chunk_manifest_hash(std::string_view version_fingerprint,
                                std::span<const IndexChunk> chunks);

}  // namespace lorvex::text
