// The fixed shape of a retrieval-augmented chat turn: one system message assembled from the
// configured prompt texts, the history as given, and one user message in which knowledge
// passages, web results and tool results are laid out as labelled Chinese blocks ahead of the
// question, so that answers can cite passages by number and web results as [W<n>].
//
// These functions only concatenate: they never fail, never shorten and never reorder. Budget
// cutting happens before (budget.h). The configured texts are inserted verbatim; any separation
// between them comes from the texts themselves.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chat/messages.h"
#include "core/chat/web_snippet.h"
#include "core/rag/passages.h"

namespace lorvex::rag {

// The chat section of the prompt template file, in its field order.
struct ChatPrompts {
  std::string general_system_prompt;
  std::string grounding_system_prompt_strict;
  std::string tool_system_note;
  std::string tool_question_reminder;
  std::string skill_instruction_header;
  std::string history_compaction_request;
  std::string history_milestone_header;
  std::string history_compaction_elided;
};

// The knowledge section of the prompt template file, in its field order.
struct KnowledgePrompts {
  std::string usage_note;
  std::string table_compute_note;
  std::string web_search_note;
};

// A tool result as the prompt shows it: (label, result text).
using ToolResultText = std::pair<std::string, std::string>;

// Skill block (header, LF, instruction, two LFs) when a skill instruction is given; then the
// strict grounding prompt or the general one; then the web search note when there are web
// results; then the tool note when tools are offered.
std::string build_system_prompt(const ChatPrompts& chat, const KnowledgePrompts& knowledge,
                                std::optional<std::string_view> skill_instruction, bool strict,
                                bool has_web_results, bool tools_offered);

// "[参考资料 <n>（文档："<title>"，章节："<heading path>"）]" LF content; the bracketed parts
// appear only for a non-empty title or heading path.
std::string knowledge_reference_block(const KnowledgeReference& reference);

// The web results block with its header line and answer rules; empty for no results.
std::string web_results_block(std::span<const chat::WebSnippet> results);

// [system message, copies of the history..., user message]. The question's images are moved
// into the user message. `skill_instruction` is the selected skill's instruction, if any.
std::vector<chat::ChatMessage> build_prompt_messages(
    const ChatPrompts& chat, const KnowledgePrompts& knowledge,
    std::optional<std::string_view> skill_instruction, std::span<const chat::ChatMessage> history,
    std::string_view question, std::vector<chat::ChatImage> question_images,
    std::span<const KnowledgeReference> references, std::span<const chat::WebSnippet> web_results,
    std::span<const ToolResultText> tool_results, bool tools_offered, bool knowledge_mode);

}  // namespace lorvex::rag
