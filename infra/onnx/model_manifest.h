// The model manifest (`manifest.json` of a local embedding or rerank model folder): which model
// it is, how its vectors are pooled, how long an input may be, and the size and SHA-256 of every
// file of the folder. Parsing checks every rule; any breach is RAG_MODEL_INTEGRITY_FAILURE.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "infra/catalog/engine_error.h"

namespace lorvex::onnx {

using catalog::EngineError;

struct ManifestFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

struct Manifest {
  std::uint32_t schema = 1;
  std::string model_id;
  std::string revision;
  std::uint64_t dimensions = 0;
  std::string pooling;       // "cls" or "mean" (embedding), "none" (rerank)
  std::string query_prefix;  // may be empty
  std::string task;          // empty (embedding) or "rerank"
  std::uint64_t max_seq = 0;
  std::vector<ManifestFile> files;
};

// The largest manifest.json that is read.
inline constexpr std::uint64_t kManifestMaxBytes = 1048576;

// 1 to 128 bytes, not "." or "..", no "/", "\" or ":".
bool is_safe_file_name(std::string_view name);

std::expected<Manifest, EngineError> parse_model_manifest(std::string_view bytes);

// Reads `<folder>/manifest.json` (refusing one over 1 MiB) and parses it.
std::expected<Manifest, EngineError> read_model_manifest(const std::filesystem::path& folder);

}  // namespace lorvex::onnx
