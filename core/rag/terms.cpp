// Term extraction; see terms.h.
//
// The walk runs over the normalised, lower-cased UTF-8 text itself: every term is a contiguous
// byte range of it (a word, a segment of a compound, one or two dense characters), so no
// character array is built. Folding (NFKC, then lower case) goes character by character where a
// character's fold is certain on its own, which covers ASCII, CJK and most lower-case letters;
// only texts holding a character whose fold depends on its neighbours go through ICU whole.
#include "core/rag/terms.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "core/base/blake3.h"
#include "core/base/utf8.h"
#include "core/text/char_class.h"

namespace lorvex::rag {
namespace {

// What a character folds to on its own, when that is certain without looking at its neighbours:
// it is a starter (combining class 0) that NFKC keeps in any text (quick check "yes"), and its
// full lower-case form (root locale) is one such character. Zero when only a pass of ICU over the
// whole text can tell. Sigma is left to ICU because its lower case depends on the next letter.
char32_t fold_alone(char32_t c) {
  auto stable = [](UChar32 x) {
    return u_getCombiningClass(x) == 0 &&
           u_getIntPropertyValue(x, UCHAR_NFKC_QUICK_CHECK) == UNORM_YES;
  };
  auto cp = static_cast<UChar32>(c);
  if (c == 0x03A3 || (c >= 0xD800 && c <= 0xDFFF) || !stable(cp)) return 0;
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, cp);
  UChar lower[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(lower, 8, in, in_len, "", &status);
  if (U_FAILURE(status) || n <= 0) return 0;
  UChar32 folded;
  int32_t i = 0;
  U16_NEXT(lower, i, n, folded);
  if (i != n || !stable(folded)) return 0;
  return static_cast<char32_t>(folded);
}

char32_t fold_alone_cached(char32_t c) {
  static const std::unique_ptr<std::array<char32_t, 0x10000>> table = [] {
    auto t = std::make_unique<std::array<char32_t, 0x10000>>();
    for (char32_t x = 0; x < 0x10000; ++x) (*t)[x] = fold_alone(x);
    return t;
  }();
  return c < 0x10000 ? (*table)[c] : fold_alone(c);
}

// NFKC followed by full lower-casing in the root locale, through ICU.
std::string fold_with_icu(std::string_view text) {
  std::string valid;
  if (!base::is_valid_utf8(text)) {
    valid = base::utf8_lossy(text);  // ICU needs well-formed input; bad bytes become U+FFFD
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

// NFKC followed by full lower-casing (root locale); the result is valid UTF-8. Most texts are
// folded character by character (ASCII by table, others by `fold_alone`); the first character
// that needs its context sends the whole text through ICU.
std::string fold_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t run = pos;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    if (run > pos) {
      const std::size_t at = out.size();
      out.append(text.substr(pos, run - pos));
      for (std::size_t i = at; i < out.size(); ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
      }
      pos = run;
      continue;
    }
    std::size_t start = pos;
    auto cp = base::utf8_next(text, pos);
    char32_t folded = cp ? fold_alone_cached(*cp) : 0;
    if (folded == 0) return fold_with_icu(text);
    if (folded == *cp) {
      out.append(text.substr(start, pos - start));
    } else {
      base::append_utf8(out, folded);
    }
  }
  return out;
}

inline bool is_word_char(char32_t c) {
  if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
  return !text::is_dense_char(c) && text::is_alphanumeric(c);
}

inline bool is_joiner(char c) { return c == '-' || c == '.' || c == '/' || c == '_'; }

// Decodes one character of the folded text, which is valid UTF-8 by construction.
inline char32_t decode(std::string_view s, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  unsigned char b = p[0];
  if (b < 0x80) {
    pos += 1;
    return b;
  }
  if (b < 0xE0) {
    pos += 2;
    return (char32_t(b & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b < 0xF0) {
    pos += 3;
    return (char32_t(b & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  pos += 4;
  return (char32_t(b & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
}

// End of the run of word characters starting at `pos`.
std::size_t word_run_end(std::string_view s, std::size_t pos) {
  static constexpr auto kAsciiWord = [] {
    std::array<bool, 128> t{};
    for (int c = 0; c < 128; ++c) {
      t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (pos < s.size()) {
    if (p[pos] < 0x80) {
      if (!kAsciiWord[p[pos]]) break;
      ++pos;
      continue;
    }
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

// Sorts term ids ascending. Ids are uniformly spread hash values, so one counting pass over the
// top byte leaves buckets of a few ids each, which insertion sort finishes; for a chunk of a few
// hundred terms this is several times faster than a comparison sort.
void sort_ids(std::vector<std::uint64_t>& ids) {
  const std::size_t n = ids.size();
  if (n < 64) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  std::array<std::uint32_t, 257> bucket{};
  for (std::uint64_t id : ids) ++bucket[(id >> 56) + 1];
  for (std::size_t b = 1; b < bucket.size(); ++b) bucket[b] += bucket[b - 1];
  std::vector<std::uint64_t> sorted(n);
  std::array<std::uint32_t, 256> next;
  std::copy(bucket.begin(), bucket.end() - 1, next.begin());
  for (std::uint64_t id : ids) sorted[next[id >> 56]++] = id;
  for (std::size_t b = 0; b < 256; ++b) {
    auto first = sorted.begin() + bucket[b];
    auto last = sorted.begin() + bucket[b + 1];
    if (last - first > 16) {
      std::sort(first, last);
      continue;
    }
    for (auto i = first + (first == last ? 0 : 1); i < last; ++i) {
      std::uint64_t v = *i;
      auto j = i;
      for (; j > first && *(j - 1) > v; --j) *j = *(j - 1);
      *j = v;
    }
  }
  ids.swap(sorted);
}

// The first 8 digest bytes, little-endian.
std::uint64_t id_of_digest(const base::Blake3Digest& d) {
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | d[static_cast<std::size_t>(i)];
  return id;
}

}  // namespace

std::uint64_t term_id(std::string_view term) { return id_of_digest(base::blake3(term)); }

std::vector<std::uint64_t> extract_terms(std::string_view text) {
  std::string folded = fold_text(text);
  std::vector<std::uint64_t> ids;
  ids.reserve(folded.size() / 6 + 1);
  // Terms are hashed in batches: short inputs hash several at a time.
  constexpr std::size_t kBatch = 64;
  std::array<std::string_view, kBatch> batch;
  std::array<base::Blake3Digest, kBatch> digests;
  std::size_t pending = 0;
  auto flush = [&] {
    base::blake3_many(std::span(batch.data(), pending), digests);
    for (std::size_t i = 0; i < pending; ++i) ids.push_back(id_of_digest(digests[i]));
    pending = 0;
  };
  walk_terms(folded, [&](std::string_view term) {
    batch[pending++] = term;
    if (pending == kBatch) flush();
  });
  if (pending > 0) flush();
  return ids;
}

TermRecord build_term_record(std::string_view text) {
  std::vector<std::uint64_t> ids = extract_terms(text);
  TermRecord record;
  record.total = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(ids.size(), std::numeric_limits<std::uint32_t>::max()));
  sort_ids(ids);
  record.entries.reserve(ids.size());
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
