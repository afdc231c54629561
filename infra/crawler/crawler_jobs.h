// Crawler jobs (`crawler_job` rows): the job record with its status words, reading jobs by id,
// and closing the jobs an exit cut off when a vault opens: a queued or running job past its
// deadline becomes expired (its finish time set when it had none), every other queued or running
// job interrupted.
//
// The close runs its statements under the connection mutex, one after another; the jobs it
// returns are read after both updates, expired ones first, each group in the order the vault
// lists them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::crawler {

enum class CrawlerJobStatus : std::uint8_t {
  queued,
  running,
  interrupted,
  completed,
  expired,
  cancelled,
  failed
};
// "queued", "running", ... as the enumerator is spelled.
std::string_view crawler_job_status_text(CrawlerJobStatus status);
std::optional<CrawlerJobStatus> crawler_job_status_from_text(std::string_view text);

// One crawler_job row. A status word the record does not know reads as `failed`.
struct CrawlerJobRecord {
  std::string id;
  std::string plan_id;
  std::string session_id;
  CrawlerJobStatus status = CrawlerJobStatus::queued;
  std::string dataset_name;
  std::string goal;
  std::uint64_t window_minutes = 0;
  std::string deadline_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::uint64_t records_created = 0;
  std::uint64_t records_updated = 0;
  std::uint64_t records_skipped = 0;
  std::uint64_t pages_fetched = 0;
  std::uint64_t searches_used = 0;
  std::uint64_t model_calls = 0;
  std::optional<std::string> error_code;
  std::optional<std::string> error_detail;
  std::string created_at;
  std::string updated_at;
};

// The database clock as the crawler's statements write it.
inline constexpr std::string_view kSqlNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// The twenty job columns in table order (without `dismissed_at`), and one such row read into a
// record (the statement's first twenty columns).
inline constexpr std::string_view kCrawlerJobColumns =
    "id, plan_id, session_id, status, dataset_name, goal, window_minutes, deadline_at, "
    "started_at, finished_at, records_created, records_updated, records_skipped, pages_fetched, "
    "searches_used, model_calls, error_code, error_detail, created_at, updated_at";
CrawlerJobRecord crawler_job_from_row(const sqlite::Statement& st);

// The jobs with these ids, in this order, on a connection the caller holds; an id without a row
// is "CRAWLER_NOT_FOUND" ("crawler record not found").
std::expected<std::vector<CrawlerJobRecord>, vault::VaultError> load_crawler_jobs(
    sqlite::Connection& conn, const std::vector<std::string>& ids);

// Expires and interrupts the unfinished jobs (see above) and returns them as they are now.
std::expected<std::vector<CrawlerJobRecord>, vault::VaultError> close_unfinished_crawler_jobs(
    vault::Vault& vault);

}  // namespace lorvex::crawler
