// The chat's media tools. generate_image turns one prompt into one image shown with the answer;
// generate_video turns one prompt into one short clip attached to it. Each reads its prompt,
// asks the turn's media resolvers for the active settings (under the turn's request key, so a
// repeated platform request addresses the same paid job) and runs the generation on the tool's
// worker thread; the video job reads the turn's cancel flag between polls. Failures are outcomes
// with the codes the model reads ("image_failed", "video_blocked", ...).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "infra/chat/tools/catalogue_tool.h"

namespace lorvex::chat_media {

inline constexpr std::size_t kMaxMediaPromptChars = 4000;

// The prompt of a call: the object's string "prompt", or a plain-text argument that does not
// begin with "{"; trimmed; none when empty.
std::optional<std::string> prompt_argument(const nlohmann::json& arguments);

class GenerateImageTool final : public tools::CatalogueTool {
 public:
  GenerateImageTool() : CatalogueTool(tools::BuiltinToolId::generate_image) {}
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  tools::ToolOutcome execute(const tools::ToolCallContext& context,
                             const nlohmann::json& arguments) const override;
};

class GenerateVideoTool final : public tools::CatalogueTool {
 public:
  GenerateVideoTool() : CatalogueTool(tools::BuiltinToolId::generate_video) {}
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  tools::ToolOutcome execute(const tools::ToolCallContext& context,
                             const nlohmann::json& arguments) const override;
};

// generate_image and generate_video.
std::vector<tools::ToolHandle> make_media_tools();

}  // namespace lorvex::chat_media
