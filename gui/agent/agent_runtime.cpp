// The desktop side of the task agent; see agent_runtime.h.
#include "gui/agent/agent_runtime.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "gui/chat/agent_handoff.h"
#include "gui/chat/chat_error_map.h"
#include "gui/chat/chat_services.h"
#include "gui/chat/scheduler/agent_status_event.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/event_sinks.h"
#include "gui/vault_runtime.h"
#include "infra/chat/agent/agent_chat_tools.h"
#include "infra/chat/agent/agent_opening.h"
#include "infra/chat/delivery/delivery_run.h"
#include "infra/i18n/language.h"

namespace lorvex::gui {
namespace {

// The runs' reports as lorvex://agent-... events. Called on the run's thread with no lock held.
class DesktopAgentEvents final : public chat_agent::AgentEvents {
 public:
  explicit DesktopAgentEvents(AgentEventSink sink) : sink_(std::move(sink)) {}

  void status(const agent::AgentTask& task) override { sink_.status(agent_status_payload(task)); }
  void plan(std::string_view task_id, const agent::AgentPlan& plan) override {
    sink_.plan(task_id, plan_record(plan));
  }
  void step(std::string_view task_id, const chat_agent::AgentStepEvent& step) override {
    AgentStepRecord r;
    r.step_index = step.step_index;
    r.tool_call_id = step.tool_call_id;
    r.thought = step.thought;
    r.tool = step.tool;
    r.arguments_preview = step.arguments_preview;
    r.status = static_cast<StepStatus>(step.status);
    r.summary = step.summary;
    sink_.step(task_id, r);
  }
  void ask(std::string_view task_id, const agent::AgentAskPayload& ask) override {
    sink_.ask(task_id, AgentQuestion{ask.question, ask.options, ask.recommended_index});
  }
  void artifact(std::string_view task_id, const agent::AgentArtifact& a) override {
    sink_.artifact(task_id, AgentArtifact{a.id, a.title, a.summary});
  }
  void deck(std::string_view task_id, std::string_view title,
            const std::vector<std::string>& slide_titles) override {
    sink_.deck(task_id, title, slide_titles);
  }
  void done(const agent::AgentTask& task) override { sink_.done(record_of(task)); }
  void error(const agent::AgentTask& task, std::string_view code) override {
    sink_.error(record_of(task), code);
  }

 private:
  static AgentPlan plan_record(const agent::AgentPlan& plan) {
    AgentPlan out;
    for (const auto& phase : plan.phases) {
      PlanPhase p{phase.name, {}};
      for (const auto& item : phase.items) {
        p.items.push_back(
            PlanItem{item.title, static_cast<PlanItemStatus>(item.status), item.summary});
      }
      out.phases.push_back(std::move(p));
    }
    return out;
  }
  static AgentTaskRecord record_of(const agent::AgentTask& task) {
    AgentTaskRecord r;
    r.task_id = task.id;
    r.session_id = task.session_id;
    r.final_answer = task.final_answer;
    r.truncated = task.truncated;
    r.result_message_id = task.result_message_id;
    r.token_usage = TokenUsage{task.usage_prompt, task.usage_completion, task.usage_cached,
                               task.usage_cache_base};
    r.token_budget = task.token_budget;
    r.error_detail = task.error_detail;
    return r;
  }

  AgentEventSink sink_;
};

// A run's services come from the runtime's current chat services bundle.
class BundleRunServices final : public chat_agent::AgentRunServices {
 public:
  BundleRunServices(std::weak_ptr<RuntimeServices> runtime, std::weak_ptr<vault::Vault> vault)
      : runtime_(std::move(runtime)), vault_(std::move(vault)) {}
  std::shared_ptr<const chat_agent::AgentServices> current() override {
    auto runtime = runtime_.lock();
    auto vault = vault_.lock();
    if (!runtime || !vault) return nullptr;
    return agent_services_of(runtime->current_chat_services(), vault);
  }

 private:
  std::weak_ptr<RuntimeServices> runtime_;
  std::weak_ptr<vault::Vault> vault_;
};

// Chat requests handed over to agent tasks: the opening leaves the request message out of the
// session background, and the task has no step limit.
// The program has one runtime hub; the maker learns it when the first agent scheduler starts.
class SchedulerTaskMaker final : public AgentTaskMaker {
 public:
  void attach(std::weak_ptr<RuntimeServices> runtime) {
    std::lock_guard lock(mutex_);
    runtime_ = std::move(runtime);
  }
  std::expected<std::string, chat::ChatError> make_task(vault::Vault& vault,
                                                        const AgentTaskRequest& request) override {
    auto fail = [](std::string code) {
      chat::ChatError e;
      e.code = std::move(code);
      return std::unexpected(std::move(e));
    };
    std::shared_ptr<RuntimeServices> runtime;
    {
      std::lock_guard lock(mutex_);
      runtime = runtime_.lock();
    }
    if (!runtime) return fail("VAULT_NOT_OPEN");
    auto scheduler = current_agent_scheduler(*runtime);
    if (!scheduler) return fail("VAULT_NOT_OPEN");
    auto services = (*scheduler)->run_services()->current();
    if (!services) return fail("VAULT_NOT_OPEN");
    auto opening = chat_agent::build_agent_opening_messages(*services, vault, request.session_id,
                                                            request.goal, {}, request.message_id);
    if (!opening) return fail(opening.error());
    auto task =
        chat_agent::create_agent_task(**scheduler, *services, request.session_id, request.goal, 0,
                                      std::move(*opening), request.message_id);
    if (!task) return fail(task.error());
    return task->id;
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<RuntimeServices> runtime_;
};

std::shared_ptr<SchedulerTaskMaker>& task_maker() {
  static std::shared_ptr<SchedulerTaskMaker> maker = std::make_shared<SchedulerTaskMaker>();
  return maker;
}

}  // namespace

std::shared_ptr<const chat_agent::AgentServices> agent_services_of(
    const std::shared_ptr<const ChatServices>& bundle, const std::shared_ptr<vault::Vault>& vault) {
  if (!bundle) return nullptr;
  auto s = std::make_shared<chat_agent::AgentServices>();
  const config::ChatConfig& chat = bundle->config.chat;
  s->model_call = bundle->model_call;
  s->english = i18n::current_ui_locale() == "en-US";
  s->agent_token_budget = chat.agent_token_budget;
  s->deck_video_enabled = chat.deck_video_enabled;
  s->deck_max_images = chat.deck_max_images;
  s->pptx_max_slides = chat.pptx_max_slides;
  s->history_turns = static_cast<std::int64_t>(chat.history_turns);
  s->context_window = chat.context_tokens;
  s->max_output_tokens = chat.max_output_tokens;
  s->thinking_effort = bundle->config.provider.thinking_default;
  s->disabled_tools = chat.disabled_tools;
  s->disabled_skills = chat.disabled_skills;
  // The chat tools run with the context a chat turn of this bundle gets.
  std::shared_ptr<const chat_turn::ChatServiceContext> context = chat_turn_context(*bundle, vault);
  s->make_toolbox = [context](const chat_agent::AgentToolboxRequest& request) {
    return chat_agent::make_chat_toolbox(context, request);
  };
  return s;
}

std::expected<std::shared_ptr<WorkerService>, CommandError> start_agent_workers(
    const AppState& state, const std::weak_ptr<vault::Vault>& vault,
    std::vector<std::string> queued) {
  AgentEventSink sink(
      state.events, state.runtime,
      [](std::string_view code) { return map_agent_error(code).message; }, start_task_deliveries);
  auto scheduler = std::make_shared<chat_agent::AgentScheduler>(
      vault, std::make_shared<DesktopAgentEvents>(std::move(sink)),
      std::make_shared<BundleRunServices>(state.runtime, vault));
  if (!scheduler->start(queued)) return std::unexpected(io_error_record());
  task_maker()->attach(state.runtime);
  return std::make_shared<AgentWorkers>(std::move(scheduler));
}

namespace {

// The look a resumed deck deliverable was given by the user before the program stopped.
class ChosenDeckLook final : public deck::DeckTemplatePromptPort {
 public:
  explicit ChosenDeckLook(DeckTemplateChoice choice) : choice_(std::move(choice)) {}
  std::optional<DeckTemplateChoice> prompt_deck_template(
      const deck::DeckTemplatePrompt&) const override {
    return choice_;
  }

 private:
  DeckTemplateChoice choice_;
};

std::expected<void, chat::ChatError> deliver_item(const ChatServices& bundle,
                                                  const std::shared_ptr<vault::Vault>& vault,
                                                  const DeliveryStepInput& input,
                                                  chat_turn::ChatTurnSink& sink) {
  auto context = chat_turn_context(bundle, vault);
  std::optional<ChosenDeckLook> chosen;
  if (input.template_choice) {
    chosen.emplace(*input.template_choice);
    context->deck_prompt = &*chosen;
  } else {
    context->deck_prompt = input.deck_prompter;
  }
  chat_delivery::DeliveryJob job{input.delivery_id, input.request_id, input.cancel};
  return chat_delivery::run_delivery_item(*context, job, sink);
}

}  // namespace

void install_agent_scheduler_starter() {
  runtime_starters().start_agent_scheduler = start_agent_workers;
  installed_agent_task_maker() = task_maker();
  install_delivery_step(deliver_item);
}

std::expected<std::shared_ptr<chat_agent::AgentScheduler>, CommandError> current_agent_scheduler(
    RuntimeServices& runtime) {
  std::shared_ptr<WorkerService> workers;
  {
    std::lock_guard lock(runtime.agent_scheduler_mutex);
    workers = runtime.agent_scheduler;
  }
  auto agents = std::dynamic_pointer_cast<AgentWorkers>(workers);
  if (!agents) {
    return std::unexpected(command_error("VAULT_NOT_OPEN", "backend.error.vault_not_open",
                                         "backend.next.vault_not_open", true));
  }
  return agents->scheduler();
}

}  // namespace lorvex::gui
