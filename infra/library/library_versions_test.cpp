// Tests of the operations that add or remove whole versions and documents, on real vault files
// and blob stores: deletion (and what it must keep), rollback, creation from text, the
// eligibility report and reviewed saves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/blob/blob_store.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_deletion.h"
#include "infra/library/document_reads.h"
#include "infra/library/index_chunks.h"
#include "infra/library/reviewed_version.h"
#include "infra/library/version_assets.h"
#include "infra/library/version_eligibility.h"
#include "infra/library/version_rollback.h"
#include "infra/library/version_writer.h"
#include "infra/testing/library_fixture.h"
#include "infra/testing/library_rows_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/scoped_env.h"

namespace lorvex::library {
namespace {

namespace fs = std::filesystem;
using test::count_rows;
using test::exec_sql;

// Builds small libraries of documents in a vault opened anew for each test, runs one operation on
// them and checks what is left. The checks look at the rows by SQL, at the blob files by id, and
// at texts and assets read back through the library. Tests set up their state with the create and
// version helpers, whose returned ids feed the later calls; a failed step there is reported but
// does not stop the test. Many counts cover a whole table, so they hold only while a new vault
// starts without documents, versions or sources.
VersionAssetInput asset(std::string name, std::string_view bytes,
                        std::string location = R"({"page":1})") {
  return {std::move(name), "image/png", std::move(location),
          std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

class LibraryVersionsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so v() is not called on a null vault by
  // any test.
  void SetUp() override {
    vault_ = test::open_template_vault(dir_ / "v" / "ops.vault");
    ASSERT_NE(vault_, nullptr);
  }
  vault::Vault& v() { return *vault_; }
  std::int64_t count(const std::string& sql) { return count_rows(v(), sql); }
  std::string text(const std::string& sql, const std::string& arg) {
    return test::query_text(v(), sql, arg);
  }
  // Gives the document id and the id of its first version, or two empty strings when creation
  // fails. The category comes last here so that it can be left out, while create_document takes it
  // before the content.
  std::pair<std::string, std::string> create(std::string_view title, std::string_view content,
                                             std::string_view category = "") {
    auto r = create_document(v(), title, category, content);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::pair<std::string, std::string>{};
  }
  // The id is made here and handed in, so it is returned even if the insert was refused; the test
  // is then already marked failed. Kind, parent and quality are the caller's choice, which lets a
  // test build chains that the higher operations would not produce.
  std::string version(const std::string& doc, std::string_view kind,
                      std::optional<std::string> parent, std::string_view markdown,
                      std::string_view quality = "{}", std::vector<VersionAssetInput> assets = {}) {
    const std::string id = common::new_uuid_v4();
    auto r = add_document_version(v(), id, doc, kind, parent, markdown, quality, assets);
    EXPECT_TRUE(r) << r.error().message();
    return id;
  }
  // An id for which no path can be formed counts as absent, just like a path with no file behind
  // it.
  bool blob_exists(const std::string& id) {
    auto p = blob::blob_file_path(blob::blob_store_dir(v().path()), id);
    return p && fs::exists(*p);
  }
  // Counts those of the four named triggers that the schema holds. A deletion has to get past the
  // no-delete rules, so 4 is expected after it succeeds, finds nothing or fails: the protection
  // must be in place again on each of these paths.
  std::int64_t guard_triggers() {
    return count(
        "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name IN "
        "('document_version_no_update','document_version_no_delete','source_no_update',"
        "'source_no_delete')");
  }

  // The order of these members matters. The environment value is built from dir_, and since
  // members are destroyed in reverse, the fixture lets go of its vault first, then the variable is
  // restored, and the folder goes last.
  lorvex::testing::TempDir dir_;
  lorvex::testing::ScopedEnv home_env_{"LORVEX_HOME", (dir_ / "home").string()};
  std::shared_ptr<vault::Vault> vault_;
};

// ---- deletion ----

TEST_F(LibraryVersionsTest, DeletingAnUnknownDocumentChangesNothing) {
  create("Kept", "text");
  // One sum stands for both tables: one document and its first version give 2, before and after
  // the call.
  const auto before =
      count("SELECT count(*) FROM local_document") + count("SELECT count(*) FROM document_version");
  auto r = delete_document(v(), "no-such-document");
  ASSERT_TRUE(r) << r.error().message();
  // An unknown id is not an error. The call succeeds with the value false, where a real deletion
  // gives true.
  EXPECT_FALSE(*r);
  EXPECT_EQ(
      count("SELECT count(*) FROM local_document") + count("SELECT count(*) FROM document_version"),
      before);
  EXPECT_EQ(guard_triggers(), 4);
}

// Five blobs are followed, each with a different set of owners: the source and shared.png are held
// by both documents, own.png and A's cover by A alone, B's cover by B alone. Deleting A must
// therefore remove two files and keep three, and deleting B must remove those three.
TEST_F(LibraryVersionsTest, DeleteThenCompactKeepsEveryBlobStillReferenced) {
  // A and B share their source content and one asset's bytes; A alone has another asset and a
  // cover; B keeps its own cover.
  auto [a, a1] = create("A", "shared body");
  auto [b, b1] = create("B", "shared body");
  const std::string a2 = version(a, "human_reviewed", a1, "A two", "{}",
                                 {asset("shared.png", "shared-bytes"), asset("own.png", "a-only")});
  version(b, "human_reviewed", b1, "B two", "{}", {asset("shared.png", "shared-bytes")});
  const std::string a_cover = test::add_cover(v(), a, "a-cover");
  const std::string b_cover = test::add_cover(v(), b, "b-cover");
  // The rows from here to the index chunk depend on A in different ways: binding and tasks carry
  // its document id, while the asset mapping and the chunk are reached through a binding, an asset
  // or a version.
  const std::string session = test::add_account_session(v());
  const std::string binding = test::add_binding(v(), a, session, "t1", a2);
  test::add_push_task(v(), a, session, a2, "synced");
  test::add_processing_task(v(), a, std::nullopt, a1, "queued");
  // The version id is part of the condition because B's second version has an asset of the same
  // name.
  const std::string asset_id =
      text("SELECT id FROM asset WHERE version_id=?1 AND name='shared.png'", a2);
  exec_sql(v(),
           "INSERT INTO remote_asset_mapping(id, binding_id, asset_id, remote_attachment_id, "
           "remote_content_hash, status, created_at, updated_at) VALUES ('m1', ?1, ?2, 'r', 'h', "
           "'active', 'now', 'now')",
           binding, asset_id);
  ASSERT_TRUE(
      replace_index_chunks(v(), a2, std::string(64, 'b'), std::vector<IndexChunk>{{0, "x", {}}}));
  // These ids and hashes are read before the deletion, since A's rows can no longer be asked for
  // them afterwards.
  const std::string source =
      text("SELECT source_id FROM local_document_source WHERE document_id=?1", a);
  const std::string source_blob = text("SELECT blob_hash FROM source WHERE id=?1", source);
  const std::string shared_blob = text("SELECT blob_hash FROM asset WHERE id=?1", asset_id);
  const std::string own_blob =
      text("SELECT blob_hash FROM asset WHERE version_id=?1 AND name='own.png'", a2);

  auto r = delete_document(v(), a);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  for (const char* sql : {"SELECT count(*) FROM local_document WHERE id=?1",
                          "SELECT count(*) FROM document_version WHERE document_id=?1",
                          "SELECT count(*) FROM local_document_source WHERE document_id=?1",
                          "SELECT count(*) FROM push_task WHERE document_id=?1",
                          "SELECT count(*) FROM processing_task WHERE document_id=?1",
                          "SELECT count(*) FROM remote_wiki_binding WHERE document_id=?1",
                          "SELECT count(*) FROM document_cover WHERE document_id=?1"}) {
    // The lock lives for one pass of the loop, so it is free again before the count and text
    // helpers run below.
    auto db = v().lock_db();
    EXPECT_EQ(*db->query_int64(sql, a), 0) << sql;
  }
  // These two counts need no filter by document: B was given neither a mapping nor a chunk, so any
  // row left would be A's.
  EXPECT_EQ(count("SELECT count(*) FROM remote_asset_mapping"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM index_chunk"), 0);
  // The shared source stays with its location, as does everything of B.
  EXPECT_EQ(text("SELECT source_id FROM local_document_source WHERE document_id=?1", b), source);
  EXPECT_EQ(count("SELECT count(*) FROM source_location"), 2);  // A.md and B.md
  EXPECT_TRUE(blob_exists(source_blob));
  EXPECT_TRUE(blob_exists(shared_blob));
  EXPECT_TRUE(blob_exists(b_cover));
  EXPECT_FALSE(blob_exists(own_blob));
  EXPECT_FALSE(blob_exists(a_cover));
  EXPECT_EQ(guard_triggers(), 4);
  {
    auto db = v().lock_db();
    // Counting the triggers shows that they exist; this refused update shows that the rule still
    // works on a version that survived.
    auto upd = db->execute("UPDATE document_version SET quality='x' WHERE document_id=?1", b);
    ASSERT_FALSE(upd);
    EXPECT_NE(upd.error().to_string().find("immutable document version"), std::string::npos);
  }
  // Every version of B still reads back whole, assets included.
  auto b_versions = list_document_versions(v(), b);
  ASSERT_TRUE(b_versions);
  for (const auto& ver : *b_versions) {
    EXPECT_TRUE(read_version_markdown(v(), ver.id));
    EXPECT_TRUE(list_version_assets(v(), ver.id)) << ver.id;
  }
  // Deleting B too releases the source and every remaining blob.
  ASSERT_TRUE(delete_document(v(), b));
  EXPECT_EQ(count("SELECT count(*) FROM source"), 0);
  EXPECT_FALSE(blob_exists(source_blob));
  EXPECT_FALSE(blob_exists(shared_blob));
  EXPECT_FALSE(blob_exists(b_cover));
}

TEST_F(LibraryVersionsTest, AFailureInTheMiddleRollsEverythingBack) {
  auto [a, a1] = create("A", "body a");
  auto [b, b1] = create("B", "body b");
  // B's task names A's version: the version cannot go, so the whole deletion must not happen.
  test::add_processing_task(v(), b, std::nullopt, a1, "queued");
  auto r = delete_document(v(), a);
  ASSERT_FALSE(r);
  // The refusal comes from the database and not as an operation code. The counts that follow are
  // those from before the call: two documents, two versions and two source links, although parts
  // of A could have been deleted on their own.
  EXPECT_TRUE(r.error().is(vault::VaultError::Kind::Database));
  EXPECT_EQ(count("SELECT count(*) FROM local_document"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM document_version"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM local_document_source"), 2);
  EXPECT_EQ(guard_triggers(), 4);
  // A row count would not notice a version that is still listed but can no longer be read, so the
  // text is read as well.
  EXPECT_TRUE(read_version_markdown(v(), a1));
}

TEST_F(LibraryVersionsTest, AttachedSidecarRowsOfTheDocumentGo) {
  auto [a, a1] = create("A", "body a");
  auto [b, b1] = create("B", "body b");
  {
    auto db = v().lock_db();
    // An in-memory database lives only as long as it stays attached to this connection. The four
    // tables get just the document_id column, each with one row for A and one for B.
    ASSERT_TRUE(db->exec("ATTACH DATABASE ':memory:' AS rag"));
    for (const char* t : {"rag_chunk", "rag_table", "rag_table_state", "rag_index_job"}) {
      ASSERT_TRUE(db->exec(std::string("CREATE TABLE rag.") + t + "(document_id TEXT)"));
      ASSERT_TRUE(db->execute(std::string("INSERT INTO rag.") + t + " VALUES (?1), (?2)", a, b));
    }
  }
  // The flag is set by hand because the ATTACH above was plain SQL on the connection, which does
  // not touch this member of the vault object.
  v().rag_attached = true;
  ASSERT_TRUE(delete_document(v(), a));
  for (const char* t : {"rag_chunk", "rag_table", "rag_table_state", "rag_index_job"}) {
    // Each table goes from two rows to one. The first check shows that A's row went, the second
    // that B's row was not taken with it.
    EXPECT_EQ(
        count(std::string("SELECT count(*) FROM rag.") + t + " WHERE document_id='" + a + "'"), 0);
    EXPECT_EQ(count(std::string("SELECT count(*) FROM rag.") + t), 1);
  }
}

// ---- rollback ----

TEST_F(LibraryVersionsTest, RollbackWritesAReviewedCopyAndKeepsHistory) {
  // The history before the rollback is 1 (created), 2 (ai_cleaned, with a warning and two assets)
  // and 3 (the head). Rolling back to 2 must append number 4 and leave 1 to 3 as they are.
  auto [doc, v1] = create("Doc", "one");
  const std::string v2 = version(doc, "ai_cleaned", v1, "two", R"({"warnings":["W"]})",
                                 {asset("a.png", "asset-bytes"), asset("b.png", "more")});
  const std::string v3 = version(doc, "human_reviewed", v2, "three");
  // A failed status is forced so that the rollback has something to clear; it reads draft at the
  // end.
  exec_sql(v(), "UPDATE local_document SET content_status='failed' WHERE id=?1", doc);
  const std::string session = test::add_account_session(v());
  // The task records v3 as synced. Once the rollback makes a newer version, that push is out of
  // date, and the task is expected to turn to modified.
  test::add_push_task(v(), doc, session, v3, "synced");

  // Rolling back to the head is refused before anything is written: the next successful rollback
  // still gets number 4.
  auto head = rollback_document_version(v(), doc, v3);
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().is_operation("ROLLBACK_TARGET_IS_HEAD"));
  EXPECT_EQ(head.error().operation()->diagnostic,
            "the target version is already the latest version");

  auto r = rollback_document_version(v(), doc, v2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->second, 4);
  // The copy takes its text, quality and assets from the target but not its kind: v2 was
  // ai_cleaned, the new version is human_reviewed. Its parent is the target v2, not v3, which was
  // the head at the time.
  EXPECT_EQ(text("SELECT kind FROM document_version WHERE id=?1", r->first), "human_reviewed");
  EXPECT_EQ(text("SELECT parent_version_id FROM document_version WHERE id=?1", r->first), v2);
  EXPECT_EQ(text("SELECT quality FROM document_version WHERE id=?1", r->first),
            R"({"warnings":["W"]})");
  EXPECT_EQ(*read_version_markdown(v(), r->first), "two");
  auto copied = list_version_assets(v(), r->first);
  auto original = list_version_assets(v(), v2);
  ASSERT_TRUE(copied && original);
  ASSERT_EQ(copied->size(), 2u);
  // Names and bytes must agree position by position, while the ids must differ, because the copy
  // has asset rows of its own.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*copied)[i].name, (*original)[i].name);
    EXPECT_EQ((*copied)[i].bytes, (*original)[i].bytes);
    EXPECT_NE((*copied)[i].id, (*original)[i].id);
  }
  EXPECT_EQ(count("SELECT count(*) FROM document_version"), 4);
  EXPECT_EQ(*read_version_markdown(v(), v3), "three");
  EXPECT_EQ(text("SELECT content_status FROM local_document WHERE id=?1", doc), "draft");
  EXPECT_EQ(count("SELECT count(*) FROM push_task WHERE status='modified'"), 1);

  // The same target can be used twice, since v2 is still not the head. The head already holds the
  // same text, yet another version is added, so 4 is followed by 5.
  auto again = rollback_document_version(v(), doc, v2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, 5);
  EXPECT_NE(again->first, r->first);
  EXPECT_EQ(*read_version_markdown(v(), again->first), "two");
}

TEST_F(LibraryVersionsTest, RollbackRefusesForeignAndUnreadableTargets) {
  auto [doc, v1] = create("Doc", "one");
  auto [other, o1] = create("Other", "other");
  // With a second version in Other, o1 is no longer the head of its own document, so the refusal
  // can only be about o1 not belonging to doc.
  version(other, "human_reviewed", o1, "other two");
  version(doc, "human_reviewed", v1, "two");
  auto foreign = rollback_document_version(v(), doc, o1);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is_operation("VERSION_NOT_FOUND"));

  const std::string with_asset =
      version(doc, "human_reviewed", v1, "three", "{}", {asset("a.png", "lost bytes")});
  // A newer version is needed on top, or the call would be refused because the target is the head
  // and would never get to the lost blob.
  version(doc, "human_reviewed", with_asset, "four");
  const std::string blob_id = text("SELECT blob_hash FROM asset WHERE version_id=?1", with_asset);
  // Only the file is removed; the asset row still names it, so the target looks complete until its
  // bytes are read.
  fs::remove(*blob::blob_file_path(blob::blob_store_dir(v().path()), blob_id));
  const auto versions = count("SELECT count(*) FROM document_version");
  auto missing = rollback_document_version(v(), doc, with_asset);
  ASSERT_FALSE(missing);
  // The count is 6 before and after: four versions of doc and two of Other. A copy that failed on
  // its assets must not leave a version row behind.
  EXPECT_EQ(count("SELECT count(*) FROM document_version"), versions);
}

TEST_F(LibraryVersionsTest, RollbackKeepsAStatusOtherThanFailed) {
  auto [doc, v1] = create("Doc", "one");
  version(doc, "human_reviewed", v1, "two");
  // The counterpart of the failed status above: clean is not reset to draft by a rollback.
  exec_sql(v(), "UPDATE local_document SET content_status='clean' WHERE id=?1", doc);
  ASSERT_TRUE(rollback_document_version(v(), doc, v1));
  EXPECT_EQ(text("SELECT content_status FROM local_document WHERE id=?1", doc), "clean");
}

// ---- creation ----

TEST_F(LibraryVersionsTest, CreatedDocumentIsCompleteLikeAnImport) {
  auto [doc, ver] = create("  Q3 report/draft 2 ", "# Q3\n\nbody\n", "Finance");
  // The length is 4 characters for the prefix "doc-" plus 36 for a UUID in its text form.
  EXPECT_EQ(doc.size(), 40u);
  EXPECT_TRUE(doc.starts_with("doc-"));
  EXPECT_TRUE(ver.starts_with("ver-"));
  EXPECT_EQ(text("SELECT title FROM local_document WHERE id=?1", doc), "Q3 report/draft 2");
  EXPECT_EQ(text("SELECT content_status FROM local_document WHERE id=?1", doc), "draft");
  EXPECT_EQ(text("SELECT doc_kind FROM local_document WHERE id=?1", doc), "document");
  EXPECT_EQ(
      text("SELECT c.name FROM local_document d JOIN document_category c ON c.id=d.category_id "
           "WHERE d.id=?1",
           doc),
      "Finance");
  EXPECT_EQ(text("SELECT kind FROM document_version WHERE id=?1", ver), "human_reviewed");
  EXPECT_EQ(text("SELECT quality FROM document_version WHERE id=?1", ver),
            R"({"warnings":[],"eligibility":"clean"})");
  // The query has no condition and gives the number itself, not a row count. That works because
  // this vault holds a single version.
  EXPECT_EQ(count("SELECT version_no FROM document_version"), 1);
  // A row in parsed_source ties the source to the version. import_local_file looks for such a row
  // before it parses, so a source created from text counts as parsed already.
  const std::string source = text("SELECT source_id FROM parsed_source WHERE version_id=?1", ver);
  EXPECT_TRUE(source.starts_with("src-"));
  // The outer spaces are trimmed from the title first; then the inner spaces and the slash each
  // become an underscore, so the title cannot add a folder to the path.
  EXPECT_EQ(text("SELECT path FROM source_location WHERE source_id=?1", source),
            "vault://ai_chat/Q3_report_draft_2.md");
  EXPECT_EQ(text("SELECT relation_kind FROM local_document_source WHERE document_id=?1", doc),
            "primary");
  // The source blob holds the given text byte for byte, with its final newline.
  auto original =
      blob::read_blob(v().path(), text("SELECT blob_hash FROM source WHERE id=?1", source));
  ASSERT_TRUE(original);
  EXPECT_EQ(std::string(original->begin(), original->end()), "# Q3\n\nbody\n");
}

TEST_F(LibraryVersionsTest, CreatedTitlesAndFileNames) {
  // The three escaped bytes are the UTF-8 form of the ideographic space U+3000, so a title of
  // non-ASCII blanks also counts as empty and gets the default title.
  EXPECT_EQ(created_document_title(" \t\xE3\x80\x80"), "未命名文档");
  EXPECT_EQ(created_document_file_name("未命名文档"), "未命名文档.md");
  EXPECT_EQ(created_document_file_name("Q3 report/draft 2"), "Q3_report_draft_2.md");
  // Chinese characters and the hyphen are kept in file names, while the exclamation mark is
  // replaced like a space or a slash.
  EXPECT_EQ(created_document_file_name("年度-总结!"), "年度-总结_.md");
  auto [doc, ver] = create("   ", "x");
  EXPECT_EQ(text("SELECT title FROM local_document WHERE id=?1", doc), "未命名文档");
}

TEST_F(LibraryVersionsTest, SameContentReusesTheSource) {
  auto [d1, v1] = create("Same", "identical");
  auto [d2, v2] = create("Same", "identical");
  auto [d3, v3] = create("Other title", "identical");
  EXPECT_EQ(count("SELECT count(*) FROM source"), 1);
  // Same title: same location, new mtime; another title: a second, non-primary location.
  EXPECT_EQ(count("SELECT count(*) FROM source_location"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM source_location WHERE is_primary=1"), 1);
  // This is the relation of a document to its source, not the is_primary mark of a location. Three
  // documents give three primary relations, though one of the two locations is primary.
  EXPECT_EQ(count("SELECT count(*) FROM local_document_source WHERE relation_kind='primary'"), 3);
  // Numbering is per document, so all three versions carry number 1 even though they share one
  // source.
  EXPECT_EQ(count("SELECT count(*) FROM document_version WHERE version_no=1"), 3);
}

TEST_F(LibraryVersionsTest, CategoryNamesOnCreation) {
  // Four ways to say "no category": blanks, the English word, the same word in full-width letters
  // with spaces around it, and the Chinese word. The content differs on each pass, so each
  // document gets its own source.
  for (std::string_view none : {"   ", "Uncategorized", " ｕｎｃａｔｅｇｏｒｉｚｅｄ ", "未分类"}) {
    auto [doc, ver] = create("T", std::string("c-") + std::string(none), none);
    EXPECT_EQ(count("SELECT count(*) FROM local_document WHERE category_id IS NOT NULL"), 0)
        << none;
  }
  const auto sources = count("SELECT count(*) FROM source");
  // 65 characters is one more than the limit, so this pins the exact boundary together with the
  // message below.
  auto too_long = create_document(v(), "T", std::string(65, 'x'), "long-category body");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().is_operation("CATEGORY_NAME_TOO_LONG"));
  EXPECT_EQ(too_long.error().operation()->diagnostic, "category name exceeds 64 characters");
  // The source and its location of the first transaction stay; no document was made.
  EXPECT_EQ(count("SELECT count(*) FROM source"), sources + 1);
  EXPECT_EQ(count("SELECT count(*) FROM local_document"), 4);
  // Two spellings of one name share a category.
  create("A", "a", "Finance");
  create("B", "b", " ＦＩＮＡＮＣＥ ");
  // The single row also shows that neither the four "no category" names nor the refused long name
  // left a category behind.
  EXPECT_EQ(count("SELECT count(*) FROM document_category"), 1);
}

TEST_F(LibraryVersionsTest, EmptyContentMakesAnEmptySource) {
  auto [doc, ver] = create("Empty", "");
  // Empty content is accepted. The query returns the size of the one source in the vault, not a
  // number of rows.
  EXPECT_EQ(count("SELECT size FROM source"), 0);
  EXPECT_EQ(text("SELECT source_hash FROM source WHERE size=?1", "0"),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// ---- eligibility and reviewed saves ----

TEST_F(LibraryVersionsTest, ReviewedSaveStoresTheReportAndKeepsBaseAssets) {
  auto [doc, v1] = create("Doc", "# Title\n\nOriginal text with chart.png inside.\n");
  // The base has two assets under one name, to see whether a removal takes one or both.
  const std::string v2 =
      version(doc, "human_reviewed", v1, "# Title\n\nchart.png\n", "{}",
              {asset("chart.png", "chart"), asset("dup.png", "d1"), asset("dup.png", "d2")});
  // Removal goes by name: both dup.png assets are dropped, and a name that matches nothing is
  // ignored. Of the three base assets one stays, and with the new one that makes two.
  const std::vector<std::string> removed{"dup.png", "nothing-by-this-name.png"};
  auto r = save_reviewed_version(v(), doc, v2, "# Title\n\nEdited, still showing chart.png.\n",
                                 {asset("new.png", "new bytes")}, removed);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->second, 3);
  std::vector<std::string> names;
  auto new_assets = list_version_assets(v(), r->first);
  ASSERT_TRUE(new_assets);
  for (const auto& a : *new_assets) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"chart.png", "new.png"}));
  // The dropped assets stay with their own version.
  EXPECT_EQ(count("SELECT count(*) FROM asset WHERE name='dup.png'"), 2);
  const std::string quality = text("SELECT quality FROM document_version WHERE id=?1", r->first);
  EXPECT_TRUE(quality.starts_with(R"({"policyVersion":)")) << quality;
  EXPECT_TRUE(quality.find(R"(,"errors":[)") != std::string::npos);
  EXPECT_TRUE(quality.ends_with("]}")) << quality;
  // ordered_json keeps the keys in the order they were stored, so parsing and dumping gives the
  // same text only if it was compact to begin with. Plain json would sort the keys, and the
  // comparison would fail.
  EXPECT_EQ(nlohmann::ordered_json::parse(quality).dump(), quality);  // compact, in key order
  EXPECT_EQ(text("SELECT parent_version_id FROM document_version WHERE id=?1", r->first), v2);
}

TEST_F(LibraryVersionsTest, AnEditThatFailsTheGateIsSavedForReview) {
  auto [doc, v1] = create("Doc", "# Heading\n\nA long paragraph of original text that matters.\n");
  // The two assets fail in different ways: chart.png has a location but is not mentioned in the
  // new text "x", and nolocation.png has a JSON null as its location.
  const std::string v2 = version(doc, "human_reviewed", v1, "# Heading\n\nbody", "{}",
                                 {asset("chart.png", "c"), asset("nolocation.png", "n", "null")});
  // Failing the gate does not refuse the save. The version is written, and the verdict goes into
  // its quality, from which it is read back here.
  auto r = save_reviewed_version(v(), doc, v2, "x", {}, {});
  ASSERT_TRUE(r) << r.error().message();
  const auto q =
      nlohmann::json::parse(text("SELECT quality FROM document_version WHERE id=?1", r->first));
  EXPECT_EQ(q["passed"], false);
  EXPECT_EQ(q["eligibility"], "needs_review");
  const auto warnings = q["warnings"].get<std::vector<std::string>>();
  // The warning carries the asset's name after a colon, while the error looked for below is a bare
  // code.
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "UNREFERENCED_MEDIA_ASSET:chart.png"),
            warnings.end());
  const auto errors = q["errors"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(errors.begin(), errors.end(), "ASSET_REFERENCE_OR_LOCATION_MISSING"),
            errors.end());
  // The later asset's details win.
  EXPECT_EQ(q["checks"]["sourceLocationGap"]["details"],
            "asset reference or source location missing");
}

TEST_F(LibraryVersionsTest, ReviewedSaveRefusals) {
  auto [doc, v1] = create("Doc", "text");
  auto [other, o1] = create("Other", "other text");
  auto foreign = save_reviewed_version(v(), doc, o1, "x", {}, {});
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is_operation("VERSION_NOT_FOUND"));
  // Identical text is still a new version.
  auto same = save_reviewed_version(v(), doc, v1, "text", {}, {});
  ASSERT_TRUE(same);
  // The refused save before this one used up no number: the document had one version, so this one
  // is 2.
  EXPECT_EQ(same->second, 2);
}

TEST_F(LibraryVersionsTest, EligibilityReferenceIsTheNearestParsedAncestor) {
  // The chain is v1, p, r1, r2, each the parent of the next. The search from r2 passes r1 and
  // stops at p; v1 is older still and must not be used.
  auto [doc, v1] = create("Doc", "created");
  const std::string p = version(doc, "parsed", v1, "# Parsed origin\n\nThe parsed text.\n");
  const std::string r1 = version(doc, "human_reviewed", p, "reviewed once");
  const std::string r2 = version(doc, "human_reviewed", r1, "reviewed twice");
  // Comparing the origin with itself passes; with the base's own text it would not.
  auto report = build_eligibility_report(v(), doc, r2, "# Parsed origin\n\nThe parsed text.\n", {});
  ASSERT_TRUE(report) << report.error().message();
  // The gate is run directly on the same pair of texts, and the two reports are compared as JSON,
  // so a difference in any written field shows.
  auto self = quality::quality_gate("# Parsed origin\n\nThe parsed text.\n",
                                    "# Parsed origin\n\nThe parsed text.\n");
  EXPECT_EQ(quality::quality_gate_result_to_json(*report),
            quality::quality_gate_result_to_json(self));
  // Without a parsed ancestor the base's own text is the reference.
  auto [d2, c1] = create("D2", "# Own\n\nown text here\n");
  auto own = build_eligibility_report(v(), d2, c1, "# Own\n\nown text here\n", {});
  ASSERT_TRUE(own);
  EXPECT_EQ(quality::quality_gate_result_to_json(*own),
            quality::quality_gate_result_to_json(
                quality::quality_gate("# Own\n\nown text here\n", "# Own\n\nown text here\n")));
}

TEST_F(LibraryVersionsTest, LatestVersionWarningsMakeTheReportStricter) {
  auto [doc, v1] = create("Doc", "# T\n\ntext\n");
  // The warnings belong to version 2, while the report below is asked for with v1 as its base.
  // They must be taken from the latest version, whichever base is given.
  version(doc, "parsed", v1, "# T\n\ntext\n",
          R"({"warnings":["SOURCE_TRUNCATED","SOURCE_LOCATION_GAP"]})");
  auto report = build_eligibility_report(v(), doc, v1, "# T\n\ntext\n", {});
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->passed);
  // The two codes end up in different places: the location gap becomes an error, listed once, and
  // the truncation does not appear among the warnings.
  EXPECT_EQ(std::count(report->errors.begin(), report->errors.end(), "SOURCE_LOCATION_GAP"), 1);
  EXPECT_EQ(std::count(report->warnings.begin(), report->warnings.end(), "SOURCE_TRUNCATED"), 0);
}

}  // namespace
}  // namespace lorvex::library
