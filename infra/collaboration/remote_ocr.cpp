// Platform OCR tasks: see remote_ocr.h.
#include "infra/collaboration/remote_ocr.h"

#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "core/helpers/base64.h"
#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "core/text/normalize.h"
#include "infra/blob/blob_store.h"
#include "infra/collaboration/remote_wiki.h"
#include "infra/common/ids.h"
#include "infra/library/blob_sweep.h"
#include "infra/library/document_reads.h"
#include "infra/library/store_parsed.h"
#include "infra/library/version_writer.h"
#include "infra/sqlite/transaction.h"

namespace lorvex::collaboration {
namespace {

using nlohmann::json;

// Turns a stored source that waits for recognition into a remote job and its answer into a new
// document version. create_ocr_task writes a queued row with the complete request text;
// run_remote_ocr_job then takes that row through session checks, a lease, one remote call and
// either apply_ocr_result or finish_ocr_task. The processing_task row is the only state shared
// between steps, so a task can be continued after a restart. Database work is done in short locked
// sections, and none of them is open while the remote call runs.
constexpr auto kOcrStorage = RemoteErrorCode::LocalStorageFailure;
// Marks content that contradicts itself, such as a hash mismatch, a malformed answer or an
// unreadable job id. Failed SQL and unreadable columns report kOcrStorage instead.
constexpr auto kOcrIntegrity = RemoteErrorCode::IntegrityFailure;
// This is an SQL expression, not a value: it must be spliced into the statement text, because a
// bound parameter would store the words themselves.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

std::unexpected<RemoteErrorCode> ocr_fail(RemoteErrorCode c) { return std::unexpected(c); }

// Runs `body` in "BEGIN IMMEDIATE" ... "COMMIT" on the locked connection; a failure rolls back.
template <class T, class Body>
std::expected<T, RemoteErrorCode> ocr_transaction(vault::Vault& vault, Body&& body) {
  // The lock is declared before the transaction, so it is destroyed after it and covers the whole
  // span from begin to commit. The body gets the locked connection and should use that rather than
  // lock the vault again.
  auto db = vault.lock_db();
  // Immediate mode takes SQLite's write lock at the start, so what the body reads cannot be
  // changed by another writer before the body's own writes.
  auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
  if (!tx) return ocr_fail(kOcrStorage);
  std::expected<T, RemoteErrorCode> result = body(db.conn());
  if (!result) {
    tx->rollback();
    return result;
  }
  if (!tx->commit()) return ocr_fail(kOcrStorage);
  return result;
}

// Reads a job id back from its text column. One leading plus sign is accepted, so "+7" gives 7,
// while "", "+", "-7" and "7 " give nothing.
std::optional<std::uint64_t> parse_job_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 the digit 5 still fits
    // and gives the largest 64-bit value, but for the digit 6 the limit drops to
    // 1844674407370955160 and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Accepts integers only: 3 passes, while -3, 3.0 and "3" give nothing. The signed branch is needed
// because a JSON value can hold a non-negative number in signed form.
std::optional<std::uint64_t> json_uint(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

// The status words accepted from a job description. They are written unchanged to the task row, so
// a new word here also needs a decision in the status lists of the SQL below and in the early
// return of run_remote_ocr_job.
constexpr std::string_view kStatuses[] = {
    "queued",    "running",   "paused", "verification_pending",
    "succeeded", "cancelled", "failed", "needs_review"};

bool is_status(std::string_view s) {
  for (auto w : kStatuses) {
    if (w == s) return true;
  }
  return false;
}

// Limits a remote error code to 64 ASCII letters, digits and underscores before it is stored. The
// empty string passes.
bool is_code_text(std::string_view s) {
  if (s.size() > 64) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Tells whether a byte offset falls between characters. In a text holding only "é", which is two
// bytes, offsets 0 and 2 pass, 1 hits a continuation byte and 3 lies past the end.
bool on_boundary(std::string_view s, std::uint64_t at) {
  return at == 0 || at == s.size() ||
         (at < s.size() && !base::is_utf8_continuation(static_cast<unsigned char>(s[at])));
}

bool has_non_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // A sequence that does not decode counts as content, so only text made up wholly of valid
    // white space is treated as blank.
    auto cp = base::utf8_next(s, pos);
    if (!cp || !helpers::is_white_space(*cp)) return true;
  }
  return false;
}

}  // namespace

// Accepts either a source id or a document id. If several pending documents share the source, the
// one with the lowest document id is taken, which keeps the choice stable between calls.
std::expected<PendingOcrSource, RemoteErrorCode> find_pending_ocr_sources(vault::Vault& vault,
                                                                          std::string_view id) {
  auto db = vault.lock_db();
  auto row = db->query_row(
      "SELECT s.id, s.source_hash, s.media_type, s.size, d.id FROM source s JOIN "
      "local_document_source ds ON ds.source_id=s.id JOIN local_document d ON "
      "d.id=ds.document_id WHERE (s.id=?1 OR d.id=?1) AND d.content_status='pending_ocr' ORDER "
      "BY d.id LIMIT 1",
      id);
  if (!row) {
    // No row means that the id is unknown or its document is not waiting for recognition; both are
    // the caller's input error, unlike a failed query.
    if (row.error().kind == sqlite::ErrorKind::NoRows)
      return ocr_fail(RemoteErrorCode::InvalidInput);
    return ocr_fail(kOcrStorage);
  }
  auto sid = row->get_text(0);
  auto hash = row->get_text(1);
  auto media = row->get_text(2);
  auto size = row->get_int64(3);
  auto doc = row->get_text(4);
  if (!sid || !hash || !media || !size || !doc || *size < 0) return ocr_fail(kOcrStorage);
  // Checks the recorded size, so an oversized source is refused before its blob is read and grows
  // by a third in base64.
  if (static_cast<std::uint64_t>(*size) > kMaxRemoteOcrSourceBytes) {
    return ocr_fail(RemoteErrorCode::RequestTooLarge);
  }
  return PendingOcrSource{*sid, *hash, *media, static_cast<std::uint64_t>(*size), *doc};
}

// Looks up the source first, then reads, verifies, encodes and inserts within one transaction. The
// task is reloaded after the commit, so the caller gets the row as stored, joined with its
// account.
std::expected<RemoteOcrTask, RemoteErrorCode> create_ocr_task(
    vault::Vault& vault, std::string_view task_id, std::string_view id,
    std::string_view account_session_id, const BoundaryConfirmation& confirmation) {
  auto p = find_pending_ocr_sources(vault, id);
  if (!p) return std::unexpected(p.error());
  auto done = ocr_transaction<
      bool>(vault, [&](sqlite::Connection& conn) -> std::expected<bool, RemoteErrorCode> {
    auto blob = conn.query_text("SELECT blob_hash FROM source WHERE id=?1", p->source_id);
    if (!blob) return ocr_fail(kOcrStorage);
    auto bytes = blob::read_blob(vault.path(), *blob);
    if (!bytes) return ocr_fail(kOcrIntegrity);
    std::string base64;
    std::string request;
    // Clears the source bytes and both strings derived from them. It captures by reference, so it
    // also covers strings filled later; each return after a successful blob read must call it
    // first.
    auto wipe = [&] {
      std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
      helpers::wipe_string_capacity(base64);
      helpers::wipe_string_capacity(request);
    };
    // The blob is found by its blob hash but verified against the source hash that goes into the
    // request. A mismatch stops here, so the request never names a hash its content does not have.
    if (text::blake3_hex(*bytes) != p->source_hash) {
      wipe();
      return ocr_fail(kOcrIntegrity);
    }
    base64 = helpers::base64_encode(std::span<const std::uint8_t>(*bytes),
                                    helpers::Base64Alphabet::Standard, true);
    // This one text is embedded in the request, hashed and stored in its own column. Serialising
    // it separately for each use could make the stored hash disagree with what was sent.
    const std::string confirmation_text = boundary_confirmation_json(confirmation);
    // The ids and media type go through dump() for quoting and escaping. The base64 text needs
    // only plain quotes because its alphabet has no character that JSON escapes, and the
    // confirmation is inserted as a JSON value, not as a string.
    request = R"({"sourceId":)" + json(p->source_id).dump() + R"(,"sourceHash":)" +
              json(p->source_hash).dump() + R"(,"mediaType":)" + json(p->media_type).dump() +
              R"(,"contentBase64":")" + base64 + R"(","confirmation":)" + confirmation_text + "}";
    // Allows one open OCR task per source. The check shares the immediate transaction with the
    // insert, so two callers cannot both find nothing open. A failed, cancelled, succeeded or
    // needs_review task does not block a new one.
    auto open = conn.query_int64(
        "SELECT EXISTS(SELECT 1 FROM processing_task WHERE source_id=?1 AND task_type='ocr' AND "
        "status IN ('queued','running','paused','verification_pending'))",
        p->source_id);
    if (!open) {
      wipe();
      return ocr_fail(kOcrStorage);
    }
    if (*open != 0) {
      wipe();
      return ocr_fail(RemoteErrorCode::IdempotencyConflict);
    }
    auto ins = conn.execute(
        std::string("INSERT INTO processing_task (id, document_id, source_id, task_type, "
                    "provider_type, provider_name, data_boundary, confirmation_id, "
                    "confirmation_hash, confirmation_at, status, account_session_id, request, "
                    "confirmation, created_at, updated_at) VALUES (?1, ?2, ?3, 'ocr', 'corvane', "
                    "'corvane_ocr', 'corvane_server', ?4, ?5, ?6, 'queued', ?7, ?8, ?9, ") +
            std::string(kNow) + ", " + std::string(kNow) + ")",
        task_id, p->document_id, p->source_id, confirmation.confirmation_id,
        base::sha256_hex(confirmation_text), confirmation.confirmed_at, account_session_id, request,
        confirmation_text);
    // The insert has already run, so the buffers can be cleared before its result is examined;
    // this one call serves both outcomes.
    wipe();
    if (!ins) return ocr_fail(kOcrStorage);
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return load_ocr_task(vault, task_id);
}

// Joins the task with its account session, so the result carries the account identity that
// run_remote_ocr_job compares. A task whose session row is gone is reported like one that does not
// exist.
std::expected<RemoteOcrTask, RemoteErrorCode> load_ocr_task(vault::Vault& vault,
                                                            std::string_view task_id) {
  auto db = vault.lock_db();
  auto row = db->query_row(
      "SELECT t.source_id, t.document_id, t.account_session_id, t.status, t.remote_job_id, "
      "t.attempts, t.error_code, t.result_version_id, a.tenant_id, a.sys_user_id, a.sub_user_id, "
      "a.endpoint FROM processing_task t JOIN account_session a ON a.id=t.account_session_id "
      "WHERE t.id=?1 AND t.task_type='ocr'",
      task_id);
  if (!row) {
    if (row.error().kind == sqlite::ErrorKind::NoRows) {
      return ocr_fail(RemoteErrorCode::ResourceNotFoundOrForbidden);
    }
    return ocr_fail(kOcrStorage);
  }
  auto source = row->get_text(0);
  auto doc = row->get_text(1);
  auto session = row->get_text(2);
  auto status = row->get_text(3);
  auto job = row->get_optional_text(4);
  auto attempts = row->get_int64(5);
  auto code = row->get_optional_text(6);
  auto result = row->get_optional_text(7);
  auto tenant = row->get_text(8);
  auto sys = row->get_text(9);
  auto sub = row->get_optional_text(10);
  auto endpoint = row->get_optional_text(11);
  // The outer test covers columns that could not be read; for the optional ones, a stored NULL is
  // still a successful read. The upper bound on attempts is the largest 32-bit value, so the later
  // cast cannot truncate.
  if (!source || !doc || !session || !status || !job || !attempts || !code || !result || !tenant ||
      !sys || !sub || !endpoint || *attempts < 0 || *attempts > 4294967295LL) {
    return ocr_fail(kOcrStorage);
  }
  // An account session may lack an endpoint, but an OCR task cannot be tied to a server without
  // one.
  if (!*endpoint) return ocr_fail(kOcrIntegrity);
  RemoteOcrTask t{std::string(task_id),
                  *source,
                  *doc,
                  *session,
                  *status,
                  std::nullopt,
                  static_cast<std::uint32_t>(*attempts),
                  *code,
                  *result,
                  *tenant,
                  *sys,
                  *sub,
                  **endpoint};
  // No job id means that no answer has been applied yet. An id that is present but unreadable must
  // fail: treating it as absent would submit the work a second time.
  if (*job) {
    auto parsed = parse_job_id(**job);
    if (!parsed) return ocr_fail(kOcrIntegrity);
    t.remote_job_id = *parsed;
  }
  return t;
}

// Loads each task through load_ocr_task so that the same checks apply. The first task that fails
// to load ends the listing with its code, and no partial list is returned.
std::expected<std::vector<RemoteOcrTask>, RemoteErrorCode> list_account_ocr_tasks(
    vault::Vault& vault) {
  std::vector<std::string> ids;
  {
    // The inner scope releases the connection before load_ocr_task locks it again for each id.
    auto db = vault.lock_db();
    auto listed = db->query_column_texts(
        "SELECT id FROM processing_task WHERE task_type='ocr' AND account_session_id IS NOT NULL "
        "ORDER BY created_at,id");
    if (!listed) return ocr_fail(kOcrStorage);
    ids = std::move(*listed);
  }
  std::vector<RemoteOcrTask> out;
  for (const auto& id : ids) {
    auto t = load_ocr_task(vault, id);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Claims the task in a single UPDATE, so testing and taking the lease cannot be separated. A lease
// taken at second 1000 lasts until 1075, and from 1075 on another caller may take it. Attempts
// rise only while there is no job id, so they count submissions and not polls.
std::expected<void, RemoteErrorCode> lease_ocr_task(vault::Vault& vault, std::string_view task_id) {
  auto db = vault.lock_db();
  auto u = db->execute(
      std::string("UPDATE processing_task SET status='running', local_lease_until=unixepoch() + "
                  "?2, attempts = attempts + (CASE WHEN remote_job_id IS NULL THEN 1 ELSE 0 END), "
                  "updated_at=") +
          std::string(kNow) +
          " WHERE id=?1 AND status IN ('queued','paused','running','verification_pending') AND "
          "(local_lease_until IS NULL OR local_lease_until <= unixepoch())",
      task_id, kRemoteOcrLeaseSeconds);
  if (!u) return ocr_fail(kOcrStorage);
  // The count belongs to the latest statement on this connection, so it must be read under the
  // same lock. Zero rows covers a live lease, a settled status and an unknown id alike.
  if (db->changes() != 1) return ocr_fail(RemoteErrorCode::Processing);
  return {};
}

std::expected<std::string, RemoteErrorCode> load_ocr_request(vault::Vault& vault,
                                                             std::string_view task_id) {
  auto db = vault.lock_db();
  auto text = db->query_text("SELECT request FROM processing_task WHERE id=?1", task_id);
  if (!text) return ocr_fail(kOcrStorage);
  return std::move(*text);
}

// Settles a step that produced no applicable answer and drops the lease, so the next step need not
// wait for it to expire. Tasks that have a result, succeeded or were cancelled stay as they are,
// and the call still reports success then.
std::expected<void, RemoteErrorCode> finish_ocr_task(vault::Vault& vault, std::string_view task_id,
                                                     std::string_view status,
                                                     std::string_view error_code) {
  auto db = vault.lock_db();
  auto u = db->execute(std::string("UPDATE processing_task SET status=?2, error_code=?3, "
                                   "local_lease_until=NULL, updated_at=") +
                           std::string(kNow) +
                           " WHERE id=?1 AND result_version_id IS NULL AND status NOT IN "
                           "('succeeded','cancelled')",
                       task_id, status, error_code);
  if (!u) return ocr_fail(kOcrStorage);
  return {};
}

// Checks the job's identity outside the transaction and its result inside it. Any failure inside
// rolls back the version, the document status and the task update together.
std::expected<RemoteOcrTask, RemoteErrorCode> apply_ocr_result(vault::Vault& vault,
                                                               std::string_view task_id,
                                                               std::string_view job_text) {
  auto task = load_ocr_task(vault, task_id);
  if (!task) return std::unexpected(task.error());
  // Makes a repeated answer harmless: once a version is tied to the task, the job text is not even
  // parsed.
  if (task->result_version_id) return task;

  const json job = json::parse(job_text, nullptr, false);
  if (!job.is_object()) return ocr_fail(kOcrIntegrity);
  const auto jid = job.find("jobId");
  if (jid == job.end() || !(jid->is_number_unsigned() || jid->is_number_integer())) {
    return ocr_fail(kOcrIntegrity);
  }
  const auto job_id = json_uint(*jid);
  if (!job_id || *job_id == 0) return ocr_fail(kOcrIntegrity);
  if (auto t = job.find("type"); t == job.end() || *t != "ocr") return ocr_fail(kOcrIntegrity);
  // A known job id must stay the same, or the result of another job could be stored under this
  // task. The first answer is accepted with any non-zero id.
  if (task->remote_job_id && *task->remote_job_id != *job_id) return ocr_fail(kOcrIntegrity);
  const auto st = job.find("status");
  if (st == job.end() || !st->is_string() || !is_status(st->get_ref<const std::string&>())) {
    return ocr_fail(kOcrIntegrity);
  }
  const std::string status = st->get<std::string>();
  std::optional<std::string> code;
  // An unusable error code is dropped instead of failing the answer, as it only describes the
  // outcome; the column then becomes NULL.
  if (auto e = job.find("errorCode");
      e != job.end() && e->is_string() && is_code_text(e->get_ref<const std::string&>())) {
    code = e->get<std::string>();
  }

  const bool keep = library::keep_originals_enabled();
  std::vector<std::string> released;
  std::optional<std::string> new_version;
  auto applied = ocr_transaction<bool>(
      vault, [&](sqlite::Connection& conn) -> std::expected<bool, RemoteErrorCode> {
        // The task was loaded before this transaction took the lock, so another caller may have
        // applied a result since. Reading the column again here prevents a second version.
        auto current = conn.query_optional_text(
            "SELECT result_version_id FROM processing_task WHERE id=?1", task_id);
        if (!current) return ocr_fail(kOcrStorage);
        if (!*current && status == "succeeded") {
          const json result = job.value("result", json());
          auto hash =
              conn.query_text("SELECT source_hash FROM source WHERE id=?1", task->source_id);
          if (!hash) return ocr_fail(kOcrStorage);
          // Returns a pointer into the result, or null if the member is missing or not a string. A
          // result that is not an object yields null for each key and so fails the checks below.
          auto str = [&](const char* key) -> const std::string* {
            auto it = result.is_object() ? result.find(key) : result.end();
            if (!result.is_object() || it == result.end() || !it->is_string()) return nullptr;
            return &it->get_ref<const std::string&>();
          };
          const std::string* source_id = str("sourceId");
          const std::string* source_hash = str("sourceHash");
          const std::string* markdown = str("markdown");
          const std::string* provider = str("provider");
          const std::string* model = str("modelVersion");
          // The answer must echo this task's source id and stored hash, which ties the text to the
          // bytes submitted. The size limits count bytes, not characters.
          if (!source_id || *source_id != task->source_id || !source_hash ||
              *source_hash != *hash || !markdown || markdown->size() > 8388608 ||
              !has_non_white_space(*markdown) || !provider || provider->empty() || !model ||
              model->empty() || model->size() > 256) {
            return ocr_fail(kOcrIntegrity);
          }
          const json& pages = result["pages"];
          if (!pages.is_array() || pages.empty() || pages.size() > 100)
            return ocr_fail(kOcrIntegrity);
          std::uint64_t expected_page = 1;
          std::uint64_t previous_end = 0;
          for (const auto& page : pages) {
            if (!page.is_object()) return ocr_fail(kOcrIntegrity);
            auto s = page.contains("startByte") ? json_uint(page["startByte"]) : std::nullopt;
            auto e = page.contains("endByte") ? json_uint(page["endByte"]) : std::nullopt;
            auto n = page.contains("page") ? json_uint(page["page"]) : std::nullopt;
            // Pages must be numbered 1, 2, 3 in order, without overlap, and cut the text only
            // between characters. For 10 bytes, 0-4 and 4-10 pass, as do 0-4 and 5-10, because
            // gaps are allowed; 0-5 and 4-10 fail since 4 is below the previous end.
            if (!s || !e || !n || *s < previous_end || *n != expected_page || *s > *e ||
                *e > markdown->size() || !on_boundary(*markdown, *s) ||
                !on_boundary(*markdown, *e)) {
              return ocr_fail(kOcrIntegrity);
            }
            ++expected_page;
            previous_end = *e;
          }
          // Together with the loop, this pins the first page to the start of the text and the last
          // to its end.
          if (json_uint(pages.front()["startByte"]) != 0u ||
              json_uint(pages.back()["endByte"]) != markdown->size()) {
            return ocr_fail(kOcrIntegrity);
          }
          const json& warnings = result.contains("warnings") ? result["warnings"] : json();
          // A missing list becomes null here and is refused; a job without warnings has to send an
          // empty array.
          if (!warnings.is_array() || warnings.size() > 102) return ocr_fail(kOcrIntegrity);
          for (const auto& w : warnings) {
            if (!w.is_string() || w.get_ref<const std::string&>().size() > 256) {
              return ocr_fail(kOcrIntegrity);
            }
          }
          const std::string quality = json{
              {"eligibility", "draft"},
              {"qualityGate", "not_run"},
              {"warnings", warnings}}.dump();
          const std::string normalised = text::normalize_newlines(*markdown);
          // Yields the version number and the parent version. Taking them on this connection
          // inside the transaction keeps another writer from claiming the same number before the
          // insert.
          auto slot = library::detail::next_version_slot(conn, task->document_id);
          if (!slot) return ocr_fail(kOcrStorage);
          const std::string version_id = common::new_uuid_v4();
          library::detail::VersionRow row;
          row.id = version_id;
          row.document_id = task->document_id;
          row.version_no = slot->first;
          row.kind = "parsed";
          row.parent_version_id = slot->second;
          row.markdown = normalised;
          row.outline = "[]";
          // nlohmann::json keeps object members in ascending byte order of their names, so these
          // texts list their members (and each page's) sorted, as stored records must.
          row.structure = json{
              {"format", "ocr"},
              {"modelVersion", *model},
              {"pages", pages},
              {"provider", *provider},
              {"remoteJobId",
               *job_id}}.dump();
          row.quality = quality;
          row.data_boundary = "corvane_server";
          row.source_location = json{{"locations", pages}, {"sourceId", task->source_id}}.dump();
          row.provider_name = *provider;
          row.model_version = *model;
          if (!library::detail::insert_version_row(conn, row)) return ocr_fail(kOcrStorage);
          // Leaving pending_ocr also removes the document from what find_pending_ocr_sources can
          // return.
          if (!conn.execute(std::string("UPDATE local_document SET content_status='draft', "
                                        "updated_at=") +
                                std::string(kNow) + " WHERE id=?1",
                            task->document_id)) {
            return ocr_fail(kOcrStorage);
          }
          if (!keep) {
            auto r = library::release_source_originals(conn, task->document_id);
            if (!r) return ocr_fail(kOcrStorage);
            // Only the hashes are collected here. The blobs are dealt with after the commit,
            // because a rollback could not bring deleted files back.
            released = std::move(*r);
          }
          if (!conn.execute("UPDATE processing_task SET result_version_id=?2 WHERE id=?1 AND "
                            "result_version_id IS NULL",
                            task_id, version_id)) {
            return ocr_fail(kOcrStorage);
          }
          new_version = version_id;
        }
        // Runs for unfinished jobs too. Storing the job id makes the next step poll instead of
        // submit, and clearing the lease lets that step start at once.
        if (!conn.execute(std::string("UPDATE processing_task SET remote_job_id=?2, status=?3, "
                                      "error_code=?4, local_lease_until=NULL, updated_at=") +
                              std::string(kNow) + " WHERE id=?1",
                          task_id, std::to_string(*job_id), status, code)) {
          return ocr_fail(kOcrStorage);
        }
        return true;
      });
  if (!applied) return std::unexpected(applied.error());
  if (!released.empty()) library::release_unreferenced_blobs(vault, released);
  // Readers are told only after the commit, when the new version is visible to them. An answer
  // that merely changed the status skips this.
  if (new_version) {
    library::invalidate_document_cache(vault, task->document_id);
    library::notify_rag_runner(vault);
  }
  return load_ocr_task(vault, task_id);
}

std::expected<RemoteOcrTask, RemoteErrorCode> run_remote_ocr_job(const RemoteContext& ctx,
                                                                 std::string_view task_id,
                                                                 bool force) {
  vault::Vault& vault = *ctx.vault;
  auto task = load_ocr_task(vault, task_id);
  if (!task) return std::unexpected(task.error());
  const std::string& s = task->status;
  // These statuses end the automatic steps, and force does not reopen them.
  if (s == "failed" || s == "needs_review" || s == "succeeded" || s == "cancelled") return task;
  auto reload = [&]() { return load_ocr_task(vault, task_id); };
  auto session = load_active_session(ctx);
  if (!session) {
    (void)finish_ocr_task(vault, task_id, "paused", chat::remote_error_code_word(session.error()));
    return reload();
  }
  // Compares the account and server rather than the session id, so signing in again to the same
  // account lets the task continue. Any difference pauses it before anything is sent.
  if (session->tenant_id != task->tenant_id || session->sys_user_id != task->sys_user_id ||
      session->sub_user_id != task->sub_user_id || session->endpoint != task->endpoint) {
    (void)finish_ocr_task(vault, task_id, "paused", "ACCOUNT_IDENTITY_CHANGED");
    return reload();
  }
  // With the limit at 3, tasks with 0, 1 or 2 attempts may submit; after the third lease the count
  // is 3 and the task stops here. A task with a job id is not limited, since polling creates no
  // new job.
  if (!task->remote_job_id && !force && task->attempts >= kRemoteOcrSubmitAttempts) {
    (void)finish_ocr_task(vault, task_id, "verification_pending", "SUBMISSION_OUTCOME_UNKNOWN");
    return reload();
  }
  // The lease is taken after the account checks and before the call. If another caller holds it,
  // the error is returned without touching the row, which belongs to that caller's step.
  if (auto leased = lease_ocr_task(vault, task_id); !leased) {
    return std::unexpected(leased.error());
  }
  std::expected<std::string, RemoteErrorCode> answer;
  if (task->remote_job_id) {
    answer =
        remote_call(ctx, "GET", std::string(kJobsPath) + std::to_string(*task->remote_job_id), "");
  } else {
    auto request = load_ocr_request(vault, task_id);
    if (!request) return std::unexpected(request.error());
    answer = remote_call(ctx, "POST", kOcrSubmitPath, *request);
    helpers::wipe_string_capacity(*request);
  }
  if (!answer) {
    const RemoteErrorCode c = answer.error();
    const std::string word(chat::remote_error_code_word(c));
    std::string_view next = "failed";
    // A network failure leaves open whether the server received the submission, so the task stays
    // resumable. Session, permission and not-found failures pause it, since they may depend on the
    // account; any other code fails it for good.
    if (c == RemoteErrorCode::NetworkUnavailable) {
      next = "verification_pending";
    } else if (c == RemoteErrorCode::CredentialExpired ||
               c == RemoteErrorCode::AccountIdentityChanged ||
               c == RemoteErrorCode::PermissionDenied ||
               c == RemoteErrorCode::ResourceNotFoundOrForbidden) {
      next = "paused";
    }
    (void)finish_ocr_task(vault, task_id, next, word);
    return reload();
  }
  auto applied = apply_ocr_result(vault, task_id, *answer);
  // The answer arrived but could not be applied. The task stays resumable with the code recorded,
  // and the caller gets the error itself instead of a reloaded task.
  if (!applied) {
    (void)finish_ocr_task(vault, task_id, "verification_pending",
                          chat::remote_error_code_word(applied.error()));
    return std::unexpected(applied.error());
  }
  return applied;
}

}  // namespace lorvex::collaboration
