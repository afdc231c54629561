// The pre-tokeniser types a tokenizer.json may name, with the reference library's split
// behaviours (removed, isolated, merged with the previous or next piece, contiguous).
#include "infra/tokenizer/pre_tokenizer.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "infra/common/json_text.h"
#include "infra/tokenizer/regex_pattern.h"
#include "infra/tokenizer/unicode_props.h"

namespace lorvex::tokenizer {
namespace {

// Cuts texts into pieces by rules read from JSON. The splitting classes go through for_each_piece,
// which hands each piece to a function that appends its results to a new vector. Those that split
// by character, pattern or marker share one path: find the matches, let cover add the gaps between
// them, and let emit drop or join these parts according to a Behavior. The at_start flag passes
// only to a result that begins at offset 0 of a flagged piece, so a later Metaspace step can still
// tell where the text began. make_pre_tokenizer builds the objects, and a sequence runs its parts
// in order over the same vector.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Names must match exactly, capitals included. An unknown name gives no value, and behavior_of
// turns that into an error text.
std::optional<Behavior> parse_behavior(std::string_view s) {
  if (s == "Removed") return Behavior::Removed;
  if (s == "Isolated") return Behavior::Isolated;
  if (s == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (s == "MergedWithNext") return Behavior::MergedWithNext;
  if (s == "Contiguous") return Behavior::Contiguous;
  return std::nullopt;
}

// A half-open byte range of the piece's text. is_match already has any inversion applied, so emit
// needs no knowledge of it.
struct Part {
  Range range;
  bool is_match;
};

// Matches and the gaps between them, covering the whole text.
std::vector<Part> cover(std::string_view text, const std::vector<Range>& matches, bool invert) {
  std::vector<Part> parts;
  std::size_t prev = 0;
  // The matches must be in ascending order and must not overlap, as `prev` only moves forward. For
  // "a-b" with the match [1, 2) the parts are [0, 1) gap, [1, 2) match and [2, 3) gap; inverting
  // swaps the flags, not the ranges.
  for (auto [s, e] : matches) {
    if (prev != s) parts.push_back({{prev, s}, invert});
    parts.push_back({{s, e}, !invert});
    prev = e;
  }
  if (prev != text.size()) parts.push_back({{prev, text.size()}, invert});
  return parts;
}

// Applies a split behaviour to the covering parts and appends the resulting pieces.
void emit(const Piece& piece, std::vector<Part> parts, Behavior behavior, std::vector<Piece>& out) {
  std::vector<Range> ranges;
  switch (behavior) {
    case Behavior::Removed:
      for (const auto& p : parts) {
        if (!p.is_match) ranges.push_back(p.range);
      }
      break;
    case Behavior::Isolated:
      for (const auto& p : parts) ranges.push_back(p.range);
      break;
    // Only the first of several adjacent matches joins the piece before it: "a--b", with each dash
    // a match, gives "a-", "-", "b". A match with nothing before it stands alone.
    case Behavior::MergedWithPrevious: {
      bool previous_match = false;
      for (const auto& p : parts) {
        if (p.is_match && !previous_match && !ranges.empty()) {
          ranges.back().second = p.range.second;
        } else {
          ranges.push_back(p.range);
        }
        previous_match = p.is_match;
      }
      break;
    }
    // The mirror image, walked from the end so that the following piece is already in `ranges`:
    // "a--b" gives "a", "-", "-b". The result is collected backwards and reversed at the end.
    case Behavior::MergedWithNext: {
      bool previous_match = false;
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->is_match && !previous_match && !ranges.empty()) {
          ranges.back().first = it->range.first;
        } else {
          ranges.push_back(it->range);
        }
        previous_match = it->is_match;
      }
      std::reverse(ranges.begin(), ranges.end());
      break;
    }
    // Neighbouring parts with the same flag become one, so a run of single-character matches stays
    // together. The test for an empty list makes the starting value of previous_match irrelevant
    // for the first part.
    case Behavior::Contiguous: {
      bool previous_match = false;
      for (const auto& p : parts) {
        if (p.is_match == previous_match && !ranges.empty()) {
          ranges.back().second = p.range.second;
        } else {
          ranges.push_back(p.range);
        }
        previous_match = p.is_match;
      }
      break;
    }
  }
  for (auto [s, e] : ranges) {
    // Empty ranges, which an empty match can produce, are dropped here and not in the cases above.
    if (e > s) out.push_back({piece.text.substr(s, e - s), piece.at_start && s == 0});
  }
}

// Every scalar satisfying `pred` is a match of its own.
template <typename Pred>
std::vector<Range> char_matches(std::string_view text, Pred pred) {
  // next_scalar moves `pos` past the scalar it reads, so [start, pos) is exactly that scalar's
  // bytes. The matches come out in text order, as cover needs.
  std::vector<Range> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    if (pred(uni::next_scalar(text, pos))) out.emplace_back(start, pos);
  }
  return out;
}

// Results go to a second vector because appending to the one being walked could invalidate the
// reference `p`. Twice the piece count is only a first guess at the capacity.
template <typename F>
void for_each_piece(std::vector<Piece>& pieces, F split) {
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  for (const auto& p : pieces) split(p, out);
  pieces.swap(out);
}

class BertPreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [](const Piece& p, std::vector<Piece>& out) {
      // Fast path for the common case, same result as the two generic splits.
      std::string_view t = p.text;
      std::size_t pos = 0;
      // npos means that no word is open.
      std::size_t word_start = std::string::npos;
      // Closes the open word at `end`, if there is one. Two separators in a row therefore produce
      // no empty piece between them.
      auto flush = [&](std::size_t end) {
        if (word_start != std::string::npos && end > word_start) {
          out.push_back(
              {std::string(t.substr(word_start, end - word_start)), p.at_start && word_start == 0});
        }
        word_start = std::string::npos;
      };
      while (pos < t.size()) {
        std::size_t start = pos;
        char32_t c = uni::next_scalar(t, pos);
        if (uni::is_whitespace(c)) {
          flush(start);
        } else if (uni::is_bert_punctuation(c)) {
          // The word before the mark has to go out first to keep the text order: "hi, you" gives
          // "hi", ",", "you".
          flush(start);
          out.push_back({std::string(t.substr(start, pos - start)), p.at_start && start == 0});
        } else if (word_start == std::string::npos) {
          word_start = start;
        }
      }
      // The last word has no separator after it to close it.
      flush(t.size());
    });
  }
};

class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  // `\w+|[^\w\s]+`, keeping the matches only.
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [](const Piece& p, std::vector<Piece>& out) {
      std::string_view t = p.text;
      std::size_t pos = 0;
      while (pos < t.size()) {
        std::size_t start = pos;
        char32_t c = uni::next_scalar(t, pos);
        // Being a word character outranks being whitespace, so a scalar that is both starts a word
        // and is not skipped.
        if (uni::is_whitespace(c) && !uni::is_word_char(c)) continue;
        bool word = uni::is_word_char(c);
        std::size_t end = pos;
        while (end < t.size()) {
          std::size_t next = end;
          char32_t d = uni::next_scalar(t, next);
          bool dw = uni::is_word_char(d);
          // A run keeps the kind of its first scalar. A word ends at the first non-word scalar, a
          // run of symbols at a word character or whitespace: "it's 5%" gives "it", "'", "s", "5",
          // "%".
          if (word ? !dw : (dw || uni::is_whitespace(d))) break;
          // `end` moves only once the scalar is accepted, so the one that stops a run is read
          // again as the possible start of the next.
          end = next;
        }
        out.push_back({std::string(t.substr(start, end - start)), p.at_start && start == 0});
        pos = end;
      }
    });
  }
};

// One class serves the types that differ only in which characters match and what happens to them.
// `delimiter` counts only for Kind::Delimiter.
class CharSplitPreTokenizer final : public PreTokenizer {
 public:
  enum class Kind { Whitespace, Punctuation, Digits, Delimiter };
  CharSplitPreTokenizer(Kind kind, Behavior behavior, char32_t delimiter = 0)
      : kind_(kind), behavior_(behavior), delimiter_(delimiter) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [this](const Piece& p, std::vector<Piece>& out) {
      std::vector<Range> m;
      switch (kind_) {
        case Kind::Whitespace:
          m = char_matches(p.text, uni::is_whitespace);
          break;
        case Kind::Punctuation:
          m = char_matches(p.text, uni::is_bert_punctuation);
          break;
        case Kind::Digits:
          m = char_matches(p.text, uni::is_numeric);
          break;
        case Kind::Delimiter:
          m = char_matches(p.text, [this](char32_t c) { return c == delimiter_; });
          break;
      }
      // Each matching character is a match of its own, so the behaviour decides whether runs
      // survive: for digits in "a12", Isolated gives "a", "1", "2" and Contiguous gives "a", "12".
      emit(p, cover(p.text, m, false), behavior_, out);
    });
  }

 private:
  Kind kind_;
  Behavior behavior_;
  char32_t delimiter_;
};

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(Pattern pattern, Behavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [this](const Piece& p, std::vector<Piece>& out) {
      // With Removed, `invert` turns a separator pattern into one for the text to keep: if the
      // pattern matches "12" in "a12b", the pieces are "a" and "b", or just "12" when inverted.
      emit(p, cover(p.text, pattern_.find_all(p.text), invert_), behavior_, out);
    });
  }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

// Always applies to each piece that reaches the step, First only to one whose at_start is set.
enum class PrependScheme { Always, First, Never };

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [this](const Piece& p, std::vector<Piece>& out) {
      Piece q;
      q.at_start = p.at_start;
      q.text.reserve(p.text.size() + 8);
      // A leading space becomes the marker in the loop below, so a piece that starts with either
      // one must not get another in front.
      bool starts_with_space_marker =
          p.text.starts_with(' ') || std::string_view(p.text).starts_with(replacement_);
      if ((scheme_ == PrependScheme::Always && !starts_with_space_marker) ||
          (scheme_ == PrependScheme::First && !starts_with_space_marker && p.at_start)) {
        q.text.append(replacement_);
      }
      // Going byte by byte is sound in UTF-8, where the value of a space never occurs inside a
      // longer sequence.
      for (char c : p.text) {
        if (c == ' ') {
          q.text.append(replacement_);
        } else {
          q.text.push_back(c);
        }
      }
      if (!split_) {
        if (!q.text.empty()) out.push_back(std::move(q));
        return;
      }
      // The search runs on the rewritten text, so markers already in the input split it just as
      // spaces do. Each marker opens a piece; writing it as "_", "a  b" with the prefix becomes
      // "_a__b" and gives "_a", "_", "_b".
      auto m = Pattern::literal(replacement_).find_all(q.text);
      emit(q, cover(q.text, m, false), Behavior::MergedWithNext, out);
    });
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
};

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space), use_regex_(use_regex) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [this](const Piece& p, std::vector<Piece>& out) {
      Piece q = p;
      // The space goes before each piece that lacks one, not just before the start of the text.
      if (add_prefix_space_ && !q.text.starts_with(' ')) q.text.insert(0, " ");
      // `out` already holds mapped pieces from earlier calls. Only those added from here on may be
      // mapped, as a second pass would alter them again.
      std::size_t first = out.size();
      if (use_regex_) {
        // Isolated keeps the gaps as well as the matches, so no byte is lost.
        emit(q, cover(q.text, gpt2_pattern().find_all(q.text), false), Behavior::Isolated, out);
      } else if (!q.text.empty()) {
        out.push_back(std::move(q));
      }
      // Mapping comes after the split because the pattern has to see the real text. It works on
      // bytes, so "é" (0xC3 0xA9) turns into the two characters "Ã©".
      for (std::size_t i = first; i < out.size(); ++i) {
        std::string mapped;
        // Twice the size is enough: the table's characters lie below U+0800 and take at most two
        // bytes each.
        mapped.reserve(out[i].text.size() * 2);
        for (char c : out[i].text) mapped.append(byte_level_char(static_cast<unsigned char>(c)));
        out[i].text.swap(mapped);
      }
    });
  }

 private:
  bool add_prefix_space_;
  bool use_regex_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts)
      : parts_(std::move(parts)) {}
  // Each part splits what the previous one left, so changing the order can change the pieces.
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for (const auto& p : parts_) p->pre_tokenize(pieces);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

// A missing or null member means the caller's default, while a present but unusable one is an
// error and is not replaced by the default.
std::expected<Behavior, std::string> behavior_of(const nlohmann::json& j, Behavior fallback) {
  auto it = j.find("behavior");
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_string()) return std::unexpected("split behaviour is not a text");
  auto b = parse_behavior(it->get_ref<const std::string&>());
  if (!b) return std::unexpected("unknown split behaviour " + it->get<std::string>());
  return *b;
}

}  // namespace

const std::string& byte_level_char(unsigned char byte) {
  // Built on the first call, which the language makes thread-safe, and kept until the program
  // ends, so the returned reference stays valid.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    std::array<bool, 256> printable{};
    for (int b = '!'; b <= '~'; ++b) printable[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) printable[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) printable[b] = true;
    // The 188 bytes marked above keep their own code point and the other 68 take 256 to 323 in
    // byte order. No two bytes share a character, so the mapping can be undone. The space, byte
    // 32, comes after 32 others and becomes U+0120.
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      t[b] = base::to_utf8(printable[b] ? static_cast<char32_t>(b) : next++);
    }
    return t;
  }();
  return table[byte];
}

// Returns a pre-tokeniser or the error text of the first problem. Optional members fall back to a
// default that depends on the type.
std::expected<std::unique_ptr<PreTokenizer>, std::string> make_pre_tokenizer(
    const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected("pre-tokenizer is not an object");
  auto type_it = j.find("type");
  if (type_it == j.end() || !type_it->is_string()) {
    return std::unexpected("pre-tokenizer has no type");
  }
  const std::string type = type_it->get<std::string>();
  using Kind = CharSplitPreTokenizer::Kind;
  if (type == "Sequence") {
    auto it = j.find("pretokenizers");
    if (it == j.end() || !it->is_array()) {
      return std::unexpected("pre-tokenizer sequence has no list");
    }
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    for (const auto& item : *it) {
      // The call to itself lets sequences contain sequences. One bad member fails the whole list.
      auto part = make_pre_tokenizer(item);
      if (!part) return std::unexpected(part.error());
      parts.push_back(std::move(*part));
    }
    return std::make_unique<SequencePreTokenizer>(std::move(parts));
  }
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
  // Unlike Whitespace, this leaves punctuation attached: "hi, you" gives "hi," and "you".
  if (type == "WhitespaceSplit") {
    return std::make_unique<CharSplitPreTokenizer>(Kind::Whitespace, Behavior::Removed);
  }
  if (type == "Punctuation") {
    auto b = behavior_of(j, Behavior::Isolated);
    if (!b) return std::unexpected(b.error());
    return std::make_unique<CharSplitPreTokenizer>(Kind::Punctuation, *b);
  }
  if (type == "Digits") {
    return std::make_unique<CharSplitPreTokenizer>(
        Kind::Digits, common::json_bool_member(j, "individual_digits").value_or(false)
                          ? Behavior::Isolated
                          : Behavior::Contiguous);
  }
  if (type == "CharDelimiterSplit") {
    auto it = j.find("delimiter");
    if (it == j.end() || !it->is_string())
      return std::unexpected("delimiter split has no delimiter");
    const auto& d = it->get_ref<const std::string&>();
    std::size_t pos = 0;
    // The text is validated before next_scalar decodes it.
    if (d.empty() || !base::is_valid_utf8(d)) return std::unexpected("delimiter is not one scalar");
    char32_t c = uni::next_scalar(d, pos);
    // After one scalar `pos` must be at the end: for "ab" it is 1 of 2, so the delimiter is
    // refused.
    if (pos != d.size()) return std::unexpected("delimiter is not one scalar");
    return std::make_unique<CharSplitPreTokenizer>(Kind::Delimiter, Behavior::Removed, c);
  }
  if (type == "Split") {
    auto pattern = make_pattern(j.value("pattern", nlohmann::json()));
    if (!pattern) return std::unexpected(pattern.error());
    // Matches are dropped by default here, whereas Punctuation above keeps them as pieces.
    auto b = behavior_of(j, Behavior::Removed);
    if (!b) return std::unexpected(b.error());
    return std::make_unique<SplitPreTokenizer>(
        std::move(*pattern), *b, common::json_bool_member(j, "invert").value_or(false));
  }
  if (type == "Metaspace") {
    std::string replacement = "\xE2\x96\x81";
    if (auto it = j.find("replacement"); it != j.end() && it->is_string()) {
      replacement = it->get<std::string>();
    }
    // An empty marker would leave nothing to search for when splitting.
    if (replacement.empty()) return std::unexpected("metaspace replacement is empty");
    PrependScheme scheme = PrependScheme::Always;
    // prepend_scheme wins when it is a text; add_prefix_space is looked at only without it, and
    // can express Always or Never but not First. With neither, the marker is always prepended.
    if (auto it = j.find("prepend_scheme"); it != j.end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (s == "always") {
        scheme = PrependScheme::Always;
      } else if (s == "first") {
        scheme = PrependScheme::First;
      } else if (s == "never") {
        scheme = PrependScheme::Never;
      } else {
        return std::unexpected("unknown metaspace prepend scheme " + s);
      }
    } else if (auto a = j.find("add_prefix_space"); a != j.end() && a->is_boolean()) {
      scheme = a->get<bool>() ? PrependScheme::Always : PrependScheme::Never;
    }
    return std::make_unique<MetaspacePreTokenizer>(
        std::move(replacement), scheme, common::json_bool_member(j, "split").value_or(true));
  }
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevelPreTokenizer>(
        common::json_bool_member(j, "add_prefix_space").value_or(true),
        common::json_bool_member(j, "use_regex").value_or(true));
  }
  return std::unexpected("unsupported pre-tokenizer type " + type);
}

}  // namespace lorvex::tokenizer
