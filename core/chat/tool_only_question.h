// Recognises chat questions that the utility tools answer alone (a bare calculation, a unit
// conversion, the current time or date), so the chat turn can skip knowledge retrieval.
#pragma once

#include <string_view>

namespace lorvex::chat {

// Removes trailing question marks, stops, commas and blanks and then trailing question words
// ("等于多少", "是", "=", ...), repeatedly; the result is a view into the argument.
std::string_view strip_question_tail(std::string_view text);

bool try_tool_only_answer(std::string_view question);

}  // namespace lorvex::chat
