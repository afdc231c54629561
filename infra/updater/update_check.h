// The update check and the rules every update request follows, for both programs: asking the
// maker's update service for the newest release of this platform's package, reading its reply,
// deciding whether the release is newer than the running version, fetching the package through
// the update download (update_download.h), and the error texts of the updater.
//
// Every request starts at an https URL; plain http is accepted only for a loopback host (a local
// test or mirror service), never for a remote one. Redirects of the package download follow the
// update download's rules (a bounded number of hops, never from https down to http). The check
// runs on a worker thread named "lorvex-updater" and its caller waits for it. The running
// program's version is always the caller's: it names it in the User-Agent and compares against
// it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::updater {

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

// The question for the newest release of this platform's package (the desktop client on 64-bit
// x86): the origin trimmed of white space and trailing '/', then the service's latest-version
// path. Empty when the trimmed origin is.
std::string latest_release_url(std::string_view origin);

// The User-Agent of every update request: "LorVEX-Desktop/<current version>".
std::string update_user_agent(std::string_view current_version);

// What a release read from the service means for the running version: up to date without a
// release or with one that is not newer; otherwise required when the service forces it, else
// available, with the release.
UpdateCheck classify_release(std::optional<UpdateInfo> release, std::string_view current_version);

// Asks the service at `origin` on a "lorvex-updater" thread and waits for it. A blank origin is
// up to date without a request.
std::expected<UpdateCheck, UpdaterError> check_for_update(std::string_view origin,
                                                          std::string_view current_version);

// The release's SHA-256 text trimmed of white space; empty when it has none (such a release is
// never downloaded).
std::string release_checksum(const UpdateInfo& info);

// Downloads and verifies the package at `url` against `checksum` (refused when blank, before any
// request) through `download_update_package`, after the URL rule above; `on_percent` hears the
// progress while the server declared the length. The verified package's path.
std::expected<std::filesystem::path, UpdaterError> download_update(
    std::string_view url, std::string_view checksum, std::string_view current_version,
    const std::function<void(std::uint64_t percent)>& on_percent = {});

// The install step of this platform. The desktop builds replace their executables through a
// signed-installer hand-over that has no counterpart here, so a verified package is left in its
// temporary folder and the step reports its kind (`package_extension`) as unsupported. Nothing
// downloaded is ever run.
std::expected<void, UpdaterError> install_update_package(const std::filesystem::path& package);

}  // namespace lorvex::updater
