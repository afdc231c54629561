/*
 * Checks the QR classifier through its public function alone. Tables of inputs cover which kind a
 * text gets and how web hosts are reported, and single cases then read the fields of the other
 * kinds. Many inputs sit just on one side of a rule, so a changed limit or character set shows up
 * as a different kind.
 */
#include "core/chat/qr_payload.h"

#include <gtest/gtest.h>

namespace lorvex::chat {
namespace {

TEST(ClassifyQrPayload, KindsInOrder) {
  struct Case {
    std::string text;
    std::string_view kind;
  };
  const Case cases[] = {
      {"   ", "text"},
      {"hello", "text"},
      {"  https://example.com/a  ", "web"},
      {"HTTP://Example.com", "web"},
      {"https://exa mple.com", "text"},
      {"https:", "text"},
      {"http://", "text"},
      {"https://a.com/\x7F", "text"},
      {"TEL:+1 (555) 010-9999", "tel"},
      {"tel:12ab", "text"},
      {"tel:" + std::string(257, '1'), "text"},
      {"tel:" + std::string(256, '1'), "tel"},
      {"tel:--..", "text"},
      {"tel:   ", "text"},
      {"MailTo:a@b.c", "mail"},
      {"mailto:@b.c", "text"},
      {"mailto:a@.b.c", "text"},
      {"mailto:a@bc", "text"},
      {"mailto:a@b@c.d", "text"},
      {"mailto:a@b.c.", "text"},
      {"mailto:a@b.c?subject=hi there", "text"},
      {"wifi:S:net;T:WPA;P:pw;;", "wifi"},
      {"WIFI:T:WPA;P:pw;;", "text"},
      {"WIFI:S:;P:pw;;", "text"},
      {"intent://scan/#Intent;scheme=zxing;package=com.x;end", "intent"},
      {"intent://scan/", "text"},
      {"ftp://example.com", "text"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since all rows share one assertion.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qr_payload_kind(classify_qr_payload(c.text)), c.kind);
  }
  // Only blank input keeps its white space; the next case loses it at both ends.
  EXPECT_EQ(std::get<QrText>(classify_qr_payload("   ")).text, "   ");
  EXPECT_EQ(std::get<QrText>(classify_qr_payload("  hi there \n")).text, "hi there");
}

TEST(ClassifyQrPayload, WebHostsAndTrust) {
  struct Case {
    const char* text;
    const char* url;
    const char* host;
    bool trusted;
  };
  // The url column keeps the trailing dot of "corvane.com." while the host column drops it. The
  // label must stand second from the right as a whole, so "evilcorvane.com" and the bare "corvane"
  // give false.
  const Case cases[] = {
      {"https://corvane.com", "https://corvane.com/", "corvane.com", true},
      {"https://app.corvane.com/x", "https://app.corvane.com/x", "app.corvane.com", true},
      {"https://CORVANE.COM./", "https://corvane.com./", "corvane.com", true},
      {"https://corvane.com.evil.com/", "https://corvane.com.evil.com/", "corvane.com.evil.com",
       false},
      {"https://evilcorvane.com/", "https://evilcorvane.com/", "evilcorvane.com", false},
      {"https://a..corvane.com/", "https://a..corvane.com/", "a..corvane.com", false},
      {"https://corvane/", "https://corvane/", "corvane", false},
      {"http://192.168.0.1:8080/", "http://192.168.0.1:8080/", "192.168.0.1", false},
      {"http://[::1]/", "http://[::1]/", "[::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = classify_qr_payload(c.text);
    // Stops here on a wrong kind, because std::get below would throw.
    ASSERT_TRUE(std::holds_alternative<QrWeb>(p));
    const auto& web = std::get<QrWeb>(p);
    EXPECT_EQ(web.url, c.url);
    EXPECT_EQ(web.host, c.host);
    EXPECT_EQ(web.trusted, c.trusted);
  }
}

TEST(ClassifyQrPayload, Fields) {
  auto tel = std::get<QrTel>(classify_qr_payload("tel: +86 10 1234;p5#* "));
  EXPECT_EQ(tel.number, "+86 10 1234;p5#*");
}

TEST(ClassifyQrPayload, MailWifiIntentFields) {
  auto mail = std::get<QrMail>(classify_qr_payload("MAILTO:user@example.com?subject=Hi"));
  EXPECT_EQ(mail.address, "user@example.com");
  EXPECT_EQ(mail.url, "mailto:user@example.com?subject=Hi");

  // After C++ unescaping the password field reads pa\;ss:w\\d, which yields pa;ss:w\d: the second
  // colon is ordinary text. Keys and "TRUE" match in either case.
  auto wifi =
      std::get<QrWifi>(classify_qr_payload("WIFI:s:Home\\;Net;t:WPA;P:pa\\;ss:w\\\\d;H:TRUE;;"));
  EXPECT_EQ(wifi.ssid, "Home;Net");
  EXPECT_EQ(wifi.auth, "WPA");
  EXPECT_EQ(wifi.password, "pa;ss:w\\d");
  EXPECT_TRUE(wifi.hidden);
  // The first S wins, the empty T counts as absent, and H is read although no ';' follows it.
  auto open = std::get<QrWifi>(classify_qr_payload("WIFI:S:Cafe;S:Other;T:;H:false"));
  EXPECT_EQ(open.ssid, "Cafe");
  EXPECT_FALSE(open.auth.has_value());
  EXPECT_FALSE(open.password.has_value());
  EXPECT_FALSE(open.hidden);

  // The empty segment is skipped, and the later action replaces a1.
  auto safe = std::get<QrIntent>(classify_qr_payload(
      "INTENT://x/#Intent;action=a1;category=c;;package=p;scheme=s;action=a2;end"));
  EXPECT_TRUE(safe.safe);
  EXPECT_EQ(safe.action, "a2");
  EXPECT_EQ(safe.package, "p");
  // The fallback key is not one of the five known ones, so it clears the flag.
  auto unsafe = std::get<QrIntent>(
      classify_qr_payload("intent://x/#Intent;package=p;S.browser_fallback_url=http://e;end"));
  EXPECT_FALSE(unsafe.safe);
  // "action" without '=' is present but empty, and x=1 is still examined after "end".
  auto empty_action = std::get<QrIntent>(classify_qr_payload("intent://x/#Intent;action;end;x=1"));
  EXPECT_EQ(empty_action.action, "");
  EXPECT_FALSE(empty_action.package.has_value());
  EXPECT_FALSE(empty_action.safe);
}

}  // namespace
}  // namespace lorvex::chat
