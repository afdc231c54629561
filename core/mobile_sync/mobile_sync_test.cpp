// The protocol's data rules: answers, strict request records, pair request checks, the SAS and
// pairing code, the pairing URI, timestamps and revisions, freshness, the device file's reading
// and writing rules, selection top-up, the HTTP head rules, the limiter and the nonce memory.
#include <gtest/gtest.h>

#include "core/mobile_sync/devices_file.h"
#include "core/mobile_sync/http_frame.h"
#include "core/mobile_sync/protocol.h"

namespace lorvex::mobile_sync {
namespace {

// At 6 bits each, 43 characters carry 258 bits: the 256 of a 32-byte key and 2 left over.
const std::string kKey = std::string(43, 'A');  // 32 zero bytes in base64url

// The version goes in without quotes so that a case can pass 1.0 or a quoted "1". The other values
// are quoted but not escaped, so they must not contain quotes or backslashes.
std::string pair_body(std::string v, std::string pk, std::string id, std::string name,
                      std::string platform) {
  return "{\"v\":" + v + ",\"pk\":\"" + pk + "\",\"deviceId\":\"" + id + "\",\"name\":\"" + name +
         "\",\"platform\":\"" + platform + "\"}";
}

// The bytes FB FF split into the 6-bit groups 62, 63 and 60, the last filled with zero bits, which
// gives "-_8". They are chosen because the first two groups are where the URL alphabet differs
// from the standard one, which has "+" and "/" there.
TEST(MobileSyncProtocol, AnswersAreCompactEnvelopes) {
  EXPECT_EQ(code_answer_json(AnswerCode::rate_limited), R"({"ok":false,"code":"rate_limited"})");
  const std::uint8_t bytes[] = {0xFB, 0xFF};
  EXPECT_EQ(data_answer_json(bytes), R"({"ok":true,"data":"-_8"})");
  EXPECT_EQ(data_answer_json({}), R"({"ok":true,"data":""})");
  EXPECT_EQ(code_answer_json(AnswerCode::bad_request).size(), 33u);
}

// Spaces and line breaks around a key are tolerated, but padding is not. 42 characters hold 252
// bits, too few for 32 bytes, and "ab+/" uses the standard alphabet. The offline code goes further
// and also allows white space in the middle, so a code wrapped over lines still decodes.
TEST(MobileSyncProtocol, Base64UrlTrimsAndRefusesPadding) {
  EXPECT_TRUE(b64url_decode_exact("  " + kKey + " \n", 32));
  EXPECT_FALSE(b64url_decode_exact(kKey + "=", 32));
  EXPECT_FALSE(b64url_decode_exact(std::string(42, 'A'), 32));
  EXPECT_FALSE(b64url_decode("ab+/"));
  auto split = decode_offline_code("  -_\n 8\t");
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, (std::vector<std::uint8_t>{0xFB, 0xFF}));
  EXPECT_FALSE(decode_offline_code("-_8="));
}

// Covers the shape of the record, not the meaning of its values: the short "pk" and "deviceId"
// texts parse here and are left to check_pair_request. The version must be an integer in range, so
// 1.0, a quoted 1 and 300 all fail. White space may follow the record but other text may not. The
// array form gives the values in the order v, pk, deviceId, name, platform.
TEST(MobileSyncProtocol, PairRequestReadingIsStrict) {
  const std::string id = "123e4567-e89b-12d3-a456-426614174000";
  struct Case {
    std::string body;
    bool parses;
  };
  const Case cases[] = {
      {pair_body("1", kKey, id, "Phone", "ios"), true},
      {pair_body("1.0", kKey, id, "Phone", "ios"), false},
      {pair_body("\"1\"", kKey, id, "Phone", "ios"), false},
      {pair_body("300", kKey, id, "Phone", "ios"), false},
      {pair_body("1", kKey, id, "Phone", "ios") + " x", false},
      {pair_body("1", kKey, id, "Phone", "ios") + " \n", true},
      {R"({"v":1,"v":1,"pk":"a","deviceId":"b","name":"c","platform":"ios"})", false},
      {R"({"v":1,"pk":"a","deviceId":"b","name":"c"})", false},
      {R"([1,"a","b","c","ios"])", true},
      {R"({"v":1,"pk":"a","deviceId":"b","name":"c","platform":"ios","extra":{"x":1}})", true},
  };
  // The body is printed on failure, since the loop would otherwise not show which case broke.
  for (const auto& c : cases) EXPECT_EQ(parse_pair_request(c.body).has_value(), c.parses) << c.body;
}

// The first case breaks several rules at once and still expects unsupported_version, which pins
// the version check ahead of the others. An empty code means the request is accepted. The UUID may
// be written with braces, as a URN or without hyphens, while the platform is case-sensitive.
TEST(MobileSyncProtocol, PairRequestChecksInOrder) {
  const std::string id = "123e4567-e89b-12d3-a456-426614174000";
  // The name limit counts characters, not bytes: each of these takes three bytes in UTF-8, so 64
  // of them make 192 bytes and are accepted, while a 65th character is refused.
  std::string chinese64, chinese65;
  for (int i = 0; i < 64; ++i) chinese64 += "手";
  chinese65 = chinese64 + "机";
  struct Case {
    PairRequest request;
    std::optional<AnswerCode> code;
  };
  const Case cases[] = {
      {{2, "!", id, "", "x"}, AnswerCode::unsupported_version},
      {{1, kKey + "=", id, "P", "ios"}, AnswerCode::bad_request},
      {{1, " " + kKey + " ", id, "P", "ios"}, std::nullopt},
      {{1, kKey, "not-a-uuid", "P", "ios"}, AnswerCode::bad_request},
      {{1, kKey, "{" + id + "}", "P", "ios"}, std::nullopt},
      {{1, kKey, "urn:uuid:" + id, "P", "ios"}, std::nullopt},
      {{1, kKey, "123e4567e89b12d3a456426614174000", "P", "ios"}, std::nullopt},
      {{1, kKey, id, "   ", "ios"}, AnswerCode::bad_request},
      {{1, kKey, id, chinese64, "android"}, std::nullopt},
      {{1, kKey, id, chinese65, "android"}, AnswerCode::bad_request},
      {{1, kKey, id, "P", "iOS"}, AnswerCode::bad_request},
  };
  for (const auto& c : cases) {
    CheckedPairRequest out;
    EXPECT_EQ(check_pair_request(c.request, out), c.code) << c.request.device_id;
  }
  CheckedPairRequest out;
  // The name comes out trimmed, but the device id stays exactly as sent, braces included, so a
  // comparison must use the same spelling.
  ASSERT_FALSE(check_pair_request({1, kKey, "{" + id + "}", "  Pixel  ", "ios"}, out));
  EXPECT_EQ(out.name, "Pixel");
  EXPECT_EQ(out.device_id, "{" + id + "}");
}

// The four bytes are read as a big-endian number and its last six digits are kept with leading
// zeros: FF FF FF FF is 4294967295, which gives 967295.
TEST(MobileSyncProtocol, SasAndPairingCode) {
  const std::uint8_t seven[] = {0, 0, 0, 7};
  const std::uint8_t all[] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(sas_from_bytes(seven), "000007");
  EXPECT_EQ(sas_from_bytes(all), "967295");
  EXPECT_EQ(pairing_code_from_draw(4217), "004217");
  EXPECT_EQ(pairing_code_from_draw(4293999999U), "999999");
  // 4294000000 is the largest multiple of a million that fits in 32 bits. Accepting draws from
  // there up would make the codes 000000 to 967295 slightly more likely than the rest, so such a
  // draw yields no code.
  EXPECT_FALSE(pairing_code_from_draw(4294000000U));
}

// Form encoding turns each space into "+" and the two UTF-8 bytes of "é" into %C3%A9. The 16 token
// bytes make 22 characters: 21 full groups of ones, then the last two one bits filled with four
// zeros, which is 48 or "w".
TEST(MobileSyncProtocol, PairingUriIsFormEncoded) {
  const std::vector<std::uint8_t> key(32, 0), token(16, 0xFF);
  const std::string uri = build_pairing_uri("192.168.1.20", 50123, key, token, "Office PC é");
  EXPECT_EQ(uri, "lorvex-pair://v1?h=192.168.1.20&p=50123&k=" + kKey +
                     "&t=_____________________w&n=Office+PC+%C3%A9");
}

// Times before 1970 format normally, 1709251199 is the last second of a leap day, and a time too
// far out to be a date falls back to the epoch.
TEST(MobileSyncProtocol, TimestampsRevisionsAndFreshness) {
  EXPECT_EQ(format_sync_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_sync_timestamp(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(format_sync_timestamp(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_sync_timestamp(std::numeric_limits<std::int64_t>::max()),
            "1970-01-01T00:00:00Z");
  // The next revision is the larger of the clock and the old revision plus one, so it still rises
  // when the clock stands still or is negative. At the top of the range it stays put and does not
  // wrap to 0.
  EXPECT_EQ(next_revision(5, 100), 100u);
  EXPECT_EQ(next_revision(100, 100), 101u);
  EXPECT_EQ(next_revision(7, -3), 8u);
  EXPECT_EQ(next_revision(UINT64_MAX, 100), UINT64_MAX);
  // The window is 120 seconds either way, ends included: 880 and 1120 pass against 1000, 879 and
  // 1121 do not. The extreme values guard against a plain signed subtraction, which would
  // overflow.
  EXPECT_TRUE(is_fresh(1000, 880));
  EXPECT_TRUE(is_fresh(1000, 1120));
  EXPECT_FALSE(is_fresh(1000, 879));
  EXPECT_FALSE(is_fresh(1000, 1121));
  EXPECT_FALSE(is_fresh(1000, std::numeric_limits<std::int64_t>::min()));
  EXPECT_FALSE(is_fresh(std::numeric_limits<std::int64_t>::min(), 1000));
}

// The refused timestamp is 2 to the power 63, one more than a signed 64-bit integer holds, and
// version 256 is one more than fits in eight bits. The array form needs all five values.
TEST(MobileSyncProtocol, SyncRequestAndProofMessage) {
  auto r = parse_sync_request(R"({"v":1,"deviceId":"d","ts":-5,"cnonce":"a","mac":"b"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ts, -5);
  EXPECT_FALSE(parse_sync_request(
      R"({"v":1,"deviceId":"d","ts":9223372036854775808,"cnonce":"a","mac":"b"})"));
  EXPECT_FALSE(parse_sync_request(R"({"v":256,"deviceId":"d","ts":1,"cnonce":"a","mac":"b"})"));
  EXPECT_TRUE(parse_sync_request(R"([1,"d",1,"a","b"])"));
  EXPECT_FALSE(parse_sync_request(R"([1,"d",1,"a"])"));
  const std::uint8_t nonce[] = {1, 2};
  // The message is the label, the device id, the timestamp as decimal text and the raw nonce
  // bytes, in that order. Both sides must build it byte for byte alike, so -42 contributes three
  // characters, not eight binary bytes.
  auto msg = request_proof_message("L", "dev", -42, nonce);
  EXPECT_EQ(msg, (std::vector<std::uint8_t>{'L', 'd', 'e', 'v', '-', '4', '2', 1, 2}));
}

// The second name is used only when the first is null. A first name that is blank goes straight to
// the built-in name, even though "laptop" is available.
TEST(MobileSyncProtocol, DesktopNameAndAddresses) {
  EXPECT_EQ(desktop_display_name("  OFFICE-PC ", "x"), "OFFICE-PC");
  EXPECT_EQ(desktop_display_name(nullptr, "laptop"), "laptop");
  EXPECT_EQ(desktop_display_name("   ", "laptop"), "Lorvex");
  EXPECT_EQ(desktop_display_name(nullptr, nullptr), "Lorvex");
  // Each text breaks one rule of the dotted form: leading zeros, three parts, trailing text, a
  // part above 255, or nothing at all.
  for (const char* bad : {"192.168.001.020", "192.168.1", "8.8.8.8x", "1.2.3.256", ""}) {
    EXPECT_FALSE(parse_bind_ipv4(bad)) << bad;
  }
  struct Case {
    const char* ip;
    bool ok;
  };
  for (const Case c : {Case{"127.0.0.1", true}, Case{"100.64.0.1", true}, Case{"8.8.8.8", false},
                       Case{"100.128.0.1", false}, Case{"172.32.0.1", false},
                       Case{"192.169.0.1", false}, Case{"172.16.0.1", true}}) {
    auto o = parse_bind_ipv4(c.ip);
    ASSERT_TRUE(o) << c.ip;
    EXPECT_EQ(is_bindable_private_ipv4(*o), c.ok) << c.ip;
  }
  const std::array<std::uint8_t, 4> found[] = {{10, 1, 2, 3},    {192, 168, 0, 9}, {172, 20, 0, 1},
                                               {100, 100, 0, 1}, {172, 32, 0, 1},  {127, 0, 0, 1},
                                               {192, 168, 0, 9}};
  EXPECT_EQ(rank_private_ipv4(found),
            (std::vector<std::string>{"192.168.0.9", "10.1.2.3", "172.20.0.1", "100.100.0.1"}));
}

TEST(MobileSyncDevicesFile, ReadingRules) {
  auto empty = parse_devices_file(R"({"devices": []})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->revision, 0u);
  EXPECT_FALSE(empty->lan_port);
  EXPECT_EQ(write_devices_file(*empty), "{\n  \"revision\": 0,\n  \"devices\": []\n}");
  struct Case {
    const char* text;
    bool ok;
  };
  // Missing members fall back to defaults at the top level, but a device needs its createdAt and
  // an entry its key. The nested array case gives the six device values by position, with null
  // standing for no last sync.
  const Case cases[] = {
      {"{}", true},
      {"{}x", false},
      {R"({"revision":-1})", false},
      {R"({"lanPort":65536})", false},
      {R"({"lanPort":null})", true},
      {R"({"devices":[{"deviceId":"a","name":"n","platform":"ios"}]})", false},
      {R"({"devices":[{"deviceId":"a","name":"n","platform":"ios","createdAt":1}]})", true},
      {R"({"devices":[{"deviceId":"a","deviceId":"b","name":"n","platform":"ios","createdAt":1}]})",
       false},
      {R"({"devices":[["a","n","ios",1,null,{"entries":[["k",true]]}]]})", true},
      {R"({"devices":[{"deviceId":"a","name":"n","platform":"ios","createdAt":1,"selection":{"entries":[{"share":true}]}}]})",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_devices_file(c.text).has_value(), c.ok) << c.text;

  auto file = parse_devices_file(
      R"({"revision":3,"lanPort":5000,"devices":[{"deviceId":"a","name":"n","platform":"ios","createdAt":1,
      "selection":{"entries":[{"key":"web:exa"},{"key":"decision","share":false},{"key":"decision:zaz","share":true}]}}]})");
  ASSERT_TRUE(file);
  const auto& sel = file->devices[0].selection;
  // The "decision" entry is gone and its share value, false, goes to the two keys that were
  // missing. "decision:zaz" was already listed, so it stays shared and keeps its place before
  // them.
  EXPECT_EQ(sel, (std::vector<SelectionEntry>{{"web:exa", false},
                                              {"decision:zaz", true},
                                              {"decision:zaz-1.13", false},
                                              {"decision:devazuvu-decision-27b", false}}));
  EXPECT_FALSE(file->devices[0].last_sync_at);
  // The second reading finds no old key left to expand, so writing and reading again must give
  // equal data.
  auto again = parse_devices_file(write_devices_file(*file));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *file);
  EXPECT_EQ(device_json(file->devices[0]).find("\"lastSyncAt\":null") != std::string::npos, true);
}

// "chat:b" is offered twice but added once, and the shared "chat:a" keeps its setting. The second
// call finds every key present and returns false, which tells a caller that nothing changed.
TEST(MobileSyncDevicesFile, TopUpAppendsUnsharedOnce) {
  std::vector<SelectionEntry> entries{{"chat:a", true}, {"web:exa", false}};
  const std::vector<std::string> keys{"chat:a", "chat:b", "chat:b", "web:exa", "skills"};
  EXPECT_TRUE(top_up_selection(entries, keys));
  EXPECT_EQ(entries,
            (std::vector<SelectionEntry>{
                {"chat:a", true}, {"web:exa", false}, {"chat:b", false}, {"skills", false}}));
  EXPECT_FALSE(top_up_selection(entries, keys));
}

// The unknown member "x" is skipped. In the last refused text the repeated "key" has to be caught
// by parse_strict_json, because the lookups that follow see a single value for each name.
TEST(MobileSyncDevicesFile, SelectionArgument) {
  auto ok = parse_selection_argument(R"({"entries":[{"key":"a"},{"key":"b","share":true}],"x":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<SelectionEntry>{{"a", false}, {"b", true}}));
  for (const char* bad :
       {R"({})", R"({"entries":[{"share":true}]})", R"({"entries":[{"key":"a","share":1}]})",
        R"({"entries":[{"key":"a","key":"b"}]})"}) {
    EXPECT_FALSE(parse_selection_argument(bad)) << bad;
  }
}

// Two spaces after GET produce an empty part, so the request line has four parts and fails. A plus
// sign before the length is accepted, while a minus sign or a list such as "5, 5" is not. The byte
// FF can never occur in valid UTF-8, so that head fails before it is split.
TEST(MobileSyncHttp, HeadRules) {
  struct Case {
    const char* head;
    bool ok;
  };
  const Case cases[] = {
      {"GET /lxm/v1/ping?x=1 HTTP/1.1", true},
      {"GET /lxm/v1/ping HTTP/1.1 extra", false},
      {"GET  /lxm/v1/ping HTTP/1.1", false},
      {"GET /lxm/v1/ping HTTP/2", false},
      {"POST /a HTTP/1.1\r\nContent-Length: +5", true},
      {"POST /a HTTP/1.1\r\nContent-Length: 5, 5", false},
      {"POST /a HTTP/1.1\r\nContent-Length: -5", false},
      {"POST /a HTTP/1.1\r\nTransfer-Encoding: identity", false},
      {"POST /a HTTP/1.1\r\nNoColon", false},
      {"POST /a HTTP/1.1\r\n\xff: x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request_head(c.head).has_value(), c.ok) << c.head;
  auto h = parse_request_head("POST /a?q HTTP/1.1\r\nContent-Length: +5\r\nExpect: 100-Continue");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->path, "/a");
  EXPECT_EQ(h->content_length, 5u);
  EXPECT_TRUE(h->expect_continue);
  // Header names are compared without trimming, so a space before the colon makes this an unknown
  // header: the head still parses, but no length is set.
  auto blank = parse_request_head("POST /a HTTP/1.1\r\nContent-Length : 5");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->content_length);
  EXPECT_EQ(host_response(403, ""),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: "
            "0\r\nConnection: close\r\n\r\n");
}

// Instants are passed in, so a minute passes without waiting. The fifth strike, at 59 seconds, is
// inside the window opened at 0 and blocks until 119: at 118 the address is still blocked, at 119
// it is free. The second address has no strikes of its own yet and is unaffected.
TEST(MobileSyncHttp, LimiterBlocksAtTheFifthStrike) {
  AddressLimiter limiter;
  PeerAddress a;
  a.bytes[0] = 127;
  PeerAddress b = a;
  b.bytes[3] = 2;
  const Instant t0{};
  for (int i = 0; i < 4; ++i) limiter.record_strike(a, t0 + std::chrono::seconds(i));
  EXPECT_FALSE(limiter.is_blocked(a, t0 + std::chrono::seconds(5)));
  limiter.record_strike(a, t0 + std::chrono::seconds(59));
  EXPECT_TRUE(limiter.is_blocked(a, t0 + std::chrono::seconds(60)));
  EXPECT_FALSE(limiter.is_blocked(b, t0 + std::chrono::seconds(60)));
  EXPECT_TRUE(limiter.is_blocked(a, t0 + std::chrono::seconds(118)));
  EXPECT_FALSE(limiter.is_blocked(a, t0 + std::chrono::seconds(119)));
  // Strikes spread over more than a minute start a new count.
  for (int i = 0; i < 4; ++i) limiter.record_strike(b, t0 + std::chrono::seconds(i));
  // 61 seconds after the first strike the old window is over, so this fifth strike counts as the
  // first of a new one and blocks nothing.
  limiter.record_strike(b, t0 + std::chrono::seconds(61));
  EXPECT_FALSE(limiter.is_blocked(b, t0 + std::chrono::seconds(62)));
}

TEST(MobileSyncHttp, ReplayMemoryForgetsTheOldest) {
  ReplayMemory memory;
  // Spreads the number over two bytes, since one byte would repeat after 256 values and the later
  // inserts would be refused as duplicates. 1024 becomes the bytes 0 and 4.
  auto nonce = [](int i) {
    ReplayMemory::Nonce n{};
    n[0] = static_cast<std::uint8_t>(i & 0xFF);
    n[1] = static_cast<std::uint8_t>(i >> 8);
    return n;
  };
  EXPECT_TRUE(memory.remember("d", nonce(0)));
  EXPECT_FALSE(memory.remember("d", nonce(0)));
  // Nonces are kept per device, so one used by "d" is still new for "e".
  EXPECT_TRUE(memory.remember("e", nonce(0)));
  // Together with nonce 0 this makes 1,025 for the device, one over the limit, so nonce 0 is
  // dropped and nonce 1 becomes the oldest. A dropped nonce is accepted again as new.
  for (int i = 1; i <= 1024; ++i) EXPECT_TRUE(memory.remember("d", nonce(i)));
  EXPECT_FALSE(memory.contains("d", nonce(0)));
  EXPECT_TRUE(memory.contains("d", nonce(1)));
  EXPECT_TRUE(memory.remember("d", nonce(0)));
}

}  // namespace
}  // namespace lorvex::mobile_sync
