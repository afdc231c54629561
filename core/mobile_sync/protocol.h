// The phone sync protocol as data: answer codes and the answer envelope, the fixed labels every
// derivation and tag starts from, the request records a phone sends (read strictly: a repeated
// member, a wrong type or trailing text is a bad request), the pairing URI, the short
// authentication string, the revision rule and the timestamp text. Nothing here does I/O or
// cryptography; infra/mobile_sync runs the host and the keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::mobile_sync {

// Protocol version 1 labels. Shared with the phone app byte for byte; never change them.
namespace label {
inline constexpr std::string_view pairing_key = "lorvex-mobile-pair-v1";
inline constexpr std::string_view sas = "lxm-sas-v1";
inline constexpr std::string_view code_map = "lxm-code-map";
inline constexpr std::string_view code_mac = "lxm-code-mac-v1";
inline constexpr std::string_view code_encryption = "lxm-code-enc-v1";
inline constexpr std::string_view phone_proof = "lxm-code-proof-v1";
inline constexpr std::string_view code_answer = "lxm-code-v1";
inline constexpr std::string_view pair_answer = "lxm-pair-v1";
inline constexpr std::string_view auth = "lxm-auth-v1";
inline constexpr std::string_view sync = "lxm-sync-v1";
inline constexpr std::string_view unpair = "lxm-unpair-v1";
inline constexpr std::string_view encryption = "lxm-enc-v1";
inline constexpr std::string_view response = "lxm-resp-v1";
inline constexpr std::string_view discovery = "lxm-discover-v1";
inline constexpr std::string_view discovery_reply = "lxm-discover-reply-v1";
static_assert(pairing_key.size() == 21 && sas.size() == 10 && code_map.size() == 12 &&
              code_mac.size() == 15 && code_encryption.size() == 15 && phone_proof.size() == 17 &&
              code_answer.size() == 11 && pair_answer.size() == 11);
static_assert(auth.size() == 11 && sync.size() == 11 && unpair.size() == 13 &&
              encryption.size() == 10 && response.size() == 11 && discovery.size() == 15 &&
              discovery_reply.size() == 21);
}  // namespace label

// The nine answer codes; the name is what the phone sees.
enum class AnswerCode : std::uint8_t {
  window_closed = 0,
  unsupported_version = 1,
  bad_request = 2,
  denied = 3,
  device_unknown = 4,
  stale = 5,
  replay = 6,
  rate_limited = 7,
  code_mismatch = 8,
};
std::string_view answer_code_name(AnswerCode code);

// A refusal of the host: the code and, for registry and confirmation failures, a fixed detail
// ("device_store", "device_secret", "payload_unavailable", "payload_encoding", "pair_key",
// "pair_seal", ...). The phone only ever sees the code.
struct HostError {
  AnswerCode code = AnswerCode::bad_request;
  std::string detail;
  bool operator==(const HostError&) const = default;
};

// {"ok":true,"data":"<base64url of bytes>"} and {"ok":false,"code":"<name>"}, compact.
std::string data_answer_json(std::span<const std::uint8_t> bytes);
std::string code_answer_json(AnswerCode code);

// URL-safe Base64 without padding; decoding trims white space at both ends and refuses padding.
std::string b64url(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> b64url_decode(std::string_view text);
// The same, decoding only to exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> b64url_decode_exact(std::string_view text,
                                                             std::size_t size);
// Offline code text: every white space character anywhere removed, then strict decoding.
std::optional<std::vector<std::uint8_t>> decode_offline_code(std::string_view text);

// A UUID text: 32 hex digits, the hyphenated form, the hyphenated form in braces, or
// "urn:uuid:" and the hyphenated form.
bool is_uuid_text(std::string_view text);

struct PairRequest {
  int v = 0;
  std::string pk;  // base64url text as sent
  std::string device_id;
  std::string name;  // as sent (untrimmed)
  std::string platform;
};
struct CodeHelloRequest {
  int v = 0;
  std::string sid;
  std::string ya;
};
struct CodeConfirmRequest {
  int v = 0;
  std::string mac;
};
struct SyncRequest {
  int v = 0;
  std::string device_id;
  std::int64_t ts = 0;
  std::string cnonce;
  std::string mac;
};

// Strict readers of the request bodies: a JSON object (unknown members ignored) or an array of
// the values in member order; any failure is nothing.
std::optional<PairRequest> parse_pair_request(std::string_view body);
std::optional<CodeHelloRequest> parse_code_hello(std::string_view body);
std::optional<CodeConfirmRequest> parse_code_confirm(std::string_view body);
std::optional<SyncRequest> parse_sync_request(std::string_view body);

// A pair request that passed its checks: the name trimmed, the key decoded.
struct CheckedPairRequest {
  std::string device_id;
  std::string name;
  std::string platform;
  std::array<std::uint8_t, 32> phone_key{};
};
// The request checks in protocol order: version, key, device id and name, name length,
// platform. The first failing check decides the code.
std::optional<AnswerCode> check_pair_request(const PairRequest& request, CheckedPairRequest& out);

// The six digits of the comparison number from the first four SAS bytes.
std::string sas_from_bytes(std::span<const std::uint8_t> sas_bytes);
// The six digits of a pairing code from a 32-bit draw; nothing when the draw must be repeated
// (4,294,000,000 and above), so every code is equally likely.
std::optional<std::string> pairing_code_from_draw(std::uint32_t draw);

// lorvex-pair://v1?h=HOST&p=PORT&k=KEY&t=TOKEN&n=NAME, form-encoded.
std::string build_pairing_uri(std::string_view host, std::uint16_t port,
                              std::span<const std::uint8_t> public_key,
                              std::span<const std::uint8_t> token, std::string_view desktop_name);
// application/x-www-form-urlencoded of one value.
std::string form_encode(std::string_view text);

// RFC 3339 in UTC, whole seconds, "Z"; "1970-01-01T00:00:00Z" when out of range.
std::string format_sync_timestamp(std::int64_t unix_seconds);

// The larger of max(now, 0) and old + 1, the +1 stopping at the largest value.
std::uint64_t next_revision(std::uint64_t old_revision, std::int64_t now);

// |now - ts| <= 120 in signed arithmetic, overflow counting as stale.
bool is_fresh(std::int64_t now, std::int64_t ts);

// label || deviceId || decimal ts || nonce: the tag message of a signed request and a probe.
std::vector<std::uint8_t> request_proof_message(std::string_view label, std::string_view device_id,
                                                std::int64_t ts,
                                                std::span<const std::uint8_t> nonce);
// deviceId || decimal ts || nonce: the associated data of a sync answer.
std::vector<std::uint8_t> sync_associated_data(std::string_view device_id, std::int64_t ts,
                                               std::span<const std::uint8_t> nonce);

// The desktop's name for phones: COMPUTERNAME, else HOSTNAME (when COMPUTERNAME is unset or not
// valid UTF-8), trimmed; "Lorvex" when that leaves nothing. The values are passed in.
std::string desktop_display_name(const char* computer_name, const char* host_name);

// A strict dotted IPv4 text of at most 15 bytes (four parts, no leading zeros).
std::optional<std::array<std::uint8_t, 4>> parse_bind_ipv4(std::string_view text);
// First octet 10 or 127, 100.64-127, 172.16-31 or 192.168.
bool is_bindable_private_ipv4(std::array<std::uint8_t, 4> octets);
// Ranks 192.168/16, 10/8, 172.16/12, 100.64/10 (loopback and others dropped), first
// occurrence kept, order kept within a rank.
std::vector<std::string> rank_private_ipv4(std::span<const std::array<std::uint8_t, 4>> found);

}  // namespace lorvex::mobile_sync
