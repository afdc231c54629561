// The chat worker loop, a private part of the scheduler: takes the oldest queued job that may run
// (its session has no running turn and is not parked for another request; at most two turns at
// once), records and announces "running", runs the job's step with a fresh desktop sink, and
// records and announces how it ended. The state lock is held only while taking the job and while
// removing its entries.
//
// How a turn ended: "completed" when its step succeeded, unless the turn reported its end as a
// cancellation (its done record); "cancelled" for a failed step whose cancel flag was set (the
// flag stopped it, and the failure is the way it stopped), "failed" otherwise.
#include <chrono>
#include <nlohmann/json.hpp>

#include "gui/chat/chat_services.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/chat/scheduler/desktop_chat_sink.h"
#include "infra/chat/turn/turn_runner.h"

namespace lorvex::gui {
namespace {

constexpr std::uint32_t kMaxRunningTurns = 2;
constexpr std::chrono::milliseconds kWorkerIdleWait{500};

std::expected<void, chat::ChatError> run_job_step(ChatScheduler& s, const ChatJob& job,
                                                  DesktopChatSink& sink,
                                                  const DeckTemplatePrompter& deck_prompter) {
  if (job.kind == ChatJobKind::resume && !job.delivery_id) return {};
  std::shared_ptr<const ChatServices> bundle;
  if (auto runtime = s.runtime()) bundle = runtime->current_chat_services();
  auto vault = s.vault();
  if (!bundle || !vault) return std::unexpected(chat::chat_failure("VAULT_NOT_OPEN"));
  switch (job.kind) {
    case ChatJobKind::answer:
    case ChatJobKind::regenerate: {
      auto context = chat_turn_context(*bundle, vault);
      // A deck the turn writes asks its design in the window.
      context->deck_prompt = &deck_prompter;
      chat_turn::TurnRequest request;
      request.session_id = job.session_id;
      request.request_id = job.request_id;
      request.cancel_flag = job.cancel;
      if (job.kind == ChatJobKind::answer) {
        request.message_id = job.user_message_id.value_or(std::string());
        request.skip_routing = job.skip_routing;
        return chat_turn::answer_chat_turn(*context, request, sink);
      }
      request.message_id = job.assistant_message_id.value_or(std::string());
      return chat_turn::regenerate_chat_turn(*context, request, sink);
    }
    case ChatJobKind::delivery:
    case ChatJobKind::resume: {
      auto step = current_delivery_step();
      if (!step) return std::unexpected(chat::chat_failure("CHAT_DELIVERY_TOOL_UNAVAILABLE"));
      DeliveryStepInput input{job.delivery_id.value_or(std::string()), job.request_id,
                              job.kind == ChatJobKind::resume ? job.template_choice : std::nullopt,
                              job.cancel, &deck_prompter};
      return step(*bundle, vault, input, sink);
    }
  }
  return std::unexpected(chat::chat_failure("CHAT_STREAM_FAILED"));
}

}  // namespace

std::optional<ChatJob> ChatScheduler::take_next_job() {
  std::unique_lock lock(state_mutex_);
  for (;;) {
    if (stop_flag_->load()) return std::nullopt;
    if (running_ < kMaxRunningTurns) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (running_sessions_.contains(it->session_id)) continue;
        if (auto parked = parked_sessions_.find(it->session_id);
            parked != parked_sessions_.end() && parked->second != it->request_id) {
          continue;
        }
        ChatJob job = std::move(*it);
        queue_.erase(it);
        ++running_;
        ++unrecorded_;
        running_sessions_.insert(job.session_id);
        active_sessions_[job.session_id] = job.request_id;
        return job;
      }
    }
    work_signal_.wait_for(lock, kWorkerIdleWait);
  }
}

void ChatScheduler::finish_job(const ChatJob& job) {
  std::lock_guard lock(state_mutex_);
  if (running_ > 0) --running_;
  running_sessions_.erase(job.session_id);
  parked_sessions_.erase(job.session_id);
  active_sessions_.erase(job.session_id);
  cancel_map_.erase(job.request_id);
}

void ChatScheduler::run_worker() {
  for (;;) {
    std::optional<ChatJob> job = take_next_job();
    if (!job) return;
    record_state(*job, "running");
    {
      DesktopChatSink sink(job->request_id, job->session_id, handles_.events);
      // The turn's own deck-template question: it reaches the vault as weakly as the scheduler
      // does and gives up on the job's cancel or the scheduler's stop.
      const DeckTemplatePrompter deck_prompter(
          {weak_vault(), handles_.events, handles_.pending_deck_prompts}, job->request_id,
          job->session_id, job->cancel, stop_flag_);
      auto outcome = run_job_step(*this, *job, sink, deck_prompter);
      finish_job(*job);
      if (outcome) {
        record_state(*job, sink.ended_cancelled() ? "cancelled" : "completed");
        if (job->task_id && job->delivery_id) continue_deliveries(*job->task_id, job->session_id);
      } else {
        if (!sink.error_emitted()) sink.emit_chat_error(outcome.error(), {});
        record_state(*job, job->cancel->load() ? "cancelled" : "failed");
      }
    }
    // Waiters (a session's stop, the runtime's stop, the other worker) look again once the end
    // is recorded.
    {
      std::lock_guard lock(state_mutex_);
      if (unrecorded_ > 0) --unrecorded_;
    }
    work_signal_.notify_all();
  }
}

}  // namespace lorvex::gui
