// Model pack download: the manifest first (its SHA-256 must equal the digest the caller trusts),
// then every listed file, each checked by size and SHA-256 before it takes its final name, and
// last the `.verified` stamp. Large files stream to a part file ("<name>" with its extension
// replaced by "part") and resume with an open HTTP range where an interrupted attempt stopped;
// files already present and correct are not fetched again.
//
// Invariants: nothing on disk is removed on failure except a part file whose digest was wrong;
// the old `manifest.json` is replaced only by one that passed its digest check and parsed, and
// before any file is fetched (so a status check during the download sees `absent`); large files
// never sit in memory. Everything runs on the calling thread, progress callbacks included; the
// cancel flag is read before each small fetch, before each file and while streaming. Two
// downloads into one folder at once are the caller's fault.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/url/url.h"
#include "infra/http/provider_agent.h"
#include "infra/model_pack/pack_manifest.h"

namespace lorvex::model_pack {

inline constexpr std::uint64_t kPackManifestLimit = 1048576;
// A progress report each time more than this many bytes arrived since the last one.
inline constexpr std::uint64_t kPackProgressStep = 262143;

enum class DownloadPhase : std::uint8_t { download, verify, ready, error };

struct ModelDownloadProgress {
  std::string file;  // empty in the final report
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<std::string> code;  // never set here
  DownloadPhase phase = DownloadPhase::download;
  bool operator==(const ModelDownloadProgress&) const = default;
};

using PackProgressCallback = std::function<void(const ModelDownloadProgress&)>;

// Builds the HTTP agent for the parsed base URL, or the refusal's text.
using PackAgentFactory =
    std::function<std::expected<http::SharedHttpAgent, std::string>(const url::Url& base)>;

// The provider URL policy's agent (public HTTPS; see provider_agent.h).
std::expected<http::SharedHttpAgent, std::string> policy_pack_agent(const url::Url& base);

struct PackDownloadOptions {
  PackAgentFactory agent_for = policy_pack_agent;
  std::chrono::milliseconds idle_timeout{60000};  // longest silence of a large-file transfer
};

std::expected<void, ModelPackError> download_model_pack(const std::filesystem::path& folder,
                                                        std::string_view base_url,
                                                        std::string_view expected,
                                                        const PackProgressCallback& progress,
                                                        const std::atomic<bool>& cancel,
                                                        const PackDownloadOptions& options = {});

// Deletes the folder with everything in it; a folder that does not exist is success.
std::expected<void, ModelPackError> remove_model_dir(const std::filesystem::path& folder);

// The body of `url` (status 2xx), at most `limit` bytes before and after gzip decoding.
std::expected<std::string, ModelPackError> fetch_small_file(const http::HttpAgent& agent,
                                                            const std::string& url,
                                                            std::uint64_t limit,
                                                            const std::atomic<bool>& cancel);

struct ResumableFile {
  std::string url;
  std::filesystem::path destination;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t done_before = 0;  // bytes of earlier files, for progress
  std::uint64_t total = 0;
};

std::expected<void, ModelPackError> download_file_resumable(
    const http::HttpAgent& agent, const ResumableFile& file, const PackProgressCallback& progress,
    const std::atomic<bool>& cancel,
    std::chrono::milliseconds idle_timeout = std::chrono::milliseconds(60000));

// The partial-download file of a destination: its extension replaced by "part" (".part"
// appended without one).
std::filesystem::path part_path_for(const std::filesystem::path& destination);

}  // namespace lorvex::model_pack
