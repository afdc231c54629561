// Event replay: empty elements, trimming, references, ignored node kinds, and what happens at a
// parse error (cut-short text versus a wrong end tag, open elements without End events); the
// streamed events against the replayed tree on generated and damaged documents.
#include "infra/parser/office/xml_events.h"

#include <gtest/gtest.h>

#include <random>

namespace lorvex::parser::office {
namespace {

// A compact trace: "<a" start, "</a" end, "<a/" empty, "'t'" text.
std::string trace(std::string_view xml, bool trim = true, std::string* error = nullptr,
                  bool* open_at_end = nullptr) {
  // Only trimming is set here; the other options keep their defaults, so trace() does not force
  // the tree replay the way tree_only does below.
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
  // Both outputs are written on every call, with an empty message and false when there is no
  // error, so a caller that reuses its variables never sees the result of an earlier trace.
  if (error != nullptr) *error = reader.error() ? reader.error()->message : "";
  if (open_at_end != nullptr) *open_at_end = reader.error() && reader.error()->open_at_end;
  return out;
}

// Each token ends in a space, hence the trailing space in every expected string. An element
// written as a pair of tags gives Start and End even when nothing is inside, so it stays distinct
// from the self-closing form. Prefixes vanish because trace() prints local names.
TEST(XmlEvents, EventKinds) {
  EXPECT_EQ(trace("<w:p><w:br/><w:br></w:br><w:t> a </w:t></w:p>"),
            "<p <br/ <br </br <t 'a' </t </p ");
  EXPECT_EQ(trace("<a> x <b/>  </a>", false), "<a ' x ' <b/ '  ' </a ");
  // The declaration, document type, comment, CDATA section and processing instruction give no
  // event. The CDATA content is dropped with its section: the "d" is not joined to the "t" that
  // follows.
  EXPECT_EQ(trace("<?xml version='1.0'?><!DOCTYPE a><a><!--c--><![CDATA[d]]><?pi x?>t</a>"),
            "<a 't' </a ");
  // A "/>" inside a quoted value must not end the tag.
  EXPECT_EQ(trace("<a x='/>'/>"), "<a/ ");
  EXPECT_EQ(trace("\xEF\xBB\xBF<a/>"), "<a/ ");
}

TEST(XmlEvents, EntityDeclarationsAreNeverExpanded) {
  // Expanding y would give four copies of x, 40 characters. The text event carries the reference
  // as written instead, and resolving it fails because only the predefined names and character
  // numbers are known.
  const std::string bomb =
      "<?xml version='1.0'?><!DOCTYPE a [<!ENTITY x 'xxxxxxxxxx'><!ENTITY y '&x;&x;&x;&x;'>]>"
      "<a>&y;</a>";
  EXPECT_EQ(trace(bomb), "<a '&y;' </a ");
  EXPECT_EQ(resolve_xml_references("&y;"), std::nullopt);
}

TEST(XmlEvents, References) {
  EXPECT_EQ(resolve_xml_references("a &amp; b &lt;&gt;&quot;&apos;"), "a & b <>\"'");
  // One bad reference fails the whole string. The first two are valid, as the next check shows, so
  // it is the capital X that causes the refusal.
  EXPECT_EQ(resolve_xml_references("&#20013;&#x6587;&#X41;"), std::nullopt);
  EXPECT_EQ(resolve_xml_references("&#20013;&#x6587;"), "\xE4\xB8\xAD\xE6\x96\x87");
  // In order: an unknown name, a bare ampersand, no digits, a surrogate, the null character, a
  // number past the last Unicode code point, and a letter among decimal digits.
  for (std::string_view bad :
       {"&nbsp;", "a & b", "&#;", "&#xD800;", "&#0;", "&#x110000;", "&#12a;"}) {
    EXPECT_EQ(resolve_xml_references(bad), std::nullopt) << bad;
  }
}

TEST(XmlEvents, AttributesByLocalName) {
  // r:id and id share a local name, and the first in document order wins although the second has
  // no prefix. A value with an unresolvable reference reads as nullopt, just like an attribute
  // that is not there.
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
  // Here b is closed properly and only a is left open, which still counts as cut short.
  EXPECT_EQ(trace("<a><b></b>", true, &error, &open_at_end), "<a <b </b ");
  EXPECT_TRUE(open_at_end);
  // A wrong end tag is an error of its own.
  EXPECT_EQ(trace("<a><b></c></a>", true, &error, &open_at_end), "<a <b ");
  EXPECT_FALSE(open_at_end);
  // This text both has a wrong end tag and leaves elements open. Parsing stops at the tag, so the
  // flag stays false.
  EXPECT_EQ(trace("<a><b></c>", true, &error, &open_at_end), "<a <b ");
  EXPECT_FALSE(open_at_end);
  // A broken start tag is not reported at all.
  EXPECT_EQ(trace("<a><b x=1/></a>", true, &error, &open_at_end), "<a ");
  EXPECT_FALSE(open_at_end);
  EXPECT_FALSE(error.empty());
}

TEST(XmlEvents, DeepNestingIsWalkedWithoutRecursion) {
  // With 200,000 levels, a walk that used a stack frame per level would be likely to overflow the
  // call stack. The text in the middle makes the innermost element a real Start and End pair.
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

// Every event with its element's name and attributes, for comparing the two ways of reading.
std::string full_trace(const XmlEventReader& reader) {
  std::string out;
  reader.walk([&](const XmlEvent& ev) {
    // The numeric value of the kind picks the digit, so the kinds must keep values from 0 to 3.
    out += "0123"[static_cast<int>(ev.kind)];
    if (ev.kind == XmlEventKind::Text) {
      out += "'" + std::string(ev.text) + "'";
    } else {
      out += std::string(ev.element.name());
      ev.element.for_each_attribute([&](std::string_view name, std::string_view raw) {
        out += " " + std::string(name) + "=[" + std::string(raw) + "]";
      });
      // The loop above prints raw values; this adds the looked-up and resolved one. An id of
      // "&bad;" therefore shows in the raw list but gets no "id:" part.
      if (auto id = ev.element.attribute_value("id")) out += " id:" + *id;
    }
    out += "\n";
    return true;
  });
  return out;
}

// A random document of nested elements, attributes in both quote styles (values holding markup
// characters and references), text with white space, and now and then a processing instruction,
// comment or CDATA section.
std::string random_document(std::mt19937& rng) {
  // Gives 0 to n - 1, so n must be positive. The calls that index the tables below pass their
  // lengths (8, 9 and 7) as literals, which must change along with the tables.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* const kNames[] = {"a", "w:p", "row", "c", "x-1", "v.t", "_q", "r:id"};
  static const char* const kValues[] = {"1",     "",      "a>b", "x/y", "it's",
                                        "&amp;", "&bad;", " s ", "<"};
  static const char* const kTexts[] = {" ",      "text", " two words ", "\n\t",
                                       "a&lt;b", ">",    "\xC3\xA9"};
  std::string out = pick(3) == 0 ? "<?xml version=\"1.0\" standalone=\"yes\"?>\r\n" : "";
  std::vector<std::string> open;
  int budget = 4 + pick(30);
  auto element = [&] {
    const std::string name = kNames[pick(8)];
    out += "<" + name;
    for (int a = pick(4); a > 0; --a) {
      const char quote = pick(2) == 0 ? '"' : '\'';
      std::string value = kValues[pick(9)];
      // Only "it's" can hold the chosen quote, and it would end the value early, so a plain value
      // takes its place.
      if (value.find(quote) != std::string::npos) value = "q";
      out += std::string(pick(4) == 0 ? "\n  " : " ") + kNames[pick(8)] +
             (pick(5) == 0 ? " = " : "=") + quote + value + quote;
    }
    if (pick(4) == 0) out += " ";
    if (pick(3) == 0) {
      out += "/>";
    } else {
      out += ">";
      open.push_back(name);
    }
  };
  // One time in three the root is an empty element. Nothing is open then, and the loop below does
  // not run.
  element();
  while (budget-- > 0 && !open.empty()) {
    switch (pick(9)) {
      case 0:
      case 1:
      case 2:
        element();
        break;
      case 3:
      case 4:
        out += kTexts[pick(7)];
        break;
      case 5:
      case 6:
        // Closing the innermost open name keeps the nesting correct until damage() is applied.
        out += "</" + open.back() + (pick(6) == 0 ? " >" : ">");
        open.pop_back();
        break;
      case 7:
        out += pick(2) == 0 ? "<?pi data?>" : "<!--note-->";
        break;
      default:
        out += pick(2) == 0 ? "<![CDATA[c<d]]>" : "  ";
        break;
    }
  }
  while (!open.empty()) {
    out += "</" + open.back() + ">";
    open.pop_back();
  }
  // Sometimes content follows the root: a harmless newline, or text and a second element.
  if (pick(4) == 0) out += pick(2) == 0 ? "\n" : " tail <z/>";
  return out;
}

// One random change: a cut, a deleted byte, or a byte of markup put in or replaced.
void damage(std::mt19937& rng, std::string& doc) {
  static constexpr std::string_view kBytes = "<>/=\"' ?!-[]a:\n&;\0";
  if (doc.empty()) return;
  // The position is below the size, so erasing and replacing always hit an existing byte, and an
  // insertion lands before one. A cut at 0 empties the document.
  const std::size_t at = rng() % doc.size();
  const char byte = kBytes[rng() % kBytes.size()];
  switch (rng() % 4) {
    case 0:
      doc.resize(at);
      break;
    case 1:
      doc.erase(at, 1);
      break;
    case 2:
      doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), byte);
      break;
    default:
      doc[at] = byte;
      break;
  }
}

TEST(XmlEvents, StreamedEventsMatchTheTreeReplay) {
  std::mt19937 rng(20240611);
  std::size_t streamed = 0, replayed = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string doc = random_document(rng);
    // Documents with an even index stay undamaged. The others get one to three changes: a draw of
    // 2 runs the loop for d = 2, 1 and 0.
    for (int d = static_cast<int>(rng() % 3); i % 2 == 1 && d >= 0; --d) damage(rng, doc);
    for (bool trim : {true, false}) {
      const XmlEventReader fast(doc, XmlReaderOptions{.trim_text = trim});
      // The forced tree replay is the reference that the default reader is compared with.
      const XmlEventReader tree(doc, XmlReaderOptions{.trim_text = trim, .tree_only = true});
      ASSERT_FALSE(tree.streamed());
      ASSERT_EQ(full_trace(fast), full_trace(tree)) << doc;
      // A reader that streamed must have seen no error, so any document with an error has to go
      // through the tree.
      if (fast.streamed()) {
        ++streamed;
        ASSERT_FALSE(tree.error().has_value()) << doc;
        ASSERT_FALSE(fast.error().has_value()) << doc;
      } else {
        ++replayed;
        ASSERT_EQ(fast.error().has_value(), tree.error().has_value()) << doc;
      }
    }
  }
  // Both ways were taken often enough for the comparison to mean something.
  EXPECT_GT(streamed, 2000u);
  EXPECT_GT(replayed, 2000u);
}

TEST(XmlEvents, StreamedWhenPlainTreeOtherwise) {
  struct Case {
    std::string_view xml;
    bool streamed;
  };
  // An unknown reference may stream, since text is delivered unresolved. The case with a null byte
  // gives its length of 8 (3 + 1 + 4), because a view made from the bare literal would end at that
  // byte.
  const Case cases[] = {
      {"<?xml version='1.0'?>\r\n<a x='1' y = \"2\"><b/>t<?pi?></a>\n", true},
      {"<a>&y;</a>", true},
      {"<a><!--c--></a>", false},
      {"<a><![CDATA[x]]></a>", false},
      {"<!DOCTYPE a><a/>", false},
      {"\xEF\xBB\xBF<a/>", false},
      {std::string_view("<a>\0</a>", 8), false},
      {"<a x='1'y='2'/>", false},
      {"<a></b>", false},
      {"<a>", false},
      {"", false},
      {"text only", false},
  };
  for (const Case& c : cases) {
    const XmlEventReader reader(c.xml, {});
    EXPECT_EQ(reader.streamed(), c.streamed) << c.xml;
  }
}

}  // namespace
}  // namespace lorvex::parser::office
