// The account commands: connect (the secrets asked at hidden prompts, the session made the
// vault's current one, the server remembered in config.toml), refresh, status (local data only;
// an expired session's stored credential is removed) and disconnect (local documents kept).
#pragma once

#include <string_view>

#include "infra/collaboration/remote_gate.h"

namespace lorvex::cli::commands {

int account_connect(const collaboration::RemoteContext& ctx, std::string_view origin,
                    std::string_view mode);
int account_refresh(const collaboration::RemoteContext& ctx);
int account_status(const collaboration::RemoteContext& ctx);
int account_disconnect(const collaboration::RemoteContext& ctx);

}  // namespace lorvex::cli::commands
