// Reports written with the machine's Noto CJK fonts and checked with poppler's and qpdf's tools:
// the text pdftotext extracts, the subset fonts pdffonts lists, qpdf's structure check, the
// metadata pdfinfo shows, and a page rendered by pdftoppm.
#include "infra/pdf_report/report_pdf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/real_pdfs.h"
#include "testing/temp_dir.h"

// cairo 1.16 keeps two small buffers of every finished PDF surface that embeds a CFF subset
// (inside cairo_surface_finish); the leak is the library's and does not grow with our use.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libcairo.so.2\n";
}

namespace lorvex::pdf_report {
namespace {

namespace fs = std::filesystem;

struct Written {
  testing::TempDir dir;
  fs::path path = dir.path() / "report.pdf";
  explicit Written(const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
};

std::string tool_output(const std::vector<std::string>& argv) {
  auto run = testing::run_capture(argv);
  if (!run) {
    ADD_FAILURE() << run.error();
    return {};
  }
  EXPECT_EQ(run->status, 0) << argv[0] << " failed";
  return run->out;
}

std::string without_spaces(std::string text) {
  std::erase(text, ' ');
  return text;
}

// The value of one "Key: value" line of pdfinfo.
std::string info_field(const std::string& info, std::string_view key) {
  std::istringstream lines(info);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(std::string(key) + ":")) {
      std::string value = line.substr(key.size() + 1);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return {};
}

std::size_t page_count(const fs::path& pdf) {
  const std::string info = tool_output({"pdfinfo", pdf.string()});
  auto at = info.find("Pages:");
  if (at == std::string::npos) return 0;
  return std::stoul(info.substr(at + 6));
}

std::string paragraphs(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "段落 " + std::to_string(i) + "\n\n";
  return out;
}

constexpr std::string_view kReportBody =
    "# 季度报告\n\n"
    "## 概况\n\n本季度收入增长 **12%**，成本下降。English words wrap at spaces, and `code` "
    "keeps its band.\n\n"
    "- 第一项\n- 第二项\n\n"
    "| 指标 | 数值 | 备注 |\n|:---|---:|:-:|\n| 收入 | 1,200 | 同比 |\n| 成本 | 800 | 环比 |\n\n"
    "> 引用的话\n\n```\nint main() { return 0; }\n```\n\n---\n\n结束。";

TEST(ReportPdf, WritesAReportThePopplerAndQpdfToolsRead) {
  auto pdf = render_report_pdf("季度报告", kReportBody, "2026 年第三季度");
  ASSERT_TRUE(pdf.has_value());
  Written file(*pdf);

  const std::string text = tool_output({"pdftotext", "-enc", "UTF-8", file.path.string(), "-"});
  for (std::string_view expected :
       {"季度报告", "2026 年第三季度", "概况", "本季度收入增长", "12%", "English words wrap",
        "第一项", "指标", "1,200", "引用的话", "int main()", "结束。"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " missing from:\n" << text;
  }
  EXPECT_NE(without_spaces(text).find("1/1"), std::string::npos) << "footer";
  // The title heading of the body repeats the title and is dropped: the title appears once.
  EXPECT_EQ(text.find("季度报告"), text.rfind("季度报告"));

  const std::string fonts = tool_output({"pdffonts", file.path.string()});
  EXPECT_NE(fonts.find("+NotoSansCJK"), std::string::npos) << fonts;  // a subset prefix
  std::size_t embedded_rows = 0;
  std::istringstream rows(fonts);
  std::string row;
  while (std::getline(rows, row)) {
    if (row.find("NotoSans") == std::string::npos) continue;
    ++embedded_rows;
    EXPECT_NE(row.find(" yes yes "), std::string::npos) << "not an embedded subset: " << row;
  }
  EXPECT_EQ(embedded_rows, 2U) << fonts;  // regular and bold

  auto check = testing::run_capture({"qpdf", "--check", file.path.string()});
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->status, 0) << check->out;
  EXPECT_NE(check->out.find("No syntax or stream encoding errors"), std::string::npos)
      << check->out;

  const std::string info = tool_output({"pdfinfo", file.path.string()});
  EXPECT_EQ(info_field(info, "Title"), "季度报告");
  EXPECT_EQ(info_field(info, "Creator"), "LorVEX");
  EXPECT_EQ(info_field(info, "Page size"), "595.28 x 841.89 pts (A4)");
  const std::string json =
      tool_output({"qpdf", "--show-object=trailer", "--filtered-stream-data", file.path.string()});
  const std::string catalog =
      tool_output({"qpdf",
                   "--show-object=" +
                       [&] {
                         auto at = json.find("/Root ");
                         return json.substr(at + 6, json.find(' ', at + 6) - at - 6);
                       }(),
                   file.path.string()});
  EXPECT_NE(catalog.find("/Lang (zh-CN)"), std::string::npos) << catalog;

  // One page rendered to a picture, kept for looking at when LORVEX_KEEP_REPORT_PNG names a
  // folder.
  const fs::path png = file.dir.path() / "page";
  tool_output(
      {"pdftoppm", "-png", "-r", "60", "-f", "1", "-l", "1", file.path.string(), png.string()});
  EXPECT_TRUE(fs::exists(png.string() + "-1.png"));
  if (const char* keep = std::getenv("LORVEX_KEEP_REPORT_PNG")) {
    fs::copy_file(png.string() + "-1.png", fs::path(keep) / "report-page-1.png",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(file.path, fs::path(keep) / "report.pdf", fs::copy_options::overwrite_existing);
  }
}

TEST(ReportPdf, NumbersEveryPageAndStopsAtFortyPages) {
  // The largest body of short paragraphs that still renders has exactly 40 pages; one more
  // paragraph gives TooLong with 41.
  int low = 1000, high = 1300;
  ASSERT_TRUE(render_report_pdf("长报告", paragraphs(low), std::nullopt).has_value());
  auto too_long = render_report_pdf("长报告", paragraphs(high), std::nullopt);
  ASSERT_FALSE(too_long.has_value());
  while (high - low > 1) {
    const int mid = (low + high) / 2;
    (render_report_pdf("长报告", paragraphs(mid), std::nullopt) ? low : high) = mid;
  }
  auto last = render_report_pdf("长报告", paragraphs(low), std::nullopt);
  ASSERT_TRUE(last.has_value());
  Written file(*last);
  EXPECT_EQ(page_count(file.path), 40U);
  const std::string third =
      tool_output({"pdftotext", "-enc", "UTF-8", "-f", "3", "-l", "3", file.path.string(), "-"});
  EXPECT_NE(without_spaces(third).find("3/40"), std::string::npos);
  auto over = render_report_pdf("长报告", paragraphs(high), std::nullopt);
  ASSERT_FALSE(over.has_value());
  ASSERT_TRUE(std::holds_alternative<ReportTooLong>(over.error()));
  EXPECT_EQ(std::get<ReportTooLong>(over.error()).pages, 41U);
}

TEST(ReportPdf, RefusesWideTablesBeforeLayoutAndFailsWithoutFonts) {
  const std::string eight =
      "| 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 |\n|---|---|---|---|---|---|---|---|\n";
  const std::string nine =
      "| 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 |\n|---|---|---|---|---|---|---|---|---|\n";
  EXPECT_TRUE(render_report_pdf("表", eight, std::nullopt).has_value());
  // Too wide wins over too long.
  auto wide = render_report_pdf("表",
                                paragraphs(2000) + "> " + nine.substr(0, nine.find('\n') + 1) +
                                    "> " + nine.substr(nine.find('\n') + 1),
                                std::nullopt);
  ASSERT_FALSE(wide.has_value());
  ASSERT_TRUE(std::holds_alternative<ReportTooWide>(wide.error()));
  EXPECT_EQ(std::get<ReportTooWide>(wide.error()).columns, 9U);
  // Missing fonts win over both.
  auto no_fonts = render_report_pdf_with(nullptr, "表", nine, std::nullopt);
  ASSERT_FALSE(no_fonts.has_value());
  EXPECT_TRUE(std::holds_alternative<ReportFailed>(no_fonts.error()));
  // Bytes that are no font fail the same way.
  ReportFonts junk{{1, 2, 3}, {1, 2, 3}, 0, 0};
  auto bad = render_report_pdf_with(&junk, "表", "正文", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(std::holds_alternative<ReportFailed>(bad.error()));
}

TEST(ReportFonts, PrefersTheSubsetPairOfTheNamedFolderWhenBothFilesRead) {
  testing::TempDir dir;
  const fs::path fonts_dir = dir.path() / "fonts";
  fs::create_directories(fonts_dir);
  auto write = [&](std::string_view name, std::string_view content) {
    std::ofstream(fonts_dir / name, std::ios::binary) << content;
  };
  write("NotoSansSC-Regular.subset.otf", "regular bytes");
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "LORVEX_PDF_FONT_DIR") return fonts_dir.string();
    return std::nullopt;
  };
  // Only the regular file: the folder is skipped.
  EXPECT_FALSE(find_report_fonts(FontSearch{env, false}).has_value());
  write("NotoSansSC-Bold.subset.otf", "bold bytes");
  auto found = find_report_fonts(FontSearch{env, false});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(std::string(found->bold.begin(), found->bold.end()), "bold bytes");
  // The application home's components folder is the next candidate.
  auto home_env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "LORVEX_PDF_FONT_DIR") return (dir.path() / "missing").string();
    if (name == "LORVEX_HOME") return dir.path().string();
    return std::nullopt;
  };
  fs::create_directories(dir.path() / "components");
  fs::rename(fonts_dir, dir.path() / "components" / "pdf-fonts");
  auto from_home = find_report_fonts(FontSearch{home_env, false});
  ASSERT_TRUE(from_home.has_value());
  EXPECT_EQ(std::string(from_home->regular.begin(), from_home->regular.end()), "regular bytes");
  // The system's Noto CJK faces through fontconfig otherwise.
  auto system = find_report_fonts(FontSearch{[](std::string_view) { return std::nullopt; }, true});
  ASSERT_TRUE(system.has_value());
  EXPECT_GT(system->regular.size(), 1000000U);
}

}  // namespace
}  // namespace lorvex::pdf_report
