// The agent and crawler event sinks: see event_sinks.h.
//
// Payload objects are nlohmann::json values, whose keys are kept (and sent) in sorted order;
// the page reads them by name.
#include "gui/event_sinks.h"

#include <array>
#include <nlohmann/json.hpp>

#include "gui/events.h"
#include "infra/common/json_text.h"

namespace lorvex::gui {
namespace {

using Ordered = nlohmann::json;

// `plan` indexes this table with the numeric value of an item's `PlanItemStatus`, so the order
// here must follow the enumerators. The lookup has no range check: a fifth status needs a fifth
// text, or the read goes past the end.
constexpr std::array<std::string_view, 4> kPlanItemTexts{"pending", "running", "completed",
                                                         "failed"};
// Indexed by the numeric value of a step's status in `step`, under the same rule: same order as
// the enumerators, one text for each.
constexpr std::array<std::string_view, 5> kStepTexts{"running", "succeeded", "failed", "rejected",
                                                     "cancelled"};

// The one mapping from a job record to its payload, shared by the status, progress, done and error
// events and by `crawler_job_view`. A key changed here changes in all of them at once.
Ordered job_view(const CrawlerJobRecord& job) {
  Ordered o = Ordered::object();
  o["id"] = job.id;
  o["planId"] = job.plan_id;
  o["sessionId"] = job.session_id;
  o["status"] = std::string(crawler_job_status_text(job.status));
  o["datasetName"] = job.dataset_name;
  o["goal"] = job.goal;
  o["windowMinutes"] = job.window_minutes;
  o["deadlineAt"] = job.deadline_at;
  o["startedAt"] = common::json_text_or_null(job.started_at);
  o["finishedAt"] = common::json_text_or_null(job.finished_at);
  o["recordsCreated"] = job.records_created;
  o["recordsUpdated"] = job.records_updated;
  o["recordsSkipped"] = job.records_skipped;
  o["pagesFetched"] = job.pages_fetched;
  o["searchesUsed"] = job.searches_used;
  o["modelCalls"] = job.model_calls;
  o["errorCode"] = common::json_text_or_null(job.error_code);
  o["errorDetail"] = common::json_text_or_null(job.error_detail);
  o["createdAt"] = job.created_at;
  o["updatedAt"] = job.updated_at;
  return o;
}

// Dereferences the slot unchecked, so a sink must be built with a non-null one. The payload is
// taken by value so that callers can move a finished object through without copying it.
void send(const std::shared_ptr<EventSinkSlot>& events, AppEvent event, Ordered payload) {
  emit_app_event(*events, event, std::move(payload));
}

}  // namespace

nlohmann::json crawler_job_view(const CrawlerJobRecord& job) { return job_view(job); }

void CrawlerEventSink::status(const CrawlerJobRecord& job) const {
  send(events_, AppEvent::CrawlerStatus, job_view(job));
}
void CrawlerEventSink::progress(const CrawlerJobRecord& job) const {
  send(events_, AppEvent::CrawlerProgress, job_view(job));
}
void CrawlerEventSink::done(const CrawlerJobRecord& job) const {
  send(events_, AppEvent::CrawlerDone, job_view(job));
}
// Sends the full job view plus two keys. `code` is the caller's argument, independent of the
// record's own `errorCode`, so the two can differ in one payload.
void CrawlerEventSink::error(const CrawlerJobRecord& job, std::string_view code) const {
  Ordered o = job_view(job);
  // Repeats `id` under the key that item events use, so both kinds can be matched to a job by
  // `jobId`.
  o["jobId"] = job.id;
  o["code"] = std::string(code);
  send(events_, AppEvent::CrawlerError, std::move(o));
}
void CrawlerEventSink::item(const CrawlerItemRecord& item) const {
  Ordered o = Ordered::object();
  o["jobId"] = item.job_id;
  o["url"] = item.url;
  o["title"] = item.title;
  o["recordId"] = common::json_text_or_null(item.record_id);
  o["status"] = item.status;
  o["errorCode"] = common::json_text_or_null(item.error_code);
  o["createdAt"] = item.created_at;
  send(events_, AppEvent::CrawlerItem, std::move(o));
}

// Whole percent of completed items over all phases, rounded down: 2 of 3 gives 200 / 3 = 66.
// Pending, running and failed items count in the total only, so 100 is reached only when every
// item is completed.
std::uint64_t plan_progress(const AgentPlan& plan) {
  std::uint64_t all = 0, completed = 0;
  for (const auto& phase : plan.phases) {
    for (const auto& item : phase.items) {
      ++all;
      if (item.status == PlanItemStatus::completed) ++completed;
    }
  }
  // A plan without items answers 0 instead of dividing by zero. Multiplying before dividing
  // matters, since `completed / all` in integers would be 0 until the very end.
  return all == 0 ? 0 : completed * 100 / all;
}

// The runtime is held weakly, so a sink does not keep it alive. Either callback may be empty;
// `done` and `error` test for that before calling.
AgentEventSink::AgentEventSink(std::shared_ptr<EventSinkSlot> events,
                               std::weak_ptr<RuntimeServices> runtime, ErrorMessage error_message,
                               StartDeliveries start_deliveries)
    : events_(std::move(events)),
      runtime_(std::move(runtime)),
      error_message_(std::move(error_message)),
      start_deliveries_(std::move(start_deliveries)) {}

// The payload goes out unchanged; unlike the other agent events, no `taskId` is added here, so the
// caller has to supply every key.
void AgentEventSink::status(nlohmann::json payload) const {
  emit_app_event(*events_, AppEvent::AgentStatus, std::move(payload));
}

// Sends the whole plan each time, not just what changed, with the progress computed from that same
// plan so the two agree.
void AgentEventSink::plan(std::string_view task_id, const AgentPlan& plan) const {
  Ordered phases = Ordered::array();
  for (const auto& phase : plan.phases) {
    Ordered items = Ordered::array();
    for (const auto& item : phase.items) {
      Ordered i = Ordered::object();
      i["title"] = item.title;
      i["status"] = std::string(kPlanItemTexts[static_cast<std::size_t>(item.status)]);
      i["summary"] = common::json_text_or_null(item.summary);
      items.push_back(std::move(i));
    }
    Ordered p = Ordered::object();
    p["name"] = phase.name;
    p["items"] = std::move(items);
    phases.push_back(std::move(p));
  }
  Ordered o = Ordered::object();
  o["taskId"] = std::string(task_id);
  o["plan"] = Ordered{{"phases", std::move(phases)}};
  o["progress"] = plan_progress(plan);
  send(events_, AppEvent::AgentPlan, std::move(o));
}

void AgentEventSink::step(std::string_view task_id, const AgentStepRecord& step) const {
  Ordered o = Ordered::object();
  o["taskId"] = std::string(task_id);
  o["stepIndex"] = step.step_index;
  o["toolCallId"] = common::json_text_or_null(step.tool_call_id);
  o["thought"] = common::json_text_or_null(step.thought);
  o["tool"] = common::json_text_or_null(step.tool);
  o["argumentsPreview"] = common::json_text_or_null(step.arguments_preview);
  o["status"] = std::string(kStepTexts[static_cast<std::size_t>(step.status)]);
  o["summary"] = common::json_text_or_null(step.summary);
  send(events_, AppEvent::AgentStep, std::move(o));
}

void AgentEventSink::ask(std::string_view task_id, const AgentQuestion& question) const {
  Ordered o = Ordered::object();
  o["taskId"] = std::string(task_id);
  o["question"] = question.question;
  o["options"] = question.options;
  // A default-built JSON value is null, which keeps "no recommendation" distinct from a
  // recommended index of 0.
  o["recommendedIndex"] =
      question.recommended_index ? Ordered(*question.recommended_index) : Ordered();
  send(events_, AppEvent::AgentAsk, std::move(o));
}

void AgentEventSink::artifact(std::string_view task_id, const AgentArtifact& artifact) const {
  Ordered o = Ordered::object();
  o["taskId"] = std::string(task_id);
  o["artifactId"] = artifact.artifact_id;
  o["title"] = artifact.title;
  o["summary"] = artifact.summary;
  send(events_, AppEvent::AgentArtifact, std::move(o));
}

void AgentEventSink::deck(std::string_view task_id, std::string_view title,
                          const std::vector<std::string>& pages) const {
  Ordered o = Ordered::object();
  o["taskId"] = std::string(task_id);
  o["deck"] = Ordered{{"title", std::string(title)}, {"pages", pages}};
  send(events_, AppEvent::AgentDeck, std::move(o));
}

// The event is sent first and without the scheduler mutex, so it goes out even when no deliveries
// can be started.
void AgentEventSink::done(const AgentTaskRecord& task) const {
  Ordered usage = Ordered::object();
  usage["prompt"] = task.token_usage.prompt;
  usage["completion"] = task.token_usage.completion;
  usage["cached"] = task.token_usage.cached;
  usage["cacheBase"] = task.token_usage.cache_base;
  Ordered o = Ordered::object();
  o["taskId"] = task.task_id;
  o["finalAnswer"] = common::json_text_or_null(task.final_answer);
  o["truncated"] = task.truncated;
  o["resultMessageId"] = common::json_text_or_null(task.result_message_id);
  o["tokenUsage"] = std::move(usage);
  o["tokenBudget"] = task.token_budget;
  send(events_, AppEvent::AgentDone, std::move(o));

  // The strong reference keeps the runtime alive until the function returns. It is declared before
  // the lock guard and so destroyed after it, which means the mutex still exists when it is
  // unlocked.
  auto runtime = runtime_.lock();
  if (!runtime || !start_deliveries_) return;
  // Held across both the null check and the callback, so the scheduler cannot be swapped in
  // between by code that takes this mutex. The callback therefore runs under the lock.
  std::lock_guard lock(runtime->chat_scheduler_mutex);
  if (runtime->chat_scheduler) start_deliveries_(*runtime->chat_scheduler, task);
}

void AgentEventSink::error(const AgentTaskRecord& task, std::string_view code) const {
  Ordered o = Ordered::object();
  o["taskId"] = task.task_id;
  o["code"] = std::string(code);
  // Without a message callback the bare code doubles as the message, so the key always holds text.
  o["message"] = error_message_ ? error_message_(code) : std::string(code);
  o["detail"] = common::json_text_or_null(task.error_detail);
  send(events_, AppEvent::AgentError, std::move(o));
}

}  // namespace lorvex::gui
