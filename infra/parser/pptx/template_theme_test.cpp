/*
 * Checks the template theme reader on packages built in memory, from a normal theme to the exact
 * size limits. Most tests start from the default slot colours, change one thing, turn them into
 * theme XML and a package, and pass that through the local parse helper. A rejection is expected
 * when a required colour, the theme part or the archive itself is unusable. Fonts and the
 * background may be missing, and then the tests expect defaults or an empty value.
 */
#include "infra/parser/pptx/template_theme.h"

#include <gtest/gtest.h>

#include "infra/testing/pptx_theme_package_fixture.h"

namespace lorvex::parser::pptx {
namespace {

using testkit::default_slots;
using testkit::master_xml;
using testkit::theme_package;
using testkit::theme_xml;

// The span only borrows the string's bytes. A temporary package is fine, as it lives until the end
// of the full expression that makes the call.
std::expected<TemplateTheme, std::string_view> parse(const std::string& package) {
  return parse_template_theme(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(package.data()), package.size()));
}

TEST(TemplateTheme, ReadsColoursFontsAndBackground) {
  auto theme = parse(theme_package(theme_xml(default_slots())));
  ASSERT_TRUE(theme);
  // The values stand for accent1, accent2, accent3, accent5, lt2, dk1, dk2, the latin face, the ea
  // face and the background.
  EXPECT_EQ(*theme, (TemplateTheme{"4F81BD", "C0504D", "9BBB59", "4BACC6", "EEECE1", "000000",
                                   "1F3A5F", "Georgia", "SimHei", "EEECE1"}));
}

TEST(TemplateTheme, ColourRules) {
  auto slots = default_slots();
  // Lower-case digits come out in upper case, and blanks around a value are dropped.
  slots["accent1"] = "1f3a5f";
  slots["accent2"] = " 1F3A5F ";
  // lt1, accent4 and accent6 get unusable values here, yet the theme still parses because those
  // slots are not required.
  slots["lt1"] = "";
  slots["accent4"] = "#123456";
  slots["accent6"] = "zzz";
  auto theme = parse(theme_package(theme_xml(slots)));
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->accent1, "1F3A5F");
  EXPECT_EQ(theme->accent2, "1F3A5F");

  // The same kinds of bad value in a required slot reject the template: a leading "#", five digits
  // and an empty string.
  for (const char* bad : {"#4F81BD", "4F81B", ""}) {
    auto s = default_slots();
    s["accent1"] = bad;
    EXPECT_EQ(parse(theme_package(theme_xml(s))).error(), kTemplateInvalid) << bad;
  }
  auto no_accent5 = default_slots();
  no_accent5.erase("accent5");
  EXPECT_FALSE(parse(theme_package(theme_xml(no_accent5))));
  // A sysClr without lastClr gives the slot no colour.
  std::string xml = theme_xml(default_slots());
  // Once the attribute is gone, a slot that the parser requires has no colour, so the whole
  // template is refused.
  const auto pos = xml.find(R"( lastClr="000000")");
  xml.erase(pos, std::string(R"( lastClr="000000")").size());
  EXPECT_FALSE(parse(theme_package(xml)));
}

TEST(TemplateTheme, FontDefaultsAndMinorFontsIgnored) {
  // An empty and a blank typeface both count as missing. Arial sits in the minor font, so it must
  // not stand in for the missing latin face.
  auto theme = parse(theme_package(theme_xml(
      default_slots(), R"(<a:majorFont><a:latin typeface=""/><a:ea typeface="  "/></a:majorFont>)"
                       R"(<a:minorFont><a:latin typeface="Arial"/></a:minorFont>)")));
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->latin_typeface, "Calibri");
  EXPECT_EQ(theme->ea_typeface, "Microsoft YaHei");
}

TEST(TemplateTheme, BackgroundForms) {
  const std::string theme = theme_xml(default_slots());
  struct Case {
    std::string master;
    std::optional<std::string> background;
  };
  // A direct colour counts only inside bgPr and a scheme name only inside bgRef, so the two
  // swapped forms give no background. The accent6 case shows that an optional slot can still
  // supply one. A broken or empty master gives none either.
  const std::vector<Case> cases = {
      {master_xml(R"(<p:bgPr><a:solidFill><a:srgbClr val="abcdef"/></a:solidFill></p:bgPr>)"),
       "ABCDEF"},
      {master_xml(R"(<p:bgRef idx="1"><a:schemeClr val="tx2"/></p:bgRef>)"), "1F3A5F"},
      {master_xml(R"(<p:bgRef idx="1"><a:schemeClr val="accent6"/></p:bgRef>)"), "F79646"},
      {master_xml(R"(<p:bgRef idx="1"><a:srgbClr val="123456"/></p:bgRef>)"), std::nullopt},
      {master_xml(R"(<p:bgPr><a:schemeClr val="bg1"/></p:bgPr>)"), std::nullopt},
      {"<p:sldMaster><broken", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse(theme_package(theme, c.master));
    // The theme must parse in each case; the master can change only the background.
    ASSERT_TRUE(parsed) << c.master;
    EXPECT_EQ(parsed->background, c.background) << c.master;
  }
  // bg1 maps to lt1; a theme without lt1 has no background but is still a template.
  auto no_lt1 = default_slots();
  no_lt1.erase("lt1");
  auto parsed = parse(theme_package(
      theme_xml(no_lt1), master_xml(R"(<p:bgRef idx="1"><a:schemeClr val="bg1"/></p:bgRef>)")));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->background);
}

TEST(TemplateTheme, PackageRules) {
  EXPECT_FALSE(parse("not a zip"));
  EXPECT_FALSE(parse(theme_package("<a:theme><unclosed></a:theme>")));

  // The first theme part in archive order wins; an upper-case .XML is not a theme part.
  auto other = default_slots();
  other["accent1"] = "111111";
  office::testkit::PackageBuilder b;
  // Comes first in the archive and is broken, so reading it would fail the parse. The suffix match
  // is case-sensitive and skips it.
  b.add("ppt/theme/theme0.XML", "<broken");
  // theme2 stands before theme1: accent1 reads 111111 only if archive order, not name order,
  // decides.
  b.add("ppt/theme/theme2.xml", theme_xml(other));
  b.add("ppt/theme/theme1.xml", theme_xml(default_slots()));
  auto first = parse(b.build());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->accent1, "111111");

  office::testkit::PackageBuilder none;
  none.add("ppt/slides/slide1.xml", "<x/>");
  EXPECT_FALSE(parse(none.build()));

  // 4096 entries are walked; 4097 are refused.
  auto many = [](std::size_t fillers) {
    office::testkit::PackageBuilder p;
    for (std::size_t i = 0; i < fillers; ++i) p.add("f" + std::to_string(i), "", false);
    // Added last, so the walk has to pass every filler to reach it. It is an entry too: 4095
    // fillers make 4096 entries.
    p.add("ppt/theme/theme1.xml", theme_xml(default_slots()));
    return p.build();
  };
  EXPECT_TRUE(parse(many(4095)));
  EXPECT_FALSE(parse(many(4096)));

  // A theme part of exactly the limit is read; one byte more is refused.
  const std::string base = theme_xml(default_slots());
  // Grows the theme to exactly `total` bytes with spaces before the closing tag, which keeps the
  // XML well formed. `total` must not be below the base size, or the unsigned subtraction wraps
  // round.
  auto padded = [&](std::size_t total) {
    std::string xml = base;
    const std::size_t end = xml.rfind("</a:theme>");
    xml.insert(end, std::string(total - base.size(), ' '));
    return xml;
  };
  // 8388608 bytes pass and 8388609 fail, which pins the one-byte-over read in read_first_part.
  EXPECT_TRUE(parse(theme_package(padded(kTemplatePartMaxBytes))));
  EXPECT_FALSE(parse(theme_package(padded(kTemplatePartMaxBytes + 1))));
}

}  // namespace
}  // namespace lorvex::parser::pptx
