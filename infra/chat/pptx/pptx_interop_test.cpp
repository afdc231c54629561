// Generated packages read by programs written by others: every embedded chart workbook opens in
// openpyxl (Debian's python3-openpyxl) with the chart's data in its cells, and LibreOffice
// (when it is installed) converts the deck to a PDF with one page per slide whose text holds the
// slide titles. LibreOffice is large for a build machine, so that case is skipped without it.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "infra/chat/pptx/pptx_writer.h"
#include "infra/testing/deck_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::chat_pptx {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

bool have_program(const std::string& check) {
  return std::system((check + " >/dev/null 2>&1").c_str()) == 0;
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The entries of the package whose names start with `prefix`, each written to `dir`.
std::vector<fs::path> extract(const std::vector<std::uint8_t>& package, std::string_view prefix,
                              const fs::path& dir) {
  std::vector<fs::path> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const std::string name = zip_get_name(z, i, 0);
    if (!name.starts_with(prefix)) continue;
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    std::vector<std::uint8_t> data(st.size);
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, data.data(), data.size());
    zip_fclose(f);
    out.push_back(dir / name.substr(name.rfind('/') + 1));
    write_bytes(out.back(), data);
  }
  zip_close(z);
  return out;
}

TEST(PptxInterop, OpenpyxlReadsEveryChartWorkbook) {
  const std::string python = "/usr/bin/python3";
  if (!have_program(python + " -c 'import openpyxl'")) GTEST_SKIP() << "python3-openpyxl missing";
  const auto pictures = deck::testkit::sample_pictures();
  const deck::ResolvedDeck d =
      deck::testkit::resolve_sample(deck::testkit::sample_deck_json(), pictures);
  auto package = write_pptx(d, *d.palette, std::nullopt);
  ASSERT_TRUE(package.has_value());
  lorvex::testing::TempDir dir;
  const std::vector<fs::path> books = extract(*package, "ppt/embeddings/", dir.path());
  ASSERT_EQ(books.size(), 3u);
  std::vector<const deck::body::Chart*> charts;
  for (const auto& s : d.slides) {
    if (const auto* c = std::get_if<deck::body::Chart>(&s.body)) charts.push_back(c);
  }
  const std::string script =
      "import json,sys,openpyxl\n"
      "out=[]\n"
      "for p in sys.argv[1:]:\n"
      "  ws=openpyxl.load_workbook(p).active\n"
      "  out.append({'title':ws.title,'rows':[[c for c in r] for r in "
      "ws.iter_rows(values_only=True)]})\n"
      "print(json.dumps(out))\n";
  const fs::path script_path = dir.write("read.py", script);
  std::string command = python + " '" + script_path.string() + "'";
  for (const fs::path& b : books) command += " '" + b.string() + "'";
  auto out = run(command);
  ASSERT_TRUE(out.has_value()) << "openpyxl could not read the workbooks";
  const json sheets = json::parse(*out);
  ASSERT_EQ(sheets.size(), charts.size());
  for (std::size_t n = 0; n < charts.size(); ++n) {
    SCOPED_TRACE(n);
    const json& rows = sheets[n]["rows"];
    EXPECT_EQ(sheets[n]["title"], "Sheet1");
    ASSERT_EQ(rows.size(), charts[n]->categories.size() + 1);
    EXPECT_TRUE(rows[0][0].is_null());
    for (std::size_t i = 0; i < charts[n]->series.size(); ++i) {
      EXPECT_EQ(rows[0][i + 1], charts[n]->series[i].name);
      for (std::size_t j = 0; j < charts[n]->categories.size(); ++j) {
        EXPECT_EQ(rows[j + 1][0], charts[n]->categories[j]);
        EXPECT_DOUBLE_EQ(rows[j + 1][i + 1].get<double>(), charts[n]->series[i].values[j]);
      }
    }
  }
}

TEST(PptxInterop, LibreOfficeConvertsTheDeckPageForPage) {
  if (!have_program("soffice --version")) GTEST_SKIP() << "LibreOffice is not installed";
  if (!have_program("pdfinfo -v")) GTEST_SKIP() << "poppler-utils are not installed";
  const auto pictures = deck::testkit::sample_pictures();
  const deck::ResolvedDeck d =
      deck::testkit::resolve_sample(deck::testkit::sample_deck_json(), pictures);
  auto package = write_pptx(d, *d.palette, std::nullopt);
  ASSERT_TRUE(package.has_value());
  lorvex::testing::TempDir dir;
  const fs::path file = dir / "deck.pptx";
  write_bytes(file, *package);
  // A profile of its own, so a running office or another test never shares it.
  const std::string convert =
      "timeout 180 soffice -env:UserInstallation=file://" + (dir / "profile").string() +
      " --headless --convert-to pdf --outdir '" + dir.path().string() + "' '" + file.string() + "'";
  ASSERT_TRUE(run(convert + " 2>&1").has_value()) << "LibreOffice failed to convert";
  const fs::path pdf = dir / "deck.pdf";
  ASSERT_TRUE(fs::exists(pdf));
  auto info = run("pdfinfo '" + pdf.string() + "'");
  ASSERT_TRUE(info.has_value());
  std::smatch pages;
  ASSERT_TRUE(std::regex_search(*info, pages, std::regex(R"(Pages:\s+([0-9]+))"))) << *info;
  EXPECT_EQ(std::stoul(pages[1]), d.slides.size() + 1);
  auto text = run("pdftotext '" + pdf.string() + "' -");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(d.title), std::string::npos) << *text;
  for (const auto& s : d.slides) {
    // A quote page shows the quotation in place of its title.
    const auto* quote = std::get_if<deck::body::Quote>(&s.body);
    const std::string& shown = quote ? quote->text : s.title;
    EXPECT_NE(text->find(shown), std::string::npos) << shown;
  }
  // The table's cells and the chart's categories come through as text too.
  EXPECT_NE(text->find("华东"), std::string::npos);
  EXPECT_NE(text->find("Q3"), std::string::npos);
}

}  // namespace
}  // namespace lorvex::chat_pptx
