// The crawler of the open vault in the desktop program: the scheduler built when a vault's
// runtime starts (with the services of the current chat bundle, the default dataset profile's
// client opened for each job, and the lorvex://crawler-... events), kept in the runtime's
// crawler slot as a worker group whose stop interrupts the running crawl, and reached from there
// by the crawler commands, the crawler tools and the session deletion.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "gui/app_state.h"
#include "gui/runtime_services.h"
#include "infra/crawler/crawler_scheduler.h"

namespace lorvex::gui {

// The client of the default dataset profile: CRAWLER_STORAGE_FAILED when the configuration
// cannot be loaded, CRAWLER_DATASET_UNAVAILABLE without an enabled profile.
std::expected<dataset::DatasetEndpoint, crawler::CrawlerError> open_crawler_dataset(
    const ServiceHandles& handles);

// The scheduler of the running vault runtime, or none.
std::shared_ptr<crawler::CrawlerScheduler> current_crawler_scheduler(RuntimeServices& runtime);

// The chat's way to stop a crawl (the crawler_stop tool): through the runtime's crawler
// scheduler, taken for the moment of the call. CRAWLER_VAULT_CLOSED once the runtime is gone or
// while it has no scheduler (no open vault); otherwise what the scheduler's stop answers. The
// runtime is held only weakly, so the chat services never keep it alive.
std::expected<void, crawler::CrawlerError> stop_chat_crawler_job(
    const std::weak_ptr<RuntimeServices>& runtime, std::string_view job_id);

// Installs the runtime's starter of the crawler scheduler; the programs call it once before the
// first vault opens.
void install_crawler_scheduler_starter();

}  // namespace lorvex::gui
