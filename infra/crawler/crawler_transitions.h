// The one guarded change of a crawl job's status, and the close of what an earlier run left
// open when a vault opens.
//
// A transition moves a job from the status its caller expects (queued or running) to a new one in
// a single UPDATE guarded by that expected status, stamps the times (started once, finished by an
// end status), overwrites the error columns, reads the row back and, for an end status, writes
// the conclusion into the job's chat session after the lock is released. Of two racing
// transitions from the same status exactly one changes the row; the other learns
// CRAWLER_INVALID_TRANSITION ("crawler job is not <expected>"), and an unknown id
// CRAWLER_NOT_FOUND. Nothing leaves an end status, because no caller expects one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/crawler/crawler_events.h"
#include "infra/crawler/crawler_jobs.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::crawler {

inline constexpr std::string_view kCrawlerInvalidTransition = "CRAWLER_INVALID_TRANSITION";

// A status from `interrupted` on.
bool is_final_status(CrawlerJobStatus status);

struct JobOutcome {
  std::string code;
  std::optional<std::string> detail;  // stored only with a code
};

std::expected<CrawlerJobRecord, vault::VaultError> transition_crawler_job(
    vault::Vault& vault, std::string_view job_id, CrawlerJobStatus expected, CrawlerJobStatus next,
    const std::optional<JobOutcome>& outcome = std::nullopt);

// Run once at vault open before the scheduler exists: queued or running jobs past their deadline
// become expired (finish time kept or set), the rest interrupted (finish time untouched); each
// gets its conclusion, then each its status event, expired ones first.
std::expected<void, vault::VaultError> recover_crawler_jobs(vault::Vault& vault,
                                                            const CrawlerEvents& events);

}  // namespace lorvex::crawler
