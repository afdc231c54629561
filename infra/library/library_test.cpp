// Tests of the document library against real vault databases and blob stores on disk: source
// registration, in-memory import, storing parsed documents, the version writer, reads and
// caches, version assets, the sweep and sync entries.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <thread>

#include "core/text/normalize.h"
#include "infra/blob/blob_store.h"
#include "infra/library/blob_sweep.h"
#include "infra/library/categories.h"
#include "infra/library/document_reads.h"
#include "infra/library/parse_dispatch.h"
#include "infra/library/parse_source.h"
#include "infra/library/rejections.h"
#include "infra/library/source_import.h"
#include "infra/library/source_records.h"
#include "infra/library/store_parsed.h"
#include "infra/library/sync_entry.h"
#include "infra/library/version_assets.h"
#include "infra/library/version_writer.h"
#include "infra/sqlite/transaction.h"
#include "infra/testing/library_fixture.h"
#include "testing/scoped_env.h"

namespace lorvex::library {
namespace {

using parser::Json;
using test::bytes_of;
using test::count_rows;

// Each test runs against its own vault file in a fresh temporary directory. The helpers register
// sources, run small queries and look for blobs on disk, so a test can call the library and then
// check rows and files directly. A test that takes lock_db() itself closes that scope before
// calling register_at, which takes the connection again.
class LibraryTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the tests can call v() without
  // checking the pointer.
  void SetUp() override {
    vault_ = test::open_test_vault(dir_ / "lib.vault");
    ASSERT_NE(vault_, nullptr);
  }
  vault::Vault& v() { return *vault_; }

  // Wraps register_source in the locks and the transaction it runs under: blob lock, then
  // connection, then an immediate transaction that commits on success and rolls back on a refusal.
  // The result is passed back either way, so tests can inspect the error.
  std::expected<RegisteredSource, vault::VaultError> register_at(std::string_view path,
                                                                 std::string_view bytes) {
    // Taken before the connection, the same order the writer in the sweep test uses; it is held
    // past the commit, so no sweep can run between writing a blob and committing the row that
    // refers to it.
    std::shared_lock blob_guard(v().blob_lock());
    auto db = v().lock_db();
    auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
    // EXPECT rather than ASSERT, because the fatal macros need a function returning void.
    EXPECT_TRUE(tx.has_value());
    auto r = register_source(v(), db.conn(), path, bytes_of(bytes), "1.0", true);
    if (r) {
      EXPECT_TRUE(tx->commit().has_value());
    } else {
      // A refused registration must leave no rows; the first test compares total_rows() around two
      // refusals to prove it.
      tx->rollback();
    }
    return r;
  }
  std::string text(const std::string& sql, const std::string& arg) {
    return test::query_text(v(), sql, arg);
  }
  // Returns the first column of the result as a number, so some tests use it to read a flag from a
  // single-row table instead of a count.
  std::int64_t rows(const std::string& sql) { return count_rows(v(), sql); }
  // Sums the rows of seven tables, so an equal total before and after a call stands for "nothing
  // was added". It does not see updates, and document_category is not among the tables, so tests
  // that care about categories count them separately.
  std::int64_t total_rows() {
    return rows(
        "SELECT (SELECT count(*) FROM source)+(SELECT count(*) FROM source_location)+(SELECT "
        "count(*) FROM local_document)+(SELECT count(*) FROM local_document_source)+(SELECT "
        "count(*) FROM document_version)+(SELECT count(*) FROM asset)+(SELECT count(*) FROM "
        "parsed_source)");
  }
  // The path is dereferenced unchecked, so id must be one that blob_path accepts, such as the
  // BLAKE3 hex digests used here.
  bool blob_exists(const std::string& id) {
    return std::filesystem::exists(*blob::blob_path(blob::blob_store_dir(v().path()), id));
  }

  // Declared first because home_env_ is built from it. Members are destroyed in reverse order, so
  // the vault goes first, then the environment setting, and the directory last.
  lorvex::testing::TempDir dir_;
  // Points configuration lookups at the temporary directory, so a developer's own config.toml
  // cannot change whether originals are kept.
  lorvex::testing::ScopedEnv home_env_{"LORVEX_HOME", (dir_ / "home").string()};
  std::shared_ptr<vault::Vault> vault_;
};

// Content decides the source and the path decides the document: equal bytes at two paths share one
// source, while different bytes at one path give two sources of one document.
TEST_F(LibraryTest, RegisterSourceByContentAndPath) {
  auto a = register_at("/docs/a.md", "same bytes");
  ASSERT_TRUE(a) << a.error().message();
  auto b = register_at("/other/b.md", "same bytes");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->source_id, b->source_id);
  EXPECT_EQ(a->document_id, b->document_id);
  // The second path added a location only: there is still one source and one link from the
  // document to it.
  EXPECT_EQ(rows("SELECT count(*) FROM source"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM local_document_source"), 1);
  // Ordering by path makes the concatenated flags predictable; the location registered first is
  // the primary one and the later one is not.
  EXPECT_EQ(text("SELECT group_concat(is_primary, ',') FROM (SELECT is_primary FROM "
                 "source_location WHERE source_id=?1 ORDER BY path)",
                 a->source_id),
            "1,0");  // /docs/a.md first, /other/b.md second

  // Repeating the same path with the same bytes must be idempotent, so the total may not move.
  const auto before = total_rows();
  auto again = register_at("/docs/a.md", "same bytes");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->document_id, a->document_id);
  EXPECT_EQ(total_rows(), before);

  // Changed content at a known path joins the same document as a supplemental source.
  auto changed = register_at("/docs/a.md", "new bytes");
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->source_id, a->source_id);
  EXPECT_EQ(changed->document_id, a->document_id);
  EXPECT_EQ(text("SELECT relation_kind FROM local_document_source WHERE source_id=?1",
                 changed->source_id),
            "supplemental");

  // The extension is matched without regard to case, so "Notes.MD" is still Markdown.
  auto notes = register_at("/x/Notes.MD", "n");
  ASSERT_TRUE(notes);
  EXPECT_EQ(text("SELECT media_type FROM source WHERE id=?1", notes->source_id), "text/markdown");
  auto readme = register_at("/x/README", "r");
  ASSERT_TRUE(readme);
  EXPECT_EQ(text("SELECT media_type FROM source WHERE id=?1", readme->source_id),
            "application/octet-stream");
  // With no extension to strip, the whole file name becomes the title.
  EXPECT_EQ(text("SELECT title FROM local_document WHERE id=?1", readme->document_id), "README");
  EXPECT_EQ(text("SELECT doc_kind FROM local_document WHERE id=?1", readme->document_id),
            "document");

  // Taken after the valid registrations above, so that the two refusals below are measured alone.
  const auto count = total_rows();
  // The last component ".." is not a file name, so there is nothing to take a title from.
  auto dots = register_at("/x/..", "d");
  ASSERT_FALSE(dots);
  EXPECT_TRUE(dots.error().is_operation("SOURCE_NAME_MISSING"));
  EXPECT_EQ(dots.error().message(), "invalid operation: missing source name");
  // The byte 0xFF cannot occur in UTF-8, so the path cannot be stored as text and is refused
  // before any row is written.
  auto invalid = register_at("/x/\xFF.md", "d");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid operation: invalid source path");
  EXPECT_EQ(total_rows(), count);
}

// Starts from a source whose original was released, which is ignored and belongs to no document.
// Registering the same bytes must replace that row with a new source and write the bytes to the
// blob store again.
TEST_F(LibraryTest, ReleasedOrphanIsRegisteredAfresh) {
  const std::string bytes = "orphaned content";
  const std::string hash = text::blake3_hex(bytes);
  {
    // The row is inserted by SQL alone and no blob is written, so the blob found at the end can
    // only come from the registration. The size 16 is the length of "orphaned content".
    auto db = v().lock_db();
    ASSERT_TRUE(
        db->execute("INSERT INTO source(id,source_hash,media_type,size,blob_hash,"
                    "discovered_at) VALUES ('old',?1,'text/plain',16,?1,'t')",
                    hash));
    ASSERT_TRUE(db->execute("INSERT INTO ignored_source(source_id,ignored_at) VALUES ('old','t')"));
    ASSERT_TRUE(db->execute("UPDATE source SET original_retained=0 WHERE id='old'"));
  }
  auto r = register_at("/p/orphan.txt", bytes);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->source_id, "old");
  // The old row is gone although the table refuses DELETE, which is why both the trigger's
  // presence and its effect are checked below.
  EXPECT_EQ(rows("SELECT count(*) FROM source WHERE id='old'"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM ignored_source"), 0);
  EXPECT_TRUE(blob_exists(hash));
  EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master WHERE type='trigger' AND "
                 "name='source_no_delete'"),
            1);
  auto db = v().lock_db();
  EXPECT_FALSE(db->execute("DELETE FROM source").has_value());  // the guard is back
}

// Follows one in-memory import through its rows: document, made-up location, first version,
// hashes, then the release of the original, and last a second import of the same bytes.
TEST_F(LibraryTest, ImportFromMemoryStoresAVersion) {
  const std::string md = "# Plan\r\n\r\nBudget 2024: $ 300\r\n\r\n";
  auto out = import_source_file(v(), "plan.md", bytes_of(md), std::nullopt, std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->existing);
  EXPECT_EQ(text("SELECT content_status FROM local_document WHERE id=?1", out->document_id),
            "draft");
  // The title comes from the file name "plan.md", not from the heading "# Plan".
  EXPECT_EQ(text("SELECT title FROM local_document WHERE id=?1", out->document_id), "plan");
  // An imported buffer has no file on disk, so its location gets a path under a virtual prefix
  // that still ends in the given name and is marked unreadable.
  const std::string path = text(
      "SELECT path FROM source_location sl JOIN local_document_source l ON l.source_id = "
      "sl.source_id WHERE l.document_id=?1",
      out->document_id);
  EXPECT_TRUE(path.starts_with("lorvex-virtual:/")) << path;
  EXPECT_TRUE(path.ends_with("/plan.md")) << path;
  // Reads the flag of the single location row; 0 is its value, not a number of rows.
  EXPECT_EQ(rows("SELECT readable FROM source_location"), 0);
  EXPECT_TRUE(text("SELECT mtime FROM source_location WHERE path=?1", path).ends_with("+00:00"));

  auto versions = list_document_versions(v(), out->document_id);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ((*versions)[0].version_no, 1);
  EXPECT_EQ((*versions)[0].kind, "parsed");
  const std::string vid = (*versions)[0].id;
  // Dropping the caches forces the next read to come from the stored row rather than from text
  // cached during the import.
  invalidate_all_document_caches(v());
  EXPECT_EQ(*read_version_markdown(v(), vid), md);  // stored bytes unchanged (CRLF kept)

  // One text, one pair of hashes: the same as the normalised text gets from the version writer.
  const VersionHashes expected = version_hashes("# Plan\n\nBudget 2024: $ 300\n");
  // Hashing sees CRLF as LF and the trailing blank line reduced to one final newline, while the
  // stored text keeps its original bytes. An edit that changes line endings alone therefore leaves
  // the fingerprint the same.
  EXPECT_EQ(text("SELECT version_fingerprint FROM document_version WHERE id=?1", vid),
            expected.version_fingerprint);
  EXPECT_EQ(text("SELECT wiki_content_hash FROM document_version WHERE id=?1", vid),
            expected.wiki_content_hash);
  EXPECT_EQ(text("SELECT data_boundary FROM document_version WHERE id=?1", vid), "local");
  EXPECT_EQ(text("SELECT quality FROM document_version WHERE id=?1", vid),
            R"({"eligibility":"draft","warnings":[]})");
  const Json loc =
      Json::parse(text("SELECT source_location FROM document_version WHERE id=?1", vid));
  EXPECT_TRUE(loc["locations"].is_array());
  // The source id inside the location JSON and the one in parsed_source must agree, since both
  // name the source this version was parsed from.
  EXPECT_EQ(loc["sourceId"], text("SELECT source_id FROM parsed_source WHERE version_id=?1", vid));
  const Json structure =
      Json::parse(text("SELECT structure FROM document_version WHERE id=?1", vid));
  EXPECT_EQ(structure["format"], "markdown");
  EXPECT_EQ(structure["factSpans"].size(), 2u);

  // Originals are not kept by default: the source is released and its blob swept.
  const std::string src_blob =
      text("SELECT blob_hash FROM source WHERE source_hash=?1", text::blake3_hex(md));
  // The row stays with its flag cleared, so the content can still be recognised by hash after its
  // bytes are gone, as the repeated import below relies on.
  EXPECT_EQ(rows("SELECT original_retained FROM source"), 0);
  EXPECT_FALSE(blob_exists(src_blob));

  // The same content again is found by content; nothing changes, not even the category.
  const auto before = total_rows();
  auto dup = import_source_file(v(), "copy.md", bytes_of(md), std::string("Ideas"), std::nullopt);
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->existing);
  EXPECT_EQ(dup->document_id, out->document_id);
  EXPECT_EQ(total_rows(), before);
  // Counted separately because total_rows() leaves out this table; the "Ideas" category passed
  // with the duplicate must not be created.
  EXPECT_EQ(rows("SELECT count(*) FROM document_category"), 0);
}

// Separates two outcomes: input refused up front leaves no rows, while input that fails in the
// parser leaves a registered document marked as failed.
TEST_F(LibraryTest, ImportFromMemoryRefusalsAndFailures) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string code;
  };
  // Type and size are decided before registration, which the zero total after the loop confirms.
  // The PDF has a known media type but gets the same code as the zip, because support depends on
  // an installed parser.
  const Case refused[] = {
      {"notes.zip", "PK", "SOURCE_UNSUPPORTED"},
      {"a.txt", "", "SOURCE_SIZE_INVALID"},
      {"a.md", "", "SOURCE_SIZE_INVALID"},
      {"a.pdf", "%PDF-1.7", "SOURCE_UNSUPPORTED"},  // no PDF parser installed in this program
  };
  for (const auto& c : refused) {
    auto r = import_source_file(v(), c.name, bytes_of(c.bytes), std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is_operation(c.code)) << r.error().message();
  }
  EXPECT_EQ(total_rows(), 0);
  // One byte over the limit, the smallest input that must be refused for its size.
  std::string huge(kMaxInputBytes + 1, 'x');
  auto big = import_source_file(v(), "big.txt", bytes_of(huge), std::nullopt, std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "invalid operation: file size out of range");

  // Bytes that are not UTF-8: registered, then marked failed with the rejection's code.
  auto bad = import_source_file(v(), "bad.txt", bytes_of("abc\xE9z"), std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_operation("PARSER_ENCODING"));
  EXPECT_EQ(bad.error().message(),
            "invalid operation: encoding error for txt: invalid UTF-8 sequence: invalid utf-8 "
            "sequence of 1 bytes from index 3");
  // The import returns an error, yet the registration was committed: the document remains visible
  // with the reason for its failure.
  EXPECT_EQ(rows("SELECT count(*) FROM local_document WHERE content_status='failed' AND "
                 "last_error_code='PARSER_ENCODING'"),
            1);
  EXPECT_EQ(rows("SELECT count(*) FROM document_version"), 0);

  // A Markdown text replaces the bytes as content; the source keeps the bytes.
  auto with_md = import_source_file(v(), "raw.txt", bytes_of("raw \xFF bytes"), std::nullopt,
                                    std::string("# From text\nbody"));
  ASSERT_TRUE(with_md) << with_md.error().message();
  auto vers = *list_document_versions(v(), with_md->document_id);
  ASSERT_EQ(vers.size(), 1u);
  EXPECT_EQ(*read_version_markdown(v(), vers[0].id), "# From text\nbody");
  // The source is found by the hash of the raw bytes, which shows that the supplied Markdown did
  // not replace them as the source's identity.
  EXPECT_EQ(text("SELECT media_type FROM source WHERE source_hash=?1",
                 text::blake3_hex(std::string_view("raw \xFF bytes"))),
            "text/plain");
  // A Markdown text of nothing but a byte-order mark parses to nothing and is refused.
  auto empty_md =
      import_source_file(v(), "e.md", bytes_of("x1"), std::nullopt, std::string("\xEF\xBB\xBF"));
  ASSERT_FALSE(empty_md);
  EXPECT_TRUE(empty_md.error().is_operation("PARSER_FAILED"));
}

// Category names are matched by a normalised key but stored as first written, after trimming. The
// second half covers the setting that decides whether originals stay after an import.
TEST_F(LibraryTest, CategoriesAndKeptOriginals) {
  // The fixture sets the home path without creating it, and an output stream does not create
  // missing directories.
  std::filesystem::create_directories(dir_ / "home");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the setting is read.
  std::ofstream(dir_ / "home" / "config.toml") << "[vault]\nkeep_originals = true\n";
  ASSERT_TRUE(keep_originals_enabled());

  auto a =
      import_source_file(v(), "a.txt", bytes_of("alpha"), std::string(" Finance "), std::nullopt);
  ASSERT_TRUE(a) << a.error().message();
  // Full-width capitals fold to the same key as "Finance", so this import joins the existing
  // category instead of adding a second one.
  auto b = import_source_file(v(), "b.txt", bytes_of("beta"), std::string("ＦＩＮＡＮＣＥ"),
                              std::nullopt);
  ASSERT_TRUE(b);
  // A name of nothing but spaces counts as no category, giving the one document with a NULL
  // category_id.
  auto c = import_source_file(v(), "c.txt", bytes_of("gamma"), std::string("   "), std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(rows("SELECT count(*) FROM document_category"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM document_category WHERE name='Finance'"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM local_document WHERE category_id IS NULL"), 1);
  auto listed = list_documents(v());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].category_name, "Finance");
  // A NULL category is reported as an empty name, so callers need no separate case for it.
  EXPECT_EQ((*listed)[2].category_name, "");

  // Originals kept: every source is still retained and its blob is on disk.
  EXPECT_EQ(rows("SELECT count(*) FROM source WHERE original_retained=1"), 3);
  EXPECT_TRUE(blob_exists(text::blake3_hex(std::string_view("alpha"))));

  // A configuration that cannot be read keeps originals: a release cannot be undone.
  std::ofstream(dir_ / "home" / "config.toml") << "[vault\nbroken";
  EXPECT_TRUE(keep_originals_enabled());
}

// Defaults to keeping the original so that most tests do not involve its release; the OCR test
// passes false on purpose.
std::expected<void, vault::VaultError> store(vault::Vault& v, const RegisteredSource& r,
                                             parser::ParsedDocument doc, bool keep = true) {
  return store_parsed_document(v, r.source_id, r.document_id, std::move(doc), keep);
}

// The smallest document the store accepts when the text is not empty: no warnings, no assets and
// an empty list of locations.
parser::ParsedDocument doc_with(std::string markdown) {
  parser::ParsedDocument d;
  d.markdown = std::move(markdown);
  d.structure = Json{{"format", "markdown"}};
  d.source_location = Json::array();
  return d;
}

// Walks through the ways a store can end: refused, a new version, a no-op for a source already
// stored, and a rollback on a database error. It also covers what each does to the document's
// status.
TEST_F(LibraryTest, StoreParsedDocumentRoads) {
  auto r1 = register_at("/d/one.md", "one");
  auto r2 = register_at("/d2/one.md", "one, second source");
  ASSERT_TRUE(r1 && r2);
  // Make the second source belong to the same document.
  {
    auto db = v().lock_db();
    ASSERT_TRUE(db->execute(
        "INSERT INTO local_document_source(id,document_id,source_id,relation_kind,created_at) "
        "VALUES ('l2',?1,?2,'supplemental','t')",
        r1->document_id, r2->source_id));
  }
  // Pairs the second source with the first document. The link inserted above makes the pair valid,
  // although registration had given that source a document of its own.
  RegisteredSource second{r2->source_id, r1->document_id};

  // An empty text is refused before a version is written.
  auto empty = store(v(), *r1, doc_with(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid operation: PARSER_FAILED");
  EXPECT_EQ(rows("SELECT count(*) FROM document_version"), 0);

  parser::ParsedDocument first = doc_with("first");
  first.warnings = {"W1"};
  first.assets.push_back({"a.png", "image/png", {1, 2, 3}, Json{{"line", 1}}});
  first.assets.push_back({"b.png", "image/png", {1, 2, 3}, Json::object()});
  ASSERT_TRUE(store(v(), *r1, first));
  // A source is stored once; the call succeeds without looking at the new text. So three
  // successful stores leave two versions.
  ASSERT_TRUE(store(v(), *r1, doc_with("ignored: stored before")));  // no-op
  ASSERT_TRUE(store(v(), second, doc_with("second")));
  auto versions = *list_document_versions(v(), r1->document_id);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(text("SELECT IFNULL(parent_version_id,'none') FROM document_version WHERE id=?1",
                 versions[0].id),
            "none");
  // The version from the second source takes the document's previous version as its parent, so the
  // versions of one document form a chain even across sources.
  EXPECT_EQ(text("SELECT parent_version_id FROM document_version WHERE id=?1", versions[1].id),
            versions[0].id);
  EXPECT_EQ(text("SELECT quality FROM document_version WHERE id=?1", versions[0].id),
            R"({"eligibility":"draft","warnings":["W1"]})");

  // Two assets with the same bytes: two rows, one blob, both readable and verified.
  auto assets = list_version_assets(v(), versions[0].id);
  ASSERT_TRUE(assets) << assets.error().message();
  ASSERT_EQ(assets->size(), 2u);
  EXPECT_EQ((*assets)[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ((*assets)[0].content_hash, (*assets)[1].content_hash);
  EXPECT_NE((*assets)[0].id, (*assets)[1].id);
  EXPECT_EQ(rows("SELECT count(DISTINCT blob_hash) FROM asset"), 1);

  // A document with content keeps its status; a failed one moves to draft.
  {
    auto db = v().lock_db();
    // Set by SQL to stand for a document that already has finished content.
    ASSERT_TRUE(db->execute("UPDATE local_document SET content_status='clean' WHERE id=?1",
                            r1->document_id));
  }
  auto r3 = register_at("/d3/three.md", "three");
  ASSERT_TRUE(r3);
  {
    auto db = v().lock_db();
    ASSERT_TRUE(db->execute(
        "INSERT INTO local_document_source(id,document_id,source_id,relation_kind,created_at) "
        "VALUES ('l3',?1,?2,'supplemental','t')",
        r1->document_id, r3->source_id));
    // The result is the number of documents changed: 1 here, as this document is freshly
    // registered, and 0 for the 'clean' one below.
    auto marked =
        mark_document_failed(db.conn(), r3->document_id, vault::ImportFailureCode::PARSER_CORRUPT);
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, 1);
    EXPECT_EQ(
        *mark_document_failed(db.conn(), r1->document_id, vault::ImportFailureCode::PARSER_CORRUPT),
        0);  // 'clean' is never degraded
  }
  // Adds a version to the 'clean' document; new content alone must not move its status back to
  // draft.
  ASSERT_TRUE(store(v(), RegisteredSource{r3->source_id, r1->document_id}, doc_with("third")));
  EXPECT_EQ(text("SELECT content_status FROM local_document WHERE id=?1", r1->document_id),
            "clean");
  // The source was stored just above under the other document. The no-op depends on the source and
  // not on the pair, so this document's own status is left untouched.
  ASSERT_TRUE(store(v(), *r3, doc_with("fails no more")));  // source already stored: no-op
  EXPECT_EQ(text("SELECT content_status FROM local_document WHERE id=?1", r3->document_id),
            "failed");

  // An unknown document fails on its foreign key and leaves nothing behind.
  const auto before = total_rows();
  auto r4 = register_at("/d4/four.md", "four");
  ASSERT_TRUE(r4);
  // Taken after r4 is registered, so the comparison covers the failed store alone; the last check
  // shows that the total does react to new rows.
  const auto with_r4 = total_rows();
  auto orphan = store(v(), RegisteredSource{r4->source_id, "no-such-document"}, doc_with("x"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), vault::VaultError::Kind::Database);
  EXPECT_EQ(total_rows(), with_r4);
  EXPECT_GT(with_r4, before);
}

TEST_F(LibraryTest, PreparedVersionStoresWhatTheStoreWorksOutItself) {
  // A batch works out the version's texts, hashes and stored bytes on the parsing thread; the
  // row must be the one the store writes when it works them out itself.
  auto a = register_at("/p/a.md", "prepared a");
  auto b = register_at("/p/b.md", "prepared b");
  ASSERT_TRUE(a && b);
  // Builds an equal document at each call, since the store takes its argument by value and the
  // test needs it three times.
  auto parsed = [] {
    parser::ParsedDocument d =
        doc_with("# Title\r\n\r\nBody line\r\nmore " + std::string(3000, 'x'));
    d.warnings = {"W1", "W2"};
    d.outline = Json::array({Json{{"level", 1}, {"text", "Title"}}});
    d.source_location = Json::array({Json{{"line", 1}}});
    return d;
  };
  // The location text contains the source id, so a prepared version fits the one source it was
  // prepared for.
  const PreparedParsedVersion prepared = prepare_parsed_version(parsed(), a->source_id);
  std::vector<std::string> to_sweep;
  ASSERT_TRUE(store_parsed_document(v(), a->source_id, a->document_id, parsed(), true, to_sweep,
                                    &prepared));
  ASSERT_TRUE(store(v(), *b, parsed()));
  // hex() compares the stored text byte by byte whatever form the column holds. source_location is
  // left out because it contains the source id and so must differ between the two rows.
  const std::string columns =
      "hex(markdown) || '|' || outline || '|' || structure || '|' || version_fingerprint || '|' "
      "|| wiki_content_hash || '|' || quality";
  const std::string sql = "SELECT " + columns + " FROM document_version WHERE document_id=?1";
  EXPECT_EQ(text(sql, a->document_id), text(sql, b->document_id));
  // The prepared location text must reach the row unchanged rather than being built a second time.
  EXPECT_EQ(
      text("SELECT source_location FROM document_version WHERE document_id=?1", a->document_id),
      prepared.source_location);
  const std::string b_location =
      text("SELECT source_location FROM document_version WHERE document_id=?1", b->document_id);
  EXPECT_NE(b_location.find(b->source_id), std::string::npos);
}

// The stored location text is exactly the compact sorted-key form of {"locations", "sourceId"},
// written without copying the location tree, whatever the locations hold.
TEST(PreparedVersion, LocationTextIsTheCompactObject) {
  struct Case {
    std::string what;
    Json locations;
    std::string source_id;
  };
  // Covers an empty list, quotes and backslashes that need escaping, bytes that are not UTF-8 next
  // to a control character, and an object instead of an array whose keys "z" and "a" must come out
  // sorted. The last case also has an empty source id.
  const std::vector<Case> cases = {
      {"empty", Json::array(), "s-1"},
      {"lines",
       Json::array({Json{{"kind", "paragraph"}, {"line", 3}, {"length", 12}},
                    Json{{"kind", "heading"}, {"level", 2}, {"title", "A \"b\" \\ c"}}}),
       "0f3e1d2c-9a8b-4c7d-8e6f-5a4b3c2d1e0f"},
      {"not UTF-8 and controls", Json::array({Json{{"title", "bad \xff\x01 \u4e2d"}}}),
       "id \"quoted\"\n"},
      {"object", Json{{"z", 1}, {"a", Json::array({1, 2})}}, ""},
  };
  for (const Case& c : cases) {
    parser::ParsedDocument parsed;
    parsed.markdown = "text";
    parsed.outline = Json::array();
    parsed.structure = Json::object();
    parsed.source_location = c.locations;
    const PreparedParsedVersion p = prepare_parsed_version(parsed, c.source_id);
    // Builds the object the plain way as a reference. The library's default object type keeps keys
    // sorted, so "locations" precedes "sourceId" whatever order they are given in.
    const Json whole = {{"locations", c.locations}, {"sourceId", c.source_id}};
    // An indent of -1 means compact output. The replace handler substitutes U+FFFD for bad bytes,
    // where the default handler would throw on the third case.
    EXPECT_EQ(p.source_location, whole.dump(-1, ' ', false, Json::error_handler_t::replace))
        << c.what;
  }
}

// A scan without text still gets a version, built from fixed placeholder values, so that its page
// images have something to belong to.
TEST_F(LibraryTest, PendingOcrRoadAndFailedDocuments) {
  auto r = register_at("/scan/page.png", "\x89PNG fake");
  ASSERT_TRUE(r);
  // Text set together with pending_ocr must not reach the version; the placeholder comment is
  // stored in its place.
  parser::ParsedDocument scan = doc_with("ignored text");
  scan.pending_ocr = true;
  scan.assets.push_back({"page.png", "image/png", {9, 9}, Json{{"page", 1}}});
  // Asks for the original to be released, so that the retained flag checked below shows pending
  // OCR taking precedence over the setting.
  ASSERT_TRUE(store(v(), *r, scan, /*keep=*/false));
  auto versions = *list_document_versions(v(), r->document_id);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(*read_version_markdown(v(), versions[0].id), "<!-- pending OCR -->");
  // Joining three columns compares them at once: the fixed structure, then the empty outline "[]",
  // then the quality object.
  EXPECT_EQ(
      text("SELECT structure||outline||quality FROM document_version WHERE id=?1", versions[0].id),
      R"({"format":"pending_ocr"}[]{"eligibility":"pending_ocr","warnings":[]})");
  EXPECT_EQ(rows("SELECT count(*) FROM document_version WHERE source_location IS NULL"), 1);
  EXPECT_EQ(text("SELECT content_status FROM local_document WHERE id=?1", r->document_id),
            "pending_ocr");
  EXPECT_EQ(rows("SELECT original_retained FROM source"), 1);  // OCR needs the original
  EXPECT_EQ(rows("SELECT count(*) FROM asset"), 1);
}

// Calls the version writer directly, covering what it validates, what it hashes, and the shared
// state it updates after a version is added: change counter, wake-up flag and text cache.
TEST_F(LibraryTest, VersionWriterHashesKindsAndCaches) {
  auto r = register_at("/w/doc.txt", "doc");
  ASSERT_TRUE(r);
  const std::string doc = r->document_id;
  // Read before the refused calls, so the later value of counter + 2 shows that two successes each
  // added one and the refusals added nothing.
  const std::uint64_t counter = v().change_counter.load();

  // Kinds are matched exactly: "Parsed" with a capital is refused just like an empty kind, and the
  // message repeats the value given.
  for (std::string kind : {"Parsed", ""}) {
    auto bad = add_document_version(v(), "v-bad", doc, kind, std::nullopt, "x", "{}", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid operation: invalid version kind: " + kind);
  }
  EXPECT_EQ(rows("SELECT count(*) FROM document_version"), 0);

  auto crlf = add_document_version(v(), "v1", doc, "ai_cleaned", std::nullopt,
                                   "line\r\nnext\r\n\r\n", "{\"q\":1}", {});
  ASSERT_TRUE(crlf) << crlf.error().message();
  // The same text as v1 with LF endings and no trailing blank line, so both hashes must match
  // those of v1. Its two assets have identical bytes and must still give two rows.
  auto lf =
      add_document_version(v(), "v2", doc, "human_reviewed", std::string("v1"), "line\nnext\n",
                           "{}", {{"a", "image/png", "{}", {7}}, {"b", "image/png", "null", {7}}});
  ASSERT_TRUE(lf);
  EXPECT_EQ(crlf->version_no, 1);
  EXPECT_EQ(lf->version_no, 2);  // numbered inside the transaction
  EXPECT_EQ(crlf->version_fingerprint, lf->version_fingerprint);
  EXPECT_EQ(crlf->wiki_content_hash, lf->wiki_content_hash);
  // Pins the fingerprint to the plain BLAKE3 digest of the normalised text, so a change to the
  // normalisation would show up here.
  EXPECT_EQ(crlf->version_fingerprint, text::blake3_hex(std::string_view("line\nnext\n")));
  // Versions written this way carry no data boundary, unlike the imported version in the earlier
  // test, which is marked "local".
  EXPECT_EQ(rows("SELECT count(*) FROM document_version WHERE data_boundary IS NULL"), 2);
  EXPECT_EQ(rows("SELECT count(*) FROM asset WHERE version_id='v2'"), 2);
  EXPECT_EQ(v().change_counter.load(), counter + 2);
  {
    // The flag is read under the mutex that belongs to the wake-up object, as other threads may
    // use it.
    std::lock_guard lock(v().rag_wakeup->mutex);
    EXPECT_TRUE(v().rag_wakeup->work_pending);
  }
  {
    // The cache holds the text as given, CRLF included, and not the normalised form used for
    // hashing. The lock ends with this block because the next added version writes to the same
    // cache.
    std::shared_lock lock(v().version_markdown_mutex);
    EXPECT_EQ(v().version_markdown_cache.at("v1"), "line\r\nnext\r\n\r\n");
  }

  // The marker counts when only white space comes before it, including the ideographic space
  // U+3000, and turns the document into a table.
  auto table = add_document_version(v(), "v3", doc, "parsed", std::nullopt,
                                    "\n \u3000<!--WLT:LARGE-->\n\n|a|\n|-|\n", "{}", {});
  ASSERT_TRUE(table);
  EXPECT_EQ(text("SELECT doc_kind FROM local_document WHERE id=?1", doc), "table");
  // A later version without the marker turns the kind back, so it follows the newest version.
  ASSERT_TRUE(add_document_version(v(), "v4", doc, "parsed", std::nullopt, "plain", "{}", {}));
  EXPECT_EQ(text("SELECT doc_kind FROM local_document WHERE id=?1", doc), "document");
  {
    auto db = v().lock_db();
    ASSERT_TRUE(db->execute("UPDATE local_document SET doc_kind='pdf' WHERE id=?1", doc));
  }
  ASSERT_TRUE(
      add_document_version(v(), "v5", doc, "parsed", std::nullopt, "<!--wlt:large-->", "{}", {}));
  // Whether or not the lower-case marker is recognised, rewriting the kind would have given
  // 'table' or 'document'. That 'pdf' survives shows that other kinds are left alone.
  EXPECT_EQ(text("SELECT doc_kind FROM local_document WHERE id=?1", doc), "pdf");

  // Versions never change.
  auto db = v().lock_db();
  EXPECT_FALSE(db->execute("UPDATE document_version SET quality='{}' WHERE id='v1'").has_value());
}

// Copying adds rows that point at the same blobs, and reading verifies each asset against its
// recorded digest. The second half damages one version in each of two ways.
TEST_F(LibraryTest, AssetCopyAndDamage) {
  auto r = register_at("/a/doc.md", "doc");
  ASSERT_TRUE(r);
  // Different bytes for each asset give each its own blob, so one can be damaged without affecting
  // the others.
  std::vector<VersionAssetInput> three = {{"1.png", "image/png", "{\"i\":1}", {1}},
                                          {"2.png", "image/png", "{\"i\":2}", {2}},
                                          {"3.png", "image/png", "{\"i\":3}", {3}}};
  ASSERT_TRUE(
      add_document_version(v(), "src", r->document_id, "parsed", std::nullopt, "t", "{}", three));
  ASSERT_TRUE(add_document_version(v(), "dst", r->document_id, "parsed", std::string("src"), "t2",
                                   "{}", {}));
  // Having "src" as parent does not bring its assets along; they must be copied explicitly.
  auto empty = list_version_assets(v(), "dst");
  ASSERT_TRUE(empty && empty->empty());
  ASSERT_TRUE(copy_version_assets(v(), "src", "dst"));
  auto copied = *list_version_assets(v(), "dst");
  ASSERT_EQ(copied.size(), 3u);
  // Counts the pairs that agree in blob, name, location and size but have different ids. Exactly 3
  // means that each asset was copied once with its details intact.
  EXPECT_EQ(rows("SELECT count(*) FROM asset a JOIN asset b ON a.blob_hash=b.blob_hash AND "
                 "a.name=b.name AND a.source_location=b.source_location AND a.size=b.size WHERE "
                 "a.version_id='src' AND b.version_id='dst' AND a.id<>b.id"),
            3);
  const auto before = rows("SELECT count(*) FROM asset");
  // The target version does not exist, so the whole copy fails; the unchanged count shows that no
  // rows were left behind.
  EXPECT_FALSE(copy_version_assets(v(), "src", "no-such-version").has_value());
  EXPECT_EQ(rows("SELECT count(*) FROM asset"), before);

  // A blob that was deleted, and a row whose digest does not match its blob.
  const std::string two = text::blake3_hex(std::vector<std::uint8_t>{2});
  {
    auto db = v().lock_db();
    // The row for "1.png" now claims the digest of the byte 2 while its blob still holds the byte
    // 1.
    ASSERT_TRUE(
        db->execute("UPDATE asset SET content_hash=?1 WHERE version_id='dst' AND "
                    "name='1.png'",
                    two));
  }
  // One bad asset fails the whole listing; the two sound ones are not returned on their own.
  auto mismatch = list_version_assets(v(), "dst");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "integrity violation: asset fingerprint mismatch");
  const std::string three_id = text::blake3_hex(std::vector<std::uint8_t>{3});
  ASSERT_TRUE(blob::remove_blob(blob::blob_store_dir(v().path()), three_id));
  // Uses "src", whose rows still have correct digests; "dst" already fails with the mismatch,
  // which could hide the missing blob.
  auto missing = list_version_assets(v(), "src");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "integrity violation: blob " + three_id + " is missing");
}

// A sweep treats its ids as candidates and deletes just those that nothing refers to. Releasing a
// source's original is what turns its blob into such a candidate.
TEST_F(LibraryTest, SweepRemovesOnlyUnreferencedBlobs) {
  auto r = register_at("/s/doc.md", "kept original");
  ASSERT_TRUE(r);
  ASSERT_TRUE(add_document_version(v(), "sv", r->document_id, "parsed", std::nullopt, "t", "{}",
                                   {{"a", "image/png", "{}", {5, 5}}}));
  const std::string loose = *blob::put_blob(v().path(), std::string_view("nobody"));
  const std::string asset_blob = text::blake3_hex(std::vector<std::uint8_t>{5, 5});
  const std::string source_blob = text::blake3_hex(std::string_view("kept original"));
  // The unreferenced id is passed twice, so the sweep must cope with a blob it has already
  // removed.
  release_unreferenced_blobs(v(), {loose, asset_blob, source_blob, loose});
  EXPECT_FALSE(blob_exists(loose));
  EXPECT_TRUE(blob_exists(asset_blob));
  EXPECT_TRUE(blob_exists(source_blob));

  // Releasing originals only touches parsed, non-image sources.
  auto img = register_at("/s/pic.png", "png bytes");
  ASSERT_TRUE(img);
  // Gives the image a version of its own to be recorded against, so that each source has a
  // parsed_source row below.
  ASSERT_TRUE(
      add_document_version(v(), "sv2", r->document_id, "parsed", std::nullopt, "t", "{}", {}));
  {
    auto db = v().lock_db();
    // Links the image to the document, since the release works through a document's sources;
    // without this link the image would be left out for the wrong reason.
    ASSERT_TRUE(db->execute(
        "INSERT INTO local_document_source(id,document_id,source_id,relation_kind,created_at) "
        "VALUES ('li',?1,?2,'supplemental','t')",
        r->document_id, img->source_id));
    auto none = release_source_originals(db.conn(), r->document_id);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());  // nothing parsed yet
    ASSERT_TRUE(db->execute("INSERT INTO parsed_source(source_id,version_id) VALUES (?1,'sv')",
                            r->source_id));
    ASSERT_TRUE(db->execute("INSERT INTO parsed_source(source_id,version_id) VALUES (?1,'sv2')",
                            img->source_id));
    auto released = release_source_originals(db.conn(), r->document_id);
    ASSERT_TRUE(released);
    // Both sources are now parsed, yet only the Markdown blob is returned: the image keeps its
    // original because of its type.
    EXPECT_EQ(*released, std::vector<std::string>{source_blob});
  }
  // The same id survived the first sweep; it goes now because a released source no longer holds on
  // to its blob. The connection was given back at the end of the block above.
  release_unreferenced_blobs(v(), {source_blob});
  EXPECT_FALSE(blob_exists(source_blob));
}

// Guards against a sweep deleting a blob between the moment a writer finds it on disk and the
// moment the row naming it is committed.
TEST_F(LibraryTest, SweepWaitsForWritersHoldingTheBlobLock) {
  auto r = register_at("/s/doc.md", "doc");
  ASSERT_TRUE(r);
  ASSERT_TRUE(
      add_document_version(v(), "sw", r->document_id, "parsed", std::nullopt, "t", "{}", {}));
  // A writer has found the blob on disk (nothing to write) but not yet committed its row.
  const std::string id = *blob::put_blob(v().path(), std::string_view("shared bytes"));
  // Held before the sweeper thread starts, so the sweep cannot begin its work until the row
  // exists. If the thread happens to start late, the outcome is the same.
  std::shared_lock writer(v().blob_lock());
  std::thread sweeper([&] { release_unreferenced_blobs(v(), {id}); });
  {
    auto db = v().lock_db();
    // Runs outside an explicit transaction, so SQLite commits it at once, before the lock is
    // released. The size 12 is the length of "shared bytes".
    ASSERT_TRUE(db->execute(
        "INSERT INTO asset(id,version_id,source_location,name,mime,size,content_hash,blob_hash) "
        "VALUES ('as','sw','{}','n','image/png',12,?1,?1)",
        id));
  }
  // Must come before the join: the sweeper waits for this lock, and joining first would wait
  // forever.
  writer.unlock();
  sweeper.join();
  EXPECT_TRUE(blob_exists(id));  // the sweep saw the committed reference
}

// Three refusals, for an ignored, a released and an unknown source, and then one parse that
// succeeds and returns the document's sync entry.
TEST_F(LibraryTest, ParseSourceRefusals) {
  auto r = register_at("/p/doc.md", "# doc");
  ASSERT_TRUE(r);
  {
    auto db = v().lock_db();
    ASSERT_TRUE(db->execute("INSERT INTO ignored_source(source_id,ignored_at) VALUES (?1,'t')",
                            r->source_id));
  }
  auto ignored = parse_source(v(), r->source_id);
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().message(), "invalid operation: SOURCE_IGNORED");

  auto released = register_at("/p/gone.md", "# gone");
  ASSERT_TRUE(released);
  {
    auto db = v().lock_db();
    // Only the flag is changed and the blob is still on disk, so the refusal rests on the flag.
    ASSERT_TRUE(
        db->execute("UPDATE source SET original_retained=0 WHERE id=?1", released->source_id));
  }
  auto refused = parse_source(v(), released->source_id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_operation("SOURCE_ORIGINAL_RELEASED"));
  // A refusal is not a parse failure, so the status stays as registration set it and does not
  // become 'failed'.
  EXPECT_EQ(text("SELECT content_status FROM local_document WHERE id=?1", released->document_id),
            "discovered");

  auto unknown = parse_source(v(), "no-such-source");
  ASSERT_FALSE(unknown);
  // For an unknown source the message carries nothing but the id that was asked for.
  EXPECT_EQ(unknown.error().message(), "invalid operation: no-such-source");

  auto ok = register_at("/p/ok.md", "# Fine\ntext");
  ASSERT_TRUE(ok);
  auto entry = parse_source(v(), ok->source_id);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->content_status, "draft");
  // The document has no binding to a remote copy yet, so it is unsynced and has never been
  // checked.
  EXPECT_EQ(entry->push_status, "unsynced");
  EXPECT_FALSE(entry->sync_checked_at.has_value());
  EXPECT_FALSE(entry->last_error_code.has_value());
}

// Writes rows behind the library's back to tell cached answers from fresh ones, then fills the
// text cache past its limit.
TEST_F(LibraryTest, ReadsAndCaches) {
  auto r = register_at("/c/doc.md", "doc");
  ASSERT_TRUE(r);
  auto first = list_documents(v());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_FALSE((*first)[0].last_error_code.has_value());
  {
    auto db = v().lock_db();
    // Plain SQL does not invalidate anything, so the listing cached above is now out of date.
    ASSERT_TRUE(db->execute(
        "INSERT INTO local_document(id,title,content_status,doc_kind,created_at,updated_at) "
        "VALUES ('z','Z','discovered','document','9','9')"));
  }
  EXPECT_EQ(list_documents(v())->size(), 1u);  // served from the cache
  // The list is cached as a whole, so invalidating any id, even one that does not exist, must drop
  // it.
  invalidate_document_cache(v(), "any-id");
  EXPECT_EQ(list_documents(v())->size(), 2u);

  auto brief = get_document_brief(v(), "z");
  ASSERT_TRUE(brief);
  EXPECT_EQ(brief->title, "Z");
  EXPECT_EQ(brief->category_name, "");
  auto missing = get_document_brief(v(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "database error: Query returned no rows");
  auto unknown_version = read_version_markdown(v(), "nope");
  ASSERT_FALSE(unknown_version);
  EXPECT_EQ(unknown_version.error().message(), "database error: Query returned no rows");
  // An unknown document has an empty list of versions, whereas reading a single document or
  // version that does not exist is a database error.
  EXPECT_TRUE(list_document_versions(v(), "nope")->empty());

  // Fills the cache with v0 to v99, which is 100 entries. Writing v0 again replaces its text
  // without adding an entry or emptying the cache.
  for (int i = 0; i < 100; ++i) cache_version_markdown(v(), "v" + std::to_string(i), "t");
  cache_version_markdown(v(), "v0", "replaced");
  EXPECT_EQ(v().version_markdown_cache.size(), 100u);
  EXPECT_EQ(v().version_markdown_cache.at("v0"), "replaced");
  // An insert at 100 entries is still accepted and gives 101; the cache is emptied when an insert
  // finds more than 100, which leaves only the new entry.
  cache_version_markdown(v(), "v100", "t");
  EXPECT_EQ(v().version_markdown_cache.size(), 101u);
  cache_version_markdown(v(), "v101", "t");  // the 102nd empties the cache first
  EXPECT_EQ(v().version_markdown_cache.size(), 1u);
  invalidate_all_document_caches(v());
  EXPECT_TRUE(v().version_markdown_cache.empty());

  auto entry = load_document_sync_entry(v(), "z");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->doc_kind, "document");
  EXPECT_EQ(entry->updated_at, std::optional<std::string>("9"));
  EXPECT_FALSE(load_document_sync_entry(v(), "nope").has_value());
}

// One binding is changed step by step, so each expectation depends on the lines before it and the
// order matters. Local and remote are each compared with the hash and title recorded at the last
// sync.
TEST(SyncStatus, DecisionTable) {
  ActiveBinding e;
  e.binding.wiki_content_hash = "h";
  e.binding.synced_title = "Plan";
  e.local_hash = "h";
  EXPECT_EQ(document_sync_status(nullptr, "x"), "unsynced");
  // Titles are compared after trimming, with U+3000 counted as white space; the next line shows
  // that case does matter.
  EXPECT_EQ(document_sync_status(&e, " Plan\u3000"), "synced");
  EXPECT_EQ(document_sync_status(&e, "plan"), "local_changed");
  // The status is matched exactly, so "Missing" with a capital does not count as a missing remote.
  e.binding.remote_status = "Missing";
  EXPECT_EQ(document_sync_status(&e, "Plan"), "synced");
  e.binding.remote_status = "missing";
  EXPECT_EQ(document_sync_status(&e, "Plan"), "remote_missing");
  e.binding.remote_status.reset();
  e.binding.remote_title = "Other";
  e.local_hash = "h2";
  EXPECT_EQ(document_sync_status(&e, "Plan"), "local_changed");  // never checked remotely
  // From here the remote values count. The local hash is back to "h", so the remote title "Other"
  // is the only difference and gives "remote_changed".
  e.binding.remote_checked_at = "t";
  e.local_hash = "h";
  EXPECT_EQ(document_sync_status(&e, "Plan"), "remote_changed");
  e.binding.remote_title = "Plan";
  EXPECT_EQ(document_sync_status(&e, "Plan"), "synced");
  // The remote title is "Plan" again and no remote hash is known, which counts as no remote
  // change; only the local side differs.
  e.local_hash = "h2";
  EXPECT_EQ(document_sync_status(&e, "Plan"), "local_changed");
  e.binding.remote_wiki_content_hash = "h2";
  EXPECT_EQ(document_sync_status(&e, "Plan"), "synced");  // both made the same change
  // The hashes still agree at "h2", but the titles are now "New" and "Plan". Both sides have moved
  // away from the last sync to different results, which makes it a conflict.
  e.binding.remote_title = "New";
  EXPECT_EQ(document_sync_status(&e, "Plan"), "conflict");
}

// Pins the pure helpers that derive media types, titles, kinds, timestamps and category keys,
// mostly at their edge cases.
TEST(SourceNames, MediaTypesTitlesAndKinds) {
  EXPECT_EQ(media_type_for_file_name("REPORT.PDF"), "application/pdf");
  EXPECT_EQ(media_type_for_file_name("a.JPEG"), "image/jpeg");
  EXPECT_EQ(media_type_for_file_name("archive.zip"), "application/octet-stream");
  // A name that starts with its only dot has no extension, so ".md" is not taken for Markdown.
  EXPECT_EQ(media_type_for_file_name(".md"), "application/octet-stream");
  EXPECT_EQ(title_from_file_name("Report 2024.PDF"), "Report 2024");
  EXPECT_EQ(title_from_file_name("a.b.docx"), "a.b");
  // An extension is stripped when its type is known; "gz" is not, so the full name stays, while
  // "a.b.docx" loses only its last part.
  EXPECT_EQ(title_from_file_name("archive.tar.gz"), "archive.tar.gz");
  EXPECT_EQ(title_from_file_name(" notes .md"), "notes");
  // Stripping ".pdf" would leave nothing but spaces, so the original name is returned, untrimmed.
  EXPECT_EQ(title_from_file_name("  .pdf"), "  .pdf");
  EXPECT_EQ(doc_kind_for_media_type("image/webp"), "image");
  EXPECT_EQ(
      doc_kind_for_media_type("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
      "table");
  EXPECT_EQ(doc_kind_for_media_type("text/markdown"), "document");
  // The argument is in nanoseconds since the epoch. The fraction is left out when zero and
  // otherwise has 3, 6 or 9 digits, the fewest that lose nothing: 1'000'001'000 is one second and
  // one microsecond, hence ".000001".
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(1'500'000'000), "1970-01-01T00:00:01.500+00:00");
  EXPECT_EQ(rfc3339_utc(1'000'001'000), "1970-01-01T00:00:01.000001+00:00");
  EXPECT_EQ(rfc3339_utc(1'000'000'001), "1970-01-01T00:00:01.000000001+00:00");
  // The key folds full-width letters to ASCII, lowers the case and removes white space inside the
  // name as well as around it, so spellings that differ only in these ways share one category.
  EXPECT_EQ(category_name_key("  Ｆｉｎａｎｃｅ   Team "), "financeteam");
  EXPECT_EQ(category_name_key("合\u3000同 \t档案"), "合同档案");
  EXPECT_EQ(category_name_key("ÄRGER"), "ärger");
}

}  // namespace
}  // namespace lorvex::library
