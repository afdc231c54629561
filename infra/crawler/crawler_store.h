// The crawler's rows beside the jobs: plans (`crawler_plan`, with the crawl fields stored as
// JSON), the pages a job handled (`crawler_item`), the job counters, and the crawler's error
// value with the one mapping of storage failures onto it.
//
// Two kinds of operation: those taking a `sqlite::Connection&` run on a connection whose vault
// lock the caller holds; those taking a `vault::Vault&` take the lock themselves, only around
// their own statements, and release it before they call the event sink. No operation opens a
// transaction: every write is one statement.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/crawler/crawler_events.h"
#include "infra/crawler/crawler_jobs.h"
#include "infra/dataset/crawl_fields.h"
#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::crawler {

using dataset::CrawlField;

// A crawler failure: an upper-case CRAWLER_ code of this subsystem, or a lower-case code of the
// dataset client passed through, with an optional detail (never a storage error's message).
struct CrawlerError {
  std::string code;
  std::optional<std::string> detail;
  bool operator==(const CrawlerError&) const = default;
};

inline constexpr std::string_view kCrawlerNotFound = "CRAWLER_NOT_FOUND";
inline constexpr std::string_view kCrawlerStorageFailed = "CRAWLER_STORAGE_FAILED";

// CRAWLER_STORAGE_FAILED with the kind of the error as detail ("DATABASE_ERROR", ...), or for a
// refused operation the code it carries.
CrawlerError crawler_storage_error(const vault::VaultError& error);

// The name of a storage error in diagnostic lines: the detail above.
std::string storage_error_name(const vault::VaultError& error);

struct CrawlerPlan {
  std::string id;
  std::string session_id;
  std::string goal;
  std::string dataset_object_id;
  std::string dataset_name;
  std::vector<CrawlField> fields;
  std::uint64_t window_minutes = 0;
  std::string created_at;
  std::string expires_at;
};

// `fields_json` as stored: a compact array of {"code","name","ty","required","writable",
// "choices"} objects in that key order, choices as [value, label] pairs.
std::string crawl_fields_json(const std::vector<CrawlField>& fields);
// Reads it back: every object needs all six keys with their types (other keys ignored); none
// for anything else.
std::optional<std::vector<CrawlField>> parse_crawl_fields_json(std::string_view text);

struct CrawlCounters {
  std::uint64_t records_created = 0;
  std::uint64_t records_updated = 0;
  std::uint64_t records_skipped = 0;
  std::uint64_t pages_fetched = 0;
  std::uint64_t searches_used = 0;
  std::uint64_t model_calls = 0;
  bool operator==(const CrawlCounters&) const = default;
};

// ---- on a locked connection ----

// The job with this id; CRAWLER_NOT_FOUND ("crawler record not found") without a row.
std::expected<CrawlerJobRecord, vault::VaultError> get_crawler_job(sqlite::Connection& conn,
                                                                   std::string_view id);
// The plan with this id, its fields decoded; CRAWLER_NOT_FOUND without a row, a database error
// naming `fields_json` when that does not read.
std::expected<CrawlerPlan, vault::VaultError> get_crawler_plan(sqlite::Connection& conn,
                                                               std::string_view id);
// The session's newest job of any status (created_at, then id, descending), or none.
std::expected<std::optional<CrawlerJobRecord>, vault::VaultError> find_latest_crawler_job(
    sqlite::Connection& conn, std::string_view session_id);
// The session's newest plan that has no job and whose expiry lies after the database clock.
std::expected<std::optional<CrawlerPlan>, vault::VaultError> find_open_crawler_plan(
    sqlite::Connection& conn, std::string_view session_id);
// Inserts a plan; its creation time from the database clock.
std::expected<void, vault::VaultError> insert_crawler_plan(
    sqlite::Connection& conn, std::string_view id, std::string_view session_id,
    std::string_view goal, std::string_view dataset_object_id, std::string_view dataset_name,
    std::string_view fields_json, std::uint64_t window_minutes, std::string_view expires_at);
// Deletes the plan when no job refers to it; whether a row went.
std::expected<bool, vault::VaultError> discard_crawler_plan(sqlite::Connection& conn,
                                                            std::string_view plan_id);
// The job's created or updated items, oldest first (then by id), at most `limit`.
std::expected<std::vector<CrawlerItem>, vault::VaultError> list_written_crawler_items(
    sqlite::Connection& conn, std::string_view job_id, std::size_t limit);

// ---- on the vault handle ----

// The job of a plan, or none.
std::expected<std::optional<CrawlerJobRecord>, vault::VaultError> find_crawler_job_by_plan(
    vault::Vault& vault, std::string_view plan_id);
// The session's newest queued or running job, or none.
std::expected<std::optional<CrawlerJobRecord>, vault::VaultError> find_active_crawler_job(
    vault::Vault& vault, std::string_view session_id);
// Writes the six counters; when a row changed, sends the job as progress. Failures are dropped.
void update_crawler_counters(vault::Vault& vault, std::string_view job_id,
                             const CrawlCounters& counters, const CrawlerEvents& events);
// Inserts the job's item for a page unless it has one already, reads the stored row and sends
// it. An insert failure is one line on standard error; nothing is sent then.
void record_crawler_item(vault::Vault& vault, std::string_view job_id, std::string_view url_key,
                         std::string_view url, std::string_view title,
                         const std::optional<std::string>& record_id, std::string_view status,
                         const std::optional<std::string>& error_code, const CrawlerEvents& events);

}  // namespace lorvex::crawler
