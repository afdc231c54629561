// Prompt text blocks: the fixed Chinese labels and the order in which the blocks of a turn are
// laid out. Every literal here is part of the prompt the model sees and is byte-exact.
#include "core/rag/prompt.h"

#include <fmt/format.h>

namespace lorvex::rag {
namespace {

constexpr std::string_view kWebHeader =
    "[实时互联网检索参考] (数据来源: 搜索引擎实时结果，请结合该信息准确回答):\n";
// Each result ends with a line feed, so the leading one here leaves a blank line before the rules.
// The [W1] and [W2] named in the text match the labels that `web_results_block` writes.
constexpr std::string_view kWebAnswerRules =
    "\n回答要求：\n1. 优先根据上述检索到的实时信息回答用户问题；\n2. "
    "若用户询问最新资讯、天气、实时数据，必须以此为依据；\n3. "
    "如引用了网络内容，可在对应观点后标注 [W1]、[W2] 序号。";
constexpr std::string_view kImageOnlyNote =
    "【说明】用户附带了图片，参考内容为空，请仅依据图片回答。";
constexpr std::string_view kToolResultsHeading = "【工具结果】\n";
constexpr std::string_view kReferencesHeading = "【参考内容】\n";
// Carries its own blank line because it is appended straight after the last passage, inside the
// same part; the other headings open a part and are separated by `join`.
constexpr std::string_view kUsageHeading = "\n\n【使用说明】\n";
constexpr std::string_view kQuestionHeading = "【问题】\n";

// An absent value and an empty one count the same, so no label is printed with nothing after it.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Puts the separator between parts only. No parts give an empty string, which
// `build_prompt_messages` relies on to tell that there are no extra blocks.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Gives an empty string for no results, so that the caller drops the heading too. Two results
// become "[a] x", a blank line, then "[b] y" under one heading.
std::string tool_results_block(std::span<const ToolResultText> results) {
  if (results.empty()) return {};
  std::string out(kToolResultsHeading);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += "[";
    out += results[i].first;
    out += "] ";
    out += results[i].second;
  }
  return out;
}

}  // namespace

std::string build_system_prompt(const ChatPrompts& chat, const KnowledgePrompts& knowledge,
                                std::optional<std::string_view> skill_instruction, bool strict,
                                bool has_web_results, bool tools_offered) {
  std::string out;
  // Tests whether an instruction was given, not whether it has text: an empty one still writes the
  // header and the line feeds.
  if (skill_instruction) {
    out += chat.skill_instruction_header;
    out += "\n";
    out += *skill_instruction;
    out += "\n\n";
  }
  out += strict ? chat.grounding_system_prompt_strict : chat.general_system_prompt;
  if (has_web_results) out += knowledge.web_search_note;
  if (tools_offered) out += chat.tool_system_note;
  return out;
}

// The number comes from the reference, not from its position, so citations follow the caller's
// numbering. Collecting the parts first puts the comma only between a title and a heading path;
// with neither, the brackets are left out and number 7 gives "[参考资料 7]".
std::string knowledge_reference_block(const KnowledgeReference& reference) {
  std::vector<std::string> parts;
  if (!reference.title.empty()) parts.push_back("文档：\"" + reference.title + "\"");
  if (!reference.heading_path.empty()) parts.push_back("章节：\"" + reference.heading_path + "\"");
  std::string out = fmt::format("[参考资料 {}", reference.number);
  if (!parts.empty()) {
    out += "（";
    out += join(parts, "，");
    out += "）";
  }
  out += "]\n";
  out += reference.content;
  return out;
}

std::string web_results_block(std::span<const chat::WebSnippet> results) {
  if (results.empty()) return {};
  std::string out(kWebHeader);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const chat::WebSnippet& r = results[i];
    // The previous result already ended its last line, so this one line feed makes a blank line
    // between results.
    if (i > 0) out += "\n";
    out += fmt::format("[W{}] 标题: 《", r.ref);
    out += r.title;
    out += "》\n链接: ";
    out += r.url;
    out += "\n";
    if (present(r.source_name)) out += "来源: " + *r.source_name + "\n";
    if (present(r.published_date)) out += "发布时间: " + *r.published_date + "\n";
    out += "内容摘要: ";
    out += r.snippet;
    out += "\n";
  }
  out += kWebAnswerRules;
  return out;
}

// Builds the system text first, then folds web and tool results into one `extra` string that both
// modes place ahead of the question. Knowledge mode adds passages before it and always labels the
// question; plain mode labels the question only when `extra` has text and otherwise sends it bare.
std::vector<chat::ChatMessage> build_prompt_messages(
    const ChatPrompts& chat, const KnowledgePrompts& knowledge,
    std::optional<std::string_view> skill_instruction, std::span<const chat::ChatMessage> history,
    std::string_view question, std::vector<chat::ChatImage> question_images,
    std::span<const KnowledgeReference> references, std::span<const chat::WebSnippet> web_results,
    std::span<const ToolResultText> tool_results, bool tools_offered, bool knowledge_mode) {
  std::vector<chat::ChatMessage> messages;
  messages.reserve(history.size() + 2);

  chat::ChatMessage system;
  system.role = chat::ChatRole::system;
  // Knowledge mode selects the strict prompt. The web note depends on the same emptiness test as
  // the web block, so the two appear together or not at all.
  system.content = build_system_prompt(chat, knowledge, skill_instruction, knowledge_mode,
                                       !web_results.empty(), tools_offered);
  messages.push_back(std::move(system));
  messages.insert(messages.end(), history.begin(), history.end());

  std::vector<std::string> extra_parts;
  if (std::string web = web_results_block(web_results); !web.empty()) {
    extra_parts.push_back(std::move(web));
  }
  if (std::string tools = tool_results_block(tool_results); !tools.empty()) {
    extra_parts.push_back(std::move(tools));
  }
  const std::string extra = join(extra_parts, "\n\n");

  std::string content;
  if (knowledge_mode) {
    std::vector<std::string> parts;
    if (!references.empty()) {
      std::vector<std::string> blocks;
      blocks.reserve(references.size());
      bool any_table = false;
      for (const KnowledgeReference& reference : references) {
        blocks.push_back(knowledge_reference_block(reference));
        // One table among the references is enough, and the table note is then added once, after
        // the usage note.
        any_table = any_table || reference.is_table;
      }
      std::string part(kReferencesHeading);
      part += join(blocks, "\n\n");
      part += kUsageHeading;
      part += knowledge.usage_note;
      if (any_table) {
        part += "\n";
        part += knowledge.table_compute_note;
      }
      parts.push_back(std::move(part));
    }
    if (!extra.empty()) parts.push_back(extra);
    parts.push_back(std::string(kQuestionHeading) + std::string(question));
    // The note needs images and no material of any kind. The question's text is not considered, so
    // the note also follows a question that has words.
    if (references.empty() && extra.empty() && !question_images.empty()) {
      parts.emplace_back(kImageOnlyNote);
    }
    // Joining whole parts gives one blank line between them however many are present; the question
    // part is always there.
    content = join(parts, "\n\n");
  } else if (!extra.empty()) {
    content = extra + "\n\n" + std::string(kQuestionHeading) + std::string(question);
  } else {
    content = std::string(question);
  }
  // The reminder is left out once tool results are in the message. It is appended in both modes
  // without a separator, so it comes last, even after the image note.
  if (tools_offered && tool_results.empty()) content += chat.tool_question_reminder;

  chat::ChatMessage user;
  user.role = chat::ChatRole::user;
  user.content = std::move(content);
  // The images are moved only here, since the image note above still has to see whether there are
  // any.
  user.images = std::move(question_images);
  messages.push_back(std::move(user));
  return messages;
}

}  // namespace lorvex::rag
