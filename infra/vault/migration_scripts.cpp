// The vault schema's migration scripts, versions 1 to 56, as static text.
//
// A released script never changes: its checksum is recorded in every vault it was applied to,
// and a changed script is refused there. A schema change is always a new script at the end.
// Column order is part of the schema (rebuilds copy rows column by column), so added columns go
// last and rebuilt tables keep the order of the table they replace.
#include "infra/vault/migrations.h"

namespace lorvex::vault {

namespace {

// Tables here name parents that are created further down, such as local_document pointing at
// document_version; SQLite resolves a reference when rows are written, not at CREATE TABLE. That
// pair is also circular, so a document goes in with a NULL current_stable_version_id, then its
// version, then the pointer is set. RESTRICT keeps documents, sources and versions from vanishing
// under rows that need them, while CASCADE lets derived rows (chunks, vectors, index jobs, chat
// children) go with their parent. The partial unique indexes hold the "at most one" rules: a
// source may have many locations, but a second one with is_primary = 1 is refused.
constexpr std::string_view kV1 = R"sql(-- Baseline schema.
-- Vault contents are stored as plaintext: users protect a vault with disk or operating-system
-- encryption. Large payloads (source files, asset bytes) live in the content-addressed blob
-- store beside this file under their BLAKE3 names; rows keep only those names.
CREATE TABLE schema_migration (
  version INTEGER PRIMARY KEY,
  checksum TEXT NOT NULL,
  applied_at TEXT NOT NULL
);

CREATE TABLE vault_meta (
  vault_id TEXT PRIMARY KEY,
  format_version INTEGER NOT NULL CHECK (format_version > 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  wiki_hash_format INTEGER NOT NULL DEFAULT 1 CHECK (wiki_hash_format IN (1, 2))
);

-- One row per distinct file content; never changed or deleted (see the triggers below).
CREATE TABLE source (
  id TEXT PRIMARY KEY,
  source_hash TEXT NOT NULL UNIQUE CHECK (length(source_hash) = 64),
  media_type TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size >= 0),
  blob_hash TEXT NOT NULL,
  discovered_at TEXT NOT NULL
);

CREATE TABLE source_location (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES source(id) ON DELETE RESTRICT,
  path TEXT NOT NULL,
  file_name TEXT NOT NULL,
  mtime TEXT,
  readable INTEGER NOT NULL CHECK (readable IN (0, 1)),
  is_primary INTEGER NOT NULL CHECK (is_primary IN (0, 1)),
  UNIQUE (source_id, path)
);

CREATE TABLE local_document (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  category TEXT,
  content_status TEXT NOT NULL CHECK (content_status IN
    ('discovered', 'pending_ocr', 'parsed', 'draft', 'cleaning', 'clean', 'reviewed', 'failed')),
  current_stable_version_id TEXT REFERENCES document_version(id) ON DELETE RESTRICT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  category_id TEXT REFERENCES document_category(id) ON DELETE SET NULL
);

CREATE TABLE local_document_source (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE RESTRICT,
  source_id TEXT NOT NULL REFERENCES source(id) ON DELETE RESTRICT,
  relation_kind TEXT NOT NULL CHECK (relation_kind IN ('primary', 'supplemental')),
  created_at TEXT NOT NULL,
  UNIQUE (document_id, source_id, relation_kind)
);

-- Immutable versions of a document (see the triggers below).
CREATE TABLE document_version (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE RESTRICT,
  version_no INTEGER NOT NULL CHECK (version_no > 0),
  kind TEXT NOT NULL CHECK (kind IN ('parsed', 'ai_cleaned', 'human_reviewed')),
  parent_version_id TEXT REFERENCES document_version(id) ON DELETE RESTRICT,
  markdown BLOB NOT NULL,
  outline TEXT NOT NULL,
  structure TEXT NOT NULL,
  version_fingerprint TEXT NOT NULL CHECK (length(version_fingerprint) = 64),
  wiki_content_hash TEXT CHECK (wiki_content_hash IS NULL OR length(wiki_content_hash) = 64),
  quality TEXT NOT NULL,
  provider_name TEXT,
  model_version TEXT,
  data_boundary TEXT,
  source_location TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (document_id, version_no),
  CHECK (parent_version_id IS NULL OR parent_version_id <> id)
);

CREATE TABLE index_chunk (
  id TEXT PRIMARY KEY,
  version_id TEXT NOT NULL REFERENCES document_version(id) ON DELETE RESTRICT,
  version_fingerprint TEXT NOT NULL CHECK (length(version_fingerprint) = 64),
  chunker_version TEXT NOT NULL CHECK (chunker_version = 'lorvex-chunk-v1'),
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  content BLOB NOT NULL,
  source_location TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (version_id, chunker_version, ordinal)
);

CREATE TABLE asset (
  id TEXT PRIMARY KEY,
  version_id TEXT NOT NULL REFERENCES document_version(id) ON DELETE RESTRICT,
  source_location TEXT NOT NULL,
  name TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size >= 0),
  content_hash TEXT NOT NULL CHECK (length(content_hash) = 64),
  blob_hash TEXT NOT NULL
);

-- Platform credentials are not stored here; they live in the system credential store.
CREATE TABLE account_session (
  id TEXT PRIMARY KEY,
  auth_mode TEXT NOT NULL CHECK (auth_mode IN ('hmac', 'jwt')),
  sys_user_id TEXT NOT NULL,
  sub_user_id TEXT,
  tenant_id TEXT NOT NULL,
  permission_snapshot TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('active', 'expired', 'disconnected')),
  endpoint TEXT,
  error_code TEXT
);

CREATE TABLE processing_task (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE RESTRICT,
  source_id TEXT REFERENCES source(id) ON DELETE RESTRICT,
  input_version_id TEXT REFERENCES document_version(id) ON DELETE RESTRICT,
  result_version_id TEXT REFERENCES document_version(id) ON DELETE RESTRICT,
  task_type TEXT NOT NULL CHECK (task_type IN ('ocr', 'clean')),
  provider_type TEXT NOT NULL,
  provider_name TEXT NOT NULL,
  model_version TEXT,
  data_boundary TEXT NOT NULL,
  confirmation_id TEXT NOT NULL,
  confirmation_hash TEXT NOT NULL,
  confirmation_at TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'paused', 'verification_pending',
    'succeeded', 'cancelled', 'failed', 'needs_review')),
  remote_job_id TEXT,
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  retry_after TEXT,
  error_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  account_session_id TEXT REFERENCES account_session(id) ON DELETE RESTRICT,
  request TEXT,
  confirmation TEXT,
  local_lease_until INTEGER
);

CREATE TABLE push_task (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE RESTRICT,
  account_session_id TEXT NOT NULL REFERENCES account_session(id) ON DELETE RESTRICT,
  target_category_id TEXT NOT NULL,
  target_article_id TEXT,
  version_id TEXT NOT NULL REFERENCES document_version(id) ON DELETE RESTRICT,
  version_fingerprint TEXT NOT NULL CHECK (length(version_fingerprint) = 64),
  wiki_content_hash TEXT NOT NULL CHECK (length(wiki_content_hash) = 64),
  chunker_version TEXT NOT NULL CHECK (chunker_version = 'lorvex-chunk-v1'),
  chunk_manifest_hash TEXT NOT NULL CHECK (length(chunk_manifest_hash) = 64),
  request TEXT NOT NULL,
  operation TEXT NOT NULL CHECK (operation IN ('create', 'update', 'skip', 'cancel')),
  logic_key TEXT NOT NULL UNIQUE,
  request_hash TEXT NOT NULL CHECK (length(request_hash) = 64),
  idempotency_key TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL CHECK (status IN
    ('unpushed', 'queued', 'syncing', 'synced', 'modified', 'failed')),
  remote_save_status TEXT NOT NULL CHECK (remote_save_status IN
    ('unbound', 'saving', 'saved', 'failed')),
  remote_index_status TEXT NOT NULL CHECK (remote_index_status IN
    ('unknown', 'indexing', 'ready', 'failed', 'archived')),
  auto_attempts INTEGER NOT NULL DEFAULT 0 CHECK (auto_attempts BETWEEN 0 AND 3),
  remote_task_id TEXT,
  last_verified_at TEXT,
  error_code TEXT,
  created_by_sys_user_id TEXT,
  confirmed_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  execution_status TEXT NOT NULL DEFAULT 'queued' CHECK (execution_status IN ('queued',
    'running', 'paused', 'verification_pending', 'succeeded', 'cancelled', 'failed',
    'needs_review')),
  local_lease_until INTEGER,
  identity TEXT,
  lease_token TEXT
);

CREATE TABLE remote_wiki_binding (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE RESTRICT,
  account_session_id TEXT NOT NULL REFERENCES account_session(id) ON DELETE RESTRICT,
  tenant_id TEXT NOT NULL,
  target_category_id TEXT NOT NULL,
  target_article_id TEXT NOT NULL,
  stable_version_id TEXT NOT NULL REFERENCES document_version(id) ON DELETE RESTRICT,
  version_fingerprint TEXT NOT NULL CHECK (length(version_fingerprint) = 64),
  wiki_content_hash TEXT NOT NULL CHECK (length(wiki_content_hash) = 64),
  save_status TEXT NOT NULL CHECK (save_status IN ('unbound', 'saving', 'saved', 'failed')),
  index_status TEXT NOT NULL CHECK (index_status IN
    ('unknown', 'indexing', 'ready', 'failed', 'archived')),
  binding_status TEXT NOT NULL CHECK (binding_status IN ('active', 'archived')),
  last_success_at TEXT NOT NULL,
  last_verified_at TEXT,
  last_error_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE remote_asset_mapping (
  id TEXT PRIMARY KEY,
  binding_id TEXT NOT NULL REFERENCES remote_wiki_binding(id) ON DELETE RESTRICT,
  asset_id TEXT NOT NULL REFERENCES asset(id) ON DELETE RESTRICT,
  remote_attachment_id TEXT NOT NULL,
  remote_content_hash TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('active', 'archived', 'failed')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE parsed_source (
  source_id TEXT PRIMARY KEY REFERENCES source(id) ON DELETE RESTRICT,
  version_id TEXT NOT NULL UNIQUE REFERENCES document_version(id) ON DELETE RESTRICT
);

CREATE TABLE ignored_source (
  source_id TEXT PRIMARY KEY REFERENCES source(id) ON DELETE RESTRICT,
  ignored_at TEXT NOT NULL
);

-- At most one connected account: the only allowed id is 1.
CREATE TABLE collaboration_account (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  account_session_id TEXT NOT NULL REFERENCES account_session(id) ON DELETE RESTRICT
);

CREATE TABLE document_category (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  name_digest TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE rag_chunk (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE CASCADE,
  version_id TEXT NOT NULL REFERENCES document_version(id) ON DELETE CASCADE,
  chunker_version TEXT NOT NULL CHECK (chunker_version = 'lorvex-rag-v1'),
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  start_byte INTEGER NOT NULL CHECK (start_byte >= 0),
  end_byte INTEGER NOT NULL CHECK (end_byte > start_byte),
  content BLOB NOT NULL,
  heading_path TEXT,
  terms BLOB NOT NULL,
  tokenizer_version TEXT NOT NULL CHECK (tokenizer_version = 'lorvex-term-v1'),
  created_at TEXT NOT NULL,
  UNIQUE (version_id, chunker_version, ordinal)
);

CREATE TABLE rag_chunk_embedding (
  chunk_id TEXT NOT NULL REFERENCES rag_chunk(id) ON DELETE CASCADE,
  space_id TEXT NOT NULL,
  dimensions INTEGER NOT NULL CHECK (dimensions > 0),
  vector BLOB NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (chunk_id, space_id)
);

CREATE TABLE rag_index_state (
  space_id TEXT PRIMARY KEY,
  source_kind TEXT NOT NULL CHECK (source_kind IN ('local', 'external')),
  model_id TEXT NOT NULL,
  dimensions INTEGER NOT NULL CHECK (dimensions > 0),
  is_active INTEGER NOT NULL CHECK (is_active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE rag_index_job (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE CASCADE,
  version_id TEXT NOT NULL REFERENCES document_version(id) ON DELETE CASCADE,
  status TEXT NOT NULL CHECK (status IN ('running', 'succeeded', 'failed')),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  error_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (document_id, version_id)
);

CREATE TABLE chat_session (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  scope TEXT,
  remote_confirmation TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE chat_message (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES chat_session(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
  status TEXT NOT NULL DEFAULT 'complete' CHECK (status IN
    ('complete', 'cancelled', 'failed', 'no_hit')),
  content TEXT NOT NULL,
  citations TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (session_id, ordinal)
);

CREATE TABLE provider_config (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  provider_type TEXT NOT NULL CHECK (provider_type IN ('openai_compatible', 'local')),
  endpoint TEXT,
  model_name TEXT NOT NULL,
  is_active INTEGER NOT NULL CHECK (is_active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  supports_vision INTEGER NOT NULL DEFAULT 0 CHECK (supports_vision IN (0, 1))
);

CREATE TABLE chat_attachment (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL REFERENCES chat_message(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  mime TEXT NOT NULL CHECK (mime IN ('image/jpeg', 'image/png')),
  size INTEGER NOT NULL CHECK (size >= 0),
  width INTEGER NOT NULL CHECK (width > 0),
  height INTEGER NOT NULL CHECK (height > 0),
  content_hash TEXT NOT NULL CHECK (length(content_hash) = 64),
  data BLOB NOT NULL,
  thumb BLOB NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (message_id, ordinal)
);

CREATE UNIQUE INDEX source_location_one_primary ON source_location(source_id) WHERE is_primary = 1;
CREATE INDEX document_version_parent ON document_version(parent_version_id);
CREATE UNIQUE INDEX push_task_one_active_create
  ON push_task(document_id, account_session_id, target_category_id)
  WHERE operation = 'create' AND status IN ('queued', 'syncing');
CREATE UNIQUE INDEX remote_wiki_binding_active_target
  ON remote_wiki_binding(account_session_id, tenant_id, target_category_id, target_article_id)
  WHERE binding_status = 'active';
CREATE UNIQUE INDEX remote_asset_mapping_active ON remote_asset_mapping(binding_id, asset_id)
  WHERE status = 'active';
CREATE INDEX source_location_path ON source_location(path);
CREATE UNIQUE INDEX processing_task_one_pending_ocr ON processing_task(source_id)
  WHERE task_type = 'ocr' AND status IN ('queued', 'running', 'paused', 'verification_pending');
CREATE INDEX local_document_category_idx ON local_document(category_id);
CREATE INDEX rag_chunk_document ON rag_chunk(document_id);
CREATE INDEX rag_chunk_embedding_space ON rag_chunk_embedding(space_id);
CREATE UNIQUE INDEX rag_index_state_one_active ON rag_index_state(is_active) WHERE is_active = 1;
CREATE INDEX chat_message_session ON chat_message(session_id, ordinal);
CREATE UNIQUE INDEX provider_config_one_active ON provider_config(is_active) WHERE is_active = 1;
CREATE INDEX chat_attachment_message ON chat_attachment(message_id, ordinal);
CREATE INDEX asset_blob_hash ON asset(blob_hash);
CREATE INDEX source_blob_hash ON source(blob_hash);

-- Sources and versions are immutable. The few operations that must remove such rows drop the
-- guard inside their own transaction and create it again before they commit.
CREATE TRIGGER source_no_update BEFORE UPDATE ON source
BEGIN
  SELECT RAISE(ABORT, 'immutable source');
END;
CREATE TRIGGER source_no_delete BEFORE DELETE ON source
BEGIN
  SELECT RAISE(ABORT, 'immutable source');
END;
CREATE TRIGGER document_version_no_update BEFORE UPDATE ON document_version
BEGIN
  SELECT RAISE(ABORT, 'immutable document version');
END;
CREATE TRIGGER document_version_no_delete BEFORE DELETE ON document_version
BEGIN
  SELECT RAISE(ABORT, 'immutable document version');
END;
)sql";

// The column has no default, so answers stored before this script read NULL, which a reader has to
// tell apart from a recorded usage. It lands behind created_at, and the later rebuild of
// chat_message in script 38 keeps it at that place.
constexpr std::string_view kV2 = R"sql(-- Provider token usage of an assistant answer.
ALTER TABLE chat_message ADD COLUMN usage TEXT;
)sql";

// Plain nullable text without a CHECK: a new effort name needs no schema change, but the database
// also accepts a misspelt one, so validation is up to the writer. Rows that existed before start
// with NULL.
constexpr std::string_view kV3 =
    R"sql(-- The model's own default thinking effort; NULL follows the configuration.
ALTER TABLE provider_config ADD COLUMN thinking_effort TEXT;
)sql";

// The vector table goes first because it references rag_chunk; both tables take their indexes with
// them, which is why both indexes are created again at the end. Nothing is copied: the new CHECK
// admits just 'lorvex-rag-v2', so a chunk stored under 'lorvex-rag-v1' could not be inserted
// anyway. Deleting the succeeded jobs is what triggers the new indexing, and it also frees their
// (document_id, version_id) pair, which is unique in rag_index_job. Running and failed jobs stay
// as they are.
constexpr std::string_view kV4 =
    R"sql(-- Chunker lorvex-rag-v2: a chunk that starts below a table's header row carries that header
-- as its context. Old chunks and vectors are discarded and every document is indexed again.
DROP TABLE rag_chunk_embedding;
DROP TABLE rag_chunk;
CREATE TABLE rag_chunk (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE CASCADE,
  version_id TEXT NOT NULL REFERENCES document_version(id) ON DELETE CASCADE,
  chunker_version TEXT NOT NULL CHECK (chunker_version IN ('lorvex-rag-v2')),
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  start_byte INTEGER NOT NULL CHECK (start_byte >= 0),
  end_byte INTEGER NOT NULL CHECK (end_byte > start_byte),
  content BLOB NOT NULL,
  heading_path TEXT,
  context TEXT,
  terms BLOB NOT NULL,
  tokenizer_version TEXT NOT NULL CHECK (tokenizer_version = 'lorvex-term-v1'),
  created_at TEXT NOT NULL,
  UNIQUE (version_id, chunker_version, ordinal)
);
CREATE TABLE rag_chunk_embedding (
  chunk_id TEXT NOT NULL REFERENCES rag_chunk(id) ON DELETE CASCADE,
  space_id TEXT NOT NULL,
  dimensions INTEGER NOT NULL CHECK (dimensions > 0),
  vector BLOB NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (chunk_id, space_id)
);
CREATE INDEX rag_chunk_document ON rag_chunk(document_id);
CREATE INDEX rag_chunk_embedding_space ON rag_chunk_embedding(space_id);
DELETE FROM rag_index_job WHERE status = 'succeeded';
)sql";

// The status CHECK is the one closed list in this table, so adding a state later means a rebuild,
// as script 13 does. The counters start at 0 and carry no CHECK, and nothing in the schema ties
// their sum to total_files; the writer keeps them consistent. The index on created_at serves
// listing by time.
constexpr std::string_view kV5 =
    R"sql(-- Background imports of folders with their progress counters.
CREATE TABLE import_task (
  id TEXT PRIMARY KEY,
  root_paths TEXT NOT NULL,
  recursive INTEGER NOT NULL DEFAULT 1,
  auto_classify INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL CHECK (status IN
    ('queued', 'running', 'succeeded', 'failed', 'cancelled')),
  total_files INTEGER NOT NULL DEFAULT 0,
  succeeded_files INTEGER NOT NULL DEFAULT 0,
  failed_files INTEGER NOT NULL DEFAULT 0,
  skipped_files INTEGER NOT NULL DEFAULT 0,
  error_code TEXT,
  error_details TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_import_task_created_at ON import_task(created_at);
)sql";

// SQLite adds a NOT NULL column to an existing table only when it has a non-NULL default, so
// 'auto' is required here and is also what every older provider row reads. There is no CHECK, so
// further protocol names need no rebuild.
constexpr std::string_view kV6 = R"sql(-- Explicit thinking protocol of a provider.
ALTER TABLE provider_config ADD COLUMN thinking_protocol TEXT NOT NULL DEFAULT 'auto';
)sql";

// The old document index is dropped by name first because it would follow the renamed table and
// keep its name taken, making the later CREATE INDEX fail. Chunks are copied before vectors, so
// each vector's chunk_id already finds its parent in the new table. The vector table is dropped
// before rag_chunk_v2_old, since until then it still references that table with ON DELETE CASCADE.
// As chunker_version is part of the UNIQUE key, chunk 0 of a document version can exist under v2
// and v3 side by side while documents are indexed again.
constexpr std::string_view kV7 = R"sql(-- Chunker lorvex-rag-v3.
-- The CHECK of chunker_version cannot be widened in place: the table is rebuilt, keeping every
-- chunk and vector. Renaming the old table moves the vectors' reference onto it, so the vector
-- table is rebuilt against the new chunk table before the old one is dropped.
DROP INDEX IF EXISTS rag_chunk_document;
ALTER TABLE rag_chunk RENAME TO rag_chunk_v2_old;
CREATE TABLE rag_chunk (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE CASCADE,
  version_id TEXT NOT NULL REFERENCES document_version(id) ON DELETE CASCADE,
  chunker_version TEXT NOT NULL CHECK (chunker_version IN ('lorvex-rag-v2', 'lorvex-rag-v3')),
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  start_byte INTEGER NOT NULL CHECK (start_byte >= 0),
  end_byte INTEGER NOT NULL CHECK (end_byte > start_byte),
  content BLOB NOT NULL,
  heading_path TEXT,
  context TEXT,
  terms BLOB NOT NULL,
  tokenizer_version TEXT NOT NULL CHECK (tokenizer_version = 'lorvex-term-v1'),
  created_at TEXT NOT NULL,
  UNIQUE (version_id, chunker_version, ordinal)
);
INSERT INTO rag_chunk (
  id, document_id, version_id, chunker_version, ordinal, start_byte, end_byte, content, heading_path, context, terms, tokenizer_version, created_at)
SELECT
  id, document_id, version_id, chunker_version, ordinal, start_byte, end_byte, content, heading_path, context, terms, tokenizer_version, created_at
FROM rag_chunk_v2_old;
CREATE TABLE rag_chunk_embedding_new (
  chunk_id TEXT NOT NULL REFERENCES rag_chunk(id) ON DELETE CASCADE,
  space_id TEXT NOT NULL,
  dimensions INTEGER NOT NULL CHECK (dimensions > 0),
  vector BLOB NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (chunk_id, space_id)
);
INSERT INTO rag_chunk_embedding_new (chunk_id, space_id, dimensions, vector, created_at)
SELECT chunk_id, space_id, dimensions, vector, created_at FROM rag_chunk_embedding;
DROP TABLE rag_chunk_embedding;
DROP TABLE rag_chunk_v2_old;
ALTER TABLE rag_chunk_embedding_new RENAME TO rag_chunk_embedding;
CREATE INDEX rag_chunk_document ON rag_chunk(document_id);
CREATE INDEX rag_chunk_embedding_space ON rag_chunk_embedding(space_id);
-- A succeeded job marks a document as done for the indexer: slice everything again.
DELETE FROM rag_index_job WHERE status = 'succeeded';
)sql";

// Existing providers all become 'chat' through the default, and the old index allowed one active
// row overall, so the new unique index cannot fail on existing data. Since the index covers only
// rows with is_active = 1, one active 'chat' provider and one active provider of another type can
// coexist, while a second active 'chat' row is refused. To switch providers, a writer has to clear
// the old row before setting the new one. Dimensions stays NULL where it does not apply.
constexpr std::string_view kV8 = R"sql(-- One active provider per model kind instead of one overall.
ALTER TABLE provider_config ADD COLUMN model_type TEXT NOT NULL DEFAULT 'chat';
ALTER TABLE provider_config ADD COLUMN dimensions INTEGER;
DROP INDEX IF EXISTS provider_config_one_active;
CREATE UNIQUE INDEX IF NOT EXISTS provider_config_one_active_per_type
  ON provider_config(model_type, is_active) WHERE is_active = 1;
)sql";

// The CHECK lists the earlier chunker names as well as the new one because the copied rows still
// carry them; dropping 'lorvex-rag-v2' from the list would make the INSERT fail in a vault that
// holds such chunks. The copy names its 13 columns on both sides, so it does not depend on column
// order. The temporary names rag_chunk_v3_old and rag_chunk_embedding_new must be gone at the end,
// because the next rebuild of this kind uses the second one again.
constexpr std::string_view kV9 =
    R"sql(-- Chunker lorvex-rag-v4: table rows are never cut in the middle.
-- The CHECK of chunker_version cannot be widened in place: the table is rebuilt, keeping every
-- chunk and vector. Renaming the old table moves the vectors' reference onto it, so the vector
-- table is rebuilt against the new chunk table before the old one is dropped.
DROP INDEX IF EXISTS rag_chunk_document;
ALTER TABLE rag_chunk RENAME TO rag_chunk_v3_old;
CREATE TABLE rag_chunk (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE CASCADE,
  version_id TEXT NOT NULL REFERENCES document_version(id) ON DELETE CASCADE,
  chunker_version TEXT NOT NULL CHECK (chunker_version IN ('lorvex-rag-v2', 'lorvex-rag-v3', 'lorvex-rag-v4')),
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  start_byte INTEGER NOT NULL CHECK (start_byte >= 0),
  end_byte INTEGER NOT NULL CHECK (end_byte > start_byte),
  content BLOB NOT NULL,
  heading_path TEXT,
  context TEXT,
  terms BLOB NOT NULL,
  tokenizer_version TEXT NOT NULL CHECK (tokenizer_version = 'lorvex-term-v1'),
  created_at TEXT NOT NULL,
  UNIQUE (version_id, chunker_version, ordinal)
);
INSERT INTO rag_chunk (
  id, document_id, version_id, chunker_version, ordinal, start_byte, end_byte, content, heading_path, context, terms, tokenizer_version, created_at)
SELECT
  id, document_id, version_id, chunker_version, ordinal, start_byte, end_byte, content, heading_path, context, terms, tokenizer_version, created_at
FROM rag_chunk_v3_old;
CREATE TABLE rag_chunk_embedding_new (
  chunk_id TEXT NOT NULL REFERENCES rag_chunk(id) ON DELETE CASCADE,
  space_id TEXT NOT NULL,
  dimensions INTEGER NOT NULL CHECK (dimensions > 0),
  vector BLOB NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (chunk_id, space_id)
);
INSERT INTO rag_chunk_embedding_new (chunk_id, space_id, dimensions, vector, created_at)
SELECT chunk_id, space_id, dimensions, vector, created_at FROM rag_chunk_embedding;
DROP TABLE rag_chunk_embedding;
DROP TABLE rag_chunk_v3_old;
ALTER TABLE rag_chunk_embedding_new RENAME TO rag_chunk_embedding;
CREATE INDEX rag_chunk_document ON rag_chunk(document_id);
CREATE INDEX rag_chunk_embedding_space ON rag_chunk_embedding(space_id);
-- A succeeded job marks a document as done for the indexer: slice everything again.
DELETE FROM rag_index_job WHERE status = 'succeeded';
)sql";

// The same sequence as in script 9, with a fourth name in the CHECK. The kept chunks were cut
// under the earlier rules, so the copy alone does not give any document the new contexts; clearing
// the succeeded jobs does that. If that last DELETE were left out, the old chunks would stay in
// use for documents already marked as done. Ids are copied unchanged, which is what lets the
// vectors find their chunks again through chunk_id.
constexpr std::string_view kV10 =
    R"sql(-- Chunker lorvex-rag-v5: a context budget of 160 characters and compact key-value
-- forms of wide tables.
-- The CHECK of chunker_version cannot be widened in place: the table is rebuilt, keeping every
-- chunk and vector. Renaming the old table moves the vectors' reference onto it, so the vector
-- table is rebuilt against the new chunk table before the old one is dropped.
DROP INDEX IF EXISTS rag_chunk_document;
ALTER TABLE rag_chunk RENAME TO rag_chunk_v4_old;
CREATE TABLE rag_chunk (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE CASCADE,
  version_id TEXT NOT NULL REFERENCES document_version(id) ON DELETE CASCADE,
  chunker_version TEXT NOT NULL CHECK (chunker_version IN ('lorvex-rag-v2', 'lorvex-rag-v3', 'lorvex-rag-v4', 'lorvex-rag-v5')),
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  start_byte INTEGER NOT NULL CHECK (start_byte >= 0),
  end_byte INTEGER NOT NULL CHECK (end_byte > start_byte),
  content BLOB NOT NULL,
  heading_path TEXT,
  context TEXT,
  terms BLOB NOT NULL,
  tokenizer_version TEXT NOT NULL CHECK (tokenizer_version = 'lorvex-term-v1'),
  created_at TEXT NOT NULL,
  UNIQUE (version_id, chunker_version, ordinal)
);
INSERT INTO rag_chunk (
  id, document_id, version_id, chunker_version, ordinal, start_byte, end_byte, content, heading_path, context, terms, tokenizer_version, created_at)
SELECT
  id, document_id, version_id, chunker_version, ordinal, start_byte, end_byte, content, heading_path, context, terms, tokenizer_version, created_at
FROM rag_chunk_v4_old;
CREATE TABLE rag_chunk_embedding_new (
  chunk_id TEXT NOT NULL REFERENCES rag_chunk(id) ON DELETE CASCADE,
  space_id TEXT NOT NULL,
  dimensions INTEGER NOT NULL CHECK (dimensions > 0),
  vector BLOB NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (chunk_id, space_id)
);
INSERT INTO rag_chunk_embedding_new (chunk_id, space_id, dimensions, vector, created_at)
SELECT chunk_id, space_id, dimensions, vector, created_at FROM rag_chunk_embedding;
DROP TABLE rag_chunk_embedding;
DROP TABLE rag_chunk_v4_old;
ALTER TABLE rag_chunk_embedding_new RENAME TO rag_chunk_embedding;
CREATE INDEX rag_chunk_document ON rag_chunk(document_id);
CREATE INDEX rag_chunk_embedding_space ON rag_chunk_embedding(space_id);
-- A succeeded job marks a document as done for the indexer: slice everything again.
DELETE FROM rag_index_job WHERE status = 'succeeded';
)sql";

// rag_table_state has one row per document version, and its table_count may be 0, so a version
// that was examined and has no tables can be told from one that was not examined yet, which
// rag_table alone cannot show. Both tables cascade from the document and from the version, so
// extracted data needs no separate clean-up. The CHECK requires end_byte to be greater than
// start_byte, so an empty range is refused. A second extractor version will need a rebuild of both
// tables, because each has the closed list.
constexpr std::string_view kV11 =
    R"sql(-- Tables extracted from document versions for the retrieval index.
CREATE TABLE rag_table (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE CASCADE,
  version_id TEXT NOT NULL REFERENCES document_version(id) ON DELETE CASCADE,
  extractor_version TEXT NOT NULL CHECK (extractor_version IN ('lorvex-table-v1')),
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  start_byte INTEGER NOT NULL CHECK (start_byte >= 0),
  end_byte INTEGER NOT NULL CHECK (end_byte > start_byte),
  heading_path TEXT,
  name TEXT NOT NULL,
  caption TEXT,
  columns TEXT NOT NULL,
  profile BLOB NOT NULL,
  rows BLOB NOT NULL,
  row_count INTEGER NOT NULL CHECK (row_count >= 0),
  summary_row_count INTEGER NOT NULL CHECK (summary_row_count >= 0),
  created_at TEXT NOT NULL,
  UNIQUE (version_id, extractor_version, ordinal)
);
CREATE INDEX rag_table_version ON rag_table(version_id, start_byte);
CREATE INDEX rag_table_document ON rag_table(document_id);
CREATE TABLE rag_table_state (
  version_id TEXT PRIMARY KEY REFERENCES document_version(id) ON DELETE CASCADE,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE CASCADE,
  extractor_version TEXT NOT NULL CHECK (extractor_version IN ('lorvex-table-v1')),
  table_count INTEGER NOT NULL CHECK (table_count >= 0),
  created_at TEXT NOT NULL
);
CREATE INDEX rag_table_state_document ON rag_table_state(document_id);
)sql";

// As in the earlier chunker rebuilds, the vector table is filled while the renamed chunk table
// still exists and is swapped in afterwards. The order matters when foreign keys are enforced:
// dropping a table then first deletes its rows, and a vector table still referencing
// rag_chunk_v5_old would lose its rows through the cascade. The CHECK now admits five names, v2 to
// v6, and any further chunker version needs another rebuild that keeps all of them.
constexpr std::string_view kV12 =
    R"sql(-- Chunker lorvex-rag-v6: a context budget of 240 characters for wider table headers.
-- The CHECK of chunker_version cannot be widened in place: the table is rebuilt, keeping every
-- chunk and vector. Renaming the old table moves the vectors' reference onto it, so the vector
-- table is rebuilt against the new chunk table before the old one is dropped.
DROP INDEX IF EXISTS rag_chunk_document;
ALTER TABLE rag_chunk RENAME TO rag_chunk_v5_old;
CREATE TABLE rag_chunk (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE CASCADE,
  version_id TEXT NOT NULL REFERENCES document_version(id) ON DELETE CASCADE,
  chunker_version TEXT NOT NULL CHECK (chunker_version IN ('lorvex-rag-v2', 'lorvex-rag-v3', 'lorvex-rag-v4', 'lorvex-rag-v5', 'lorvex-rag-v6')),
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  start_byte INTEGER NOT NULL CHECK (start_byte >= 0),
  end_byte INTEGER NOT NULL CHECK (end_byte > start_byte),
  content BLOB NOT NULL,
  heading_path TEXT,
  context TEXT,
  terms BLOB NOT NULL,
  tokenizer_version TEXT NOT NULL CHECK (tokenizer_version = 'lorvex-term-v1'),
  created_at TEXT NOT NULL,
  UNIQUE (version_id, chunker_version, ordinal)
);
INSERT INTO rag_chunk (
  id, document_id, version_id, chunker_version, ordinal, start_byte, end_byte, content, heading_path, context, terms, tokenizer_version, created_at)
SELECT
  id, document_id, version_id, chunker_version, ordinal, start_byte, end_byte, content, heading_path, context, terms, tokenizer_version, created_at
FROM rag_chunk_v5_old;
CREATE TABLE rag_chunk_embedding_new (
  chunk_id TEXT NOT NULL REFERENCES rag_chunk(id) ON DELETE CASCADE,
  space_id TEXT NOT NULL,
  dimensions INTEGER NOT NULL CHECK (dimensions > 0),
  vector BLOB NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (chunk_id, space_id)
);
INSERT INTO rag_chunk_embedding_new (chunk_id, space_id, dimensions, vector, created_at)
SELECT chunk_id, space_id, dimensions, vector, created_at FROM rag_chunk_embedding;
DROP TABLE rag_chunk_embedding;
DROP TABLE rag_chunk_v5_old;
ALTER TABLE rag_chunk_embedding_new RENAME TO rag_chunk_embedding;
CREATE INDEX rag_chunk_document ON rag_chunk(document_id);
CREATE INDEX rag_chunk_embedding_space ON rag_chunk_embedding(space_id);
-- A succeeded job marks a document as done for the indexer: slice everything again.
DELETE FROM rag_index_job WHERE status = 'succeeded';
)sql";

// Here the new table is built under a temporary name and renamed at the end, which is enough
// because no other table references import_task. The index belongs to the dropped table and
// disappears with it, so it is created again under the same name. Ids, counters and timestamps are
// copied unchanged; the script itself marks nothing as 'interrupted', so a row left at 'running'
// is still 'running' afterwards.
constexpr std::string_view kV13 =
    R"sql(-- An import whose process ended before it could mark its own row is set to 'interrupted' by
-- a later run instead of staying 'running' forever. The CHECK is widened by a rebuild.
CREATE TABLE import_task_migrated (
  id TEXT PRIMARY KEY,
  root_paths TEXT NOT NULL,
  recursive INTEGER NOT NULL DEFAULT 1,
  auto_classify INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL CHECK (status IN
    ('queued', 'running', 'succeeded', 'failed', 'cancelled', 'interrupted')),
  total_files INTEGER NOT NULL DEFAULT 0,
  succeeded_files INTEGER NOT NULL DEFAULT 0,
  failed_files INTEGER NOT NULL DEFAULT 0,
  skipped_files INTEGER NOT NULL DEFAULT 0,
  error_code TEXT,
  error_details TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
INSERT INTO import_task_migrated (
  id, root_paths, recursive, auto_classify, status, total_files, succeeded_files, failed_files, skipped_files, error_code, error_details, created_at, updated_at)
SELECT
  id, root_paths, recursive, auto_classify, status, total_files, succeeded_files, failed_files, skipped_files, error_code, error_details, created_at, updated_at
FROM import_task;
DROP TABLE import_task;
ALTER TABLE import_task_migrated RENAME TO import_task;
CREATE INDEX idx_import_task_created_at ON import_task(created_at);
)sql";

// The ordinal orders the steps within one message and is unique there, so step 0 can exist once
// per message. Several steps may share the same round, since round is not part of the key. A step
// without a label stores the default text rather than NULL, while reason and web_items can be
// NULL.
constexpr std::string_view kV14 =
    R"sql(-- Tool steps of an assistant answer; they go with the message.
CREATE TABLE chat_tool_step (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL REFERENCES chat_message(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  round INTEGER NOT NULL CHECK (round >= 0),
  tool TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('ok', 'degraded', 'failed', 'rejected')),
  reason TEXT,
  label TEXT NOT NULL DEFAULT '',
  item_count INTEGER NOT NULL DEFAULT 0 CHECK (item_count >= 0),
  web_items TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (message_id, ordinal)
);
CREATE INDEX chat_tool_step_message ON chat_tool_step(message_id, ordinal);
)sql";

// The message reference cascades, but document_id is a bare text with no foreign key, so the row
// may name a document that no longer exists and a reader has to cope with a failed lookup. Title,
// summary and context are copies taken when the attachment was made; a later rename of the
// document does not show here. The truncated flag is limited to 0 and 1 by the CHECK.
constexpr std::string_view kV15 =
    R"sql(-- Snapshots of knowledge-base documents attached to a user message. No reference to the
-- document: deleting or changing it later must not change past messages.
CREATE TABLE chat_document_attachment (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL REFERENCES chat_message(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  document_id TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL,
  cover_data_url TEXT,
  truncated INTEGER NOT NULL DEFAULT 0 CHECK (truncated IN (0, 1)),
  context TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (message_id, ordinal)
);
CREATE INDEX chat_document_attachment_message ON chat_document_attachment(message_id, ordinal);
)sql";

// Both columns are nullable and unchecked, so providers that have nothing to do with images keep
// NULL, and new ratios or sizes can be stored without touching the schema. They are two statements
// because SQLite adds one column per ALTER TABLE.
constexpr std::string_view kV16 = R"sql(-- Image provider request settings.
ALTER TABLE provider_config ADD COLUMN image_aspect_ratio TEXT;
ALTER TABLE provider_config ADD COLUMN image_size TEXT;
)sql";

// The bytes are kept in the row itself, so they are removed together with the message by the
// cascade and need no blob store clean-up. The CHECKs refuse an empty name or type and a hash that
// is not 64 characters long, the length of a 32-byte digest in hex. A size of 0 is allowed, unlike
// for document covers in script 20. Size and data are not compared by the schema, so the writer
// has to keep them in step.
constexpr std::string_view kV17 = R"sql(-- Files generated by tools for an assistant answer.
CREATE TABLE chat_file_attachment (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL REFERENCES chat_message(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  file_name TEXT NOT NULL CHECK (length(file_name) > 0),
  mime TEXT NOT NULL CHECK (length(mime) > 0),
  size INTEGER NOT NULL CHECK (size >= 0),
  content_hash TEXT NOT NULL CHECK (length(content_hash) = 64),
  data BLOB NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (message_id, ordinal)
);
CREATE INDEX chat_file_attachment_message ON chat_file_attachment(message_id, ordinal);
)sql";

// Files generated before this script have NULL here, as does any file stored without a text, so
// code that saves a file as a document has to handle a missing text. The bytes in data stay the
// file itself; this column is an addition to them.
constexpr std::string_view kV18 =
    R"sql(-- The text a generated file was made from; it becomes the document content when the file is
-- saved into the knowledge base.
ALTER TABLE chat_file_attachment ADD COLUMN text_content TEXT;
)sql";

// Both are nullable for rows of other model types. Their position after image_size is repeated by
// the rebuild of provider_config in script 56, whose new table lists the columns in the order in
// which they were added.
constexpr std::string_view kV19 =
    R"sql(-- Which image provider a provider belongs to, and its request template.
ALTER TABLE provider_config ADD COLUMN image_provider TEXT;
ALTER TABLE provider_config ADD COLUMN image_workflow TEXT;
)sql";

// The document id is the primary key, so a document has at most one cover and setting another one
// means replacing the row. The upper size limit is 5 MiB (5 * 1024 * 1024 = 5242880 bytes):
// 5242880 passes, 5242881 is refused, and so is 0. Deleting the document removes the row but not
// the bytes, which lie outside the database; the index on blob_hash makes it cheap to ask whether
// a cover still uses a given blob.
constexpr std::string_view kV20 =
    R"sql(-- Document covers: a local property, not versioned; the bytes live in the blob store.
CREATE TABLE document_cover (
  document_id TEXT PRIMARY KEY REFERENCES local_document(id) ON DELETE CASCADE,
  name TEXT NOT NULL CHECK (length(name) > 0),
  mime TEXT NOT NULL CHECK (mime IN ('image/jpeg', 'image/png', 'image/gif', 'image/webp')),
  size INTEGER NOT NULL CHECK (size > 0 AND size <= 5242880),
  blob_hash TEXT NOT NULL CHECK (length(blob_hash) = 64),
  created_at TEXT NOT NULL
);
CREATE INDEX document_cover_blob_hash ON document_cover(blob_hash);
)sql";

// The blocking comes from the unique index push_task_one_active_create, which counts create rows
// whose status is 'queued' or 'syncing', whatever their execution_status says. Moving such a row
// to 'failed' takes it out of the index, so the next create for the same document, account and
// category can be inserted. Rows still being executed are not touched, because the condition also
// asks for execution_status = 'failed'. Timestamps are left alone.
constexpr std::string_view kV21 =
    R"sql(-- Repair: a push whose execution failed while its status stayed 'queued' or 'syncing' blocked
-- every later create of the same document, account and category.
UPDATE push_task SET status = 'failed'
WHERE execution_status = 'failed' AND status IN ('queued', 'syncing');
)sql";

// SQLite does not index the referencing side of a foreign key by itself, so without asset_version
// every deletion of a document version would scan the whole asset table to enforce the reference;
// the same holds for the bindings and tasks of a document. The two-column indexes also serve
// lookups by their first column alone, for instance all bindings of a document regardless of
// status.
constexpr std::string_view kV22 =
    R"sql(-- Indexes for the lookups of assets, bindings, tasks and index jobs.
CREATE INDEX asset_version ON asset(version_id);
CREATE INDEX remote_wiki_binding_document ON remote_wiki_binding(document_id, binding_status);
CREATE INDEX processing_task_document ON processing_task(document_id);
CREATE INDEX processing_task_status ON processing_task(status);
CREATE INDEX push_task_status ON push_task(status);
CREATE INDEX rag_index_job_version ON rag_index_job(version_id, status);
)sql";

// The WHEN condition aborts each update except the single permitted one. Changing media_type,
// moving the flag from 0 back to 1, or writing 0 over 0 all make the inner expression false and so
// raise the error. IS is used instead of = because it yields true or false even for NULL; a NULL
// result would count as false and let the update through. A column added to source later must be
// added to this list, or it could be changed together with the release. Deleting is still blocked
// by source_no_delete.
constexpr std::string_view kV23 =
    R"sql(-- A source's bytes may be released from the blob store once: original_retained goes from 1 to
-- 0 and nothing else of the row ever changes.
ALTER TABLE source ADD COLUMN original_retained INTEGER NOT NULL DEFAULT 1
  CHECK (original_retained IN (0, 1));
DROP TRIGGER IF EXISTS source_no_update;
CREATE TRIGGER source_no_update BEFORE UPDATE ON source
WHEN NOT (OLD.original_retained IS 1 AND NEW.original_retained IS 0
  AND NEW.id IS OLD.id AND NEW.source_hash IS OLD.source_hash
  AND NEW.media_type IS OLD.media_type AND NEW.size IS OLD.size
  AND NEW.blob_hash IS OLD.blob_hash AND NEW.discovered_at IS OLD.discovered_at)
BEGIN
  SELECT RAISE(ABORT, 'immutable source');
END;
)sql";

// All six are nullable, so NULL means that nothing was set. For video_audio this matters: NULL, 0
// and 1 are three different answers, and no CHECK limits the column to them. The rebuild in script
// 56 has to carry each of these columns over.
constexpr std::string_view kV24 = R"sql(-- Video provider request settings.
ALTER TABLE provider_config ADD COLUMN video_provider TEXT;
ALTER TABLE provider_config ADD COLUMN video_aspect_ratio TEXT;
ALTER TABLE provider_config ADD COLUMN video_resolution TEXT;
ALTER TABLE provider_config ADD COLUMN video_duration INTEGER;
ALTER TABLE provider_config ADD COLUMN video_audio INTEGER;
ALTER TABLE provider_config ADD COLUMN video_template TEXT;
)sql";

// The CHECK on content_status still lists both words, so the database would accept them if a
// writer used them again; it was left in place to avoid a rebuild of a table that many others
// reference. Only the status changes: versions and the stable version pointer of these documents
// remain as they were.
constexpr std::string_view kV25 =
    R"sql(-- Repair: 'reviewed' and 'clean' are no longer written; such documents are drafts.
UPDATE local_document SET content_status = 'draft'
WHERE content_status IN ('reviewed', 'clean');
)sql";

// The archiving has to come before the unique index, whose creation fails while a document still
// has two active bindings. Row numbers run per document, newest first: with active bindings
// updated on the 1st, 3rd and 5th, the last gets number 1 and stays, the other two are archived.
// The id as last sort key makes the choice definite even when both timestamps are equal. Old
// bindings take the document's present title as synced_title, since no earlier agreed title was
// stored; the remote columns stay NULL until they are filled.
constexpr std::string_view kV26 =
    R"sql(-- The state both sides of a binding last agreed on, so that a local change, a remote change and
-- a conflict can be told apart; and at most one active binding per document.
ALTER TABLE remote_wiki_binding ADD COLUMN synced_title TEXT NOT NULL DEFAULT '';
ALTER TABLE remote_wiki_binding ADD COLUMN remote_title TEXT;
ALTER TABLE remote_wiki_binding ADD COLUMN remote_wiki_content_hash TEXT;
ALTER TABLE remote_wiki_binding ADD COLUMN remote_edit_version INTEGER;
ALTER TABLE remote_wiki_binding ADD COLUMN remote_status TEXT;
ALTER TABLE remote_wiki_binding ADD COLUMN remote_allow_rag INTEGER;
ALTER TABLE remote_wiki_binding ADD COLUMN remote_checked_at TEXT;
UPDATE remote_wiki_binding
SET synced_title = COALESCE(
  (SELECT d.title FROM local_document d WHERE d.id = remote_wiki_binding.document_id), '')
WHERE synced_title = '';
-- Keep per document only its most recent active binding (latest update, then latest creation).
UPDATE remote_wiki_binding
SET binding_status = 'archived', updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
WHERE binding_status = 'active'
  AND id NOT IN (
    SELECT id FROM (
      SELECT id, row_number() OVER (
        PARTITION BY document_id ORDER BY updated_at DESC, created_at DESC, id DESC) AS rn
      FROM remote_wiki_binding WHERE binding_status = 'active')
    WHERE rn = 1);
CREATE UNIQUE INDEX remote_wiki_binding_active_document ON remote_wiki_binding(document_id)
  WHERE binding_status = 'active';
)sql";

// decode_stored_text is not an SQLite function: the application has to register it on the
// connection before this script runs, or the statement fails. The marker '<!--wlt:large-->' is 16
// characters long, hence substr(..., 1, 16); the two numbers must change together. A document
// without versions gives NULL in the comparison, which falls through to the ELSE branch. There
// 'image/png' gives 'image', an unlisted type gives 'document', and a document without a primary
// source gets 'document' through COALESCE.
constexpr std::string_view kV27 =
    R"sql(-- The kind shown in the library list: 'table' when the newest version's Markdown begins with
-- the large-table marker, otherwise from the media type of the primary source.
ALTER TABLE local_document ADD COLUMN doc_kind TEXT NOT NULL DEFAULT '';
UPDATE local_document
SET doc_kind = CASE
  WHEN substr((SELECT decode_stored_text(v.markdown) FROM document_version v
               WHERE v.document_id = local_document.id
               ORDER BY v.version_no DESC LIMIT 1), 1, 16) = '<!--wlt:large-->'
    THEN 'table'
  ELSE COALESCE((
    SELECT CASE
      WHEN s.media_type = 'application/pdf' THEN 'pdf'
      WHEN s.media_type LIKE 'image/%' THEN 'image'
      WHEN s.media_type = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'
        THEN 'spreadsheet'
      WHEN s.media_type =
          'application/vnd.openxmlformats-officedocument.presentationml.presentation'
        THEN 'presentation'
      ELSE 'document'
    END
    FROM local_document_source lds JOIN source s ON s.id = lds.source_id
    WHERE lds.document_id = local_document.id AND lds.relation_kind = 'primary'
    ORDER BY lds.created_at, lds.id LIMIT 1), 'document')
END
WHERE doc_kind = '';
)sql";

// The trigger fires on updates that name content_status, and its own update sets just
// last_error_code, so it does not start itself again. Going from 'failed' to 'failed' keeps the
// code, so a repeated failure can overwrite it. The clearing happens after the row was written: a
// statement that leaves 'failed' and sets a code at the same time ends with NULL. Documents that
// had already failed before this script have no code.
constexpr std::string_view kV28 =
    R"sql(-- The stable failure code of the parse that left a document 'failed'; every move out of
-- 'failed' clears it, whoever the writer.
ALTER TABLE local_document ADD COLUMN last_error_code TEXT;
CREATE TRIGGER local_document_clear_failure_code
AFTER UPDATE OF content_status ON local_document
WHEN OLD.content_status = 'failed' AND NEW.content_status <> 'failed'
BEGIN
  UPDATE local_document SET last_error_code = NULL WHERE id = NEW.id;
END;
)sql";

// The expression is the one of script 27, run again for rows that still hold the default ''. Rows
// that already have a kind are skipped by the WHERE clause, so a value is filled once and not
// recomputed. It still writes 'spreadsheet', which script 30 then turns into 'table'; changing the
// word here would alter a released script. It needs decode_stored_text on the connection as well.
constexpr std::string_view kV29 =
    R"sql(-- Documents registered by the folder scan had been stored without a kind: fill them too.
UPDATE local_document
SET doc_kind = CASE
  WHEN substr((SELECT decode_stored_text(v.markdown) FROM document_version v
               WHERE v.document_id = local_document.id
               ORDER BY v.version_no DESC LIMIT 1), 1, 16) = '<!--wlt:large-->'
    THEN 'table'
  ELSE COALESCE((
    SELECT CASE
      WHEN s.media_type = 'application/pdf' THEN 'pdf'
      WHEN s.media_type LIKE 'image/%' THEN 'image'
      WHEN s.media_type = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'
        THEN 'spreadsheet'
      WHEN s.media_type =
          'application/vnd.openxmlformats-officedocument.presentationml.presentation'
        THEN 'presentation'
      ELSE 'document'
    END
    FROM local_document_source lds JOIN source s ON s.id = lds.source_id
    WHERE lds.document_id = local_document.id AND lds.relation_kind = 'primary'
    ORDER BY lds.created_at, lds.id LIMIT 1), 'document')
END
WHERE doc_kind = '';
)sql";

// This has to run after scripts 27 and 29, the two that write 'spreadsheet'. From here on 'table'
// covers two origins, documents beginning with the large-table marker and spreadsheet files, and
// they can no longer be told apart by doc_kind. The column has no CHECK, so the new meaning needs
// no rebuild, but a writer still using the old word would not be stopped either.
constexpr std::string_view kV30 = R"sql(-- 'spreadsheet' is now called 'table'.
UPDATE local_document SET doc_kind = 'table' WHERE doc_kind = 'spreadsheet';
)sql";

// The id may name a skill that has since been removed or renamed, so a reader has to accept an id
// it cannot resolve. Messages from before this script, and answers made without a skill, have
// NULL.
constexpr std::string_view kV31 =
    R"sql(-- The expert skill an answer was generated with (skills are files, so no reference).
ALTER TABLE chat_message ADD COLUMN skill_id TEXT;
)sql";

// With the message id as primary key there is at most one outline per message, and a second insert
// for the same message fails unless the writer replaces the row. The outline goes with the message
// through the cascade. Its format is not checked by the database.
constexpr std::string_view kV32 = R"sql(-- The outline a generated deck was built from.
CREATE TABLE chat_deck_outline (
  message_id TEXT PRIMARY KEY REFERENCES chat_message(id) ON DELETE CASCADE,
  outline TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

// The rule of one active template is not backed by a unique index, unlike for provider_config, so
// a writer that activates a template has to clear the previous one in the same transaction. Names
// are unique, so uploading a template under an existing name fails unless the old row is replaced
// or updated. Templates start inactive, and their bytes are stored in the row.
constexpr std::string_view kV33 =
    R"sql(-- PowerPoint templates for generated decks; writers keep at most one active.
CREATE TABLE deck_template (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  data BLOB NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
)sql";

// agent_task_step references agent_artifact before that table exists, which SQLite accepts because
// the parent is looked up when rows are written. The step key includes tool_call_id, so one step
// index can hold several tool calls, and as NULLs count as distinct in a UNIQUE constraint, rows
// without a call id are not kept apart by it. Deleting a session removes its tasks and through
// them steps and artifacts, whereas deleting a single artifact just empties artifact_id in its
// step. The schema does not tie suspend_reason to the status 'suspended'.
constexpr std::string_view kV34 = R"sql(-- Agent tasks of a chat session, their steps and artifacts.
CREATE TABLE agent_task (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES chat_session(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  goal TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN
    ('queued', 'planning', 'running', 'suspended', 'completed', 'failed', 'cancelled')),
  suspend_reason TEXT CHECK (suspend_reason IS NULL OR
    suspend_reason IN ('ask', 'paused', 'interrupted')),
  max_steps INTEGER NOT NULL CHECK (max_steps BETWEEN 1 AND 100),
  current_step INTEGER NOT NULL DEFAULT 0,
  plan_json TEXT NOT NULL,
  ask_payload TEXT,
  messages_json TEXT NOT NULL,
  token_usage_prompt INTEGER NOT NULL DEFAULT 0,
  token_usage_completion INTEGER NOT NULL DEFAULT 0,
  final_answer TEXT,
  error_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE TABLE agent_task_step (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES agent_task(id) ON DELETE CASCADE,
  step_index INTEGER NOT NULL,
  thought TEXT,
  tool_name TEXT,
  tool_arguments TEXT,
  tool_call_id TEXT,
  status TEXT NOT NULL CHECK (status IN
    ('running', 'succeeded', 'failed', 'rejected', 'cancelled')),
  result_summary TEXT,
  artifact_id TEXT REFERENCES agent_artifact(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  finished_at TEXT,
  UNIQUE (task_id, step_index, tool_call_id)
);
CREATE TABLE agent_artifact (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES agent_task(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('text', 'markdown', 'json')),
  content TEXT NOT NULL,
  summary TEXT NOT NULL,
  char_count INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX idx_agent_task_session ON agent_task(session_id);
CREATE INDEX idx_agent_task_status ON agent_task(status);
CREATE INDEX idx_agent_task_step_task ON agent_task_step(task_id, step_index);
CREATE INDEX idx_agent_artifact_task ON agent_artifact(task_id);
)sql";

// With foreign keys on, SQLite adds a referencing column only if its default is NULL, so existing
// tasks start without a message. SET NULL keeps the task alive when the message is deleted, while
// deleting the whole session still removes the task through session_id.
constexpr std::string_view kV35 = R"sql(-- The user turn that started a task.
ALTER TABLE agent_task ADD COLUMN user_message_id TEXT
  REFERENCES chat_message(id) ON DELETE SET NULL;
)sql";

// The default 0 gives existing tasks no cap and satisfies the CHECK. Code that compares usage with
// the budget has to treat 0 separately, otherwise a task without a cap would count as over budget
// from its first token. Negative budgets are refused.
constexpr std::string_view kV36 = R"sql(-- Cumulative token budget of a task; 0 means no cap.
ALTER TABLE agent_task ADD COLUMN token_budget INTEGER NOT NULL DEFAULT 0
  CHECK (token_budget >= 0);
)sql";

// Existing tasks read 0, even if their answer was in fact cut, because that was not recorded
// before. The flag says nothing about tasks without a final answer, where it simply keeps its
// default.
constexpr std::string_view kV37 =
    R"sql(-- Whether the final answer was cut by the output token limit.
ALTER TABLE agent_task ADD COLUMN truncated INTEGER NOT NULL DEFAULT 0
  CHECK (truncated IN (0, 1));
)sql";

// The new table takes the old name at the end, instead of the old one being renamed away as in
// script 7, because a rename would drag the references of attachments, tool steps, outlines and
// tasks along with it. It depends on foreign keys not being enforced while it runs: otherwise DROP
// TABLE first deletes all messages and the cascades empty the child tables. In
// agent_delivery_item, attachment_id has no reference, so attachment_kind is needed to interpret
// it. Deleting a checkpoint or a message leaves the deliverable in place with a NULL link.
constexpr std::string_view kV38 =
    R"sql(-- Messages get the status 'generating' while a turn produces them. The CHECK is widened by a
-- rebuild; child rows keep their message references because they refer to the table by name.
CREATE TABLE chat_message_new (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES chat_session(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
  status TEXT NOT NULL DEFAULT 'complete' CHECK (status IN
    ('complete', 'cancelled', 'failed', 'no_hit', 'generating')),
  content TEXT NOT NULL,
  citations TEXT,
  created_at TEXT NOT NULL,
  usage TEXT,
  skill_id TEXT,
  UNIQUE (session_id, ordinal)
);
INSERT INTO chat_message_new (id, session_id, ordinal, role, status, content, citations, created_at, usage, skill_id)
SELECT id, session_id, ordinal, role, status, content, citations, created_at, usage, skill_id FROM chat_message;
DROP TABLE chat_message;
ALTER TABLE chat_message_new RENAME TO chat_message;
CREATE INDEX chat_message_session ON chat_message(session_id, ordinal);

-- Checkpoints that let a turn pause and resume across restarts.
CREATE TABLE chat_turn_checkpoint (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES chat_session(id) ON DELETE CASCADE,
  user_message_id TEXT NOT NULL REFERENCES chat_message(id) ON DELETE CASCADE,
  assistant_message_id TEXT REFERENCES chat_message(id) ON DELETE CASCADE,
  task_id TEXT REFERENCES agent_task(id) ON DELETE CASCADE,
  state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'waiting_input', 'interrupted',
    'failed', 'cancelled', 'completed')),
  checkpoint_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_chat_turn_checkpoint_session ON chat_turn_checkpoint(session_id);
CREATE INDEX idx_chat_turn_checkpoint_state ON chat_turn_checkpoint(state);

-- Deliverables of a task's delivery phase, each produced by its own chat turn.
CREATE TABLE agent_delivery_item (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES agent_task(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  kind TEXT NOT NULL CHECK (kind IN ('image', 'video', 'pptx', 'pdf', 'revise_pptx')),
  title TEXT NOT NULL,
  instructions TEXT NOT NULL,
  depends_on_json TEXT NOT NULL,
  source_message_id TEXT REFERENCES chat_message(id) ON DELETE SET NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'queued', 'running', 'waiting_input',
    'interrupted', 'failed', 'cancelled', 'succeeded')),
  request_id TEXT REFERENCES chat_turn_checkpoint(id) ON DELETE SET NULL,
  assistant_message_id TEXT REFERENCES chat_message(id) ON DELETE SET NULL,
  attachment_id TEXT,
  attachment_kind TEXT CHECK (attachment_kind IS NULL OR attachment_kind IN ('image', 'file')),
  error_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (task_id, ordinal)
);
CREATE INDEX idx_agent_delivery_item_task ON agent_delivery_item(task_id, ordinal);
CREATE INDEX idx_agent_delivery_item_state ON agent_delivery_item(state);
)sql";

// Separate from user_message_id, which marks the turn that started the task; both may be set on
// the same row. It is NULL until a conclusion has been attached, and becomes NULL again when that
// message is deleted, so NULL alone does not prove that the task is unfinished.
constexpr std::string_view kV39 =
    R"sql(-- The assistant message that carries a completed task's conclusion.
ALTER TABLE agent_task ADD COLUMN result_message_id TEXT
  REFERENCES chat_message(id) ON DELETE SET NULL;
)sql";

// Two counters that start at 0 for old and new tasks alike. For tasks that ran before this script,
// 0 means that nothing was recorded, so a ratio built from these columns has to guard against a
// zero divisor.
constexpr std::string_view kV40 = R"sql(-- Prompt-cache figures of a task.
ALTER TABLE agent_task ADD COLUMN token_usage_cached INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agent_task ADD COLUMN token_usage_cache_base INTEGER NOT NULL DEFAULT 0;
)sql";

// The composite primary key means that a further edit of the same document in the same session has
// to update the existing row, and revision, which begins at 1, lets a reader notice that. The
// draft goes with either its session or its document. base_version_id has no reference, so a draft
// neither blocks the removal of that version nor follows it, and whoever applies the draft has to
// check that the base still fits. The index by document serves the cascade, as the primary key
// starts with the session.
constexpr std::string_view kV41 =
    R"sql(-- Proposed edits of knowledge-base documents, at most one per session and document.
CREATE TABLE chat_edit_draft (
  session_id TEXT NOT NULL REFERENCES chat_session(id) ON DELETE CASCADE,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE CASCADE,
  base_version_id TEXT NOT NULL,
  markdown TEXT NOT NULL,
  edits TEXT NOT NULL,
  edit_count INTEGER NOT NULL CHECK (edit_count >= 0),
  revision INTEGER NOT NULL CHECK (revision >= 1),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (session_id, document_id)
);
CREATE INDEX chat_edit_draft_document ON chat_edit_draft(document_id);
)sql";

// Nullable free text beside error_code: the code is the stable value to branch on, while this text
// comes from outside and may have any wording. It is the last column added to agent_task before
// the rebuild in script 43, and therefore the last one in that copy.
constexpr std::string_view kV42 = R"sql(-- The model service's own words for a task failure.
ALTER TABLE agent_task ADD COLUMN error_detail TEXT;
)sql";

// SELECT * matches columns by position alone: the 18 of script 34, then the 7 added by scripts 35,
// 36, 37, 39, 40 and 42, which makes 25 on both sides. A different count would fail, but two
// swapped columns could be copied into each other without an error. The upper limit of 100 steps
// goes as well, so 500 is now accepted while -1 is not. As with chat_message in script 38, foreign
// keys must not be enforced during the drop, or the cascades would delete steps, artifacts,
// deliverables and task checkpoints.
constexpr std::string_view kV43 =
    R"sql(-- A task's step limit may be 0 (no limit). The CHECK is relaxed by a rebuild whose column
-- order is exactly that of the table before it, so the rows are copied positionally.
CREATE TABLE agent_task_new (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES chat_session(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  goal TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN
    ('queued', 'planning', 'running', 'suspended', 'completed', 'failed', 'cancelled')),
  suspend_reason TEXT CHECK (suspend_reason IS NULL OR
    suspend_reason IN ('ask', 'paused', 'interrupted')),
  max_steps INTEGER NOT NULL CHECK (max_steps >= 0),
  current_step INTEGER NOT NULL DEFAULT 0,
  plan_json TEXT NOT NULL,
  ask_payload TEXT,
  messages_json TEXT NOT NULL,
  token_usage_prompt INTEGER NOT NULL DEFAULT 0,
  token_usage_completion INTEGER NOT NULL DEFAULT 0,
  final_answer TEXT,
  error_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT,
  user_message_id TEXT REFERENCES chat_message(id) ON DELETE SET NULL,
  token_budget INTEGER NOT NULL DEFAULT 0 CHECK (token_budget >= 0),
  truncated INTEGER NOT NULL DEFAULT 0 CHECK (truncated IN (0, 1)),
  result_message_id TEXT REFERENCES chat_message(id) ON DELETE SET NULL,
  token_usage_cached INTEGER NOT NULL DEFAULT 0,
  token_usage_cache_base INTEGER NOT NULL DEFAULT 0,
  error_detail TEXT
);
INSERT INTO agent_task_new SELECT * FROM agent_task;
DROP TABLE agent_task;
ALTER TABLE agent_task_new RENAME TO agent_task;
CREATE INDEX idx_agent_task_session ON agent_task(session_id);
CREATE INDEX idx_agent_task_status ON agent_task(status);
)sql";

// One row per session, so drafting an edit for another document replaces the earlier focus. It has
// no link to chat_edit_draft, which is why removing a draft leaves it alone; a focus therefore
// does not prove that a draft exists. Deleting the document removes the focus through the cascade.
constexpr std::string_view kV44 =
    R"sql(-- The document a session last drafted an edit for; discarding the draft keeps it.
CREATE TABLE chat_edit_focus (
  session_id TEXT PRIMARY KEY REFERENCES chat_session(id) ON DELETE CASCADE,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE CASCADE
);
)sql";

// Within one session a title identifies the draft: writing the same title again has to update the
// row and raise its revision, while another session may use that title freely. Renaming a draft to
// a title already used in its session is refused. The category is kept as text and not as a
// reference to document_category, so it can name a category that does not exist. The database does
// not remove a draft when its document is created; the committing code has to do so.
constexpr std::string_view kV45 =
    R"sql(-- New documents drafted by the model, kept until the user commits them.
CREATE TABLE chat_create_draft (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES chat_session(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT '',
  markdown TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK (revision >= 1),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (session_id, title)
);
CREATE INDEX chat_create_draft_session ON chat_create_draft(session_id);
)sql";

// There is one summary per session, so a newer summary overwrites the older one instead of being
// added beside it. Summary and covered_ordinal describe the same state and have to be written in
// one statement or transaction. covered_ordinal is a plain number without a reference, so deleting
// messages does not adjust it.
constexpr std::string_view kV46 = R"sql(-- Rolling summaries of ordinary sessions.
CREATE TABLE chat_session_summary (
  session_id TEXT PRIMARY KEY REFERENCES chat_session(id) ON DELETE CASCADE,
  summary TEXT NOT NULL,
  covered_ordinal INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// The row is just a proposal: inserting it leaves the document untouched, and when the document is
// deleted by whatever path, the cascade removes the proposals of all sessions for it. Proposing
// the same deletion twice in one session hits the primary key, so a writer has to update the
// existing row. The second index supports lookups by document, which the primary key, starting
// with the session, cannot serve.
constexpr std::string_view kV47 =
    R"sql(-- Proposals to delete knowledge-base documents, at most one per session and document.
CREATE TABLE chat_delete_draft (
  session_id TEXT NOT NULL REFERENCES chat_session(id) ON DELETE CASCADE,
  document_id TEXT NOT NULL REFERENCES local_document(id) ON DELETE CASCADE,
  reason TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (session_id, document_id)
);
CREATE INDEX chat_delete_draft_document ON chat_delete_draft(document_id);
)sql";

// The whole outline sits in one text column, so each added page means rewriting the row, and two
// writers on the same task would overwrite each other's pages unless they read and write in one
// transaction. The draft goes with its task.
constexpr std::string_view kV48 =
    R"sql(-- The deck a deep task writes page by page, at most one per task.
CREATE TABLE agent_deck_draft (
  task_id TEXT PRIMARY KEY REFERENCES agent_task(id) ON DELETE CASCADE,
  outline TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// The first index holds the tasks of a message sorted newest first, so the latest one is found
// without a sort. Both task indexes also help when a message is deleted, because SQLite must then
// find the tasks whose reference has to become NULL. local_document_source already has a unique
// key, but that starts with document_id and cannot serve a search by source_id.
constexpr std::string_view kV49 =
    R"sql(-- Lookups of tasks by their messages and of documents by their sources.
CREATE INDEX agent_task_user_message ON agent_task(user_message_id, created_at DESC);
CREATE INDEX agent_task_result_message ON agent_task(result_message_id);
CREATE INDEX local_document_source_source ON local_document_source(source_id);
)sql";

// Both columns are NULL for attachments that are not read this way and for all earlier ones. A
// page count, where present, must be at least 1. The schema does not require the two to be set
// together, so the writer has to do that. The hash points at bytes outside the database, which are
// not removed when the attachment row is deleted, and a clean-up of the blob store has to count
// this column as a use.
constexpr std::string_view kV50 =
    R"sql(-- A large attached PDF is read page by page from the blob store on demand.
ALTER TABLE chat_document_attachment ADD COLUMN pdf_hash TEXT;
ALTER TABLE chat_document_attachment ADD COLUMN pdf_pages INTEGER
  CHECK (pdf_pages IS NULL OR pdf_pages > 0);
)sql";

// At least one owner must be set, and both may be. Each partial index looks only at rows that have
// its owner: question 3 can exist once for message A and once for task B, but not twice for
// message A. When a row of a task is also given a message, it must be free of conflicts in both
// indexes. Either cascade removes the row, so deleting the task also deletes a solution that
// belongs to a message as well. Numbers outside 1 to 200 are refused.
constexpr std::string_view kV51 =
    R"sql(-- Solve results, one row per question, belonging to an answer or to a running task.
CREATE TABLE chat_solution (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES chat_session(id) ON DELETE CASCADE,
  message_id TEXT REFERENCES chat_message(id) ON DELETE CASCADE,
  task_id TEXT REFERENCES agent_task(id) ON DELETE CASCADE,
  number INTEGER NOT NULL CHECK (number BETWEEN 1 AND 200),
  question TEXT NOT NULL,
  options_json TEXT NOT NULL DEFAULT '[]',
  answer TEXT NOT NULL,
  explanation TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL CHECK (source IN ('kb', 'web', 'attachment', 'model')),
  refs_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK (message_id IS NOT NULL OR task_id IS NOT NULL)
);
CREATE UNIQUE INDEX chat_solution_message_number ON chat_solution(message_id, number)
  WHERE message_id IS NOT NULL;
CREATE UNIQUE INDEX chat_solution_task_number ON chat_solution(task_id, number)
  WHERE task_id IS NOT NULL;
CREATE INDEX chat_solution_session ON chat_solution(session_id);
)sql";

// The last CHECK ties the numbers to the state: image 1, code 2 with 'picked' is valid, image 0,
// code 3 with 'picked' is refused, and 'skipped' is stored as 0, 0. With the primary key this
// gives at most one skip row per message but any number of picked codes. Nothing stops a skip row
// from standing beside picked ones, so a writer that changes the choice has to remove the rows
// that no longer apply.
constexpr std::string_view kV52 = R"sql(-- The user's choices on the QR card of an answer.
CREATE TABLE chat_qr_choice (
  message_id TEXT NOT NULL REFERENCES chat_message(id) ON DELETE CASCADE,
  image INTEGER NOT NULL,
  code INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('picked', 'skipped')),
  text TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  PRIMARY KEY (message_id, image, code),
  CHECK ((state = 'skipped' AND image = 0 AND code = 0) OR
         (state = 'picked' AND image > 0 AND code > 0))
);
)sql";

// A plan can have at most one job because plan_id is unique, so running it again means reusing the
// job row or making a new plan. The job keeps its own copy of name, goal and window. Deleting a
// session removes its plans, jobs and items, but crawler_seen has no reference to a dataset or
// session: its rows stay, with last_job_id set to NULL, so a later job can still recognise a page.
// The key (dataset_object_id, url_key) lets the same page be known separately in two datasets.
constexpr std::string_view kV53 =
    R"sql(-- The crawler: confirmed plans, their jobs, the pages a job wrote, and the pages each dataset
-- already holds (these outlive their jobs).
CREATE TABLE crawler_plan (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES chat_session(id) ON DELETE CASCADE,
  goal TEXT NOT NULL,
  dataset_object_id TEXT NOT NULL,
  dataset_name TEXT NOT NULL,
  fields_json TEXT NOT NULL,
  window_minutes INTEGER NOT NULL CHECK (window_minutes BETWEEN 1 AND 60),
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE TABLE crawler_job (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL UNIQUE REFERENCES crawler_plan(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL REFERENCES chat_session(id) ON DELETE CASCADE,
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'interrupted', 'completed',
    'expired', 'cancelled', 'failed')),
  dataset_name TEXT NOT NULL,
  goal TEXT NOT NULL,
  window_minutes INTEGER NOT NULL CHECK (window_minutes BETWEEN 1 AND 60),
  deadline_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  records_created INTEGER NOT NULL DEFAULT 0,
  records_updated INTEGER NOT NULL DEFAULT 0,
  records_skipped INTEGER NOT NULL DEFAULT 0,
  pages_fetched INTEGER NOT NULL DEFAULT 0,
  searches_used INTEGER NOT NULL DEFAULT 0,
  model_calls INTEGER NOT NULL DEFAULT 0,
  error_code TEXT,
  error_detail TEXT,
  dismissed_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE crawler_item (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES crawler_job(id) ON DELETE CASCADE,
  url_key TEXT NOT NULL,
  url TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  record_id TEXT,
  status TEXT NOT NULL CHECK (status IN ('created', 'updated', 'skipped', 'failed')),
  error_code TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (job_id, url_key)
);
CREATE TABLE crawler_seen (
  dataset_object_id TEXT NOT NULL,
  url_key TEXT NOT NULL,
  url TEXT NOT NULL,
  record_id TEXT NOT NULL,
  first_seen_at TEXT NOT NULL,
  last_job_id TEXT REFERENCES crawler_job(id) ON DELETE SET NULL,
  PRIMARY KEY (dataset_object_id, url_key)
);
CREATE INDEX idx_crawler_plan_session ON crawler_plan(session_id, created_at);
CREATE INDEX idx_crawler_job_session ON crawler_job(session_id, created_at);
CREATE INDEX idx_crawler_job_status ON crawler_job(status);
CREATE INDEX idx_crawler_item_job ON crawler_item(job_id, created_at);
CREATE INDEX idx_crawler_seen_record ON crawler_seen(dataset_object_id, record_id);
)sql";

// IF NOT EXISTS lets the script pass in a database that already has this table, in which case the
// existing definition stays, whatever its columns are. The row has to be committed before the call
// goes out; if it were written afterwards, a crash in between would leave no id to ask about. The
// index by state finds the requests that a restart has to look into.
constexpr std::string_view kV54 =
    R"sql(-- Business ids of calls to the platform AI relay, stored before the call so that a restart
-- asks for the request's status instead of sending it again.
CREATE TABLE IF NOT EXISTS platform_requests (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('chat', 'embedding', 'rerank')),
  batch_key TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL CHECK (state IN
    ('pending', 'in_flight', 'succeeded', 'failed', 'unknown', 'released')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_platform_requests_state ON platform_requests(state);
)sql";

// A caller inserts its row and, when the pair is already taken, reads the id of the existing one.
// The kind is part of the key, so the same batch_key may be used once for 'embedding' and once for
// 'rerank'. Creating the index fails if the table already holds two rows with the same pair. From
// here on an insert that relies on the default batch_key works just once per kind.
constexpr std::string_view kV55 =
    R"sql(-- (kind, batch_key) identifies one logical inference: concurrent callers of the same batch
-- resolve to the same request id.
CREATE UNIQUE INDEX IF NOT EXISTS idx_platform_requests_identity
  ON platform_requests(kind, batch_key);
)sql";

// The new table lists all 23 columns: 9 from script 1, then those added by scripts 3, 6, 8, 16, 19
// and 24 in that order. A column missing from either list would be lost with the old table and no
// error raised, so compare both lists with those scripts when copying this pattern. No other table
// references provider_config, so the drop has no effect on other rows. The unique index goes with
// the old table and must be created again, or several providers of one type could be active.
constexpr std::string_view kV56 =
    R"sql(-- Platform relay models ('corvane_platform') can be saved as providers. The CHECK is widened by
-- a rebuild that keeps every row.
CREATE TABLE provider_config_new (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  provider_type TEXT NOT NULL CHECK (provider_type IN
    ('openai_compatible', 'local', 'corvane_platform')),
  endpoint TEXT,
  model_name TEXT NOT NULL,
  is_active INTEGER NOT NULL CHECK (is_active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  supports_vision INTEGER NOT NULL DEFAULT 0 CHECK (supports_vision IN (0, 1)),
  thinking_effort TEXT,
  thinking_protocol TEXT NOT NULL DEFAULT 'auto',
  model_type TEXT NOT NULL DEFAULT 'chat',
  dimensions INTEGER,
  image_aspect_ratio TEXT,
  image_size TEXT,
  image_provider TEXT,
  image_workflow TEXT,
  video_provider TEXT,
  video_aspect_ratio TEXT,
  video_resolution TEXT,
  video_duration INTEGER,
  video_audio INTEGER,
  video_template TEXT
);
INSERT INTO provider_config_new (
  id, name, provider_type, endpoint, model_name, is_active, created_at, updated_at, supports_vision, thinking_effort, thinking_protocol, model_type, dimensions, image_aspect_ratio, image_size, image_provider, image_workflow, video_provider, video_aspect_ratio, video_resolution, video_duration, video_audio, video_template)
SELECT
  id, name, provider_type, endpoint, model_name, is_active, created_at, updated_at, supports_vision, thinking_effort, thinking_protocol, model_type, dimensions, image_aspect_ratio, image_size, image_provider, image_workflow, video_provider, video_aspect_ratio, video_resolution, video_duration, video_audio, video_template
FROM provider_config;
DROP TABLE provider_config;
ALTER TABLE provider_config_new RENAME TO provider_config;
CREATE UNIQUE INDEX provider_config_one_active_per_type
  ON provider_config(model_type, is_active) WHERE is_active = 1;
)sql";

// NULLIF turns an empty user_message_id into NULL and leaves each other value as it is, so the
// copy repairs the old rows at the same time. A NULL reference is not checked by SQLite, while an
// empty text is looked up as an id like any other. agent_delivery_item.request_id points at this
// table with ON DELETE SET NULL, so with foreign keys enforced the drop would clear those links.
// Both indexes are created again because they vanish with the old table.
constexpr std::string_view kV57 =
    R"sql(-- A turn without a user message (an agent deliverable whose task has none) stores NULL in
-- chat_turn_checkpoint.user_message_id; the empty text there broke the reference to chat_message.
-- NOT NULL is dropped by a rebuild that keeps every row.
CREATE TABLE chat_turn_checkpoint_new (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES chat_session(id) ON DELETE CASCADE,
  user_message_id TEXT REFERENCES chat_message(id) ON DELETE CASCADE,
  assistant_message_id TEXT REFERENCES chat_message(id) ON DELETE CASCADE,
  task_id TEXT REFERENCES agent_task(id) ON DELETE CASCADE,
  state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'waiting_input', 'interrupted',
    'failed', 'cancelled', 'completed')),
  checkpoint_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
INSERT INTO chat_turn_checkpoint_new (id, session_id, user_message_id, assistant_message_id,
  task_id, state, checkpoint_json, created_at, updated_at)
SELECT id, session_id, NULLIF(user_message_id, ''), assistant_message_id, task_id, state,
  checkpoint_json, created_at, updated_at
FROM chat_turn_checkpoint;
DROP TABLE chat_turn_checkpoint;
ALTER TABLE chat_turn_checkpoint_new RENAME TO chat_turn_checkpoint;
CREATE INDEX idx_chat_turn_checkpoint_session ON chat_turn_checkpoint(session_id);
CREATE INDEX idx_chat_turn_checkpoint_state ON chat_turn_checkpoint(state);
)sql";

// The value has the form ["id1","id2"], where each id names a row in source, though no reference
// checks that. It has to be stored before a file is opened and cleared after it is done; written
// later, it would miss exactly the file that ended the process. Import rows from before this
// script read NULL, so nothing can be concluded from them.
constexpr std::string_view kV58 =
    R"sql(-- The sources an import is reading at each moment, as a JSON array of source ids (NULL when
-- none), so that a run whose process died while reading a file can be told from the next start.
ALTER TABLE import_task ADD COLUMN in_flight TEXT;
)sql";

// With keys "a b" and "ab", both become "ab" and the older category survives. A survivor is not
// itself in category_merge, so one move per document is enough. Documents move before the DELETE,
// as ON DELETE SET NULL would clear their category. The recursive query applies replacement n to
// the text of step n-1 and keeps the last step; the quotes around an id prevent matches inside
// longer ids. Keys are rewritten after the DELETE, since name_digest is unique. The temporary
// tables are dropped because they would otherwise last as long as the connection.
constexpr std::string_view kV59 =
    R"sql(-- Category names are compared by a key without any white space ("ab" and "a b" are one
-- category); keys written before kept single spaces between words. Every key is rewritten, and
-- categories whose keys now collide are merged into the oldest of them: their documents and the
-- session scopes that named them move to it, so no document loses its category.
CREATE TEMP TABLE category_rekey AS
  SELECT id, created_at, REPLACE(name_digest, ' ', '') AS new_key FROM document_category;
CREATE TEMP TABLE category_merge AS
  SELECT ROW_NUMBER() OVER (ORDER BY id) AS n, id, survivor FROM (
    SELECT k.id AS id,
      (SELECT o.id FROM category_rekey o WHERE o.new_key = k.new_key
        ORDER BY o.created_at, o.id LIMIT 1) AS survivor
    FROM category_rekey k)
  WHERE id <> survivor;
UPDATE local_document
  SET category_id = (SELECT m.survivor FROM category_merge m WHERE m.id = local_document.category_id)
  WHERE category_id IN (SELECT id FROM category_merge);
UPDATE chat_session
  SET scope = (WITH RECURSIVE step(n, text) AS (
      SELECT 0, chat_session.scope
      UNION ALL
      SELECT step.n + 1, REPLACE(step.text, '"' || m.id || '"', '"' || m.survivor || '"')
      FROM step JOIN category_merge m ON m.n = step.n + 1)
    SELECT text FROM step ORDER BY n DESC LIMIT 1)
  WHERE scope IS NOT NULL AND EXISTS (
    SELECT 1 FROM category_merge m WHERE instr(chat_session.scope, '"' || m.id || '"') > 0);
DELETE FROM document_category WHERE id IN (SELECT id FROM category_merge);
UPDATE document_category
  SET name_digest = (SELECT k.new_key FROM category_rekey k WHERE k.id = document_category.id)
  WHERE name_digest <> REPLACE(name_digest, ' ', '');
DROP TABLE category_merge;
DROP TABLE category_rekey;
)sql";

// Proposals stored before this script have NULL and so cannot be checked against a version; the
// code that carries out the deletion has to decide that case explicitly. As in chat_edit_draft,
// the id has no reference, so the proposal survives if that version is removed, and the comparison
// with the newest version then simply fails.
constexpr std::string_view kV60 =
    R"sql(-- The version of the document a proposed deletion was made against: the deletion goes
-- through only while it is still the newest one. NULL for a proposal that named none.
ALTER TABLE chat_delete_draft ADD COLUMN base_version_id TEXT;
)sql";

// Each script is paired with its version by hand, in ascending order without gaps, so the entry at
// index i has version i + 1. A new script needs its constant, an entry at the end of this table
// and a higher kSchemaVersion. The SQL comments inside the literals are part of the script text,
// so even rewording one changes a released script.
constexpr MigrationScript kScripts[] = {
    {1, kV1},   {2, kV2},   {3, kV3},   {4, kV4},   {5, kV5},   {6, kV6},   {7, kV7},   {8, kV8},
    {9, kV9},   {10, kV10}, {11, kV11}, {12, kV12}, {13, kV13}, {14, kV14}, {15, kV15}, {16, kV16},
    {17, kV17}, {18, kV18}, {19, kV19}, {20, kV20}, {21, kV21}, {22, kV22}, {23, kV23}, {24, kV24},
    {25, kV25}, {26, kV26}, {27, kV27}, {28, kV28}, {29, kV29}, {30, kV30}, {31, kV31}, {32, kV32},
    {33, kV33}, {34, kV34}, {35, kV35}, {36, kV36}, {37, kV37}, {38, kV38}, {39, kV39}, {40, kV40},
    {41, kV41}, {42, kV42}, {43, kV43}, {44, kV44}, {45, kV45}, {46, kV46}, {47, kV47}, {48, kV48},
    {49, kV49}, {50, kV50}, {51, kV51}, {52, kV52}, {53, kV53}, {54, kV54}, {55, kV55}, {56, kV56},
    {57, kV57}, {58, kV58}, {59, kV59}, {60, kV60},
};

// This stops the build when a script was added without raising kSchemaVersion, or the other way
// round. It compares just the number of entries: a repeated version number, a wrong order or a
// constant paired with the wrong number would still compile.
static_assert(std::size(kScripts) == kSchemaVersion);

}  // namespace

// The span looks at an array with static storage and the texts are string literals, so the result
// stays valid for the whole run and nothing is copied. This is the one way out of the unnamed
// namespace; callers get the scripts in ascending version order.
std::span<const MigrationScript> migration_scripts() { return kScripts; }

}  // namespace lorvex::vault
