// The update check and the updater's rules: see update_check.h.
#include "infra/updater/update_check.h"

#include <pthread.h>

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/base/utf8.h"
#include "core/provider/url_policy.h"
#include "core/url/url.h"
#include "infra/config/value_text.h"
#include "infra/http/http_client.h"
#include "infra/updater/update_download.h"

namespace lorvex::updater {

// Asks an update service for its newest release, decides whether that release beats the running
// version, and downloads a chosen package. check_desktop_update and check_app_update both go
// through fetch_update_info, which tests the origin, sends one request and keeps "no release"
// apart from a failed check; the desktop path then compares versions. A caller that wants the
// package passes an address and a checksum to download_update, which turns the downloader's errors
// into UpdateError. Failures travel as values in std::expected, and text() turns one into its
// message when somebody needs to read it.
std::string UpdateError::text() const {
  switch (kind) {
    case UpdateErrorKind::Network:
      return "network request failed: " + detail;
    case UpdateErrorKind::HttpStatus:
      return "server returned invalid status: " + std::to_string(status);
    case UpdateErrorKind::InvalidReply:
      return "failed to parse update payload: " + detail;
    case UpdateErrorKind::ChecksumMismatch:
      return "sha256 checksum mismatch: expected " + expected + ", got " + actual;
    case UpdateErrorKind::ChecksumMissing:
      return "update package has no sha256 checksum; refusing to install it";
    case UpdateErrorKind::TooLarge:
      return "update package exceeds the " + std::to_string(kUpdatePackageLimit) +
             "-byte size limit";
    case UpdateErrorKind::Io:
      return "io error: " + detail;
    case UpdateErrorKind::UnsupportedPackage:
      return "unsupported package format: " + detail;
    case UpdateErrorKind::Install:
      return "failed to install update package: " + detail;
    case UpdateErrorKind::Signature:
      return "update binary is not signed by the publisher of this installation: " + detail;
  }
  // Reached just for a value outside the enumerators. With no default case, the compiler can warn
  // when a new kind is added without a text.
  return detail;
}

UpdateError network_error(std::string detail) {
  UpdateError e{UpdateErrorKind::Network};
  e.detail = std::move(detail);
  return e;
}

bool is_secure_update_url(const url::Url& url) {
  if (url.scheme == "https") return true;
  return url.scheme == "http" && url.has_host() && provider::is_loopback_host_name(url.host);
}

std::expected<url::Url, UpdateError> validate_update_url(std::string_view text) {
  auto parsed = url::parse_url(text);
  // The host is tested here because is_secure_update_url accepts an https URL without looking at
  // its host.
  if (!parsed || !parsed->has_host())
    return std::unexpected(network_error("update URL is not a valid URL"));
  if (!is_secure_update_url(*parsed))
    return std::unexpected(network_error("update URL must use https"));
  return std::move(*parsed);
}

std::optional<std::string> update_redirect_policy(std::span<const std::string> visited,
                                                  const url::Url& target) {
  // The starting address is in visited too, so five entries mean four redirects were already
  // followed and this would be the fifth. The count comes first, so a long chain stops even when
  // its next address is secure.
  if (visited.size() >= 5) return std::string("too many redirects");
  if (is_secure_update_url(target)) return std::nullopt;
  return std::string("update redirect must use https");
}

// Linux allows 15 characters plus the terminating null in a thread name, and this one has 14; a
// longer name would be refused.
void name_updater_thread() { pthread_setname_np(pthread_self(), "lorvex-updater"); }

std::string update_check_json(const UpdateCheck& check) {
  // Indexed by the numeric value of UpdateDecision, so the order must match the enumerators:
  // force_required is 2 and picks the third name.
  static constexpr const char* kNames[] = {"up_to_date", "available", "force_required"};
  nlohmann::ordered_json out;
  out["decision"] = kNames[static_cast<int>(check.decision)];
  out["currentVersion"] = check.current_version;
  // The record's text is parsed back so that it nests as an object; assigning the text itself
  // would give a quoted string. A default-constructed json value prints as null.
  out["update"] = check.update ? nlohmann::ordered_json::parse(update_info_json(*check.update))
                               : nlohmann::ordered_json();
  return out.dump();
}

namespace {

// Three pieces split at '.', after trimming and dropping leading 'v'/'V'; the third is cut at
// its first '-'. Missing pieces are empty.
std::array<std::string_view, 3> version_pieces(std::string_view version) {
  // The pieces returned are views into the caller's text and must not outlive it.
  std::string_view v = config::trim_unicode_whitespace(version);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  std::array<std::string_view, 3> parts{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = v.find('.', start);
    // With no further dot the piece runs to the end of the text and the loop stops, which leaves
    // the later pieces empty.
    parts[i] = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The cut comes after the split, so "1.2.3-beta.1" first yields "3-beta" and then "3". Dashes in
  // the first two pieces stay, which is how "1.-2.3" keeps its minus sign.
  if (auto dash = parts[2].find('-'); dash != std::string_view::npos)
    parts[2] = parts[2].substr(0, dash);
  return parts;
}

// A signed 32-bit decimal with an optional sign; anything else, or out of range, is 0.
std::int32_t signed_piece(std::string_view s) {
  // std::from_chars reads a leading minus for signed types but no plus, so the plus is removed by
  // hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end test rejects a piece that was read in part: "3+7" parses as 3 but stops at the plus,
  // so it counts 0.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || s.starts_with('+')) return 0;
  return value;
}

// An unsigned 32-bit decimal with an optional '+'; anything else, or out of range, is 0.
std::uint32_t unsigned_piece(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // For an unsigned type std::from_chars takes no minus, so "-2" gives 0 here where signed_piece
  // gives -2.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || s.starts_with('+') ||
      s.starts_with('-')) {
    return 0;
  }
  return value;
}

// The origin trimmed of white space and of trailing '/'.
std::string_view service_base(std::string_view origin) {
  // White space goes first and the slashes after it, so " / " becomes empty and counts as no
  // origin.
  std::string_view base = config::trim_unicode_whitespace(origin);
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t n) {
  // A character is one byte plus the continuation bytes (10xxxxxx) that follow it, so the cut
  // falls between characters and leaves no half of one at the end of the excerpt.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

std::int32_t version_code(std::string_view version) {
  const auto p = version_pieces(version);
  // Signed 32-bit arithmetic that wraps on overflow, done in unsigned to stay defined.
  const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  // A piece of 100 or more spills into the next weight: "1.0.100" and "1.1.0" both give 10100.
  // check_desktop_update settles such ties with version_parts, which keeps the pieces apart.
  return static_cast<std::int32_t>(u(signed_piece(p[0])) * 10000u + u(signed_piece(p[1])) * 100u +
                                   u(signed_piece(p[2])));
}

VersionParts version_parts(std::string_view version) {
  const auto p = version_pieces(version);
  return VersionParts{unsigned_piece(p[0]), unsigned_piece(p[1]), unsigned_piece(p[2])};
}

std::expected<std::optional<UpdateInfo>, UpdateError> fetch_update_info(std::string origin,
                                                                        std::string query,
                                                                        std::string version) {
  // A view into origin, which is a by-value parameter and must stay unchanged while base is in
  // use.
  const std::string_view base = service_base(origin);
  // Has to come before validate_update_url, which would report an empty origin as an invalid URL.
  if (base.empty()) return std::optional<UpdateInfo>();
  if (auto ok = validate_update_url(base); !ok) return std::unexpected(std::move(ok.error()));
  http::HttpRequest request;
  request.url = std::string(base) + "/common/app/version/latest?" + query;
  request.headers = {{"User-Agent", update_user_agent(version)}};
  request.connect_timeout = std::chrono::seconds(5);
  request.head_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(20);
  auto response = http::send(request, 4 * 1024 * 1024);
  if (!response) return std::unexpected(network_error(response.error().message));
  // A 204 without a body passes and is handled by the empty-reply test below; a 3xx status that
  // arrives here is an error.
  if (response->head.status < 200 || response->head.status > 299) {
    UpdateError e{UpdateErrorKind::HttpStatus};
    e.status = static_cast<std::uint16_t>(response->head.status);
    return std::unexpected(std::move(e));
  }
  // Kept in a named variable because body is a view into it, and the error excerpt below still
  // reads body.
  const std::string decoded = base::utf8_lossy(response->body);
  const std::string_view body = config::trim_unicode_whitespace(decoded);
  // read_update_info would reject these replies as broken records, so they are recognised first.
  // The match is exact after trimming: "{ }" goes on to the reader and fails for its missing
  // fields.
  if (body.empty() || body == "{}" || body == "null") return std::optional<UpdateInfo>();
  auto info = read_update_info(body);
  if (!info) {
    UpdateError e{UpdateErrorKind::InvalidReply};
    e.detail = info.error() + ": " + first_characters(body, 200);
    return std::unexpected(std::move(e));
  }
  // The reader accepts a field that is present but blank, and such a release could be neither
  // named nor downloaded.
  if (config::trim_unicode_whitespace(info->version_name).empty() ||
      config::trim_unicode_whitespace(info->download_url).empty()) {
    return std::optional<UpdateInfo>();
  }
  return std::optional<UpdateInfo>(std::move(*info));
}

std::expected<UpdateCheck, UpdateError> check_desktop_update(std::string origin,
                                                             std::string current_version) {
  // current_version is copied into the call, not moved, because the comparison below still needs
  // it.
  auto release = fetch_update_info(
      std::move(origin), "client_type=lorvex_desktop&platform=10&arch=x64", current_version);
  if (!release) return std::unexpected(std::move(release.error()));
  UpdateCheck check;
  check.current_version = std::move(current_version);
  if (!*release) return check;
  const UpdateInfo& info = **release;
  const std::int32_t mine = version_code(check.current_version);
  // A code of 0 or less counts as not given, and the code is then worked out from the release's
  // name.
  const std::int32_t theirs =
      info.version_code > 0 ? info.version_code : version_code(info.version_name);
  // The codes decide, and the names matter just on a tie. With 1.2.3 running (10203), a release
  // coded 10000 loses even when named 9.9.9, while one coded 10203 and named 1.2.4 wins on its
  // parts.
  const bool newer = theirs != mine
                         ? theirs > mine
                         : version_parts(info.version_name) > version_parts(check.current_version);
  if (!newer) return check;
  check.decision = info.is_force ? UpdateDecision::force_required : UpdateDecision::available;
  // info refers to the record that is moved from here, so is_force has to be read before this
  // line.
  check.update = std::move(**release);
  return check;
}

std::expected<std::optional<UpdateInfo>, UpdateError> check_app_update(std::string origin,
                                                                       std::string version,
                                                                       std::int8_t platform) {
  // std::to_string takes the 8-bit platform as an int, so 2 is written as the digit "2" and not as
  // a character code.
  return fetch_update_info(std::move(origin),
                           "client_type=corvane_app&platform=" + std::to_string(platform),
                           std::move(version));
}

std::string update_user_agent(std::string_view current_version) {
  return "LorVEX-Desktop/" + std::string(current_version);
}

std::string release_checksum(const UpdateInfo& info) {
  return std::string(info.sha256 ? config::trim_unicode_whitespace(*info.sha256)
                                 : std::string_view());
}

std::expected<std::filesystem::path, UpdateError> download_update(
    std::string_view url, std::string_view checksum, std::string_view current_version,
    const std::function<void(const DownloadProgress&)>& on_progress) {
  // Comes before the URL test, so a missing checksum is what gets reported even when the address
  // is bad too.
  if (config::trim_unicode_whitespace(checksum).empty()) {
    return std::unexpected(UpdateError{UpdateErrorKind::ChecksumMissing, {}, {}, {}});
  }
  if (auto ok = validate_update_url(url); !ok) return std::unexpected(ok.error());
  DownloadOptions options;
  options.user_agent = update_user_agent(current_version);
  options.on_progress = on_progress;
  auto file = download_update_package(url, checksum, options);
  if (file) return std::move(*file);
  using Kind = DownloadError::Kind;
  const DownloadError& e = file.error();
  switch (e.kind) {
    case Kind::invalid_address:
      return std::unexpected(network_error("update URL is not a valid URL"));
    case Kind::request_failed:
      return std::unexpected(network_error(e.detail));
    case Kind::status: {
      // The downloader's detail holds the status as text here; if it is no number, status stays 0.
      UpdateError status{UpdateErrorKind::HttpStatus};
      (void)std::from_chars(e.detail.data(), e.detail.data() + e.detail.size(), status.status);
      return std::unexpected(std::move(status));
    }
    case Kind::too_large:
      return std::unexpected(UpdateError{UpdateErrorKind::TooLarge, {}, {}, {}});
    case Kind::file_system:
      return std::unexpected(UpdateError{UpdateErrorKind::Io, e.detail, {}, {}});
    case Kind::digest_mismatch:
      // For a mismatch the downloader's detail is the expected digest, so it goes into expected,
      // where text() looks for it.
      return std::unexpected(
          UpdateError{UpdateErrorKind::ChecksumMismatch, {}, 0, e.detail, e.actual});
    case Kind::digest_missing:
      return std::unexpected(UpdateError{UpdateErrorKind::ChecksumMissing, {}, {}, {}});
  }
  // Gives an error for a kind that has no case above, so the function still returns a value.
  return std::unexpected(network_error(describe(e)));
}

}  // namespace lorvex::updater
