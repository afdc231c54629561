// Tests of the library's reads and single-fact operations on real vault files: source lookups
// and operations, version warnings, reading a version, record helpers, the synced document list,
// remote sync state, covers and push chunks.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "core/text/normalize.h"
#include "infra/blob/blob_store.h"
#include "infra/library/collaboration_session.h"
#include "infra/library/document_covers.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_records.h"
#include "infra/library/document_rename.h"
#include "infra/library/document_sync_list.h"
#include "infra/library/index_chunks.h"
#include "infra/library/remote_sync_state.h"
#include "infra/library/source_import.h"
#include "infra/library/source_operations.h"
#include "infra/library/source_status.h"
#include "infra/library/version_view.h"
#include "infra/library/version_warnings.h"
#include "infra/library/version_writer.h"
#include "infra/library/work_counts.h"
#include "infra/sqlite/transaction.h"
#include "infra/testing/library_fixture.h"
#include "infra/testing/library_rows_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "infra/vault/schema_triggers.h"
#include "testing/scoped_env.h"

namespace lorvex::library {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::count_rows;
using test::exec_sql;

// Each test gets a fresh vault file in its own temporary directory. The helpers write through the
// library's functions where those can produce the wanted state, and with raw SQL or row inserts
// where they cannot.
class LibraryRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = test::open_template_vault(dir_ / "v" / "rec.vault");
    // A fatal failure in SetUp keeps the test body from running, so v() does not dereference a
    // null pointer.
    ASSERT_NE(vault_, nullptr);
  }
  vault::Vault& v() { return *vault_; }
  // Returns the single integer that the query yields. Some tests use it for a plain column value,
  // such as a size or a flag, and not just for COUNT(*).
  std::int64_t count(const std::string& sql) { return count_rows(v(), sql); }
  std::string text(const std::string& sql, const std::string& arg) {
    return test::query_text(v(), sql, arg);
  }
  std::pair<std::string, std::string> create(std::string_view title, std::string_view content) {
    auto r = create_document(v(), title, "", content);
    EXPECT_TRUE(r) << r.error().message();
    // On failure the test is marked failed but goes on with two empty ids, since EXPECT does not
    // return and the result must not be dereferenced.
    return r ? *r : std::pair<std::string, std::string>{};
  }
  // Adds the next version through the real writer, so numbering, hashes and assets come out as
  // they do in use. Tests that need a fixed number or malformed metadata take raw_version instead.
  std::string version(const std::string& doc, std::string_view markdown,
                      std::string_view quality = "{}", std::vector<VersionAssetInput> assets = {}) {
    const std::string id = common::new_uuid_v4();
    auto r = add_document_version(v(), id, doc, "human_reviewed", std::nullopt, markdown, quality,
                                  assets);
    EXPECT_TRUE(r) << r.error().message();
    return id;
  }
  // A version row with a chosen source location (the writer leaves that column NULL).
  std::string raw_version(const std::string& doc, std::int64_t no, std::string_view quality,
                          std::optional<std::string> location) {
    const std::string id = common::new_uuid_v4();
    // The helper takes the connection lock itself, so a test should let go of its own lock before
    // calling it.
    auto db = v().lock_db();
    detail::VersionRow row;
    row.id = id;
    row.document_id = doc;
    row.version_no = no;
    row.kind = "parsed";
    row.markdown = "raw text";
    row.outline = "[]";
    row.structure = "{}";
    row.quality = std::string(quality);
    row.source_location = std::move(location);
    auto r = detail::insert_version_row(db.conn(), row);
    EXPECT_TRUE(r) << r.error().message();
    return id;
  }
  // A document with neither a source nor a version. The times are the plain text 'now', which is
  // enough because no test that uses it reads them.
  std::string bare_document(const std::string& title) {
    const std::string id = common::new_uuid_v4();
    exec_sql(v(),
             "INSERT INTO local_document(id, title, content_status, created_at, updated_at) VALUES "
             "(?1, ?2, 'discovered', 'now', 'now')",
             id, title);
    return id;
  }
  // Registers a file's bytes as a source with a document; returns (source, document).
  RegisteredSource register_file(std::string_view path, std::string_view bytes) {
    // The blob lock is taken before the connection lock, and both are held until the commit, since
    // registering touches the blob store and the database together. The guards are released in
    // reverse order.
    std::shared_lock blob_guard(v().blob_lock());
    auto db = v().lock_db();
    auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
    auto r = register_source(v(), db.conn(), path, test::bytes_of(bytes), "1.0", true);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(tx->commit());
    return r ? *r : RegisteredSource{};
  }

  // Declaration order matters. Members are destroyed from last to first, so the vault is let go
  // before the environment variable is restored and before the directory that holds its file is
  // removed.
  lorvex::testing::TempDir dir_;
  lorvex::testing::ScopedEnv home_env_{"LORVEX_HOME", (dir_ / "home").string()};
  std::shared_ptr<vault::Vault> vault_;
};

// ---- sources ----

TEST(SourceNames, TitlesAndKinds) {
  struct Case {
    std::string name, title;
  };
  // A known extension is removed whatever its case, and the rest is trimmed, so " notes .md" gives
  // "notes". An unknown one stays, as in "archive.tar.gz". If nothing but blanks would remain, the
  // whole name is kept untouched: "  .pdf" keeps even its spaces. Leading directories are dropped.
  const Case titles[] = {
      {"Report 2024.PDF", "Report 2024"},
      {"a.b.docx", "a.b"},
      {"archive.tar.gz", "archive.tar.gz"},
      {" notes .md", "notes"},
      {"  .pdf", "  .pdf"},
      {".md", ".md"},
      {"dir/sub/Plan.xlsx", "Plan"},
      {"Notes", "Notes"},
  };
  for (const Case& c : titles) EXPECT_EQ(title_from_file_name(c.name), c.title) << c.name;
  EXPECT_EQ(doc_kind_for_media_type("application/pdf"), "pdf");
  EXPECT_EQ(doc_kind_for_media_type("image/webp"), "image");
  EXPECT_EQ(doc_kind_for_media_type(
                "application/vnd.openxmlformats-officedocument.presentationml.presentation"),
            "presentation");
  EXPECT_EQ(
      doc_kind_for_media_type("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
      "table");
  EXPECT_EQ(doc_kind_for_media_type("text/markdown"), "document");
  // The match is case-sensitive: "Image/png" does not count as an image and falls to the general
  // kind, like the Markdown type above.
  EXPECT_EQ(doc_kind_for_media_type("Image/png"), "document");
}

TEST_F(LibraryRecordsTest, UnparsedSourcesComeInDiscoveryOrder) {
  auto a = register_file("/in/a.md", "# a");
  auto b = register_file("/in/b.md", "# b");
  auto c = register_file("/in/c.md", "# c");
  // The trigger refuses updates of source rows, so it is taken away for the change of the
  // discovery time and put back right after. The calls under test then run against the normal
  // schema.
  exec_sql(v(), "DROP TRIGGER source_no_update");
  // All three sources get the same time, which leaves the id as the tie-breaker. That is why the
  // expected list below is sorted by id and not by the order of registration.
  exec_sql(v(), "UPDATE source SET discovered_at = '2020-01-01T00:00:00.000Z'");
  exec_sql(v(), vault::kSourceNoUpdateTrigger);
  // An ignored source must drop out of the list, although it has not been parsed either.
  exec_sql(v(), "INSERT INTO ignored_source(source_id, ignored_at) VALUES (?1, 'now')",
           c.source_id);
  auto list = list_unparsed_sources(v());
  ASSERT_TRUE(list);
  std::vector<std::string> expected{a.source_id, b.source_id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*list, expected);
  EXPECT_TRUE(document_has_source(v().lock_db().conn(), a.document_id, a.source_id).value());
  // Asks which document holds this path through a source other than the given one. Source b is
  // excluded, so a's document is the answer.
  EXPECT_EQ(document_at_path_elsewhere(v().lock_db().conn(), "/in/a.md", b.source_id).value(),
            a.document_id);
}

TEST_F(LibraryRecordsTest, PendingImportsIgnoreMarksAndRetries) {
  auto a = register_file("/in/a.md", "# a\n\nalpha\n");
  auto b = register_file("/in/b.md", "# b\n\nbeta\n");
  auto c = register_file("/in/c.md", "# c\n\ngamma\n");
  // Discovery order c, a, b, whatever the ids.
  exec_sql(v(), "DROP TRIGGER source_no_update");
  // The times run against the order of registration, c before a before b. A list sorted by
  // insertion would start with a and fail.
  for (const auto& [source, at] : {std::pair{c.source_id, "2020-01-01T00:00:00.000Z"},
                                   std::pair{a.source_id, "2020-01-02T00:00:00.000Z"},
                                   std::pair{b.source_id, "2020-01-03T00:00:00.000Z"}}) {
    exec_sql(v(), "UPDATE source SET discovered_at = ?2 WHERE id = ?1", source, at);
  }
  exec_sql(v(), vault::kSourceNoUpdateTrigger);
  // Reads the list anew at each call, so the same helper shows the effect of the marks and the
  // retry further down.
  const auto pending_ids = [&] {
    std::vector<std::string> ids;
    auto pending = list_pending_imports(v());
    EXPECT_TRUE(pending) << pending.error().message();
    if (pending) {
      for (const auto& p : *pending) ids.push_back(p.source_id);
    }
    return ids;
  };
  auto pending = list_pending_imports(v());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 3u);
  // The first entry is checked field by field. Its title "c" comes from the file name, since the
  // heading inside has not been parsed yet.
  const PendingImport& first = (*pending)[0];
  EXPECT_EQ(first.source_id, c.source_id);
  EXPECT_EQ(first.document_id, c.document_id);
  EXPECT_EQ(first.title, "c");
  EXPECT_EQ(first.status, "discovered");
  EXPECT_EQ(first.path, "/in/c.md");
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{c.source_id, a.source_id, b.source_id}));

  // Ignoring twice keeps the first mark; an unknown id is refused and marks nothing.
  ASSERT_TRUE(ignore_source(v(), a.source_id));
  // The mark's time is replaced by a recognizable word. If the second call wrote the mark again,
  // the word would be gone, whereas two real times could be equal by chance.
  exec_sql(v(), "UPDATE ignored_source SET ignored_at = 'first' WHERE source_id = ?1", a.source_id);
  ASSERT_TRUE(ignore_source(v(), a.source_id));
  EXPECT_EQ(text("SELECT ignored_at FROM ignored_source WHERE source_id = ?1", a.source_id),
            "first");
  auto unknown = ignore_source(v(), "no-such-source");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is_operation("SOURCE_NOT_FOUND"));
  // The single row is the mark of a; the refused id left none behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_source"), 1);
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{c.source_id, b.source_id}));

  // Retrying takes the mark off and parses: the source leaves the pending list as parsed.
  auto retried = retry_source(v(), a.source_id);
  ASSERT_TRUE(retried) << retried.error().message();
  // A retry hands back the document the source belongs to, not the source.
  EXPECT_EQ(retried->id, a.document_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_source"), 0);
  // The list is the same as before the retry, but for another reason: a was left out as ignored
  // and is now left out as parsed.
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{c.source_id, b.source_id}));
  auto states = list_sources_with_status(v());
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 3u);
  // This list holds parsed sources too, in discovery order c, a, b, so index 1 is the source that
  // was retried and index 0 is still untouched.
  EXPECT_EQ((*states)[1].id, a.source_id);
  EXPECT_TRUE((*states)[1].parsed);
  EXPECT_FALSE((*states)[1].ignored);
  EXPECT_EQ((*states)[1].paths, std::vector<std::string>{"/in/a.md"});
  EXPECT_EQ((*states)[1].content_status, "draft");
  EXPECT_EQ((*states)[0].content_status, "discovered");
  EXPECT_FALSE((*states)[0].parsed);

  // A refused parse still leaves the mark off.
  ASSERT_TRUE(ignore_source(v(), b.source_id));
  // Without its link the source has no document to parse into, so the retry has to fail. The mark
  // is taken off before that point and is not restored.
  exec_sql(v(), "DELETE FROM local_document_source WHERE source_id = ?1", b.source_id);
  auto refused = retry_source(v(), b.source_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_source"), 0);

  // A document id resolves to itself, a source id to its document.
  EXPECT_EQ(document_for_id_or_source(v(), c.source_id).value(), c.document_id);
  EXPECT_EQ(document_for_id_or_source(v(), c.document_id).value(), c.document_id);
  // An id that is neither a document nor a source is a success without a value, not an error.
  EXPECT_FALSE(document_for_id_or_source(v(), "neither").value().has_value());
}

TEST_F(LibraryRecordsTest, ReparseFindsThePrimarySourceThenTheOldest) {
  auto doc = bare_document("x");
  // The document exists but has no linked source, so the refusal must name the missing source.
  auto missing = parse_document_source(v(), doc);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_operation("DOCUMENT_SOURCE_NOT_FOUND"));
  EXPECT_EQ(missing.error().message(), "invalid operation: DOCUMENT_SOURCE_NOT_FOUND");

  auto supplemental = register_file("/in/supp.md", "# Supplemental\n\nfrom supp\n");
  // The link makes this source a supplemental one of the bare document. Registering had already
  // given the source a document of its own, so two documents now share it.
  exec_sql(v(),
           "INSERT INTO local_document_source(id, document_id, source_id, relation_kind, "
           "created_at) VALUES ('l1', ?1, ?2, 'supplemental', '2000-01-01')",
           doc, supplemental.source_id);
  // No primary link exists here, so the parse has to settle for the supplemental one. Reading the
  // version back from `doc` shows that the text went to the requested document and not to the
  // source's own.
  auto parsed = parse_document_source(v(), doc);
  ASSERT_TRUE(parsed) << parsed.error().message();
  auto latest = read_version(v(), doc, std::nullopt);
  ASSERT_TRUE(latest);
  EXPECT_NE(latest->markdown.find("from supp"), std::string::npos);
}

TEST_F(LibraryRecordsTest, VersionTextByNumber) {
  auto [doc, v1] = create("Doc", "first");
  version(doc, "second");
  EXPECT_EQ(*version_markdown_by_number(v(), doc, 2), "second");
  // Numbering starts at 1 and two versions exist, so 0 and 3 are the nearest numbers outside the
  // range on either side.
  for (std::int64_t missing : {0, 3}) {
    auto r = version_markdown_by_number(v(), doc, missing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_operation("VERSION_NOT_FOUND"));
  }
}

TEST_F(LibraryRecordsTest, CancellingTasksByDocumentSourceOrTaskId) {
  auto [doc, v1] = create("Doc", "first");
  // The document's source id is looked up through the version, because create() returns just the
  // document and the version.
  const std::string source = text("SELECT source_id FROM parsed_source WHERE version_id=?1", v1);
  for (const char* status : {"queued", "running", "paused", "failed", "verification_pending",
                             "succeeded", "needs_review"}) {
    test::add_processing_task(v(), doc, std::nullopt, std::nullopt, status);
  }
  auto r = cancel_processing_tasks(v(), doc);
  ASSERT_TRUE(r);
  // Seven tasks were added, one for each status. The first five can be cancelled; 'succeeded' and
  // 'needs_review' are finished states and stay.
  EXPECT_EQ(*r, 5);
  // Tasks that are already cancelled are not counted again, so a repeated call reports zero.
  EXPECT_EQ(*cancel_processing_tasks(v(), doc), 0);
  EXPECT_EQ(count("SELECT count(*) FROM processing_task WHERE status='succeeded'"), 1);
  const std::string by_source = test::add_processing_task(v(), doc, source, std::nullopt, "queued");
  // The earlier tasks are all cancelled or finished by now, so the single change can only be the
  // task just added with this source id.
  EXPECT_EQ(*cancel_processing_tasks(v(), source), 1);
  const std::string by_id =
      test::add_processing_task(v(), doc, std::nullopt, std::nullopt, "queued");
  EXPECT_EQ(*cancel_processing_tasks(v(), by_id), 1);
  EXPECT_EQ(text("SELECT status FROM processing_task WHERE id=?1", by_id), "cancelled");
}

TEST_F(LibraryRecordsTest, PausingQueuedTasksKeepsOtherStatusesAndTypes) {
  const std::string doc = bare_document("Paused");
  const auto task = [&](const std::string& type, const std::string& status) {
    const std::string id = test::add_processing_task(v(), doc, std::nullopt, std::nullopt, status);
    // The fixture has no parameter for the type, so it is set afterwards on the row.
    exec_sql(v(), "UPDATE processing_task SET task_type = ?2 WHERE id = ?1", id, type);
    return id;
  };
  for (const char* status : {"queued", "queued", "running", "failed", "paused"})
    task("ocr", status);
  const std::string clean = task("clean", "queued");
  struct Case {
    const char* type;
    std::int64_t changed;
  };
  // The cases run in this order on the same rows. The first "ocr" call pauses its two queued
  // tasks, which leaves the second nothing to change, and "clean" still finds its own task because
  // the type limits each call.
  for (const Case& c : {Case{"ocr", 2}, Case{"ocr", 0}, Case{"clean", 1}, Case{"other", 0}}) {
    auto r = pause_queued_processing_tasks(v(), c.type);
    ASSERT_TRUE(r) << c.type;
    EXPECT_EQ(*r, c.changed) << c.type;
  }
  // Four paused tasks: two from the first "ocr" call, one that was paused from the start, and the
  // "clean" one.
  EXPECT_EQ(count("SELECT count(*) FROM processing_task WHERE status='paused'"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM processing_task WHERE status='running'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM processing_task WHERE status='failed'"), 1);
  EXPECT_EQ(text("SELECT status FROM processing_task WHERE id=?1", clean), "paused");
}

TEST_F(LibraryRecordsTest, RemovingALinkedSourceFailsAndRollsBack) {
  auto reg = register_file("/in/linked.md", "# linked");
  // The lock is held to the end of the test, so the checks after the rollback go through `db`
  // rather than through helpers that would take the lock themselves.
  auto db = v().lock_db();
  auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
  // The trigger would refuse the deletion by itself. With it gone, the failure has to come from
  // the source still being linked to its document.
  ASSERT_TRUE(db->exec("DROP TRIGGER IF EXISTS source_no_delete"));
  auto r = remove_source_rows(db.conn(), reg.source_id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(vault::VaultError::Kind::Database));
  tx->rollback();
  // A location row that was removed before the failure is back after the rollback.
  EXPECT_EQ(*db->query_int64("SELECT count(*) FROM source_location"), 1);
  // Schema changes are transactional in SQLite, so the rollback also brings back the trigger that
  // was dropped.
  EXPECT_EQ(*db->query_int64("SELECT count(*) FROM sqlite_master WHERE name='source_no_delete'"),
            1);
}

// ---- warnings ----

TEST(VersionWarnings, LegacySentencesBecomeCodes) {
  struct Case {
    std::string stored, code;
  };
  // Sentences match exactly and case-sensitively: one extra full stop, or a lower-case
  // "acknowledged:", leaves the text as it is. The ACKNOWLEDGED: prefix survives the conversion. A
  // sheet name keeps its own colons, as in "Q1: Plan". Numbers move into the code in the order of
  // the sentence, so the length case ends in 10:200:5000:4000:12.
  const Case cases[] = {
      {"Skipped 2 hidden row(s) in sheet: Q1: Plan", "HIDDEN_ROWS_SKIPPED:2:Q1: Plan"},
      {"ACKNOWLEDGED:Skipped hidden sheet: Old", "ACKNOWLEDGED:HIDDEN_SHEET_SKIPPED:Old"},
      {"Markdown content truncated to maximum permitted size (2097152 bytes)", "SOURCE_TRUNCATED"},
      {"PDF_SCANNED_NO_TEXT", "PDF_SCANNED_NO_TEXT"},
      {"ACKNOWLEDGED:IMAGE_OCR_PENDING", "ACKNOWLEDGED:IMAGE_OCR_PENDING"},
      {"ACKNOWLEDGED:Image source flagged for OCR pipeline", "ACKNOWLEDGED:IMAGE_OCR_PENDING"},
      {"Image source flagged for OCR pipeline.", "Image source flagged for OCR pipeline."},
      {"acknowledged:Image source flagged for OCR pipeline",
       "acknowledged:Image source flagged for OCR pipeline"},
      {"length 10 outside [200, 5000] (source 4000 chars, table/code density 12%)",
       "LENGTH_OUT_OF_RANGE:10:200:5000:4000:12"},
      {"Extracted 3 unlinked media asset(s) from ppt/media/; in-body position unverified",
       "UNLINKED_MEDIA_EXTRACTED:3:ppt"},
      {"Extracted 4 unlinked image XObject asset(s); in-body layout unverified",
       "PDF_UNLINKED_IMAGES:4"},
      {"Skipped hidden sheet: ", "HIDDEN_SHEET_SKIPPED:"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_version_warning(c.stored), c.code) << c.stored;
  // Entries that are not strings are dropped without an error, so three entries give one warning.
  EXPECT_EQ(normalize_quality_warnings(json::parse(R"([1, "Skipped hidden sheet: A", null])")),
            std::vector<std::string>{"HIDDEN_SHEET_SKIPPED:A"});
}

TEST(VersionWarnings, TemplateTokens) {
  std::string_view rest = "a {x}b{y}";
  std::vector<std::pair<TemplateToken::Kind, std::string>> seen;
  // Each call takes one token off the front of `rest`, and the loop ends at the End token. The
  // kind is checked before the token is stored, so End itself is not among the results.
  for (;;) {
    auto t = next_template_token(rest);
    if (t.kind == TemplateToken::Kind::End) break;
    seen.emplace_back(t.kind, std::string(t.text));
  }
  using K = TemplateToken::Kind;
  // The braces belong to neither kind of token: "{x}" arrives as the slot "x". No empty literal
  // appears between the last slot and the end.
  EXPECT_EQ(seen, (std::vector<std::pair<K, std::string>>{
                      {K::Literal, "a "}, {K::Slot, "x"}, {K::Literal, "b"}, {K::Slot, "y"}}));
}

// ---- reading a version ----

TEST_F(LibraryRecordsTest, ReadingVersionsByNumberAndLatest) {
  auto [doc, v1] = create("Doc", "first");
  // The warnings mix an old sentence with a number. The expected list further down holds one code:
  // the sentence is converted and the number dropped.
  version(doc, "second", R"({"warnings":["Skipped hidden sheet: Q", 7]})",
          {{"b.png", "image/png", R"({"page":2})", {1}}, {"a.png", "image/png", "{}", {2}}});
  // Adds a second location for the same source, marked unreadable. The path list below must not
  // show it.
  exec_sql(v(),
           "INSERT INTO source_location(id, source_id, path, file_name, readable, is_primary) "
           "SELECT 'zz-unreadable', source_id, '/gone.md', 'gone.md', 0, 0 FROM "
           "local_document_source WHERE document_id=?1",
           doc);
  auto latest = read_version(v(), doc, std::nullopt);
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->markdown, "second");
  // The document part of the view carries the latest text as well, not that of the first version.
  EXPECT_EQ(latest->document.content, "second");
  ASSERT_EQ(latest->versions.size(), 2u);
  EXPECT_EQ(latest->warnings, std::vector<std::string>{"HIDDEN_SHEET_SKIPPED:Q"});
  ASSERT_EQ(latest->assets.size(), 2u);
  // The writer leaves the version's location NULL, and the view shows that as an empty array, so
  // its users need no case for null.
  EXPECT_EQ(*latest->source_location, json::array());
  EXPECT_EQ(latest->source_paths, std::vector<std::string>{"vault://ai_chat/Doc.md"});
  auto first = read_version(v(), doc, 1);
  ASSERT_TRUE(first);
  // Asking for a number gives that version's own text and warnings: version 1 has none, even
  // though version 2 does.
  EXPECT_EQ(first->markdown, "first");
  EXPECT_TRUE(first->warnings.empty());
  auto third = read_version(v(), doc, 3);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().is_operation("VERSION_NOT_FOUND"));
}

TEST_F(LibraryRecordsTest, ADocumentWithoutVersionsReadsAsUnavailable) {
  // Registering creates the document and its source but no version, the state of a file that is
  // waiting to be parsed.
  auto reg = register_file("/in/waiting.md", "# waiting");
  auto view = read_version(v(), reg.document_id, std::nullopt);
  ASSERT_TRUE(view) << view.error().message();
  // Without a requested number, a missing version is no error: the view comes back with empty text
  // and a warning that says why.
  EXPECT_EQ(
      view->warnings,
      std::vector<std::string>{"CONTENT_UNAVAILABLE:content unavailable: document not yet parsed"});
  EXPECT_TRUE(view->markdown.empty());
  EXPECT_EQ(*view->source_location, json::array());
  EXPECT_EQ(view->source_paths, std::vector<std::string>{"/in/waiting.md"});
  // With a number the caller wants one certain version, so its absence is an error.
  auto numbered = read_version(v(), reg.document_id, 1);
  ASSERT_FALSE(numbered);
  EXPECT_TRUE(numbered.error().is_operation("VERSION_NOT_FOUND"));
  auto unknown = read_version(v(), "no-such-document", std::nullopt);
  ASSERT_FALSE(unknown);
  // A document that does not exist is a database error, which keeps it apart from one that merely
  // has no version yet.
  EXPECT_TRUE(unknown.error().is(vault::VaultError::Kind::Database));
}

TEST_F(LibraryRecordsTest, StoredQualityAndLocationForms) {
  const std::string doc = bare_document("forms");
  struct Case {
    std::string quality;
    std::optional<std::string> location;
    std::optional<std::string> error;  // integrity text
    json expected_location;
    std::vector<std::string> warnings;
  };
  // A location that is not JSON but reads as a URI is wrapped as an origin with no locations;
  // valid JSON passes through unchanged; "wiki:/" is neither and fails. Quality must be valid
  // JSON, so "{" fails, but a wrong shape such as an array, or warnings given as a string, just
  // means no warnings.
  const Case cases[] = {
      {"{}",
       "wiki://article/42",
       {},
       json{{"locations", json::array()}, {"origin", "wiki://article/42"}},
       {}},
      {R"({"warnings":"x"})", R"({"page":3})", {}, json{{"page", 3}}, {}},
      {"[1]", "[]", {}, json::array(), {}},
      {"{}", "wiki:/", "invalid source location", {}, {}},
      {"{", std::nullopt, "invalid quality metadata", {}, {}},
  };
  // Each case adds a version to the same document and reads it by its number, so the rows of
  // earlier cases, broken ones included, do not disturb it.
  std::int64_t no = 0;
  for (const Case& c : cases) {
    raw_version(doc, ++no, c.quality, c.location);
    auto view = read_version(v(), doc, no);
    if (c.error) {
      ASSERT_FALSE(view);
      EXPECT_EQ(*view.error().integrity_text(), *c.error);
      // An error case has no view to inspect, so the checks below are passed over.
      continue;
    }
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(*view->source_location, c.expected_location);
    EXPECT_EQ(view->warnings, c.warnings);
  }
  // The version row itself is valid here, so the failure can only come from the asset added next.
  // One unreadable asset location fails the whole read.
  const std::string with_asset = raw_version(doc, ++no, "{}", std::nullopt);
  exec_sql(v(),
           "INSERT INTO asset(id, version_id, source_location, name, mime, size, content_hash, "
           "blob_hash) VALUES ('x', ?1, 'not json', 'n', 'image/png', 1, ?2, ?2)",
           with_asset, test::kHash64);
  auto bad_asset = read_version(v(), doc, no);
  ASSERT_FALSE(bad_asset);
  EXPECT_EQ(*bad_asset.error().integrity_text(), "invalid asset location");
}

// ---- record helpers ----

TEST_F(LibraryRecordsTest, RecordHelpers) {
  auto [doc, v1] = create("Doc", "line\r\none\r\n\r\n");
  {
    // The inner block releases the connection lock before raw_version takes it again.
    auto db = v().lock_db();
    EXPECT_EQ(*next_version_no(db.conn(), doc), 2);
    // A document without versions, even one that does not exist, starts at number 1.
    EXPECT_EQ(*next_version_no(db.conn(), "unknown"), 1);
  }
  raw_version(doc, 5, "{}", std::nullopt);
  // The next number is the highest plus one, not the count plus one: with versions 1 and 5 it is
  // 6, and the gap is not filled.
  EXPECT_EQ(*next_version_no(v().lock_db().conn(), doc), 6);
  EXPECT_EQ(*version_asset_bytes(v(), v1), 0u);
  const std::string with_assets = version(
      doc, "x", "{}", {{"z.png", "image/png", "{}", {1, 2, 3}}, {"a.png", "image/png", "{}", {4}}});
  // Three bytes in one asset and one in the other make four. A version without assets sums to
  // zero, as checked above, rather than failing.
  EXPECT_EQ(*version_asset_bytes(v(), with_assets), 4u);
  auto names = list_asset_names(v(), with_assets);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2u);
  // The names come ordered by asset id. Neither the file name nor the order of insertion decides.
  EXPECT_LT((*names)[0].id, (*names)[1].id);

  auto fp = version_fingerprint(v(), v1);
  ASSERT_TRUE(fp);
  // `stored` is the fingerprint column and `current` the wiki content hash of the same row. They
  // are checked against separate columns, so swapping the two fields would show.
  EXPECT_EQ(fp->stored, text("SELECT version_fingerprint FROM document_version WHERE id=?1", v1));
  EXPECT_EQ(fp->current, text("SELECT wiki_content_hash FROM document_version WHERE id=?1", v1));
  EXPECT_EQ(*version_wiki_content_hash(v(), v1), fp->current);
  EXPECT_FALSE(version_fingerprint(v(), "missing"));
  // The document has several versions by now, but none was written as cleaned by AI, so the answer
  // is a plain false and not an error.
  EXPECT_FALSE(*has_ai_cleaned_version(v(), doc));

  auto info = load_source_blob_info(v(), doc);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->media_type, "text/markdown");
  auto original = read_retained_original(v(), doc);
  ASSERT_TRUE(original && *original);
  // The retained original keeps its CRLF line ends and trailing blank lines. It has to be the
  // bytes as they came in, not normalized text.
  EXPECT_EQ(std::string((*original)->begin(), (*original)->end()), "line\r\none\r\n\r\n");
  // Clears the flag alone and leaves the blob file where it is. Both readers must go by the flag
  // and answer with no value, not with an error.
  exec_sql(v(), "UPDATE source SET original_retained = 0");
  EXPECT_FALSE(*load_source_blob_info(v(), doc));
  EXPECT_FALSE(*read_retained_original(v(), doc));

  // An unknown document matches no row, and that counts as success.
  EXPECT_TRUE(set_content_status(v(), "unknown", "failed"));
  ASSERT_TRUE(set_content_status(v(), doc, "pending_ocr"));
  EXPECT_EQ(text("SELECT content_status FROM local_document WHERE id=?1", doc), "pending_ocr");
  EXPECT_EQ(sync_document_missing_error().message(), "invalid operation: document does not exist");
}

// ---- sync list and remote sync state ----

TEST_F(LibraryRecordsTest, SyncedDocumentListAndRemoteState) {
  auto [a, a1] = create("Title", "alpha");
  auto [b, b1] = create("Other", "beta");
  const std::string session = test::add_account_session(v());
  const std::string hash = text("SELECT wiki_content_hash FROM document_version WHERE id=?1", a1);
  test::add_binding(v(), a, session, "t1", a1);
  // The synced title is stored with blanks around it. The pair must still count as synced, which
  // shows that titles are compared trimmed.
  exec_sql(v(), "UPDATE remote_wiki_binding SET wiki_content_hash=?1, synced_title=' Title '",
           hash);
  auto rows = list_documents_with_sync(v());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].document.id, a);
  EXPECT_EQ((*rows)[0].sync_state, "synced");
  // The other document has no binding at all, and that is what "unsynced" stands for.
  EXPECT_EQ((*rows)[1].sync_state, "unsynced");

  // The hash equals the synced one, so the changed title alone has to turn the state into
  // "remote_changed".
  RemoteArticleState state{"Remote title", hash, 3, "published", true};
  ASSERT_TRUE(update_wiki_binding_remote_state(v(), a, session, "t1", state));
  EXPECT_EQ((*list_documents_with_sync(v()))[0].sync_state, "remote_changed");
  EXPECT_EQ(count("SELECT remote_allow_rag FROM remote_wiki_binding"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM remote_wiki_binding WHERE remote_checked_at = updated_at"),
            1);
  // No state means that the remote article is gone. The row is marked missing and its remote title
  // cleared, but the binding stays active, so the list can show "remote_missing" instead of
  // "unsynced".
  ASSERT_TRUE(update_wiki_binding_remote_state(v(), a, session, "t1", std::nullopt));
  EXPECT_EQ(count("SELECT count(*) FROM remote_wiki_binding WHERE remote_status='missing' AND "
                  "remote_title IS NULL AND binding_status='active'"),
            1);
  EXPECT_EQ((*list_documents_with_sync(v()))[0].sync_state, "remote_missing");

  // Archiving under another tenant leaves the binding alone; archiving twice is no failure.
  ASSERT_TRUE(archive_wiki_binding(v(), a, session, "t2"));
  EXPECT_EQ(count("SELECT count(*) FROM remote_wiki_binding WHERE binding_status='active'"), 1);
  ASSERT_TRUE(archive_wiki_binding(v(), a, session, "t1"));
  ASSERT_TRUE(archive_wiki_binding(v(), a, session, "t1"));
  EXPECT_EQ(count("SELECT count(*) FROM remote_wiki_binding WHERE binding_status='archived'"), 1);
  // An archived binding no longer counts, so the document looks as if it had not been pushed.
  EXPECT_EQ((*list_documents_with_sync(v()))[0].sync_state, "unsynced");

  for (const char* status : {"synced", "queued", "failed", "modified"}) {
    test::add_push_task(v(), a, session, a1, status);
  }
  ASSERT_TRUE(mark_push_modified(v(), a));
  // Just the 'synced' push becomes outdated. Together with the one that was 'modified' from the
  // start that makes two, while the queued push is left to run.
  EXPECT_EQ(count("SELECT count(*) FROM push_task WHERE status='modified'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM push_task WHERE status='queued'"), 1);
}

TEST_F(LibraryRecordsTest, RenameCommitsTheTitleAndTheOutdatedPushTogether) {
  auto [a, a1] = create("Before", "alpha");
  const std::string session = test::add_account_session(v());
  // One finished and one waiting push: the rename has to mark the first as outdated and leave the
  // second alone.
  test::add_push_task(v(), a, session, a1, "synced");
  test::add_push_task(v(), a, session, a1, "queued");
  ASSERT_EQ((*list_documents(v()))[0].title, "Before");  // the list is cached now

  auto renamed = rename_document(v(), a, "After");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->id, a);
  EXPECT_EQ(renamed->title, "After");
  EXPECT_EQ(text("SELECT title FROM local_document WHERE id=?1", a), "After");
  EXPECT_EQ(count("SELECT count(*) FROM push_task WHERE status='modified'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM push_task WHERE status='queued'"), 1);
  EXPECT_EQ((*list_documents(v()))[0].title, "After");  // the cached list was dropped

  auto unknown = rename_document(v(), "no-such-document", "X");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is_operation("DOCUMENT_NOT_FOUND"));
}

TEST_F(LibraryRecordsTest, ARenameWhosePushOutdatingFailsChangesNothing) {
  auto [a, a1] = create("Before", "alpha");
  const std::string session = test::add_account_session(v());
  test::add_push_task(v(), a, session, a1, "synced");
  // The modification time is kept for comparison, because a half-done rename could restore the
  // title and still leave a new time behind.
  const std::string updated_at = text("SELECT updated_at FROM local_document WHERE id=?1", a);
  // The second statement of the rename fails after the title was already written.
  exec_sql(v(),
           "CREATE TRIGGER refuse_push_outdating BEFORE UPDATE OF status ON push_task BEGIN "
           "SELECT RAISE(ABORT, 'push table locked for the test'); END");
  auto renamed = rename_document(v(), a, "After");
  ASSERT_FALSE(renamed);
  // The trigger's abort arrives as a database error, not as a refused operation.
  EXPECT_TRUE(renamed.error().is(vault::VaultError::Kind::Database));
  EXPECT_EQ(text("SELECT title FROM local_document WHERE id=?1", a), "Before");
  EXPECT_EQ(text("SELECT updated_at FROM local_document WHERE id=?1", a), updated_at);
  EXPECT_EQ(count("SELECT count(*) FROM push_task WHERE status='synced'"), 1);
  // The list must still answer with the old title, so the failed rename left no new title in the
  // cache either.
  EXPECT_EQ((*list_documents(v()))[0].title, "Before");

  // With the trigger gone the same call succeeds, which shows that nothing but the trigger stopped
  // the first attempt.
  exec_sql(v(), "DROP TRIGGER refuse_push_outdating");
  ASSERT_TRUE(rename_document(v(), a, "After"));
  EXPECT_EQ(count("SELECT count(*) FROM push_task WHERE status='modified'"), 1);
}

TEST(SyncStates, DecisionTable) {
  // The fields set here are the state at the last sync: hash "H" and title "Plan". The cases below
  // compare the local and the remote side with that baseline.
  RemoteWikiBinding b;
  b.wiki_content_hash = "H";
  b.synced_title = "Plan";
  EXPECT_EQ(document_sync_status(std::nullopt, "H", "Plan"), "unsynced");
  EXPECT_EQ(document_sync_status(b, "H", " Plan "), "synced");
  // Titles are trimmed before they are compared, but case counts, so "plan" is a local change.
  EXPECT_EQ(document_sync_status(b, "H", "plan"), "local_changed");
  b.remote_title = "Else";
  EXPECT_EQ(document_sync_status(b, "X", "Plan"), "local_changed");  // never checked
  b.remote_checked_at = "now";
  b.remote_title = "Plan";
  b.remote_wiki_content_hash = "R";
  // The local side still equals the baseline H while the remote side is at R, so just the remote
  // moved.
  EXPECT_EQ(document_sync_status(b, "H", "Plan"), "remote_changed");
  EXPECT_EQ(document_sync_status(b, "R", "Plan"), "synced");  // both made the same change
  // The hash R agrees on both sides, but the local title is "New" and the remote one "Plan". One
  // differing part is enough for a conflict.
  EXPECT_EQ(document_sync_status(b, "R", "New"), "conflict");
  EXPECT_EQ(document_sync_status(b, "", "Plan"), "conflict");
  b.remote_status = "Missing";
  // The status is compared exactly. "Missing" with a capital letter is not recognized, and the
  // decision falls back to the hashes.
  EXPECT_EQ(document_sync_status(b, "H", "Plan"), "remote_changed");
  b.remote_status = "missing";
  EXPECT_EQ(document_sync_status(b, "H", "Plan"), "remote_missing");
  const auto columns = binding_column_list();
  // The count and both ends pin down the list, because rows are likely to be read by position. The
  // prefix is the table alias that a query has to use.
  ASSERT_EQ(columns.size(), 24u);
  EXPECT_EQ(columns.front(), "b.id");
  EXPECT_EQ(columns.back(), "b.updated_at");
}

// ---- work counts ----

TEST_F(LibraryRecordsTest, WorkCountsAddProcessingAndPushTasks) {
  // An empty vault gives zeros, not an error.
  auto empty = count_vault_work(v());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->documents, 0);
  EXPECT_EQ(empty->pending_tasks, 0);
  EXPECT_EQ(empty->failed_tasks, 0);
  EXPECT_EQ(count_pending_processing_tasks(v()).value(), 0u);

  auto [a, a1] = create("A", "alpha");
  auto [b, b1] = create("B", "beta");
  // One task for each status, so each status that is counted adds exactly one to its total.
  for (const char* status : {"queued", "running", "failed", "succeeded", "paused"}) {
    test::add_processing_task(v(), a, std::nullopt, a1, status);
  }
  // One queued or syncing creation per document and session.
  const std::string first = test::add_account_session(v());
  const std::string second = test::add_account_session(v());
  test::add_push_task(v(), b, first, b1, "queued");
  test::add_push_task(v(), b, second, b1, "syncing");
  for (const char* status : {"failed", "failed", "synced", "unpushed"}) {
    test::add_push_task(v(), b, first, b1, status);
  }
  auto counts = count_vault_work(v());
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->documents, 2);
  // The first 2 is the queued and the running processing task, the second the queued and the
  // syncing push. A paused task does not count as pending.
  EXPECT_EQ(counts->pending_tasks, 2 + 2);
  // One failed processing task plus two failed pushes. The synced and unpushed pushes appear in
  // neither total.
  EXPECT_EQ(counts->failed_tasks, 1 + 2);
  // This count leaves pushes out, so it stays at 2 where the vault-wide one says 4.
  EXPECT_EQ(count_pending_processing_tasks(v()).value(), 2u);
}

// ---- the collaboration session ----

TEST(CollaborationSessionNames, DesktopAndCommandLineNames) {
  struct Case {
    const char* snapshot;
    std::optional<std::string> sub_user_id;
    const char* sys_user_id;
    std::optional<std::string> display;  // the desktop's account name
    const char* user;                    // the command line's user label
    const char* tenant;                  // the command line's tenant label
  };
  // The display name is the first of sub-user, system user and tenant name that is not blank,
  // trimmed, then the trimmed system user id, then nothing. The user label keeps its blanks and
  // does not use the tenant name: the third case shows "Ten" for one and "sub-9" for the other. A
  // name that is not a string, like 7, counts as absent, and a snapshot that is not JSON leaves
  // the ids.
  const Case cases[] = {
      {R"({"subUser":{"name":" Sub "},"sysUser":{"name":"Sys"},"tenant":{"name":"Ten"}})",
       std::nullopt, "u-1", "Sub", " Sub ", "Ten"},
      {R"({"subUser":{"name":"  "},"sysUser":{"name":" Ada "}})", std::nullopt, "u-7", "Ada",
       " Ada ", "t-1"},
      {R"({"tenant":{"name":"Ten"}})", "sub-9", "u-2", "Ten", "sub-9", "Ten"},
      {R"({"subUser":{"name":7}})", std::nullopt, " u-3 ", "u-3", " u-3 ", "t-1"},
      {"not json", std::nullopt, "  ", std::nullopt, "  ", "t-1"},
  };
  for (const Case& c : cases) {
    CollaborationSession s;
    s.status = "active";
    s.permission_snapshot = c.snapshot;
    s.sub_user_id = c.sub_user_id;
    s.sys_user_id = c.sys_user_id;
    s.tenant_id = "t-1";
    EXPECT_EQ(account_display_name(s), c.display) << c.snapshot;
    EXPECT_EQ(session_user_label(s), c.user) << c.snapshot;
    EXPECT_EQ(session_tenant_label(s), c.tenant) << c.snapshot;
  }
  // A missing port equals the scheme's default, so https without a port matches :443, and the path
  // plays no part. The cases below differ in scheme or in port, and text that is not a URL matches
  // nothing.
  EXPECT_TRUE(same_origin("https://new.example/a", "https://new.example:443/b"));
  EXPECT_FALSE(same_origin("https://new.example", "http://new.example"));
  EXPECT_FALSE(same_origin("https://new.example:8443", "https://new.example"));
  EXPECT_FALSE(same_origin("https://new.example", "not a url"));
}

TEST_F(LibraryRecordsTest, AccountStatusExpiresAPassedSessionOnce) {
  // Before an account row exists the answer is a success without a value.
  EXPECT_FALSE(load_collaboration_account_status(v()).value().has_value());
  const std::string id = test::add_account_session(v());
  // The account row names the session in use. The session row alone would not be found.
  exec_sql(v(), "INSERT INTO collaboration_account(id, account_session_id) VALUES (1, ?1)", id);
  struct Case {
    const char* name;
    const char* status;
    const char* expires_at;
    std::optional<std::string> error_code;
    std::string expected_status;
    std::optional<std::string> expected_code;
  };
  // Only an active session with a readable time in the past expires. "soon" cannot be read as a
  // time, so that session stays active. A disconnected one keeps its status and its own error code
  // even though its time has passed.
  const std::vector<Case> cases = {
      {"active, in the future", "active", "2999-12-31T00:00:00Z", std::nullopt, "active",
       std::nullopt},
      {"active, passed", "active", "2000-01-01T00:00:00.000Z", std::nullopt, "expired",
       "CREDENTIAL_EXPIRED"},
      {"active, not a time", "active", "soon", std::nullopt, "active", std::nullopt},
      {"disconnected, passed", "disconnected", "2000-01-01T00:00:00Z", "NETWORK", "disconnected",
       "NETWORK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // There is one session, so the UPDATE needs no condition. It sets all three columns for each
    // case, so nothing carries over from the case before.
    exec_sql(v(), "UPDATE account_session SET status = ?1, expires_at = ?2, error_code = ?3",
             std::string(c.status), std::string(c.expires_at), c.error_code);
    auto r = load_collaboration_account_status(v());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->status, c.expected_status);
    EXPECT_EQ((*r)->error_code, c.expected_code);
    // Reads the row itself, because the expiry has to be stored and not just shown in the returned
    // status.
    EXPECT_EQ(text("SELECT status FROM account_session WHERE id=?1", id), c.expected_status);
  }
}

TEST_F(LibraryRecordsTest, CollaborationSessionReadAndTheServerChange) {
  EXPECT_FALSE(load_collaboration_session(v()).value().has_value());
  // With no session there is nothing to disconnect, and that is a plain false.
  EXPECT_FALSE(disconnect_session_of_other_server(v(), "https://any.example").value());
  const std::string id = test::add_account_session(v());
  exec_sql(v(), "INSERT INTO collaboration_account(id, account_session_id) VALUES (1, ?1)", id);
  auto read = load_collaboration_session(v());
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().message());
  EXPECT_EQ((*read)->status, "active");
  // The endpoint and the sub-user are unset in the fixture's session, and NULL must load as no
  // value rather than as an empty string.
  EXPECT_FALSE((*read)->endpoint.has_value());
  EXPECT_FALSE((*read)->sub_user_id.has_value());
  EXPECT_EQ((*read)->sys_user_id, "u");
  EXPECT_EQ((*read)->tenant_id, "t1");
  EXPECT_EQ((*read)->permission_snapshot, "{}");

  exec_sql(v(),
           "UPDATE account_session SET endpoint = 'https://old.example:8443/base', "
           "sub_user_id = 's'");
  EXPECT_EQ(load_collaboration_session(v()).value()->sub_user_id, "s");
  // The same server keeps the session; another one disconnects it, once.
  EXPECT_FALSE(disconnect_session_of_other_server(v(), "https://old.example:8443").value());
  // Neither the path "/base" in the stored endpoint nor its absence in the new address matters,
  // since the port and the host agree.
  EXPECT_EQ(load_collaboration_session(v()).value()->status, "active");
  // True means that this call changed the session. The repeated call below finds it already
  // disconnected and answers false.
  EXPECT_TRUE(disconnect_session_of_other_server(v(), "https://new.example").value());
  EXPECT_EQ(load_collaboration_session(v()).value()->status, "disconnected");
  EXPECT_FALSE(disconnect_session_of_other_server(v(), "https://new.example").value());
  // An expired session is left as it is.
  exec_sql(v(), "UPDATE account_session SET status = 'expired'");
  EXPECT_FALSE(disconnect_session_of_other_server(v(), "https://new.example").value());
  // Turning 'expired' into 'disconnected' would lose the reason why the session ended.
  EXPECT_EQ(load_collaboration_session(v()).value()->status, "expired");
}

// ---- covers ----

TEST_F(LibraryRecordsTest, Covers) {
  auto [doc, v1] = create("Doc", "x");
  // A document without a cover is a success without a value, in contrast to the missing file at
  // the end of this test.
  EXPECT_FALSE(*load_document_cover(v(), doc));
  EXPECT_FALSE(*document_cover_blob(v().lock_db().conn(), doc));
  const std::string blob_id = test::add_cover(v(), doc, "png bytes");
  auto cover = load_document_cover(v(), doc);
  ASSERT_TRUE(cover && *cover);
  EXPECT_EQ((*cover)->name, "cover.png");
  EXPECT_EQ(std::string((*cover)->bytes.begin(), (*cover)->bytes.end()), "png bytes");
  EXPECT_EQ(*document_cover_blob(v().lock_db().conn(), doc), blob_id);
  // The old blob is up for release only if there was one and the new cover uses another. Releasing
  // it when both are the same would take the file away from the new cover.
  EXPECT_EQ(superseded_cover_blob(blob_id, blob_id), std::nullopt);
  EXPECT_EQ(superseded_cover_blob(blob_id, "other"), blob_id);
  EXPECT_EQ(superseded_cover_blob(std::nullopt, "other"), std::nullopt);
  // Deletes the file behind the database's back. The row still names the blob, so loading must
  // report an error and not pretend that no cover was set.
  fs::remove(*blob::blob_file_path(blob::blob_store_dir(v().path()), blob_id));
  EXPECT_FALSE(load_document_cover(v(), doc));
}

TEST(CoverFiles, TheExtensionAndTheSignatureMustNameTheSameType) {
  lorvex::testing::TempDir dir;
  // The length is given explicitly because the signatures are bytes, not text. In the WebP one, a
  // plain C string would end at the first zero byte, after "RIFF" and the 0x10, and lose "WEBP".
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "png-body";
  const std::string gif = "GIF89a-gif-body";
  const std::string webp = std::string("RIFF\x10\0\0\0WEBP", 12) + "VP8 body";
  const std::string jpeg = "\xFF\xD8\xFF-jpeg";
  struct Case {
    const char* file;
    std::string bytes;
    std::optional<CoverFileError> error;
    const char* mime;
  };
  // The extension is matched in any case and "jpg" and "jpeg" mean the same, but the bytes must
  // agree with it: a GIF named .png is refused. A name without a usable extension is refused even
  // with valid bytes. At the limit, "edge.gif" has exactly kCoverMaxBytes and passes, while
  // "big.png" exceeds it by its signature and body.
  const Case cases[] = {
      {"Front.PNG", png, std::nullopt, "image/png"},
      {"a.webp", webp, std::nullopt, "image/webp"},
      {"b.jpeg", jpeg, std::nullopt, "image/jpeg"},
      {"c.JPG", jpeg, std::nullopt, "image/jpeg"},
      {"d.gif", gif, std::nullopt, "image/gif"},
      {"gif-named.png", gif, CoverFileError::not_a_cover, ""},  // the types differ
      {"image.bmp", "BM-bitmap", CoverFileError::not_a_cover, ""},
      {"noext", png, CoverFileError::not_a_cover, ""},
      {".png", png, CoverFileError::not_a_cover, ""},  // the only dot is the first character
      {"dot.", png, CoverFileError::not_a_cover, ""},
      {"short.jpg", "\xFF\xD8", CoverFileError::not_a_cover, ""},
      {"notes.png", "not an image", CoverFileError::not_a_cover, ""},
      {"big.png", png + std::string(kCoverMaxBytes, 'x'), CoverFileError::not_a_cover, ""},
      {"edge.gif", gif + std::string(kCoverMaxBytes - gif.size(), 'x'), std::nullopt,
       "image/gif"},  // exactly 5 MiB
  };
  for (const Case& c : cases) {
    dir.write(c.file, c.bytes);
    auto cover = read_cover_file(dir / c.file);
    if (c.error) {
      ASSERT_FALSE(cover) << c.file;
      EXPECT_EQ(cover.error(), *c.error) << c.file;
      continue;
    }
    ASSERT_TRUE(cover) << c.file;
    // The name is kept as it is on disk, so "Front.PNG" is not turned into lower case.
    EXPECT_EQ(cover->name, c.file);
    EXPECT_EQ(cover->mime, c.mime);
    EXPECT_EQ(std::string(cover->bytes.begin(), cover->bytes.end()), c.bytes);
  }
  // A directory and an empty path are not files at all. A path that could be a file but does not
  // exist is reported as unreadable, so a caller can give a different message.
  EXPECT_EQ(read_cover_file(dir.path()).error(), CoverFileError::not_a_file);
  EXPECT_EQ(read_cover_file("").error(), CoverFileError::not_a_file);
  EXPECT_EQ(read_cover_file(dir / "gone.png").error(), CoverFileError::unreadable);
}

TEST_F(LibraryRecordsTest, SettingReplacingAndClearingACoverReleaseTheOldBlob) {
  auto [doc, v1] = create("Doc", "x");
  auto [other, o1] = create("Other", "y");
  // Counts the blob files on disk, because a blob left behind would not show up in the cover
  // table.
  const auto blob_count = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(blob::blob_store_dir(v().path()))) {
      if (e.is_regular_file() && e.path().extension() == ".blob") ++n;
    }
    return n;
  };
  const auto cover_of = [](std::string name, std::string mime, std::string_view bytes) {
    return DocumentCover{std::move(name), std::move(mime),
                         std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  };
  // Creating the two documents may already have stored blobs, so the checks below are relative to
  // this number.
  const std::size_t before = blob_count();
  ASSERT_TRUE(set_document_cover(v(), doc, cover_of("front.png", "image/png", "png one")));
  // The same bytes for a second document are one blob.
  ASSERT_TRUE(set_document_cover(v(), other, cover_of("same.png", "image/png", "png one")));
  EXPECT_EQ(blob_count(), before + 1);
  auto loaded = load_document_cover(v(), doc);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->name, "front.png");
  // "png one" has seven bytes.
  EXPECT_EQ(count("SELECT size FROM document_cover WHERE document_id = '" + doc + "'"), 7);

  // Replacing keeps the blob the other document still names, then drops the old one.
  ASSERT_TRUE(set_document_cover(v(), doc, cover_of("w.webp", "image/webp", "webp two")));
  // Two blobs: the old bytes, still used by the other document, and the new ones.
  EXPECT_EQ(blob_count(), before + 2);
  ASSERT_TRUE(set_document_cover(v(), other, cover_of("w2.webp", "image/webp", "webp two")));
  // The other document now gives up the old bytes as well. Nobody names them any more, so their
  // blob goes, and both documents share the new one.
  EXPECT_EQ(blob_count(), before + 1);
  EXPECT_EQ(count("SELECT count(*) FROM document_cover"), 2);

  ASSERT_TRUE(clear_document_cover(v(), doc));
  EXPECT_FALSE(*load_document_cover(v(), doc));
  EXPECT_EQ(blob_count(), before + 1);  // still the other document's cover
  ASSERT_TRUE(clear_document_cover(v(), other));
  EXPECT_EQ(blob_count(), before);
  EXPECT_TRUE(clear_document_cover(v(), other));  // again, or for an unknown id, the same way
  EXPECT_TRUE(clear_document_cover(v(), "no-such-doc"));

  // An id that names no document is refused by the database and stores no row.
  EXPECT_FALSE(set_document_cover(v(), "no-such-doc", cover_of("x.png", "image/png", "x")));
  // Both covers were cleared above, so any row here would come from the refused call.
  EXPECT_EQ(count("SELECT count(*) FROM document_cover"), 0);
}

// ---- push chunks ----

TEST_F(LibraryRecordsTest, PushChunksReplaceAndLoad) {
  auto [doc, v1] = create("Doc", "x");
  const std::string fp(64, 'f');
  EXPECT_TRUE(load_index_chunks(v(), v1)->empty());
  // The chunks are given in descending ordinal on purpose. The manifest hash has to follow this
  // order, while loading has to return them ascending.
  std::vector<IndexChunk> chunks{{1, "second", json{{"page", 2}}},
                                 {0, std::string(600, 'z'), json::object()}};
  auto hash = replace_index_chunks(v(), v1, fp, chunks);
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash, text::chunk_manifest_hash(fp, chunks));
  auto loaded = load_index_chunks(v(), v1);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].ordinal, 0u);
  // A content of 600 characters must survive the way through the stored form and back unchanged.
  EXPECT_EQ((*loaded)[0].content, std::string(600, 'z'));
  // An empty object is a location too and must not come back as none.
  EXPECT_EQ((*loaded)[0].source_location, json::object());
  EXPECT_EQ((*loaded)[1].source_location, (json{{"page", 2}}));

  exec_sql(v(), "UPDATE index_chunk SET source_location='not json' WHERE ordinal=1");
  // The damaged location costs just the location; the chunk itself still loads.
  EXPECT_FALSE((*load_index_chunks(v(), v1))[1].source_location);

  // Both chunks claim ordinal 0, so the second insert is refused. By then the old rows are deleted
  // and one new row is written, which makes this a check of the rollback.
  std::vector<IndexChunk> duplicate{{0, "a", {}}, {0, "b", {}}};
  EXPECT_FALSE(replace_index_chunks(v(), v1, fp, duplicate));
  EXPECT_EQ(load_index_chunks(v(), v1)->size(), 2u);  // the old chunks stay

  auto empty = replace_index_chunks(v(), v1, fp, {});
  ASSERT_TRUE(empty);
  // An empty list has a hash as well, which still depends on the fingerprint passed in.
  EXPECT_EQ(*empty, text::chunk_manifest_hash(fp, {}));
  EXPECT_TRUE(load_index_chunks(v(), v1)->empty());
  EXPECT_EQ(*read_doc_kind(v(), doc), "document");
  EXPECT_FALSE(read_doc_kind(v(), "unknown"));
}

}  // namespace
}  // namespace lorvex::library
