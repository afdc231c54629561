// The decision connection test; see decision_probe.h.
#include "infra/decision/decision_probe.h"

#include <chrono>
#include <memory>

#include "core/helpers/unicode_text.h"
#include "infra/catalog/decision_settings.h"
#include "infra/decision/decision_providers.h"
#include "infra/decision/devazuvu_protocol.h"
#include "infra/decision/durar_protocol.h"
#include "infra/decision/local_decision.h"
#include "infra/decision/zaz_protocol.h"
#include "infra/providers/provider_record.h"
#include "infra/providers/provider_store.h"

namespace lorvex::decision {
namespace {

// Agent threshold of the presets a test builds.
constexpr float kTestAgentMinScore = 0.85f;

// Exact, case-sensitive comparison. It is asked before any row lookup, so a stored row carrying
// one of these names cannot take the target over.
bool is_local_alias(std::string_view target) {
  return target == "devazuvu-0.8b" || target == "devazuvu-local" ||
         target == kLocalDecisionModelFolder;
}

SharedDecisionEngine devazuvu_engine(const DecisionTestSources& sources, float min_score,
                                     std::uint64_t secs) {
  // The preset takes the caller's minimum score and time limit; the second threshold is then
  // overwritten with the fixed test value, so the configured agent threshold has no effect on this
  // engine.
  catalog::DevazuvuDecisionSettings s =
      catalog::devazuvu_decision_preset(sources.secrets, min_score, secs);
  s.second_threshold = kTestAgentMinScore;
  return std::make_shared<DevazUvuEngine>(std::move(s));
}

// The row the target names; a storage failure falls back to the active decision row, and a
// failure there counts as no row.
std::optional<providers::ProviderRecord> target_row(vault::Vault& vault, std::string_view target) {
  // The read result and the row are separate layers. A read that succeeds but finds no row returns
  // that empty result here, and the caller goes on to its name rules; only a failed read reaches
  // the active row below.
  auto named = providers::get_provider_config(vault, target);
  if (named) return *named;
  auto active = providers::get_active_provider_config(vault, "decision");
  if (active) return *active;
  return std::nullopt;
}

}  // namespace

// The result is never below 10: 0, 3 and 10 give 10, while 11 gives 11 and 30 gives 30.
std::uint64_t decision_test_timeout_secs(std::uint64_t configured) {
  return configured >= 11 ? configured : 10;
}

// The order of the branches decides: fixed local and DevazUvu names, then stored rows, then the
// remaining names. A row named "durar" or "zaz" therefore wins over the preset of that name.
SharedDecisionEngine decision_test_engine(std::string_view target,
                                          const config::DecisionConfig& settings,
                                          const DecisionTestSources& sources) {
  const float min_score = settings.min_score;
  const std::uint64_t secs = decision_test_timeout_secs(settings.timeout_secs);
  if (is_local_alias(target)) return std::make_shared<LocalDecisionEngine>(min_score);
  if (target == "devazuvu" || target == "devazuvu-decision-27b") {
    return devazuvu_engine(sources, min_score, secs);
  }
  if (sources.vault != nullptr) {
    if (auto row = target_row(*sources.vault, target)) {
      if (row->provider_type == providers::kProviderPlatform) {
        // Returns null instead of falling through to a preset, which would test a different
        // service from the one the row names. The probe reports null as "unavailable".
        if (!sources.platform) return nullptr;
        PlatformDecisionRecord record;
        record.catalog_id = row->model_name;
        record.send = *sources.platform;
        record.min_score = min_score;
        // The agent threshold comes from the settings here, whereas the ZAZ, durar and DevazUvu
        // engines get the fixed test value.
        record.agent_min_score = settings.agent_min_score;
        return std::make_shared<PlatformDecisionEngine>(std::move(record));
      }
      // A row whose endpoint is absent or only white space is passed over, and the target is then
      // judged by its name alone.
      if (row->endpoint && !helpers::trim_white_space(*row->endpoint).empty()) {
        const std::string protocol =
            resolve_decision_protocol(row->id, *row->endpoint, row->model_name);
        if (protocol == "devazuvu") return devazuvu_engine(sources, min_score, secs);
        // Any protocol other than "devazuvu" and "durar" is treated as ZAZ. The same test picks
        // the engine class below, so preset and engine must stay in step.
        RemoteDecisionRecord record =
            protocol == "durar" ? remote_decision_preset_b(sources.secrets, min_score, secs)
                                : remote_decision_preset_a(sources.secrets, min_score, secs);
        // The preset's endpoint, model and key account give way to the row's. Using the row id as
        // the account makes the engine look for the key stored under that id, not the preset's
        // shared one.
        record.endpoint = *row->endpoint;
        record.model = row->model_name;
        record.account = row->id;
        record.agent_min_score = kTestAgentMinScore;
        if (protocol == "durar") return std::make_shared<DurarEngine>(std::move(record));
        return std::make_shared<ZazEngine>(std::move(record));
      }
    }
  }
  if (target == "durar") {
    RemoteDecisionRecord record = remote_decision_preset_b(sources.secrets, min_score, secs);
    record.agent_min_score = kTestAgentMinScore;
    return std::make_shared<DurarEngine>(std::move(record));
  }
  RemoteDecisionRecord record = remote_decision_preset_a(sources.secrets, min_score, secs);
  record.agent_min_score = kTestAgentMinScore;
  // "zaz-1.13" is sent on as the model, while "zaz", "rerank" or an empty target keep the preset's
  // model.
  if (target.starts_with("zaz") && target != "zaz") record.model = std::string(target);
  return std::make_shared<ZazEngine>(std::move(record));
}

DecisionProbeResult probe_result_of(const std::vector<QuestionOutcome>& outcomes,
                                    std::uint64_t latency_ms) {
  DecisionProbeResult result;
  // Set before the early return, so failures carry their latency too.
  result.latency_ms = latency_ms;
  // Besides giving a result its code, this keeps front() from being called on an empty vector.
  if (outcomes.empty()) {
    result.error_code = "unavailable";
    return result;
  }
  const QuestionOutcome& first = outcomes.front();
  switch (first.kind) {
    case QuestionOutcomeKind::answered:
      // The verdict itself is ignored: a "no" proves the connection as well as a "yes".
      result.ok = true;
      break;
    case QuestionOutcomeKind::timed_out:
      result.error_code = "timeout";
      break;
    case QuestionOutcomeKind::unavailable:
      result.error_code = "unavailable";
      break;
    case QuestionOutcomeKind::failed:
      result.error_code = std::string(first.reason);
      break;
  }
  return result;
}

DecisionProbeResult probe_decision_engine(const SharedDecisionEngine& engine) {
  // An empty outcome list goes through the same mapping, so the code for a null engine is defined
  // in one place.
  if (!engine) return probe_result_of({}, 0);
  const DecisionQuestion question{DecisionQuestionKind::web_needed, {}};
  const auto start = std::chrono::steady_clock::now();
  // The span points at the local question, which lives long enough because decide blocks until it
  // has its outcomes.
  const auto outcomes = engine->decide(kDecisionProbeQuery, std::span(&question, 1));
  const auto end = std::chrono::steady_clock::now();
  // The comparison keeps a non-positive difference from being cast to unsigned. The cast to
  // milliseconds truncates, so a call of 0.9 ms reports 0.
  const std::uint64_t latency =
      end > start ? static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count())
                  : 0;
  return probe_result_of(outcomes, latency);
}

}  // namespace lorvex::decision
