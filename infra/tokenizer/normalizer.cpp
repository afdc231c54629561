// The normaliser types a tokenizer.json may name, each reproducing the reference library's
// behaviour on the texts it is given.
#include "infra/tokenizer/normalizer.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "core/base/utf8.h"
#include "infra/common/json_text.h"
#include "infra/tokenizer/precompiled_charsmap.h"
#include "infra/tokenizer/regex_pattern.h"
#include "infra/tokenizer/unicode_props.h"

namespace lorvex::tokenizer {
namespace {

// Builds a chain of text rewriters from JSON and runs them over UTF-8 strings in place.
// make_normalizer maps a type name to one small class and calls itself for the members of a
// sequence, so the result is a tree whose parts run in list order. The classes hold only their
// settings, and normalize is const, so nothing carries over from one text to the next. Several
// steps share the ASCII test to skip Unicode work that could not change the text.
bool all_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

enum class Form { Nfc, Nfd, Nfkc, Nfkd };

// ASCII text is the same in all four forms, so it skips ICU. If ICU reports a failure, the text
// comes back unnormalised, as this function has no way to return an error.
std::string unicode_normalize(std::string_view text, Form form) {
  if (all_ascii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns these shared instances, so the pointer must not be deleted.
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::Nfc:
      n = icu::Normalizer2::getNFCInstance(status);
      break;
    case Form::Nfd:
      n = icu::Normalizer2::getNFDInstance(status);
      break;
    case Form::Nfkc:
      n = icu::Normalizer2::getNFKCInstance(status);
      break;
    case Form::Nfkd:
      n = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  if (U_FAILURE(status) || n == nullptr) return std::string(text);
  // ICU works on UTF-16, hence the conversion both ways. Malformed UTF-8 comes out as U+FFFD, so
  // text that is not ASCII may change even where no normalisation applies.
  icu::UnicodeString src = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  icu::UnicodeString dst = n->normalize(src, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  dst.toUTF8String(out);
  return out;
}

class UnicodeFormNormalizer final : public Normalizer {
 public:
  explicit UnicodeFormNormalizer(Form form) : form_(form) {}
  void normalize(std::string& text) const override { text = unicode_normalize(text, form_); }

 private:
  Form form_;
};

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean, bool chinese, bool strip, bool lower)
      : clean_(clean), chinese_(chinese), strip_(strip), lower_(lower) {}

  // The steps run in a fixed order: cleaning and spacing, then accents, then case. Each reads what
  // the one before left in text, and out is only scratch space.
  void normalize(std::string& text) const override {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    // Cleaning and CJK spacing in one pass.
    if (clean_ || chinese_) {
      std::size_t pos = 0;
      while (pos < text.size()) {
        char32_t c = uni::next_scalar(text, pos);
        if (clean_) {
          // Tab, newline and carriage return are exempt from the is_other test so that they reach
          // the whitespace test below and are not simply deleted, which would join two words.
          if (c == 0 || c == 0xFFFD || (c != '\t' && c != '\n' && c != '\r' && uni::is_other(c))) {
            continue;
          }
          if (uni::is_whitespace(c)) {
            out.push_back(' ');
            continue;
          }
        }
        // The spaces make each such character a word of its own for a later split on whitespace:
        // "a中b" becomes "a 中 b". Two in a row get two spaces between them.
        if (chinese_ && uni::is_chinese_char(c)) {
          out.push_back(' ');
          base::append_utf8(out, c);
          out.push_back(' ');
          continue;
        }
        base::append_utf8(out, c);
      }
      text.swap(out);
    }
    if (strip_) {
      if (!all_ascii(text)) {
        // Decomposing first separates a letter from its accent: "é" becomes "e" and U+0301, and
        // only the "e" is kept. The text is not composed again, so a Hangul syllable stays split
        // into its letters.
        std::string decomposed = unicode_normalize(text, Form::Nfd);
        // After the swap above, out holds the old text and must be emptied before it is reused.
        out.clear();
        std::size_t pos = 0;
        while (pos < decomposed.size()) {
          std::size_t start = pos;
          char32_t c = uni::next_scalar(decomposed, pos);
          if (!uni::is_nonspacing_mark(c)) out.append(decomposed, start, pos - start);
        }
        text.swap(out);
      }
    }
    if (lower_) {
      lowercase(text);
    }
  }

  // Static so that LowercaseNormalizer can use the same rules without a BertNormalizer.
  static void lowercase(std::string& text) {
    if (all_ascii(text)) {
      for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      return;
    }
    // A lowercase form may take a different number of bytes than the original, so text beyond
    // ASCII is rebuilt and not changed in place.
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) uni::append_lowercase(out, uni::next_scalar(text, pos));
    text.swap(out);
  }

 private:
  bool clean_, chinese_, strip_, lower_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  void normalize(std::string& text) const override { BertNormalizer::lowercase(text); }
};

class StripAccentsNormalizer final : public Normalizer {
 public:
  // Removes combining marks (M*) as they stand; the text is not decomposed first.
  void normalize(std::string& text) const override {
    if (all_ascii(text)) return;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t start = pos;
      char32_t c = uni::next_scalar(text, pos);
      // Kept scalars are copied as their original bytes. "e" followed by U+0301 becomes "e", but
      // the single scalar U+00E9 is not a mark and stays.
      if (!uni::is_mark(c)) out.append(text, start, pos - start);
    }
    text.swap(out);
  }
};

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  void normalize(std::string& text) const override {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // begin moves past one whitespace scalar at a time. In a text of nothing but whitespace it
    // reaches the end, so the right-hand loop does not run and the result is empty.
    if (left_) {
      std::size_t pos = 0;
      while (pos < end) {
        std::size_t start = pos;
        if (!uni::is_whitespace(uni::next_scalar(text, pos))) {
          begin = start;
          break;
        }
        begin = pos;
      }
    }
    if (right_) {
      // Steps back by whole scalars, since whitespace may take several bytes. For "  ab " begin is
      // 2 and end goes from 5 to 4, which leaves "ab".
      while (end > begin) {
        std::size_t start = base::utf8_floor_boundary(text, end - 1);
        std::size_t p = start;
        if (!uni::is_whitespace(uni::next_scalar(text, p))) break;
        end = start;
      }
    }
    text = text.substr(begin, end - begin);
  }

 private:
  bool left_, right_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(std::string& text) const override {
    // An empty text stays empty and does not turn into the bare prefix.
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  // Copies the text between the matches and puts the content in place of each one. The content is
  // inserted literally, with no references to groups of the pattern.
  void normalize(std::string& text) const override {
    auto matches = pattern_.find_all(text);
    if (matches.empty()) return;
    std::string out;
    out.reserve(text.size());
    std::size_t prev = 0;
    for (auto [s, e] : matches) {
      // Relies on matches that are in ascending order and do not overlap; otherwise s - prev would
      // wrap around. Replacing the space in "a b" copies "a", adds the content, sets prev to 2 and
      // leaves "b" for the tail.
      out.append(text, prev, s - prev);
      out.append(content_);
      prev = e;
    }
    out.append(text, prev, std::string::npos);
    text.swap(out);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(PrecompiledCharsmap map) : map_(std::move(map)) {}
  void normalize(std::string& text) const override { text = map_.normalize(text); }

 private:
  PrecompiledCharsmap map_;
};

// Each part works on the output of the one before, so the order matters. With no parts the text is
// left unchanged, which make_normalizer uses for an absent charsmap.
class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts)
      : parts_(std::move(parts)) {}
  void normalize(std::string& text) const override {
    for (const auto& p : parts_) p->normalize(text);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

// Gathers six bits per character and emits a byte whenever eight are ready. For "TQ==" the values
// 19 and 16 give 12 bits; the upper eight are 77, "M", and the four left over are dropped at the
// "=".
std::optional<std::string> base64_decode(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    auto idx = kAlphabet.find(c);
    // Any character outside the alphabet fails the whole text, line breaks and spaces included.
    if (idx == std::string_view::npos) return std::nullopt;
    // Old bits shift out at the top of acc without harm, since at most 12 of its low bits are
    // pending at a time.
    acc = (acc << 6) | static_cast<std::uint32_t>(idx);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::expected<std::unique_ptr<Normalizer>, std::string> make_normalizer(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected("normalizer is not an object");
  auto type_it = j.find("type");
  if (type_it == j.end() || !type_it->is_string()) {
    return std::unexpected("normalizer has no type");
  }
  const std::string type = type_it->get<std::string>();
  if (type == "Sequence") {
    auto it = j.find("normalizers");
    if (it == j.end() || !it->is_array()) return std::unexpected("normalizer sequence has no list");
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const auto& item : *it) {
      auto part = make_normalizer(item);
      // One bad member fails the whole sequence; leaving it out would silently change the
      // normalised text.
      if (!part) return std::unexpected(part.error());
      parts.push_back(std::move(*part));
    }
    return std::make_unique<SequenceNormalizer>(std::move(parts));
  }
  if (type == "BertNormalizer") {
    bool lower = common::json_bool_member(j, "lowercase").value_or(true);
    // Accent stripping follows lowercasing unless strip_accents is a boolean. With lowercase false
    // and strip_accents null or absent, accents are kept.
    bool strip = lower;
    if (auto it = j.find("strip_accents"); it != j.end() && it->is_boolean())
      strip = it->get<bool>();
    return std::make_unique<BertNormalizer>(
        common::json_bool_member(j, "clean_text").value_or(true),
        common::json_bool_member(j, "handle_chinese_chars").value_or(true), strip, lower);
  }
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "NFC") return std::make_unique<UnicodeFormNormalizer>(Form::Nfc);
  if (type == "NFD") return std::make_unique<UnicodeFormNormalizer>(Form::Nfd);
  if (type == "NFKC") return std::make_unique<UnicodeFormNormalizer>(Form::Nfkc);
  if (type == "NFKD") return std::make_unique<UnicodeFormNormalizer>(Form::Nfkd);
  if (type == "Strip") {
    return std::make_unique<StripNormalizer>(
        common::json_bool_member(j, "strip_left").value_or(true),
        common::json_bool_member(j, "strip_right").value_or(true));
  }
  if (type == "Prepend") {
    auto it = j.find("prepend");
    if (it == j.end() || !it->is_string()) return std::unexpected("prepend normalizer has no text");
    return std::make_unique<PrependNormalizer>(it->get<std::string>());
  }
  if (type == "Replace") {
    // A missing pattern is passed on as a JSON null, so make_pattern decides what to make of it
    // and its error text is returned.
    auto pattern = make_pattern(j.value("pattern", nlohmann::json()));
    if (!pattern) return std::unexpected(pattern.error());
    auto it = j.find("content");
    if (it == j.end() || !it->is_string())
      return std::unexpected("replace normalizer has no content");
    return std::make_unique<ReplaceNormalizer>(std::move(*pattern), it->get<std::string>());
  }
  if (type == "Precompiled") {
    auto it = j.find("precompiled_charsmap");
    if (it == j.end() || it->is_null()) {
      // An empty charsmap leaves the text as it is.
      return std::make_unique<SequenceNormalizer>(std::vector<std::unique_ptr<Normalizer>>{});
    }
    if (!it->is_string()) return std::unexpected("precompiled charsmap is not a text");
    auto bytes = base64_decode(it->get_ref<const std::string&>());
    if (!bytes) return std::unexpected("precompiled charsmap is not base64");
    // A charsmap that decodes to no bytes counts as absent and is not handed to the parser.
    if (bytes->empty()) {
      return std::make_unique<SequenceNormalizer>(std::vector<std::unique_ptr<Normalizer>>{});
    }
    auto map = PrecompiledCharsmap::parse(*bytes);
    if (!map) return std::unexpected("precompiled charsmap is malformed");
    return std::make_unique<PrecompiledNormalizer>(std::move(*map));
  }
  // An unknown type is an error and not a step that does nothing, because text normalised
  // differently would give different ids.
  return std::unexpected("unsupported normalizer type " + type);
}

}  // namespace lorvex::tokenizer
