// Small files fetched into memory: manifests (at most 1 MiB) and the JSON files of a model (at
// most their declared size). Only status 200 is accepted. A body never grows past its cap in
// memory; a gzip-compressed body (magic bytes 1F 8B) is inflated under the same cap.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/url/url.h"
#include "infra/download/download_error.h"
#include "infra/download/download_request.h"
#include "infra/http/provider_agent.h"
#include "infra/onnx/model_manifest.h"

namespace lorvex::download {

inline constexpr std::uint64_t kManifestCapBytes = 1048576;

// Appends `chunk` to `body` while the total stays at or below `cap`; false (nothing appended)
// once it would pass the cap.
bool collect_body_capped(std::string& body, std::string_view chunk, std::uint64_t cap);

struct GunzipFailure {
  bool exceeded = false;  // the content passed the cap (else the stream is damaged)
  std::string message;    // the decoder's description
};

// Inflates a gzip stream (RFC 1952) through a 32 KiB buffer, keeping at most `cap` bytes.
std::expected<std::string, GunzipFailure> gunzip_limited(std::string_view gz, std::uint64_t cap);

// The same with both failures as RAG_MODEL_INTEGRITY_FAILURE.
std::expected<std::string, EngineError> gunzip_capped(std::string_view gz, std::uint64_t cap);

// The body of `url` (status 200 only), at most `cap` bytes before and after inflating.
std::expected<std::string, EngineError> fetch_small_file(const http::HttpAgent& agent,
                                                         const url::Url& url, std::uint64_t cap,
                                                         const std::atomic<bool>& cancel,
                                                         const DownloadTimeouts& timeouts = {});

// One JSON file of a model: fetched into memory with the declared size as cap, required to have
// exactly that size and the declared SHA-256, then written into the folder atomically.
std::expected<void, EngineError> download_json_model_file(const http::HttpAgent& agent,
                                                          std::string_view base,
                                                          const std::filesystem::path& folder,
                                                          const onnx::ManifestFile& entry,
                                                          const std::atomic<bool>& cancel,
                                                          const DownloadTimeouts& timeouts = {});

}  // namespace lorvex::download
