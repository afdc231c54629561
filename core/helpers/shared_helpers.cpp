/*
 * Stateless helpers that answer through their return values; the data they change, a cool-down
 * table or a string to wipe, belongs to the caller. Building a public object URL runs the key
 * through encode_object_key and, unless a public base URL is set, the endpoint through
 * endpoint_host. PlatformCredential relies on wipe_string_capacity both when it is moved from and
 * when it is destroyed, so a change to that function affects the whole lifetime of a secret.
 */
#include "core/helpers/shared_helpers.h"

#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/percent_encoding.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::helpers {

// Samples are paired from `begin`, so it must fall on a sample boundary. An empty range, also
// after clamping, gives 0.
std::uint16_t pcm_peak(std::span<const std::uint8_t> audio, std::size_t begin, std::size_t end) {
  end = std::min(end, audio.size());
  if (begin >= end) return 0;
  std::uint32_t peak = 0;
  for (std::size_t i = begin; i + 1 < end; i += 2) {
    auto sample = static_cast<std::int16_t>(audio[i] | (audio[i + 1] << 8));
    // The sample is widened before negation because 32768 does not fit in 16 signed bits: bytes 00
    // 80 form -32768 and give a magnitude of 32768.
    std::uint32_t magnitude = sample < 0
                                  ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(sample))
                                  : static_cast<std::uint32_t>(sample);
    peak = std::max(peak, magnitude);
  }
  return static_cast<std::uint16_t>(peak);  // at most 32768
}

bool is_in_failover_cooldown(FailoverCooldowns& table, const std::string& key,
                             FailoverInstant now) {
  auto it = table.find(key);
  if (it == table.end()) return false;
  // A deadline equal to `now` has already expired, so its entry is erased below.
  if (it->second > now) return true;
  table.erase(it);
  return false;
}

std::optional<std::string> delta_text(const nlohmann::json& chunk, std::string_view field) {
  const nlohmann::json* v = nullptr;
  try {
    // `field` is spliced into the pointer as it is, so a "/" inside it would be read as a further
    // level. at() throws on an absent path, and `v` points into `chunk` until the text is copied
    // out at the end.
    v = &chunk.at(nlohmann::json::json_pointer("/choices/0/delta/" + std::string(field)));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // missing member, wrong container type or a malformed field name
  }
  if (!v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// Neither a slash nor a leading dot passes, so an accepted id is a single path segment and cannot
// be "." or "..".
bool is_valid_speech_model_id(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Keeps what lies between "://" and the next slash, including a port. Without a scheme or slash
// the whole text is used. The result is a view into the argument.
std::string_view endpoint_host(std::string_view endpoint) {
  if (std::size_t scheme = endpoint.find("://"); scheme != std::string_view::npos)
    endpoint.remove_prefix(scheme + 3);
  endpoint = endpoint.substr(0, endpoint.find('/'));
  return trim_white_space(endpoint);
}

// Leading slashes go before encoding, so "//a" becomes "a" and object_public_url supplies the one
// separating slash.
std::string encode_object_key(std::string_view key) {
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return base::percent_encode_unreserved(key, true);
}

std::string object_public_url(const StorageProfileView& profile, std::string_view key) {
  std::string encoded = encode_object_key(key);
  // A public base URL wins over bucket and endpoint; one of only white space counts as unset.
  if (profile.public_base_url) {
    std::string_view base = trim_white_space(*profile.public_base_url);
    if (!base.empty()) {
      while (!base.empty() && base.back() == '/') base.remove_suffix(1);
      return std::string(base) + "/" + encoded;
    }
  }
  std::string_view host = endpoint_host(profile.endpoint);
  // The regional host is built only when no endpoint is given; a configured endpoint takes
  // precedence for this provider too.
  if (profile.provider == "aws_s3" && host.empty())
    return "https://" + std::string(profile.bucket) + ".s3." + std::string(profile.region) +
           ".amazonaws.com/" + encoded;
  return "https://" + std::string(profile.bucket) + "." + std::string(host) + "/" + encoded;
}

// Only the last path segment is searched, so the dot in "a.b/c" is no extension. "x.tar.PNG" gives
// "png", while ".png" and "x." get the generic type.
std::string_view mime_for_extension(std::string_view name) {
  std::string_view segment =
      name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  std::size_t dot = segment.rfind('.');
  // The npos test must come first: it also covers an empty segment, for which front() would be
  // undefined.
  if (dot == std::string_view::npos || segment.front() == '.' || dot + 1 == segment.size())
    return "application/octet-stream";
  std::string ext = ascii_lower(segment.substr(dot + 1));
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
  };
  for (const auto& row : kTypes)
    if (row.ext == ext) return row.type;
  return "application/octet-stream";
}

// explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
// again.
void wipe_string_capacity(std::string& s) {
  // The whole allocation (capacity plus the terminator), not only the used length.
  explicit_bzero(s.data(), s.capacity() + 1);
  s.clear();
}

// A heap buffer changes owner in the move, so wiping `other` does not touch the new object's
// secret.
PlatformCredential::PlatformCredential(PlatformCredential&& other) noexcept
    : id_(std::move(other.id_)), secret_(std::move(other.secret_)) {
  // A moved-from short string may keep its bytes in place; wipe what stayed behind.
  wipe_string_capacity(other.id_);
  wipe_string_capacity(other.secret_);
}

// The body runs before the members are destroyed, so both buffers are zeroed while still owned.
PlatformCredential::~PlatformCredential() {
  wipe_string_capacity(id_);
  wipe_string_capacity(secret_);
}

}  // namespace lorvex::helpers
