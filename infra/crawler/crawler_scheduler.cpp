// The crawler scheduler, job start and stop, and the worker; see crawler_scheduler.h.
#include "infra/crawler/crawler_scheduler.h"

#include <pthread.h>

#include <cstdio>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/helpers/rfc3339.h"
#include "core/helpers/unicode_text.h"
#include "core/url/http_url.h"
#include "infra/common/ids.h"
#include "infra/crawler/crawled_records.h"
#include "infra/crawler/crawler_transitions.h"

namespace lorvex::crawler {
namespace {

using Clock = std::chrono::steady_clock;
using vault::VaultError;

// Runs one crawl at a time on a detached worker thread. Starting a job inserts a queued row and
// launches the worker, which moves the row to running, searches, reads result pages, has the model
// extract a record from each and writes it to the dataset. Stopping the active job only raises a
// flag that the worker looks at between steps; other jobs are changed directly in the vault. Each
// status change names the status it expects, so a row closed elsewhere stays closed. The active
// slot is guarded by a mutex and freed by the worker before the running count drops.
void closing_failed_line(const std::string& job_id, const VaultError& error) {
  std::fprintf(stderr, "lorvex: crawl job %s could not be closed (%s)\n", job_id.c_str(),
               storage_error_name(error).c_str());
}

// Ends the job and sends its last event: error for a failure, done otherwise.
void finish_crawler_job(vault::Vault& vault, const CrawlerEvents& events, const std::string& job_id,
                        CrawlerJobStatus from, CrawlerJobStatus to,
                        const std::optional<JobOutcome>& outcome) {
  // The row must still have the status from. If something else closed the job meanwhile, this
  // fails and no last event is sent.
  auto job = transition_crawler_job(vault, job_id, from, to, outcome);
  if (!job) {
    closing_failed_line(job_id, job.error());
    return;
  }
  if (to == CrawlerJobStatus::failed) {
    events.error(*job, outcome ? std::string_view(outcome->code) : kCrawlerStorageFailed);
  } else {
    events.done(*job);
  }
}

bool same_schema(const CrawlField& planned, const CrawlField& current) {
  if (planned.type != current.type || planned.required != current.required ||
      planned.writable != current.writable || planned.choices.size() != current.choices.size()) {
    return false;
  }
  // Choices are compared by position, so the same choices in another order count as a change.
  for (std::size_t i = 0; i < planned.choices.size(); ++i) {
    if (planned.choices[i].value != current.choices[i].value ||
        planned.choices[i].label != current.choices[i].label) {
      return false;
    }
  }
  return true;
}

// The plan field whose dataset counterpart is gone or changed.
std::optional<std::string> changed_field(const std::vector<CrawlField>& planned,
                                         const std::vector<CrawlField>& current) {
  // Fields are matched by code, and only the plan's fields are checked: a field added to the
  // dataset does not matter, and the first mismatch is the one reported.
  for (const auto& p : planned) {
    const CrawlField* match = nullptr;
    for (const auto& c : current) {
      if (c.code == p.code) {
        match = &c;
        break;
      }
    }
    if (!match || !same_schema(p, *match)) return p.code;
  }
  return std::nullopt;
}

// A write that fails with one of these ends the whole job in run_result; with another code only
// that page is marked failed.
bool is_fatal_dataset_code(std::string_view code) {
  return code == "dataset_forbidden" || code == "dataset_key_invalid" ||
         code == "dataset_not_allowed";
}

// One job's working state on the worker thread.
class CrawlRun {
 public:
  // The scheduler, vault, job, plan and cancel flag are held by reference and must outlive the
  // run; run_crawler_job keeps them alive in its own frame.
  CrawlRun(CrawlerScheduler& scheduler, vault::Vault& vault, const CrawlerJobRecord& job,
           const CrawlerPlan& plan, const std::atomic<bool>& cancel,
           dataset::DatasetEndpoint client, std::shared_ptr<const CrawlServices> services,
           std::int64_t deadline_millis)
      : scheduler_(scheduler),
        vault_(vault),
        job_(job),
        plan_(plan),
        cancel_(cancel),
        client_(std::move(client)),
        services_(std::move(services)),
        deadline_millis_(deadline_millis),
        limits_(scheduler.parts().limits) {
    counters_.model_calls = 1;  // the planning call
    const auto minutes = static_cast<std::int64_t>(plan.window_minutes);
    window_ = minutes > std::numeric_limits<std::int64_t>::max() / 60
                  ? std::chrono::seconds::max()
                  : std::chrono::seconds(minutes * 60);
  }

  // Checks the dataset, plans the queries and works through them. A failure up to the planning
  // closes the job at once through finish; after that, end chooses the status.
  void run(std::string locale) {
    locale_ = std::move(locale);
    auto definition = dataset::get_dataset_object(client_, plan_.dataset_object_id);
    if (!definition) {
      finish(CrawlerJobStatus::failed, JobOutcome{definition.error(), std::nullopt});
      return;
    }
    // The plan may be older than the dataset's present schema, so the two are compared before a
    // search or a model call is spent.
    const auto current = dataset::crawl_fields_from_schema(definition->fields);
    if (auto changed = changed_field(plan_.fields, current)) {
      finish(CrawlerJobStatus::failed, JobOutcome{"CRAWLER_DATASET_SCHEMA_CHANGED", *changed});
      return;
    }
    const CrawlServicesProvider& provider = scheduler_.parts().services;
    auto planned =
        plan_crawl_searches(provider, job_.session_id, plan_.goal, plan_.fields, cancel_);
    if (!planned) {
      finish(CrawlerJobStatus::failed, JobOutcome{planned.error().code, planned.error().detail});
      return;
    }
    std::vector<std::string> queries;
    for (auto& q : *planned) {
      // Blank queries are dropped before the limit is checked, so they do not use it up.
      if (helpers::trim_white_space(q).empty()) continue;
      if (queries.size() == limits_.queries) break;
      queries.push_back(std::move(q));
    }
    // With nothing usable planned, the goal itself becomes the single query.
    if (queries.empty()) queries.push_back(plan_.goal);
    for (const auto& query : queries) {
      if (should_stop()) break;
      if (!run_query(query, queries.size())) break;
    }
    end();
  }

 private:
  // The deadline is a stored timestamp and needs wall-clock time; the window below is measured on
  // the steady clock, which clock changes do not move.
  bool past_deadline() const { return common::unix_millis_now() >= deadline_millis_; }
  // started_ is set when the run object is built, so planning counts towards the window. Running
  // out of the window alone does not give expired, which end keeps for a passed deadline.
  bool window_over() const { return Clock::now() - started_ >= window_; }
  bool should_stop() const {
    return cancel_.load() || scheduler_.interrupted() || past_deadline() || window_over();
  }
  // Checked before each result and not within a page, so one page may pass the limit: with a limit
  // of 5 and 4 calls made, a repeated extraction brings the count to 6. Skipped pages do not count
  // as records.
  bool limit_hit() const {
    return counters_.records_created + counters_.records_updated >= limits_.records ||
           counters_.pages_fetched >= limits_.pages || counters_.model_calls >= limits_.model_calls;
  }

  // False when the job stops.
  bool run_query(const std::string& query, std::size_t query_count) {
    // Starts as an error, so a missing search service is treated like a failed search.
    std::expected<std::vector<chat::WebSnippet>, web_search::WebSearchError> results =
        std::unexpected(web_search::WebSearchError::disabled);
    if (services_->search) results = services_->search->search(query, locale_);
    ++counters_.searches_used;
    if (!results) {
      // With 2 queries, one failure lets the crawl go on; the second sets pending_, which end
      // turns into a failed job.
      if (++failed_searches_ == query_count) pending_ = JobOutcome{"CRAWLER_SEARCH_FAILED", {}};
      return true;
    }
    // Holds the results of the current query only; the callback given to fetch_page looks URLs up
    // here by their exact text.
    result_urls_.clear();
    for (const auto& r : *results) result_urls_.insert(r.url);
    for (const auto& result : *results) {
      if (limit_hit()) {
        // Set only when a result was still waiting, so reaching a limit with the very last result
        // does not mark the job as cut short.
        limit_stop_ = true;
        return false;
      }
      if (should_stop()) return false;
      if (!run_result(result)) return false;
    }
    return true;
  }

  // False when the job stops.
  bool run_result(const chat::WebSnippet& result) {
    auto key = url::normalize_http_url(result.url);
    // Keys are remembered across queries and before the fetch, so a page that fails is not tried
    // again when another query returns it. A URL that cannot be normalized is passed over.
    if (!key || !seen_keys_.insert(*key).second) return true;
    const std::string site = result.source_name.value_or("unknown");
    auto host = hosts_.find(site);
    // A full site loses only this result; the crawl goes on with the others.
    if (host != hosts_.end() && host->second.pages >= limits_.pages_per_site) return true;
    if (host != hosts_.end()) {
      const auto ready = host->second.last + limits_.site_pause;
      while (Clock::now() < ready) {
        if (should_stop()) return false;
        // Sleeping in slices lets a stop be noticed after about one slice instead of the whole
        // pause. With 1000 ms left and a slice of 100 ms, the checks run about ten times.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(ready - Clock::now());
        std::this_thread::sleep_for(std::min(left, limits_.sleep_slice));
      }
      if (should_stop()) return false;
    }
    if (!services_->fetcher) return true;
    auto page = services_->fetcher->fetch_page(result.url, [this](std::string_view url) {
      return result_urls_.contains(std::string(url));
    });
    // A page that cannot be fetched or has no text leaves no item and uses up neither the page
    // limit nor the site's share.
    if (!page || helpers::trim_white_space(page->text).empty()) return true;
    ++counters_.pages_fetched;
    // The pause counts from the end of the fetch. The iterator host is not used from here on,
    // since a new entry may rehash the map.
    auto& entry = hosts_[site];
    entry.last = Clock::now();
    ++entry.pages;
    // The page's own URL makes the key, as it can differ from the result's; the result's key
    // serves when that URL cannot be normalized.
    const std::string item_key = url::normalize_http_url(page->url).value_or(*key);

    const CrawlServicesProvider& provider = scheduler_.parts().services;
    ExtractionOutcome outcome =
        extract_page_record(provider, job_.session_id, *page, plan_.fields, cancel_);
    const auto retry = [](const ExtractionOutcome& o) {
      if (std::holds_alternative<ModelFailure>(o)) return true;
      const auto* rejected = std::get_if<Rejected>(&o);
      return rejected && rejected->code == "crawler_invalid_json";
    };
    // A failed call or an answer rejected as crawler_invalid_json gets one more try, and both
    // tries are counted. Other rejections stand.
    if (retry(outcome)) {
      outcome = extract_page_record(provider, job_.session_id, *page, plan_.fields, cancel_);
      counters_.model_calls += 2;
    } else {
      counters_.model_calls += 1;
    }
    if (std::holds_alternative<ModelFailure>(outcome)) {
      // Failures are counted in a row. With a limit of 3, two failures, an irrelevant page and one
      // more failure leave the count at 1, because an answered page resets it below.
      if (++model_failures_ >= limits_.model_failures) {
        pending_ = JobOutcome{"CRAWLER_MODEL_FAILED", {}};
        return false;
      }
      return true;
    }
    if (std::holds_alternative<Irrelevant>(outcome)) {
      item(item_key, *page, std::nullopt, "skipped", "crawler_irrelevant");
      ++counters_.records_skipped;
    } else if (const auto* rejected = std::get_if<Rejected>(&outcome)) {
      item(item_key, *page, std::nullopt, "failed", rejected->code);
      ++counters_.records_skipped;
    } else {
      const auto& record = std::get<ExtractedRecord>(outcome);
      // Values that do not fit the plan's fields are refused here, before anything is sent to the
      // dataset.
      auto values = dataset::normalize_crawl_values(plan_.fields, record.values);
      if (!values) {
        item(item_key, *page, std::nullopt, "failed", values.error());
        ++counters_.records_skipped;
      } else {
        auto written = write_crawled_record(vault_, client_, plan_.dataset_object_id, item_key,
                                            page->url, *values, job_.id);
        if (written) {
          const bool created = written->outcome == WriteOutcome::created;
          item(item_key, *page, written->record_id, created ? "created" : "updated", std::nullopt);
          ++(created ? counters_.records_created : counters_.records_updated);
        } else if (is_fatal_dataset_code(written.error().code)) {
          // Kept for end, which sends the last counters before it closes the job.
          pending_ = JobOutcome{written.error().code, written.error().detail};
          return false;
        } else {
          item(item_key, *page, std::nullopt, "failed", written.error().code);
          ++counters_.records_skipped;
        }
      }
    }
    model_failures_ = 0;
    update_crawler_counters(vault_, job_.id, counters_, scheduler_.events());
    return true;
  }

  void item(const std::string& key, const web_search::FetchedPage& page,
            const std::optional<std::string>& record_id, std::string_view status,
            const std::optional<std::string>& code) {
    record_crawler_item(vault_, job_.id, key, page.url, page.title, record_id, status, code,
                        scheduler_.events());
  }

  void end() {
    // The order decides when several reasons apply: an interrupt wins over a stop, a stop over a
    // failure, and a failure over the deadline. A job stopped by the user after all its searches
    // failed is therefore cancelled.
    CrawlerJobStatus status = CrawlerJobStatus::completed;
    if (scheduler_.interrupted()) {
      status = CrawlerJobStatus::interrupted;
    } else if (cancel_.load()) {
      status = CrawlerJobStatus::cancelled;
    } else if (pending_) {
      status = CrawlerJobStatus::failed;
    } else if (past_deadline()) {
      status = CrawlerJobStatus::expired;
    }
    update_crawler_counters(vault_, job_.id, counters_, scheduler_.events());
    std::optional<JobOutcome> outcome = pending_;
    // A completed job can still carry a code that tells why it stopped early or wrote nothing; the
    // limit is looked at first.
    if (!outcome && status == CrawlerJobStatus::completed) {
      if (limit_stop_) {
        outcome = JobOutcome{"CRAWLER_LIMIT_REACHED", {}};
      } else if (counters_.records_created + counters_.records_updated == 0) {
        outcome = JobOutcome{"CRAWLER_NO_RESULTS", {}};
      }
    }
    finish(status, outcome);
  }

  void finish(CrawlerJobStatus status, const std::optional<JobOutcome>& outcome) {
    finish_crawler_job(vault_, scheduler_.events(), job_.id, CrawlerJobStatus::running, status,
                       outcome);
  }

  struct Host {
    Clock::time_point last;
    std::uint64_t pages = 0;
  };

  CrawlerScheduler& scheduler_;
  vault::Vault& vault_;
  const CrawlerJobRecord& job_;
  const CrawlerPlan& plan_;
  const std::atomic<bool>& cancel_;
  dataset::DatasetEndpoint client_;
  std::shared_ptr<const CrawlServices> services_;
  std::int64_t deadline_millis_;
  CrawlLimits limits_;
  std::string locale_;
  Clock::time_point started_ = Clock::now();
  std::chrono::seconds window_{0};
  CrawlCounters counters_;
  std::size_t failed_searches_ = 0;
  std::uint64_t model_failures_ = 0;
  bool limit_stop_ = false;
  // The reason the job has to fail; empty as long as there is none.
  std::optional<JobOutcome> pending_;
  std::unordered_set<std::string> result_urls_;
  std::unordered_set<std::string> seen_keys_;
  std::unordered_map<std::string, Host> hosts_;
};

// Ends a job that could not begin its run.
void fail_early(vault::Vault& vault, const CrawlerEvents& events, const std::string& job_id,
                const std::string& code) {
  // Used before the job is marked running, so the expected status is queued.
  auto job = transition_crawler_job(vault, job_id, CrawlerJobStatus::queued,
                                    CrawlerJobStatus::failed, JobOutcome{code, std::nullopt});
  if (!job) {
    closing_failed_line(job_id, job.error());
    return;
  }
  events.error(*job, code);
}

}  // namespace

CrawlerScheduler::CrawlerScheduler(CrawlerSchedulerParts parts) : parts_(std::move(parts)) {
  // An empty sink replaces a missing one, so events can be sent without a null check.
  if (!parts_.events) parts_.events = std::make_shared<const NoCrawlerEvents>();
}

std::optional<std::string> CrawlerScheduler::active_job_of_session(
    std::string_view session_id) const {
  std::lock_guard lock(active_mutex_);
  if (active_ && active_->session_id == session_id) return active_->job_id;
  return std::nullopt;
}

std::optional<std::string> CrawlerScheduler::active_job() const {
  std::lock_guard lock(active_mutex_);
  if (active_) return active_->job_id;
  return std::nullopt;
}

std::expected<CrawlerJobRecord, CrawlerError> start_crawler_job(
    const std::shared_ptr<CrawlerScheduler>& scheduler, const CrawlerPlan& plan,
    std::uint64_t window_minutes) {
  // Held to the end of the function. Two starts cannot both find the slot free, and a worker that
  // finishes at once has to wait for this lock, so active_ is filled before it is cleared.
  std::lock_guard lock(scheduler->active_mutex_);
  if (scheduler->active_) return std::unexpected(CrawlerError{std::string(kCrawlerBusy), {}});
  if (window_minutes < 1 || window_minutes > 60) {
    return std::unexpected(CrawlerError{std::string(kCrawlerInvalidPlan), {}});
  }
  auto vault = scheduler->vault();
  if (!vault) {
    return std::unexpected(CrawlerError{std::string(kCrawlerStorageFailed), "IO_ERROR"});
  }
  auto existing = find_crawler_job_by_plan(*vault, plan.id);
  if (!existing) return std::unexpected(crawler_storage_error(existing.error()));
  if (*existing) return std::unexpected(CrawlerError{std::string(kCrawlerPlanUsed), {}});
  const std::string id = common::new_uuid_v4();
  // A window of 5 minutes started at 10:00 gives 10:05, stored as text and parsed again by the
  // worker.
  const std::string deadline = common::utc_timestamp(std::chrono::system_clock::now() +
                                                     std::chrono::minutes(window_minutes));
  CrawlerJobRecord job;
  {
    auto db = vault->lock_db();
    auto& conn = db.conn();
    auto r = conn.execute(
        "INSERT INTO crawler_job (id, plan_id, session_id, status, dataset_name, goal, "
        "window_minutes, deadline_at, created_at, updated_at) VALUES (?1, ?2, ?3, 'queued', ?4, "
        "?5, ?6, ?7, strftime('%Y-%m-%dT%H:%M:%fZ','now'), strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
        id, plan.id, plan.session_id, plan.dataset_name, plan.goal,
        static_cast<std::int64_t>(window_minutes), deadline);
    if (!r) return std::unexpected(crawler_storage_error(vault::db_error(std::move(r.error()))));
    auto read = get_crawler_job(conn, id);
    if (!read) return std::unexpected(crawler_storage_error(read.error()));
    job = std::move(*read);
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  try {
    // Raised before the thread exists, so a worker never runs uncounted; the catch below takes it
    // back.
    scheduler->running_->fetch_add(1);
    // The thread holds copies and a share of the scheduler, so it can outlive this call and the
    // caller's pointer.
    std::thread([scheduler, job, plan, cancel] {
      (void)pthread_setname_np(pthread_self(), "lorvex-crawler");
      run_crawler_job(scheduler, job, plan, cancel);
    }).detach();
  } catch (const std::system_error&) {
    scheduler->running_->fetch_sub(1);
    // The row is already in the vault and must not stay queued without a worker. active_ is still
    // empty here and needs no clearing.
    fail_early(*vault, scheduler->events(), job.id, std::string(kCrawlerStorageFailed));
    return std::unexpected(CrawlerError{std::string(kCrawlerStorageFailed), {}});
  }
  scheduler->active_ = CrawlerScheduler::ActiveCrawl{job.id, job.session_id, cancel};
  scheduler->events().status(job);
  return job;
}

std::expected<void, CrawlerError> stop_crawler_job(CrawlerScheduler& scheduler,
                                                   std::string_view job_id) {
  {
    std::lock_guard lock(scheduler.active_mutex_);
    if (scheduler.active_ && scheduler.active_->job_id == job_id) {
      // The row is left to the worker, which closes it after its next check. A second stop sets
      // the same flag again.
      scheduler.active_->cancel->store(true);
      return {};
    }
  }
  auto vault = scheduler.vault();
  if (!vault) return std::unexpected(CrawlerError{std::string(kCrawlerStorageFailed), "IO_ERROR"});
  CrawlerJobRecord job;
  {
    auto db = vault->lock_db();
    auto read = get_crawler_job(db.conn(), job_id);
    if (!read) {
      if (read.error().is_operation(kCrawlerNotFound)) {
        return std::unexpected(CrawlerError{std::string(kCrawlerNotFound), {}});
      }
      return std::unexpected(crawler_storage_error(read.error()));
    }
    job = std::move(*read);
  }
  if (is_final_status(job.status)) return {};
  // The job is not the active one, so the row is changed directly. If its status has moved on
  // since it was read, the transition fails and the error goes to the caller.
  auto moved = transition_crawler_job(*vault, job.id, job.status, CrawlerJobStatus::cancelled);
  if (!moved) return std::unexpected(crawler_storage_error(moved.error()));
  return {};
}

void run_crawler_job(std::shared_ptr<CrawlerScheduler> scheduler, CrawlerJobRecord job,
                     CrawlerPlan plan, std::shared_ptr<std::atomic<bool>> cancel) {
  const auto& parts = scheduler->parts();
  const CrawlerEvents& events = scheduler->events();
  // Without a vault nothing can be written: the row keeps its status, and only the slot and the
  // count below are given back.
  if (auto vault = scheduler->vault()) {
    std::expected<dataset::DatasetEndpoint, CrawlerError> client =
        std::unexpected(CrawlerError{"CRAWLER_DATASET_UNAVAILABLE", {}});
    if (parts.datasets) client = parts.datasets();
    auto services = parts.services ? parts.services() : nullptr;
    if (!client) {
      fail_early(*vault, events, job.id, client.error().code);
    } else if (!services) {
      fail_early(*vault, events, job.id, "CRAWLER_VAULT_CLOSED");
    } else {
      const std::string locale = parts.locale ? parts.locale() : std::string("zh-CN");
      auto deadline = helpers::rfc3339_unix_millis(job.deadline_at);
      // A job whose deadline cannot be read is failed from queued, before the run begins.
      if (!deadline) {
        finish_crawler_job(*vault, events, job.id, CrawlerJobStatus::queued,
                           CrawlerJobStatus::failed,
                           JobOutcome{std::string(kCrawlerStorageFailed), std::nullopt});
      } else if (auto running = transition_crawler_job(*vault, job.id, CrawlerJobStatus::queued,
                                                       CrawlerJobStatus::running);
                 !running) {
        std::fprintf(stderr, "lorvex: crawl job %s did not start (%s)\n", job.id.c_str(),
                     storage_error_name(running.error()).c_str());
      } else {
        events.status(*running);
        // The run refers to running, client and services are moved into it, and all of them are
        // gone before the slot is freed.
        CrawlRun run(*scheduler, *vault, *running, plan, *cancel, std::move(*client),
                     std::move(services), *deadline);
        run.run(locale);
      }
    }
  }
  {
    std::lock_guard lock(scheduler->active_mutex_);
    // Cleared only if the slot still holds this job.
    if (scheduler->active_ && scheduler->active_->job_id == job.id) scheduler->active_.reset();
  }
  // Kept as the last step, so whoever sees the count at zero also finds the slot free for the next
  // start.
  scheduler->running_->fetch_sub(1);
}

}  // namespace lorvex::crawler
