// The desktop crawler runtime; see crawler_runtime.h.
#include "gui/chat/crawler_runtime.h"

#include "gui/chat/chat_services.h"
#include "gui/chat/chat_session_control.h"
#include "gui/command_error.h"
#include "gui/event_sinks.h"
#include "gui/vault_runtime.h"
#include "infra/i18n/language.h"

namespace lorvex::gui {
namespace {

// Gives each vault its own crawl scheduler and lets other parts of the program find it again. The
// starter assembles the scheduler from callbacks that fetch chat services, dataset client and
// locale when asked, so settings changed later are picked up without a rebuild. The scheduler is
// then wrapped in a worker group, which the runtime stores under the general WorkerService type. A
// lookup goes the opposite way: it copies that slot under its mutex, casts back to the concrete
// class and hands out the shared scheduler.
class CrawlerWorkers final : public WorkerService, public SessionBoundWork {
 public:
  explicit CrawlerWorkers(std::shared_ptr<crawler::CrawlerScheduler> scheduler)
      : scheduler_(std::move(scheduler)) {}
  // The running crawl ends as interrupted at its next check.
  void request_stop() override { scheduler_->interrupt(); }
  bool finished() const override { return scheduler_->running_workers() == 0; }
  void stop_session_work(std::string_view session_id) override {
    // A session without an active job needs nothing, and a refused stop is ignored because this
    // call has no result to carry it.
    if (auto job = scheduler_->active_job_of_session(session_id)) {
      (void)crawler::stop_crawler_job(*scheduler_, *job);
    }
  }
  const std::shared_ptr<crawler::CrawlerScheduler>& scheduler() const { return scheduler_; }

 private:
  std::shared_ptr<crawler::CrawlerScheduler> scheduler_;
};

std::shared_ptr<WorkerService> create_crawler_workers(const AppState& state,
                                                      const std::weak_ptr<vault::Vault>& vault) {
  const ServiceHandles handles = service_handles(state);
  crawler::CrawlerSchedulerParts parts;
  parts.vault = vault;
  // The runtime's slot owns the scheduler and the scheduler owns this callback, so a strong
  // capture would form a cycle and neither would be freed. A vanished runtime or a missing chat
  // bundle gives null.
  parts.services = [runtime = std::weak_ptr<RuntimeServices>(
                        state.runtime)]() -> std::shared_ptr<const crawler::CrawlServices> {
    auto rt = runtime.lock();
    if (!rt) return nullptr;
    auto bundle = rt->current_chat_services();
    return bundle ? bundle->crawl : nullptr;
  };
  ServiceHandles dataset_handles = handles;
  // The callback keeps this copy for as long as the scheduler lives, so the runtime reference is
  // dropped first; opening the dataset needs just the configuration file and the secrets.
  dataset_handles.runtime.reset();
  parts.datasets = [dataset_handles] { return open_crawler_dataset(dataset_handles); };
  parts.events = std::make_shared<const CrawlerEventSink>(state.events);
  parts.locale = [] { return std::string(i18n::current_ui_locale()); };
  return std::make_shared<CrawlerWorkers>(
      std::make_shared<crawler::CrawlerScheduler>(std::move(parts)));
}

}  // namespace

std::expected<dataset::DatasetEndpoint, crawler::CrawlerError> open_crawler_dataset(
    const ServiceHandles& handles) {
  auto config = load_config_for_command(handles.config_file_in_use);
  if (!config) return std::unexpected(crawler::CrawlerError{"CRAWLER_STORAGE_FAILED", {}});
  auto endpoint = dataset::find_default_dataset_profile(*config, handles.secrets);
  if (!endpoint) return std::unexpected(crawler::CrawlerError{"CRAWLER_DATASET_UNAVAILABLE", {}});
  return std::move(*endpoint);
}

std::shared_ptr<crawler::CrawlerScheduler> current_crawler_scheduler(RuntimeServices& runtime) {
  std::shared_ptr<WorkerService> workers;
  {
    // The lock covers the pointer copy alone. The copy keeps the worker group alive even if the
    // slot is emptied right after.
    std::lock_guard lock(runtime.crawler_scheduler_mutex);
    workers = runtime.crawler_scheduler;
  }
  // An empty slot and a worker group of another class both come out as null here.
  auto crawler = std::dynamic_pointer_cast<CrawlerWorkers>(workers);
  return crawler ? crawler->scheduler() : nullptr;
}

std::expected<void, crawler::CrawlerError> stop_chat_crawler_job(
    const std::weak_ptr<RuntimeServices>& runtime, std::string_view job_id) {
  auto rt = runtime.lock();
  auto scheduler = rt ? current_crawler_scheduler(*rt) : nullptr;
  if (!scheduler) return std::unexpected(crawler::CrawlerError{"CRAWLER_VAULT_CLOSED", {}});
  return crawler::stop_crawler_job(*scheduler, job_id);
}

void install_crawler_scheduler_starter() {
  runtime_starters().create_crawler_scheduler = create_crawler_workers;
}

}  // namespace lorvex::gui
