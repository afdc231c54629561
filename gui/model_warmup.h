// The body of the lorvex-model-warmup thread a vault runtime starts: it asks whether the
// configured local embedding model is installed and verified (the answer is kept in the hub, so
// the page's status questions need no second check), loads the embedding engine and the reranker
// on the device the configuration and the benchmark records choose when that model is ready, tells
// the page the retrieval status, and last runs the performance profile detection when one is
// installed. It ends by itself; the vault is held only while it is used.
#pragma once

#include <functional>
#include <memory>

#include "gui/app_state.h"
#include "infra/vault/vault.h"

namespace lorvex::gui {

// The detection of the performance profile the warm-up runs last; none until the performance
// family installs one. It gets the vault weakly: closing the vault never waits for it.
using PerfProfileDetection =
    std::function<void(const ServiceHandles&, const std::weak_ptr<vault::Vault>&)>;
PerfProfileDetection& perf_profile_detection();

void model_warmup(const ServiceHandles& handles, const std::weak_ptr<vault::Vault>& vault);

}  // namespace lorvex::gui
