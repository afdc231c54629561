// The chat worker loop: picks the oldest queued job that may run (its session has no running
// turn and is not parked for another request; at most two turns at once), records and announces
// "running", runs the job's step with a fresh desktop sink, and records and announces how it
// ended. The state lock is held only while picking and while doing the bookkeeping.
#include <chrono>
#include <nlohmann/json.hpp>

#include "gui/chat/chat_services.h"
#include "gui/chat/scheduler/agent_deliveries.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/chat/scheduler/desktop_chat_sink.h"
#include "infra/chat/turn/turn_runner.h"

namespace lorvex::gui {
namespace {

constexpr std::uint32_t kMaxRunningTurns = 2;
constexpr std::chrono::milliseconds kWorkerIdleWait{500};

// Removes the job's entries (under the state lock).
void finish_turn(ChatScheduler& s, const ChatJob& job) {
  if (s.running > 0) --s.running;
  s.running_sessions.erase(job.session_id);
  s.parked_sessions.erase(job.session_id);
  s.active_sessions.erase(job.session_id);
  s.cancel_map.erase(job.request_id);
}

// The oldest runnable job, taken out of the queue (under the state lock).
std::optional<ChatJob> pick_job(ChatScheduler& s) {
  if (s.running >= kMaxRunningTurns) return std::nullopt;
  for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
    if (s.running_sessions.contains(it->session_id)) continue;
    if (auto parked = s.parked_sessions.find(it->session_id);
        parked != s.parked_sessions.end() && parked->second != it->request_id) {
      continue;
    }
    ChatJob job = std::move(*it);
    s.queue.erase(it);
    return job;
  }
  return std::nullopt;
}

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

void run_chat_worker(const SharedChatScheduler& scheduler) {
  ChatScheduler& s = *scheduler;
  for (;;) {
    if (s.stop_flag->load()) return;
    std::optional<ChatJob> job;
    {
      std::unique_lock lock(s.state_mutex);
      for (;;) {
        if (s.stop_flag->load()) return;
        job = pick_job(s);
        if (job) break;
        s.work_signal.wait_for(lock, kWorkerIdleWait);
      }
      ++s.running;
      s.running_sessions.insert(job->session_id);
      s.active_sessions[job->session_id] = job->request_id;
    }
    (void)write_turn_checkpoint(s, *job, "running");
    emit_turn_state(s, *job, "running");
    {
      DesktopChatSink sink(job->request_id, job->session_id, s.handles().events);
      // The turn's own deck-template question: it reaches the vault as weakly as the scheduler
      // does and gives up on the job's cancel or the scheduler's stop.
      const DeckTemplatePrompter deck_prompter(
          {s.weak_vault(), s.handles().events, s.handles().pending_deck_prompts}, job->request_id,
          job->session_id, job->cancel, s.stop_flag);
      auto outcome = run_job_step(s, *job, sink, deck_prompter);
      {
        std::lock_guard lock(s.state_mutex);
        finish_turn(s, *job);
      }
      if (outcome) {
        (void)write_turn_checkpoint(s, *job, "completed");
        emit_turn_state(s, *job, "completed");
        if (job->task_id && job->delivery_id) {
          continue_deliveries(s, *job->task_id, job->session_id);
        }
      } else {
        if (!sink.error_emitted()) sink.emit_chat_error(outcome.error(), {});
        const char* state = job->cancel->load() ? "cancelled" : "failed";
        (void)write_turn_checkpoint(s, *job, state);
        emit_turn_state(s, *job, state);
      }
    }
    s.work_signal.notify_all();
    job.reset();
  }
}

}  // namespace lorvex::gui
