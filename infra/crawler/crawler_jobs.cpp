// Crawler jobs: see crawler_jobs.h.
#include "infra/crawler/crawler_jobs.h"

#include <algorithm>
#include <array>

namespace lorvex::crawler {
namespace {

using vault::db_error;
using vault::VaultError;

// Reads crawler_job rows into records and settles the jobs left queued or running. Rows are read
// by column position, so crawler_job_from_row depends on the order of kCrawlerJobColumns, which
// load_crawler_jobs puts in its query. close_unfinished_crawler_jobs notes the ids, updates the
// rows and then loads them the same way. The words in this table must stay in the order of the
// CrawlerJobStatus enumerators, since both conversions go by index.
constexpr std::array<std::string_view, 7> kJobStatusTexts{
    "queued", "running", "interrupted", "completed", "expired", "cancelled", "failed"};

std::expected<std::vector<std::string>, VaultError> select_job_ids(sqlite::Connection& conn,
                                                                   const std::string& sql) {
  auto ids = conn.query_column_texts(sql);
  if (!ids) return std::unexpected(db_error(std::move(ids.error())));
  return std::move(*ids);
}

}  // namespace

std::string_view crawler_job_status_text(CrawlerJobStatus status) {
  // No range check, so the status must be a declared enumerator; expired, for instance, is 4 and
  // picks the fifth word.
  return kJobStatusTexts[static_cast<std::size_t>(status)];
}

std::optional<CrawlerJobStatus> crawler_job_status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kJobStatusTexts.size(); ++i) {
    // The match is exact and case-sensitive, so "Running" gives no status.
    if (kJobStatusTexts[i] == text) return static_cast<CrawlerJobStatus>(i);
  }
  return std::nullopt;
}

CrawlerJobRecord crawler_job_from_row(const sqlite::Statement& st) {
  const auto optional_text = [&st](int column) -> std::optional<std::string> {
    // Tested first so that a NULL column stays distinct from one holding empty text.
    if (st.is_null(column)) return std::nullopt;
    return st.column_text(column);
  };
  const auto count = [&st](int column) {
    // A negative count becomes 0; cast directly, -1 would turn into 18446744073709551615.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.column_int64(column)));
  };
  CrawlerJobRecord j;
  j.id = st.column_text(0);
  j.plan_id = st.column_text(1);
  j.session_id = st.column_text(2);
  j.status = crawler_job_status_from_text(st.column_text(3)).value_or(CrawlerJobStatus::failed);
  j.dataset_name = st.column_text(4);
  j.goal = st.column_text(5);
  j.window_minutes = count(6);
  j.deadline_at = st.column_text(7);
  j.started_at = optional_text(8);
  j.finished_at = optional_text(9);
  j.records_created = count(10);
  j.records_updated = count(11);
  j.records_skipped = count(12);
  j.pages_fetched = count(13);
  j.searches_used = count(14);
  j.model_calls = count(15);
  j.error_code = optional_text(16);
  j.error_detail = optional_text(17);
  j.created_at = st.column_text(18);
  j.updated_at = st.column_text(19);
  return j;
}

std::expected<std::vector<CrawlerJobRecord>, VaultError> load_crawler_jobs(
    sqlite::Connection& conn, const std::vector<std::string>& ids) {
  std::vector<CrawlerJobRecord> jobs;
  // Prepared once and reused for each id.
  auto st =
      conn.prepare("SELECT " + std::string(kCrawlerJobColumns) + " FROM crawler_job WHERE id = ?1");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  for (const auto& id : ids) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this must come
    // before the bind from the second id on.
    st->reset();
    if (auto b = st->bind_text(1, id); !b) return std::unexpected(db_error(std::move(b.error())));
    auto row = st->step();
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    // One missing id fails the whole call, and the jobs already read are discarded.
    if (!*row) {
      return std::unexpected(
          VaultError::invalid_operation("CRAWLER_NOT_FOUND", "crawler record not found"));
    }
    jobs.push_back(crawler_job_from_row(*st));
  }
  return jobs;
}

std::expected<std::vector<CrawlerJobRecord>, VaultError> close_unfinished_crawler_jobs(
    vault::Vault& vault) {
  // Held until the function returns, so the updates and the final load share one locked
  // connection.
  auto db = vault.lock_db();
  auto& conn = db.conn();
  const std::string now(kSqlNow);
  // Compares text, which follows time order only while deadline_at is written in the same
  // fixed-width form as kSqlNow. A deadline equal to the current time already counts as past.
  const std::string expired_where = "status IN ('queued','running') AND deadline_at <= " + now;
  // The ids must be read before the update, because afterwards these rows no longer match the
  // condition.
  auto expired = select_job_ids(conn, "SELECT id FROM crawler_job WHERE " + expired_where);
  if (!expired) return std::unexpected(std::move(expired.error()));
  if (auto r = conn.execute("UPDATE crawler_job SET status = 'expired', finished_at = "
                            "COALESCE(finished_at, " +
                            now + "), updated_at = " + now + " WHERE " + expired_where);
      !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  // Expired rows have left these two states by now, so this finds only the remaining jobs. Run
  // before the expiry step, the update below would mark the overdue jobs interrupted as well.
  auto interrupted =
      select_job_ids(conn, "SELECT id FROM crawler_job WHERE status IN ('queued','running')");
  if (!interrupted) return std::unexpected(std::move(interrupted.error()));
  // Leaves finished_at alone, unlike the expiry update.
  if (auto r = conn.execute("UPDATE crawler_job SET status = 'interrupted', updated_at = " + now +
                            " WHERE status IN ('queued','running')");
      !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  std::vector<std::string> ids = std::move(*expired);
  ids.insert(ids.end(), interrupted->begin(), interrupted->end());
  return load_crawler_jobs(conn, ids);
}

}  // namespace lorvex::crawler
