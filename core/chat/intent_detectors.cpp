// The keyword intent detectors. Pure functions; each lower-cases the message once per call.
#include "core/chat/intent_detectors.h"

#include <unicode/uchar.h>

#include <optional>
#include <vector>

#include "core/base/utf8.h"
#include "core/chat/intent_words.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::chat {
namespace {

using words::contains_any;

// Decodes the whole text first so that the distance between the two signs is counted in
// characters, not bytes. In "第3页" the second sign is two places on and matches; in
// "第三章的内容做成ppt，共10页" the four places hold "三章的内" and nothing matches. An undecodable place holds
// nullopt, equals neither sign and still takes up one place.
bool has_page_reference(std::string_view lowered) {
  constexpr char32_t kDi = U'第';
  constexpr char32_t kYe = U'页';
  std::vector<std::optional<char32_t>> chars;
  for (std::size_t pos = 0; pos < lowered.size();) chars.push_back(base::utf8_next(lowered, pos));
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] != kDi) continue;
    for (std::size_t k = 1; k <= 4 && i + k < chars.size(); ++k) {
      if (chars[i + k] == kYe) return true;
    }
  }
  return false;
}

bool is_option_label_letter(char32_t c) {
  return (c >= U'A' && c <= U'H') || (c >= U'a' && c <= U'h');
}

// The ASCII marks ) . : with their full-width forms, and the ideographic comma U+3001.
bool is_option_separator(char32_t c) {
  return c == U')' || c == U'.' || c == U':' || c == U'\uFF09' || c == U'\uFF0E' ||
         c == U'\uFF1A' || c == U'\u3001';
}

bool is_option_line(std::string_view line) {
  // Trimming removes indentation, an ideographic space and the "\r" left by a CRLF line end, so
  // the label is the first character looked at.
  const std::string_view trimmed = helpers::trim_white_space(line);
  std::size_t pos = 0;
  const auto first = base::utf8_next(trimmed, pos);
  if (pos >= trimmed.size()) return false;  // fewer than two characters
  const auto second = base::utf8_next(trimmed, pos);
  return first && second && is_option_label_letter(*first) && is_option_separator(*second);
}

// Unicode alphabetic or numeric (CJK ideographs are alphabetic).
bool is_alphanumeric_char(char32_t c) {
  if (c < 0x80) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  }
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  // The alphabetic property leaves out digits such as full-width "５" and signs such as "①", so the
  // number categories are tested as well.
  const auto type = static_cast<UCharCategory>(u_charType(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The text without its trailing characters that are not alphanumeric.
std::string_view strip_trailing_non_alphanumeric(std::string_view text) {
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = base::utf8_next(text, pos);
    // pos already stands behind the decoded character, so keep becomes the byte offset just after
    // the last alphanumeric one. For "谢谢！" it goes to 3, then 6, and the final mark leaves it at
    // 6. Punctuation between words stays, and text without any alphanumeric character gives an
    // empty view.
    if (c && is_alphanumeric_char(*c)) keep = pos;
  }
  return text.substr(0, keep);
}

}  // namespace

bool detect_edit_intent(std::string_view text) {
  const std::string lowered = helpers::unicode_lower(text);
  return contains_any(lowered, words::EDIT_VERBS) && contains_any(lowered, words::EDIT_NOUNS);
}

bool mentions_output_artifact(std::string_view text) {
  return contains_any(helpers::unicode_lower(text), words::OUTPUT_ARTIFACT_WORDS);
}

bool detect_autofill_intent(std::string_view text) { return mentions_output_artifact(text); }

bool detect_create_intent(std::string_view text) {
  const std::string lowered = helpers::unicode_lower(text);
  if (!contains_any(lowered, words::CREATE_VERBS) || !contains_any(lowered, words::CREATE_NOUNS)) {
    return false;
  }
  return !contains_any(lowered, words::OUTPUT_ARTIFACT_WORDS);
}

bool detect_delete_intent(std::string_view text) {
  const std::string lowered = helpers::unicode_lower(text);
  if (!contains_any(lowered, words::DELETE_VERBS)) return false;
  // The words match as plain substrings, so a unit word inside a longer word also rules out the
  // delete intent.
  if (contains_any(lowered, words::SUB_DOCUMENT_UNITS)) return false;
  return !contains_any(lowered, words::OUTPUT_ARTIFACT_WORDS);
}

bool detect_kb_change_intent(std::string_view text) {
  // Passes the text as typed because the three detectors lower-case it themselves; the first that
  // agrees ends the work.
  return detect_edit_intent(text) || detect_create_intent(text) || detect_delete_intent(text);
}

bool detect_deck_intent(std::string_view text) {
  const std::string lowered = helpers::unicode_lower(text);
  if (!contains_any(lowered, words::DECK_NOUNS)) return false;
  if (!contains_any(lowered, words::DECK_MAKE_VERBS)) return false;
  if (contains_any(lowered, words::DECK_REFERENCE_WORDS)) return false;
  if (has_page_reference(lowered)) return false;
  if (contains_any(lowered, words::DECK_QUICK_WORDS)) return false;
  // Runs last, for messages that passed the tests above. A deck request naming "ppt" also names an
  // output file, which rules out create and delete intent, so just an edit intent can still reject
  // it here.
  return !detect_kb_change_intent(text);
}

bool scan_text_lines(std::string_view text) {
  int counted = 0;
  std::size_t start = 0;
  // start may equal the size, for empty text or after a final newline. substr then gives an empty
  // line, find gives npos, and the loop ends.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The counter rises for option lines alone, and the two need not be neighbours or carry
    // different letters.
    if (is_option_line(line) && ++counted == 2) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

bool detect_solve_intent(std::string_view text, bool material_attached) {
  const std::string lowered = helpers::unicode_lower(text);
  // A solve phrase decides by itself, while an answer word needs support: "给我答案" counts with
  // material attached or with two option lines such as "A. 1" and "B. 2" below it.
  if (contains_any(lowered, words::SOLVE_PHRASES)) return true;
  if (contains_any(lowered, words::ANSWER_WORDS)) {
    return material_attached || scan_text_lines(text);
  }
  return false;
}

bool is_small_talk(std::string_view text) {
  const std::string_view rest = strip_trailing_non_alphanumeric(helpers::trim_white_space(text));
  // A message of punctuation alone, such as "。。。", ends up empty here and is not small talk.
  if (rest.empty()) return false;
  for (std::string_view phrase : words::SMALL_TALK_PHRASES) {
    // The whole remaining text must equal a phrase, so a greeting followed by a question does not
    // match. Case is ignored for ASCII alone, which keeps full-width "ＯＫ" different from "ok".
    if (helpers::ascii_iequals(rest, phrase)) return true;
  }
  return false;
}

bool answer_question_available(bool tools_offered, bool suppressed,
                               std::span<const std::string> excluded_tool_names) {
  if (!tools_offered || suppressed) return false;
  for (const std::string& name : excluded_tool_names) {
    if (name == "answer_question") return false;
  }
  return true;
}

ToolIntent upgrade_route_to_solve(ToolIntent route, std::string_view text, bool material_attached,
                                  bool material_pending, bool answer_question_available) {
  // These routes are returned before the message is read, so even a clear exam question with
  // material attached leaves them as they are.
  if (route == ToolIntent::image || route == ToolIntent::document || route == ToolIntent::edit) {
    return route;
  }
  if (!answer_question_available) return route;
  if (!material_attached && !material_pending && !scan_text_lines(text)) return route;
  // Both the solve request and attached material are required. With material merely pending, "做题"
  // keeps the route it came with.
  return detect_solve_intent(text, material_attached) && material_attached ? ToolIntent::solve
                                                                           : route;
}

}  // namespace lorvex::chat
