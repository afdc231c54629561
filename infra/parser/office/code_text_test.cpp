// Code styles, monospace fonts, run marking and fenced blocks.
#include "infra/parser/office/code_text.h"

#include <gtest/gtest.h>

namespace lorvex::parser::office {
namespace {

TEST(CodeText, StyleNames) {
  // These match by substring after lower-casing, so case, missing spaces and text around the code
  // word make no difference.
  for (std::string_view yes :
       {"Code", "HTML Code", "Source Code", "codeblock", "Preformatted Text", "HTMLPreformatted",
        "\xE4\xBB\xA3\xE7\xA0\x81\xE5\x9D\x97", "SOURCECODE"}) {
    EXPECT_TRUE(is_code_style_name(yes)) << yes;
  }
  // "Encoded" and "Decoder" both contain "code" and are rejected only by the exclusion list, while
  // "Plain" and "Heading1" match neither list.
  for (std::string_view no : {"Unicode Code", "Unicode Text", "Barcode", "QRCode Label", "Encoded",
                              "Decoder", "Plain", "Heading1"}) {
    EXPECT_FALSE(is_code_style_name(no)) << no;
  }
}

TEST(CodeText, MonospaceFonts) {
  // "JetBrains Mono" is already accepted by the "mono" test, whereas "CONSOLAS" and "NSimSun" need
  // lower-casing and the word list.
  for (std::string_view yes : {"Courier New", "JetBrains Mono", "Lucida Console", "NSimSun",
                               "CONSOLAS", "\xE6\x96\xB0\xE5\xAE\x8B\xE4\xBD\x93", "Fira Code"}) {
    EXPECT_TRUE(is_monospace_font_name(yes)) << yes;
  }
  // "\xFF" is not valid UTF-8 and is turned down before any word is looked for.
  for (std::string_view no : {"Monotype Corsiva", "Arial", "Times New Roman", "Calibri", "\xFF"}) {
    EXPECT_FALSE(is_monospace_font_name(no)) << no;
  }
}

// Runs `f` on the first element of `xml`.
template <class F>
void with_element(std::string_view xml, F f) {
  XmlEventReader reader(xml, {});
  reader.walk([&](const XmlEvent& ev) {
    f(ev.element);
    // Returning false ends the walk, so `f` sees a single event.
    return false;
  });
}

TEST(CodeText, RunProperties) {
  const CodeStyleSet styles = {"MyStyle"};
  struct Case {
    std::string_view xml;
    bool in_run;
    bool marks;
  };
  // The rows vary one condition at a time: the attribute name (w:hint), the style name, the
  // `in_run` flag, and the element name, where w:b is ignored even though its value reads as code.
  const Case cases[] = {
      {R"(<w:rFonts w:ascii="Calibri" w:eastAsia="新宋体"/>)", true, true},
      {R"(<w:rFonts w:ascii="Calibri" w:hAnsi="Arial"/>)", true, false},
      {R"(<w:rFonts w:hint="Consolas"/>)", true, false},
      {R"(<w:rStyle w:val="MyStyle"/>)", true, true},
      {R"(<w:rStyle w:val="VerbatimChar Code"/>)", true, true},
      {R"(<w:rStyle w:val="Strong"/>)", true, false},
      {R"(<w:rStyle w:val="MyStyle"/>)", false, false},
      {R"(<w:b w:val="Code"/>)", true, false},
  };
  for (const Case& c : cases) {
    with_element(c.xml, [&](const XmlElement& e) {
      bool flag = false;
      mark_code_run_property(e, styles, c.in_run, flag);
      EXPECT_EQ(flag, c.marks) << c.xml;
      // The second call starts from a set flag, so the rows that mark nothing also prove that they
      // leave it alone.
      bool already = true;
      mark_code_run_property(e, styles, c.in_run, already);
      EXPECT_TRUE(already) << "never cleared";
    });
  }
  EXPECT_TRUE(paragraph_style_is_code(styles, "MyStyle"));
  EXPECT_TRUE(paragraph_style_is_code(styles, "SourceCode"));
  // The set is case-sensitive and "mystyle" contains no code word, so neither test accepts it;
  // "SourceCode" above is not in the set and passes by name alone.
  EXPECT_FALSE(paragraph_style_is_code(styles, "mystyle"));
}

TEST(CodeText, FencedBlocks) {
  struct Case {
    std::vector<std::string> lines;
    std::string_view block;
  };
  // A leading blank line is kept and only trailing ones go; six backquotes need a fence of seven,
  // and a block of blank lines adds nothing.
  const Case cases[] = {
      {{"a", "", "  "}, "```\na\n```"},
      {{"", "a"}, "```\n\na\n```"},
      {{"x = ```y```"}, "````\nx = ```y```\n````"},
      {{"``````"}, "```````\n``````\n```````"},
      {{"  ", ""}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = c.lines;
    // Text already present shows that the block is appended and earlier content is kept.
    std::string md = "before\n";
    write_code_block(md, lines);
    EXPECT_EQ(md, "before\n" + std::string(c.block));
    EXPECT_TRUE(lines.empty());
  }
  std::vector<std::string> lines = {"int x;"};
  std::string md;
  flush_code_block(md, lines);
  EXPECT_EQ(md, "```\nint x;\n```\n\n");
  // The first flush emptied `lines`, so this one must add neither a fence nor line feeds.
  flush_code_block(md, lines);
  EXPECT_EQ(md, "```\nint x;\n```\n\n");
}

}  // namespace
}  // namespace lorvex::parser::office
