// Downloading an update package: the package is streamed in blocks of at most 64 KiB into a new
// file "update-<uuid>.<extension>" of the staging folder ("lorvex-update" in the temporary
// folder) while its SHA-256 digest is computed, refused above 1 GiB (declared or received), and
// handed back only when the digest equals the expected one (compared in lower case). A blank
// expected digest is refused before any request, since no package could pass the check. A file
// of a failed download is deleted; nothing is ever run from here.
//
// The request: GET with a 10 s connect time-out and a 600 s whole-request limit; redirects are
// followed by the updater's redirect rule (at most four, each to https or to this machine).
// Progress is reported after every block when the server declared the length.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::updater {

inline constexpr std::uint64_t kUpdatePackageLimit = 1'073'741'824;
inline constexpr std::size_t kUpdateBlock = 65'536;

struct DownloadError {
  enum class Kind : unsigned char {
    invalid_address,  // "update URL is not a valid URL"
    request_failed,   // the HTTP client's text
    status,           // the HTTP status outside 200..299
    too_large,        // declared or received above the limit
    file_system,      // the staging folder or file could not be made or written
    digest_mismatch,  // expected and computed digests differ
    digest_missing,   // no expected digest was given
  };
  Kind kind = Kind::request_failed;
  std::string detail;  // the text, the status number, or the expected digest
  std::string actual;  // digest_mismatch: the computed digest
};

// An English description of the failure.
std::string describe(const DownloadError& error);

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint64_t percent = 0;  // downloaded * 100 / total, rounded down
};

struct DownloadOptions {
  std::uint64_t size_limit = kUpdatePackageLimit;
  std::optional<std::filesystem::path> staging_dir;  // none: <temp>/lorvex-update
  std::function<void(const DownloadProgress&)> on_progress;
  std::string user_agent;  // the User-Agent header; none when empty
};

// "zip", "tar.gz", "AppImage", "dmg" or "exe" by how the last path segment ends (query and
// fragment cut off), else "pkg".
std::string package_extension(std::string_view url);

std::expected<std::filesystem::path, DownloadError> download_update_package(
    std::string_view url, std::string_view expected_sha256, const DownloadOptions& options = {});

}  // namespace lorvex::updater
