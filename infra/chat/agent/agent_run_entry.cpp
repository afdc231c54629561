// The run entry of one agent task: it takes the task from queued to planning, builds the run
// context (provider, conversation, request images, language, limits, tools), runs the loop and
// turns its outcome into the task's status and events. See agent_run.h.
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "infra/chat/agent/agent_run.h"
#include "infra/chat/model/agent_model_call.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/store/chat_sessions.h"

namespace lorvex::chat_agent {
namespace {

using agent::AgentTaskStatus;
using agent::SuspendReason;
using Kind = AgentLoopOutcome::Kind;

// The tools an agent task never calls itself: files are produced through its deliveries.
constexpr std::string_view kAgentDisabledTools[] = {
    "generate_image", "generate_video",  "generate_pptx", "assemble_deck",
    "revise_pptx",    "read_deck_slide", "generate_pdf"};

// The code ends up both in the failed task and in its error event, the detail only in the task.
struct StartFailure {
  std::string code;
  std::optional<std::string> detail;
};

// Turns one completion of the configured provider into the ModelReply the loop works with.
// run_agent_task binds it as run.call_model, so the loop needs no knowledge of providers. An error
// of the call is handed on unchanged.
std::expected<ModelReply, chat::ChatError> call_provider(AgentRunContext& run,
                                                         const std::vector<chat::ChatMessage>& m,
                                                         const nlohmann::json* tools) {
  // The reply is read from the returned completion below, so nothing has to be collected from this
  // sink.
  chat::SilentChatSink sink;
  // The attempt key is the task id: two tasks of one session never share an attempt.
  auto c = chat::complete_chat_with_tools(*run.services->model_call, run.cancel.get(), run.task.id,
                                          run.provider, run.thinking_effort, m, tools, sink);
  if (!c) return std::unexpected(std::move(c.error()));
  ModelReply reply;
  reply.text = std::move(c->answer);
  reply.tool_calls = std::move(c->tool_calls);
  reply.truncated = c->truncated;
  reply.cancelled = c->cancelled;
  if (c->usage) {
    agent::AgentTokenUsage u;
    u.prompt = c->usage->prompt_tokens;
    u.completion = c->usage->completion_tokens;
    // The base is set only together with a reported cached count. For 1000 prompt tokens with 400
    // cached, u holds 400 over 1000; a reported 0 still sets the base to 1000, while a missing
    // count leaves both fields at their defaults.
    if (c->usage->cached_tokens) {
      u.cached = *c->usage->cached_tokens;
      u.cache_base = c->usage->prompt_tokens;
    }
    reply.usage = u;
  }
  return reply;
}

// Steps 5 to 13 of a start: everything the loop needs. A failure names its code.
std::expected<void, StartFailure> prepare_run(AgentRunContext& run) {
  auto provider = chat::load_chat_provider(*run.vault);
  if (!provider) return std::unexpected(StartFailure{storage_code(provider.error()), {}});
  // The load succeeded but gave no provider, which is a different outcome from a storage error and
  // gets its own code.
  if (!*provider) return std::unexpected(StartFailure{"AGENT_ON_DEVICE_UNSUPPORTED", {}});
  const bool vision = (*provider)->supports_vision;
  run.provider = chat::stored_provider_of(**provider);
  auto session = chat_store::load_chat_session(*run.vault, run.task.session_id);
  if (!session) return std::unexpected(StartFailure{storage_code(session.error()), {}});
  // The session's thinking effort, else the provider's, else the application's default.
  std::optional<config::ThinkingEffort> effort = session->scope.thinking_effort;
  if (!effort) effort = (*provider)->thinking_effort;
  auto conversation = agent::load_task_messages(*run.vault, run.task.id);
  if (!conversation) {
    // A task that is gone keeps its own code; every other load error is reported as
    // CHAT_STORAGE_FAILED.
    const bool missing = conversation.error().is_operation(agent::kAgentTaskNotFound);
    return std::unexpected(
        StartFailure{missing ? std::string(agent::kAgentTaskNotFound) : "CHAT_STORAGE_FAILED", {}});
  }
  run.conversation = std::move(*conversation);
  // The images of the request message go to a model that reads images; the stored
  // conversation never holds them.
  if (run.task.user_message_id && vision) {
    auto images = chat_store::load_message_images(*run.vault, *run.task.user_message_id);
    if (!images) return std::unexpected(StartFailure{"CHAT_STORAGE_FAILED", {}});
    if (!images->empty()) {
      // The search runs from the back, so the images land on the last user message. This has to
      // happen before the resume notice is added below: the notice is a user message too and would
      // otherwise receive them.
      for (auto it = run.conversation.rbegin(); it != run.conversation.rend(); ++it) {
        if (it->role == chat::ChatRole::user) {
          it->images = chat_store::to_chat_images(*images);
          break;
        }
      }
    }
  }
  (void)agent::close_open_steps(*run.vault, run.task.id);
  // Set before the resume notice and the toolbox request, which both read from it.
  run.texts = AgentTexts(run.services->english);
  // A step count above zero means an earlier run already worked on this task, so the model is told
  // that it is being resumed.
  if (run.task.current_step != 0) {
    run.conversation.push_back(chat::ChatMessage{
        chat::ChatRole::user, std::string(run.texts[AgentText::resume_notice]), {}, {}, {}});
  }
  run.thinking_effort = effort.value_or(run.services->thinking_effort);
  // The token budget and the step limit belong to the task; the two model limits come from the
  // services this run was started with.
  run.limits.token_budget = run.task.token_budget;
  run.limits.max_steps = run.task.max_steps;
  run.limits.context_window = run.services->context_window;
  run.limits.max_output_tokens = run.services->max_output_tokens;
  // Counting goes on from the totals stored with the task, not from zero, so a resumed run keeps
  // its earlier usage.
  run.usage = agent::AgentTokenUsage{run.task.usage_prompt, run.task.usage_completion,
                                     run.task.usage_cached, run.task.usage_cache_base};
  run.plan = run.task.plan;
  // The toolbox factory is optional; without it run.toolbox stays as it was constructed.
  if (run.services->make_toolbox) {
    AgentToolboxRequest request;
    request.vault = run.vault;
    request.task_id = run.task.id;
    request.session_id = run.task.session_id;
    request.goal = run.task.goal;
    request.disabled_tools = run.services->disabled_tools;
    // The fixed names are appended to those the services already disable; a name in both lists
    // simply appears twice.
    for (auto name : kAgentDisabledTools) request.disabled_tools.emplace_back(name);
    request.locale = std::string(run.texts.language());
    run.toolbox = run.services->make_toolbox(request);
  }
  return {};
}

// Stores how the loop ended. Each case changes the task's status first and returns if that is
// refused, so the events and writes that follow belong to an accepted change. The handle is read
// only for a stopped run, to learn who stopped it.
void apply_outcome(AgentRunContext& run, AgentLoopOutcome outcome, const AgentRunHandle& handle) {
  switch (outcome.kind) {
    case Kind::suspended: {
      agent::AgentTaskPatch patch;
      patch.suspend_reason = SuspendReason::ask;
      patch.ask = outcome.ask;
      // The conversation is saved with the suspension but without its images; prepare_run loads
      // those again from the request message at the next start.
      patch.messages = agent::without_images(run.conversation);
      if (!transition_run_task(run, AgentTaskStatus::suspended, std::move(patch))) return;
      if (outcome.ask) run.events->ask(run.task.id, *outcome.ask);
      return;
    }
    case Kind::completed: {
      agent::AgentTaskPatch patch;
      patch.final_answer = outcome.answer;
      patch.truncated = outcome.truncated;
      if (!transition_run_task(run, AgentTaskStatus::completed, std::move(patch))) return;
      bool closed = false;
      // A completed task keeps no open plan items: completed, running, failed, pending becomes
      // completed, completed, failed, completed. Failed items stay failed. If nothing was open,
      // `closed` stays false and the plan is neither saved nor sent again.
      for (auto& phase : run.plan.phases) {
        for (auto& item : phase.items) {
          if (item.status == agent::PlanItemStatus::pending ||
              item.status == agent::PlanItemStatus::running) {
            item.status = agent::PlanItemStatus::completed;
            closed = true;
          }
        }
      }
      // A run that has lost the right to write ends here, without saving the plan, linking the
      // message or sending the done event.
      if (!run_may_write(run)) return;
      // The plan event follows only a successful save. A failed save does not hold back the done
      // event below.
      if (closed && agent::save_task_plan(*run.vault, run.task.id, run.plan)) {
        run.task.plan = run.plan;
        run.task.progress = agent::plan_progress_of(run.plan);
        run.events->plan(run.task.id, run.plan);
      }
      // Two results are told apart: the call can fail, or succeed without finding a message. In
      // both cases the task is still reported as done, only without a new message id.
      if (auto linked = agent::link_task_result_message(*run.vault, run.task.id, outcome.answer);
          linked && *linked) {
        run.task.result_message_id = **linked;
      }
      run.events->done(run.task);
      return;
    }
    case Kind::stopped: {
      agent::AgentTaskPatch patch;
      // Suspended is the target for every reason but cancel; the reason then decides between
      // paused and interrupted, and resume_task accepts both.
      AgentTaskStatus to = AgentTaskStatus::suspended;
      switch (handle.reason()) {
        case AgentStopReason::cancel:
          to = AgentTaskStatus::cancelled;
          break;
        case AgentStopReason::pause:
          patch.suspend_reason = SuspendReason::paused;
          break;
        case AgentStopReason::shutdown:
        case AgentStopReason::none:
          patch.suspend_reason = SuspendReason::interrupted;
          break;
      }
      (void)transition_run_task(run, to, std::move(patch));
      return;
    }
    case Kind::failed:
    case Kind::error: {
      agent::AgentTaskPatch patch;
      patch.error_code = outcome.code;
      patch.error_detail = outcome.detail;
      if (!transition_run_task(run, AgentTaskStatus::failed, std::move(patch))) return;
      run.events->error(run.task, outcome.code);
      return;
    }
  }
}

}  // namespace

// A cancel overrides whatever was asked before; the other reasons count only if none is set yet.
// Pause then shutdown stays pause, pause then cancel becomes cancel, cancel then pause stays
// cancel.
void AgentRunHandle::request(AgentStopReason why) {
  if (why == AgentStopReason::cancel) {
    stop_reason.exchange(static_cast<std::uint8_t>(why));
  } else {
    std::uint8_t none = 0;
    stop_reason.compare_exchange_strong(none, static_cast<std::uint8_t>(why));
  }
  // Raised after the reason is stored, so a run that sees the flag also finds the reason. In the
  // other order it could read none and be stored as interrupted instead of cancelled.
  cancel->exchange(true);
}

// Runs one task from start to end on the calling thread. It reports through the store and the
// events, not through a return value; exceptions pass to the caller, where the worker loop catches
// them.
void run_agent_task(const std::shared_ptr<const AgentServices>& services,
                    const std::shared_ptr<vault::Vault>& vault, std::string_view task_id,
                    AgentRunHandle& handle, const std::shared_ptr<AgentEvents>& events) {
  auto task = agent::load_agent_task(*vault, task_id);
  if (!task) return;
  // A task no longer queued (cancelled meanwhile, or taken twice) is left as it is.
  auto planning =
      agent::transition_agent_task(*vault, task_id, task->status, AgentTaskStatus::planning, {});
  if (!planning) return;
  events->status(*planning);

  AgentRunContext run;
  run.task = std::move(*planning);
  run.services = services;
  run.vault = vault;
  run.events = events;
  // The run shares the handle's flags, so a request made on another thread reaches it while it is
  // working.
  run.cancel = handle.cancel;
  run.vault_released = handle.vault_released;
  // The lambda refers to this very `run`, which therefore has to stay in place until the loop has
  // returned; a copy of it would still call the provider with the original's data.
  run.call_model = [&run](const std::vector<chat::ChatMessage>& m, const nlohmann::json* tools) {
    return call_provider(run, m, tools);
  };
  if (auto prepared = prepare_run(run); !prepared) {
    if (!run_may_write(run)) return;
    agent::AgentTaskPatch patch;
    patch.error_code = prepared.error().code;
    patch.error_detail = prepared.error().detail;
    auto failed = agent::transition_agent_task(*vault, run.task.id, run.task.status,
                                               AgentTaskStatus::failed, patch);
    if (!failed) return;
    events->status(*failed);
    events->error(*failed, prepared.error().code);
    return;
  }
  // apply_outcome reads the stop reason after the loop has ended, so a cancel that arrives while a
  // paused run is winding down still wins.
  apply_outcome(run, run_agent_loop(run), handle);
}

}  // namespace lorvex::chat_agent
