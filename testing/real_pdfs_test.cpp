// The comparison the real-PDF tests and the PDF benchmark judge our text by: what counts as the
// same text as pdftotext's, and what does not.
#include "testing/real_pdfs.h"

#include <gtest/gtest.h>

#include <string>

namespace lorvex::testing {
namespace {

TEST(CharNgramRecall, SameTextWrittenAnotherWay) {
  struct Case {
    const char* name;
    std::string reference, text;
    double across;  // recall across the reference's lines
  };
  const Case cases[] = {
      {"white space never counts", "retrieval of\ndocuments\f", "retrieval  of documents", 1.0},
      {"a ligature character is its letters", "e\uFB03cient \uFB01le", "efficient file", 1.0},
      {"a combining accent is the accented letter", "Pe\u0301ter Juha\u0301sz",
       "P\u00E9ter Juh\u00E1sz", 1.0},
      {"other letters still differ", "Peter Juhasz", "P\u00E9ter Juh\u00E1sz", 1.0 / 6},
      {"lines out of order lose the grams across them", "abcdef\nghijkl", "ghijkl\nabcdef",
       2.0 / 7},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(char_ngram_recall(c.reference, c.text), c.across, 1e-9) << c.name;
    // Within the reference's lines their order does not count.
    EXPECT_GE(char_ngram_recall(c.reference, c.text, 6, Across::None),
              char_ngram_recall(c.reference, c.text))
        << c.name;
  }
}

TEST(WithoutPageHeadings, OnlyOurPageHeadingsGo) {
  EXPECT_EQ(without_page_headings("## Page 1\n\nfirst\n\n## Page 12\n\nsecond\n\n"),
            "\n\nfirst\n\n\n\nsecond\n\n");
  // A heading of the document itself, or a page heading inside a line, stays.
  EXPECT_EQ(without_page_headings("## Page one\n## Page 3 of 9\nsee ## Page 2"),
            "## Page one\n## Page 3 of 9\nsee ## Page 2\n");
  // Text running over a page break reads on once the heading is gone.
  const std::string reference = "a sentence running\fover the page";
  const std::string ours = "## Page 1\n\na sentence running\n\n## Page 2\n\nover the page\n\n";
  EXPECT_LT(char_ngram_recall(reference, ours), 1.0);
  EXPECT_EQ(char_ngram_recall(reference, without_page_headings(ours)), 1.0);
}

}  // namespace
}  // namespace lorvex::testing
