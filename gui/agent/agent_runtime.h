// The desktop side of the task agent: the per-vault agent scheduler as a runtime worker group,
// the event adapter that turns the runs' reports into lorvex://agent-... events, the services a
// run takes from the current chat services bundle, and the hand-over of chat requests to new
// agent tasks.
//
// The scheduler keeps only a weak reference to the vault; each run holds its own for its
// duration, so a run's last write never meets a closed connection. Closing the vault stops the
// scheduler and waits up to five seconds for its threads (`stop_worker_service`), then lets them
// go.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "gui/runtime_services.h"
#include "infra/chat/agent/agent_scheduler.h"

namespace lorvex::gui {

struct ChatServices;

// The runtime's agent worker group: owns the scheduler and stops it.
class AgentWorkers final : public WorkerService {
 public:
  explicit AgentWorkers(std::shared_ptr<chat_agent::AgentScheduler> scheduler)
      : scheduler_(std::move(scheduler)) {}
  // The runtime drops its group after the stop and the wait: runs still under way are let go
  // and write nothing more.
  ~AgentWorkers() override { scheduler_->release_vault(); }
  void request_stop() override { scheduler_->shutdown(); }
  bool finished() const override { return scheduler_->finished(); }
  const std::shared_ptr<chat_agent::AgentScheduler>& scheduler() const { return scheduler_; }

 private:
  std::shared_ptr<chat_agent::AgentScheduler> scheduler_;
};

// The agent services of a chat services bundle (its model call, settings and chat tools).
std::shared_ptr<const chat_agent::AgentServices> agent_services_of(
    const std::shared_ptr<const ChatServices>& bundle, const std::shared_ptr<vault::Vault>& vault);

// Makes and starts the scheduler of the opened vault on the queued tasks to resume, in order.
std::expected<std::shared_ptr<WorkerService>, CommandError> start_agent_workers(
    const AppState& state, const std::weak_ptr<vault::Vault>& vault,
    std::vector<std::string> queued);

// Installs the agent scheduler's starter and the task maker of the chat hand-over; the programs
// call it once before the first vault opens.
void install_agent_scheduler_starter();

// The open vault's agent scheduler; VAULT_NOT_OPEN without one.
std::expected<std::shared_ptr<chat_agent::AgentScheduler>, CommandError> current_agent_scheduler(
    RuntimeServices& runtime);

// The desktop error of an agent code (task failure reasons and the agent store's codes; every
// other code is a chat code).
CommandError map_agent_error(std::string_view code);

}  // namespace lorvex::gui
