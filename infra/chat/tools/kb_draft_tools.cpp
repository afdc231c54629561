// kb_create; see kb_draft_tools.h. The arguments are read strictly: an unknown key, a missing
// title or markdown, or a value of the wrong JSON type (a null `append` included) makes the
// whole call invalid before anything is looked up.
#include "infra/chat/tools/kb_draft_tools.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/tools/new_document_drafts.h"
#include "infra/chat/tools/tool_run_context.h"

namespace lorvex::tools {
namespace {

constexpr std::size_t kMaxTitleChars = 120;
constexpr std::size_t kMaxMarkdownChars = 32000;
constexpr std::string_view kCreateUsage =
    R"(参数无效。用法：{"title": "月球简介", "markdown": "# 月球简介\n\n正文……", "category": "已有分类名（可省略）"})";

struct CreateArgs {
  std::string title;
  std::string markdown;
  std::optional<std::string> category;
  bool append = false;
};

std::optional<CreateArgs> read_create_args(const nlohmann::json& arguments) {
  static constexpr std::string_view kKeys[] = {"title", "markdown", "category", "append"};
  nlohmann::json record;
  if (arguments.is_object()) {
    record = arguments;
  } else if (arguments.is_array() && arguments.size() <= std::size(kKeys)) {
    record = nlohmann::json::object();
    for (std::size_t i = 0; i < arguments.size(); ++i) record[std::string(kKeys[i])] = arguments[i];
  } else {
    return std::nullopt;
  }
  for (const auto& [key, value] : record.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return std::nullopt;
  }
  auto title = record.find("title");
  auto markdown = record.find("markdown");
  if (title == record.end() || !title->is_string() || markdown == record.end() ||
      !markdown->is_string())
    return std::nullopt;
  CreateArgs out;
  out.title = title->get<std::string>();
  out.markdown = markdown->get<std::string>();
  if (auto category = record.find("category"); category != record.end() && !category->is_null()) {
    if (!category->is_string()) return std::nullopt;
    out.category = category->get<std::string>();
  }
  if (auto append = record.find("append"); append != record.end()) {
    if (!append->is_boolean()) return std::nullopt;
    out.append = append->get<bool>();
  }
  return out;
}

ToolOutcome refused_create(std::string text) {
  ToolOutcome out = ToolOutcome::failure("invalid_arguments");
  out.content = content::Text{std::move(text)};
  return out;
}

// Lines end at line feeds; a final line feed starts no further line.
std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? feeds : feeds + 1;
}

}  // namespace

std::string KbCreateTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_create_args(arguments);
  if (!args) return {};
  return tool_text_preview(std::string(helpers::trim_white_space(args->title)) + " · " +
                           std::to_string(base::utf8_char_count(args->markdown)) + " 字");
}

ToolOutcome KbCreateTool::execute(const ToolCallContext& context,
                                  const nlohmann::json& arguments) const {
  auto args = read_create_args(arguments);
  if (!args) return refused_create(std::string(kCreateUsage));
  const std::string_view title = helpers::trim_white_space(args->title);
  if (title.empty() || base::utf8_char_count(title) > kMaxTitleChars) {
    return refused_create("title 需要 1 到 " + std::to_string(kMaxTitleChars) + " 个字符");
  }
  if (helpers::trim_white_space(args->markdown).empty()) return refused_create("markdown 不能为空");
  if (base::utf8_char_count(args->markdown) > kMaxMarkdownChars) {
    return refused_create("单次 markdown 最多 " + std::to_string(kMaxMarkdownChars) +
                          " 字符：先写前一部分，再用相同的 title 和 append=true 继续");
  }
  if (!context.settings.vault) return ToolOutcome::failure("retrieval_failed");
  auto draft = draft_new_document(*context.settings.vault, context.settings, title, args->category,
                                  args->markdown, args->append);
  if (!draft) return std::move(draft.error());
  const std::string category =
      draft->category.empty() ? std::string() : "（分类：" + draft->category + "）";
  return ToolOutcome::text(
      "已起草新文档（尚未创建；用户在对话下方的卡片中确认后才会创建）：《" + draft->title + "》" +
      category + "，草稿 r" + std::to_string(draft->revision) + "，共 " +
      std::to_string(line_count(draft->markdown)) +
      " 行。回答中不要复述全文，只用一两句说明内容，并提醒用户在下方卡片中查看并确认创建。");
}

}  // namespace lorvex::tools
