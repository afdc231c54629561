// Whether a chat message only asks to read the QR codes in its images ("扫一下", "Please scan the
// QR code!"): such a message is answered on the desktop without a model. The test is a fixed
// word list over the lower-cased text, after polite openings, trailing particles, punctuation and
// every "一下" are peeled off; anything else, including a message that merely mentions a QR code,
// goes to the model.
#pragma once

#include <string>
#include <string_view>

namespace lorvex::chat {

// The text `is_qr_question` compares with its phrase list.
std::string normalize_qr_question(std::string_view text);

// True when the normalised text is empty or one of the fixed phrases.
bool is_qr_question(std::string_view text);

}  // namespace lorvex::chat
