// Which decision engine a turn uses. When the chat services are built (a vault opens, decision or
// provider settings change), `select_decision_engine` turns the decision settings into an engine
// factory; each turn then asks `turn_decision_engine` for a fresh engine: the LLM judge over the
// turn's own chat provider for "llm", a factory's engine otherwise, or none (the turn decides by
// its keyword rules alone).
//
// Selection by `decision.model`, in this order: empty: none; "llm": the turn's LLM judge; "zaz":
// ZAZ preset A; "devazuvu" / "devazuvu-decision-27b": DevazUvu; "rerank" /
// "gte-multilingual-reranker-base": the rerank judge; "devazuvu-0.8b" / "devazuvu-local" /
// "DevazUvu-Decision-v1.1-0.8B-Instant": the local engine; any other value: the stored provider
// with that id or name, else the active "decision" provider (the platform relay for a platform
// provider; else by the catalogue protocol of its id, endpoint and model); without one, a value
// beginning with "zaz" (ZAZ preset A with that model) or "durar" (durar preset B).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/config/global_config.h"
#include "infra/decision/decision_engine.h"
#include "infra/decision/llm_judge.h"
#include "infra/decision/platform_decision.h"
#include "infra/decision/remote_decision.h"
#include "infra/decision/rerank_judge.h"
#include "infra/embedding/engine.h"
#include "infra/providers/provider_record.h"
#include "infra/vault/vault.h"

namespace lorvex::decision {

inline constexpr std::string_view kLlmDecisionModel = "llm";

// What the selection may draw on besides the settings.
struct DecisionEngineSources {
  SharedSecretReader secrets;
  // The stored provider the setting names (id or name), else the active "decision" provider;
  // called at most once, for values that are no built-in name.
  std::function<std::optional<providers::ProviderRecord>(std::string_view value)> find_provider;
  // The shared platform client's send; none while no platform client exists.
  std::optional<PlatformDecisionSend> platform;
  // The rerank engine the rerank judge scores with, asked for each judge: none gives no judge at
  // all; a none engine inside, a judge that answers nothing. Unset: judges without an engine.
  std::function<std::optional<embedding::SharedRerankEngine>()> rerank_engine;
  DecisionCalibrationLookup calibration;
};

// The factory of the configured engine; none for an empty setting, for "llm" (built per turn)
// and for a setting that names no engine.
std::optional<DecisionEngineFactory> select_decision_engine(const config::DecisionConfig& settings,
                                                            const DecisionEngineSources& sources);

// The provider lookup over a vault; storage failures count as no provider.
std::optional<providers::ProviderRecord> vault_decision_provider(vault::Vault& vault,
                                                                 std::string_view value);

// The decision part of the chat services.
struct DecisionServices {
  config::DecisionConfig settings;
  SharedSecretReader secrets;
  std::optional<DecisionEngineFactory> factory;
  // Thinking profiles of chat models, for the LLM judge's request.
  prompts::ThinkingProfileLookup thinking;
  // How the LLM judge reaches the model; empty: `chat_completion_judge_call`.
  std::function<JudgeModelCall(JudgeRequestSettings settings, std::string api_key)> judge_call;
};

// The turn's engine, or none. For "llm": the judge needs a chat provider with a non-blank
// endpoint and its key from the secret store (service provider, account = provider id); a
// provider on a local or private host may go without a key. Time limit `decision.timeout_secs`,
// 6 seconds when 0.
SharedDecisionEngine turn_decision_engine(
    const DecisionServices& services,
    const std::optional<providers::ProviderRecord>& chat_provider);

// The agent's solve check: small talk is no exercise, option lines are one, else the judge's
// answer to solve_needed; every failure (no judge, unsupported, time-out, error) gives false.
bool judge_solve_needed(const DecisionServices& services,
                        const std::optional<providers::ProviderRecord>& chat_provider,
                        std::string_view text);

}  // namespace lorvex::decision
