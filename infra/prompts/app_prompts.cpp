// The built-in prompt set and the reading of a prompt file's text into a prompt set.
//
// The reader follows the file rules of the prompt files: all five sections and every key are
// required, keys the records do not define are ignored, a section is a table or an array of its
// texts in field order, and the first fault decides the error. Messages use the wording of a
// typed TOML reader ("missing field `x`", "invalid type: ..., expected a string", "invalid length
// 7, expected struct ChatPrompts with 8 elements").
#include "infra/prompts/app_prompts.h"

#include <fmt/format.h>

#include <array>

#include "infra/config/toml_parse.h"

namespace lorvex::prompts {
namespace {

using config::TomlParseFailure;

// One section: its TOML key, its record name in messages, and its fields in order.
struct SectionShape {
  std::string_view key;
  std::string_view record;
  // The pointers lead into the AppPrompts given to sections_of, so a shape is usable only while
  // that object lives and stays in place.
  std::vector<std::pair<std::string_view, std::string*>> fields;
};

// The single list that ties file keys to members. Its order decides which fault is reported first
// and which array position fills which field, so reordering fields changes the meaning of files
// that use the array form. A member left out here would stay empty after parsing without an error.
std::vector<SectionShape> sections_of(AppPrompts& p) {
  return {
      {"chat",
       "ChatPrompts",
       {{"general_system_prompt", &p.chat.general_system_prompt},
        {"grounding_system_prompt_strict", &p.chat.grounding_system_prompt_strict},
        {"tool_system_note", &p.chat.tool_system_note},
        {"tool_question_reminder", &p.chat.tool_question_reminder},
        {"skill_instruction_header", &p.chat.skill_instruction_header},
        {"history_compaction_request", &p.chat.history_compaction_request},
        {"history_milestone_header", &p.chat.history_milestone_header},
        {"history_compaction_elided", &p.chat.history_compaction_elided}}},
      {"knowledge",
       "KnowledgePrompts",
       {{"usage_note", &p.knowledge.usage_note},
        {"table_compute_note", &p.knowledge.table_compute_note},
        {"web_search_note", &p.knowledge.web_search_note}}},
      {"pipeline",
       "PipelinePrompts",
       {{"cleaner_prompt", &p.pipeline.cleaner_prompt}, {"ocr_prompt", &p.pipeline.ocr_prompt}}},
      {"classifier",
       "ClassifierPrompts",
       {{"classify_allow_new", &p.classifier.classify_allow_new},
        {"classify_fixed_only", &p.classifier.classify_fixed_only}}},
      {"diagnostics",
       "DiagnosticPrompts",
       {{"validation_prompt", &p.diagnostics.validation_prompt},
        {"bench_text", &p.diagnostics.bench_text}}},
  };
}

// Taken by value so that the message can be moved; prompt_parse_error_text makes the opposite
// conversion to reuse the TOML reader's text form.
PromptParseError from_failure(TomlParseFailure f) {
  return PromptParseError{std::move(f.message), f.line, f.column};
}

// Writes the target only when the node is a string. An empty string is accepted; a number or a
// table is refused at the node's own position.
std::expected<void, PromptParseError> read_text(const toml::node& node, std::string& out) {
  if (const auto* s = node.as_string()) {
    out = s->get();
    return {};
  }
  return std::unexpected(
      from_failure(config::toml_failure_at(node, config::toml_invalid_type(node, "a string"))));
}

// Fills the members behind one shape, by key from a table or by position from an array. Members
// read before a fault keep their new values, which does no harm because parse_prompts_text then
// discards the whole set.
std::expected<void, PromptParseError> read_section(const toml::node& node,
                                                   const SectionShape& shape) {
  const std::size_t n = shape.fields.size();
  if (const auto* table = node.as_table()) {
    for (const auto& [key, out] : shape.fields) {
      // The lookup runs from the shape to the table, so unknown keys are never seen and faults
      // come in field order, not file order: a pipeline table without both keys reports
      // `cleaner_prompt`.
      const toml::node* value = table->get(key);
      if (value == nullptr) {
        // An absent key has no position of its own, so the error points at the section.
        return std::unexpected(
            from_failure(config::toml_failure_at(node, fmt::format("missing field `{}`", key))));
      }
      if (auto ok = read_text(*value, *out); !ok) return ok;
    }
    return {};
  }
  if (const auto* array = node.as_array()) {
    // The length is checked before any element is read, so every index below n exists in the loop.
    // A pipeline array of 3 texts gives "invalid length 3, expected struct PipelinePrompts with 2
    // elements".
    if (array->size() != n) {
      return std::unexpected(from_failure(config::toml_failure_at(
          node, fmt::format("invalid length {}, expected struct {} with {} elements", array->size(),
                            shape.record, n))));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (auto ok = read_text(*array->get(i), *shape.fields[i].second); !ok) return ok;
    }
    return {};
  }
  return std::unexpected(from_failure(config::toml_failure_at(
      node, config::toml_invalid_type(node, fmt::format("struct {}", shape.record)))));
}

}  // namespace

std::string prompt_parse_error_text(const PromptParseError& error) {
  return config::toml_failure_text(TomlParseFailure{error.message, error.line, error.column});
}

// Parses the TOML first, then reads the sections into a local set that is returned only when all
// of them succeeded, so a caller never receives a partly filled one.
std::expected<AppPrompts, PromptParseError> parse_prompts_text(std::string_view text) {
  auto root = config::parse_toml_text(text);
  if (!root) return std::unexpected(from_failure(std::move(root.error())));
  AppPrompts prompts;
  // The shapes point into `prompts`, which must therefore be declared before the loop and outlive
  // it.
  for (const SectionShape& shape : sections_of(prompts)) {
    const toml::node* node = root->get(shape.key);
    if (node == nullptr) {
      // There is no node to point at, so line and column keep their 0, meaning unknown.
      return std::unexpected(PromptParseError{fmt::format("missing field `{}`", shape.key)});
    }
    if (auto ok = read_section(*node, shape); !ok) return std::unexpected(ok.error());
  }
  return prompts;
}

// clang-format off
AppPrompts builtin_prompts() {
  // Each member is assigned by hand below; one without an assignment would be an empty text, with
  // no error to show it.
  AppPrompts p;
  // The two base prompts share their output rules (their lines 2 to 7).
  const std::string choice_rules =
      "\n"
      "【分支选项输出规范】\n"
      "当回答内容存在多个可行方向、需要用户澄清或做出明确分支抉择时：\n"
      "1. 在正文中简要阐明各分支背景与差异；\n"
      "2. 在回答末尾附带单行隐藏元数据块：`<!--lorvex:choices:[{\"id\":\"1\",\"label\":\"选项标题\",\"desc\":\"说明（可选）\"}]-->`；\n"
      "3. 选项数量保持 2~4 个，label 须精炼（≤15字），desc 简要注明该分支的适用场景；\n"
      "4. 若属于确定性结论、简短回复或无需用户选择的场景，严禁输出该元数据块。";
  p.chat.general_system_prompt =
      "你是 Lorvex 智能助手，请直接、准确地回答用户问题；不确定时请明确说明，严禁编造信息。" + choice_rules;
  p.chat.grounding_system_prompt_strict =
      "你是 Lorvex 知识库文档问答助手。请基于“参考内容”提供的事实回答用户问题，严禁编造信息。" + choice_rules;
  p.chat.tool_system_note =
      "\n"
      "【工具调用准则】本轮可调用工具。";
  // Two leading line feeds leave a blank line before the reminder, where the single one in
  // tool_system_note only starts a new line.
  p.chat.tool_question_reminder =
      "\n"
      "\n"
      "（提醒：若问题涉及日期时间、数值计算、单位换算、编解码哈希、JSON查询、知识库概况或文档大纲，请调用对应工具，不要直接作答。）";
  p.chat.skill_instruction_header =
      "【当前技能与专业思维规范】";
  // The wording covers both a first summary and the update of an existing one, so one request text
  // serves either case.
  p.chat.history_compaction_request =
      "若上方已有摘要，请在其基础上并入后续对话并更新；若没有摘要，请根据对话新建一份。只输出更新后的摘要正文。";
  p.chat.history_milestone_header =
      "【已达成里程碑事实】";
  p.chat.history_compaction_elided =
      "【较早轮次的对话已省略，保留最近内容。】";
  // Asks for citations such as [1] or [1][2], which presumes that the reference passages reach the
  // model with numbers. It also tells the model to keep the output protocol of the system prompt,
  // so the two texts must not contradict each other.
  p.knowledge.usage_note =
      "请仅依据上述参考内容回答，不要补充参考内容之外的事实；引用某条参考内容时，在对应陈述后用行内角标标注其编号，例如 [1] 或 [1][2]；若参考内容不足以完整回答，请明确说明缺少哪部分信息；回答中严禁出现“片段”等内部术语。请保持系统提示词定义的输出协议不变；若要求输出结构化 JSON（如 command/workflow），必须严格按该格式输出。";
  p.knowledge.table_compute_note =
      "【表格计算结果】中的数值由程序对完整表格精确计算；涉及统计的结论必须以其为准并说明筛选条件与命中行数，不得根据参考内容中的部分表格行自行估算或改算；计算失败的统计须明确说明无法精确给出。";
  p.knowledge.web_search_note =
      "\n"
      "【联网检索】本轮用户开启了联网搜索。";
  p.pipeline.cleaner_prompt =
      "你是 Lorvex 文档清洗器 lorvex-cleaner-v2。只根据用户提供的正文整理 Markdown。";
  p.pipeline.ocr_prompt =
      "你是 Lorvex 高精度视觉 OCR 转录器 lorvex-ocr-v1。任务是忠实转录输入图像中的所有可见文本。";
  p.classifier.classify_allow_new =
      "你是一个专业的文档智能分类助手。";
  // Unlike classify_allow_new, this text binds the model to the existing categories.
  p.classifier.classify_fixed_only =
      "你是一个专业的文档智能分类助手。必须从给出的现有分类中选择。";
  p.diagnostics.validation_prompt =
      "你好，请用一句话介绍你自己。";
  p.diagnostics.bench_text =
      "知识库问答需要把检索到的内容放进提示词，再由本地模型根据这些内容回答问题。";
  return p;
}
// clang-format on

}  // namespace lorvex::prompts
