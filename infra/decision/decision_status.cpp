// The decision status: see decision_status.h.
#include "infra/decision/decision_status.h"

#include "core/helpers/unicode_text.h"
#include "infra/catalog/model_registry.h"
#include "infra/decision/local_decision.h"
#include "infra/decision/remote_decision.h"
#include "infra/decision/rerank_judge.h"
#include "infra/embedding/verification.h"
#include "infra/onnx/local_model.h"
#include "infra/providers/provider_store.h"

namespace lorvex::decision {
namespace {

// A stored key that is not blank; a failed read counts as no key.
bool has_key(const common::SecretReader& secrets, std::string_view account) {
  auto value = secrets.read_secret(common::kProviderSecretService, account);
  // Tests the result first, then the optional inside it, and only then the text, so a failed read
  // or an absent key is never dereferenced.
  return value && *value && !helpers::trim_white_space(**value).empty();
}

}  // namespace

// Finds the judge model's spec in the registry, then its folder, then verifies the files there
// against the manifest hash. A failure at any step answers false.
bool rerank_judge_available(const config::GlobalConfig& config) {
  auto registry = catalog::embedding_model_registry();
  if (!registry) return false;
  catalog::ModelSpecHandle spec;
  // The search does not stop at a match, so if both lists held the id, the one from
  // embedding_models would be used.
  for (const auto* list : {&(*registry)->rerank_models, &(*registry)->embedding_models}) {
    for (const auto& m : *list) {
      if (m->model_id == kRerankJudgeModelId) spec = m;
    }
  }
  if (!spec) return false;
  auto folder = catalog::rag_model_dir(spec->model_id);
  if (!folder) return false;
  // Verification is for the weights chosen in the settings, so changing that setting can change
  // the answer with the same files on disk.
  const auto variant = onnx::weight_variant_from_setting(config.embedding.local.weights);
  return embedding::verify_model_files(*folder, spec->manifest_sha256, variant).kind ==
         embedding::ModelStateKind::ready;
}

DecisionStatus read_decision_status(const config::GlobalConfig& config,
                                    const common::SecretReader& secrets, vault::Vault* vault,
                                    bool platform_connected) {
  DecisionStatus status;
  // Resolved first because the provider lookup and the name checks below work on the resolved id,
  // not on the alias.
  status.model =
      config.decision.model == "rerank" ? std::string(kRerankJudgeModelId) : config.decision.model;
  status.min_score = config.decision.min_score;
  status.rerank_judge_available = rerank_judge_available(config);
  status.local_model_present = decision_model_path();
  status.has_zaz_key = has_key(secrets, kZazKeyAccount);
  status.has_devazuvu_key = has_key(secrets, kDevazuvuKeyAccount);
  bool platform = false;
  // Without a vault or a model name there is nothing to look up, and `platform` stays false.
  if (vault != nullptr && !status.model.empty()) {
    auto row = providers::get_provider_config(*vault, status.model);
    platform =
        row && *row && (*row)->provider_type == providers::kProviderPlatform && platform_connected;
  }
  const std::string& m = status.model;
  // Platform routing needs no stored key. The other two ways need an exact model name with its own
  // family's key: "zaz-2" does not route even when the ZAZ key is present.
  status.agent_routing_available =
      platform || ((m == "devazuvu-decision-27b" || m == "devazuvu") && status.has_devazuvu_key) ||
      ((m == "zaz" || m == "zaz-1.13") && status.has_zaz_key);
  return status;
}

}  // namespace lorvex::decision
