// The finished schema of a new vault against the reference lists: every table with its columns
// in order, every named index and trigger, nothing else; and the constraints, cascades and
// guard triggers that keep the data sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "infra/vault/database.h"
#include "infra/vault/migrations.h"
#include "infra/vault/schema_triggers.h"
#include "testing/temp_dir.h"

namespace lorvex::vault {
namespace {

using Columns = std::vector<std::string>;

// The reference that three tests share: the table names, the column order and the targets of
// foreign keys are all checked against this one map. Column order counts because many inserts
// below, such as those into source_location and account_session, give values by position without a
// column list. A column added in the middle would shift those values, so a schema change has to be
// mirrored here at the same position.
const std::map<std::string, Columns>& expected_tables() {
  // Built on the first call and then kept for the whole run, so callers may hold references into
  // it, as the foreign key test does with its parent columns. The map orders tables by name, which
  // is also the order in which the loops visit them, whatever the order of writing here.
  static const std::map<std::string, Columns> kTables = {
      {"schema_migration", {"version", "checksum", "applied_at"}},
      {"vault_meta",
       {"vault_id", "format_version", "created_at", "updated_at", "wiki_hash_format"}},
      {"source",
       {"id", "source_hash", "media_type", "size", "blob_hash", "discovered_at",
        "original_retained"}},
      {"source_location",
       {"id", "source_id", "path", "file_name", "mtime", "readable", "is_primary"}},
      {"local_document",
       {"id", "title", "category", "content_status", "current_stable_version_id", "created_at",
        "updated_at", "category_id", "doc_kind", "last_error_code"}},
      {"local_document_source", {"id", "document_id", "source_id", "relation_kind", "created_at"}},
      {"document_version",
       {"id", "document_id", "version_no", "kind", "parent_version_id", "markdown", "outline",
        "structure", "version_fingerprint", "wiki_content_hash", "quality", "provider_name",
        "model_version", "data_boundary", "source_location", "created_at"}},
      {"index_chunk",
       {"id", "version_id", "version_fingerprint", "chunker_version", "ordinal", "content",
        "source_location", "created_at"}},
      {"asset",
       {"id", "version_id", "source_location", "name", "mime", "size", "content_hash",
        "blob_hash"}},
      {"parsed_source", {"source_id", "version_id"}},
      {"ignored_source", {"source_id", "ignored_at"}},
      {"document_category", {"id", "name", "name_digest", "created_at", "updated_at"}},
      {"document_cover", {"document_id", "name", "mime", "size", "blob_hash", "created_at"}},
      {"import_task",
       {"id", "root_paths", "recursive", "auto_classify", "status", "total_files",
        "succeeded_files", "failed_files", "skipped_files", "error_code", "error_details",
        "created_at", "updated_at", "in_flight"}},
      {"processing_task",
       {"id",
        "document_id",
        "source_id",
        "input_version_id",
        "result_version_id",
        "task_type",
        "provider_type",
        "provider_name",
        "model_version",
        "data_boundary",
        "confirmation_id",
        "confirmation_hash",
        "confirmation_at",
        "status",
        "remote_job_id",
        "attempts",
        "retry_after",
        "error_code",
        "created_at",
        "updated_at",
        "account_session_id",
        "request",
        "confirmation",
        "local_lease_until"}},
      {"account_session",
       {"id", "auth_mode", "sys_user_id", "sub_user_id", "tenant_id", "permission_snapshot",
        "expires_at", "status", "endpoint", "error_code"}},
      {"collaboration_account", {"id", "account_session_id"}},
      {"push_task",
       {"id",
        "document_id",
        "account_session_id",
        "target_category_id",
        "target_article_id",
        "version_id",
        "version_fingerprint",
        "wiki_content_hash",
        "chunker_version",
        "chunk_manifest_hash",
        "request",
        "operation",
        "logic_key",
        "request_hash",
        "idempotency_key",
        "status",
        "remote_save_status",
        "remote_index_status",
        "auto_attempts",
        "remote_task_id",
        "last_verified_at",
        "error_code",
        "created_by_sys_user_id",
        "confirmed_at",
        "created_at",
        "updated_at",
        "execution_status",
        "local_lease_until",
        "identity",
        "lease_token"}},
      {"remote_wiki_binding",
       {"id",
        "document_id",
        "account_session_id",
        "tenant_id",
        "target_category_id",
        "target_article_id",
        "stable_version_id",
        "version_fingerprint",
        "wiki_content_hash",
        "save_status",
        "index_status",
        "binding_status",
        "last_success_at",
        "last_verified_at",
        "last_error_code",
        "created_at",
        "updated_at",
        "synced_title",
        "remote_title",
        "remote_wiki_content_hash",
        "remote_edit_version",
        "remote_status",
        "remote_allow_rag",
        "remote_checked_at"}},
      {"remote_asset_mapping",
       {"id", "binding_id", "asset_id", "remote_attachment_id", "remote_content_hash", "status",
        "created_at", "updated_at"}},
      {"chat_session", {"id", "title", "scope", "remote_confirmation", "created_at", "updated_at"}},
      {"chat_message",
       {"id", "session_id", "ordinal", "role", "status", "content", "citations", "created_at",
        "usage", "skill_id"}},
      {"chat_attachment",
       {"id", "message_id", "ordinal", "mime", "size", "width", "height", "content_hash", "data",
        "thumb", "created_at"}},
      {"chat_tool_step",
       {"id", "message_id", "ordinal", "round", "tool", "status", "reason", "label", "item_count",
        "web_items", "created_at"}},
      {"chat_document_attachment",
       {"id", "message_id", "ordinal", "document_id", "title", "summary", "cover_data_url",
        "truncated", "context", "created_at", "pdf_hash", "pdf_pages"}},
      {"chat_file_attachment",
       {"id", "message_id", "ordinal", "file_name", "mime", "size", "content_hash", "data",
        "created_at", "text_content"}},
      {"chat_deck_outline", {"message_id", "outline", "created_at"}},
      {"chat_turn_checkpoint",
       {"id", "session_id", "user_message_id", "assistant_message_id", "task_id", "state",
        "checkpoint_json", "created_at", "updated_at"}},
      {"chat_edit_draft",
       {"session_id", "document_id", "base_version_id", "markdown", "edits", "edit_count",
        "revision", "created_at", "updated_at"}},
      {"chat_edit_focus", {"session_id", "document_id"}},
      {"chat_create_draft",
       {"id", "session_id", "title", "category", "markdown", "revision", "created_at",
        "updated_at"}},
      {"chat_delete_draft",
       {"session_id", "document_id", "reason", "created_at", "updated_at", "base_version_id"}},
      {"chat_session_summary", {"session_id", "summary", "covered_ordinal", "updated_at"}},
      {"chat_solution",
       {"id", "session_id", "message_id", "task_id", "number", "question", "options_json", "answer",
        "explanation", "source", "refs_json", "created_at", "updated_at"}},
      {"chat_qr_choice", {"message_id", "image", "code", "state", "text", "created_at"}},
      {"deck_template", {"id", "name", "data", "is_active", "created_at"}},
      {"agent_task",
       {"id",
        "session_id",
        "title",
        "goal",
        "status",
        "suspend_reason",
        "max_steps",
        "current_step",
        "plan_json",
        "ask_payload",
        "messages_json",
        "token_usage_prompt",
        "token_usage_completion",
        "final_answer",
        "error_code",
        "created_at",
        "updated_at",
        "finished_at",
        "user_message_id",
        "token_budget",
        "truncated",
        "result_message_id",
        "token_usage_cached",
        "token_usage_cache_base",
        "error_detail"}},
      {"agent_task_step",
       {"id", "task_id", "step_index", "thought", "tool_name", "tool_arguments", "tool_call_id",
        "status", "result_summary", "artifact_id", "created_at", "finished_at"}},
      {"agent_artifact",
       {"id", "task_id", "title", "kind", "content", "summary", "char_count", "created_at"}},
      {"agent_delivery_item",
       {"id", "task_id", "ordinal", "kind", "title", "instructions", "depends_on_json",
        "source_message_id", "state", "request_id", "assistant_message_id", "attachment_id",
        "attachment_kind", "error_code", "created_at", "updated_at"}},
      {"agent_deck_draft", {"task_id", "outline", "updated_at"}},
      {"crawler_plan",
       {"id", "session_id", "goal", "dataset_object_id", "dataset_name", "fields_json",
        "window_minutes", "created_at", "expires_at"}},
      {"crawler_job",
       {"id",
        "plan_id",
        "session_id",
        "status",
        "dataset_name",
        "goal",
        "window_minutes",
        "deadline_at",
        "started_at",
        "finished_at",
        "records_created",
        "records_updated",
        "records_skipped",
        "pages_fetched",
        "searches_used",
        "model_calls",
        "error_code",
        "error_detail",
        "dismissed_at",
        "created_at",
        "updated_at"}},
      {"crawler_item",
       {"id", "job_id", "url_key", "url", "title", "record_id", "status", "error_code",
        "created_at"}},
      {"crawler_seen",
       {"dataset_object_id", "url_key", "url", "record_id", "first_seen_at", "last_job_id"}},
      {"provider_config",
       {"id",
        "name",
        "provider_type",
        "endpoint",
        "model_name",
        "is_active",
        "created_at",
        "updated_at",
        "supports_vision",
        "thinking_effort",
        "thinking_protocol",
        "model_type",
        "dimensions",
        "image_aspect_ratio",
        "image_size",
        "image_provider",
        "image_workflow",
        "video_provider",
        "video_aspect_ratio",
        "video_resolution",
        "video_duration",
        "video_audio",
        "video_template"}},
      {"platform_requests", {"id", "kind", "batch_key", "state", "created_at", "updated_at"}},
      {"rag_chunk",
       {"id", "document_id", "version_id", "chunker_version", "ordinal", "start_byte", "end_byte",
        "content", "heading_path", "context", "terms", "tokenizer_version", "created_at"}},
      {"rag_chunk_embedding", {"chunk_id", "space_id", "dimensions", "vector", "created_at"}},
      {"rag_index_state",
       {"space_id", "source_kind", "model_id", "dimensions", "is_active", "created_at",
        "updated_at"}},
      {"rag_index_job",
       {"id", "document_id", "version_id", "status", "attempts", "error_code", "created_at",
        "updated_at"}},
      {"rag_table",
       {"id", "document_id", "version_id", "extractor_version", "ordinal", "start_byte", "end_byte",
        "heading_path", "name", "caption", "columns", "profile", "rows", "row_count",
        "summary_row_count", "created_at"}},
      {"rag_table_state",
       {"version_id", "document_id", "extractor_version", "table_count", "created_at"}},
  };
  return kTables;
}

// Only indexes with a name of their own belong here. Those SQLite makes for PRIMARY KEY and inline
// UNIQUE constraints are called sqlite_autoindex_..., and names_of filters them out. The order of
// the entries is free because both sides are sorted before the comparison, but a new entry also
// needs the expected count in the first test raised.
const std::vector<std::string> kIndexes = {
    "source_location_one_primary",
    "document_version_parent",
    "push_task_one_active_create",
    "remote_wiki_binding_active_target",
    "remote_asset_mapping_active",
    "source_location_path",
    "processing_task_one_pending_ocr",
    "local_document_category_idx",
    "rag_chunk_document",
    "rag_chunk_embedding_space",
    "rag_index_state_one_active",
    "chat_message_session",
    "chat_attachment_message",
    "asset_blob_hash",
    "source_blob_hash",
    "idx_import_task_created_at",
    "provider_config_one_active_per_type",
    "rag_table_version",
    "rag_table_document",
    "rag_table_state_document",
    "chat_tool_step_message",
    "chat_document_attachment_message",
    "chat_file_attachment_message",
    "document_cover_blob_hash",
    "asset_version",
    "remote_wiki_binding_document",
    "processing_task_document",
    "processing_task_status",
    "push_task_status",
    "rag_index_job_version",
    "remote_wiki_binding_active_document",
    "idx_agent_task_session",
    "idx_agent_task_status",
    "idx_agent_task_step_task",
    "idx_agent_artifact_task",
    "idx_chat_turn_checkpoint_session",
    "idx_chat_turn_checkpoint_state",
    "idx_agent_delivery_item_task",
    "idx_agent_delivery_item_state",
    "chat_edit_draft_document",
    "chat_create_draft_session",
    "chat_delete_draft_document",
    "agent_task_user_message",
    "agent_task_result_message",
    "local_document_source_source",
    "chat_solution_message_number",
    "chat_solution_task_number",
    "chat_solution_session",
    "idx_crawler_plan_session",
    "idx_crawler_job_session",
    "idx_crawler_job_status",
    "idx_crawler_item_job",
    "idx_crawler_seen_record",
    "idx_platform_requests_state",
    "idx_platform_requests_identity",
};

// The first four refuse changes to stored sources and document versions, as the "immutable ..."
// cases below show; the last one clears an error code when a document stops being failed. The list
// is compared twice: on a fresh vault, and again after two of the guards were dropped and
// re-created.
const std::vector<std::string> kTriggers = {
    "source_no_update",
    "source_no_delete",
    "document_version_no_update",
    "document_version_no_delete",
    "local_document_clear_failure_code",
};

// Lists the objects of one kind ("table", "index", "trigger" or "view") from SQLite's own
// catalogue. Callers compare the result with a complete list, so an unexpected object fails a test
// just as a missing one does.
std::vector<std::string> names_of(sqlite::Connection& c, const std::string& type) {
  // The NOT LIKE drops SQLite's internal objects, whose names are reserved and start with
  // "sqlite_". ORDER BY uses the default binary collation, which compares bytes just as std::sort
  // does on strings in sorted(), so the two lists line up without further work.
  auto st = c.prepare(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
  // EXPECT rather than ASSERT: the ASSERT macros return without a value, which does not compile in
  // a function that returns a vector. The explicit return two lines down therefore does the
  // stopping and keeps st from being used when prepare failed.
  EXPECT_TRUE(st.has_value());
  std::vector<std::string> out;
  if (!st) return out;
  EXPECT_TRUE(st->bind_all(type).has_value());
  while (st->step().value_or(false)) out.push_back(st->column_text(0));
  return out;
}

// Takes its argument by value and sorts that copy, so the constant reference lists can be passed
// in directly and keep their written order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Gives every test a newly created vault in a directory of its own, so tests may delete or break
// rows without affecting one another. The leading "::" matters: inside lorvex::vault a plain
// "testing" finds lorvex::testing, where TempDir lives, and not GoogleTest's namespace.
class FreshVault : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file does not exist yet, so opening it has to create the whole schema. No test here
    // issues a CREATE TABLE; they all work with what this call leaves behind.
    auto c = open_vault_connection(dir_ / "v.vault");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to run with
    // an unopened connection.
    ASSERT_TRUE(c.has_value()) << c.error().message();
    conn_ = std::move(*c);
  }
  // Runs `sql`; returns the error text, or "" on success.
  std::string run(const std::string& sql) {
    // The text may hold several statements separated by semicolons; kLibrary and some of the
    // constraint cases depend on that. Unless the text opens a transaction itself, each statement
    // commits on its own, so those before a failing one stay in effect.
    auto r = conn_.exec(sql);
    return r ? std::string() : r.error().to_string();
  }

  // Declared before conn_ on purpose. Members are destroyed in reverse order, so the connection
  // goes first and the database file is no longer in use when the directory object is destroyed.
  testing::TempDir dir_;
  sqlite::Connection conn_;
};

// Compares complete sorted lists, so the check works in both directions: an object missing from
// the vault and one that is absent from the lists both fail.
TEST_F(FreshVault, HoldsExactlyTheReferenceTablesIndexesAndTriggers) {
  std::vector<std::string> tables;
  for (const auto& [name, cols] : expected_tables()) tables.push_back(name);
  // The literal counts catch slips in the lists themselves. A table entered twice, for instance,
  // would vanish silently because a map keeps one entry for a key. Adding a table or an index thus
  // means changing two places, the list and its number.
  EXPECT_EQ(tables.size(), 53u);
  EXPECT_EQ(kIndexes.size(), 55u);
  EXPECT_EQ(names_of(conn_, "table"), sorted(tables));
  EXPECT_EQ(names_of(conn_, "index"), sorted(kIndexes));
  EXPECT_EQ(names_of(conn_, "trigger"), sorted(kTriggers));
  // The schema has no views, and there is no reference list for them; introducing one would need a
  // list like the others.
  EXPECT_TRUE(names_of(conn_, "view").empty());
}

// Checks names and positions but not types, defaults or constraints; the parameterised cases
// further down probe a selection of those by running statements.
TEST_F(FreshVault, ColumnsAreInTheReferenceOrder) {
  for (const auto& [table, cols] : expected_tables()) {
    auto st = conn_.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind_all(table).has_value());
    Columns actual;
    while (st->step().value_or(false)) actual.push_back(st->column_text(0));
    // Not fatal, so one run reports every table that differs instead of stopping at the first.
    EXPECT_EQ(actual, cols) << "table " << table;
  }
}

// Walks the foreign keys of each expected table and looks up their targets in expected_tables()
// instead of the database. That is enough because the two tests above tie this map to the real
// schema.
TEST_F(FreshVault, EveryReferenceResolvesToAnExistingTableAndColumn) {
  // Rebuilds rename tables; a reference left pointing at a temporary name would silently stop
  // enforcing anything.
  for (const auto& [table, cols] : expected_tables()) {
    // Both column names are SQL keywords and need the double quotes. A row describes one column of
    // a foreign key: "table" is the table referred to and "to" the column in it. A table without
    // foreign keys yields no rows and passes.
    auto st = conn_.prepare("SELECT \"table\", \"to\" FROM pragma_foreign_key_list(?1)");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind_all(table).has_value());
    while (st->step().value_or(false)) {
      const std::string parent = st->column_text(0);
      // Has to be fatal and come before the lookup, since at() throws for a key that is not in the
      // map. The message then names both ends of the broken reference.
      ASSERT_TRUE(expected_tables().contains(parent)) << table << " -> " << parent;
      const Columns& pc = expected_tables().at(parent);
      // Finding the table is not sufficient: a rebuilt parent may have kept its name and lost or
      // renamed the column that a child refers to.
      EXPECT_NE(std::find(pc.begin(), pc.end(), st->column_text(1)), pc.end())
          << table << " -> " << parent << "." << st->column_text(1);
    }
  }
}

// A small library: one category, one document with a source, a location and two versions.
constexpr const char* kLibrary = R"sql(
INSERT INTO document_category VALUES ('c1', 'Work', 'work', 't', 't');
INSERT INTO source(id, source_hash, media_type, size, blob_hash, discovered_at)
  VALUES ('s1', printf('%064d', 1), 'text/markdown', 3, printf('%064d', 1), 't');
INSERT INTO source_location VALUES ('l1', 's1', '/a/x.md', 'x.md', NULL, 1, 1);
INSERT INTO local_document(id, title, content_status, created_at, updated_at, category_id)
  VALUES ('d1', 'x', 'draft', 't', 't', 'c1');
INSERT INTO local_document_source VALUES ('r1', 'd1', 's1', 'primary', 't');
INSERT INTO document_version(id, document_id, version_no, kind, markdown, outline, structure,
  version_fingerprint, quality, created_at)
  VALUES ('v1', 'd1', 1, 'parsed', x'00616263', '[]', '{}', printf('%064d', 1), '{}', 't');
INSERT INTO document_version(id, document_id, version_no, kind, parent_version_id, markdown,
  outline, structure, version_fingerprint, quality, created_at)
  VALUES ('v2', 'd1', 2, 'human_reviewed', 'v1', x'00616263', '[]', '{}', printf('%064d', 2),
  '{}', 't');
INSERT INTO chat_session VALUES ('cs1', 'chat', NULL, NULL, 't', 't');
INSERT INTO chat_message(id, session_id, ordinal, role, content, created_at)
  VALUES ('m1', 'cs1', 0, 'user', 'hi', 't'), ('m2', 'cs1', 1, 'assistant', 'yo', 't');
INSERT INTO agent_task(id, session_id, title, goal, status, max_steps, plan_json, messages_json,
  created_at, updated_at, user_message_id)
  VALUES ('t1', 'cs1', 'T', 'G', 'running', 0, '[]', '[]', 't', 't', 'm1');
INSERT INTO account_session VALUES ('a1', 'jwt', 'u', NULL, 'ten', '{}', 't', 'active', NULL, NULL);
)sql";

// One statement text and its expected outcome, run on a vault that already holds the rows of
// kLibrary. Plain pointers suffice because every field points to a string literal, which lives as
// long as the program.
struct ConstraintCase {
  // Also becomes the last part of the GoogleTest name after other characters are replaced by "_",
  // so names must still differ from each other after that replacement.
  const char* name;
  // May hold a preparing statement before the one under test. In "released original cannot come
  // back" the first UPDATE is accepted, as the case before it shows, and the second one is
  // refused.
  const char* sql;
  const char* error;  // expected error text (a prefix is enough); nullptr when it must succeed
};

// FreshVault already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base and make the fixture ambiguous.
class FreshVaultConstraints : public FreshVault,
                              public ::testing::WithParamInterface<ConstraintCase> {};

// Runs once for each entry of kConstraintCases, each time on a new vault. Ids such as 'v3', 'l2'
// or 'p1' can therefore be reused from case to case without clashing.
TEST_P(FreshVaultConstraints, AcceptOrRefuse) {
  // The cases refer to rows from here, such as source 's1', document 'd1' and message 'm2'. Fatal,
  // because without those rows a case could fail with a foreign key error that has nothing to do
  // with the rule it is about.
  ASSERT_EQ(run(kLibrary), "");
  const ConstraintCase& c = GetParam();
  std::string err = run(c.sql);
  if (c.error == nullptr) {
    EXPECT_EQ(err, "") << c.name;
  } else {
    // Only the beginning is compared, since SQLite puts the name or expression of the constraint
    // after "CHECK constraint failed". That text has 23 characters, so the first 23 of the actual
    // error must equal it. If the statement was wrongly accepted, err is empty, substr returns an
    // empty string and the comparison fails as it should.
    EXPECT_EQ(err.substr(0, std::string(c.error).size()), c.error) << c.name << ": " << err;
  }
}

// A macro because it is pasted between adjacent string literals, which the compiler joins into one
// statement. It is an SQL expression, not a value: SQLite evaluates it to 63 zeros and a 9, a text
// of 64 characters. The final 9 keeps it distinct from the hashes ending in 1 and 2 that kLibrary
// stores, so a case does not trip over a duplicate hash by accident.
#define HASH64 "printf('%064d', 9)"

// Each refused case is built to break a single rule, so the error identifies that rule. The second
// primary location uses a new path, while the repeated path is marked non-primary. Limits are
// tested at their edge: 5 MiB is 5 * 1,048,576 = 5,242,880 bytes, which is accepted, and 5,242,881
// is refused. Partial uniqueness is shown in pairs: a paused and a queued OCR task for one source
// collide, a failed and a queued one do not. When adding a case, keep its other values valid.
const ConstraintCase kConstraintCases[] = {
    // Guard triggers on sources and versions.
    {"source media type is immutable", "UPDATE source SET media_type = 'x' WHERE id = 's1'",
     "immutable source"},
    {"source may release its original once", "UPDATE source SET original_retained = 0", nullptr},
    {"released original cannot come back",
     "UPDATE source SET original_retained = 0; UPDATE source SET original_retained = 1",
     "immutable source"},
    {"releasing must not change anything else", "UPDATE source SET original_retained = 0, size = 4",
     "immutable source"},
    {"source cannot be deleted", "DELETE FROM source", "immutable source"},
    {"version cannot be updated", "UPDATE document_version SET quality = '{\"a\":1}'",
     "immutable document version"},
    {"version cannot be deleted", "DELETE FROM document_version WHERE id = 'v2'",
     "immutable document version"},
    // Library constraints.
    {"second primary location", "INSERT INTO source_location VALUES ('l2','s1','/b','b',NULL,1,1)",
     "UNIQUE constraint failed: source_location.source_id"},
    {"same path twice", "INSERT INTO source_location VALUES ('l2','s1','/a/x.md','x',NULL,1,0)",
     "UNIQUE constraint failed: source_location.source_id, source_location.path"},
    {"version is its own parent",
     "INSERT INTO document_version(id, document_id, version_no, kind, parent_version_id, markdown,"
     " outline, structure, version_fingerprint, quality, created_at) VALUES ('v3','d1',3,'parsed',"
     "'v3',x'00','[]','{}'," HASH64 ",'{}','t')",
     "CHECK constraint failed"},
    {"duplicate version number",
     "INSERT INTO document_version(id, document_id, version_no, kind, markdown, outline, structure,"
     " version_fingerprint, quality, created_at) VALUES "
     "('v3','d1',2,'parsed',x'00','[]','{}'," HASH64 ",'{}','t')",
     "UNIQUE constraint failed: document_version.document_id, document_version.version_no"},
    {"version of a missing document",
     "INSERT INTO document_version(id, document_id, version_no, kind, markdown, outline, structure,"
     " version_fingerprint, quality, created_at) VALUES "
     "('v3','nope',1,'parsed',x'00','[]','{}'," HASH64 ",'{}','t')",
     "FOREIGN KEY constraint failed"},
    {"document with sources cannot be deleted", "DELETE FROM local_document WHERE id = 'd1'",
     "FOREIGN KEY constraint failed"},
    {"cover over 5 MiB",
     "INSERT INTO document_cover VALUES ('d1','c.png','image/png',5242881," HASH64 ",'t')",
     "CHECK constraint failed"},
    {"cover of 5 MiB",
     "INSERT INTO document_cover VALUES ('d1','c.png','image/png',5242880," HASH64 ",'t')",
     nullptr},
    {"cover of type bmp",
     "INSERT INTO document_cover VALUES ('d1','c.bmp','image/bmp',10," HASH64 ",'t')",
     "CHECK constraint failed"},
    {"category name digest is unique",
     "INSERT INTO document_category VALUES ('c2','WORK','work','t','t')",
     "UNIQUE constraint failed: document_category.name_digest"},
    // Collaboration and tasks.
    {"second collaboration account", "INSERT INTO collaboration_account VALUES (2, 'a1')",
     "CHECK constraint failed"},
    {"collaboration row replaced in place",
     "INSERT INTO collaboration_account VALUES (1, 'a1');"
     "INSERT OR REPLACE INTO collaboration_account VALUES (1, 'a1')",
     nullptr},
    {"referenced account session cannot go",
     "INSERT INTO collaboration_account VALUES (1, 'a1'); DELETE FROM account_session",
     "FOREIGN KEY constraint failed"},
    {"push attempts at most 3",
     "INSERT INTO push_task(id, document_id, account_session_id, target_category_id, version_id,"
     " version_fingerprint, wiki_content_hash, chunker_version, chunk_manifest_hash, request,"
     " operation, logic_key, request_hash, idempotency_key, status, remote_save_status,"
     " remote_index_status, auto_attempts, created_at, updated_at) VALUES ('p1','d1','a1','cat',"
     "'v1'," HASH64 "," HASH64 ",'lorvex-chunk-v1'," HASH64 ",'{}','create','k1'," HASH64
     ",'i1','queued','unbound','unknown',4,'t','t')",
     "CHECK constraint failed"},
    {"second pending OCR task of a source",
     "INSERT INTO processing_task(id, document_id, source_id, task_type, provider_type,"
     " provider_name, data_boundary, confirmation_id, confirmation_hash, confirmation_at, status,"
     " created_at, updated_at) VALUES"
     " ('o1','d1','s1','ocr','local','p','local','c','h','t','paused','t','t'),"
     " ('o2','d1','s1','ocr','local','p','local','c','h','t','queued','t','t')",
     "UNIQUE constraint failed: processing_task.source_id"},
    {"OCR again after the first failed",
     "INSERT INTO processing_task(id, document_id, source_id, task_type, provider_type,"
     " provider_name, data_boundary, confirmation_id, confirmation_hash, confirmation_at, status,"
     " created_at, updated_at) VALUES"
     " ('o1','d1','s1','ocr','local','p','local','c','h','t','failed','t','t'),"
     " ('o2','d1','s1','ocr','local','p','local','c','h','t','queued','t','t')",
     nullptr},
    // Chat and agent.
    {"duplicate message ordinal",
     "INSERT INTO chat_message(id, session_id, ordinal, role, content, created_at)"
     " VALUES ('m3','cs1',1,'user','x','t')",
     "UNIQUE constraint failed: chat_message.session_id, chat_message.ordinal"},
    {"message may be generating",
     "INSERT INTO chat_message(id, session_id, ordinal, role, status, content, created_at)"
     " VALUES ('m3','cs1',2,'assistant','generating','','t')",
     nullptr},
    {"webp image attachment",
     "INSERT INTO chat_attachment VALUES ('at','m1',0,'image/webp',1,1,1," HASH64 ",x'',x'','t')",
     "CHECK constraint failed"},
    {"solution without owner",
     "INSERT INTO chat_solution(id, session_id, number, question, answer, source, created_at,"
     " updated_at) VALUES ('q','cs1',1,'q','a','kb','t','t')",
     "CHECK constraint failed"},
    {"solution number 201",
     "INSERT INTO chat_solution(id, session_id, message_id, number, question, answer, source,"
     " created_at, updated_at) VALUES ('q','cs1','m2',201,'q','a','kb','t','t')",
     "CHECK constraint failed"},
    {"picked QR code with image 0",
     "INSERT INTO chat_qr_choice(message_id, image, code, state, created_at)"
     " VALUES ('m2',0,1,'picked','t')",
     "CHECK constraint failed"},
    {"agent task with negative step limit",
     "INSERT INTO agent_task(id, session_id, title, goal, status, max_steps, plan_json,"
     " messages_json, created_at, updated_at) VALUES ('t2','cs1','T','G','queued',-1,'[]','[]',"
     "'t','t')",
     "CHECK constraint failed"},
    {"crawl window of 61 minutes",
     "INSERT INTO crawler_plan VALUES ('cp','cs1','g','ds','n','[]',61,'t','t')",
     "CHECK constraint failed"},
    // Providers and relay requests.
    {"second active chat provider",
     "INSERT INTO provider_config(id, name, provider_type, model_name, is_active, created_at,"
     " updated_at) VALUES ('p1','a','local','m',1,'t','t'), ('p2','b','local','m',1,'t','t')",
     "UNIQUE constraint failed: provider_config.model_type, provider_config.is_active"},
    {"active chat and embedding providers coexist",
     "INSERT INTO provider_config(id, name, provider_type, model_name, is_active, created_at,"
     " updated_at, model_type) VALUES ('p1','a','local','m',1,'t','t','chat'),"
     " ('p2','b','openai_compatible','m',1,'t','t','embedding')",
     nullptr},
    {"platform relay provider",
     "INSERT INTO provider_config(id, name, provider_type, model_name, is_active, created_at,"
     " updated_at) VALUES ('p1','a','corvane_platform','m',0,'t','t')",
     nullptr},
    {"unknown provider type",
     "INSERT INTO provider_config(id, name, provider_type, model_name, is_active, created_at,"
     " updated_at) VALUES ('p1','a','ollama','m',0,'t','t')",
     "CHECK constraint failed"},
    {"same relay batch twice",
     "INSERT INTO platform_requests(id, kind, batch_key, state, created_at, updated_at)"
     " VALUES ('r1','chat','b','pending','t','t'), ('r2','chat','b','pending','t','t')",
     "UNIQUE constraint failed: platform_requests.kind, platform_requests.batch_key"},
    {"legacy chunk of the first chunker",
     "INSERT INTO rag_chunk VALUES ('k','d1','v1','lorvex-rag-v1',0,0,1,x'00',NULL,NULL,x'',"
     "'lorvex-term-v1','t')",
     "CHECK constraint failed"},
    {"legacy chunk of the current chunker",
     "INSERT INTO rag_chunk VALUES ('k','d1','v1','lorvex-rag-v6',0,0,1,x'00',NULL,NULL,x'',"
     "'lorvex-term-v1','t')",
     nullptr},
};

// GoogleTest accepts only letters, digits and underscores in a parameter's name and requires the
// names to be unique, so the lambda derives them from the case names. "cover over 5 MiB" becomes
// Schema/FreshVaultConstraints.AcceptOrRefuse/cover_over_5_MiB, which can be used in a test
// filter.
INSTANTIATE_TEST_SUITE_P(Schema, FreshVaultConstraints, ::testing::ValuesIn(kConstraintCases),
                         [](const auto& info) {
                           // A copy, because the characters are overwritten in place and the
                           // original is a string literal.
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             // The cast is needed because std::isalnum is undefined for negative
                             // values other than EOF, and plain char may be signed.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// Takes the library's one document through failed, failed with another code, and draft. The error
// code has to survive the first two writes and be gone after the third, so the clearing depends on
// the status that the row ends up with.
TEST_F(FreshVault, LeavingFailedClearsTheFailureCode) {
  ASSERT_EQ(run(kLibrary), "");
  // The updates have no WHERE clause because kLibrary holds a single document; the queries that
  // read the code back rely on the same fact.
  ASSERT_EQ(run("UPDATE local_document SET content_status = 'failed', last_error_code = "
                "'PARSER_EMPTY'"),
            "");
  EXPECT_EQ(conn_.query_text("SELECT last_error_code FROM local_document").value(), "PARSER_EMPTY");
  // The status is written again but stays 'failed'. A trigger that fired on every write to the
  // status would wipe the new code here.
  ASSERT_EQ(run("UPDATE local_document SET content_status = 'failed', last_error_code = "
                "'PARSER_CORRUPT'"),
            "");
  EXPECT_EQ(conn_.query_text("SELECT last_error_code FROM local_document").value(),
            "PARSER_CORRUPT");
  // Even a writer that sets a code while leaving 'failed' ends with none.
  ASSERT_EQ(run("UPDATE local_document SET content_status = 'draft', last_error_code = 'X'"), "");
  // The optional form of the query tells SQL NULL apart from a text, so an empty string left in
  // the column would not pass.
  EXPECT_EQ(conn_.query_optional_text("SELECT last_error_code FROM local_document").value(),
            std::nullopt);
}

// Hangs rows on the session by different routes and then deletes only the session. Some tables
// carry the session id themselves; chat_attachment and chat_tool_step are reached through their
// message and agent_delivery_item through its task, so the deletion has to travel over more than
// one level. SQLite leaves foreign keys unenforced unless they are switched on for the connection,
// so the test also depends on open_vault_connection having done that.
TEST_F(FreshVault, DeletingAChatSessionRemovesItsWholeConversation) {
  ASSERT_EQ(run(kLibrary), "");
  // Builds on kLibrary, which already supplies session 'cs1', messages 'm1' and 'm2' and task
  // 't1'. Parents come before their children here, for example the crawler plan before the job
  // that names it.
  ASSERT_EQ(run(R"sql(
    INSERT INTO chat_attachment VALUES ('at','m1',0,'image/png',1,1,1,printf('%064d',1),x'',x'','t');
    INSERT INTO chat_tool_step(id, message_id, ordinal, round, tool, status, created_at)
      VALUES ('ts','m2',0,0,'search','ok','t');
    INSERT INTO chat_turn_checkpoint VALUES ('ck','cs1','m1','m2','t1','running','{}','t','t');
    INSERT INTO agent_delivery_item(id, task_id, ordinal, kind, title, instructions,
      depends_on_json, state, request_id, created_at, updated_at)
      VALUES ('di','t1',0,'pdf','x','y','[]','pending','ck','t','t');
    INSERT INTO chat_edit_draft VALUES ('cs1','d1','v2','md','[]',0,1,'t','t');
    INSERT INTO chat_solution(id, session_id, task_id, number, question, answer, source,
      created_at, updated_at) VALUES ('q','cs1','t1',1,'q','a','kb','t','t');
    INSERT INTO crawler_plan VALUES ('cp','cs1','g','ds','n','[]',5,'t','t');
    INSERT INTO crawler_job(id, plan_id, session_id, status, dataset_name, goal, window_minutes,
      deadline_at, created_at, updated_at) VALUES ('cj','cp','cs1','queued','n','g',5,'t','t','t');
    INSERT INTO crawler_seen VALUES ('ds','k','u','rec','t','cj');
  )sql"),
            "");
  // The only deletion in this test; whatever else disappears does so through the foreign keys. The
  // draft points at version 'v2' as well, and must not hold up the deletion.
  ASSERT_EQ(run("DELETE FROM chat_session"), "");
  // Each of these tables held at least one row before the deletion, from kLibrary or from the
  // statements above, so a count of zero proves removal. A new table that belongs to a
  // conversation needs both a row above and an entry here.
  for (const char* table :
       {"chat_message", "chat_attachment", "chat_tool_step", "chat_turn_checkpoint", "agent_task",
        "agent_delivery_item", "chat_edit_draft", "chat_solution", "crawler_plan", "crawler_job"}) {
    // A table name cannot be a bound parameter, so it is joined into the text; the names are the
    // literals of the loop.
    EXPECT_EQ(conn_.query_int64(std::string("SELECT count(*) FROM ") + table).value(), 0) << table;
  }
  // The documents and the pages a dataset already holds outlive the conversation.
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM local_document").value(), 1);
  // The value was 'cj', the job that went with the session. The reference is set to NULL instead
  // of taking the row along, so the record of pages already seen stays usable for later jobs.
  EXPECT_EQ(conn_.query_optional_text("SELECT last_job_id FROM crawler_seen").value(),
            std::nullopt);
}

// The task belongs to the session and merely points at the message that started it. Deleting 'm1'
// must therefore clear the pointer of task 't1' and neither remove the task nor be refused.
TEST_F(FreshVault, DeletingTheStartingMessageKeepsTheTask) {
  ASSERT_EQ(run(kLibrary), "");
  // Only 'm1' is removed; the session stays, since deleting it would take the task away as well.
  ASSERT_EQ(run("DELETE FROM chat_message WHERE id = 'm1'"), "");
  EXPECT_EQ(conn_.query_optional_text("SELECT user_message_id FROM agent_task").value(),
            std::nullopt);
}

// A category is only a label on a document: removing 'c1' sets category_id of 'd1' to NULL.
// Sources behave differently, and the case "document with sources cannot be deleted" shows a
// reference that blocks the deletion instead.
TEST_F(FreshVault, DeletingACategoryUncategorisesItsDocuments) {
  ASSERT_EQ(run(kLibrary), "");
  // Document 'd1' still refers to the category at this moment, so a plain foreign key without an
  // action would refuse the statement.
  ASSERT_EQ(run("DELETE FROM document_category"), "");
  EXPECT_EQ(conn_.query_optional_text("SELECT category_id FROM local_document").value(),
            std::nullopt);
}

// Shows the one sequence by which guarded rows can be removed. Dropping and creating triggers is
// transactional in SQLite, so the guards are absent only inside the transaction: a rollback would
// bring them back together with the rows. The order of the deletions follows the references: links
// and locations go before the source they point to, and version 'v2' is removed while its parent
// 'v1' stays.
TEST_F(FreshVault, GuardTriggersCanBeDroppedAndRecreatedInOneTransaction) {
  ASSERT_EQ(run(kLibrary), "");
  // Removing a document's rows: drop the guards, delete, restore the guards, commit.
  std::string sql =
      "BEGIN IMMEDIATE; DROP TRIGGER source_no_delete;"
      " DROP TRIGGER document_version_no_delete;"
      " DELETE FROM local_document_source; DELETE FROM source_location;"
      " DELETE FROM source; UPDATE local_document SET current_stable_version_id = NULL;"
      " DELETE FROM document_version WHERE id = 'v2';";
  // The production text of the trigger is appended, not a copy of it, so the test covers what the
  // schema really uses. Each of these texts must end with its own semicolon, because the next
  // statement follows without a separator.
  sql += kSourceNoDeleteTrigger;
  sql += kDocumentVersionNoDeleteTrigger;
  // Comes after both guards have been re-created. Committing earlier would leave the vault open to
  // deletions of sources and versions for other writers, or permanently if the program stopped in
  // between.
  sql += "COMMIT;";
  // A single call, so the transaction begins and ends within the same text; an empty result means
  // that every step up to the COMMIT succeeded.
  ASSERT_EQ(run(sql), "");
  // Kept apart from the trigger check: it proves that the deletion really took place while the
  // guard was down.
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM source").value(), 0);
  // Compares names only. The statements that follow check that the guards still refuse what they
  // should.
  EXPECT_EQ(names_of(conn_, "trigger"), sorted(kTriggers));
  // Needs a surviving row: 'v1' was left in place above for this. The guard fires for each
  // affected row, so on an empty table the DELETE would succeed and prove nothing.
  EXPECT_EQ(run("DELETE FROM document_version"), "immutable document version");
  // The re-created statements are no-ops while the guards exist.
  for (const char* t : {kSourceNoUpdateTrigger, kSourceNoDeleteTrigger,
                        kDocumentVersionNoUpdateTrigger, kDocumentVersionNoDeleteTrigger}) {
    // Running the texts a second time must not fail, which lets the same constants serve for
    // creating the schema and for restoring a guard. All four are tried, including the two update
    // guards that were not dropped here.
    EXPECT_EQ(run(t), "");
  }
  // The source table is empty by now, and an UPDATE that touches no row does not fire a row
  // trigger. This row gives the two updates below something to act on.
  ASSERT_EQ(run("INSERT INTO source(id, source_hash, media_type, size, blob_hash, discovered_at)"
                " VALUES ('s9', printf('%064d', 9), 'text/plain', 1, 'b', 't')"),
            "");
  // Confirms that repeating the CREATE statement left the update guard working.
  EXPECT_EQ(run("UPDATE source SET size = 2"), "immutable source");
  // The one permitted change to a source, giving up its original, still passes, so the guard kept
  // its exception as well as its refusal.
  EXPECT_EQ(run("UPDATE source SET original_retained = 0"), "");
}

}  // namespace
}  // namespace lorvex::vault
