// Which routing-decision engines can serve, as the chat page's decision status shows it: the
// configured model, its threshold, whether the local rerank judge model is installed and
// verified, whether the local model file is in place, which remote keys are stored, and whether
// agent routing is available (a platform decision provider while the platform account is
// connected, or a DevazUvu or ZAZ model with its key).
//
// Reading it changes nothing; a part that cannot be read counts as unavailable.
#pragma once

#include <string>

#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"
#include "infra/vault/vault.h"

namespace lorvex::decision {

struct DecisionStatus {
  // `decision.model`, with the "rerank" alias read as the rerank judge model's id.
  std::string model;
  float min_score = 0;
  bool rerank_judge_available = false;  // the judge model's files are installed and verified
  bool local_model_present = false;     // `decision_model_path()`
  bool has_zaz_key = false;             // a stored, non-blank key under "decision-zaz"
  bool has_devazuvu_key = false;        // likewise under "decision-devazuvu"
  bool agent_routing_available = false;
};

// `vault` is the open vault (none: no stored provider counts); `platform_connected` whether a
// platform account is connected now.
DecisionStatus read_decision_status(const config::GlobalConfig& config,
                                    const common::SecretReader& secrets, vault::Vault* vault,
                                    bool platform_connected);

// The local rerank judge model's files are installed and verified, with the weights the
// configuration names.
bool rerank_judge_available(const config::GlobalConfig& config);

}  // namespace lorvex::decision
