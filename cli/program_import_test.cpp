// `source import`, the source and document commands and the import's resumption after an
// interruption, run as the real program on real vaults and real folders of files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "cli/testing/program_fixture.h"
#include "cli/testing/program_runner.h"
#include "infra/sqlite/connection.h"
#include "testing/temp_dir.h"

namespace lorvex::cli {
namespace {

using test::lines_of;
using test::run_lorvex;
using test::RunOptions;
namespace fs = std::filesystem;

using test::open_db;

RunOptions plain_options(const lorvex::testing::TempDir& dir) {
  RunOptions o = test::in_home(dir);
  o.env["NO_COLOR"] = "1";
  return o;
}

std::int64_t count(const fs::path& vault, const std::string& sql) {
  auto db = open_db(vault);
  auto n = db.query_int64(sql);
  return n ? *n : -1;
}

std::string text_of(const fs::path& vault, const std::string& sql) {
  auto db = open_db(vault);
  auto t = db.query_text(sql);
  return t ? *t : "<" + t.error().to_string() + ">";
}

// The cells of one table line, trimmed ("│ a │ b │" -> {"a", "b"}).
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  const std::string bar = "\u2502";
  std::size_t pos = line.find(bar);
  while (pos != std::string::npos) {
    const std::size_t next = line.find(bar, pos + bar.size());
    if (next == std::string::npos) break;
    std::string cell = line.substr(pos + bar.size(), next - pos - bar.size());
    const auto first = cell.find_first_not_of(' ');
    const auto last = cell.find_last_not_of(' ');
    out.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    pos = next;
  }
  return out;
}

// The body rows of every table in `text`, in order.
std::vector<std::vector<std::string>> table_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  bool in_body = false;
  for (const auto& line : lines_of(text)) {
    if (line.starts_with("\u251c")) {
      in_body = true;
    } else if (line.starts_with("\u2514")) {
      in_body = false;
    } else if (in_body && line.starts_with("\u2502")) {
      rows.push_back(cells(line));
    }
  }
  return rows;
}

bool has_line(const std::string& text, const std::string& line) {
  const auto lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A vault in dir/v and a folder dir/notes of mixed files:
//   a.md, b.txt, sub/g.md      parse;
//   c.exe                      skipped (not a document type);
//   e.md (empty), f.txt (not UTF-8)   fail to parse;
//   db.md (an SQLite file), link.md (a symbolic link)   refused by the scan.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_ = plain_options(dir_);
    ASSERT_TRUE(test::copy_new_vault(dir_, "v/kb.vault"));
    vault_ = dir_ / "v/kb.vault";
    dir_.write("notes/a.md", "# Hello\n\nSome text about apples.\n");
    dir_.write("notes/b.txt", "plain text file\nsecond line\n");
    dir_.write("notes/c.exe", "MZ binary");
    dir_.write("notes/e.md", "");
    dir_.write("notes/f.txt", std::string("\xff\xfe\xfd not utf-8", 14));
    dir_.write("notes/db.md", std::string("SQLite format 3\0 rest of a database", 36));
    dir_.write("notes/sub/g.md", "nested note\n");
    fs::create_symlink(dir_ / "notes/a.md", dir_ / "notes/link.md");
  }

  std::string source_of(const std::string& file) {
    return text_of(vault_,
                   "SELECT source_id FROM source_location WHERE path LIKE '%/" + file + "'");
  }
  std::string document_of(const std::string& file) {
    return text_of(vault_,
                   "SELECT lds.document_id FROM local_document_source lds JOIN source_location sl "
                   "ON sl.source_id = lds.source_id WHERE sl.path LIKE '%/" +
                       file + "'");
  }

  lorvex::testing::TempDir dir_;
  RunOptions opts_;
  fs::path vault_;
};

TEST_F(ImportTest, MixedFolderReportAndTask) {
  const auto r =
      run_lorvex({"source", "import", "v/kb.vault", "notes", "--recursive", "--jobs", "4"}, opts_);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  const fs::path notes = fs::canonical(dir_ / "notes");

  // One scan line per stored file, none for the skipped one; refusals on standard error.
  for (const char* file : {"a.md", "b.txt", "e.md", "f.txt", "sub/g.md"}) {
    const std::string name = fs::path(file).filename().string();
    EXPECT_TRUE(has_line(r.out, "[scanned] " + (notes / file).string() + " -> source_id: " +
                                    source_of(name) + ", doc_id: " + document_of(name)))
        << file << "\n"
        << r.out;
  }
  EXPECT_EQ(r.out.find("c.exe"), std::string::npos);
  EXPECT_TRUE(
      has_line(r.err, "[failed] " + (notes / "db.md").string() + " - error: PROTECTED_SOURCE"))
      << r.err;
  EXPECT_TRUE(has_line(
      r.err, "[failed] " + (notes / "link.md").string() + " - error: SOURCE_LINK_UNVERIFIED"))
      << r.err;
  EXPECT_NE(r.err.find("failed: " + source_of("e.md") + " - PARSER_EMPTY"), std::string::npos);
  EXPECT_NE(r.err.find("failed: " + source_of("f.txt") + " - PARSER_ENCODING"), std::string::npos);
  // A parsed source is reported under its document's title, the one the library lists (the
  // file's name; the heading inside does not rename it).
  EXPECT_NE(r.out.find("parsed: a (source_id: " + source_of("a.md")), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("parsed: Hello"), std::string::npos) << r.out;
  const auto listed = run_lorvex({"docs", "list", "v/kb.vault"}, opts_);
  for (const char* title : {"a", "b", "g"}) {
    EXPECT_NE(r.out.find(std::string("parsed: ") + title + " (source_id: "), std::string::npos)
        << title;
    EXPECT_NE(listed.out.find(std::string("\u2502 ") + title + " "), std::string::npos)
        << title << "\n"
        << listed.out;
  }

  const auto rows = table_rows(r.out);
  ASSERT_EQ(rows.size(), 2u + 4u) << r.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"8", "5", "1", "2"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"5", "3", "3", "0", "2", "0"}));
  EXPECT_TRUE(has_line(r.out,
                       "Batch parse complete: 3 succeeded (3 local, 0 pending_ocr), 2 failed, "
                       "0 skipped."));
  EXPECT_NE(r.out.find("This import left 5 documents uncategorized"), std::string::npos);
  // The diagnosis numbers scan failures first, then parse failures.
  // Scan rows name the path fitted to the name column (35 columns without a terminal), parse
  // rows the document title.
  EXPECT_EQ(rows[2][0], "1");
  EXPECT_EQ(rows[2][1], output::fit_path((notes / "db.md").string(), 35));
  EXPECT_EQ(rows[2][2], "Blocked for safety");
  EXPECT_EQ(rows[2][3], "PROTECTED_SOURCE");
  EXPECT_EQ(rows[3][1], output::fit_path((notes / "link.md").string(), 35));
  EXPECT_EQ(rows[3][3], "SOURCE_LINK_UNVERIFIED");
  EXPECT_EQ(rows[4][0], "3");
  EXPECT_EQ(rows[4][1], "e.md");
  EXPECT_EQ(rows[4][2], "Content unavailable");
  EXPECT_EQ(rows[4][3], "PARSER_EMPTY");
  // Written to a pipe, the cause and the advice are whole sentences, never cut.
  EXPECT_EQ(rows[4][4],
            "No valid text paragraphs were extracted from the document; the parse result is "
            "blank.");
  EXPECT_EQ(rows[4][5],
            "Check whether the file is corrupted, empty, or not UTF-8 encoded, fix it, then import "
            "it again.");
  EXPECT_EQ(rows[5][1], "f.txt");
  EXPECT_EQ(rows[5][3], "PARSER_ENCODING");
  // The completion line and the hint come before the diagnosis.
  EXPECT_LT(r.out.find("Batch parse complete"), r.out.find("Failure Diagnosis"));

  // The run is recorded as one failed task with the failed sources.
  auto db = open_db(vault_);
  auto row = db.query_row(
      "SELECT status, total_files, succeeded_files, failed_files, skipped_files, error_code, "
      "error_details, root_paths, recursive, created_at FROM import_task");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->column_text(0), "failed");
  EXPECT_EQ(row->column_int64(1), 5);
  EXPECT_EQ(row->column_int64(2), 3);
  EXPECT_EQ(row->column_int64(3), 2);
  EXPECT_EQ(row->column_int64(4), 0);
  EXPECT_EQ(row->column_text(5), "PARSE_FAILED");
  const auto details = nlohmann::json::parse(row->column_text(6));
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0]["source_id"], source_of("e.md"));
  EXPECT_EQ(details[0]["code"], "PARSER_EMPTY");
  EXPECT_TRUE(details[0]["detail"].is_string());
  EXPECT_EQ(row->column_text(7), "[\"notes\"]");
  EXPECT_EQ(row->column_int64(8), 1);
  EXPECT_TRUE(std::regex_match(row->column_text(9),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")))
      << row->column_text(9);

  // Originals are not kept by default: a parsed source cannot be parsed again.
  const auto retry = run_lorvex({"source", "retry", "v/kb.vault", source_of("a.md")}, opts_);
  EXPECT_EQ(retry.exit_code, 1);
  EXPECT_EQ(retry.err,
            "Source retry failed: The original file was released after parsing; only the Markdown "
            "content is kept.\n");
}

TEST_F(ImportTest, ColourReportAndRepeatedImports) {
  auto colour = opts_;
  colour.env.erase("NO_COLOR");
  colour.env["LORVEX_COLOR"] = "always";
  const auto first = run_lorvex({"source", "import", "v/kb.vault", "notes", "-r"}, colour);
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_NE(first.out.find("\u2714 \x1b[92;1m3\x1b[0m"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("\u2716 \x1b[91;1m2\x1b[0m"), std::string::npos);
  EXPECT_NE(first.out.find("\x1b[97;1m\U0001F4CA Batch Parse Summary\x1b[0m"), std::string::npos);

  // The same folder again registers nothing new; with --resume parsed sources are skipped.
  const auto again =
      run_lorvex({"source", "import", "v/kb.vault", "notes", "-r", "--resume"}, opts_);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(count(vault_, "SELECT count(*) FROM source"), 5);
  EXPECT_EQ(count(vault_, "SELECT count(*) FROM local_document"), 5);
  const auto rows = table_rows(again.out);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "0", "0", "0", "2", "0"})) << again.out;
  EXPECT_EQ(count(vault_, "SELECT count(*) FROM import_task"), 2);

  // Only --resume: nothing scanned, the two failed sources parsed (and failing) again.
  const auto resume = run_lorvex({"source", "import", "v/kb.vault", "--resume"}, opts_);
  EXPECT_EQ(resume.exit_code, 1);
  const auto resume_rows = table_rows(resume.out);
  ASSERT_GE(resume_rows.size(), 1u);
  EXPECT_EQ(resume_rows[0], (std::vector<std::string>{"0", "0", "0", "0"}));
  EXPECT_EQ(text_of(vault_, "SELECT root_paths FROM import_task ORDER BY created_at DESC LIMIT 1"),
            "[]");

  // A folder holding only an unsupported file: nothing to parse, success.
  dir_.write("other/tool.exe", "MZ");
  const auto unsupported = run_lorvex({"source", "import", "v/kb.vault", "other"}, opts_);
  EXPECT_EQ(unsupported.exit_code, 0) << unsupported.err;
  EXPECT_EQ(table_rows(unsupported.out)[0], (std::vector<std::string>{"1", "0", "1", "0"}));
  EXPECT_TRUE(has_line(unsupported.out, "No sources to parse."));
  EXPECT_EQ(unsupported.out.find("Failure Diagnosis"), std::string::npos);
}

TEST_F(ImportTest, FarApartCopiesAndUnchangedReimports) {
  // 150 files whose 120th is a copy of the 1st: the copy lands in a later parse chunk, after the
  // first file's original was released.
  for (int i = 1; i <= 150; ++i) {
    const std::string text =
        i == 120 ? "# File 1\n\nfirst note\n"
                 : "# File " + std::to_string(i) + "\n\nnote " + std::to_string(i) + "\n";
    char name[32];
    std::snprintf(name, sizeof name, "many/f%03d.md", i);
    dir_.write(name, i == 1 ? "# File 1\n\nfirst note\n" : text);
  }
  const auto blob_files = [&] {
    std::set<std::string> names;
    const fs::path store = fs::path(vault_.string() + ".blobs");
    if (!fs::exists(store)) return names;
    for (const auto& e : fs::recursive_directory_iterator(store)) {
      if (e.is_regular_file()) names.insert(e.path().filename().string());
    }
    return names;
  };
  const auto first = run_lorvex({"source", "import", "v/kb.vault", "many"}, opts_);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out.find("BLOB_READ_ERROR"), std::string::npos);
  EXPECT_EQ(first.out.find("Failure Diagnosis"), std::string::npos);
  // Both files are scanned into the one source; the copy is reported as skipped, not failed.
  const fs::path many = fs::canonical(dir_ / "many");
  const std::string sid = source_of("f001.md");
  EXPECT_TRUE(has_line(first.out, "[scanned] " + (many / "f120.md").string() + " -> source_id: " +
                                      sid + ", doc_id: " + document_of("f001.md")))
      << first.out;
  EXPECT_TRUE(has_line(first.out, "[120/150] skipped: " + sid + " (already parsed)")) << first.out;
  EXPECT_TRUE(has_line(first.out,
                       "Batch parse complete: 149 succeeded (149 local, 0 pending_ocr), 0 failed, "
                       "1 skipped."));
  EXPECT_EQ(count(vault_, "SELECT count(*) FROM source"), 149);
  EXPECT_EQ(count(vault_, "SELECT count(*) FROM document_version"), 149);
  EXPECT_EQ(text_of(vault_, "SELECT status FROM import_task"), "succeeded");
  // Originals are released after parsing: the blob store holds none of them.
  EXPECT_TRUE(blob_files().empty());

  // The unchanged folder again: nothing is written to the blob store, nothing fails.
  const auto again = run_lorvex({"source", "import", "v/kb.vault", "many"}, opts_);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(blob_files().empty());
  EXPECT_EQ(count(vault_, "SELECT count(*) FROM document_version"), 149);
  const auto check = run_lorvex({"vault", "compact", "v/kb.vault"}, opts_);
  EXPECT_TRUE(has_line(check.out, "blobs_removed: 0")) << check.out;
}

// A second import of the same unchanged folder, whether the originals were kept or released,
// parses nothing again: every source is reported as already parsed, no version is added, and
// no document is reported as left uncategorized by it.
TEST_F(ImportTest, AnUnchangedFolderImportedAgainCountsNothingNew) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "originals kept" : "originals released");
    const std::string vault = keep ? "v/kept.vault" : "v/released.vault";
    const fs::path vault_path = dir_ / vault;
    ASSERT_TRUE(test::copy_new_vault(dir_, vault));
    dir_.write("home/config.toml",
               std::string("[vault]\nkeep_originals = ") + (keep ? "true" : "false") + "\n");
    for (int i = 1; i <= 4; ++i) {
      dir_.write("same/n" + std::to_string(i) + ".md",
                 "# Note " + std::to_string(i) + "\n\ntext " + std::to_string(i) + "\n");
    }
    // The first run stores four documents and leaves them uncategorized; the second stores none.
    const struct {
      const char* complete;
      bool hint;
    } runs[] = {
        {"Batch parse complete: 4 succeeded (4 local, 0 pending_ocr), 0 failed, 0 skipped.", true},
        {"Batch parse complete: 0 succeeded (0 local, 0 pending_ocr), 0 failed, 4 skipped.", false},
    };
    std::string again_out;
    for (const auto& run : runs) {
      const auto r = run_lorvex({"source", "import", vault, "same"}, opts_);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(has_line(r.out, run.complete)) << r.out;
      EXPECT_EQ(r.out.find("This import left 4 documents uncategorized") != std::string::npos,
                run.hint)
          << r.out;
      EXPECT_EQ(count(vault_path, "SELECT count(*) FROM document_version"), 4);
      again_out = r.out;
    }
    for (int i = 1; i <= 4; ++i) {
      const std::string sid = text_of(vault_path,
                                      "SELECT source_id FROM source_location WHERE path LIKE "
                                      "'%/same/n" +
                                          std::to_string(i) + ".md'");
      EXPECT_NE(again_out.find("skipped: " + sid + " (already parsed)"), std::string::npos)
          << again_out;
    }
    EXPECT_EQ(again_out.find("uncategorized"), std::string::npos) << again_out;
    EXPECT_EQ(text_of(vault_path,
                      "SELECT succeeded_files || '/' || skipped_files FROM import_task ORDER BY "
                      "created_at DESC LIMIT 1"),
              "0/4");
  }
}

// A file changed and imported again gets a second parsed version of its document; only the
// first is labelled the initial parse.
TEST_F(ImportTest, AChangedFileImportedAgainIsNotASecondInitialParse) {
  dir_.write("changing/note.md", "# Note\n\nfirst text\n");
  ASSERT_EQ(run_lorvex({"source", "import", "v/kb.vault", "changing"}, opts_).exit_code, 0);
  dir_.write("changing/note.md", "# Note\n\nsecond text, longer than the first\n");
  const auto again = run_lorvex({"source", "import", "v/kb.vault", "changing"}, opts_);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const std::string doc = document_of("note.md");
  ASSERT_EQ(
      count(vault_, "SELECT count(*) FROM document_version WHERE document_id = '" + doc + "'"), 2);
  const auto versions = run_lorvex({"docs", "versions", "v/kb.vault", doc}, opts_);
  ASSERT_EQ(versions.exit_code, 0) << versions.err;
  const auto rows = table_rows(versions.out);
  ASSERT_EQ(rows.size(), 2u) << versions.out;
  EXPECT_EQ(rows[0][0], "v1");
  EXPECT_EQ(rows[0][2], "\u26aa Initial parse (Parsed)");
  EXPECT_EQ(rows[1][0], "v2");
  EXPECT_EQ(rows[1][2], "\u26aa Parsed again (Parsed) \u2b50 Current version");
  EXPECT_TRUE(has_line(versions.out, "\U0001F4CA Document '" + doc + "' has 2 historical versions"))
      << versions.out;
}

TEST_F(ImportTest, HostileFileNamesReachTheTerminalEscaped) {
  dir_.write("hostile/esc\x1b]0;owned\x07.md", "# One\n\none\n");
  dir_.write("hostile/forge\n[scanned] fake.md", "# Four\n\nfour\n");
  dir_.write("hostile/line\nbreak.md", "# Two\n\ntwo\n");
  dir_.write(std::string("hostile/bad\xff\xfe.md"), "# Three\n\nthree\n");
  const auto r = run_lorvex({"source", "import", "v/kb.vault", "hostile"}, opts_);
  EXPECT_EQ(r.exit_code, 1) << r.err;  // the file whose name is not UTF-8 fails, named
  for (const std::string* stream : {&r.out, &r.err}) {
    EXPECT_EQ(stream->find('\x1b'), std::string::npos) << *stream;
    EXPECT_EQ(stream->find('\x07'), std::string::npos) << *stream;
    EXPECT_EQ(stream->find('\xff'), std::string::npos) << *stream;
  }
  const fs::path hostile = fs::canonical(dir_ / "hostile");
  EXPECT_NE(r.out.find(hostile.string() + "/esc\\x1B]0;owned\\x07.md -> source_id: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(hostile.string() + "/line\\nbreak.md -> source_id: "), std::string::npos);
  // No line was forged: every line that starts like a scan line is one of ours.
  int scanned = 0;
  for (const auto& line : lines_of(r.out)) {
    if (line.starts_with("[scanned] ")) ++scanned;
    EXPECT_FALSE(line.starts_with("[scanned] fake.md")) << line;
  }
  EXPECT_EQ(scanned, 3);
  // The display path carries the replacement character for the bytes that are not UTF-8.
  EXPECT_TRUE(has_line(
      r.err, "[failed] " + hostile.string() + "/bad\uFFFD\uFFFD.md - error: SOURCE_PATH_INVALID"))
      << r.err;
  // The source list shows the stored paths escaped too.
  const auto list = run_lorvex({"source", "list", "v/kb.vault"}, opts_);
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(list.out.find('\x07'), std::string::npos);
}

TEST_F(ImportTest, ProtectedFoldersAndArgumentErrors) {
  // The vault's own folder, or any folder above it, is never scanned.
  for (const std::string root : {"v", "."}) {
    const auto r = run_lorvex({"source", "import", "v/kb.vault", root}, opts_);
    EXPECT_EQ(r.exit_code, 1) << root;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(r.err.starts_with("scan failed: ")) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u);
  }
  EXPECT_EQ(text_of(vault_, "SELECT group_concat(status || ':' || error_code) FROM import_task"),
            "failed:SCAN_PROTECTED_DIRECTORY,failed:SCAN_PROTECTED_DIRECTORY");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage =
      "usage: lorvex source import <vault> [paths...] [--recursive] [--resume] [--jobs <N>]\n";
  // Usage errors come before the vault is opened: the vault named here does not exist.
  const Case cases[] = {
      {{}, usage},
      {{"nope.vault"}, usage},
      {{"nope.vault", "--recursive"}, usage},
      {{"nope.vault", "notes", "--jobs", "--resume"}, "invalid jobs count: --resume\n"},
      {{"nope.vault", "notes", "--jobs", "0"}, "invalid jobs count: 0\n"},
      {{"nope.vault", "notes", "--jobs", "-2"}, "invalid jobs count: -2\n"},
      {{"nope.vault", "notes", "--jobs", "+"}, "invalid jobs count: +\n"},
      {{"nope.vault", "notes", "--jobs", "3x"}, "invalid jobs count: 3x\n"},
      {{"nope.vault", "notes", "--jobs", "99999999999999999999"},
       "invalid jobs count: 99999999999999999999\n"},
      {{"nope.vault", "notes", "--jobs="}, "invalid jobs count: \n"},
      {{"nope.vault", "notes", "--jobs"}, "unknown argument: --jobs\n"},
      {{"nope.vault", "notes", "--force"}, "unknown argument: --force\n"},
      {{"nope.vault", "notes", "--"}, "unknown argument: --\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"source", "import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_lorvex(args, opts_);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Accepted forms reach the vault: a single dash and "+4" are fine.
  const auto accepted = run_lorvex(
      {"source", "import", "nope.vault", "-x", "--jobs", "+4", "--recursive=TRUE"}, opts_);
  EXPECT_EQ(accepted.exit_code, 2);
  EXPECT_EQ(accepted.err, "vault file not found: nope.vault\n");
}

TEST_F(ImportTest, ListViewVersionsRetryIgnore) {
  dir_.write("home/config.toml", "[vault]\nkeep_originals = true\n");
  ASSERT_EQ(run_lorvex({"source", "import", "v/kb.vault", "notes", "-r"}, opts_).exit_code, 1);
  const std::string a_doc = document_of("a.md");
  const std::string e_source = source_of("e.md");

  // docs list
  const auto list = run_lorvex({"docs", "list", "v/kb.vault"}, opts_);
  ASSERT_EQ(list.exit_code, 0) << list.err;
  const auto rows = table_rows(list.out);
  ASSERT_EQ(rows.size(), 5u) << list.out;
  EXPECT_EQ(rows[0][0], "1");
  std::size_t failed = 0, local = 0;
  for (const auto& row : rows) {
    if (row[3] == "[FAIL] Parsing failed") ++failed;
    if (row[3] == "[LOCAL] Local, awaiting formatting") ++local;
  }
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(local, 3u);
  EXPECT_TRUE(
      has_line(list.out, "\U0001F4CA Found 5 documents in total \u2502 3 local \u2502 2 failed"))
      << list.out;

  // docs view
  const auto view = run_lorvex({"docs", "view", "v/kb.vault", a_doc}, opts_);
  ASSERT_EQ(view.exit_code, 0) << view.err;
  const auto lines = lines_of(view.out);
  ASSERT_GE(lines.size(), 8u) << view.out;
  EXPECT_EQ(lines[0], "document_id: " + a_doc);
  EXPECT_EQ(lines[1], "title: a");
  EXPECT_EQ(lines[2], "status: draft");
  EXPECT_EQ(lines[3], "versions_count: 1");
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("version: 1 kind: parsed created_at: .+Z")))
      << lines[4];
  EXPECT_EQ(lines[5], "source_locations: [" + fs::canonical(dir_ / "notes/a.md").string() + "]");
  EXPECT_TRUE(lines[6].starts_with("source_spans: {")) << lines[6];
  EXPECT_EQ(lines[7], "--- content ---");
  EXPECT_EQ(view.out.substr(view.out.find("--- content ---\n") + 16),
            "# Hello\n\nSome text about apples.\n\n");
  EXPECT_EQ(run_lorvex({"docs", "view", "v/kb.vault", a_doc, "--version", "+1"}, opts_).out,
            view.out);

  const auto missing_version =
      run_lorvex({"docs", "view", "v/kb.vault", a_doc, "--version", "2"}, opts_);
  EXPECT_EQ(missing_version.exit_code, 1);
  EXPECT_EQ(missing_version.err, "failed to view document: The document version was not found.\n");
  struct Usage {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string view_usage = "usage: lorvex docs view <vault> <doc_id> [--version <number>]\n";
  const Usage usages[] = {
      {{"v/kb.vault", a_doc, "--version", "0"}, "version must be a positive integer\n"},
      {{"v/kb.vault", a_doc, "--version", "-3"}, "version must be a positive integer\n"},
      {{"v/kb.vault", a_doc, "--version", "+"}, "version must be a positive integer\n"},
      {{"v/kb.vault", a_doc, "--version", "2x"}, "version must be a positive integer\n"},
      {{"v/kb.vault", a_doc, "--versoin", "1"}, view_usage},
      {{"v/kb.vault", a_doc, "extra"}, view_usage},
      {{"v/kb.vault"}, view_usage},
      {{}, view_usage},
  };
  for (const auto& u : usages) {
    std::vector<std::string> args{"docs", "view"};
    args.insert(args.end(), u.args.begin(), u.args.end());
    const auto r = run_lorvex(args, opts_);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, u.err);
    EXPECT_TRUE(r.out.empty());
  }

  // A document that failed to parse has no versions: the view explains why.
  const auto empty_view = run_lorvex({"docs", "view", "v/kb.vault", document_of("e.md")}, opts_);
  EXPECT_EQ(empty_view.exit_code, 0) << empty_view.err;
  EXPECT_TRUE(has_line(empty_view.out, "versions_count: 0"));
  EXPECT_NE(empty_view.out.find("warnings: [The document has no readable content"),
            std::string::npos)
      << empty_view.out;
  EXPECT_TRUE(empty_view.out.ends_with("--- content ---\n\n"));

  // docs versions
  const auto versions = run_lorvex({"docs", "versions", "v/kb.vault", a_doc, "ignored"}, opts_);
  ASSERT_EQ(versions.exit_code, 0) << versions.err;
  const auto version_rows = table_rows(versions.out);
  ASSERT_EQ(version_rows.size(), 1u);
  EXPECT_EQ(version_rows[0][0], "v1");
  EXPECT_EQ(version_rows[0][2], "\u26aa Initial parse (Parsed)");
  EXPECT_EQ(versions.out.find("Current version"), std::string::npos);
  EXPECT_TRUE(
      has_line(versions.out, "\U0001F4CA Document '" + a_doc + "' has 1 historical version"));
  const auto no_history = run_lorvex({"docs", "versions", "v/kb.vault", "no-such-doc"}, opts_);
  EXPECT_EQ(no_history.exit_code, 0);
  EXPECT_NE(no_history.out.find("This document has no version history yet"), std::string::npos);
  EXPECT_EQ(run_lorvex({"docs", "versions", "v/kb.vault"}, opts_).exit_code, 2);

  // source list
  const auto sources = run_lorvex({"source", "list", "v/kb.vault"}, opts_);
  ASSERT_EQ(sources.exit_code, 0) << sources.err;
  const auto source_rows = table_rows(sources.out);
  ASSERT_EQ(source_rows.size(), 5u);
  std::map<std::string, std::vector<std::string>> by_id;
  for (const auto& row : source_rows) by_id[row[1]] = row;
  EXPECT_EQ(by_id[source_of("a.md")][3], "\U0001F4CB Markdown");
  EXPECT_EQ(by_id[source_of("a.md")][4], "Parsed");
  EXPECT_EQ(by_id[source_of("b.txt")][3], "\U0001F4C3 Plain text");
  EXPECT_EQ(by_id[e_source][4], "Parsing failed");
  const std::string hash =
      text_of(vault_, "SELECT source_hash FROM source WHERE id='" + e_source + "'");
  EXPECT_EQ(by_id[e_source][5], hash.substr(0, 8) + "\u2026");
  EXPECT_TRUE(has_line(sources.out, "\U0001F4CA Found 5 source files in total"));

  // source ignore, twice, then the list shows it; an unknown id fails.
  for (int i = 0; i < 2; ++i) {
    const auto ignore = run_lorvex({"source", "ignore", "v/kb.vault", e_source}, opts_);
    EXPECT_EQ(ignore.exit_code, 0) << ignore.err;
    EXPECT_EQ(ignore.out, "Source '" + e_source + "' marked as ignored.\n");
  }
  const auto ignored_rows = table_rows(run_lorvex({"source", "list", "v/kb.vault"}, opts_).out);
  for (const auto& row : ignored_rows) {
    if (row[1] == e_source) {
      EXPECT_EQ(row[4], "Ignored");
    }
  }
  const auto unknown = run_lorvex({"source", "ignore", "v/kb.vault", "nope"}, opts_);
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "Failed to ignore source 'nope': The source was not found.\n");

  // source retry of the ignored, empty source: the mark goes, the parse is refused again.
  const auto retry_empty = run_lorvex({"source", "retry", "v/kb.vault", e_source}, opts_);
  EXPECT_EQ(retry_empty.exit_code, 1);
  EXPECT_TRUE(retry_empty.err.starts_with("Source retry failed: ")) << retry_empty.err;
  EXPECT_EQ(count(vault_, "SELECT count(*) FROM ignored_source"), 0);
  const auto blank = run_lorvex({"source", "retry", "v/kb.vault", " " + e_source}, opts_);
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.err, "Source retry failed: The source was not found.\n");

  const auto retry = run_lorvex({"source", "retry", "v/kb.vault", source_of("a.md")}, opts_);
  ASSERT_EQ(retry.exit_code, 0) << retry.err;
  EXPECT_EQ(retry.out, "Source retried and parsed successfully.\ndocument_id: " + a_doc +
                           "\ntitle: a\nstatus: draft\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"source", "retry", "v/kb.vault"},
        {"source", "ignore", "v/kb.vault"},
        {"source", "list"},
        {"docs", "list"}}) {
    const auto r = run_lorvex(args, opts_);
    EXPECT_EQ(r.exit_code, 2) << args[1];
    EXPECT_TRUE(r.err.starts_with("usage: lorvex ")) << r.err;
  }
}

TEST_F(ImportTest, TerminalWidthAndConsole) {
  const std::string long_name = std::string(70, 'w') + ".md";
  dir_.write("wide/" + long_name, "wide title\n");
  ASSERT_EQ(run_lorvex({"source", "import", "v/kb.vault", "wide"}, opts_).exit_code, 0);
  struct Case {
    std::string columns;
    std::size_t title_width;
  };
  for (const Case& c : {Case{"200", 65}, Case{"90", 45}, Case{"0", 45}}) {
    auto o = opts_;
    o.env["COLUMNS"] = c.columns;
    o.env["LINES"] = "40";
    const auto r = run_lorvex({"docs", "list", "v/kb.vault"}, o);
    ASSERT_EQ(r.exit_code, 0);
    const auto rows = table_rows(r.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(output::visible_width(rows[0][2]), c.title_width) << c.columns;
    EXPECT_TRUE(rows[0][2].starts_with("wwww")) << rows[0][2];
  }

  // Colours follow the colour decision: forced on in a pipe, the table is painted; NO_COLOR
  // turns it off. (On a console the lists open the full-screen workbench instead.)
  auto forced = opts_;
  forced.env.erase("NO_COLOR");
  forced.env["LORVEX_COLOR"] = "always";
  forced.env["COLUMNS"] = "200";
  const auto coloured = run_lorvex({"docs", "list", "v/kb.vault"}, forced);
  EXPECT_EQ(coloured.exit_code, 0);
  EXPECT_NE(coloured.out.find("\x1b[90m\u250c"), std::string::npos) << coloured.out;
  EXPECT_NE(coloured.out.find("\x1b[36m\u26aa Local, awaiting formatting\x1b[0m"),
            std::string::npos);
  auto plain = opts_;
  plain.env["NO_COLOR"] = "";
  plain.env["TERM"] = "xterm";
  const auto uncoloured = run_lorvex({"source", "list", "v/kb.vault"}, plain);
  EXPECT_EQ(uncoloured.exit_code, 0);
  EXPECT_EQ(uncoloured.out.find('\x1b'), std::string::npos);
  EXPECT_NE(uncoloured.out.find("\U0001F4CB Markdown"), std::string::npos);
}

// Starts an import of many files, stops it with `signal` once `ready` holds in the vault, then
// runs the same import with --resume: every file ends up as exactly one parsed source. Returns
// false, with what was seen in `why`, when the first run ended before it could be stopped.
bool interrupt_and_resume(int signal, const std::string& ready_sql, std::string& why) {
  lorvex::testing::TempDir dir;
  const auto opts = plain_options(dir);
  if (!test::copy_new_vault(dir, "v/kb.vault")) return true;
  const fs::path vault = dir / "v/kb.vault";
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) {
    dir.write(
        "notes/n" + std::to_string(i) + ".md",
        "# Note " + std::to_string(i) + "\n\nBody of note number " + std::to_string(i) + ".\n");
  }
  auto child = test::spawn_lorvex({"source", "import", "v/kb.vault", "notes", "--jobs", "2"}, opts);
  EXPECT_GT(child.pid, 0);
  if (child.pid <= 0) return true;
  // The child runs in short steps and is frozen while the vault is looked at, so however busy
  // the machine is, it cannot finish the whole import between two looks.
  bool stopped = false;
  int polls = 0;
  int ended_status = 0;
  std::int64_t last_seen = 0;
  std::string look_errors;  // the first few failed looks, for the message below
  int failed_looks = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;; ++polls) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(child.pid, SIGKILL);  // never seen: reported below as wait status -1
      ::kill(child.pid, SIGCONT);
      ended_status = -1;
      break;
    }
    ::kill(child.pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(child.pid, SIGSTOP);
    int status = 0;
    const pid_t seen = ::waitpid(child.pid, &status, WUNTRACED);
    if (seen == child.pid && !WIFSTOPPED(status)) {
      ended_status = status;  // finished before the condition was seen: nothing was interrupted
      break;
    }
    {
      auto db = open_db(vault);
      auto n = db.query_int64(ready_sql);
      if (n) {
        last_seen = *n;
      } else if (++failed_looks <= 3) {
        look_errors += n.error().to_string() + "\n";
      }
    }
    if (last_seen > 0) {
      ::kill(child.pid, signal);
      ::kill(child.pid, SIGCONT);  // a pending Ctrl-C is taken once the child runs again
      stopped = true;
      break;
    }
  }
  // Reads what the first run printed; a child that ended on its own was reaped above.
  const auto first = test::finish(child, "");
  if (stopped) {  // ended by the signal
    EXPECT_EQ(first.exit_code, -1);
  }
  if (!stopped) {
    why += "run ended unstopped after " + std::to_string(polls) + " looks (" +
           std::to_string(failed_looks) + " failed), last count " + std::to_string(last_seen) +
           ", wait status " + std::to_string(ended_status) + "\n" + look_errors + first.err;
    return false;
  }
  const auto resumed =
      run_lorvex({"source", "import", "v/kb.vault", "notes", "--resume", "--jobs", "2"}, opts);
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(count(vault, "SELECT count(*) FROM source"), kFiles);
  EXPECT_EQ(count(vault, "SELECT count(*) FROM local_document"), kFiles);
  EXPECT_EQ(count(vault, "SELECT count(*) FROM local_document_source"), kFiles);
  EXPECT_EQ(count(vault, "SELECT count(*) FROM source_location"), kFiles);
  EXPECT_EQ(count(vault, "SELECT count(*) FROM parsed_source"), kFiles);
  EXPECT_EQ(count(vault, "SELECT count(*) FROM document_version"), kFiles);
  EXPECT_EQ(count(vault, "SELECT count(*) FROM local_document WHERE content_status <> 'draft'"), 0);
  EXPECT_EQ(text_of(vault, "SELECT status FROM import_task ORDER BY created_at DESC LIMIT 1"),
            "succeeded");
  EXPECT_EQ(text_of(vault, "SELECT status FROM import_task ORDER BY created_at LIMIT 1"),
            "interrupted");
  const auto check = run_lorvex({"vault", "check", "v/kb.vault"}, opts);
  EXPECT_EQ(check.exit_code, 0) << check.err;
  return true;
}

// The stop depends on the machine's timing: a run that ended before it could be stopped is tried
// again in a fresh folder, and three such runs fail the test with what each one saw.
void interrupt_and_resume_retrying(int signal, const std::string& ready_sql) {
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (interrupt_and_resume(signal, ready_sql, why)) return;
  }
  ADD_FAILURE() << "the import was never stopped:\n" << why;
}

// The import task row is written before the scan starts, so Ctrl-C lands while the run is still
// scanning or parsing.
TEST(ImportInterruption, CtrlCDuringTheScanThenResume) {
  interrupt_and_resume_retrying(SIGINT, "SELECT count(*) FROM import_task");
}

TEST(ImportInterruption, KillDuringTheParseThenResume) {
  interrupt_and_resume_retrying(SIGKILL, "SELECT count(*) FROM parsed_source");
}

// The source ids recorded as being read on the newest import task row, sorted; empty when none.
std::vector<std::string> in_flight_now(const fs::path& vault) {
  auto db = open_db(vault);
  auto text = db.query_optional_text(
      "SELECT in_flight FROM import_task ORDER BY created_at DESC, rowid DESC LIMIT 1");
  if (!text || !*text) return {};
  std::vector<std::string> ids;
  try {
    for (const auto& id : nlohmann::json::parse(**text)) ids.push_back(id.get<std::string>());
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A run that dies while reading a file: the file is held by the test hook (its reader never
// returns, as a parser caught in an endless loop), the run is stopped with `signal` once the
// record names exactly the expected held files, and later runs resume.
struct DeathCase {
  std::string name;
  int jobs;
  std::vector<std::string> held;  // file names whose reading never ends
  int signal;
  // How many held files are recorded as being read at each stop: the first run's, then one per
  // resumed run that dies in turn.
  std::vector<std::size_t> in_flight_at_stops;
  bool blamed;  // whether the held files end up failed, or parsed by a run without the hook
};

TEST(ImportInterruption, AFileBeingReadWhenTheProcessDiesIsFailedAndTheResumeGoesPastIt) {
  const std::vector<DeathCase> cases = {
      // The first death makes the file a suspect, read alone by the resume; the second blames it.
      {"one worker killed on a file twice", 1, {"poison.md"}, SIGKILL, {1, 1}, true},
      {"four workers, the others finish first", 4, {"poison.md"}, SIGKILL, {1, 1}, true},
      // Two files in flight at the first death: the resumes read each alone, and each dies once
      // more, naming it exactly.
      {"two files in flight at the death", 2, {"held-a.md", "held-b.md"}, SIGKILL, {2, 1, 1}, true},
      {"Ctrl+C twice on a file", 1, {"poison.md"}, SIGINT, {1, 1}, true},
      // One death proves nothing: the file open by chance is read again, alone, and imported.
      {"killed once on a good file", 3, {"poison.md"}, SIGKILL, {1}, false},
      {"Ctrl+C once on a good file", 1, {"poison.md"}, SIGINT, {1}, false},
  };
  constexpr int kGood = 12;
  for (const DeathCase& c : cases) {
    SCOPED_TRACE(c.name);
    lorvex::testing::TempDir dir;
    auto opts = plain_options(dir);
    ASSERT_TRUE(test::copy_new_vault(dir, "v/kb.vault"));
    const fs::path vault = dir / "v/kb.vault";
    for (int i = 0; i < kGood; ++i) {
      dir.write("notes/n" + std::to_string(i) + ".md",
                "# Note " + std::to_string(i) + "\n\nBody " + std::to_string(i) + ".\n");
    }
    std::string hold;
    for (const auto& name : c.held) {
      dir.write("notes/" + name, "# Held " + name + "\n\nIts reading never ends in this test.\n");
      hold += (hold.empty() ? "" : "/") + name;
    }
    opts.env["LORVEX_TEST_HOLD_PARSE"] = hold;
    const int total = kGood + static_cast<int>(c.held.size());
    const std::string jobs = std::to_string(c.jobs);

    std::set<std::string> held_ids;  // known once the first run has registered the files
    for (std::size_t stop = 0; stop < c.in_flight_at_stops.size(); ++stop) {
      SCOPED_TRACE("stop " + std::to_string(stop));
      std::vector<std::string> args{"source", "import", "v/kb.vault", "notes", "--jobs", jobs};
      if (stop > 0) args.push_back("--resume");
      auto child = test::spawn_lorvex(args, opts);
      ASSERT_GT(child.pid, 0);
      const std::size_t want = c.in_flight_at_stops[stop];
      bool seen = false;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (!seen && std::chrono::steady_clock::now() < give_up) {
        int status = 0;
        if (::waitpid(child.pid, &status, WNOHANG) == child.pid) break;  // ended by itself
        if (held_ids.empty()) {
          for (const auto& name : c.held) {
            auto db = open_db(vault);
            auto id = db.query_optional_text(
                "SELECT source_id FROM source_location WHERE file_name=?1", name);
            if (id && *id) held_ids.insert(**id);
          }
          if (held_ids.size() != c.held.size()) held_ids.clear();
        }
        // Only the row of this run counts: one row per run so far.
        const auto ids =
            count(vault, "SELECT count(*) FROM import_task") == static_cast<std::int64_t>(stop) + 1
                ? in_flight_now(vault)
                : std::vector<std::string>{};
        seen = !held_ids.empty() && ids.size() == want &&
               std::all_of(ids.begin(), ids.end(),
                           [&](const auto& id) { return held_ids.contains(id); });
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(child.pid, seen ? c.signal : SIGKILL);
      if (!seen) {
        const auto ended = test::finish(child, "");
        FAIL() << "the record never named " << want << " held file(s); the run said:\n"
               << ended.err;
      }
      const auto stopped = test::finish(child, "");
      EXPECT_EQ(stopped.exit_code, -1) << stopped.err;  // ended by the signal
    }

    // A run that is not to blame the file reads it again, so it must do so without the hook.
    if (!c.blamed) opts.env["LORVEX_TEST_HOLD_PARSE"] = std::nullopt;
    const auto resumed =
        run_lorvex({"source", "import", "v/kb.vault", "notes", "--resume", "--jobs", jobs}, opts);
    const int blamed = c.blamed ? static_cast<int>(c.held.size()) : 0;
    EXPECT_EQ(resumed.exit_code, blamed > 0 ? 1 : 0) << resumed.err;
    for (const auto& id : held_ids) {
      const bool listed = resumed.err.find(id) != std::string::npos &&
                          resumed.err.find("PARSER_FAILED") != std::string::npos;
      EXPECT_EQ(listed, c.blamed) << resumed.err;
    }
    // Every file once; every file that is not blamed parsed once.
    EXPECT_EQ(count(vault, "SELECT count(*) FROM source"), total);
    EXPECT_EQ(count(vault, "SELECT count(*) FROM source_location"), total);
    EXPECT_EQ(count(vault, "SELECT count(*) FROM local_document"), total);
    EXPECT_EQ(count(vault, "SELECT count(*) FROM local_document_source"), total);
    EXPECT_EQ(count(vault, "SELECT count(*) FROM parsed_source"), total - blamed);
    EXPECT_EQ(count(vault, "SELECT count(*) FROM document_version"), total - blamed);
    EXPECT_EQ(count(vault, "SELECT count(*) FROM local_document WHERE content_status='draft'"),
              total - blamed);
    EXPECT_EQ(count(vault,
                    "SELECT count(*) FROM local_document WHERE content_status='failed' AND "
                    "last_error_code='PARSER_FAILED'"),
              blamed);
    EXPECT_EQ(count(vault, "SELECT count(*) FROM import_task WHERE status='interrupted'"),
              static_cast<std::int64_t>(c.in_flight_at_stops.size()));
    EXPECT_EQ(text_of(vault, "SELECT status FROM import_task ORDER BY created_at DESC LIMIT 1"),
              blamed > 0 ? "failed" : "succeeded");
    // The run whose death blamed a file names it, and so does the resume that passed over it.
    EXPECT_EQ(count(vault,
                    "SELECT count(*) FROM import_task WHERE error_details LIKE '%the import "
                    "stopped while reading this file%'"),
              c.blamed ? static_cast<std::int64_t>(c.held.size()) + 1 : 0);

    // A later resume passes over the blamed files again, with the hook still set.
    const auto again =
        run_lorvex({"source", "import", "v/kb.vault", "notes", "--resume", "--jobs", jobs}, opts);
    EXPECT_EQ(again.exit_code, blamed > 0 ? 1 : 0) << again.err;
    EXPECT_EQ(count(vault, "SELECT count(*) FROM parsed_source"), total - blamed);
    EXPECT_EQ(count(vault, "SELECT count(*) FROM document_version"), total - blamed);
    EXPECT_TRUE(in_flight_now(vault).empty());
    const auto check = run_lorvex({"vault", "check", "v/kb.vault"}, opts);
    EXPECT_EQ(check.exit_code, 0) << check.err;
  }
}

}  // namespace
}  // namespace lorvex::cli
