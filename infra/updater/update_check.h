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
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/url/url.h"
#include "infra/updater/update_download.h"
#include "infra/updater/update_info.h"

namespace lorvex::updater {

enum class UpdateErrorKind {
  Network,
  HttpStatus,
  InvalidReply,
  ChecksumMismatch,
  ChecksumMissing,
  TooLarge,
  Io,
  UnsupportedPackage,
  Install,
  Signature
};

// One failure of any update operation. The texts are the ones the command-line program prints.
struct UpdateError {
  UpdateErrorKind kind = UpdateErrorKind::Network;
  std::string detail;        // the underlying text (Network, InvalidReply, Io, ...)
  std::uint16_t status = 0;  // HttpStatus
  std::string expected;      // ChecksumMismatch
  std::string actual;        // ChecksumMismatch
  std::string text() const;
};

UpdateError network_error(std::string detail);

enum class UpdateDecision : std::uint8_t { up_to_date, available, force_required };

struct UpdateCheck {
  UpdateDecision decision = UpdateDecision::up_to_date;
  std::string current_version;       // as passed in
  std::optional<UpdateInfo> update;  // present when available or forced
};

// {"decision": "<name>", "currentVersion": ..., "update": <record> or null}.
std::string update_check_json(const UpdateCheck& check);

struct VersionParts {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionParts&) const = default;
};

// The two readings of a version text, after trimming and dropping leading 'v'/'V', split at
// '.' (three pieces at most, the third cut at its first '-'): major * 10000 + minor * 100 +
// patch from signed 32-bit pieces, wrapping on overflow ("1.-2.3" gives 9803); and the three
// pieces as unsigned numbers. An unreadable or absent piece counts 0.
std::int32_t version_code(std::string_view version);
VersionParts version_parts(std::string_view version);

// https, or http to localhost, a 127.x.x.x address or [::1] (the shared loopback rule).
bool is_secure_update_url(const url::Url& url);
// The URL rule of update requests: it must parse ("update URL is not a valid URL") and be
// secure ("update URL must use https"); both failures are Network errors.
std::expected<url::Url, UpdateError> validate_update_url(std::string_view text);

// One GET of "<origin>/common/app/version/latest?<query>" read as a release: nothing for a
// blank origin (no request), an empty reply ("", "{}", "null") or a release whose version name
// or download address is blank.
std::expected<std::optional<UpdateInfo>, UpdateError> fetch_update_info(std::string origin,
                                                                        std::string query,
                                                                        std::string version);
// The desktop client's release compared with the running version.
std::expected<UpdateCheck, UpdateError> check_desktop_update(std::string origin,
                                                             std::string current_version);
// The phone app's release for one phone platform, without any comparison.
std::expected<std::optional<UpdateInfo>, UpdateError> check_app_update(std::string origin,
                                                                       std::string version,
                                                                       std::int8_t platform);

// Runs a blocking update job on a thread of its own named "lorvex-updater" and waits for it. A
// job that ends by an exception is "updater worker thread panicked"; a thread that cannot start
// is an Io error.
template <class T>
std::expected<T, UpdateError> run_on_updater_thread(
    std::function<std::expected<T, UpdateError>()> job);

// The redirect rule of package downloads: `visited` are the URLs so far (the one redirecting
// last). Nothing: follow; otherwise the reason to stop ("too many redirects" from the fifth on,
// "update redirect must use https").
std::optional<std::string> update_redirect_policy(std::span<const std::string> visited,
                                                  const url::Url& target);

// The User-Agent of every update request: "LorVEX-Desktop/<current version>".
std::string update_user_agent(std::string_view current_version);

// The release's SHA-256 text trimmed of white space; empty when it has none (such a release is
// never downloaded).
std::string release_checksum(const UpdateInfo& info);

// Downloads and verifies the package at `url` against `checksum` (refused when blank, before any
// request) through `download_update_package`, after the URL rule above; `on_percent` hears the
// progress (bytes so far, the declared length and the percentage) while the server declared
// the length. The verified package's path.
std::expected<std::filesystem::path, UpdateError> download_update(
    std::string_view url, std::string_view checksum, std::string_view current_version,
    const std::function<void(const DownloadProgress&)>& on_progress = {});

void name_updater_thread();

template <class T>
std::expected<T, UpdateError> run_on_updater_thread(
    std::function<std::expected<T, UpdateError>()> job) {
  std::optional<std::expected<T, UpdateError>> result;
  try {
    std::thread worker([&] {
      name_updater_thread();
      try {
        result = job();
      } catch (...) {
        result.reset();
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    UpdateError error{UpdateErrorKind::Io};
    error.detail = e.what();
    return std::unexpected(std::move(error));
  }
  if (!result) return std::unexpected(network_error("updater worker thread panicked"));
  return std::move(*result);
}

}  // namespace lorvex::updater
