// The host's small HTTP/1.1 subset and its per-address bookkeeping, as pure functions over
// bytes and instants: reading a request head, writing a response, the strike limiter shared by
// the routes and discovery, and the per-device memory of used client nonces.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace lorvex::mobile_sync {

inline constexpr std::size_t kMaxHeadBytes = 8192;
inline constexpr std::size_t kMaxBodyBytes = 1024;

struct RequestHead {
  std::string method;
  std::string target;
  std::string path;  // the target up to its first "?"
  std::optional<std::uint64_t> content_length;
  bool expect_continue = false;
};

// The head without its final CR LF CR LF; nothing when it breaks a framing rule (not UTF-8, a
// request line that is not three parts, a version not "HTTP/1.", a header line without a
// colon, an invalid Content-Length, any Transfer-Encoding).
std::optional<RequestHead> parse_request_head(std::string_view head);

// "HTTP/1.1 <status> <reason>", Content-Type, Content-Length, Connection: close, the body.
std::string host_response(int status, std::string_view body);

using Instant = std::chrono::steady_clock::time_point;

// An address compared by family and bytes (IPv4 as 4 bytes, IPv6 as 16).
struct PeerAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  auto operator<=>(const PeerAddress&) const = default;
};

// Five strikes within 60 seconds of an address's first one block it for 60 seconds.
class AddressLimiter {
 public:
  bool is_blocked(const PeerAddress& peer, Instant now);
  void record_strike(const PeerAddress& peer, Instant now);

 private:
  struct Record {
    Instant window_start;
    std::optional<Instant> blocked_until;
    std::uint32_t strikes = 0;
  };
  std::map<PeerAddress, Record> records_;
};

// The client nonces accepted per device, at most 1,024 each, oldest dropped first.
class ReplayMemory {
 public:
  using Nonce = std::array<std::uint8_t, 16>;
  bool contains(const std::string& device_id, const Nonce& nonce) const;
  // False when the nonce was already there.
  bool remember(const std::string& device_id, const Nonce& nonce);

 private:
  struct Seen {
    std::deque<Nonce> order;
    std::set<Nonce> set;
  };
  std::map<std::string, Seen> devices_;
};

}  // namespace lorvex::mobile_sync
