// Crawl job transitions and recovery; see crawler_transitions.h.
#include "infra/crawler/crawler_transitions.h"

#include "infra/common/ids.h"
#include "infra/crawler/crawl_conclusion.h"
#include "infra/crawler/crawler_store.h"

namespace lorvex::crawler {

using vault::db_error;
using vault::VaultError;

// Relies on the order of the enum: every status declared from interrupted on counts as an end. A
// new open status must go before it, or transitions to it would stamp a finish time and write a
// conclusion.
bool is_final_status(CrawlerJobStatus status) {
  return static_cast<std::uint8_t>(status) >=
         static_cast<std::uint8_t>(CrawlerJobStatus::interrupted);
}

std::expected<CrawlerJobRecord, VaultError> transition_crawler_job(
    vault::Vault& vault, std::string_view job_id, CrawlerJobStatus expected, CrawlerJobStatus next,
    const std::optional<JobOutcome>& outcome) {
  // One clock reading serves start, finish and update, so the times of one transition agree.
  const std::string now = common::utc_now();
  const bool ends = is_final_status(next);
  std::optional<std::string> finished;
  if (ends) finished = now;
  std::optional<std::string> code;
  std::optional<std::string> detail;
  if (outcome) {
    code = outcome->code;
    detail = outcome->detail;
  }
  std::optional<CrawlerJobRecord> job;
  {
    // The block ends the lock before the conclusion is written below.
    auto db = vault.lock_db();
    auto& conn = db.conn();
    // A null ?5 keeps the stored finish time; the error columns have no such fallback, so a
    // missing outcome clears them.
    auto r = conn.execute(
        "UPDATE crawler_job SET status = ?1, error_code = ?2, error_detail = ?3, started_at = "
        "CASE WHEN ?1 = 'running' THEN COALESCE(started_at, ?4) ELSE started_at END, "
        "finished_at = COALESCE(?5, finished_at), updated_at = ?4 WHERE id = ?6 AND status = ?7",
        crawler_job_status_text(next), code, detail, now, finished, job_id,
        crawler_job_status_text(expected));
    if (!r) return std::unexpected(db_error(std::move(r.error())));
    // No changed row means a wrong status or an unknown id; the second query only chooses which
    // error to return.
    if (conn.changes() == 0) {
      auto exists =
          conn.query_int64("SELECT EXISTS(SELECT 1 FROM crawler_job WHERE id = ?1)", job_id);
      if (!exists) return std::unexpected(db_error(std::move(exists.error())));
      if (*exists) {
        return std::unexpected(VaultError::invalid_operation(
            std::string(kCrawlerInvalidTransition),
            "crawler job is not " + std::string(crawler_job_status_text(expected))));
      }
      return std::unexpected(
          VaultError::invalid_operation(std::string(kCrawlerNotFound), "crawler record not found"));
    }
    // Read under the same lock, so the record shows this transition and not a later one.
    auto read = get_crawler_job(conn, job_id);
    if (!read) return std::unexpected(std::move(read.error()));
    job = std::move(*read);
  }
  if (ends) write_crawl_conclusion(vault, *job);
  return std::move(*job);
}

std::expected<void, VaultError> recover_crawler_jobs(vault::Vault& vault,
                                                     const CrawlerEvents& events) {
  auto jobs = close_unfinished_crawler_jobs(vault);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  // All conclusions come before the first event, so a listener that reacts to an event finds the
  // messages written.
  for (const auto& job : *jobs) write_crawl_conclusion(vault, job);
  for (const auto& job : *jobs) events.status(job);
  return {};
}

}  // namespace lorvex::crawler
