// Retired local embedding models (the catalogue's retired ids) are cleared away when a vault
// opens: their model folders go, their index spaces in the vault's sidecar go with the vectors
// of those spaces (one transaction), and a configuration that still names one as the local model
// names none. Nothing here fails its caller: a step that cannot be done is skipped and tried
// again at the next open.
#pragma once

#include <string>
#include <vector>

#include "infra/vault/vault.h"

namespace lorvex::rag {

// With the catalogue's retired ids. `config_file_in_use`: config.toml may be rewritten.
void remove_retired_embedding_models(vault::Vault& vault, bool config_file_in_use);

// The same for the given ids (none: nothing to do).
void remove_retired_embedding_models(vault::Vault& vault, const std::vector<std::string>& retired,
                                     bool config_file_in_use);

}  // namespace lorvex::rag
