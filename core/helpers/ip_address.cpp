// IP literal parsing and formatting; the address rule every guard starts from.
#include "core/helpers/ip_address.h"

#include <fmt/format.h>

#include <initializer_list>

namespace lorvex::helpers {
namespace {

// Gives -1 for anything but a hex digit, which is how parse_ipv6 finds the end of a piece.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool in_v4(std::uint32_t v, std::uint32_t net, int prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (v & mask) == (net & mask);
}

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  // Parts are not masked, so each must be 0 to 255 or it spills into its neighbour.
  return a << 24 | b << 16 | c << 8 | d;
}

}  // namespace

std::optional<std::uint32_t> IpAddress::ipv4_mapped() const {
  if (kind != Kind::V6) return std::nullopt;
  for (int i = 0; i < 5; ++i)
    if (v6[i] != 0) return std::nullopt;
  if (v6[5] != 0xFFFF) return std::nullopt;
  return (std::uint32_t{v6[6]} << 16) | v6[7];
}

std::optional<std::uint32_t> parse_ipv4_dotted(std::string_view text) {
  std::uint32_t result = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    std::uint32_t value = 0;
    // Stopping at three digits keeps value at 999 or less, so it cannot overflow. A fourth digit
    // stays unread and fails the next dot test or the final end test.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    // "0" passes, while "01" is refused for its leading zero.
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    result = result << 8 | value;
  }
  if (pos != text.size()) return std::nullopt;
  return result;
}

// One pass from left to right: piece is the index to write next, and compress is the index just
// after a "::", or -1 while none was seen. Pieces after the "::" are first written directly behind
// it and moved to the end of the array once the text is used up.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reads past the end give -1. The cast to unsigned char keeps bytes from 0x80 up positive, so
  // none can pass for the end.
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    // Guards the array: without it a ninth piece would be written past its end.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the length of both gaps undecided.
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so step back and read them again
      // as decimal.
      p -= static_cast<std::size_t>(length);
      // The tail fills two pieces, so it can start at index 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) < '0' || at(p) > '9') return std::nullopt;
        while (at(p) >= '0' && at(p) <= '9') {
          int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          // Tested after each digit, so the number never grows beyond 2559 before it is refused.
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", promises a piece that does not follow.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces after the "::" to the end, last one first. For "1::2", piece is 3 and
    // compress is 2, so one swap takes the 2 from index 2 to index 7 and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  if (auto a = parse_ipv4_dotted(text)) return IpAddress::from_v4(*a);
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  if (auto a = parse_ipv6(text)) return IpAddress::from_v6(*a);
  return std::nullopt;
}

std::string format_ipv4(std::uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

std::string format_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Starting at 1 keeps a lone zero piece from being shortened, and the strict comparison below
  // keeps the first of two equal runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before the run has already written its own colon, so one more completes "::"; at
      // index 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out;
}

AddressScope ipv4_scope(std::uint32_t a) {
  if (in_v4(a, v4(127, 0, 0, 0), 8)) return AddressScope::loopback;
  if (in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) ||
      in_v4(a, v4(192, 168, 0, 0), 16) || in_v4(a, v4(169, 254, 0, 0), 16) ||
      in_v4(a, v4(100, 64, 0, 0), 10))
    return AddressScope::local_network;
  if (in_v4(a, v4(0, 0, 0, 0), 8) || in_v4(a, v4(192, 0, 0, 0), 24) ||
      in_v4(a, v4(192, 0, 2, 0), 24) || in_v4(a, v4(198, 18, 0, 0), 15) ||
      in_v4(a, v4(198, 51, 100, 0), 24) || in_v4(a, v4(203, 0, 113, 0), 24) ||
      a >= v4(224, 0, 0, 0))
    return AddressScope::reserved;
  return AddressScope::public_address;
}

AddressScope address_scope(const IpAddress& ip) {
  if (ip.kind == IpAddress::Kind::V4) return ipv4_scope(ip.v4);
  const auto& p = ip.v6;
  // A relay or translator form: public only when each IPv4 address it carries is.
  auto carried = [](std::initializer_list<std::uint32_t> addresses) {
    for (std::uint32_t a : addresses) {
      if (ipv4_scope(a) != AddressScope::public_address) return AddressScope::reserved;
    }
    return AddressScope::public_address;
  };
  const std::uint32_t last32 = (std::uint32_t{p[6]} << 16) | p[7];
  bool upper_zero = true;  // the first 80 bits
  for (int i = 0; i < 5; ++i) upper_zero = upper_zero && p[i] == 0;
  if (upper_zero && p[5] == 0xFFFF) return ipv4_scope(last32);  // IPv4-mapped
  if (upper_zero && p[5] == 0) {
    if (last32 == 1) return AddressScope::loopback;  // ::1
    if (last32 == 0) return AddressScope::reserved;  // ::
    return carried({last32});                        // IPv4-compatible
  }
  if (p[0] == 0x0064 && p[1] == 0xFF9B) {
    if (p[2] == 0x0001) return AddressScope::reserved;  // local-use NAT64, 64:ff9b:1::/48
    if (p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0) return carried({last32});  // NAT64
  }
  if (p[0] == 0x2001 && p[1] == 0x0000) {  // Teredo: the server, then the obfuscated client
    // Teredo stores the client address with its bits inverted: 0xF5FFFFFE stands for 0x0A000001,
    // which is 10.0.0.1.
    return carried({(std::uint32_t{p[2]} << 16) | p[3], ~last32});
  }
  if (p[0] == 0x2002) return carried({(std::uint32_t{p[1]} << 16) | p[2]});  // 6to4
  // The mask keeps the top 10 bits, so fe80 to febf match.
  if ((p[0] & 0xFFC0) == 0xFE80) return AddressScope::local_network;         // link-local
  if ((p[0] & 0xFE00) == 0xFC00) return AddressScope::local_network;         // unique local
  if (p[0] == 0x2001 && p[1] == 0x0DB8) return AddressScope::reserved;       // documentation
  if (p[0] == 0x2001 && p[1] == 0x0002 && p[2] == 0) return AddressScope::reserved;  // benchmarking
  if (p[0] == 0x2001 && (p[1] & 0xFFF0) == 0x0010) return AddressScope::reserved;    // ORCHID
  if (p[0] == 0x2001 && (p[1] & 0xFFF0) == 0x0020) return AddressScope::reserved;    // ORCHIDv2
  if ((p[0] & 0xFF00) == 0xFF00) return AddressScope::reserved;                      // multicast
  // Whatever no rule above names is public, so a new special range needs its own test before this
  // line.
  return AddressScope::public_address;
}

bool is_public_address(const IpAddress& ip) {
  return address_scope(ip) == AddressScope::public_address;
}

// Not the opposite of is_public_address: a reserved address gets false from both.
bool is_private_or_local_address(const IpAddress& ip) {
  const AddressScope scope = address_scope(ip);
  return scope == AddressScope::loopback || scope == AddressScope::local_network;
}

}  // namespace lorvex::helpers
