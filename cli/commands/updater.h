// The updater's side of the update command: asking the maker's update service for the newest
// release, the URL rules every update request follows, fetching the package through the service
// library's update download, and the error texts of the updater.
//
// Every request starts at an https URL; plain http is accepted only for a loopback host (a local
// test or mirror service), never for a remote one. Redirects of the package download follow the
// service library's rules (a bounded number of hops, never from https down to http). The check
// runs on a worker thread named "lorvex-updater" and its caller waits for it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::cli::commands {

// The program's version text, set by the build from the project version.
inline constexpr std::string_view kProgramVersion = LORVEX_VERSION;

enum class UpdaterErrorKind {
  Network,
  Status,
  Parse,
  ChecksumMismatch,
  ChecksumMissing,
  TooLarge,
  Io,
  UnsupportedFormat,
  NotWritable,
  Extract,
  Signature
};

struct UpdaterError {
  UpdaterErrorKind kind = UpdaterErrorKind::Network;
  std::string detail;    // the underlying text, the status number or the reason
  std::string expected;  // ChecksumMismatch
  std::string actual;    // ChecksumMismatch
  std::string text() const;
};

UpdaterError network_error(std::string detail);

struct UpdateInfo {
  std::string version;
  std::string release_notes;
  std::string download_url;
  std::optional<std::string> sha256;
  std::int32_t version_code = 0;
  bool is_force = false;
};

enum class UpdateStatus { UpToDate, Available, Required };

struct UpdateCheck {
  UpdateStatus status = UpdateStatus::UpToDate;
  std::optional<UpdateInfo> info;
};

// The URL rule of update requests: it must parse ("update URL is not a valid URL") and use
// https, or http with a loopback host ("update URL must use https").
std::expected<void, UpdaterError> check_download_url(std::string_view url);

// major * 10000 + minor * 100 + patch of a version text ("v1.2.3-beta" gives 10203).
std::int64_t version_code_of(std::string_view version);
// Whether the release is newer than `current`.
bool release_is_newer(const UpdateInfo& info, std::string_view current);

// Parses the service's reply body: nothing for an empty body, "{}" or "null".
std::expected<std::optional<UpdateInfo>, UpdaterError> parse_update_reply(std::string_view body);

// Downloads and verifies the package at `url` against `checksum` (refused when blank, before any
// request) through `updater::download_update_package`, after the URL rule above;
// `on_percent` hears the progress while the server declared the length. The verified package's
// path.
std::expected<std::filesystem::path, UpdaterError> download_update(
    std::string_view url, std::string_view checksum,
    const std::function<void(std::uint64_t percent)>& on_percent = {});

// Asks the service at `origin` on a "lorvex-updater" thread and waits for it.
std::expected<UpdateCheck, UpdaterError> check_for_update(std::string_view origin);

}  // namespace lorvex::cli::commands
