// The crawler of one open vault: at most one crawl at a time, each on its own worker thread
// (`lorvex-crawler`).
//
// `start_crawler_job` turns a confirmed plan into a queued job and starts its worker;
// `stop_crawler_job` raises the running crawl's cancel flag, or cancels the row of a job no
// worker holds. The worker (`run_crawler_job`) moves the job to running, checks that the
// dataset still has the plan's fields, plans searches with the model, searches, fetches each
// result page through the page fetcher (whose address guards apply to every page and redirect),
// extracts one record per page, writes it without duplicates, records an item per page and the
// counters, and ends the job through a guarded transition, which writes the conclusion into the
// chat session.
//
// Locks: the active-crawl lock is always taken before the vault's connection lock, and neither
// is held across a search, a fetch, a model call, a dataset call or a pause. The cancel and
// interrupt flags are atomics read between steps; pauses sleep in slices of at most 50 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "infra/crawler/crawl_model.h"
#include "infra/crawler/crawler_events.h"
#include "infra/crawler/crawler_store.h"
#include "infra/dataset/dataset_client.h"
#include "infra/vault/vault.h"

namespace lorvex::crawler {

// A client of the default dataset profile, or CRAWLER_STORAGE_FAILED (no configuration) or
// CRAWLER_DATASET_UNAVAILABLE (no enabled profile).
using DatasetClientFactory = std::function<std::expected<dataset::DatasetEndpoint, CrawlerError>()>;

// The limits of one job.
struct CrawlLimits {
  std::uint64_t records = 50;
  std::uint64_t pages = 40;
  std::uint64_t model_calls = 60;
  std::size_t queries = 12;
  std::uint64_t pages_per_site = 5;
  std::chrono::milliseconds site_pause{1500};
  std::chrono::milliseconds sleep_slice{50};
  std::uint64_t model_failures = 3;
};

struct CrawlerSchedulerParts {
  std::weak_ptr<vault::Vault> vault;
  CrawlServicesProvider services;
  DatasetClientFactory datasets;
  std::shared_ptr<const CrawlerEvents> events;
  // "en-US" or "zh-CN" for the searches of a job, asked once per job.
  std::function<std::string()> locale;
  CrawlLimits limits;
};

class CrawlerScheduler {
 public:
  explicit CrawlerScheduler(CrawlerSchedulerParts parts);

  const CrawlerSchedulerParts& parts() const { return parts_; }
  const CrawlerEvents& events() const { return *parts_.events; }
  std::shared_ptr<vault::Vault> vault() const { return parts_.vault.lock(); }

  // Makes the running crawl end as interrupted at its next check.
  void interrupt() { interrupt_->store(true); }
  bool interrupted() const { return interrupt_->load(); }
  const std::shared_ptr<std::atomic<bool>>& interrupt_flag() const { return interrupt_; }

  // The running crawl's job id when it belongs to the session.
  std::optional<std::string> active_job_of_session(std::string_view session_id) const;
  std::optional<std::string> active_job() const;
  // Worker threads still running.
  int running_workers() const { return running_->load(); }

 private:
  friend std::expected<CrawlerJobRecord, CrawlerError> start_crawler_job(
      const std::shared_ptr<CrawlerScheduler>&, const CrawlerPlan&, std::uint64_t);
  friend std::expected<void, CrawlerError> stop_crawler_job(CrawlerScheduler&, std::string_view);
  friend void run_crawler_job(std::shared_ptr<CrawlerScheduler>, CrawlerJobRecord, CrawlerPlan,
                              std::shared_ptr<std::atomic<bool>>);

  struct ActiveCrawl {
    std::string job_id;
    std::string session_id;
    std::shared_ptr<std::atomic<bool>> cancel;
  };

  CrawlerSchedulerParts parts_;
  std::shared_ptr<std::atomic<bool>> interrupt_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  mutable std::mutex active_mutex_;
  std::optional<ActiveCrawl> active_;
};

inline constexpr std::string_view kCrawlerBusy = "CRAWLER_BUSY";
inline constexpr std::string_view kCrawlerInvalidPlan = "CRAWLER_INVALID_PLAN";
inline constexpr std::string_view kCrawlerPlanUsed = "CRAWLER_PLAN_USED";

// Inserts the plan's job (queued, deadline now + window) and starts its worker; CRAWLER_BUSY
// while a crawl runs in the vault, CRAWLER_INVALID_PLAN for a window outside 1..60,
// CRAWLER_PLAN_USED for a plan that has a job, CRAWLER_STORAGE_FAILED for a storage failure or a
// worker that could not start (the job is then failed).
std::expected<CrawlerJobRecord, CrawlerError> start_crawler_job(
    const std::shared_ptr<CrawlerScheduler>& scheduler, const CrawlerPlan& plan,
    std::uint64_t window_minutes);

// Raises the running job's cancel flag; otherwise cancels a queued or running row (a final job is
// left alone). CRAWLER_NOT_FOUND for an unknown id.
std::expected<void, CrawlerError> stop_crawler_job(CrawlerScheduler& scheduler,
                                                   std::string_view job_id);

// The worker thread's body.
void run_crawler_job(std::shared_ptr<CrawlerScheduler> scheduler, CrawlerJobRecord job,
                     CrawlerPlan plan, std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace lorvex::crawler
