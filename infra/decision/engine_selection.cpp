// Engine selection from the decision settings and the per-turn engine.
#include "infra/decision/engine_selection.h"

#include <memory>

#include "core/chat/intent_detectors.h"
#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/catalog/decision_settings.h"
#include "infra/decision/decision_providers.h"
#include "infra/decision/devazuvu_protocol.h"
#include "infra/decision/durar_protocol.h"
#include "infra/decision/local_decision.h"
#include "infra/decision/zaz_protocol.h"
#include "infra/http/provider_agent.h"
#include "infra/providers/provider_store.h"

namespace lorvex::decision {
namespace {

// Turns the configured model name into an engine in two stages. `select_decision_engine` resolves
// the name to a factory that holds its own copy of the settings, and `turn_decision_engine` runs
// that factory, or builds a judge on the turn's chat provider when the name is
// `kLlmDecisionModel`. An absent factory or a null engine means that no engine decides.
// `judge_solve_needed` puts a single question to the engine of the turn, after two text checks
// that need no engine.
bool is_one_of_names(std::string_view value, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (value == name) return true;
  }
  return false;
}

DecisionEngineFactory zaz_factory(RemoteDecisionRecord record) {
  // The factory may be called many times, so the captured record is copied into each engine and
  // not moved out.
  return [record = std::move(record)]() -> SharedDecisionEngine {
    return std::make_shared<ZazEngine>(record);
  };
}

DecisionEngineFactory durar_factory(RemoteDecisionRecord record) {
  return [record = std::move(record)]() -> SharedDecisionEngine {
    return std::make_shared<DurarEngine>(record);
  };
}

DecisionEngineFactory devazuvu_factory(catalog::DevazuvuDecisionSettings settings) {
  return [settings = std::move(settings)]() -> SharedDecisionEngine {
    return std::make_shared<DevazUvuEngine>(settings);
  };
}

// A remote record for a stored provider: its endpoint, model and id over a preset.
RemoteDecisionRecord provider_record(RemoteDecisionRecord preset,
                                     const providers::ProviderRecord& provider) {
  // Only endpoint, model and account are replaced; thresholds, time limit and secrets stay those
  // of the preset. With the provider's id as account, its own key is looked up first.
  preset.endpoint = provider.endpoint.value_or("");
  preset.model = provider.model_name;
  preset.account = provider.id;
  return preset;
}

}  // namespace

// The order of the tests is the precedence: the fixed names first, then a stored provider, then
// names starting with "zaz" and the plain "durar". A stored provider can therefore take over
// "durar" but not "zaz" or "devazuvu".
std::optional<DecisionEngineFactory> select_decision_engine(const config::DecisionConfig& settings,
                                                            const DecisionEngineSources& sources) {
  const std::string& value = settings.model;
  const float min_score = settings.min_score;
  const float agent_min_score = settings.agent_min_score;
  const std::uint64_t timeout = settings.timeout_secs;
  // The LLM name has no factory because its engine depends on the chat provider, known only per
  // turn.
  if (value.empty() || value == kLlmDecisionModel) return std::nullopt;

  // The timeout is a parameter because the provider route below replaces 0 with its own default,
  // while the named routes pass 0 on to the preset.
  auto preset_a = [&](std::uint64_t secs) {
    RemoteDecisionRecord r = remote_decision_preset_a(sources.secrets, min_score, secs);
    r.agent_min_score = agent_min_score;
    return r;
  };
  auto preset_b = [&](std::uint64_t secs) {
    RemoteDecisionRecord r = remote_decision_preset_b(sources.secrets, min_score, secs);
    r.agent_min_score = agent_min_score;
    return r;
  };
  auto devazuvu = [&](std::uint64_t secs) {
    catalog::DevazuvuDecisionSettings s =
        catalog::devazuvu_decision_preset(sources.secrets, min_score, secs);
    s.second_threshold = agent_min_score;
    return s;
  };

  if (value == "zaz") return zaz_factory(preset_a(timeout));
  if (is_one_of_names(value, {"devazuvu", "devazuvu-decision-27b"})) {
    return devazuvu_factory(devazuvu(timeout));
  }
  if (is_one_of_names(value, {"rerank", kRerankJudgeModelId})) {
    RerankJudgeRecord base;
    base.calibration = sources.calibration;
    base.time_limit = decision_time_limit(timeout, 2);
    // `source` is captured by value since the factory can outlive `sources`. It runs at each call,
    // so a failed attempt gives a null engine for that call only and the next call tries again.
    return [base, source = sources.rerank_engine]() -> SharedDecisionEngine {
      RerankJudgeRecord record = base;
      if (source) {
        auto engine = source();
        if (!engine) return nullptr;
        record.engine = std::move(*engine);
      }
      return std::make_shared<RerankJudge>(std::move(record));
    };
  }
  if (is_one_of_names(value, {"devazuvu-0.8b", "devazuvu-local", kLocalDecisionModelFolder})) {
    return [min_score]() -> SharedDecisionEngine {
      return std::make_shared<LocalDecisionEngine>(min_score);
    };
  }

  // Stays empty when no lookup function is set, and selection then goes on to the last names.
  std::optional<providers::ProviderRecord> provider;
  if (sources.find_provider) provider = sources.find_provider(value);
  if (provider && provider->provider_type == providers::kProviderPlatform) {
    // A platform provider without a platform sender ends the selection here; it does not fall back
    // to the provider's endpoint.
    if (!sources.platform) return std::nullopt;
    PlatformDecisionRecord record;
    record.catalog_id = provider->model_name;
    record.send = *sources.platform;
    record.min_score = min_score;
    record.agent_min_score = agent_min_score;
    return [record]() -> SharedDecisionEngine {
      return std::make_shared<PlatformDecisionEngine>(record);
    };
  }
  // A provider with a missing or blank endpoint is passed over, so a value such as "zaz-x" can
  // still match the prefix test below.
  if (provider && provider->endpoint && !helpers::trim_white_space(*provider->endpoint).empty()) {
    // The provider route waits 2 seconds by default, whatever the protocol.
    const std::uint64_t secs = timeout == 0 ? 2 : timeout;
    const std::string protocol =
        resolve_decision_protocol(provider->id, *provider->endpoint, provider->model_name);
    if (protocol == "devazuvu") return devazuvu_factory(devazuvu(secs));
    if (protocol == "durar") return durar_factory(provider_record(preset_b(secs), *provider));
    // ZAZ is the fallback for every protocol word other than the two tested above.
    return zaz_factory(provider_record(preset_a(secs), *provider));
  }
  if (value.starts_with("zaz")) {
    RemoteDecisionRecord record = preset_a(timeout);
    // The full name is sent as the model: "zaz-x" uses the preset's endpoint and key with "zaz-x"
    // in place of the preset model.
    record.model = value;
    return zaz_factory(std::move(record));
  }
  if (value == "durar") return durar_factory(preset_b(timeout));
  return std::nullopt;
}

std::optional<providers::ProviderRecord> vault_decision_provider(vault::Vault& vault,
                                                                 std::string_view value) {
  // The first test covers a failed read, the second a provider that does not exist; both lead to
  // the active "decision" provider.
  if (auto named = providers::get_provider_config(vault, value); named && *named) return **named;
  if (auto active = providers::get_active_provider_config(vault, "decision"); active && *active) {
    return **active;
  }
  return std::nullopt;
}

SharedDecisionEngine turn_decision_engine(
    const DecisionServices& services,
    const std::optional<providers::ProviderRecord>& chat_provider) {
  const std::string& value = services.settings.model;
  if (value.empty()) return nullptr;
  if (value != kLlmDecisionModel) return services.factory ? (*services.factory)() : nullptr;

  if (!chat_provider || !chat_provider->endpoint ||
      helpers::trim_white_space(*chat_provider->endpoint).empty()) {
    return nullptr;
  }
  const std::string& endpoint = *chat_provider->endpoint;
  std::string key;
  std::optional<std::string> stored;
  if (services.secrets) {
    auto read = services.secrets->read_secret(common::kProviderSecretService, chat_provider->id);
    // A failed read and an absent key are treated alike: `stored` stays empty and the host decides
    // below whether to go on.
    if (read && *read) stored = std::move(**read);
  }
  if (stored) {
    key = std::move(*stored);
    // Moving a short string copies its characters and can leave them in the old buffer, so the
    // source is wiped after the move.
    helpers::wipe_string_capacity(*stored);
  } else if (!http::is_private_host(endpoint)) {
    return nullptr;  // a public endpoint needs its key
  }
  const std::uint64_t secs = services.settings.timeout_secs == 0 ? kLlmJudgeDefaultTimeoutSecs
                                                                 : services.settings.timeout_secs;
  JudgeRequestSettings request;
  request.endpoint = endpoint;
  request.model = chat_provider->model_name;
  request.thinking_protocol = chat_provider->thinking_protocol;
  // The cap keeps later conversions in range: 1000000000 seconds are 10^18 nanoseconds, which
  // still fits in 64 bits, while a larger setting could overflow.
  request.timeout = std::chrono::seconds(
      static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(secs, 1000000000)));
  request.thinking = services.thinking;
  // Copied now because `request` is moved into the call before the judge needs the timeout.
  const auto timeout = request.timeout;
  JudgeModelCall call = services.judge_call
                            ? services.judge_call(std::move(request), std::move(key))
                            : chat_completion_judge_call(std::move(request), std::move(key));
  // `key` has been moved from, but for the same reason as above its buffer may still hold the
  // characters.
  helpers::wipe_string_capacity(key);
  return std::make_shared<LlmDecisionJudge>(std::move(call), timeout);
}

bool judge_solve_needed(const DecisionServices& services,
                        const std::optional<providers::ProviderRecord>& chat_provider,
                        std::string_view text) {
  // The order matters: small talk is a "no" even if the line scan would match, and a matching scan
  // is a "yes" without building an engine or sending a request.
  if (chat::is_small_talk(text)) return false;
  if (chat::scan_text_lines(text)) return true;
  const SharedDecisionEngine judge = turn_decision_engine(services, chat_provider);
  if (!judge || !judge->supports(DecisionQuestionKind::solve_needed)) return false;
  const DecisionQuestion question{DecisionQuestionKind::solve_needed, {}};
  const auto outcomes = judge->decide(text, std::span(&question, 1));
  // A timeout, a failure or an empty result counts as "no", so a service that is down never turns
  // solving on.
  if (outcomes.empty() || !outcomes.front().is_answered()) return false;
  return outcomes.front().verdict.verdict;
}

}  // namespace lorvex::decision
