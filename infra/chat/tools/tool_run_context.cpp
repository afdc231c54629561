// A turn's run context; see tool_run_context.h.
#include "infra/chat/tools/tool_run_context.h"

#include <utility>

namespace lorvex::tools {

// The settings and the cancel flag are kept as references, so the caller's objects must outlive
// this context. Environment and services are not parameters: they start null and are assigned
// afterwards by whoever needs them.
ToolRunContext::ToolRunContext(TurnToolState state_in,
                               std::shared_ptr<const ToolCatalogue> tools_in,
                               const ToolSettings& settings_in,
                               const std::atomic<bool>& cancel_flag_in, std::string locale_in,
                               std::array<std::uint64_t, 3> class_budgets_in)
    : state(std::move(state_in)),
      tools(std::move(tools_in)),
      settings(settings_in),
      cancel_flag(cancel_flag_in),
      locale(std::move(locale_in)),
      class_budgets(class_budgets_in) {}

}  // namespace lorvex::tools
