// Hostile PDFs generated here: memory taken by saved graphics states, content streams compressed
// twice over, and page trees of many pages. Each file over a reader limit is a resource-limit
// rejection that names the limit; the same shape under the limit still gives its text.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "infra/parser/pdf/pdf_page_text.h"
#include "infra/parser/pdf/pdf_parser.h"

namespace lorvex::parser::pdf {
namespace {

std::string deflate(const std::string& bytes) {
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), 9),
            Z_OK);
  out.resize(size);
  return out;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A classic file (catalog, page tree, pages, cross-reference table) whose objects are given in
// order from 1; `objects[i]` is the text between "obj" and "endobj" of object i + 1.
std::string pdf_file(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string stream_object(const std::string& dict_extra, const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + dict_extra + " >>\nstream\n" + data +
         "\nendstream";
}

// One page whose content stream is `content`, stored through `filters` compressions.
std::string one_page(const std::string& content, int compressions) {
  std::string data = content;
  std::string filter;
  for (int i = 0; i < compressions; ++i) {
    data = deflate(data);
    filter += " /FlateDecode";
  }
  const std::string dict = compressions == 0 ? "" : " /Filter [" + filter + " ]";
  return pdf_file({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> "
      ">> /Contents 4 0 R >>",
      stream_object(dict, data),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  });
}

constexpr std::string_view kText = "BT /F1 12 Tf 72 700 Td (Readable words on the page) Tj ET\n";

ParseResult parse(const std::string& bytes, const PdfReadLimits& limits) {
  return parse_pdf("hostile.pdf", as_bytes(bytes), limits);
}

TEST(PdfReadLimits, HostileContentIsANamedFailure) {
  PdfReadLimits small;
  small.memory_bytes = std::size_t{64} << 20;
  small.page_operators = 200'000;
  struct Case {
    const char* name;
    std::string content;
    int compressions;
    std::optional<std::string> rejection;  // nothing: read, with the page's text
  };
  const Case cases[] = {
      // Every saved state stays until it is restored: 150,000 of them pass 64 MiB.
      {"saved states never restored", repeated("q\n", 150'000) + std::string(kText), 1,
       "resource limit exceeded for pdf: reading the pages needs more than 64 MiB of memory"},
      {"saved states restored at once", repeated("q Q\n", 60'000) + std::string(kText), 1,
       std::nullopt},
      // A short file whose stream unfolds twice: a million operators.
      {"stream compressed twice over", repeated("1 w\n", 1'000'000) + std::string(kText), 2,
       "resource limit exceeded for pdf: a page has more than 200000 content operators"},
      {"twice compressed under the limit", repeated("1 w\n", 50'000) + std::string(kText), 2,
       std::nullopt},
      {"plain text page", std::string(kText), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = one_page(c.content, c.compressions);
    auto r = parse(file, small);
    if (!c.rejection) {
      ASSERT_TRUE(r) << fmt_parse_rejection(r.error());
      EXPECT_EQ(r->markdown, "## Page 1\n\nReadable words on the page\n\n");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParseRejectionKind::ResourceLimit);
    EXPECT_EQ(fmt_parse_rejection(r.error()), *c.rejection);
  }
}

// The default limits hold for the saved-state case too, with the text of the file generated
// small: two million "q" operators compress to a few kilobytes.
TEST(PdfReadLimits, DefaultMemoryLimitStopsSavedStates) {
  const std::string file = one_page(repeated("q\n", 2'000'000), 1);
  EXPECT_LT(file.size(), 64u * 1024);
  auto r = parse_pdf("q.pdf", as_bytes(file));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ParseRejectionKind::ResourceLimit);
}

// A flat page tree of many pages, each with its own text: every page is read, in order.
TEST(PdfReadLimits, WidePageTreeReadsEveryPage) {
  constexpr std::size_t kPages = 3000;
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (std::size_t i = 0; i < kPages; ++i) {
    const std::size_t page = objects.size() + 1;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 3 0 R >> >> /Contents " +
        std::to_string(page + 1) + " 0 R >>");
    objects.push_back(stream_object(
        "", "BT /F1 12 Tf 72 700 Td (Sheet " + std::to_string(i + 1) + " of the tree) Tj ET"));
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>";
  auto r = parse(pdf_file(objects), PdfReadLimits{});
  ASSERT_TRUE(r) << fmt_parse_rejection(r.error());
  EXPECT_EQ(r->structure->at("page_count"), kPages);
  EXPECT_EQ(r->outline->size(), kPages);
  for (std::size_t page : {std::size_t{1}, std::size_t{2}, kPages / 2, kPages}) {
    const std::string section = "## Page " + std::to_string(page) + "\n\nSheet " +
                                std::to_string(page) + " of the tree\n\n";
    EXPECT_NE(r->markdown.find(section), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace lorvex::parser::pdf
