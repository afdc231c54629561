// The crawler of the open vault in the desktop program: the scheduler built when a vault's
// runtime starts (with the services of the current chat bundle, the default dataset profile's
// client opened for each job, and the lorvex://crawler-... events), kept in the runtime's
// crawler slot as a worker group whose stop interrupts the running crawl, and reached from there
// by the crawler commands, the crawler tools and the session deletion.
#pragma once

#include <expected>
#include <memory>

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

// Installs the runtime's starter of the crawler scheduler; the programs call it once before the
// first vault opens.
void install_crawler_scheduler_starter();

}  // namespace lorvex::gui
