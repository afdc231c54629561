// Cutting added tokens out of a text.
#include "infra/tokenizer/added_vocabulary.h"

#include "core/base/utf8.h"
#include "infra/tokenizer/normalizer.h"
#include "infra/tokenizer/unicode_props.h"

namespace lorvex::tokenizer {
namespace {

// Cuts a text into consecutive byte ranges that cover it without gaps, each with the id of an
// added token or with none for plain text. The constructor sorts the tokens into two matchers by
// their normalized flag; split picks one and find scans the text with it. Within a matcher,
// patterns and token indexes run in parallel, and the index leads back to the id and flags in
// tokens_.
char32_t last_scalar(std::string_view s) {
  std::size_t start = base::utf8_floor_boundary(s, s.size() - 1);
  return uni::next_scalar(s, start);
}

bool word_char(char32_t c) { return uni::is_alphanumeric(c) || c == '_'; }

}  // namespace

AddedVocabulary::AddedVocabulary(std::vector<AddedToken> tokens, const Normalizer* normalizer)
    : tokens_(std::move(tokens)) {
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    const auto& t = tokens_[i];
    Matcher& m = t.normalized ? normalized_ : raw_;
    std::string pattern = t.content;
    if (t.normalized && normalizer != nullptr) normalizer->normalize(pattern);
    // An empty pattern has no first byte and would match everywhere. Such a token stays in
    // tokens_, so token_to_id still finds it by its original content.
    if (pattern.empty()) continue;
    m.tokens.push_back(i);
    m.first_byte[static_cast<unsigned char>(pattern[0])] = true;
    m.patterns.push_back(std::move(pattern));
  }
}

std::optional<std::uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
  for (const auto& t : tokens_) {
    if (t.content == content) return t.id;
  }
  return std::nullopt;
}

std::vector<Split> AddedVocabulary::split(std::string_view text, bool normalized_set) const {
  return find(text, normalized_set ? normalized_ : raw_);
}

std::vector<Split> AddedVocabulary::find(std::string_view text, const Matcher& m) const {
  std::vector<Split> out;
  if (m.patterns.empty() || text.empty()) {
    out.push_back({{0, text.size()}, std::nullopt});
    return out;
  }
  std::size_t start_offset = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!m.first_byte[static_cast<unsigned char>(text[pos])]) {
      ++pos;
      continue;
    }
    // Leftmost-longest: the longest pattern matching here.
    std::size_t best = m.patterns.size();
    // Only a longer pattern replaces the best one, so among equal patterns the first listed wins;
    // "ab" and "abc" at "abcd" give "abc".
    for (std::size_t k = 0; k < m.patterns.size(); ++k) {
      const auto& p = m.patterns[k];
      if (text.substr(pos).starts_with(p) &&
          (best == m.patterns.size() || p.size() > m.patterns[best].size())) {
        best = k;
      }
    }
    if (best == m.patterns.size()) {
      ++pos;
      continue;
    }
    const AddedToken& token = tokens_[m.tokens[best]];
    std::size_t start = pos;
    std::size_t stop = pos + m.patterns[best].size();
    pos = stop;  // matches never overlap, whether or not this one is kept
    if (token.single_word) {
      bool start_space = start == 0 || !word_char(last_scalar(text.substr(0, start)));
      bool stop_space = stop == text.size() || [&] {
        std::size_t p = stop;
        return !word_char(uni::next_scalar(text, p));
      }();
      // A dropped match leaves start_offset alone, so its text stays part of the plain piece;
      // shorter patterns at this position are not tried.
      if (!start_space || !stop_space) continue;
    }
    if (token.lstrip) {
      std::size_t s = start;
      while (s > 0) {
        std::size_t prev = base::utf8_floor_boundary(text, s - 1);
        std::size_t p = prev;
        if (!uni::is_whitespace(uni::next_scalar(text, p))) break;
        s = prev;
      }
      // In "[A]  [B]" an rstrip on [A] moves start_offset to 5; the lstrip of [B] walks back to 3
      // and is clamped to 5, which keeps the ranges from overlapping.
      start = std::max(s, start_offset);
    }
    if (token.rstrip) {
      while (stop < text.size()) {
        std::size_t p = stop;
        if (!uni::is_whitespace(uni::next_scalar(text, p))) break;
        stop = p;
      }
      // Scanning resumes after the swallowed whitespace, or a token that begins with whitespace
      // could match inside this range.
      pos = stop;
    }
    if (start_offset < start) out.push_back({{start_offset, start}, std::nullopt});
    out.push_back({{start, stop}, token.id});
    start_offset = stop;
  }
  if (start_offset != text.size()) out.push_back({{start_offset, text.size()}, std::nullopt});
  return out;
}

}  // namespace lorvex::tokenizer
