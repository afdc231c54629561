// `source import` of a folder holding files that once took gigabytes to parse, beside ordinary
// notes, run as the real program: each such file fails alone with the parser's limit, and every
// note gets its version, in the first run and in a resumed one.
#include <gtest/gtest.h>

#include <string>

#include "cli/testing/program_fixture.h"
#include "cli/testing/program_runner.h"
#include "infra/testing/generated_pdf_fixture.h"
#include "infra/testing/office_package_builder.h"
#include "testing/temp_dir.h"

namespace lorvex::cli {
namespace {

using test::run_lorvex;
using test::RunOptions;

// An 8.6 KB-class workbook: 4,000 cells all naming one shared string of 60,000 characters.
std::string shared_string_workbook() {
  std::string rows;
  for (int r = 1; r <= 250; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\">";
    for (char c = 'A'; c < 'A' + 16; ++c) {
      rows += std::string("<c r=\"") + c + std::to_string(r) + "\" t=\"s\"><v>0</v></c>";
    }
    rows += "</row>";
  }
  parser::office::testkit::PackageBuilder b;
  b.add("xl/workbook.xml",
        "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
        "</workbook>");
  b.add("xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
        "</Relationships>");
  b.add("xl/sharedStrings.xml", "<sst><si><t>" + std::string(60'000, 'a') + "</t></si></sst>");
  b.add("xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>");
  return b.build();
}

// A Markdown file of 1 MiB made only of level-1 headings.
std::string heading_file() {
  std::string text;
  for (int i = 0; i < (1 << 20) / 3; ++i) text += "#a\n";
  return text;
}

std::int64_t row_count(const std::filesystem::path& vault, const std::string& sql) {
  auto db = test::open_db(vault);
  auto n = db.query_int64(sql);
  return n ? *n : -1;
}

// A fresh vault beside a folder "notes" of `count` small Markdown notes.
struct NotesFolder {
  lorvex::testing::TempDir dir;
  RunOptions opts;
  std::filesystem::path vault;
  bool ready = false;

  explicit NotesFolder(int count) : opts(test::in_home(dir)), vault(dir / "v/kb.vault") {
    opts.env["NO_COLOR"] = "1";
    ready = test::copy_new_vault(dir, "v/kb.vault");
    for (int i = 0; i < count; ++i) {
      dir.write("notes/note" + std::to_string(i) + ".md",
                "# Note " + std::to_string(i) + "\n\nSome text.\n");
    }
  }
};

TEST(ImportLimits, MemoryBombsAmongNotesFailAlone) {
  constexpr int kNotes = 30;
  NotesFolder folder(kNotes);
  ASSERT_TRUE(folder.ready);
  auto& dir = folder.dir;
  const auto& opts = folder.opts;
  const auto& vault = folder.vault;
  dir.write("notes/bomb.xlsx", shared_string_workbook());
  dir.write("notes/headings.md", heading_file());

  const auto first = run_lorvex({"source", "import", "v/kb.vault", "notes", "--jobs", "4"}, opts);
  EXPECT_EQ(first.exit_code, 1) << first.err;
  EXPECT_NE(first.out.find("Batch parse complete: 30 succeeded (30 local, 0 pending_ocr), "
                           "2 failed, 0 skipped."),
            std::string::npos)
      << first.out << first.err;
  EXPECT_EQ(row_count(vault, "SELECT count(*) FROM document_version"), kNotes);
  EXPECT_EQ(row_count(vault,
                      "SELECT count(*) FROM local_document WHERE content_status = 'failed' "
                      "AND last_error_code = 'PARSER_LIMIT'"),
            2)
      << first.err;

  // A resumed import finds nothing left to do for the notes and fails the two files again.
  const auto resumed =
      run_lorvex({"source", "import", "v/kb.vault", "notes", "--resume", "--jobs", "4"}, opts);
  EXPECT_NE(resumed.exit_code, -1) << resumed.err;
  EXPECT_EQ(resumed.err.find("bad_alloc"), std::string::npos) << resumed.err;
  EXPECT_EQ(row_count(vault, "SELECT count(*) FROM document_version"), kNotes);
}

// PDFs that once took gigabytes or minutes (saved graphics states never restored, a content stream
// compressed twice over) beside notes and a sound PDF: each hostile file fails alone with the
// parser's limit, the rest imports.
TEST(ImportLimits, HostilePdfsAmongNotesFailAlone) {
  constexpr int kNotes = 6;
  NotesFolder folder(kNotes);
  ASSERT_TRUE(folder.ready);
  auto& dir = folder.dir;
  const auto& opts = folder.opts;
  const auto& vault = folder.vault;
  const std::string words = "BT /F1 12 Tf 72 700 Td (Readable words on the page) Tj ET\n";
  dir.write("notes/states.pdf",
            parser::pdf::single_page_pdf(parser::pdf::repeated_text("q\n", 2'000'000), 1));
  dir.write("notes/unfolding.pdf", parser::pdf::single_page_pdf(
                                       parser::pdf::repeated_text("1 w\n", 9'000'000) + words, 2));
  dir.write("notes/sound.pdf", parser::pdf::single_page_pdf(words, 1));

  const auto first = run_lorvex({"source", "import", "v/kb.vault", "notes", "--jobs", "2"}, opts);
  EXPECT_EQ(first.exit_code, 1) << first.err;
  EXPECT_NE(first.out.find("Batch parse complete: 7 succeeded (7 local, 0 pending_ocr), "
                           "2 failed, 0 skipped."),
            std::string::npos)
      << first.out << first.err;
  EXPECT_EQ(row_count(vault, "SELECT count(*) FROM document_version"), kNotes + 1);
  EXPECT_EQ(row_count(vault,
                      "SELECT count(*) FROM local_document WHERE content_status = 'failed' "
                      "AND last_error_code = 'PARSER_LIMIT'"),
            2)
      << first.err;
}

}  // namespace
}  // namespace lorvex::cli
