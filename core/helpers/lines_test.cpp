#include "core/helpers/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvex::helpers {
namespace {

using Lines = std::vector<std::string_view>;

struct Case {
  std::string name;
  std::string_view text;
  Lines strip;
  Lines strip_crlf;
  Lines keep;
};

const Case kCases[] = {
    {"empty text has no lines", "", {}, {}, {}},
    {"one line without LF", "a", {"a"}, {"a"}, {"a"}},
    {"final LF starts no empty line", "a\n", {"a"}, {"a"}, {"a\n"}},
    {"LF alone is one empty line", "\n", {""}, {""}, {"\n"}},
    {"two LFs are two empty lines", "\n\n", {"", ""}, {"", ""}, {"\n", "\n"}},
    {"empty line in the middle", "a\n\nb", {"a", "", "b"}, {"a", "", "b"}, {"a\n", "\n", "b"}},
    {"CR LF endings", "a\r\nb\r\n", {"a\r", "b\r"}, {"a", "b"}, {"a\r\n", "b\r\n"}},
    {"only one CR before the LF is dropped", "a\r\r\n", {"a\r\r"}, {"a\r"}, {"a\r\r\n"}},
    {"CR at the very end stays", "a\r\nb\r", {"a\r", "b\r"}, {"a", "b\r"}, {"a\r\n", "b\r"}},
    {"lone CR is no line end", "a\rb", {"a\rb"}, {"a\rb"}, {"a\rb"}},
    {"CR LF alone", "\r\n", {"\r"}, {""}, {"\r\n"}},
    {"text with multi-byte characters",
     "配置\n数据",
     {"配置", "数据"},
     {"配置", "数据"},
     {"配置\n", "数据"}},
};

TEST(SplitLines, EachLineEndingRule) {
  for (const Case& c : kCases) {
    EXPECT_EQ(split_lines(c.text), c.strip) << c.name;
    EXPECT_EQ(split_lines(c.text, LineEnds::Strip), c.strip) << c.name;
    EXPECT_EQ(split_lines(c.text, LineEnds::StripCrLf), c.strip_crlf) << c.name;
    EXPECT_EQ(split_lines(c.text, LineEnds::Keep), c.keep) << c.name;
  }
}

// The spans tile the text: each starts where the previous one ended, the content stops at the
// LF (or the end), and every line but possibly the last ends one past its LF.
TEST(SplitLines, SpansTileTheTextAndAgreeWithTheViews) {
  for (const Case& c : kCases) {
    const auto spans = line_spans(c.text);
    ASSERT_EQ(spans.size(), c.strip.size()) << c.name;
    std::size_t at = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const LineSpan& s = spans[i];
      EXPECT_EQ(s.start, at) << c.name << " line " << i;
      EXPECT_EQ(c.text.substr(s.start, s.content_end - s.start), c.strip[i]) << c.name;
      EXPECT_EQ(c.text.substr(s.start, s.end - s.start), c.keep[i]) << c.name;
      const bool last = i + 1 == spans.size();
      if (!last || c.text.ends_with('\n')) {
        EXPECT_EQ(s.end, s.content_end + 1) << c.name << " line " << i;
        EXPECT_EQ(c.text[s.content_end], '\n') << c.name;
      } else {
        EXPECT_EQ(s.end, s.content_end) << c.name;
      }
      at = s.end;
    }
    EXPECT_EQ(at, c.text.size()) << c.name;
    // The views point into the text itself, never into a copy.
    for (std::string_view line : split_lines(c.text, LineEnds::Keep)) {
      EXPECT_GE(line.data(), c.text.data()) << c.name;
      EXPECT_LE(line.data() + line.size(), c.text.data() + c.text.size()) << c.name;
    }
  }
}

// Joining the kept lines gives the text back; joining the stripped ones with LF gives it back
// without a final LF.
TEST(SplitLines, JoiningGivesTheTextBack) {
  for (const Case& c : kCases) {
    std::string kept;
    for (std::string_view line : split_lines(c.text, LineEnds::Keep)) kept += line;
    EXPECT_EQ(kept, c.text) << c.name;
    std::string joined;
    const Lines lines = split_lines(c.text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += lines[i];
    }
    std::string_view expected = c.text;
    if (expected.ends_with('\n')) expected.remove_suffix(1);
    EXPECT_EQ(joined, expected) << c.name;
  }
}

}  // namespace
}  // namespace lorvex::helpers
