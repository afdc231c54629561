// Update package download: see update_download.h.
#include "infra/updater/update_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/sha256.h"
#include "core/url/url.h"
#include "infra/common/file_io.h"
#include "infra/common/ids.h"
#include "infra/common/unique_fd.h"
#include "infra/http/http_client.h"
#include "infra/updater/update_check.h"

namespace lorvex::updater {
namespace {

namespace fs = std::filesystem;

// Fetches an update package over HTTP into a staging file and returns its path once the digest
// matches. The digest text and the address are checked first; then a loop makes one request per
// hop, and a redirect replaces the target and starts the next round. The head callback decides
// whether a file is opened, and the body callback writes, hashes and counts. Both leave their
// findings in locals of the round, which the code after the transfer reads in a fixed order. The
// file is opened for a 2xx answer, so a redirect leaves nothing on disk.
DownloadError failure(DownloadError::Kind kind, std::string detail = {}) {
  return DownloadError{kind, std::move(detail), {}};
}

// Works by ASCII arithmetic, independent of the locale, so bytes other than A to Z stay unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The absolute address a redirect names, relative to the address that answered.
std::optional<std::string> resolve_location(const url::Url& base, const std::string& location) {
  // An absolute address is taken as it stands. A bare path such as "/b.zip" does not parse alone,
  // so scheme, host and any explicit port of the answering server go in front; without the port, a
  // server on 8443 would be asked at the scheme's default port.
  if (auto absolute = url::parse_url(location)) return absolute->serialize();
  std::string origin = base.scheme + "://" + base.host;
  if (base.port) origin += ":" + std::to_string(*base.port);
  auto joined =
      url::parse_url(location.starts_with('/') ? origin + location : origin + "/" + location);
  if (!joined) return std::nullopt;
  return joined->serialize();
}

}  // namespace

std::string describe(const DownloadError& e) {
  switch (e.kind) {
    case DownloadError::Kind::invalid_address:
      return "update URL is not a valid URL";
    case DownloadError::Kind::request_failed:
      return "update download failed: " + e.detail;
    case DownloadError::Kind::status:
      return "update download answered HTTP " + e.detail;
    case DownloadError::Kind::too_large:
      return "update package exceeds " + std::to_string(kUpdatePackageLimit) + " bytes";
    case DownloadError::Kind::file_system:
      return "update package could not be stored: " + e.detail;
    case DownloadError::Kind::digest_mismatch:
      return "update package digest mismatch: expected " + e.detail + ", got " + e.actual;
    case DownloadError::Kind::digest_missing:
      return "update package has no expected digest";
  }
  return e.detail;
}

std::string package_extension(std::string_view text) {
  const std::string_view path = text.substr(0, text.find_first_of("?#"));
  const std::string_view segment =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  for (std::string_view ext : {"zip", "tar.gz", "AppImage", "dmg", "exe"}) {
    // The size test comes first because it keeps the index from wrapping: the segment "zip" is no
    // longer than the ending and yields "pkg", while "a.zip" has its dot at 5 - 3 - 1 = 1.
    if (segment.size() > ext.size() && segment.ends_with(ext) &&
        segment[segment.size() - ext.size() - 1] == '.') {
      return std::string(ext);
    }
  }
  return "pkg";
}

std::expected<fs::path, DownloadError> download_update_package(std::string_view url_text,
                                                               std::string_view expected_sha256,
                                                               const DownloadOptions& options) {
  const std::string expected = lower(expected_sha256);
  if (expected.find_first_not_of(" \t\r\n") == std::string::npos) {
    return std::unexpected(failure(DownloadError::Kind::digest_missing));
  }
  auto parsed = url::parse_url(url_text);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) {
    return std::unexpected(failure(DownloadError::Kind::invalid_address));
  }
  std::error_code ec;
  fs::path staging = options.staging_dir.value_or(fs::path());
  if (!options.staging_dir) {
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(failure(DownloadError::Kind::file_system, ec.message()));
    staging = temp / "lorvex-update";
  }
  // Named once, before the loop, from the address the caller gave and not from where redirects
  // lead: "/latest" yields a .pkg file even when the last hop ends in .zip.
  const fs::path file =
      staging / ("update-" + common::new_uuid_v4() + "." + package_extension(url_text));

  std::string target = parsed->serialize();
  url::Url current = *parsed;
  std::vector<std::string> visited{target};
  for (;;) {
    http::HttpRequest request;
    request.url = target;
    request.connect_timeout = std::chrono::seconds(10);
    request.total_timeout = std::chrono::seconds(600);
    if (!options.user_agent.empty()) request.headers = {{"User-Agent", options.user_agent}};
    std::optional<DownloadError> failed;
    std::optional<std::string> location;
    int status = 0;
    std::uint64_t total = 0, received = 0;
    common::UniqueFd out;
    base::Sha256 hasher;
    http::StreamCallbacks callbacks;
    callbacks.on_head = [&](const http::ResponseHead& head) {
      status = head.status;
      // A 3xx with a Location stops the transfer without setting failed; one without it falls to
      // the range test below and ends as a status error.
      if (head.status >= 300 && head.status < 400) {
        location = head.header("Location");
        if (location) return false;
      }
      if (head.status < 200 || head.status > 299) return false;
      // An absent length becomes 0, which from here on means unknown: no progress is reported, and
      // the running count in on_body alone enforces the limit.
      total = head.content_length().value_or(0);
      if (total > options.size_limit) {
        failed = failure(DownloadError::Kind::too_large);
        return false;
      }
      std::error_code dir_error;
      fs::create_directories(staging, dir_error);
      if (dir_error) {
        failed = failure(DownloadError::Kind::file_system, dir_error.message());
        return false;
      }
      // O_EXCL makes open fail when the name already exists, so out is valid just when this call
      // created the file. The discard step relies on that to leave a file it did not create alone.
      out.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!out) {
        failed = failure(DownloadError::Kind::file_system, std::system_category().message(errno));
        return false;
      }
      return true;
    };
    callbacks.on_body = [&](std::string_view piece) {
      while (!piece.empty()) {
        const std::string_view block = piece.substr(0, kUpdateBlock);
        piece.remove_prefix(block.size());
        // Tested before the write, so the file does not grow past the limit when the declared
        // length was missing.
        if (received + block.size() > options.size_limit) {
          failed = failure(DownloadError::Kind::too_large);
          return false;
        }
        if (auto w = common::write_all(out.get(), block); !w) {
          failed = failure(DownloadError::Kind::file_system, w.error().message());
          return false;
        }
        hasher.update(block);
        received += block.size();
        if (total != 0 && options.on_progress) {
          // Integer division rounds down: 65,536 of 200,000 bytes is 6,553,600 / 200,000 = 32
          // percent.
          options.on_progress(DownloadProgress{received, total, received * 100 / total});
        }
      }
      return true;
    };
    auto head = http::send_streaming(request, callbacks);
    const bool wrote = out.valid();
    const auto discard = [&] {
      if (wrote) fs::remove(file, ec);
    };
    // A callback's own reason is read before the client's result, so a refusal for size or storage
    // is reported as that and not as a failed request.
    if (failed) {
      discard();
      return std::unexpected(*failed);
    }
    if (!head) {
      discard();
      return std::unexpected(failure(DownloadError::Kind::request_failed, head.error().message));
    }
    if (location) {
      auto next = resolve_location(current, *location);
      auto next_url = next ? url::parse_url(*next) : std::nullopt;
      if (!next_url) {
        return std::unexpected(failure(DownloadError::Kind::request_failed,
                                       "refused redirect to " + location->substr(0, 200)));
      }
      // The policy must agree before the next request goes out; the address joins the visited list
      // afterwards, so the policy compares it with earlier hops.
      if (auto stop = update_redirect_policy(visited, *next_url)) {
        return std::unexpected(failure(DownloadError::Kind::request_failed, *stop));
      }
      target = *next;
      visited.push_back(target);
      current = *next_url;
      continue;
    }
    if (status < 200 || status > 299) {
      return std::unexpected(failure(DownloadError::Kind::status, std::to_string(status)));
    }
    const std::string actual = hasher.finalize_hex();
    if (actual != expected) {
      discard();
      return std::unexpected(DownloadError{DownloadError::Kind::digest_mismatch, expected, actual});
    }
    return file;
  }
}

}  // namespace lorvex::updater
