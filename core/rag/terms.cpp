// Term extraction; see terms.h.
//
// The walk runs over the normalised, lower-cased UTF-8 text itself: every term is a contiguous
// byte range of it (a word, a segment of a compound, one or two dense characters), so no
// character array is built. All-ASCII text skips ICU entirely, since NFKC leaves ASCII unchanged
// and lower-casing it is a table lookup.
#include "core/rag/terms.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <limits>

#include "core/base/blake3.h"
#include "core/base/utf8.h"
#include "core/text/char_class.h"

namespace lorvex::rag {
namespace {

bool is_ascii(std::string_view s) {
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, s.data() + i, 8);
    acc |= w;
  }
  for (; i < s.size(); ++i) acc |= static_cast<unsigned char>(s[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

// NFKC followed by full lower-casing (root locale). Invalid UTF-8 is first made valid with
// U+FFFD so that ICU sees well-formed input.
std::string fold_text(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  std::string valid;
  if (!base::is_valid_utf8(text)) {
    valid = base::utf8_lossy(text);
    text = valid;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  std::string normalised;
  if (U_SUCCESS(status)) {
    normalised.reserve(text.size());
    icu::StringByteSink<std::string> sink(&normalised);
    nfkc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                        nullptr, status);
  }
  if (U_FAILURE(status)) normalised.assign(text);  // ICU data missing: keep the text as it is
  std::string lowered;
  lowered.reserve(normalised.size());
  status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> lower_sink(&lowered);
  icu::CaseMap::utf8ToLower(
      "", 0, icu::StringPiece(normalised.data(), static_cast<int32_t>(normalised.size())),
      lower_sink, nullptr, status);
  if (U_FAILURE(status)) return normalised;
  return lowered;
}

inline bool is_word_char(char32_t c) {
  if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
  return !text::is_dense_char(c) && text::is_alphanumeric(c);
}

inline bool is_joiner(char c) { return c == '-' || c == '.' || c == '/' || c == '_'; }

inline char32_t decode(std::string_view s, std::size_t& pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  return text::next_char(s, pos);
}

// End of the run of word characters starting at `pos`.
std::size_t word_run_end(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_word_char(decode(s, next))) break;
    pos = next;
  }
  return pos;
}

template <typename Emit>
void walk_terms(std::string_view s, Emit&& emit) {
  std::size_t pos = 0;
  const std::size_t n = s.size();
  while (pos < n) {
    const std::size_t start = pos;
    std::size_t next = pos;
    char32_t c = decode(s, next);
    if (text::is_dense_char(c)) {
      // Overlapping bigrams of the run, or the single character of a run of one.
      std::size_t prev = start;
      std::size_t cur = next;
      bool paired = false;
      while (cur < n) {
        std::size_t after = cur;
        if (!text::is_dense_char(decode(s, after))) break;
        emit(s.substr(prev, after - prev));
        paired = true;
        prev = cur;
        cur = after;
      }
      if (!paired) emit(s.substr(start, next - start));
      pos = cur;
    } else if (is_word_char(c)) {
      std::size_t seg_end = word_run_end(s, next);
      std::size_t word_end = seg_end;
      bool compound = false;
      while (word_end + 1 < n && is_joiner(s[word_end])) {
        std::size_t after = word_end + 1;
        std::size_t probe = after;
        if (!is_word_char(decode(s, probe))) break;
        word_end = word_run_end(s, probe);
        compound = true;
      }
      emit(s.substr(start, word_end - start));
      if (compound) {
        // The segments, in order: the stretches between the joiners that held the word together.
        std::size_t seg_start = start;
        std::size_t p = seg_end;
        emit(s.substr(seg_start, p - seg_start));
        while (p < word_end) {
          seg_start = p + 1;  // past the joiner
          p = word_run_end(s, seg_start);
          emit(s.substr(seg_start, p - seg_start));
        }
      }
      pos = word_end;
    } else {
      pos = next;
    }
  }
}

}  // namespace

std::uint64_t term_id(std::string_view term) {
  base::Blake3Digest d = base::blake3(term);
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | d[static_cast<std::size_t>(i)];
  return id;
}

std::vector<std::uint64_t> extract_terms(std::string_view text) {
  std::string folded = fold_text(text);
  std::vector<std::uint64_t> ids;
  ids.reserve(folded.size() / 4 + 1);
  walk_terms(folded, [&](std::string_view term) { ids.push_back(term_id(term)); });
  return ids;
}

TermRecord build_term_record(std::string_view text) {
  std::vector<std::uint64_t> ids = extract_terms(text);
  TermRecord record;
  record.total = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(ids.size(), std::numeric_limits<std::uint32_t>::max()));
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i + 1;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    std::size_t count = j - i;
    record.entries.push_back(
        {ids[i], static_cast<std::uint16_t>(std::min<std::size_t>(count, 65535))});
    i = j;
  }
  return record;
}

std::vector<std::uint8_t> encode_term_record(const TermRecord& record) {
  std::vector<std::uint8_t> out;
  out.reserve(8 + 10 * record.entries.size());
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(record.total, 4);
  put(record.entries.size(), 4);
  for (const TermEntry& e : record.entries) {
    put(e.term_id, 8);
    put(e.count, 2);
  }
  return out;
}

}  // namespace lorvex::rag
