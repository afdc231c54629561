// Event replay: empty elements, trimming, references, ignored node kinds, and what happens at a
// parse error (cut-short text versus a wrong end tag, open elements without End events).
#include "infra/parser/office/xml_events.h"

#include <gtest/gtest.h>

namespace lorvex::parser::office {
namespace {

// A compact trace: "<a" start, "</a" end, "<a/" empty, "'t'" text.
std::string trace(std::string_view xml, bool trim = true, std::string* error = nullptr,
                  bool* open_at_end = nullptr) {
  XmlEventReader reader(xml, XmlReaderOptions{.trim_text = trim});
  std::string out;
  reader.walk([&](const XmlEvent& ev) {
    switch (ev.kind) {
      case XmlEventKind::Start:
        out += "<" + std::string(ev.element.local_name()) + " ";
        break;
      case XmlEventKind::End:
        out += "</" + std::string(ev.element.local_name()) + " ";
        break;
      case XmlEventKind::Empty:
        out += "<" + std::string(ev.element.local_name()) + "/ ";
        break;
      case XmlEventKind::Text:
        out += "'" + std::string(ev.text) + "' ";
        break;
    }
    return true;
  });
  if (error != nullptr) *error = reader.error() ? reader.error()->message : "";
  if (open_at_end != nullptr) *open_at_end = reader.error() && reader.error()->open_at_end;
  return out;
}

TEST(XmlEvents, EventKinds) {
  EXPECT_EQ(trace("<w:p><w:br/><w:br></w:br><w:t> a </w:t></w:p>"),
            "<p <br/ <br </br <t 'a' </t </p ");
  EXPECT_EQ(trace("<a> x <b/>  </a>", false), "<a ' x ' <b/ '  ' </a ");
  EXPECT_EQ(trace("<?xml version='1.0'?><!DOCTYPE a><a><!--c--><![CDATA[d]]><?pi x?>t</a>"),
            "<a 't' </a ");
  EXPECT_EQ(trace("<a x='/>'/>"), "<a/ ");
  EXPECT_EQ(trace("\xEF\xBB\xBF<a/>"), "<a/ ");
}

TEST(XmlEvents, EntityDeclarationsAreNeverExpanded) {
  const std::string bomb =
      "<?xml version='1.0'?><!DOCTYPE a [<!ENTITY x 'xxxxxxxxxx'><!ENTITY y '&x;&x;&x;&x;'>]>"
      "<a>&y;</a>";
  EXPECT_EQ(trace(bomb), "<a '&y;' </a ");
  EXPECT_EQ(resolve_xml_references("&y;"), std::nullopt);
}

TEST(XmlEvents, References) {
  EXPECT_EQ(resolve_xml_references("a &amp; b &lt;&gt;&quot;&apos;"), "a & b <>\"'");
  EXPECT_EQ(resolve_xml_references("&#20013;&#x6587;&#X41;"), std::nullopt);
  EXPECT_EQ(resolve_xml_references("&#20013;&#x6587;"), "\xE4\xB8\xAD\xE6\x96\x87");
  for (std::string_view bad :
       {"&nbsp;", "a & b", "&#;", "&#xD800;", "&#0;", "&#x110000;", "&#12a;"}) {
    EXPECT_EQ(resolve_xml_references(bad), std::nullopt) << bad;
  }
}

TEST(XmlEvents, AttributesByLocalName) {
  XmlEventReader reader(R"(<a r:id="one" id="two" d:descr="x &amp; y" bad="&zz;"/>)", {});
  reader.walk([&](const XmlEvent& ev) {
    EXPECT_EQ(ev.element.attribute_value("id"), "one");
    EXPECT_EQ(ev.element.attribute_value("descr"), "x & y");
    EXPECT_EQ(ev.element.attribute_value("bad"), std::nullopt);
    EXPECT_EQ(ev.element.attribute_value("none"), std::nullopt);
    return false;
  });
}

TEST(XmlEvents, ErrorsStopTheEventsWhereParsingStopped) {
  std::string error;
  bool open_at_end = false;
  // Cut short: the open elements get no End event and it is not a wrong end tag.
  EXPECT_EQ(trace("<a><b>x</b><c>y", true, &error, &open_at_end), "<a <b 'x' </b <c 'y' ");
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(open_at_end);
  EXPECT_EQ(trace("<a><b></b>", true, &error, &open_at_end), "<a <b </b ");
  EXPECT_TRUE(open_at_end);
  // A wrong end tag is an error of its own.
  EXPECT_EQ(trace("<a><b></c></a>", true, &error, &open_at_end), "<a <b ");
  EXPECT_FALSE(open_at_end);
  EXPECT_EQ(trace("<a><b></c>", true, &error, &open_at_end), "<a <b ");
  EXPECT_FALSE(open_at_end);
  // A broken start tag is not reported at all.
  EXPECT_EQ(trace("<a><b x=1/></a>", true, &error, &open_at_end), "<a ");
  EXPECT_FALSE(open_at_end);
  EXPECT_FALSE(error.empty());
}

TEST(XmlEvents, DeepNestingIsWalkedWithoutRecursion) {
  std::string deep;
  constexpr int kDepth = 200'000;
  for (int i = 0; i < kDepth; ++i) deep += "<d>";
  deep += "x";
  for (int i = 0; i < kDepth; ++i) deep += "</d>";
  XmlEventReader reader(deep, {});
  std::size_t starts = 0, ends = 0;
  reader.walk([&](const XmlEvent& ev) {
    starts += ev.kind == XmlEventKind::Start;
    ends += ev.kind == XmlEventKind::End;
    return true;
  });
  EXPECT_FALSE(reader.error().has_value());
  EXPECT_EQ(starts, static_cast<std::size_t>(kDepth));
  EXPECT_EQ(ends, static_cast<std::size_t>(kDepth));
}

}  // namespace
}  // namespace lorvex::parser::office
