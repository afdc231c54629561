// The agent and crawler event sinks: the desktop side of the progress interfaces of the agent
// task runner and the crawler scheduler. Each operation turns one domain record into one JSON
// payload (camelCase keys, read by name on the page; absent values written as null) and
// emits it as one lorvex://agent-... or lorvex://crawler-... event through `emit_app_event`.
// Nothing is stored and nothing is returned; the sinks are shared and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "infra/crawler/crawler_events.h"
#include "infra/crawler/crawler_jobs.h"

namespace lorvex::gui {

// --- Crawler ----------------------------------------------------------------------------------

// The job record and its status words are the crawler store's (infra/crawler/crawler_jobs.h).
using crawler::crawler_job_status_from_text;
using crawler::crawler_job_status_text;
using crawler::CrawlerJobRecord;
using crawler::CrawlerJobStatus;

using CrawlerItemRecord = crawler::CrawlerItem;

// The `CrawlerJobView` object of a job.
nlohmann::json crawler_job_view(const CrawlerJobRecord& job);

class CrawlerEventSink final : public crawler::CrawlerEvents {
 public:
  explicit CrawlerEventSink(std::shared_ptr<EventSinkSlot> events) : events_(std::move(events)) {}
  void status(const CrawlerJobRecord& job) const override;
  void progress(const CrawlerJobRecord& job) const override;
  void item(const CrawlerItemRecord& item) const override;
  void done(const CrawlerJobRecord& job) const override;
  void error(const CrawlerJobRecord& job, std::string_view code) const override;

 private:
  std::shared_ptr<EventSinkSlot> events_;
};

// --- Agent ------------------------------------------------------------------------------------

enum class PlanItemStatus : std::uint8_t { pending, running, completed, failed };
struct PlanItem {
  std::string title;
  PlanItemStatus status = PlanItemStatus::pending;
  std::optional<std::string> summary;
};
struct PlanPhase {
  std::string name;
  std::vector<PlanItem> items;
};
struct AgentPlan {
  std::vector<PlanPhase> phases;
};
// Completed items over all items, in percent, rounded down; 0 without items.
std::uint64_t plan_progress(const AgentPlan& plan);

enum class StepStatus : std::uint8_t { running, succeeded, failed, rejected, cancelled };
struct AgentStepRecord {
  std::uint64_t step_index = 0;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> thought;
  std::optional<std::string> tool;
  std::optional<std::string> arguments_preview;
  StepStatus status = StepStatus::running;
  std::optional<std::string> summary;
};

struct AgentQuestion {
  std::string question;
  std::vector<std::string> options;
  std::optional<std::uint64_t> recommended_index;
};

struct AgentArtifact {
  std::string artifact_id;
  std::string title;
  std::string summary;
};

struct TokenUsage {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  std::uint64_t cached = 0;
  std::uint64_t cache_base = 0;
};

struct AgentTaskRecord {
  std::string task_id;
  std::string session_id;
  std::optional<std::string> final_answer;
  bool truncated = false;
  std::optional<std::string> result_message_id;
  TokenUsage token_usage;
  std::uint64_t token_budget = 0;
  std::optional<std::string> error_detail;
};

class AgentEventSink {
 public:
  // The translated message of an agent error code (the agent family's error mapping).
  using ErrorMessage = std::function<std::string(std::string_view code)>;
  // Starts the finished task's queued deliveries (the chat family's delivery start).
  using StartDeliveries =
      std::function<void(WorkerService& chat_scheduler, const AgentTaskRecord&)>;

  AgentEventSink(std::shared_ptr<EventSinkSlot> events, std::weak_ptr<RuntimeServices> runtime,
                 ErrorMessage error_message = {}, StartDeliveries start_deliveries = {});

  // The agent status payload is built by the chat family; it is emitted as given.
  void status(nlohmann::json payload) const;
  void plan(std::string_view task_id, const AgentPlan& plan) const;
  void step(std::string_view task_id, const AgentStepRecord& step) const;
  void ask(std::string_view task_id, const AgentQuestion& question) const;
  void artifact(std::string_view task_id, const AgentArtifact& artifact) const;
  void deck(std::string_view task_id, std::string_view title,
            const std::vector<std::string>& pages) const;
  // Emits lorvex://agent-done, then hands the task to the chat scheduler when the runtime still
  // has one (nothing more when the vault's runtime is gone).
  void done(const AgentTaskRecord& task) const;
  void error(const AgentTaskRecord& task, std::string_view code) const;

 private:
  std::shared_ptr<EventSinkSlot> events_;
  std::weak_ptr<RuntimeServices> runtime_;
  ErrorMessage error_message_;
  StartDeliveries start_deliveries_;
};

}  // namespace lorvex::gui
