// Trust in a local model folder without hashing hundreds of megabytes on every start: the folder
// is checked against the catalogue's manifest digest for one weight precision, and the `.verified`
// stamp records the size and modification time of every file that hashed correctly, so that
// unchanged files are trusted later without hashing. A freshly loaded embedding model must also
// pass the canary (a few query and passage pairs that it must embed sensibly) before it is used;
// `canary.json` remembers the last model version that passed.
//
// Also the calling order of a model download, which ends by writing the stamp.
//
// Invariants: a changed or foreign manifest reads as absent (a model to download), never as
// damage; a file found damaged deletes the stamp; a symbolic link or directory in place of a
// needed file never counts as intact; neither file is locked - a race costs time, never a wrong
// verdict (a stale or unreadable stamp only makes the next check hash again).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/catalog/model_registry.h"
#include "infra/download/download_progress.h"
#include "infra/download/verified_stamp.h"
#include "infra/embedding/engine.h"
#include "infra/http/provider_agent.h"
#include "infra/onnx/local_model.h"
#include "infra/onnx/model_manifest.h"

namespace lorvex::embedding {

inline constexpr std::string_view kRagModelCanaryFailed = "RAG_MODEL_CANARY_FAILED";
inline constexpr std::string_view kVerifiedStampName = ".verified";
inline constexpr std::string_view kCanaryCacheName = "canary.json";

enum class ModelStateKind : std::uint8_t { absent, downloading, verifying, ready, error };

struct ModelState {
  ModelStateKind kind = ModelStateKind::absent;
  std::optional<EngineError> error;  // with `error` only

  bool operator==(const ModelState&) const = default;
};

using download::parse_verified_stamp;
using download::serialize_verified_stamp;
using download::VerifiedFileStamp;
using download::VerifiedStamp;

// The entries a folder needs for `precision`, in manifest order: every file that is not one of
// the model's three weight files, plus that precision's weight file.
std::vector<onnx::ManifestFile> files_for_precision(const onnx::Manifest& manifest,
                                                    onnx::WeightVariant precision);
// The wanted precision when its weight file is listed, else the first of fp32, fp16, int8 listed.
std::optional<onnx::WeightVariant> choose_precision(const onnx::Manifest& manifest,
                                                    onnx::WeightVariant wanted);

// absent, ready, or error (RAG_MODEL_INTEGRITY_FAILURE). May write or delete `.verified`.
ModelState verify_model_files(const std::filesystem::path& folder,
                              std::string_view expected_manifest_sha256,
                              onnx::WeightVariant wanted);

// Writes `.verified` (through `.verified.tmp`) for the needed entries, keeping earlier entries of
// the same manifest whose files are unchanged. Every failure is ignored.
void write_model_stamp(const std::filesystem::path& folder, std::string_view manifest_sha256,
                       std::span<const onnx::ManifestFile> needed);

// space id | manifest digest | "v1".
std::string canary_cache_key(std::string_view space_id, std::string_view manifest_sha256);

// The fixed pairs of the canary; `english` selects the English list.
struct CanaryTriple {
  std::string_view query;
  std::string_view related;
  std::string_view unrelated;
};
std::span<const CanaryTriple> canary_triples(bool english);

// Runs the canary on the engine (the English list when its model id is the catalogue's English
// embedding model `english_model_id`): unit vectors of the right length, the related passage at
// least 0.08 closer than the unrelated one, and a deterministic query vector.
std::expected<void, EngineError> run_canary_queries(
    EmbeddingEngine& engine, const std::expected<std::string, EngineError>& english_model_id);
// The same with the English model id from the current catalogue.
std::expected<void, EngineError> run_canary_queries(EmbeddingEngine& engine);

// The canary, skipped when "canary.json" in the app home's "cache" folder holds `key`; a pass is
// recorded there (failures to record are ignored). Without an app home it always runs.
std::expected<void, EngineError> check_model_canary(EmbeddingEngine& engine, std::string_view key);
std::expected<void, EngineError> check_model_canary(
    EmbeddingEngine& engine, std::string_view key,
    const std::expected<std::string, EngineError>& english_model_id);

// The agent of a download base address: the base must parse as a URL
// (RAG_MODEL_INTEGRITY_FAILURE); agent errors are mapped as downloads map them.
std::expected<http::SharedHttpAgent, EngineError> model_download_agent(std::string_view base_url);

// A whole model download into `folder`: nothing when the folder already verifies; otherwise the
// manifest (checked against the catalogue digest, model id, revision and dimensions, then written
// atomically), every file of the chosen precision that does not already match (JSON files in
// memory, others resumable), and last the stamp. Files completed before a failure stay.
std::expected<void, EngineError> download_model(const http::HttpAgent& agent,
                                                const catalog::ModelSpec& spec,
                                                const std::filesystem::path& folder,
                                                onnx::WeightVariant wanted,
                                                const std::atomic<bool>& cancel,
                                                const download::ProgressCallback& progress);

}  // namespace lorvex::embedding
