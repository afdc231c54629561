/*
 * Exercises the small shared helpers with fixed inputs and expected results, mostly as tables of
 * cases run through one loop. It covers encoding, address and timestamp parsing, text trimming,
 * audio peaks, storage URLs and the lifetime rules of the cooldown table, credentials and JsonBox.
 * Parsers are given near misses next to valid input, because they must refuse these and not repair
 * them. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/helpers/base64.h"
#include "core/helpers/ip_address.h"
#include "core/helpers/json_box.h"
#include "core/helpers/rfc3339.h"
#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::helpers {
namespace {

TEST(Base64, RoundTripsBothAlphabetsAndRejectsBadInput) {
  const std::string data = "\xFB\xFF\xBF hello\x00!";
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe})
    for (bool pad : {true, false})
      for (std::size_t n = 0; n <= data.size(); ++n) {
        // Taking prefixes of growing length produces each remainder modulo three, and so each form
        // of the final group.
        std::string enc = base64_encode(std::string_view(data).substr(0, n), alphabet, pad);
        auto dec = base64_decode(enc, alphabet, pad);
        ASSERT_TRUE(dec.has_value()) << enc;
        EXPECT_EQ(std::string(dec->begin(), dec->end()), data.substr(0, n));
      }
  EXPECT_EQ(base64_encode("foobar", Base64Alphabet::Standard, true), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo", Base64Alphabet::Standard, true), "Zm8=");
  // The bits 11111011 11111111 split into 62, 63 and 60, so the first two characters differ
  // between the alphabets and the last is 8 in both.
  EXPECT_EQ(base64_encode("\xFB\xFF", Base64Alphabet::Standard, false), "+/8");
  EXPECT_EQ(base64_encode("\xFB\xFF", Base64Alphabet::UrlSafe, false), "-_8");
  // In order: missing padding, a length of five, too many signs, a sign inside the data, non-zero
  // leftover bits, a space, and characters of the other alphabet.
  const char* bad_padded[] = {"Zm8", "Zm8==", "Z===", "Zm=8", "Zm9=", "Zm8 ", "-_8="};
  for (auto b : bad_padded) EXPECT_FALSE(base64_decode(b, Base64Alphabet::Standard, true)) << b;
  // In unpadded mode the sign is treated as data and is refused.
  EXPECT_FALSE(base64_decode("Zm8=", Base64Alphabet::Standard, false));
  EXPECT_FALSE(base64_decode("Zm9", Base64Alphabet::Standard, false));  // leftover bits
}

TEST(IpAddress, ParseAndFormat) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: not a literal
  };
  // The formatted text is canonical: lower case, no leading zeros, and :: for the longest run of
  // zero groups, so 1:0:0:2:0:0:0:3 shortens the second run. An IPv4 address mapped into IPv6
  // stays IPv6 and prints in hex, with 1.2 becoming 0x0102. Zone suffixes are refused.
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"255.255.255.255", "255.255.255.255"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.4.", nullptr},
      {"0x1.2.3.4", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"12345::", nullptr},
      {"fe80::1%eth0", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = parse_ip_literal(c.text);
    if (!c.formatted) {
      EXPECT_FALSE(ip.has_value());
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->kind == IpAddress::Kind::V4 ? format_ipv4(ip->v4) : format_ipv6(ip->v6),
              c.formatted);
  }
}

TEST(IsPrivateOrLocalAddress, Ranges) {
  struct Case {
    const char* ip;
    bool yes;
  };
  // The cases sit at the edges of the ranges: 172.16 to 172.31, 100.64 to 100.127 and fe80 to
  // febf. A mapped IPv4 address is judged by the address inside it, and the unspecified addresses
  // count as neither private nor local.
  const Case cases[] = {
      {"10.0.0.1", true},
      {"127.0.0.1", true},
      {"172.16.0.1", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.3.4", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"::", false},
      {"fd00::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"::ffff:192.168.1.1", true},
      {"::ffff:8.8.8.8", false},
      {"2001:db8::1", false},
  };
  // The parse result is dereferenced unchecked, so each text in the table must be a valid literal.
  for (const auto& c : cases)
    EXPECT_EQ(is_private_or_local_address(*parse_ip_literal(c.ip)), c.yes) << c.ip;
}

TEST(UnicodeText, TrimAndCase) {
  // U+3000 in front and U+0085 at the end are white space beyond ASCII, while the space between
  // the letters stays.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\t\xC2\x85"), "a b");
  // The literal is split because a hex escape takes in all hex digits that follow, and the letter
  // a is one.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "a"),
            "\xE2\x80\x8B"
            "a");  // ZWSP is not white space
  // A byte that isn't valid UTF-8 is kept as it is and doesn't stop the space after it from being
  // trimmed.
  EXPECT_EQ(trim_white_space("a\xFF "), "a\xFF");
  EXPECT_EQ(remove_white_space(" a\nb\xE2\x80\x83"
                               "c"),
            "abc");
  EXPECT_EQ(unicode_lower("ÀÉ İ Σ"), unicode_lower("àé i̇ σ"));
  EXPECT_EQ(ascii_lower("ÀBC"), "Àbc");
}

TEST(PcmPeak, Samples) {
  // Samples are signed 16-bit little-endian. This one is -32768, whose magnitude doesn't fit the
  // signed type, so the peak must be held in a wider or unsigned one.
  const std::vector<std::uint8_t> min_sample = {0x00, 0x80};
  EXPECT_EQ(pcm_peak(min_sample, 0, 2), 32768u);
  // The odd last byte is no complete sample and is ignored, which leaves 0x0010 = 16.
  const std::vector<std::uint8_t> three = {0x10, 0x00, 0xFF};
  EXPECT_EQ(pcm_peak(three, 0, 3), 16u);
  // The samples are 1, -64 and 32767. The calls below pick parts of them, and a bound beyond the
  // buffer is cut to its end.
  const std::vector<std::uint8_t> mixed = {0x01, 0x00, 0xC0, 0xFF, 0xFF, 0x7F};
  EXPECT_EQ(pcm_peak(mixed, 0, 6), 32767u);
  EXPECT_EQ(pcm_peak(mixed, 0, 4), 64u);
  EXPECT_EQ(pcm_peak(mixed, 0, 1), 0u);
  EXPECT_EQ(pcm_peak(mixed, 4, 100), 32767u);
}

TEST(FailoverCooldown, ExpiresAndForgets) {
  FailoverCooldowns table;
  table["a"] = {100, 500};
  // The end of the cooldown is exclusive. The first part of the time is compared before the
  // second, so {99, 999999999} is still earlier than {100, 500}.
  EXPECT_TRUE(is_in_failover_cooldown(table, "a", {100, 499}));
  EXPECT_TRUE(is_in_failover_cooldown(table, "a", {99, 999999999}));
  EXPECT_FALSE(is_in_failover_cooldown(table, "a", {100, 500}));
  // The lookup that finds an entry expired also erases it, so even an earlier time no longer
  // counts as cooling down afterwards.
  EXPECT_FALSE(table.contains("a"));
  EXPECT_FALSE(is_in_failover_cooldown(table, "a", {0, 0}));
  EXPECT_FALSE(is_in_failover_cooldown(table, "missing", {0, 0}));
}

TEST(DeltaText, NonEmptyStringsOnly) {
  auto chunk = nlohmann::json::parse(
      R"({"choices":[{"delta":{"content":"hi","reasoning_content":"","role":7}}]})");
  // An empty string, a number and a missing key all give no text, so a caller needs to handle only
  // one kind of absence.
  EXPECT_EQ(delta_text(chunk, "content"), "hi");
  EXPECT_FALSE(delta_text(chunk, "reasoning_content").has_value());
  EXPECT_FALSE(delta_text(chunk, "role").has_value());
  EXPECT_FALSE(delta_text(chunk, "missing").has_value());
  // JSON of the wrong shape also gives no text and throws no exception.
  EXPECT_FALSE(delta_text(nlohmann::json::parse("[1]"), "content").has_value());
  EXPECT_FALSE(delta_text(nlohmann::json::parse(R"({"choices":"x"})"), "content").has_value());
}

TEST(SharedHelpers, SpeechIdsHostsKeysUrlsAndTypes) {
  for (const char* ok : {"whisper-small", "a.b_c-1", "X"})
    EXPECT_TRUE(is_valid_speech_model_id(ok));
  for (const char* bad : {".hidden", "a b", "a/b", "模型", ""})
    EXPECT_FALSE(is_valid_speech_model_id(bad)) << bad;

  // The scheme and path are dropped and a port is kept.
  EXPECT_EQ(endpoint_host("https://oss-cn-hangzhou.aliyuncs.com/path"),
            "oss-cn-hangzhou.aliyuncs.com");
  EXPECT_EQ(endpoint_host("  minio.local:9000 "), "minio.local:9000");
  EXPECT_EQ(endpoint_host(""), "");

  // Leading slashes go and inner ones stay as separators. Other characters are escaped byte by
  // byte in UTF-8, so ü becomes two escapes.
  EXPECT_EQ(encode_object_key("/a b/ü.txt"), "a%20b/%C3%BC.txt");
  EXPECT_EQ(encode_object_key("//x~y_z-1.2+3"), "x~y_z-1.2%2B3");

  // A public base URL takes precedence over the address built from the provider, and its trailing
  // slashes are removed to avoid doubling them.
  StorageProfileView cdn{"aws_s3", "", "us-east-1", "bkt", "https://cdn.example.com//"};
  EXPECT_EQ(object_public_url(cdn, "/a b.png"), "https://cdn.example.com/a%20b.png");
  StorageProfileView aws{"aws_s3", "", "eu-west-1", "bkt", std::nullopt};
  EXPECT_EQ(object_public_url(aws, "k.png"), "https://bkt.s3.eu-west-1.amazonaws.com/k.png");
  // A base of spaces counts as none, so the result has the same form as the one above.
  StorageProfileView blank_base{"aws_s3", "", "eu-west-1", "bkt", "  "};
  EXPECT_EQ(object_public_url(blank_base, "k"), "https://bkt.s3.eu-west-1.amazonaws.com/k");
  StorageProfileView oss{"aliyun_oss", "https://oss-cn-hangzhou.aliyuncs.com", "", "bkt",
                         std::nullopt};
  EXPECT_EQ(object_public_url(oss, "dir/k"), "https://bkt.oss-cn-hangzhou.aliyuncs.com/dir/k");

  struct Mime {
    const char* name;
    const char* type;
  };
  // Only the part after the last dot of the file name counts, in any case. A leading dot, a final
  // dot or a dot in a directory gives no extension, and an unknown one falls back to the generic
  // type.
  const Mime mimes[] = {
      {"photo.JPG", "image/jpeg"},
      {"a/b/c.webp", "image/webp"},
      {"notes.md", "text/markdown; charset=utf-8"},
      {".env", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"dir.v2/readme", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"clip.m4v", "video/mp4"},
      {"", "application/octet-stream"},
  };
  for (const auto& m : mimes) EXPECT_EQ(mime_for_extension(m.name), m.type) << m.name;
}

TEST(CredentialWiping, WholeCapacityIsZeroed) {
  std::string secret(100, 's');
  // The capacity is fixed before the pointer is taken, since a later reallocation would leave the
  // pointer dangling.
  secret.reserve(500);
  const char* buffer = secret.data();
  std::size_t capacity = secret.capacity();
  secret.resize(10);  // the old bytes beyond the size are still in the buffer
  wipe_string_capacity(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), buffer);  // same allocation, now all zero
  // The bound includes the place of the terminator, one past the capacity.
  for (std::size_t i = 0; i <= capacity; ++i) ASSERT_EQ(buffer[i], '\0') << i;

  PlatformCredential a("id", std::string(64, 'k'));
  PlatformCredential b(std::move(a));
  EXPECT_EQ(b.secret(), std::string(64, 'k'));
  EXPECT_EQ(b.id(), "id");
  EXPECT_TRUE(a.id().empty());  // NOLINT: moved-from state is defined (wiped, empty)
}

TEST(Rfc3339, TimestampForms) {
  // Lower-case letters, a space as separator, a leap second and the offset -00:00 are all
  // accepted.
  const char* good[] = {"2026-05-12T08:30:00Z", "2026-05-12t08:30:00z", "2026-05-12 08:30:00Z",
                        "2024-02-29T23:59:60.123456789+08:00", "1970-01-01T00:00:00-00:00"};
  // Apart from malformed shapes, these contain dates that don't exist, such as 29 February in a
  // common year, and fields one step past their range.
  const char* bad[] = {"",
                       "2026-05-12",
                       "2026-05-12T08:30:00",
                       "2026-13-01T00:00:00Z",
                       "2025-02-29T00:00:00Z",
                       "2026-04-31T00:00:00Z",
                       "2026-05-12T24:00:00Z",
                       "2026-05-12T08:60:00Z",
                       "2026-05-12T08:30:61Z",
                       "2026-05-12T08:30:00.Z",
                       "2026-05-12T08:30:00+0800",
                       "2026-05-12T08:30:00+24:00",
                       "2026-05-12T08:30:00Z ",
                       " 2026-05-12T08:30:00Z",
                       "2026-05-12X08:30:00Z",
                       "yesterday"};
  for (const char* t : good) EXPECT_TRUE(is_rfc3339_timestamp(t)) << t;
  for (const char* t : bad) EXPECT_FALSE(is_rfc3339_timestamp(t)) << t;
}

// Instants as `date -u -d ... +%s%3N` gives them (the last one by hand: date prints seconds and
// milliseconds apart, "-1" and "500").
TEST(Rfc3339, InstantsInMillisecondsIncludingOffsetsAndFractions) {
  struct Case {
    const char* text;
    std::int64_t millis;
  };
  // The second to fourth cases name one instant: 16:15:30 at +08:00 and 00:15:30 at -08:00 are
  // both 08:15:30 UTC. The fraction .1259 is cut to 125 milliseconds, and times before 1970 are
  // negative.
  const Case cases[] = {{"1970-01-01T00:00:00Z", 0},
                        {"2026-03-01T08:15:30.125Z", 1772352930125},
                        {"2026-03-01T16:15:30.125+08:00", 1772352930125},
                        {"2026-03-01 00:15:30.1259-08:00", 1772352930125},
                        {"2024-02-29T23:59:59Z", 1709251199000},
                        {"1969-12-31T23:59:59.5Z", -500}};
  for (const auto& c : cases) EXPECT_EQ(rfc3339_unix_millis(c.text), c.millis) << c.text;
  EXPECT_FALSE(rfc3339_unix_millis("2026-03-01T08:15:30"));
  EXPECT_FALSE(rfc3339_unix_millis("2026-02-30T00:00:00Z"));
}

TEST(JsonBox, HoldsItsValueLikeAPlainJsonValue) {
  const JsonBox empty;
  // Reading a default box is allowed even when it is const, and shows JSON null.
  EXPECT_TRUE(empty->is_null());
  EXPECT_EQ(JsonBox::array()->dump(), "[]");
  EXPECT_EQ(JsonBox::object()->dump(), "{}");

  // Writing through an empty box gives it a value, as writing to a null JSON value does.
  JsonBox written;
  (*written)["a"] = 1;
  EXPECT_EQ(written->dump(), R"({"a":1})");

  // Copies are deep: changing one leaves the other as it was.
  JsonBox copy = written;
  (*copy)["b"] = 2;
  EXPECT_EQ(written->dump(), R"({"a":1})");
  EXPECT_EQ(copy->dump(), R"({"a":1,"b":2})");
  // Assigning an empty box replaces the old value with null and leaves the box it was first copied
  // from untouched.
  copy = empty;
  EXPECT_TRUE(copy->is_null());
  EXPECT_EQ(written->dump(), R"({"a":1})");

  // A moved-from box holds null; the value moves with the box.
  JsonBox moved = std::move(written);
  EXPECT_EQ(moved->dump(), R"({"a":1})");
  EXPECT_TRUE(written->is_null());  // NOLINT(bugprone-use-after-move): the state is specified

  // A JSON value converts to a box.
  JsonBox assigned;
  assigned = nlohmann::json{{"k", "v"}};
  EXPECT_EQ(assigned->dump(), R"({"k":"v"})");
}

}  // namespace
}  // namespace lorvex::helpers
