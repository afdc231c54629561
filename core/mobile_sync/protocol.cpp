/*
 * Turns phone request bodies into typed records and builds the answers, byte messages and texts
 * that go the other way, keeping no state between calls. A body goes through parse_strict_json,
 * then record puts its members into a fixed order, then version_of and text_of check the types,
 * and a failure at any step yields nothing. Parsing settles only the shape, so a pair request must
 * still go through check_pair_request, which judges the values and picks the answer code. The
 * other functions are small pure helpers for encoding, codes, time and addresses.
 */
#include "core/mobile_sync/protocol.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/utf8.h"
#include "core/helpers/base64.h"
#include "core/helpers/unicode_text.h"
#include "core/mobile_sync/strict_json.h"

namespace lorvex::mobile_sync {

using Json = nlohmann::json;

std::string_view answer_code_name(AnswerCode code) {
  switch (code) {
    case AnswerCode::window_closed:
      return "window_closed";
    case AnswerCode::unsupported_version:
      return "unsupported_version";
    case AnswerCode::bad_request:
      return "bad_request";
    case AnswerCode::denied:
      return "denied";
    case AnswerCode::device_unknown:
      return "device_unknown";
    case AnswerCode::stale:
      return "stale";
    case AnswerCode::replay:
      return "replay";
    case AnswerCode::rate_limited:
      return "rate_limited";
    case AnswerCode::code_mismatch:
      return "code_mismatch";
  }
  // Reached only when a value outside the named enumerators was cast to AnswerCode. With no
  // default label above, compilers can warn when a new code lacks a case.
  return "bad_request";
}

std::string data_answer_json(std::span<const std::uint8_t> bytes) {
  // Joining strings is enough here because the URL-safe Base64 alphabet (letters, digits, '-' and
  // '_') holds nothing that JSON would have to escape.
  return R"({"ok":true,"data":")" + b64url(bytes) + "\"}";
}

std::string code_answer_json(AnswerCode code) {
  return R"({"ok":false,"code":")" + std::string(answer_code_name(code)) + "\"}";
}

std::string b64url(std::span<const std::uint8_t> bytes) {
  return helpers::base64_encode(bytes, helpers::Base64Alphabet::UrlSafe, false);
}

std::optional<std::vector<std::uint8_t>> b64url_decode(std::string_view text) {
  return helpers::base64_decode(helpers::trim_white_space(text), helpers::Base64Alphabet::UrlSafe,
                                false);
}

std::optional<std::vector<std::uint8_t>> b64url_decode_exact(std::string_view text,
                                                             std::size_t size) {
  auto bytes = b64url_decode(text);
  // The size is judged on the decoded bytes, not the text: 32 bytes arrive as 43 unpadded
  // characters.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::uint8_t>> decode_offline_code(std::string_view text) {
  // White space inside the text, such as line breaks in a wrapped code, would survive the trimming
  // in b64url_decode, so it is removed everywhere first.
  return helpers::base64_decode(helpers::remove_white_space(text), helpers::Base64Alphabet::UrlSafe,
                                false);
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The groups are 8-4-4-4-12 digits, so the hyphens fall at 8, 8+5=13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// The protocol version: an integer 0..255 (1.0 or "1" are not integers).
std::optional<int> version_of(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // The parser stores integers without a minus sign as unsigned. Reading a huge one as signed
  // would wrap, so each kind is tested in its own type before narrowing.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > 255) return std::nullopt;
    return static_cast<int>(u);
  }
  auto i = v.get<std::int64_t>();
  if (i < 0 || i > 255) return std::nullopt;
  return static_cast<int>(i);
}

// Returns the members in the order of names for both body forms, so callers index by position. An
// array must have exactly that many values. The pointers lead into doc, which must outlive them,
// and the value types are still unchecked.
std::optional<std::vector<const Json*>> record(const Json& doc,
                                               std::span<const std::string_view> names) {
  std::vector<const Json*> out;
  if (doc.is_array()) {
    if (doc.size() != names.size()) return std::nullopt;
    for (const auto& v : doc) out.push_back(&v);
    return out;
  }
  if (!doc.is_object()) return std::nullopt;
  for (auto name : names) {
    auto it = doc.find(std::string(name));
    if (it == doc.end()) return std::nullopt;
    out.push_back(&*it);
  }
  return out;
}

std::optional<std::string> text_of(const Json* v) {
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

bool is_uuid_text(std::string_view s) {
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), is_hex);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    return is_hyphenated_uuid(s.substr(1, 36));
  }
  // "urn:uuid:" takes 9 characters and the hyphenated form 36, hence 45; the braces above make 38
  // in the same way.
  if (s.size() == 45 && helpers::ascii_istarts_with(s, "urn:uuid:")) {
    return is_hyphenated_uuid(s.substr(9));
  }
  return is_hyphenated_uuid(s);
}

std::optional<PairRequest> parse_pair_request(std::string_view body) {
  // The order here fixes the indexes used below and also the order of values in the array form, so
  // reordering the list changes the protocol.
  static constexpr std::string_view names[] = {"v", "pk", "deviceId", "name", "platform"};
  auto doc = parse_strict_json(body);
  if (!doc) return std::nullopt;
  auto f = record(*doc, names);
  if (!f) return std::nullopt;
  PairRequest r;
  // Any version from 0 to 255 passes here. A request with 2 is therefore refused later by
  // check_pair_request as unsupported_version, while 256 already fails as unreadable.
  auto v = version_of(*(*f)[0]);
  auto pk = text_of((*f)[1]);
  auto id = text_of((*f)[2]);
  auto name = text_of((*f)[3]);
  auto platform = text_of((*f)[4]);
  if (!v || !pk || !id || !name || !platform) return std::nullopt;
  r.v = *v;
  r.pk = *pk;
  r.device_id = *id;
  r.name = *name;
  r.platform = *platform;
  return r;
}

std::optional<CodeHelloRequest> parse_code_hello(std::string_view body) {
  static constexpr std::string_view names[] = {"v", "sid", "ya"};
  auto doc = parse_strict_json(body);
  if (!doc) return std::nullopt;
  auto f = record(*doc, names);
  if (!f) return std::nullopt;
  auto v = version_of(*(*f)[0]);
  auto sid = text_of((*f)[1]);
  auto ya = text_of((*f)[2]);
  // Only presence and type are settled; sid and ya stay the text that was sent, undecoded, and the
  // version is not compared.
  if (!v || !sid || !ya) return std::nullopt;
  return CodeHelloRequest{*v, *sid, *ya};
}

std::optional<CodeConfirmRequest> parse_code_confirm(std::string_view body) {
  static constexpr std::string_view names[] = {"v", "mac"};
  auto doc = parse_strict_json(body);
  if (!doc) return std::nullopt;
  auto f = record(*doc, names);
  if (!f) return std::nullopt;
  auto v = version_of(*(*f)[0]);
  auto mac = text_of((*f)[1]);
  if (!v || !mac) return std::nullopt;
  return CodeConfirmRequest{*v, *mac};
}

std::optional<SyncRequest> parse_sync_request(std::string_view body) {
  static constexpr std::string_view names[] = {"v", "deviceId", "ts", "cnonce", "mac"};
  auto doc = parse_strict_json(body);
  if (!doc) return std::nullopt;
  auto f = record(*doc, names);
  if (!f) return std::nullopt;
  auto v = version_of(*(*f)[0]);
  auto id = text_of((*f)[1]);
  const Json& ts = *(*f)[2];
  auto cnonce = text_of((*f)[3]);
  auto mac = text_of((*f)[4]);
  // is_number_integer also holds for unsigned values and rejects 5.0 and "5", so the reads below
  // never convert a fraction or a string.
  if (!v || !id || !cnonce || !mac || !ts.is_number_integer()) return std::nullopt;
  std::int64_t t = 0;
  if (ts.is_number_unsigned()) {
    auto u = ts.get<std::uint64_t>();
    // 9223372036854775808 and above would turn negative in the cast. Negative timestamps are
    // accepted here and left to is_fresh.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    t = static_cast<std::int64_t>(u);
  } else {
    t = ts.get<std::int64_t>();
  }
  return SyncRequest{*v, *id, t, *cnonce, *mac};
}

// The result is the refusal, so nothing means success, the reverse of the parse functions.
std::optional<AnswerCode> check_pair_request(const PairRequest& request, CheckedPairRequest& out) {
  // The version goes first so that a request with version 2 and an undecodable key is still told
  // unsupported_version.
  if (request.v != 1) return AnswerCode::unsupported_version;
  auto pk = b64url_decode_exact(request.pk, 32);
  if (!pk) return AnswerCode::bad_request;
  const std::string_view name = helpers::trim_white_space(request.name);
  if (!is_uuid_text(request.device_id) || name.empty()) return AnswerCode::bad_request;
  // The limit counts characters after trimming, not bytes, and the count means something only once
  // the text is known to be valid UTF-8.
  if (!base::is_valid_utf8(name) || base::utf8_char_count(name) > 64) {
    return AnswerCode::bad_request;
  }
  if (request.platform != "ios" && request.platform != "android") return AnswerCode::bad_request;
  // The output is written only after every check has passed, so a refusal leaves it untouched.
  out.device_id = request.device_id;
  out.name = std::string(name);
  out.platform = request.platform;
  // b64url_decode_exact guaranteed 32 bytes, exactly the size of phone_key.
  std::copy(pk->begin(), pk->end(), out.phone_key.begin());
  return std::nullopt;
}

std::string sas_from_bytes(std::span<const std::uint8_t> b) {
  // The bytes are read most significant first, and the caller must supply at least four. For
  // example 00 0F 42 41 is 1000001, which leaves 1 and is shown as 000001.
  const std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                          (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(n % 1000000U));
  return buf;
}

std::optional<std::string> pairing_code_from_draw(std::uint32_t draw) {
  // 4294000000 is the largest multiple of 1000000 that fits in 32 bits, giving each code 4294
  // draws. Keeping the 967296 draws above it would favour the codes below 967296.
  if (draw >= 4294000000U) return std::nullopt;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(draw % 1000000U));
  return std::string(buf);
}

std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: with a signed char, c >> 4 would be negative for non-ASCII bytes
  // and index outside hex. The bytes C3 A9 become %C3%A9.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A space becomes '+', so a literal '+' has to fall through to the escape below and becomes
      // %2B.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string build_pairing_uri(std::string_view host, std::uint16_t port,
                              std::span<const std::uint8_t> public_key,
                              std::span<const std::uint8_t> token, std::string_view desktop_name) {
  std::string uri = "lorvex-pair://v1?h=";
  uri += form_encode(host);
  uri += "&p=" + std::to_string(port);
  // The Base64 characters '-' and '_' pass form_encode unchanged, so the key and token appear in
  // the URI as b64url wrote them.
  uri += "&k=" + form_encode(b64url(public_key));
  uri += "&t=" + form_encode(b64url(token));
  uri += "&n=" + form_encode(desktop_name);
  return uri;
}

std::string format_sync_timestamp(std::int64_t unix_seconds) {
  // Years 0..9999 only: RFC 3339 has four year digits.
  constexpr std::int64_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  if (unix_seconds < kMin || unix_seconds > kMax) return "1970-01-01T00:00:00Z";
  // Civil date from days (Howard Hinnant's algorithm), exact for the proleptic calendar.
  std::int64_t days = unix_seconds / 86400;
  std::int64_t secs = unix_seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and second
  // -1, which becomes day -1 and second 86399, or 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Counts days from 0000-03-01 instead. With years starting in March, the leap day comes last and
  // does not shift the other months.
  days += 719468;
  // An era is 400 years, or 146097 days. Subtracting 146096 first makes the division round down
  // for negative days, which occur in January and February of year 0.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and 153 is the length of five months from March. For 1970-01-01,
  // doy is 306, so mp is 10, d is 1 and m is 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so 1969 becomes 1970 in that
  // example.
  if (m <= 2) y += 1;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

// The revision grows even if the clock stands still or is set back: old 1000 with now 990 gives
// 1001. Only at the largest value does it repeat, rather than wrap to 0.
std::uint64_t next_revision(std::uint64_t old_revision, std::int64_t now) {
  const std::uint64_t bumped =
      old_revision == std::numeric_limits<std::uint64_t>::max() ? old_revision : old_revision + 1;
  // A negative time cast to unsigned would become enormous and win the max below.
  const std::uint64_t clock = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  return std::max(bumped, clock);
}

bool is_fresh(std::int64_t now, std::int64_t ts) {
  std::int64_t diff = 0;
  // ts may be any 64-bit value a phone sent, and plain signed subtraction that overflows is
  // undefined. The builtin returns true on overflow.
  if (__builtin_sub_overflow(now, ts, &diff)) return false;
  return diff >= -120 && diff <= 120;
}

std::vector<std::uint8_t> request_proof_message(std::string_view label, std::string_view device_id,
                                                std::int64_t ts,
                                                std::span<const std::uint8_t> nonce) {
  std::vector<std::uint8_t> out(label.begin(), label.end());
  // Everything after the label comes from sync_associated_data, so changing that layout changes
  // the request proofs as well.
  auto rest = sync_associated_data(device_id, ts, nonce);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The parts are joined without separators or lengths, with ts as decimal text and the nonce as raw
// bytes: "ab", 5 and the byte 01 give 61 62 35 01.
std::vector<std::uint8_t> sync_associated_data(std::string_view device_id, std::int64_t ts,
                                               std::span<const std::uint8_t> nonce) {
  std::vector<std::uint8_t> out(device_id.begin(), device_id.end());
  const std::string t = std::to_string(ts);
  out.insert(out.end(), t.begin(), t.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

std::string desktop_display_name(const char* computer_name, const char* host_name) {
  std::string_view chosen;
  // A computer name that is set but blank is still chosen here, so the result is then "Lorvex" and
  // not the host name.
  if (computer_name != nullptr && base::is_valid_utf8(computer_name)) {
    chosen = computer_name;
  } else if (host_name != nullptr) {
    chosen = host_name;
  }
  auto trimmed = helpers::trim_white_space(chosen);
  if (trimmed.empty() || !base::is_valid_utf8(trimmed)) return "Lorvex";
  return std::string(trimmed);
}

std::optional<std::array<std::uint8_t, 4>> parse_bind_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    // Up to four digits are taken so that an overlong part shows up as length 4 and is refused. At
    // most three digits reach from_chars, so value cannot overflow.
    const std::size_t start = pos;
    while (pos < text.size() && pos - start < 4 && helpers::is_ascii_digit(text[pos])) ++pos;
    const std::size_t len = pos - start;
    // A lone 0 is fine, but 010 is refused, since some readers take a leading zero as octal.
    if (len == 0 || len > 3 || (len > 1 && text[start] == '0')) return std::nullopt;
    int value = 0;
    std::from_chars(text.data() + start, text.data() + pos, value);
    if (value > 255) return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

bool is_bindable_private_ipv4(std::array<std::uint8_t, 4> o) {
  return o[0] == 10 || o[0] == 127 || (o[0] == 100 && o[1] >= 64 && o[1] <= 127) ||
         (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

std::vector<std::string> rank_private_ipv4(std::span<const std::array<std::uint8_t, 4>> found) {
  // A smaller rank sorts earlier and -1 drops the address. The ranges repeat those of
  // is_bindable_private_ipv4 without 127, so a changed range concerns both.
  auto rank = [](const std::array<std::uint8_t, 4>& o) -> int {
    if (o[0] == 192 && o[1] == 168) return 0;
    if (o[0] == 10) return 1;
    if (o[0] == 172 && o[1] >= 16 && o[1] <= 31) return 2;
    if (o[0] == 100 && o[1] >= 64 && o[1] <= 127) return 3;
    return -1;
  };
  std::vector<std::pair<int, std::string>> kept;
  std::set<std::string> seen;
  for (const auto& o : found) {
    const int r = rank(o);
    if (r < 0) continue;
    std::string text = std::to_string(o[0]) + "." + std::to_string(o[1]) + "." +
                       std::to_string(o[2]) + "." + std::to_string(o[3]);
    if (!seen.insert(text).second) continue;
    kept.emplace_back(r, std::move(text));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

}  // namespace lorvex::mobile_sync
