// The instruction texts a turn on the knowledge-base edit route adds to the user part (edit,
// create, delete and dataset-fill instructions), and the check whether such a turn changed
// anything, so that an answer that only talks about an edit says it was not applied.
#pragma once

#include <span>
#include <string_view>

#include "infra/chat/store/tool_steps.h"

namespace lorvex::chat_turn {

// The tools whose successful call makes a knowledge-base change (or its draft).
inline constexpr std::string_view kKnowledgeChangeTools[] = {"kb_edit", "kb_create", "kb_delete",
                                                             "fill_apply", "template_apply"};

extern const std::string_view kFillInstructions;

// The delete instruction when the text asks to delete; else, unless it only asks to create, the
// edit instruction (the strong form when the edit target is known: the request names documents,
// the session has an edit focus or pending drafts); else the create instruction.
std::string_view choose_kb_instruction(std::string_view text, bool target_known);

// Whether a tool step of the turn shows one of kKnowledgeChangeTools succeeding.
bool edit_was_applied(std::span<const chat_store::ChatToolStep> steps);

}  // namespace lorvex::chat_turn
