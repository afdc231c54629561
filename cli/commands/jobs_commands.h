// `jobs list`, `show`, `resume`, `retry` and `cancel` with a vault and, but for list, a task id:
// the push, platform OCR, processing and import tasks of the vault in one table with a status
// summary; one task in detail with its next step; a push or platform OCR task continued under
// the id it already has (never a new task or submission); open processing tasks cancelled.
#pragma once

#include <string_view>

#include "infra/collaboration/remote_gate.h"

namespace lorvex::cli::commands {

int jobs_list(const collaboration::RemoteContext& ctx);
int jobs_show(const collaboration::RemoteContext& ctx, std::string_view task_id);
// `retry` false: resume.
int jobs_resume(const collaboration::RemoteContext& ctx, std::string_view task_id, bool retry);
int jobs_cancel(const collaboration::RemoteContext& ctx, std::string_view task_id);

}  // namespace lorvex::cli::commands
