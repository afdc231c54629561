// Cheap, deterministic answers about a user message that the chat turn, the task agent and the
// routing code need before (and beside) the routing decision: does the message ask to change
// the knowledge base, to make a new slide deck, to solve exam questions; is it only small talk;
// does it hold lettered answer options.
//
// Every detector is a pure function of its arguments and gives the same flags for the same
// message every time. Word tables are searched in the message after full Unicode lower-casing,
// as plain substrings (intent_words.h); `scan_text_lines` and `is_small_talk` read the message
// as typed. An empty message gives false everywhere.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/chat/decision_vocabulary.h"

namespace lorvex::chat {

// An edit verb and a document noun.
bool detect_edit_intent(std::string_view text);
// A create verb and a create noun, and no output file or medium is named.
bool detect_create_intent(std::string_view text);
// A delete verb, no part of a document named, and no output file or medium named.
bool detect_delete_intent(std::string_view text);
// The message names an output file or medium (PDF, slides, export, download, file, picture,
// video).
bool mentions_output_artifact(std::string_view text);
// The autofill test of the fill rules: the same words as `mentions_output_artifact`.
bool detect_autofill_intent(std::string_view text);
// Edit, else create, else delete intent.
bool detect_kb_change_intent(std::string_view text);
// A request for a new, fully made slide deck: a deck noun and a make verb, no reference to an
// existing deck, no page reference ("第" and within the next four characters "页"), no quick or
// picture-free wording, and no knowledge-base change.
bool detect_deck_intent(std::string_view text);
// At least two lines that, trimmed, begin with a letter A..H (either case) followed directly by
// one of ) . : ） ． ： 、
bool scan_text_lines(std::string_view text);
// An exam word; or an answer word while material is attached or option lines are present.
bool detect_solve_intent(std::string_view text, bool material_attached);
// The message, trimmed and without trailing punctuation, is one greeting or acknowledgement
// (ASCII letters compared without regard to case).
bool is_small_talk(std::string_view text);
// Whether the "answer_question" tool may be offered: tools offered, not suppressed and not
// excluded by its exact name.
bool answer_question_available(bool tools_offered, bool suppressed,
                               std::span<const std::string> excluded_tool_names);
// The agent's preliminary route turned into `solve` when the message is a solve request with
// material attached; image, document and edit routes never change.
ToolIntent upgrade_route_to_solve(ToolIntent route, std::string_view text, bool material_attached,
                                  bool material_pending, bool answer_question_available);

}  // namespace lorvex::chat
