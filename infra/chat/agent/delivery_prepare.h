// The agent's delivery_prepare meta tool: the list of deliverables a task registers while it
// researches, checked against the configured picture limit and generation models and against the
// deck draft the task wrote, then registered in place of the task's earlier list.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "infra/chat/agent/meta_tools.h"

namespace lorvex::chat_agent {

inline constexpr std::string_view kDeliveryPrepareDescription =
    "在任务调研期间登记最终交付物清单（图片、视频、PPTX、PDF或修改既有PPT）。仅在用户明确要求或经由"
    " "
    "ask_user 明确确认时调用；调研完成后系统将自动进入交付阶段逐项生成。";

nlohmann::json delivery_prepare_parameters();
MetaToolOutcome delivery_prepare(MetaToolContext& context, const nlohmann::json& arguments);

}  // namespace lorvex::chat_agent
