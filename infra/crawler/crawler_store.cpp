// The crawler's plans, items and counters; see crawler_store.h.
#include "infra/crawler/crawler_store.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "infra/common/ids.h"

namespace lorvex::crawler {
namespace {

using vault::db_error;
using vault::VaultError;

// The order is a contract: plan_from_row reads these columns by position, 0 to 8, and
// find_open_crawler_plan spells out the same list with a table prefix. A change here has to be
// made in all three places.
constexpr std::string_view kPlanColumns =
    "id, session_id, goal, dataset_object_id, dataset_name, fields_json, window_minutes, "
    "created_at, expires_at";
// item_from_row reads these by position; record_id (5) and error_code (7) are the two it accepts
// as NULL.
constexpr std::string_view kItemColumns =
    "id, job_id, url_key, url, title, record_id, status, error_code, created_at";

// The kind is InvalidOperation with its own code, so storage_error_name reports kCrawlerNotFound
// for it rather than NOT_FOUND.
VaultError not_found() {
  return VaultError::invalid_operation(std::string(kCrawlerNotFound), "crawler record not found");
}

// Keeps SQL NULL apart from an empty text: NULL gives nullopt, '' gives an empty string.
std::optional<std::string> optional_column(const sqlite::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_text(column);
}

// Fails as a whole when the stored field list does not parse, so a caller never gets a plan with
// missing or partial fields.
std::expected<CrawlerPlan, VaultError> plan_from_row(const sqlite::Statement& st) {
  CrawlerPlan plan;
  plan.id = st.column_text(0);
  plan.session_id = st.column_text(1);
  plan.goal = st.column_text(2);
  plan.dataset_object_id = st.column_text(3);
  plan.dataset_name = st.column_text(4);
  auto fields = parse_crawl_fields_json(st.column_text_view(5));
  if (!fields) {
    return std::unexpected(
        db_error(sqlite::Error::invalid_query("crawler_plan.fields_json does not read")));
  }
  plan.fields = std::move(*fields);
  // A negative stored value becomes 0 before the cast; without the clamp, -1 would turn into
  // 18446744073709551615 minutes.
  plan.window_minutes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.column_int64(6)));
  plan.created_at = st.column_text(7);
  plan.expires_at = st.column_text(8);
  return plan;
}

// Aggregate initialization fills CrawlerItem by position, so its member order and kItemColumns
// have to stay in step.
CrawlerItem item_from_row(const sqlite::Statement& st) {
  return CrawlerItem{st.column_text(0), st.column_text(1),      st.column_text(2),
                     st.column_text(3), st.column_text(4),      optional_column(st, 5),
                     st.column_text(6), optional_column(st, 7), st.column_text(8)};
}

// Runs a query for at most one job and treats "no row" as a successful empty optional. Callers can
// then tell absence from a database failure, and get_crawler_job turns the empty case into an
// error of its own.
template <class... Args>
std::expected<std::optional<CrawlerJobRecord>, VaultError> optional_job(sqlite::Connection& conn,
                                                                        std::string_view sql,
                                                                        const Args&... args) {
  auto st = conn.query_row(sql, args...);
  if (!st) {
    if (st.error().kind == sqlite::ErrorKind::NoRows) return std::optional<CrawlerJobRecord>{};
    return std::unexpected(db_error(std::move(st.error())));
  }
  return std::optional<CrawlerJobRecord>(crawler_job_from_row(*st));
}

// The tail is spliced in as SQL text and may carry ORDER BY and LIMIT; values belong in ?n
// placeholders bound through optional_job.
std::string job_select(std::string_view where) {
  return "SELECT " + std::string(kCrawlerJobColumns) + " FROM crawler_job " + std::string(where);
}

}  // namespace

std::string storage_error_name(const VaultError& error) {
  switch (error.kind()) {
    case VaultError::Kind::AlreadyExists:
      return "ALREADY_EXISTS";
    case VaultError::Kind::NotFound:
      return "NOT_FOUND";
    case VaultError::Kind::Credential:
      return "CREDENTIAL_ERROR";
    case VaultError::Kind::Database:
      return "DATABASE_ERROR";
    case VaultError::Kind::Integrity:
      return "INTEGRITY_ERROR";
    // The specific code of the operation is passed on; without an attached operation the name is
    // an empty string.
    case VaultError::Kind::InvalidOperation:
      return error.operation() ? error.operation()->code : std::string();
    case VaultError::Kind::Io:
      return "IO_ERROR";
  }
  // Reached only if the kind holds a value outside the cases above. The switch has no default,
  // which lets the compiler warn when a new kind is left out.
  return "DATABASE_ERROR";
}

// The outer code is the same for every storage error and the second value tells them apart, so a
// missing job gives kCrawlerStorageFailed together with kCrawlerNotFound.
CrawlerError crawler_storage_error(const VaultError& error) {
  return CrawlerError{std::string(kCrawlerStorageFailed), storage_error_name(error)};
}

// Writes the form that parse_crawl_fields_json requires, with every key present even when a field
// has no choices. A choice with value "a" and label "A" becomes the pair ["a","A"], and
// ordered_json keeps the keys in the order they are set here.
std::string crawl_fields_json(const std::vector<CrawlField>& fields) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& f : fields) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["code"] = f.code;
    o["name"] = f.name;
    o["ty"] = f.type;
    o["required"] = f.required;
    o["writable"] = f.writable;
    nlohmann::ordered_json choices = nlohmann::ordered_json::array();
    for (const auto& c : f.choices) choices.push_back({c.value, c.label});
    o["choices"] = std::move(choices);
    out.push_back(std::move(o));
  }
  // With the replace handler, invalid UTF-8 in a name or label becomes U+FFFD; the default handler
  // would throw. Such text therefore does not read back byte for byte.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All or nothing: one malformed field or choice rejects the whole list. An empty array is valid
// and gives an empty vector, and unknown extra keys are ignored.
std::optional<std::vector<CrawlField>> parse_crawl_fields_json(std::string_view text) {
  // Exceptions are switched off, so malformed text yields a discarded value, which fails the
  // is_array test like any other non-array.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<CrawlField> out;
  for (const auto& o : parsed) {
    if (!o.is_object()) return std::nullopt;
    // A missing key and a value of the wrong type both give null, so the single test below covers
    // both. The pointers refer into `parsed`, which outlives the loop.
    const auto text_of = [&o](const char* key) -> const nlohmann::json* {
      auto it = o.find(key);
      return it != o.end() && it->is_string() ? &*it : nullptr;
    };
    const auto flag_of = [&o](const char* key) -> const nlohmann::json* {
      auto it = o.find(key);
      return it != o.end() && it->is_boolean() ? &*it : nullptr;
    };
    const auto* code = text_of("code");
    const auto* name = text_of("name");
    const auto* ty = text_of("ty");
    const auto* required = flag_of("required");
    const auto* writable = flag_of("writable");
    auto choices = o.find("choices");
    if (!code || !name || !ty || !required || !writable || choices == o.end() ||
        !choices->is_array()) {
      return std::nullopt;
    }
    CrawlField field;
    field.code = code->get<std::string>();
    field.name = name->get<std::string>();
    field.type = ty->get<std::string>();
    field.required = required->get<bool>();
    field.writable = writable->get<bool>();
    for (const auto& pair : *choices) {
      // Exactly two strings are needed; ["a","A","x"] or ["a",1] makes the entire parse fail.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return std::nullopt;
      }
      field.choices.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
    }
    out.push_back(std::move(field));
  }
  return out;
}

// Works on a connection the caller already holds and takes no lock, which lets
// update_crawler_counters call it inside its own locked block.
std::expected<CrawlerJobRecord, VaultError> get_crawler_job(sqlite::Connection& conn,
                                                            std::string_view id) {
  auto job = optional_job(conn, job_select("WHERE id = ?1"), id);
  if (!job) return std::unexpected(std::move(job.error()));
  if (!*job) return std::unexpected(not_found());
  return std::move(**job);
}

std::expected<CrawlerPlan, VaultError> get_crawler_plan(sqlite::Connection& conn,
                                                        std::string_view id) {
  auto st = conn.query_row(
      "SELECT " + std::string(kPlanColumns) + " FROM crawler_plan WHERE id = ?1", id);
  if (!st) {
    if (st.error().kind == sqlite::ErrorKind::NoRows) return std::unexpected(not_found());
    return std::unexpected(db_error(std::move(st.error())));
  }
  return plan_from_row(*st);
}

// Considers jobs in any status, finished ones included. The id breaks ties between equal
// created_at values, so repeated calls pick the same row.
std::expected<std::optional<CrawlerJobRecord>, VaultError> find_latest_crawler_job(
    sqlite::Connection& conn, std::string_view session_id) {
  return optional_job(conn,
                      job_select("WHERE session_id = ?1 ORDER BY created_at DESC, id DESC LIMIT 1"),
                      session_id);
}

// A plan is open while it has no job and has not expired. The LEFT JOIN gives NULL job columns for
// a plan without a job, and j.id IS NULL keeps just those; a plan whose expires_at equals the
// current time is already out.
std::expected<std::optional<CrawlerPlan>, VaultError> find_open_crawler_plan(
    sqlite::Connection& conn, std::string_view session_id) {
  auto st = conn.query_row(
      "SELECT p.id, p.session_id, p.goal, p.dataset_object_id, p.dataset_name, p.fields_json, "
      "p.window_minutes, p.created_at, p.expires_at FROM crawler_plan p LEFT JOIN crawler_job j "
      "ON j.plan_id = p.id WHERE p.session_id = ?1 AND j.id IS NULL AND p.expires_at > " +
          std::string(kSqlNow) + " ORDER BY p.created_at DESC, p.id DESC LIMIT 1",
      session_id);
  if (!st) {
    if (st.error().kind == sqlite::ErrorKind::NoRows) return std::optional<CrawlerPlan>{};
    return std::unexpected(db_error(std::move(st.error())));
  }
  // If the newest open plan has unreadable fields, the call fails; it does not fall back to an
  // older plan.
  auto plan = plan_from_row(*st);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<CrawlerPlan>(std::move(*plan));
}

// created_at comes from the database clock, while expires_at is stored as the caller gives it and
// has to compare correctly with kSqlNow in find_open_crawler_plan. fields_json is not checked
// here, so bad text surfaces only when the plan is read.
std::expected<void, VaultError> insert_crawler_plan(
    sqlite::Connection& conn, std::string_view id, std::string_view session_id,
    std::string_view goal, std::string_view dataset_object_id, std::string_view dataset_name,
    std::string_view fields_json, std::uint64_t window_minutes, std::string_view expires_at) {
  auto r = conn.execute(
      "INSERT INTO crawler_plan (id, session_id, goal, dataset_object_id, dataset_name, "
      "fields_json, window_minutes, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, " +
          std::string(kSqlNow) + ", ?8)",
      id, session_id, goal, dataset_object_id, dataset_name, fields_json,
      static_cast<std::int64_t>(window_minutes), expires_at);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

// The check for a job and the delete are one statement, so no job can slip in between them. False
// means that nothing was deleted, either because the id is unknown or because the plan already has
// a job.
std::expected<bool, VaultError> discard_crawler_plan(sqlite::Connection& conn,
                                                     std::string_view plan_id) {
  auto r = conn.execute(
      "DELETE FROM crawler_plan WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM crawler_job WHERE "
      "plan_id = ?1)",
      plan_id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  // Refers to the latest statement on this connection, so nothing else may run on it before this
  // read.
  return conn.changes() > 0;
}

// Returns the oldest items first, and only those that reached the dataset as created or updated. A
// limit of 0 gives an empty list.
std::expected<std::vector<CrawlerItem>, VaultError> list_written_crawler_items(
    sqlite::Connection& conn, std::string_view job_id, std::size_t limit) {
  auto st = conn.prepare("SELECT " + std::string(kItemColumns) +
                         " FROM crawler_item WHERE job_id = ?1 AND status IN "
                         "('created','updated') ORDER BY created_at ASC, id ASC LIMIT ?2");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(job_id, static_cast<std::int64_t>(limit)); !b) {
    return std::unexpected(db_error(std::move(b.error())));
  }
  std::vector<CrawlerItem> out;
  for (;;) {
    auto row = st->step();
    // An error partway through drops the rows gathered so far instead of returning a short list.
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    if (!*row) return out;
    out.push_back(item_from_row(*st));
  }
}

// Takes the vault's connection lock itself, unlike the functions above that are handed a
// connection. The record is built before the lock is released.
std::expected<std::optional<CrawlerJobRecord>, VaultError> find_crawler_job_by_plan(
    vault::Vault& vault, std::string_view plan_id) {
  auto db = vault.lock_db();
  return optional_job(db.conn(), job_select("WHERE plan_id = ?1"), plan_id);
}

std::expected<std::optional<CrawlerJobRecord>, VaultError> find_active_crawler_job(
    vault::Vault& vault, std::string_view session_id) {
  auto db = vault.lock_db();
  return optional_job(db.conn(),
                      job_select("WHERE session_id = ?1 AND status IN ('queued','running') "
                                 "ORDER BY created_at DESC, id DESC LIMIT 1"),
                      session_id);
}

// Writes absolute totals, not increments, so repeating a call does no harm and a failed write is
// made good by the next successful one. Failures are silent and send no event.
void update_crawler_counters(vault::Vault& vault, std::string_view job_id, const CrawlCounters& c,
                             const CrawlerEvents& events) {
  std::optional<CrawlerJobRecord> job;
  {
    auto db = vault.lock_db();
    auto& conn = db.conn();
    auto r = conn.execute(
        "UPDATE crawler_job SET records_created = ?1, records_updated = ?2, records_skipped = "
        "?3, pages_fetched = ?4, searches_used = ?5, model_calls = ?6, updated_at = " +
            std::string(kSqlNow) + " WHERE id = ?7",
        static_cast<std::int64_t>(c.records_created), static_cast<std::int64_t>(c.records_updated),
        static_cast<std::int64_t>(c.records_skipped), static_cast<std::int64_t>(c.pages_fetched),
        static_cast<std::int64_t>(c.searches_used), static_cast<std::int64_t>(c.model_calls),
        job_id);
    // Zero changed rows means the job id is unknown, so there is no progress to report.
    if (!r || conn.changes() == 0) return;
    // Reads the row back under the same lock, so the event carries the complete job with the new
    // updated_at.
    auto read = get_crawler_job(conn, job_id);
    if (!read) return;
    job = std::move(*read);
  }
  // Sent after the block has released the connection lock, so a receiver does not run while it is
  // held.
  events.progress(*job);
}

// Stores the outcome of one page and announces it. When the insert is ignored because the job
// already has a row for this url_key, the select finds that earlier row, and the event then
// carries its id and status instead of the arguments.
void record_crawler_item(vault::Vault& vault, std::string_view job_id, std::string_view url_key,
                         std::string_view url, std::string_view title,
                         const std::optional<std::string>& record_id, std::string_view status,
                         const std::optional<std::string>& error_code,
                         const CrawlerEvents& events) {
  std::optional<CrawlerItem> item;
  {
    auto db = vault.lock_db();
    auto& conn = db.conn();
    auto r = conn.execute(
        "INSERT OR IGNORE INTO crawler_item (id, job_id, url_key, url, title, record_id, status, "
        "error_code, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, " +
            std::string(kSqlNow) + ")",
        common::new_uuid_v4(), job_id, url_key, url, title, record_id, status, error_code);
    // The failure is only logged, so the caller carries on without this item. The precision form
    // %.*s is needed because a string_view need not end in a null character.
    if (!r) {
      std::fprintf(stderr, "lorvex: crawl item of job %.*s was not stored (DATABASE_ERROR)\n",
                   static_cast<int>(job_id.size()), job_id.data());
      return;
    }
    auto st = conn.query_row("SELECT " + std::string(kItemColumns) +
                                 " FROM crawler_item WHERE job_id = ?1 AND url_key = ?2",
                             job_id, url_key);
    // An ignored insert can also leave no matching row; then there is nothing to announce.
    if (!st) return;
    item = item_from_row(*st);
  }
  events.item(*item);
}

}  // namespace lorvex::crawler
