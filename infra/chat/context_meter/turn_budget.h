// The fixed costs and limits of one chat turn, worked out before any history is counted: which
// model answers (the configured remote provider, or the local engine when none is configured),
// how large its window is, how many tokens stay free for the answer, how many past turns may be
// replayed, whether tool definitions are sent and how many tokens they and the system prompt take.
// No model is called and nothing is written; a failed call leaves no state behind.
//
// The local engine's window is capped by the device it would run on: 32768 tokens on a GPU,
// 16384 on the CPU or when the model is not ready. The services of other parts of the chat road
// (session store, provider store, prompts, skills, tool selection) come in through
// `TurnBudgetServices`; `local_engine_budget_services` fills the local engine's share.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/catalog/chat_models.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/llama/local_engine.h"

namespace lorvex::chat {

struct ChatBudgetSettings {
  std::uint64_t context_tokens = 0;
  std::uint64_t max_output_tokens = 0;
  std::uint64_t history_turns = 0;
  std::vector<std::string> disabled_skills;
  std::vector<std::string> disabled_tools;
};

// The session's scope as the chat store keeps it (skill, categories, grounded-only, web search).
using SessionScope = chat_store::ChatSessionScope;

struct ChatProviderRef {
  std::string id;
  std::string model;  // empty when none
  std::string endpoint;
};

// id "|" model "|" endpoint: the key under which a provider that rejected tools is remembered.
std::string provider_key(const ChatProviderRef& provider);

// What the prompt side needs to know of the turn.
struct TurnPromptRequest {
  std::string_view language;  // "en-US" or "zh-CN"
  const SessionScope* scope = nullptr;
  bool local_engine = false;
  bool offer_tools = false;
  const ChatBudgetSettings* settings = nullptr;
};

// What the prompt side answers: the system prompt (skill, grounding text, tool note) and, when
// tools are offered and some were selected, the tool definitions as they are sent (compact JSON
// for a remote provider, the text tool-calling instruction for the local engine).
struct TurnPromptParts {
  std::string system_prompt;
  std::optional<std::string> tool_definitions;
};

struct TurnBudgetServices {
  std::function<std::expected<SessionScope, std::string>(std::string_view session_id)> load_session;
  std::function<std::expected<std::optional<ChatProviderRef>, std::string>()> load_chat_provider;
  std::function<bool(const std::string& provider_key)> rejects_tools;
  std::function<std::expected<catalog::ChatModelSpecHandle, std::string>()> current_chat_model;
  std::function<bool(const catalog::ChatModelSpec&)> local_model_ready;
  std::function<llama::GpuStateReport(const catalog::ChatModelSpec&)> local_gpu_state;
  std::function<bool(std::string_view model_id)> supports_tool_calling;
  std::function<bool()> ui_language_is_english;
  std::function<std::expected<TurnPromptParts, std::string>(const TurnPromptRequest&)> prompt_parts;
};

// Fills `load_session` from the chat store of an open vault (the vault outlives the services).
void chat_store_budget_services(TurnBudgetServices& services, vault::Vault& vault);

// Fills the local engine's services (current model, readiness, GPU state, tool calling) for a
// slot and the engine settings the chat service uses.
void local_engine_budget_services(TurnBudgetServices& services,
                                  std::shared_ptr<llama::LocalEngineSlot> slot,
                                  llama::LocalEngineSettings settings);

struct TurnBudget {
  std::optional<ChatProviderRef> provider;  // none: the local engine answers
  std::uint64_t context_window = 0;
  std::uint64_t answer_reserve = 0;
  std::uint64_t history_turns = 0;
  bool native_tools = false;
  bool tools_offered = false;
  std::string language;
  std::string system_prompt;
  std::uint64_t system_prompt_tokens = 0;
  std::uint64_t tool_definition_tokens = 0;
};

inline constexpr std::uint64_t kLocalGpuWindowCap = 32768;
inline constexpr std::uint64_t kLocalCpuWindowCap = 16384;

// The local engine's window (configured, at least 512, at most `cap`) and answer reserve (the
// configured maximum output within the room left after 512 tokens, but at least 128).
struct LocalWindow {
  std::uint64_t context_window = 0;
  std::uint64_t answer_reserve = 0;
  bool operator==(const LocalWindow&) const = default;
};
LocalWindow local_turn_window(std::uint64_t context_tokens, std::uint64_t max_output_tokens,
                              std::uint64_t cap);

// The error is a chat error code: the session's or provider's storage code ("CHAT_STORAGE_FAILED"
// when it has none), the current model's code, "CHAT_LOCAL_MODEL_NOT_READY" or
// "PROMPT_CONFIG_ERROR".
std::expected<TurnBudget, std::string> prepare_turn_budget(const ChatBudgetSettings& settings,
                                                           const TurnBudgetServices& services,
                                                           std::string_view session_id,
                                                           bool require_local_model);

}  // namespace lorvex::chat
