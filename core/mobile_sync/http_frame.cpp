/*
 * Parses request heads and formats responses without touching a socket, and keeps two in-memory
 * tables about peers. Head parsing cuts the text into lines, then the first line into three parts,
 * and gives up at the first rule broken. The limiter and the nonce memory take the time or nonce
 * from the caller and hold no lock, so calls on one object from several threads must be serialised
 * outside.
 */
#include "core/mobile_sync/http_frame.h"

#include <charconv>
#include <limits>
#include <vector>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::mobile_sync {

namespace {

// Keeps empty pieces and returns at least one, so the first element can be read unchecked. The
// separator must not be empty, or the search would never advance.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

// from_chars does not accept a plus sign, so one is removed first. Digits alone may follow, and a
// value beyond 64 bits fails through the error code.
std::optional<std::uint64_t> content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (!helpers::is_ascii_digit(c)) return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<RequestHead> parse_request_head(std::string_view head) {
  if (!base::is_valid_utf8(head)) return std::nullopt;
  auto lines = split(head, "\r\n");
  auto request_line = split(lines.front(), " ");
  if (request_line.size() != 3) return std::nullopt;
  if (!request_line[2].starts_with("HTTP/1.")) return std::nullopt;
  RequestHead out;
  out.method = std::string(request_line[0]);
  out.target = std::string(request_line[1]);
  out.path = out.target.substr(0, out.target.find('?'));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    // An empty line fails here as well, which is why the head must come without its final line
    // breaks.
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = lines[i].substr(0, colon);
    const std::string_view value = helpers::trim_white_space(lines[i].substr(colon + 1));
    if (helpers::ascii_iequals(name, "expect")) {
      if (helpers::ascii_iequals(value, "100-continue")) out.expect_continue = true;
    } else if (helpers::ascii_iequals(name, "content-length")) {
      auto n = content_length(value);
      if (!n) return std::nullopt;
      out.content_length = n;
    } else if (helpers::ascii_iequals(name, "transfer-encoding")) {
      return std::nullopt;
    }
  }
  return out;
}

std::string host_response(int status, std::string_view body) {
  const char* reason = status == 200   ? "OK"
                       : status == 400 ? "Bad Request"
                       : status == 403 ? "Forbidden"
                                       : "Error";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// Also tidies up: a block that has ended, or an unblocked record 60 seconds old, is erased, so the
// next strike starts from zero.
bool AddressLimiter::is_blocked(const PeerAddress& peer, Instant now) {
  auto it = records_.find(peer);
  if (it == records_.end()) return false;
  if (it->second.blocked_until) {
    if (now < *it->second.blocked_until) return true;
    records_.erase(it);
    return false;
  }
  if (now - it->second.window_start >= std::chrono::seconds(60)) records_.erase(it);
  return false;
}

void AddressLimiter::record_strike(const PeerAddress& peer, Instant now) {
  auto [it, fresh] = records_.try_emplace(peer, Record{now, std::nullopt, 0});
  Record& r = it->second;
  // A strike 60 seconds or more after the window began opens a new window and counts as its first.
  if (!fresh && now - r.window_start >= std::chrono::seconds(60)) {
    r.window_start = now;
    r.strikes = 1;
    return;
  }
  r.strikes += 1;
  // Further strikes in the same window push the end of the block later.
  if (r.strikes >= 5) r.blocked_until = now + std::chrono::seconds(60);
}

bool ReplayMemory::contains(const std::string& device_id, const Nonce& nonce) const {
  auto it = devices_.find(device_id);
  return it != devices_.end() && it->second.set.contains(nonce);
}

// The set answers lookups and the queue keeps arrival order; both must hold the same nonces. A
// repeated nonce returns early and does not become newer.
bool ReplayMemory::remember(const std::string& device_id, const Nonce& nonce) {
  Seen& seen = devices_[device_id];
  if (!seen.set.insert(nonce).second) return false;
  seen.order.push_back(nonce);
  // The 1,025th nonce pushes out the first, from both containers.
  while (seen.order.size() > 1024) {
    seen.set.erase(seen.order.front());
    seen.order.pop_front();
  }
  return true;
}

}  // namespace lorvex::mobile_sync
