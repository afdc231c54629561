// Double-array lookup and grapheme-wise application of a precompiled charsmap.
#include "infra/tokenizer/precompiled_charsmap.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <cstring>
#include <memory>

#include "infra/tokenizer/unicode_props.h"

namespace lorvex::tokenizer {
namespace {

// darts-clone unit accessors.
inline bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1U) != 0; }
// Drops bit 31, which marks a value unit, and leaves the 31-bit offset into the replacement blob.
inline std::uint32_t value_of(std::uint32_t unit) { return unit & ((1U << 31) - 1); }
// Keeps bit 31 beside the label byte, so a value unit can never compare equal to a text byte.
inline std::uint32_t label_of(std::uint32_t unit) { return unit & ((1U << 31) | 0xFFU); }
// Bit 9 selects a coarse offset: (1 << 9) >> 6 is 8, so a stored 3 means 3 without the flag and 3
// << 8 = 768 with it.
inline std::uint32_t offset_of(std::uint32_t unit) {
  return (unit >> 10) << ((unit & (1U << 9)) >> 6);
}

// One ICU character break iterator per thread, reused across calls (opening one is costly).
struct BreakIteratorCache {
  UBreakIterator* it = nullptr;
  ~BreakIteratorCache() {
    if (it != nullptr) ubrk_close(it);
  }
};

// Grapheme_Cluster_Break classes that never glue to the next scalar (Other, Control, LF).
bool joins_nothing(char32_t c) {
  auto gcb = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
  return gcb == U_GCB_OTHER || gcb == U_GCB_CONTROL || gcb == U_GCB_LF;
}

// Scalars that glue to the one before them (Extend, ZWJ, SpacingMark).
bool is_joined(char32_t c) {
  // No scalar below U+0300 is in these three classes, so Latin text skips the property lookup.
  if (c < 0x300) return false;
  auto gcb = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
  return gcb == U_GCB_EXTEND || gcb == U_GCB_ZWJ || gcb == U_GCB_SPACING_MARK;
}

}  // namespace

// Layout: a four-byte little-endian trie size, the trie units, then the replacement blob. Bytes 00
// 04 00 00 give 1024, which is 256 units.
std::optional<PrecompiledCharsmap> PrecompiledCharsmap::parse(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  std::uint32_t trie_size = 0;
  for (int i = 3; i >= 0; --i) {
    trie_size = (trie_size << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  }
  // The size check above keeps the subtraction from wrapping. An empty trie is refused because
  // transform reads units_[0] unconditionally.
  if (trie_size % 4 != 0 || trie_size > bytes.size() - 4 || trie_size == 0) return std::nullopt;
  PrecompiledCharsmap map;
  map.units_.resize(trie_size / 4);
  std::memcpy(map.units_.data(), bytes.data() + 4, trie_size);  // little-endian host
  map.normalized_.assign(bytes.substr(4 + trie_size));
  for (std::size_t c = 0; c < 128; ++c) {
    char ch = static_cast<char>(c);
    auto r = map.transform(std::string_view(&ch, 1));
    // An offset stays valid when the map is moved or copied, where a pointer into normalized_
    // could dangle.
    map.ascii_[c] = r ? static_cast<std::int32_t>(r->data() - map.normalized_.data()) : -1;
  }
  return map;
}

// XOR with a unit's offset gives the base of its children, and XOR with the next byte selects one
// child. A node's value sits at the base itself.
std::optional<std::string_view> PrecompiledCharsmap::transform(std::string_view chunk) const {
  const std::size_t n_units = units_.size();
  std::size_t node = 0;
  std::uint32_t unit = units_[0];
  node ^= offset_of(unit);
  for (char ch : chunk) {
    auto label = static_cast<unsigned char>(ch);
    node ^= label;
    // Offsets come from the blob, so the index is checked before each read.
    if (node >= n_units) return std::nullopt;
    unit = units_[node];
    if (label_of(unit) != label) return std::nullopt;
    node ^= offset_of(unit);
    if (node >= n_units) return std::nullopt;
    // Returning at the first leaf is what makes the shortest prefix win; longer keys behind it are
    // never reached.
    if (has_leaf(unit)) {
      std::size_t index = value_of(units_[node]);
      if (index >= normalized_.size()) return std::nullopt;
      std::size_t end = normalized_.find('\0', index);
      if (end == std::string::npos) end = normalized_.size();
      return std::string_view(normalized_).substr(index, end - index);
    }
  }
  // The chunk was empty or ended inside a key.
  return std::nullopt;
}

std::string PrecompiledCharsmap::normalize(std::string_view text) const {
  std::string out;
  out.reserve(text.size() + 8);
  const std::size_t n = text.size();

  auto per_scalar = [&](std::string_view grapheme) {
    std::size_t p = 0;
    while (p < grapheme.size()) {
      std::size_t len = uni::scalar_length(static_cast<unsigned char>(grapheme[p]));
      std::string_view part = grapheme.substr(p, len);
      if (auto r = transform(part)) {
        out.append(*r);
      } else {
        out.append(part);
      }
      p += len;
    }
  };
  auto apply_grapheme = [&](std::string_view grapheme) {
    // A hit replaces the whole grapheme even if only a prefix of it matched; the remaining bytes
    // are dropped. "e" plus U+0301 is 3 bytes and is tried whole, a flag of two 4-byte scalars is
    // not.
    if (grapheme.size() < 6) {
      if (auto r = transform(grapheme)) {
        out.append(*r);
        return;
      }
    }
    per_scalar(grapheme);
  };

  // The iterator holds a position and a text, so threads cannot share one. It is pointed at the
  // current text in each call before its first use, because iterator_ready starts false.
  static thread_local BreakIteratorCache cache;
  UText* utext = nullptr;
  bool iterator_ready = false;
  std::size_t pos = 0;
  while (pos < n) {
    auto c = static_cast<unsigned char>(text[pos]);
    // ASCII followed by ASCII (other than CR LF) is a grapheme of its own.
    if (c < 0x80 && (pos + 1 >= n || (static_cast<unsigned char>(text[pos + 1]) < 0x80 &&
                                      !(c == '\r' && text[pos + 1] == '\n')))) {
      std::int32_t r = ascii_[c];
      if (r >= 0) {
        // Stops at the same NUL as transform does; the string's own terminator ends a last entry
        // that lacks one. An empty entry deletes the character.
        out.append(normalized_.c_str() + r);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++pos;
      continue;
    }
    // A scalar that neither joins what follows nor is joined by it is a grapheme of its own;
    // only the rest needs the break iterator.
    {
      // pos is at a grapheme boundary here, so only the link to the following scalar has to be
      // examined.
      std::size_t next = pos;
      char32_t cur = uni::next_scalar(text, next);
      bool alone = next >= n;
      if (!alone && joins_nothing(cur)) {
        std::size_t after = next;
        alone = !is_joined(uni::next_scalar(text, after));
      }
      if (alone && joins_nothing(cur)) {
        apply_grapheme(text.substr(pos, next - pos));
        pos = next;
        continue;
      }
    }
    if (!iterator_ready) {
      UErrorCode status = U_ZERO_ERROR;
      // Wraps the text without copying it. Native indices of a UTF-8 UText are byte offsets, so
      // the boundaries found below can be used on text directly.
      utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(n), &status);
      if (cache.it == nullptr && U_SUCCESS(status)) {
        cache.it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
      }
      if (U_SUCCESS(status)) ubrk_setUText(cache.it, utext, &status);
      if (U_FAILURE(status)) {
        // Without a break iterator every scalar is its own grapheme.
        if (utext != nullptr) utext_close(utext);
        per_scalar(text.substr(pos));
        return out;
      }
      iterator_ready = true;
    }
    std::int32_t next = ubrk_following(cache.it, static_cast<std::int32_t>(pos));
    std::size_t end = next == UBRK_DONE ? n : static_cast<std::size_t>(next);
    // Forces at least one scalar of progress, otherwise the loop could stall.
    if (end <= pos) end = pos + uni::scalar_length(c);
    apply_grapheme(text.substr(pos, end - pos));
    pos = end;
  }
  if (utext != nullptr) utext_close(utext);
  return out;
}

}  // namespace lorvex::tokenizer
