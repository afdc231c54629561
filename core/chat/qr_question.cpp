// QR question recognition; see the header. Characters are compared as whole UTF-8 sequences, so
// a trimmed character is never half of a wider one.
#include "core/chat/qr_question.h"

#include <algorithm>
#include <array>

#include "core/helpers/unicode_text.h"

namespace lorvex::chat {
namespace {

constexpr std::array<std::string_view, 10> QR_TRIM_CHARS{
    "\xEF\xBC\x9F", "?", "\xE3\x80\x82", ".", "\xEF\xBC\x81", "!", "\xEF\xBC\x8C", ",", " ", "\t"};

// Tried in this order, so a longer word must precede its own beginning: with "请" before "请问", the
// latter would leave "问" behind. The space in "please " keeps "pleased" intact.
constexpr std::array<std::string_view, 10> QR_POLITE_PREFIXES{
    "麻烦你", "你帮我", "请问", "帮我", "帮忙", "麻烦", "请", "再", "那", "please "};

// Removed only at the end of the text; normalize_qr_question deletes "一下" elsewhere in a separate
// last step.
constexpr std::array<std::string_view, 6> QR_TRAILING_PARTICLES{"一下", "吧", "吗",
                                                                "呢",   "呀", "啊"};

// Compared with the normalized text as a whole, so entries must be lower case and free of the
// polite prefixes, trailing particles and "一下" that normalization removes; otherwise they could
// not match.
constexpr std::array<std::string_view, 27> QR_QUESTION_PHRASES{"扫",
                                                               "扫码",
                                                               "扫描",
                                                               "识别",
                                                               "扫一扫",
                                                               "扫描二维码",
                                                               "识别二维码",
                                                               "解析二维码",
                                                               "读取二维码",
                                                               "二维码内容",
                                                               "二维码是什么",
                                                               "这个码是什么",
                                                               "这个二维码是什么",
                                                               "这是什么二维码",
                                                               "二维码里是什么",
                                                               "二维码里有什么",
                                                               "这个二维码里是什么",
                                                               "这个二维码里有什么",
                                                               "扫描这个二维码",
                                                               "识别这个二维码",
                                                               "scan",
                                                               "scan qr",
                                                               "scan qr code",
                                                               "read qr code",
                                                               "scan the qr code",
                                                               "what is this qr code",
                                                               "what does this qr code say"};

// Starts again from the first entry after each removal, so a mixed run such as "?! ," goes
// completely whatever its order. The loop ends after a pass that removes nothing.
void trim_leading(std::string& s) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view c : QR_TRIM_CHARS) {
      if (s.starts_with(c)) {
        s.erase(0, c.size());
        again = true;
        break;
      }
    }
  }
}

void trim_trailing(std::string& s) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view c : QR_TRIM_CHARS) {
      if (s.ends_with(c)) {
        s.erase(s.size() - c.size());
        again = true;
        break;
      }
    }
  }
}

}  // namespace

// Reduces a message to its core phrase: "请帮我扫描一下这个二维码吧?" loses "?", then "请" and "吧" in the first
// pass, "帮我" in the second and the inner "一下" at the end, leaving "扫描这个二维码". Interior spaces are
// kept as they are.
std::string normalize_qr_question(std::string_view text) {
  std::string s = helpers::unicode_lower(text);
  trim_leading(s);
  trim_trailing(s);
  // Repeats until a pass leaves the length unchanged, because removing one word can expose another
  // that was already tried. Starting at size + 1 forces the first pass, and the text only shrinks,
  // so the loop ends.
  for (std::size_t before = s.size() + 1; before != s.size();) {
    before = s.size();
    for (std::string_view word : QR_POLITE_PREFIXES) {
      if (s.starts_with(word)) s.erase(0, word.size());
      // Trimming after each word lets the next prefix match behind punctuation, as in "请,帮我".
      trim_leading(s);
    }
    for (std::string_view word : QR_TRAILING_PARTICLES) {
      if (s.ends_with(word)) s.erase(s.size() - word.size());
      trim_trailing(s);
    }
  }
  constexpr std::string_view kOnce = "一下";
  // The search resumes at the cut, where the following text has moved up.
  for (std::size_t at = s.find(kOnce); at != std::string::npos; at = s.find(kOnce, at)) {
    s.erase(at, kOnce.size());
  }
  return s;
}

// Needs an exact match, so a phrase inside a longer sentence does not count. A text that
// normalizes to nothing, such as "?" or "请", is accepted as a question too.
bool is_qr_question(std::string_view text) {
  const std::string s = normalize_qr_question(text);
  return s.empty() || std::find(QR_QUESTION_PHRASES.begin(), QR_QUESTION_PHRASES.end(), s) !=
                          QR_QUESTION_PHRASES.end();
}

}  // namespace lorvex::chat
