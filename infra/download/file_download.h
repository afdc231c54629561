// Resumable download of one file of a model or engine package into a folder.
//
// A file on disk is absent, partial ("<name>.part" with "<name>.part.meta" holding the
// validator of the response that began it), or complete ("<name>", only ever produced by
// renaming a ".part" whose size and SHA-256 were checked). An interrupted download keeps its
// partial files and resumes from them with "range" and "if-range"; a server that no longer has
// the same file answers 200 (or 416) and the download starts over. Files are streamed to disk
// and hashed in 64 KiB blocks, so memory does not grow with the file.
//
// The caller must not run two downloads into the same folder at the same time.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string_view>

#include "infra/download/download_error.h"
#include "infra/download/download_progress.h"
#include "infra/download/download_request.h"
#include "infra/http/provider_agent.h"
#include "infra/onnx/model_manifest.h"

namespace lorvex::download {

// Progress is reported at most once per this many new bytes (and when the file is complete).
inline constexpr std::uint64_t kProgressStepBytes = 0x40000;

// Fetches `base` + "/" + `entry.name` into `folder` / `entry.name`.
std::expected<void, EngineError> download_model_file(
    const http::HttpAgent& agent, std::string_view base, const onnx::ManifestFile& entry,
    const std::filesystem::path& folder, const std::atomic<bool>& cancel,
    const ProgressCallback& progress, const DownloadTimeouts& timeouts = {});

// The same for a file whose address is given whole (a package archive): saved under
// `entry.name` in `folder`.
std::expected<void, EngineError> download_file_from_url(
    const http::HttpAgent& agent, const url::Url& url, const onnx::ManifestFile& entry,
    const std::filesystem::path& folder, const std::atomic<bool>& cancel,
    const ProgressCallback& progress, const DownloadTimeouts& timeouts = {});

}  // namespace lorvex::download
