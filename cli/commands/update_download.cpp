// Update package download: see update_download.h.
#include "cli/commands/update_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "cli/output/terminal.h"
#include "core/base/sha256.h"
#include "core/url/url.h"
#include "infra/common/ids.h"
#include "infra/common/unique_fd.h"
#include "infra/config/value_text.h"
#include "infra/http/http_client.h"
#include "infra/i18n/format.h"

namespace lorvex::cli::commands {
namespace {

namespace fs = std::filesystem;
// Fetches a package into a temporary file while hashing it, one GET at a time.
// download_update_package owns the file path and the redirect loop; fetch_once performs a single
// request and hands back either a digest or the next location. Each location is resolved against
// the current URL and checked before it is requested. Once the paths are chosen, every failure in
// the loop removes the file and its folder before the error is returned.
constexpr std::size_t kChunk = 65536;
constexpr int kMaxRedirects = 5;

UpdaterError io_error(const std::error_code& ec) {
  return UpdaterError{UpdaterErrorKind::Io, ec.message(), {}, {}};
}
UpdaterError too_large() { return UpdaterError{UpdaterErrorKind::TooLarge, {}, {}, {}}; }

// A write may take fewer bytes than offered, so the rest is offered again, and an interrupted call
// is repeated. On false, errno still holds the cause, which the caller reads at once.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The body of one GET, written to `file` through the digest; the location of a redirect
// instead when the reply is one.
struct Transfer {
  int status = 0;
  std::optional<std::string> location;
  // Filled only after a complete 2xx reply; empty when `location` is set.
  std::string digest;
};

std::expected<Transfer, UpdaterError> fetch_once(const std::string& target, const fs::path& file) {
  http::HttpRequest request;
  request.url = target;
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(600);
  request.headers = {{"User-Agent", "LorVEX-Desktop/" + std::string(kProgramVersion)}};
  Transfer transfer;
  // The callbacks can only return false to stop the transfer, so they leave the reason here.
  std::optional<UpdaterError> failure;
  common::UniqueFd out;
  base::Sha256 hasher;
  std::uint64_t expected = 0, received = 0;
  http::StreamCallbacks callbacks;
  callbacks.on_head = [&](const http::ResponseHead& head) {
    transfer.status = head.status;
    if (head.status >= 300 && head.status < 400) {
      // A 3xx reply without a Location header falls through to the range check below and ends as a
      // status error.
      transfer.location = head.header("Location");
      if (transfer.location) return false;
    }
    if (head.status < 200 || head.status > 299) return false;
    // Zero stands for an undeclared length: no percentage is shown, and the size limit is then
    // enforced on the received bytes alone.
    expected = head.content_length().value_or(0);
    if (expected > kUpdatePackageLimit) {
      failure = too_large();
      return false;
    }
    std::error_code ec;
    // The folder is made only once a 2xx reply of acceptable size has arrived, so a redirect
    // leaves nothing on disk.
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
      failure = io_error(ec);
      return false;
    }
    // Mode 0600 limits the file to its owner, and close-on-exec keeps the descriptor out of
    // programs started meanwhile.
    out.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      failure = io_error(std::error_code(errno, std::generic_category()));
      return false;
    }
    return true;
  };
  callbacks.on_body = [&](std::string_view piece) {
    while (!piece.empty()) {
      // A piece of 150000 bytes is handled as 65536, 65536 and 18928; substr shortens the last one
      // by itself.
      const std::string_view chunk = piece.substr(0, kChunk);
      piece.remove_prefix(chunk.size());
      // Tested before writing, so the file never grows past the limit, whatever length was
      // declared.
      if (received + chunk.size() > kUpdatePackageLimit) {
        failure = too_large();
        return false;
      }
      if (!write_all(out.get(), chunk)) {
        failure = io_error(std::error_code(errno, std::generic_category()));
        return false;
      }
      hasher.update(chunk);
      received += chunk.size();
      if (expected != 0) {
        // Whole percent, rounded down: 3000000 of 8000000 bytes shows 37.
        output::write_and_flush(
            "\r" + i18n::format_message("cli.update.download_progress",
                                        {{"percent", std::to_string(received * 100 / expected)}}));
      }
    }
    return true;
  };
  auto head = http::send_streaming(request, callbacks);
  // The callbacks' reason comes before the transport's result, so a full disk is reported as an Io
  // error and not as a network one.
  if (failure) return std::unexpected(*failure);
  if (!head) return std::unexpected(network_error(head.error().message));
  if (transfer.location) return transfer;
  if (transfer.status < 200 || transfer.status > 299) {
    return std::unexpected(
        UpdaterError{UpdaterErrorKind::Status, std::to_string(transfer.status), {}, {}});
  }
  transfer.digest = hasher.finalize_hex();
  return transfer;
}

// A location that parses as a full URL is used as it is. One starting with a slash takes scheme,
// host and port from the base, so a redirect on port 8443 stays on that port.
std::string resolve_location(const std::string& base, const std::string& location) {
  if (url::parse_url(location)) return location;
  auto parsed = url::parse_url(base);
  if (!parsed) return location;
  std::string origin = parsed->scheme + "://" + parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return location.starts_with('/') ? origin + location : origin + "/" + location;
}

}  // namespace

std::string package_kind(std::string_view text) {
  const auto cut = text.find_first_of("?#");
  const std::string_view path = text.substr(0, cut);
  for (std::string_view kind : {"zip", "tar.gz", "AppImage", "dmg", "exe"}) {
    // The strict size test guarantees a character before the ending, and that character must be a
    // dot: `a.zip` gives zip, while `myzip` gives pkg.
    if (path.size() > kind.size() && path.ends_with(kind) &&
        path[path.size() - kind.size() - 1] == '.') {
      return std::string(kind);
    }
  }
  return "pkg";
}

std::expected<fs::path, UpdaterError> download_update_package(std::string_view url_text,
                                                              std::string_view checksum) {
  // The digests are compared as text, so a checksum published in capitals is lowered first.
  const std::string expected = config::ascii_lower(checksum);
  if (expected.empty()) {
    return std::unexpected(UpdaterError{UpdaterErrorKind::ChecksumMissing, {}, {}, {}});
  }
  if (auto ok = check_download_url(url_text); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  const fs::path temp_root = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(io_error(ec));
  const fs::path folder = temp_root / ("lorvex-update-" + common::new_uuid_v4());
  const fs::path file = folder / ("update-" + common::new_uuid_v4() + "." + package_kind(url_text));
  // The file goes first because remove deletes a folder only when it is empty. Errors are ignored,
  // as the file may never have been created and the caller should get the original error.
  const auto discard = [&] {
    std::error_code ignored;
    fs::remove(file, ignored);
    fs::remove(folder, ignored);
  };
  std::string target(url_text);
  for (int redirects = 0;; ++redirects) {
    auto transfer = fetch_once(target, file);
    if (!transfer) {
      discard();
      return std::unexpected(transfer.error());
    }
    if (transfer->location) {
      const std::string next = resolve_location(target, *transfer->location);
      // The counter starts at 0, so five redirects are followed and a sixth is an error.
      if (redirects >= kMaxRedirects) {
        discard();
        return std::unexpected(network_error("too many redirects"));
      }
      // Each hop must pass the same URL rule as the first address.
      if (!check_download_url(next)) {
        discard();
        return std::unexpected(network_error("update redirect must use https"));
      }
      target = next;
      continue;
    }
    if (transfer->digest != expected) {
      discard();
      return std::unexpected(
          UpdaterError{UpdaterErrorKind::ChecksumMismatch, {}, expected, transfer->digest});
    }
    // From here the file and its folder belong to the caller; nothing here removes them after
    // success.
    return file;
  }
}

}  // namespace lorvex::cli::commands
