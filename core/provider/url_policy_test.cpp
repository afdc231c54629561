/*
 * Fixes the verdicts of the provider URL gate, of the host and address predicates beside it, and
 * of the preset rule table. The tables pair literal inputs with the expected answer and run the
 * same call on each row; the preset test copies a probe and changes a field at a time. The
 * predicates answer different questions, so one host may get different answers: a `.lan` name
 * passes the gate yet counts as a local host name. The tests share no state, and a result is
 * asserted to hold a value or an error before that side is read.
 */
#include "core/provider/url_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvex::provider {
namespace {

// `ok` decides which side of the result `expected` is compared with. Both pointers are borrowed,
// so the text behind them must outlive the table.
struct PolicyCase {
  const char* input;
  const char* expected;  // the normalised URL, or the failure message
  bool ok;
};

TEST(ValidateProviderUrl, AcceptsOnlyPublicHttpsOn443) {
  // These copies own the characters that the rows point to through `c_str()`, so they must be
  // declared before the table and stay unchanged while it is in use.
  const std::string https443(kProviderRequiresHttps443);
  const std::string local(kLocalProviderHostnameBlocked);
  const std::string nonpublic(kNonPublicProviderIpBlocked);
  const std::string invalid(kInvalidProviderUrl);
  const PolicyCase cases[] = {
      {"  https://api.example.com/v1  ", "https://api.example.com/v1", true},
      {"\xE3\x80\x80https://api.example.com\xC2\xA0", "https://api.example.com/", true},
      {"https://API.Example.com:443", "https://api.example.com/", true},
      {"https://api.example.com/v1?x=1", "https://api.example.com/v1?x=1", true},
      {"hTTpS://api.example.com", "https://api.example.com/", true},
      {"https://198.51.101.7/", "https://198.51.101.7/", true},
      {"https://[2a00:1::1]/", "https://[2a00:1::1]/", true},
      {"https://100.63.255.255/", "https://100.63.255.255/", true},
      {"https://printer.lan/", "https://printer.lan/", true},
      {"https://router.home.arpa/", "https://router.home.arpa/", true},
      // Scheme, credentials, port and fragment.
      {"http://api.example.com/", https443.c_str(), false},
      {"ftp://api.example.com/", https443.c_str(), false},
      {"https://api.example.com:8443/", https443.c_str(), false},
      {"https://api.example.com:80/", https443.c_str(), false},
      {"https://user@api.example.com/", https443.c_str(), false},
      {"https://:pw@api.example.com/", https443.c_str(), false},
      {"https://api.example.com/#", https443.c_str(), false},
      {"https://api.example.com/#frag", https443.c_str(), false},
      // Userinfo tricks: the host is what follows the last "@".
      {"https://api.example.com@127.0.0.1/", https443.c_str(), false},
      {"https://127.0.0.1\\@api.example.com/", nonpublic.c_str(), false},
      // Local names, in any case, with trailing dots, IDN look-alikes and percent-encoding.
      {"https://localhost/", local.c_str(), false},
      {"https://LocalHost/", local.c_str(), false},
      {"https://localhost./", local.c_str(), false},
      {"https://printer.local/", local.c_str(), false},
      {"https://printer.LOCAL../", local.c_str(), false},
      {"https://%6Cocalhost/", local.c_str(), false},
      {"https://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD"
       "\x8F\xEF\xBD\x93\xEF\xBD\x94/",
       local.c_str(), false},
      // Non-public addresses in every spelling.
      {"https://10.1.2.3/", nonpublic.c_str(), false},
      {"https://0.0.0.0/", nonpublic.c_str(), false},
      {"https://127.1/", nonpublic.c_str(), false},
      {"https://2130706433/", nonpublic.c_str(), false},
      {"https://0x7f000001/", nonpublic.c_str(), false},
      {"https://017700000001/", nonpublic.c_str(), false},
      {"https://0300.0250.1.1/", nonpublic.c_str(), false},
      {"https://192.0.0.9/", nonpublic.c_str(), false},
      {"https://100.64.0.1/", nonpublic.c_str(), false},
      {"https://169.254.169.254/latest", nonpublic.c_str(), false},
      {"https://224.0.0.1/", nonpublic.c_str(), false},
      {"https://[::1]/", nonpublic.c_str(), false},
      {"https://[::]/", nonpublic.c_str(), false},
      {"https://[fd00::1]/", nonpublic.c_str(), false},
      {"https://[fe80::1]/", nonpublic.c_str(), false},
      {"https://[::ffff:192.168.1.1]/", nonpublic.c_str(), false},
      {"https://[::ffff:7f00:1]/", nonpublic.c_str(), false},
      {"https://[::127.0.0.1]/", nonpublic.c_str(), false},
      {"https://[64:ff9b::8.8.8.8]/", nonpublic.c_str(), false},
      {"https://[2001:db8::1]/", nonpublic.c_str(), false},
      {"https://[2001:0:1::1]/", nonpublic.c_str(), false},
      // Not URLs at all.
      {"", invalid.c_str(), false},
      {"   ", invalid.c_str(), false},
      {"api.example.com", invalid.c_str(), false},
      {"https://", invalid.c_str(), false},
      {"https://exa mple.com/", invalid.c_str(), false},
      {"https://[::1", invalid.c_str(), false},
      {"https://999.1.1.1/", invalid.c_str(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = validate_provider_url(c.input);
    if (c.ok) {
      // A failed ASSERT leaves the test at once, so `*r` below is not read from an error. The
      // `r.error()` after `<<` is evaluated only when the assertion fails, which is when there is
      // an error to read.
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST(ValidateProviderUrl, HostileAddressFormsAreRefused) {
  // Every spelling of a non-public address a request could actually reach: legacy IPv4 forms,
  // IPv6 forms that carry an IPv4 address, reserved IPv6 blocks, local names and user-info.
  const std::string nonpublic(kNonPublicProviderIpBlocked);
  const std::string local(kLocalProviderHostnameBlocked);
  const std::string https443(kProviderRequiresHttps443);
  struct Case {
    const char* input;
    const std::string* error;
  };
  // In a three-part IPv4 form the last number fills two bytes: 43518 = 169 * 256 + 254, which
  // gives 169.254.169.254. A 6to4 address carries its IPv4 address in the second and third groups,
  // so c0a8:101 is 192.168.1.1. Teredo stores the client address with its bits inverted, so
  // 80ff:fffe stands for 7f00:1, or 127.0.0.1. The 2001: and 2002: rows lie inside 2000::/3, so a
  // test of that range alone would admit them.
  const std::vector<Case> cases = {
      {"https://2130706433/", &nonpublic},          // decimal 127.0.0.1
      {"https://0177.0.0.1/", &nonpublic},          // octal
      {"https://0x7f.0x0.0x0.0x1/", &nonpublic},    // hex parts
      {"https://0x7f000001/", &nonpublic},          // hex whole
      {"https://127.1/", &nonpublic},               // short form
      {"https://10.1/", &nonpublic},                // short private
      {"https://169.254.43518/", &nonpublic},       // short link-local (169.254.169.254)
      {"https://0/", &nonpublic},                   // this network
      {"https://[::ffff:127.0.0.1]/", &nonpublic},  // IPv4-mapped
      {"https://[::ffff:a9fe:a9fe]/", &nonpublic},
      {"https://[::10.0.0.1]/", &nonpublic},       // IPv4-compatible
      {"https://[64:ff9b::7f00:1]/", &nonpublic},  // NAT64
      {"https://[64:ff9b::a9fe:a9fe]/", &nonpublic},
      {"https://[64:ff9b:1::808:808]/", &nonpublic},           // local-use NAT64
      {"https://[2002:7f00:1::]/", &nonpublic},                // 6to4 of 127.0.0.1
      {"https://[2002:a9fe:a9fe::]/", &nonpublic},             // 6to4 of 169.254.169.254
      {"https://[2002:a00:1::]/", &nonpublic},                 // 6to4 of 10.0.0.1
      {"https://[2002:c0a8:101::1]/", &nonpublic},             // 6to4 of 192.168.1.1
      {"https://[2001:0:4136:e378::80ff:fffe]/", &nonpublic},  // Teredo
      {"https://[2001:10::1]/", &nonpublic},                   // ORCHID
      {"https://[2001:20::1]/", &nonpublic},                   // ORCHIDv2
      {"https://[2001:2::1]/", &nonpublic},                    // benchmarking
      {"https://localhost./", &local},
      {"https://LOCALHOST./", &local},
      {"https://api.example.com@127.0.0.1/", &https443},
      {"https://api.example.com@[2002:7f00:1::]/", &https443},
      {"https://127.0.0.1%2f@api.example.com/", &https443},
  };
  for (const Case& c : cases) {
    auto r = validate_provider_url(c.input);
    // Stops at the first admitted row, because reading `error()` from a result that holds a URL is
    // undefined.
    ASSERT_FALSE(r.has_value()) << c.input << " admitted as " << *r;
    EXPECT_EQ(r.error(), *c.error) << c.input;
  }
}

// Asserts equality, which is stronger than the name says: the provider rule must also admit what
// the shared rule admits. That can hold only where the provider rule adds nothing of its own, so a
// plain IPv6 address outside 2000::/3 or in 2001::/32 that the shared rule calls public has no
// place in this list.
TEST(IsPublicIpAddress, NeverAdmitsWhatTheSharedRuleRefuses) {
  for (const char* a : {"2002:7f00:1::", "2002:a9fe:a9fe::", "2002:a00:1::", "2001:10::1",
                        "2001:20::1", "2001:2::1", "::ffff:127.0.0.1", "2606:4700::1111",
                        "2002:808:808::1", "8.8.8.8", "10.0.0.1"}) {
    auto ip = helpers::parse_ip_literal(a);
    ASSERT_TRUE(ip.has_value()) << a;
    // The unqualified `is_public_address` is found in `helpers` through the type of its argument.
    EXPECT_EQ(is_public_ip_address(*ip), is_public_address(*ip)) << a;
  }
}

TEST(ValidateProviderUrl, NonSpecialSchemeWithoutHostFailsOnSchemeFirst) {
  // The scheme test precedes the host test, so "hostname missing" needs an https URL without a
  // host, which the WHATWG parser never produces; a non-https URL without host reports the scheme.
  auto r = validate_provider_url("mailto:someone@example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kProviderRequiresHttps443);
}

TEST(IsPublicIpAddress, ClassifiesRanges) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"127.255.255.255", false},
      {"169.254.1.1", false},
      {"172.15.255.255", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.0.0.9", false},
      {"192.0.1.1", true},
      {"192.0.2.1", false},
      {"192.168.0.1", false},
      {"198.17.255.255", true},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.1", false},
      {"198.51.101.7", true},
      {"203.0.113.5", false},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"2a00:1::1", true},
      {"2001:db8::1", false},
      {"2001::1", false},
      {"2001:1::1", true},
      {"3fff::1", true},
      {"4000::1", false},
      {"::1", false},
      {"::", false},
      {"fc00::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:10.0.0.1", false},
      {"::8.8.8.8", false},
      {"64:ff9b::808:808", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = helpers::parse_ip_literal(c.ip);
    // Each row must be a valid literal; a parse failure ends the test instead of passing for a
    // non-public address.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(is_public_ip_address(*ip), c.is_public);
  }
}

TEST(IsLocalHostName, NamesAndAddressLiterals) {
  struct Case {
    const char* host;
    bool local;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"nas.local", true},
      {"nas.LAN", true},
      {"box.home.arpa", true},
      {"[::1]", true},
      {"::1", true},
      {"[fd12::3]", true},
      {"fe80::1", true},
      {"::ffff:10.1.1.1", true},
      {"::ffff:8.8.8.8", false},
      {"10.2.3.4", true},
      {"127.0.0.1", true},
      {"100.64.0.1", true},
      {"169.254.0.1", true},
      {"172.20.0.1", true},
      {"192.168.1.1", true},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"8.8.8.8", false},
      {"example.com", false},
      {"local", false},
      {"mylocal", false},
      {"", false},
      {"010.0.0.1", false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_local_host_name(c.host), c.local);
  }
}

TEST(UrlYesNoTests, PublicHttpsAndHttp) {
  struct Case {
    std::optional<std::string_view> text;
    bool public_https;
    bool http;
  };
  // `is_public_https_url` is not the gate: port 8443 passes here and is refused there, while a
  // `.lan` name fails here and passes there. Both tests refuse user information and fragments, so
  // a false `is_http_url` does not prove a wrong scheme.
  const Case cases[] = {
      {std::nullopt, false, false},
      {"", false, false},
      {"  ", false, false},
      {"https://api.example.com:8443/v1", true, true},
      {"https://0.0.0.0/", true, true},
      {"https://nas.lan/", false, true},
      {"https://localhost./", false, true},
      {"https://[::1]/", false, true},
      {"https://u:p@api.example.com/", false, false},
      {"https://api.example.com/#x", false, false},
      {"http://api.example.com/", false, true},
      {"http://localhost:8080/", false, true},
      {"HTTP://LOCALHOST:8080/", false, true},
      {"ftp://api.example.com/", false, false},
      {"mailto:x@y.z", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    // The first row has no text, so `*c.text` may be read only after this check.
    SCOPED_TRACE(c.text ? std::string(*c.text) : "<absent>");
    EXPECT_EQ(is_public_https_url(c.text), c.public_https);
    EXPECT_EQ(is_http_url(c.text), c.http);
  }
}

TEST(PresetRules, TableOrderAndPredicates) {
  // `names` needs one entry per rule, since the loop below indexes it up to `kPresetRuleCount`. A
  // rule added to the table needs its name here at the same position.
  const char* names[] = {"chat_model",   "image_model",      "speech_model",     "decision_model",
                         "web_search",   "knowledge_mcp",    "chat_defaults",    "custom_skills",
                         "decision_zaz", "decision_zaz_113", "decision_devazuvu"};
  for (std::size_t i = 0; i < kPresetRuleCount; ++i) {
    ASSERT_NE(preset_rule(i), nullptr);
    EXPECT_EQ(preset_rule(i)->name, names[i]);
    EXPECT_EQ(preset_rule(i)->index, i);
  }
  // The count, 11, is the first index past the table and must give null.
  EXPECT_EQ(preset_rule(kPresetRuleCount), nullptr);

  // Fields not named keep their defaults: no image style, section disabled, no stored key.
  PresetProbe chat{
      .endpoint_text = "https://api.example.com/v1", .preset_id = "openai", .preset_kind = "chat"};
  EXPECT_TRUE(preset_rule(0)->predicate(chat));
  EXPECT_FALSE(preset_rule(2)->predicate(chat));
  // The variants below start from `chat`, which rule 0 accepts, and differ from it in one field,
  // so a changed answer is due to that field.
  PresetProbe platform = chat;
  platform.preset_id = "corvane_platform";
  EXPECT_FALSE(preset_rule(0)->predicate(platform));
  platform.preset_id = "remote_corvane";
  EXPECT_FALSE(preset_rule(0)->predicate(platform));
  PresetProbe local_chat = chat;
  local_chat.endpoint_text = "https://localhost/v1";
  EXPECT_FALSE(preset_rule(0)->predicate(local_chat));
  PresetProbe speech = chat;
  speech.preset_kind = "speech";
  EXPECT_TRUE(preset_rule(2)->predicate(speech));
  PresetProbe decision = chat;
  decision.preset_kind = "decision";
  EXPECT_TRUE(preset_rule(3)->predicate(decision));
  EXPECT_FALSE(preset_rule(3)->predicate(chat));

  // An endpoint alone does not satisfy rule 1; a known image style is needed too, and its letter
  // case counts.
  PresetProbe image{.endpoint_text = "https://img.example.com/"};
  EXPECT_FALSE(preset_rule(1)->predicate(image));
  image.image_api_style = "images_api";
  EXPECT_TRUE(preset_rule(1)->predicate(image));
  image.image_api_style = "interactions";
  image.preset_id = "corvane_platform";  // no platform test for images
  EXPECT_TRUE(preset_rule(1)->predicate(image));
  image.image_api_style = "Images_api";
  EXPECT_FALSE(preset_rule(1)->predicate(image));

  // A plain http endpoint on this machine satisfies rules 4 and 5 once the section is enabled,
  // whereas rule 0 refuses localhost even over https.
  PresetProbe section{.endpoint_text = "http://localhost:9000/mcp"};
  EXPECT_FALSE(preset_rule(4)->predicate(section));
  EXPECT_FALSE(preset_rule(5)->predicate(section));
  section.section_enabled = true;
  EXPECT_TRUE(preset_rule(4)->predicate(section));
  EXPECT_TRUE(preset_rule(5)->predicate(section));
  section.endpoint_text = "ftp://x/";
  EXPECT_FALSE(preset_rule(5)->predicate(section));
  // Rules 6 and 7 hold for a default probe, so they need no endpoint, enabled section or key.
  EXPECT_TRUE(preset_rule(6)->predicate(PresetProbe{}));
  EXPECT_TRUE(preset_rule(7)->predicate(PresetProbe{}));

  struct Decision {
    std::size_t rule;
    const char* model;
    bool key;
    bool yes;
  };
  // Rules 8 and 10 accept a stored key even when the model text does not match. Without a key the
  // whole text must match: `zaz` and `zaz-1.13` do not stand in for each other, and `ZAZ` fails.
  const Decision decisions[] = {
      {8, "zaz", false, true},
      {8, "zaz-1.13", false, false},
      {8, "other", true, true},
      {8, "ZAZ", false, false},
      {9, "zaz-1.13", false, true},
      {9, "zaz", false, false},
      {10, "devazuvu-decision-27b", false, true},
      {10, "", false, false},
      {10, "", true, true},
  };
  for (const auto& d : decisions) {
    // No endpoint is set, because these rules are decided without one.
    PresetProbe p{.model_text = d.model, .has_stored_key = d.key};
    EXPECT_EQ(preset_rule(d.rule)->predicate(p), d.yes) << d.rule << " " << d.model;
  }
}

}  // namespace
}  // namespace lorvex::provider
