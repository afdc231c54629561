// The turn context budget: see turn_budget.h.
#include "infra/chat/context_meter/turn_budget.h"

#include <algorithm>

#include "core/rag/budget.h"
#include "infra/chat/store/attachments.h"

namespace lorvex::chat {

// Works out the limits of a chat turn by asking a set of replaceable services in a fixed order:
// session scope, provider, then model or tool support, and last the prompts. The prompts come last
// because their request depends on the language, the engine and the tool decision made before. Two
// helpers fill part of the services from the chat store and the local engine; the rest must be set
// by the caller before `prepare_turn_budget` runs. The first failing service ends the call with
// its error code.
std::string provider_key(const ChatProviderRef& provider) {
  return provider.id + "|" + provider.model + "|" + provider.endpoint;
}

LocalWindow local_turn_window(std::uint64_t context_tokens, std::uint64_t max_output_tokens,
                              std::uint64_t cap) {
  LocalWindow w;
  // The cap is applied last: 300 is raised to 512, and 100000 with a cap of 16384 becomes 16384.
  w.context_window = std::min(std::max<std::uint64_t>(context_tokens, 512), cap);
  std::uint64_t room = w.context_window > 512 ? w.context_window - 512 : 0;
  // Keeps the upper bound at 128 or more, so a 512 token window, which leaves no room, still
  // reserves 128.
  if (room < 129) room = 128;
  // For a window of 1000 the room is 488, so a configured 600 is cut to 488.
  w.answer_reserve = max_output_tokens < 128 ? 128 : std::min(max_output_tokens, room);
  return w;
}

void chat_store_budget_services(TurnBudgetServices& services, vault::Vault& vault) {
  services.load_session =
      [&vault](std::string_view id) -> std::expected<SessionScope, std::string> {
    auto session = chat_store::load_chat_session(vault, id);
    if (!session) return std::unexpected(chat_store::chat_storage_error(session.error()).code);
    return std::move(session->scope);
  };
}

void local_engine_budget_services(TurnBudgetServices& services,
                                  std::shared_ptr<llama::LocalEngineSlot> slot,
                                  llama::LocalEngineSettings settings) {
  services.current_chat_model = []() -> std::expected<catalog::ChatModelSpecHandle, std::string> {
    auto model = catalog::chat_model_registry();
    if (!model) return std::unexpected(model.error().code);
    return *model;
  };
  services.local_model_ready = [](const catalog::ChatModelSpec& model) {
    auto status = llama::local_chat_model_status(model);
    return status && status->kind == model_pack::ModelPackStateKind::ready;
  };
  // The captured shared pointer keeps the slot alive as long as the service; the settings are a
  // copy, so later changes to the caller's do not reach it.
  services.local_gpu_state = [slot, settings](const catalog::ChatModelSpec& model) {
    return llama::local_engine_gpu_state(*slot, model, settings);
  };
  services.supports_tool_calling = catalog::supports_tool_calling;
}

std::expected<TurnBudget, std::string> prepare_turn_budget(const ChatBudgetSettings& settings,
                                                           const TurnBudgetServices& services,
                                                           std::string_view session_id,
                                                           bool require_local_model) {
  auto scope = services.load_session(session_id);
  if (!scope) return std::unexpected(scope.error());
  auto provider = services.load_chat_provider();
  if (!provider) return std::unexpected(provider.error());

  TurnBudget budget;
  budget.provider = *provider;
  budget.history_turns = settings.history_turns;
  bool offer_tools = false;
  if (!budget.provider) {
    // Starts from the CPU cap and is raised only for a ready model on a GPU, so a preview with an
    // unknown model still gets a window.
    std::uint64_t cap = kLocalCpuWindowCap;
    auto model = services.current_chat_model();
    if (!model && require_local_model) return std::unexpected(model.error());
    if (model) {
      const bool ready = services.local_model_ready(**model);
      if (!ready && require_local_model) return std::unexpected("CHAT_LOCAL_MODEL_NOT_READY");
      // Readiness is tested first, so the GPU state is not queried for a model that cannot run
      // yet.
      if (ready && services.local_gpu_state(**model).state == "gpu") cap = kLocalGpuWindowCap;
      offer_tools = services.supports_tool_calling((*model)->model_id);
    }
    const LocalWindow window =
        local_turn_window(settings.context_tokens, settings.max_output_tokens, cap);
    budget.context_window = window.context_window;
    budget.answer_reserve = window.answer_reserve;
  } else {
    // Remote settings are taken unclamped; the 512 and 128 minimums apply to the local engine
    // alone.
    budget.context_window = settings.context_tokens;
    budget.answer_reserve = settings.max_output_tokens;
    offer_tools = !services.rejects_tools(provider_key(*budget.provider));
    budget.native_tools = offer_tools;
  }
  budget.language = services.ui_language_is_english() ? "en-US" : "zh-CN";

  // Holds a view and pointers into locals and `settings`, so it is valid only during the call
  // below.
  TurnPromptRequest request{budget.language, &*scope, !budget.provider.has_value(), offer_tools,
                            &settings};
  auto parts = services.prompt_parts(request);
  if (!parts) return std::unexpected(parts.error());
  // Offering tools is not enough: if the prompt side selected none, no definitions are sent and
  // their token count stays 0.
  budget.tools_offered = offer_tools && parts->tool_definitions.has_value();
  budget.system_prompt = std::move(parts->system_prompt);
  budget.system_prompt_tokens = rag::estimate_tokens(budget.system_prompt);
  if (budget.tools_offered) {
    budget.tool_definition_tokens = rag::estimate_tokens(*parts->tool_definitions);
  }
  return budget;
}

}  // namespace lorvex::chat
