// The document commands that change or search a vault, run as the real program on real vaults:
// search, version diff, categories, removal and warning acknowledgement.
#include <gtest/gtest.h>

#include "cli/commands/vault_access.h"
#include "cli/testing/program_fixture.h"
#include "infra/common/ids.h"
#include "infra/library/document_reads.h"
#include "infra/library/version_writer.h"

namespace lorvex::cli {
namespace {

namespace fs = std::filesystem;
using test::add_version;
using test::in_home;
using test::lines_of;
using test::query_one;
using test::query_rows;
using test::quiet_update_check;
using test::run_lorvex;
using test::vault_with_documents;

TEST(DocsCommands, SearchFindsFieldsThenLatestText) {
  lorvex::testing::TempDir dir;
  // Needle starts at byte 51: 10 bytes of heading and line feeds, 40 letters and a blank. Both
  // runs of letters are long enough for a window of 32 bytes on each side to fit inside the text.
  const std::string long_text =
      "# Report\n\n" + std::string(40, 'x') + " needle " + std::string(80, 'y') + "\n";
  auto ids = vault_with_documents(dir, {{"alpha.md", "# Alpha\n\nshort needle\n"},
                                        {"needle-title.md", "# T\n\nnothing\n"},
                                        {"report.md", long_text},
                                        {"zeta.md", "# Zeta\n\nno match here\n"}});
  // The map is keyed by file name without its extension. Its operator[] would quietly add an empty
  // id for a missing name, so the size is checked before the lookups.
  ASSERT_EQ(ids.size(), 4u);
  const auto opts = in_home(dir);
  // The blanks around the term are dropped and the word after it has no effect; otherwise the
  // offsets and hits below would not come out.
  const auto r = run_lorvex({"docs", "search", "v/kb.vault", "  needle  ", "ignored"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  // Three hits and the total line; zeta, which has the word in neither title nor text, must be
  // absent.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  // Hits come in list order, one per document; a title match wins over the text.
  std::map<std::string, std::string> by_id;
  // Each hit line starts with the 36 characters of a document id, which serve as the key so that
  // the checks do not depend on the order of the hits. The bound i + 1 leaves out the total line.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) by_id[lines[i].substr(0, 36)] = lines[i];
  EXPECT_EQ(by_id[ids["needle-title"]],
            ids["needle-title"] + "  needle-title  [draft / unpushed]  @0: needle-title");
  // A short text gives the placeholder excerpt with the match offset.
  const auto alpha_text = std::string("# Alpha\n\nshort needle\n");
  // Offset 15 counts bytes from the start of the Markdown, heading included: 9 for "# Alpha" with
  // its two line feeds and 6 for "short ".
  EXPECT_EQ(by_id[ids["alpha"]],
            ids["alpha"] +
                "  alpha  [draft / unpushed]  @15: [match at byte 15; open docs view "
                "to read content]");
  // A long text gives a window of about 32 bytes on each side, line feeds as blanks.
  const std::size_t at = long_text.find("needle");
  // From byte 51 the window runs over bytes 19 to 88: 31 letters x, a blank, the term, a blank and
  // 31 letters y.
  std::string window = long_text.substr(at - 32, 32 + 6 + 32);
  EXPECT_EQ(by_id[ids["report"]],
            ids["report"] + "  report  [draft / unpushed]  @" + std::to_string(at) + ": " + window);
  EXPECT_EQ(lines[3], "3 hit(s) found");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The capital in Needle yields no hit, so the search respects case. A blank term is a failed
  // search with exit 1, while a missing term or a missing vault file ends with exit 2.
  const Case cases[] = {
      {{"docs", "search", "v/kb.vault", "Needle"}, 0, "0 hit(s) found\n", ""},
      {{"docs", "search", "v/kb.vault", "   "}, 1, "", "search failed: Enter a search query.\n"},
      {{"docs", "search", "v/kb.vault"}, 2, "", "usage: lorvex docs search <vault> <term>\n"},
      {{"docs", "search", "v/none.vault", "x"}, 2, "", "vault file not found: v/none.vault\n"},
  };
  for (const auto& c : cases) {
    const auto got = run_lorvex(c.args, opts);
    EXPECT_EQ(got.exit_code, c.code) << c.args.back();
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(DocsCommands, DiffPrintsTheChangedMiddle) {
  lorvex::testing::TempDir dir;
  auto ids = vault_with_documents(dir, {{"a.md", "a\nb\nc\n"}});
  const std::string doc = ids["a"];
  const auto vault = dir / "v/kb.vault";
  // The imported text is version 1, so the two calls add versions 2 and 3, which differ only in
  // their middle line.
  add_version(vault, doc, "a\nb\nc\n");
  add_version(vault, doc, "a\nX\nc\n");
  const auto opts = in_home(dir);
  const auto same = run_lorvex({"docs", "diff", "v/kb.vault", doc, "3", "3"}, opts);
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, "Versions 3 and 3 have the same text.\n");
  // The plus sign is accepted, and +3 means 3. The line a is the common start and c the common
  // end, so both counts are 1 and only b and X are printed.
  const auto diff = run_lorvex({"docs", "diff", "v/kb.vault", doc, "2", "+3"}, opts);
  ASSERT_EQ(diff.exit_code, 0) << diff.err;
  EXPECT_EQ(diff.out,
            "unchanged_prefix_lines: 1\n--- version 2\n-b\n+++ version 3\n+X\n"
            "unchanged_suffix_lines: 1\n");
  // The order of the numbers is free.
  const auto back = run_lorvex({"docs", "diff", "v/kb.vault", doc, "3", "2"}, opts);
  // Swapping the numbers swaps the sides: the first number given supplies the minus lines even
  // when it is the later version.
  EXPECT_EQ(back.out,
            "unchanged_prefix_lines: 1\n--- version 3\n-X\n+++ version 2\n+b\n"
            "unchanged_suffix_lines: 1\n");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The row with the missing vault and version 0 expects the complaint about numbers, so these are
  // checked before the vault is looked for. An unknown document and an unknown version share one
  // message.
  const Case cases[] = {
      {{"docs", "diff", "v/kb.vault", doc, "1"},
       2,
       "usage: lorvex docs diff <vault> <doc_id> <from_version> <to_version>\n"},
      {{"docs", "diff", "v/kb.vault", doc, "1", "2", "3"},
       2,
       "usage: lorvex docs diff <vault> <doc_id> <from_version> <to_version>\n"},
      {{"docs", "diff", "v/missing.vault", doc, "0", "2"},
       2,
       "version numbers must be positive integers\n"},
      {{"docs", "diff", "v/kb.vault", doc, "1", "two"},
       2,
       "version numbers must be positive integers\n"},
      {{"docs", "diff", "v/kb.vault", doc, "1", "9"},
       1,
       "failed to compare versions: The document version was not found.\n"},
      {{"docs", "diff", "v/kb.vault", "no-such-doc", "1", "1"},
       1,
       "failed to compare versions: The document version was not found.\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_lorvex(c.args, opts);
    EXPECT_EQ(r.exit_code, c.code) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
}

// Errors name their real cause: an unknown document, a damaged vault, a sub-command that does
// not exist.
TEST(DocsCommands, ErrorsNameTheirCause) {
  lorvex::testing::TempDir dir;
  auto ids = vault_with_documents(dir, {{"a.md", "alpha\n"}});
  const auto opts = in_home(dir);
  const auto view = run_lorvex({"docs", "view", "v/kb.vault", "garbage"}, opts);
  EXPECT_EQ(view.exit_code, 1);
  EXPECT_EQ(view.err,
            "failed to view document: The requested document or record does not exist.\n");
  const auto ack = run_lorvex({"docs", "ack", "v/kb.vault", "garbage"}, opts);
  EXPECT_EQ(ack.exit_code, 1);
  // Only the generic database message is excluded here; the exact wording for an unknown document
  // is compared in the acknowledgement test.
  EXPECT_EQ(ack.err.find("Local database access failed"), std::string::npos) << ack.err;

  // `config unset` is not offered any more, so asking for it is an unknown command.
  const auto config = run_lorvex({"config", "show", "extra"}, opts);
  // The extra word after show makes this a usage error, and its message is the text that must not
  // offer unset.
  EXPECT_EQ(config.exit_code, 2);
  EXPECT_EQ(config.err.find("unset"), std::string::npos) << config.err;

  // A vault cut short is an integrity failure (exit 3), not a failed database access.
  const fs::path vault = dir / "v/kb.vault";
  const auto size = fs::file_size(vault);
  // Guarantees that the half kept below is still at least 4096 bytes, so the vault is truncated
  // and not practically empty.
  ASSERT_GT(size, 8192u);
  fs::resize_file(vault, size / 2);
  const auto check = run_lorvex({"vault", "check", "v/kb.vault"}, opts);
  EXPECT_EQ(check.exit_code, 3) << check.err;
  EXPECT_EQ(check.err,
            "Vault integrity check failed: Integrity verification failed; the existing data has "
            "not been replaced.\n");
  // The same damage gives exit 1 here and 3 above: the special code belongs to vault check, while
  // docs list reports an ordinary failure with the same cause in its message.
  const auto list = run_lorvex({"docs", "list", "v/kb.vault"}, opts);
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_EQ(list.err,
            "Failed to open vault: Integrity verification failed; the existing data has not been "
            "replaced.\n");
}

TEST(DocsCommands, CategoriesWithConfirmations) {
  lorvex::testing::TempDir dir;
  // The steps below build on one another: categories created, renamed or merged by one call are
  // what later calls and counts expect, so moving a step changes the results after it.
  auto ids = vault_with_documents(
      dir, {{"d1.md", "# one\n"}, {"d2.md", "# two\n"}, {"d3.md", "# three\n"}});
  const auto vault = dir / "v/kb.vault";
  const auto opts = in_home(dir);
  // Runs one category sub-command on the test vault. It works on a copy of the options, so input
  // given to one call cannot reach the next.
  const auto run = [&](std::vector<std::string> words, const std::string& input = "") {
    std::vector<std::string> args = {"docs", "category", "v/kb.vault"};
    args.insert(args.end(), words.begin(), words.end());
    auto o = opts;
    o.stdin_text = input;
    return run_lorvex(args, o);
  };
  // Reads the category from the database directly, so a move is confirmed without trusting the
  // command's own message. The LEFT JOIN with COALESCE gives an empty string for a document
  // without a category.
  const auto category_of = [&](const std::string& doc) {
    return query_one(vault,
                     "SELECT COALESCE(c.name, '') FROM local_document d LEFT JOIN "
                     "document_category c ON c.id = d.category_id WHERE d.id = '" +
                         doc + "'");
  };

  auto empty = run({"list"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_TRUE(empty.out.find("No categories yet") != std::string::npos) << empty.out;
  EXPECT_TRUE(empty.out.ends_with("Uncategorized documents: 3\n"));

  // The blanks around the name are removed before it is stored and printed.
  EXPECT_EQ(run({"add", "  Work  "}).out, "Category \"Work\" created.\n");
  // The summary counts in the singular for one category.
  const auto one = run({"list"});
  EXPECT_TRUE(one.out.ends_with("1 category in total\n")) << one.out;
  const auto twice = run({"add", "ＷＯＲＫ"});  // full-width letters share the key
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_EQ(twice.err,
            "Category operation failed: A category with this name already exists (case, width "
            "and spaces are ignored).\n");
  // The name is refused although no such category exists: it is the label shown for documents that
  // have none.
  EXPECT_EQ(run({"add", "uncategorized"}).exit_code, 1);
  // These two lines fix the limit: 65 characters are refused and 64 accepted. The accepted name
  // stays in the vault and counts in the later total.
  EXPECT_EQ(run({"add", std::string(65, 'n')}).exit_code, 1);
  EXPECT_EQ(run({"add", std::string(64, 'n')}).exit_code, 0);

  // set: unknown ids are reported, the known ones still move, the exit code says so.
  const auto set = run({"set", "Reports", ids["d1"], "missing", ids["d2"]});
  // Part of the work was done, yet the exit code is 1. Reports did not exist before, so set also
  // creates the category it is given.
  EXPECT_EQ(set.exit_code, 1);
  EXPECT_EQ(set.err, "Document not found: missing\n");
  EXPECT_EQ(set.out, "Moved 2 documents into \"Reports\".\n");
  EXPECT_EQ(category_of(ids["d1"]), "Reports");
  EXPECT_EQ(category_of(ids["d2"]), "Reports");

  // Changes that drop or merge a category need --yes without a console.
  const auto refused = run({"rm", "Reports"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "In a non-interactive session, merging, rename-merging and deleting categories "
            "require an explicit --yes.\n");
  // The refusal must come before a change is made, so the document is still filed where it was.
  EXPECT_EQ(category_of(ids["d1"]), "Reports");
  EXPECT_EQ(run({"merge", "Reports", "Work"}).exit_code, 1);
  // The name work has the same key as the existing Work, so this rename would be a merge and needs
  // the same consent.
  EXPECT_EQ(run({"rename", "Reports", "work"}).exit_code, 1);

  // A rename within the same key asks nothing.
  const auto recased = run({"rename", "Work", "work"});
  // Only the spelling changes, and the stored name is now work; the queries further down depend on
  // the lower case.
  EXPECT_EQ(recased.exit_code, 0);
  EXPECT_EQ(recased.out, "Renamed \"Work\" to \"work\".\n");
  // A rename onto an existing name merges after --yes.
  const auto merged = run({"rename", "Reports", "WORK", "--yes"});
  EXPECT_EQ(merged.exit_code, 0) << merged.err;
  EXPECT_EQ(merged.out, "Merged; 2 documents moved.\n");
  // The target keeps its own spelling: the command said WORK, but the documents now show the
  // stored name work.
  EXPECT_EQ(category_of(ids["d1"]), "work");
  // The merge removed the source category. With -y the call passes the question of consent and
  // reaches the lookup that fails.
  EXPECT_EQ(run({"rm", "Reports", "-y"}).err, "Category not found: Reports\n");

  // Merging into itself is asked, then refused.
  const auto same = run({"merge", "work", "WORK", "-y"});
  // The two spellings share one key, so source and target are the same category.
  EXPECT_EQ(same.exit_code, 1);
  EXPECT_EQ(same.err, "Category operation failed: A category cannot be merged into itself.\n");

  // assign-uncategorized files the rest, creating the category.
  const auto assign = run({"assign-uncategorized", "Inbox", "--yes"});
  EXPECT_EQ(assign.exit_code, 0) << assign.err;
  EXPECT_EQ(assign.out, "Moved 1 document into \"Inbox\".\n");
  // The third document was the only one left without a category, hence the count of 1 above.
  EXPECT_EQ(category_of(ids["d3"]), "Inbox");
  // With nothing left to file, the command needs no --yes and reports zero. The next check makes
  // sure that it did not create the category Other on the way.
  EXPECT_EQ(run({"assign-uncategorized", "Other"}).out, "Uncategorized documents: 0\n");
  EXPECT_EQ(query_one(vault, "SELECT COUNT(*) FROM document_category WHERE name = 'Other'"), "0");

  const auto list = run({"list"});
  EXPECT_EQ(list.exit_code, 0);
  // The expected total is read from the table: work, the 64-letter name and Inbox make three.
  EXPECT_TRUE(list.out.ends_with(query_one(vault, "SELECT COUNT(*) FROM document_category") +
                                 " categories in total\n"))
      << list.out;
  const auto rows = lines_of(list.out);
  // A lower bound only, so lines may be added around the table without breaking the test.
  ASSERT_GE(rows.size(), 7u) << list.out;
  EXPECT_TRUE(list.out.find("Uncategorized") != std::string::npos);

  // rm by id; its documents become uncategorized.
  const std::string work_id =
      query_one(vault, "SELECT id FROM document_category WHERE name = 'work'");
  // The id stands where a name is usually given. The documents concerned are the two that came
  // over from Reports in the merge.
  const auto removed = run({"rm", work_id, "--yes"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Category deleted; 2 documents are now uncategorized.\n");
  EXPECT_EQ(category_of(ids["d1"]), "");

  // With --clear no category name is given, and the words after it are document ids.
  const auto cleared = run({"set", "--clear", ids["d3"]});
  EXPECT_EQ(cleared.out, "Cleared the category of 1 document.\n");
  EXPECT_EQ(category_of(ids["d3"]), "");

  // Usage errors never open the vault.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"frobnicate"}, {"add"}, {"set", "--clear"}, {"rename", "a"}}) {
    // An unknown sub-command, a missing name, a missing document id and a missing new name all
    // count as malformed command lines and give exit 2.
    EXPECT_EQ(run(words).exit_code, 2) << words[0];
  }
  // The vault does not exist either, yet the usage text is expected and not the missing file,
  // which shows that the words are checked first.
  EXPECT_EQ(run_lorvex({"docs", "category", "v/missing.vault", "frobnicate"}, opts).err,
            "usage: lorvex docs category <vault> [list | add <name> | rename <name> <new_name> "
            "[--yes] | merge <from> <into> [--yes] | rm <name> [--yes] | set <name> <doc_ids...> "
            "| set --clear <doc_ids...>]\n");
  EXPECT_EQ(run_lorvex({"docs", "category", "v/kb.vault"}, opts).exit_code, 2);
}

TEST(DocsCommands, RemovalByIdAndByCategory) {
  lorvex::testing::TempDir dir;
  auto ids = vault_with_documents(
      dir,
      {{"r1.md", "# r1\n"}, {"r2.md", "# r2\n"}, {"r3.md", "# r3\n"}, {"keep.md", "# keep\n"}});
  const auto vault = dir / "v/kb.vault";
  const auto opts = in_home(dir);
  // Counts the documents straight from the database; it goes from 4 to 3 after the removal by id
  // and ends at 1.
  const auto count = [&] { return query_one(vault, "SELECT COUNT(*) FROM local_document"); };
  // The removals by category below need r2 and r3 filed under Reports, so a failure here has to
  // end the test.
  ASSERT_EQ(
      run_lorvex({"docs", "category", "v/kb.vault", "set", "Reports", ids["r2"], ids["r3"]}, opts)
          .exit_code,
      0);

  // Usage errors come before the vault is opened.
  const auto bad = run_lorvex({"docs", "rm", "v/missing.vault", ids["r1"], "--jobs"}, opts);
  // An option that lacks its value is reported as an unknown argument, and the missing vault is
  // not mentioned.
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "unknown argument: --jobs\n");
  EXPECT_EQ(run_lorvex({"docs", "rm", "v/kb.vault", "--force"}, opts).exit_code, 2);
  // Without ids or a category the removal manager would open; not without a console.
  EXPECT_EQ(run_lorvex({"docs", "rm", "v/kb.vault", "--yes"}, opts).exit_code, 1);
  EXPECT_EQ(run_lorvex({"docs", "rm"}, opts).exit_code, 1);

  const auto none = run_lorvex({"docs", "rm", "v/kb.vault", "nope", "-c", "3"}, opts);
  // Unlike docs view, removal does not treat an unknown id as an error: an empty selection is
  // reported on stdout with exit 0.
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "No matching documents in the knowledge base\n");

  // By id, without a console: the manifest, then removal without a question.
  const auto by_id = run_lorvex({"docs", "rm", "v/kb.vault", ids["r1"], "--jobs=0"}, opts);
  // The form with an equals sign is accepted, and a job count of 0 does not stop the removal.
  EXPECT_EQ(by_id.exit_code, 0) << by_id.err;
  EXPECT_TRUE(by_id.out.find(ids["r1"]) != std::string::npos);
  EXPECT_TRUE(by_id.out.find("1 document(s) will be removed") != std::string::npos) << by_id.out;
  EXPECT_TRUE(by_id.out.ends_with("Removed 1 document(s).\n")) << by_id.out;
  EXPECT_EQ(count(), "3");

  // By category, in any ASCII case, together with ids: both must hold.
  const auto both = run_lorvex(
      {"docs", "rm", "v/kb.vault", ids["r2"], ids["keep"], "--category", "reports", "--jobs", "99"},
      opts);
  // The ids name r2 and keep, but only r2 is in Reports, so one document goes. A selection by
  // either condition would have deleted keep as well.
  EXPECT_EQ(both.exit_code, 0) << both.err;
  EXPECT_TRUE(both.out.ends_with("Removed 1 document(s).\n")) << both.out;
  EXPECT_EQ(query_one(vault, "SELECT COUNT(*) FROM local_document WHERE id = '" + ids["r2"] + "'"),
            "0");
  // After r2 is gone, r3 is the only document left in the category. The --remote option adds the
  // count of remote articles to the summary, here 0.
  const auto category =
      run_lorvex({"docs", "rm", "v/kb.vault", "--category", "REPORTS", "--remote"}, opts);
  EXPECT_EQ(category.exit_code, 0) << category.err;
  EXPECT_TRUE(category.out.ends_with("Removed 1 document(s) and 0 remote article(s).\n"))
      << category.out;
  EXPECT_EQ(count(), "1");
  // Checks which document survived and not just how many: keep was named in a removal above but
  // never belonged to the category.
  EXPECT_EQ(query_one(vault, "SELECT id FROM local_document"), ids["keep"]);
  // The remaining vault is still whole.
  EXPECT_EQ(run_lorvex({"vault", "check", "v/kb.vault"}, opts).exit_code, 0);
}

TEST(DocsCommands, AcknowledgeWarningsWritesANewVersion) {
  lorvex::testing::TempDir dir;
  auto ids = vault_with_documents(dir, {{"sheet.md", "# sheet\n"}, {"plain.md", "# plain\n"}});
  const auto vault = dir / "v/kb.vault";
  const std::string doc = ids["sheet"];
  // This becomes version 2. Its warnings mix an entry already acknowledged, an open one and a
  // number, so that each kind can be followed into the new version.
  add_version(vault, doc, "# sheet\n\nreviewed text\n",
              R"({"score":1,"warnings":["ACKNOWLEDGED:OCR_PENDING:2","HIDDEN_ROWS_SKIPPED:3",7]})");
  const auto opts = in_home(dir);
  // The option names version 1, but the result is built from the latest version, 2: the new row 3
  // carries that version's text and warnings.
  const auto ack = run_lorvex({"docs", "ack", "v/kb.vault", doc, "--version", "1"}, opts);
  ASSERT_EQ(ack.exit_code, 0) << ack.err;
  EXPECT_EQ(ack.out, "Warnings of version 3 acknowledged.\n");
  const auto rows = query_rows(vault,
                               "SELECT version_no, kind, quality, markdown FROM document_version "
                               "WHERE document_id = '" +
                                   doc + "' ORDER BY version_no");
  // The rows are indexed from 0, so rows[2] is version 3; columns 1 to 3 are kind, quality and
  // markdown, in the order of the SELECT. The exact size protects these indexes.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][1], "human_reviewed");
  // Only the open warning gains the prefix. The acknowledged one is not marked twice, and the
  // number 7 and the score pass through unchanged.
  EXPECT_EQ(
      rows[2][2],
      R"({"score":1,"warnings":["ACKNOWLEDGED:OCR_PENDING:2","ACKNOWLEDGED:HIDDEN_ROWS_SKIPPED:3",7]})");
  // Acknowledging changes the quality record and not the text, so the Markdown equals that of
  // version 2.
  EXPECT_EQ(rows[2][3], rows[1][3]);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The first row repeats the acknowledgement: the latest version now holds only marked entries
  // and the number 7, which does not count as an open warning, so the command fails.
  const Case cases[] = {
      {{"docs", "ack", "v/kb.vault", doc},
       1,
       "failed to acknowledge document warnings: This version has no unacknowledged warnings.\n"},
      {{"docs", "ack", "v/kb.vault", "no-such-doc"},
       1,
       "failed to acknowledge document warnings: The document version was not found.\n"},
      {{"docs", "ack", "v/kb.vault"},
       2,
       "usage: lorvex docs ack <vault> <doc_id> [--version <number>]\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_lorvex(c.args, opts);
    EXPECT_EQ(r.exit_code, c.code) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  // Still three versions, so the refused repetition did not add one.
  EXPECT_EQ(
      query_one(vault, "SELECT COUNT(*) FROM document_version WHERE document_id = '" + doc + "'"),
      "3");
  // Quality that is not JSON is an integrity failure and writes nothing.
  add_version(vault, ids["plain"], "# plain\n\nv2\n", "not json");
  const auto broken = run_lorvex({"docs", "ack", "v/kb.vault", ids["plain"]}, opts);
  EXPECT_EQ(broken.exit_code, 1);
  // Only the prefix that names the failed operation is compared; the cause after it is left open.
  EXPECT_TRUE(broken.err.starts_with("failed to acknowledge document warnings: ")) << broken.err;
}

}  // namespace
}  // namespace lorvex::cli
