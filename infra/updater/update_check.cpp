// The update check and the updater's rules: see update_check.h.
#include "infra/updater/update_check.h"

#include <pthread.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/provider/url_policy.h"
#include "core/url/url.h"
#include "infra/config/value_text.h"
#include "infra/http/http_client.h"
#include "infra/updater/update_download.h"

namespace lorvex::updater {

std::string UpdaterError::text() const {
  switch (kind) {
    case UpdaterErrorKind::Network:
      return "network request failed: " + detail;
    case UpdaterErrorKind::Status:
      return "server returned invalid status: " + detail;
    case UpdaterErrorKind::Parse:
      return "failed to parse update payload: " + detail;
    case UpdaterErrorKind::ChecksumMismatch:
      return "sha256 checksum mismatch: expected " + expected + ", got " + actual;
    case UpdaterErrorKind::ChecksumMissing:
      return "update package has no sha256 checksum; refusing to install it";
    case UpdaterErrorKind::TooLarge:
      return "update package exceeds the " + std::to_string(kUpdatePackageLimit) +
             "-byte size limit";
    case UpdaterErrorKind::Io:
      return "io error: " + detail;
    case UpdaterErrorKind::UnsupportedFormat:
      return "unsupported package format: " + detail;
    case UpdaterErrorKind::NotWritable:
      return "target directory is not writable";
    case UpdaterErrorKind::Extract:
      return "failed to extract update package: " + detail;
    case UpdaterErrorKind::Signature:
      return "update binary is not signed by the publisher of this installation: " + detail;
  }
  return detail;
}

UpdaterError network_error(std::string detail) {
  return UpdaterError{UpdaterErrorKind::Network, std::move(detail), {}, {}};
}

std::expected<void, UpdaterError> check_download_url(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed || !parsed->has_host())
    return std::unexpected(network_error("update URL is not a valid URL"));
  if (parsed->scheme == "https") return {};
  if (parsed->scheme == "http") {
    if (provider::is_loopback_host_name(parsed->host)) return {};
  }
  return std::unexpected(network_error("update URL must use https"));
}

namespace {

// Three parts split at '.', after trimming and dropping leading 'v'/'V'; the third is cut at
// its first '-'. A missing or unreadable part counts 0.
std::vector<std::string> version_parts(std::string_view version) {
  std::string_view v = config::trim_unicode_whitespace(version);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 3) {
    const auto dot = v.find('.', start);
    parts.emplace_back(v.substr(start, dot == std::string_view::npos ? v.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (parts.size() < 3) parts.emplace_back();
  if (auto dash = parts[2].find('-'); dash != std::string::npos) parts[2].resize(dash);
  return parts;
}

std::int64_t signed_part(const std::string& part) {
  std::string_view s = part;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto n = config::parse_unsigned_text(s);
  if (!n || s.starts_with('+') || *n > 1'000'000'000) return 0;
  return negative ? -static_cast<std::int64_t>(*n) : static_cast<std::int64_t>(*n);
}

std::uint32_t unsigned_part(const std::string& part) {
  auto n = config::parse_unsigned_text(part);
  if (!n || *n > 0xFFFFFFFFu) return 0;
  return static_cast<std::uint32_t>(*n);
}

// The origin trimmed of white space and of trailing '/'.
std::string_view service_base(std::string_view origin) {
  std::string_view base = config::trim_unicode_whitespace(origin);
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

std::expected<UpdateCheck, UpdaterError> check_on_this_thread(const std::string& origin,
                                                              const std::string& current_version) {
  const std::string_view base = service_base(origin);
  if (base.empty()) return UpdateCheck{};
  if (auto ok = check_download_url(base); !ok) return std::unexpected(ok.error());
  http::HttpRequest request;
  request.url = latest_release_url(base);
  request.headers = {{"User-Agent", update_user_agent(current_version)}};
  request.connect_timeout = std::chrono::seconds(5);
  request.total_timeout = std::chrono::seconds(10);
  auto response = http::send(request, 4 * 1024 * 1024);
  if (!response) return std::unexpected(network_error(response.error().message));
  if (response->head.status < 200 || response->head.status > 299) {
    return std::unexpected(
        UpdaterError{UpdaterErrorKind::Status, std::to_string(response->head.status), {}, {}});
  }
  auto info = parse_update_reply(response->body);
  if (!info) return std::unexpected(info.error());
  return classify_release(std::move(*info), current_version);
}

}  // namespace

std::int64_t version_code_of(std::string_view version) {
  const auto p = version_parts(version);
  return signed_part(p[0]) * 10000 + signed_part(p[1]) * 100 + signed_part(p[2]);
}

bool release_is_newer(const UpdateInfo& info, std::string_view current) {
  const std::int64_t release =
      info.version_code > 0 ? info.version_code : version_code_of(info.version);
  const std::int64_t mine = version_code_of(current);
  if (release != mine) return release > mine;
  const auto a = version_parts(info.version);
  const auto b = version_parts(current);
  for (int i = 0; i < 3; ++i) {
    const auto x = unsigned_part(a[i]), y = unsigned_part(b[i]);
    if (x != y) return x > y;
  }
  return false;
}

std::expected<std::optional<UpdateInfo>, UpdaterError> parse_update_reply(std::string_view body) {
  const std::string_view trimmed = config::trim_unicode_whitespace(body);
  if (trimmed.empty() || trimmed == "{}" || trimmed == "null") return std::optional<UpdateInfo>();
  const auto parse_error = [](std::string reason) {
    return std::unexpected(UpdaterError{UpdaterErrorKind::Parse, std::move(reason), {}, {}});
  };
  nlohmann::json value = nlohmann::json::parse(trimmed, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return parse_error("not a JSON object");
  UpdateInfo info;
  const auto text_field = [&](const char* name, bool required,
                              std::string& out) -> std::optional<std::string> {
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) {
      if (required) return std::string("missing field `") + name + "`";
      return std::nullopt;
    }
    if (!it->is_string()) return std::string("invalid type for `") + name + "`";
    out = it->get<std::string>();
    return std::nullopt;
  };
  if (auto e = text_field("versionName", true, info.version)) return parse_error(*e);
  if (auto e = text_field("downloadUrl", true, info.download_url)) return parse_error(*e);
  if (auto e = text_field("releaseNotes", false, info.release_notes)) return parse_error(*e);
  std::string sha;
  if (auto e = text_field("sha256", false, sha)) return parse_error(*e);
  if (value.contains("sha256") && value["sha256"].is_string()) info.sha256 = sha;
  if (auto it = value.find("versionCode"); it != value.end() && it->is_number_integer()) {
    info.version_code = static_cast<std::int32_t>(it->get<std::int64_t>());
  }
  if (auto it = value.find("isForce"); it != value.end() && it->is_boolean()) {
    info.is_force = it->get<bool>();
  }
  return std::optional<UpdateInfo>(std::move(info));
}

std::string latest_release_url(std::string_view origin) {
  const std::string_view base = service_base(origin);
  if (base.empty()) return {};
  return std::string(base) +
         "/common/app/version/latest?client_type=lorvex_desktop&platform=10&arch=x64";
}

std::string update_user_agent(std::string_view current_version) {
  return "LorVEX-Desktop/" + std::string(current_version);
}

UpdateCheck classify_release(std::optional<UpdateInfo> release, std::string_view current_version) {
  if (!release || !release_is_newer(*release, current_version)) return UpdateCheck{};
  UpdateCheck check;
  check.status = release->is_force ? UpdateStatus::Required : UpdateStatus::Available;
  check.info = std::move(*release);
  return check;
}

std::string release_checksum(const UpdateInfo& info) {
  return std::string(info.sha256 ? config::trim_unicode_whitespace(*info.sha256)
                                 : std::string_view());
}

std::expected<std::filesystem::path, UpdaterError> download_update(
    std::string_view url, std::string_view checksum, std::string_view current_version,
    const std::function<void(std::uint64_t percent)>& on_percent) {
  if (config::trim_unicode_whitespace(checksum).empty()) {
    return std::unexpected(UpdaterError{UpdaterErrorKind::ChecksumMissing, {}, {}, {}});
  }
  if (auto ok = check_download_url(url); !ok) return std::unexpected(ok.error());
  DownloadOptions options;
  options.user_agent = update_user_agent(current_version);
  if (on_percent) {
    options.on_progress = [&](const DownloadProgress& p) { on_percent(p.percent); };
  }
  auto file = download_update_package(url, checksum, options);
  if (file) return std::move(*file);
  using Kind = DownloadError::Kind;
  const DownloadError& e = file.error();
  switch (e.kind) {
    case Kind::invalid_address:
      return std::unexpected(network_error("update URL is not a valid URL"));
    case Kind::request_failed:
      return std::unexpected(network_error(e.detail));
    case Kind::status:
      return std::unexpected(UpdaterError{UpdaterErrorKind::Status, e.detail, {}, {}});
    case Kind::too_large:
      return std::unexpected(UpdaterError{UpdaterErrorKind::TooLarge, {}, {}, {}});
    case Kind::file_system:
      return std::unexpected(UpdaterError{UpdaterErrorKind::Io, e.detail, {}, {}});
    case Kind::digest_mismatch:
      return std::unexpected(
          UpdaterError{UpdaterErrorKind::ChecksumMismatch, {}, e.detail, e.actual});
    case Kind::digest_missing:
      return std::unexpected(UpdaterError{UpdaterErrorKind::ChecksumMissing, {}, {}, {}});
  }
  return std::unexpected(network_error(describe(e)));
}

std::expected<UpdateCheck, UpdaterError> check_for_update(std::string_view origin,
                                                          std::string_view current_version) {
  std::optional<std::expected<UpdateCheck, UpdaterError>> result;
  std::thread worker(
      [&, origin_text = std::string(origin), version = std::string(current_version)] {
        pthread_setname_np(pthread_self(), "lorvex-updater");
        result = check_on_this_thread(origin_text, version);
      });
  worker.join();
  if (!result) return std::unexpected(network_error("updater worker thread panicked"));
  return std::move(*result);
}

std::expected<void, UpdaterError> install_update_package(const std::filesystem::path& package) {
  return std::unexpected(UpdaterError{
      UpdaterErrorKind::UnsupportedFormat, package_extension(package.string()), {}, {}});
}

}  // namespace lorvex::updater
