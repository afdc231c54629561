// Byte-pair encoding: a word starts as one symbol per scalar (with the continuation prefix and
// end-of-word suffix where configured, unknown scalars fused or spelled as bytes) and the
// lowest-ranked adjacent pair is merged until none applies; among equal ranks the leftmost pair
// goes first, exactly as the reference's priority queue orders them.
#include <fmt/format.h>

#include <algorithm>

#include "infra/tokenizer/models.h"
#include "infra/tokenizer/unicode_props.h"

namespace lorvex::tokenizer {
namespace {

// Turns a word into ids in two stages: encode_word builds the list of starting symbols, then one
// of two merge routines shrinks that list in place, both asking find_merge which pairs may join.
// BpeModel::create fills everything these steps read: the vocabulary, the hash table of merges and
// the table of small characters. After that the model's members are only read, and scratch buffers
// are kept per thread. Both public entry points share encode_word and differ only in whether the
// short-word scan is allowed.
inline std::size_t mix(std::uint64_t key) {
  // The left id fills the upper half of the key while the callers keep only the low bits, so the
  // shifts fold the upper half down. Without them pairs that differ only in the left id would tend
  // to start at the same slot.
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return static_cast<std::size_t>(key);
}

}  // namespace

// Probes slot after slot from the hashed position, wrapping at the end of the table. The mask
// works as a modulo only because the size is a power of two, and the loop ends for an absent pair
// only because create leaves empty slots.
const BpeModel::MergeSlot* BpeModel::find_merge(std::uint32_t left, std::uint32_t right) const {
  const std::uint64_t key = (static_cast<std::uint64_t>(left) << 32) | right;
  const std::size_t mask = merges_.size() - 1;
  for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    const MergeSlot& slot = merges_[i];
    if (slot.key == key) return &slot;
    if (slot.key == kEmptyKey) return nullptr;
  }
}

// Follows the same probe path as find_merge, so a stored pair is found again. It never grows the
// table: create must size it before the first call.
void BpeModel::put_merge(std::uint64_t key, std::uint32_t rank, std::uint32_t merged) {
  const std::size_t mask = merges_.size() - 1;
  for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    MergeSlot& slot = merges_[i];
    if (slot.key == key || slot.key == kEmptyKey) {
      slot = {key, rank, merged};  // a later duplicate wins
      return;
    }
  }
}

std::expected<std::unique_ptr<BpeModel>, std::string> BpeModel::create(
    Vocab vocab, const std::vector<std::pair<std::string, std::string>>& merges, Options options) {
  std::unique_ptr<BpeModel> m(new BpeModel());
  m->vocab_ = std::move(vocab);
  m->options_ = std::move(options);
  // Ids may have gaps, so the size comes from the largest id and not from the number of entries.
  for (const auto& [k, v] : m->vocab_) m->size_ = std::max<std::size_t>(m->size_, v + 1);
  const std::size_t prefix_len =
      m->options_.continuing_prefix ? m->options_.continuing_prefix->size() : 0;
  // Doubling from 16 keeps the size a power of two and at least twice the merge count plus two: 7
  // merges need 16 slots and stay at 16, 8 need 18 and get 32.
  std::size_t slots = 16;
  while (slots < merges.size() * 2 + 2) slots *= 2;
  m->merges_.assign(slots, MergeSlot{});
  // The position in the list is the rank, so an earlier merge has priority over a later one.
  for (std::uint32_t rank = 0; rank < merges.size(); ++rank) {
    const auto& [a, b] = merges[rank];
    auto ia = m->vocab_.find(a);
    auto ib = m->vocab_.find(b);
    if (ia == m->vocab_.end() || ib == m->vocab_.end()) {
      return std::unexpected("merge token is not in the vocabulary: " + a + " " + b);
    }
    // The right-hand piece loses its continuation prefix when it is glued on: with the prefix
    // "##", "un" and "##able" give "unable". The min keeps substr within a piece shorter than the
    // prefix.
    std::string merged = a + b.substr(std::min(prefix_len, b.size()));
    auto im = m->vocab_.find(merged);
    if (im == m->vocab_.end()) {
      return std::unexpected("merged token is not in the vocabulary: " + merged);
    }
    std::uint64_t key = (static_cast<std::uint64_t>(ia->second) << 32) | ib->second;
    m->put_merge(key, rank, im->second);
  }
  // Without a prefix or suffix a word's first symbols are its characters themselves; those below
  // U+0800 (every byte-level character among them) are looked up in a table.
  const auto adds_nothing = [](const std::optional<std::string>& text) {
    return !text || text->empty();
  };
  if (adds_nothing(m->options_.continuing_prefix) && adds_nothing(m->options_.end_suffix)) {
    // Looks for two entries with the same id. A shared id rules out the scan, because the queue
    // recognises outdated pairs by comparing merged ids.
    std::vector<bool> taken(m->size_, false);
    bool unique_ids = true;
    for (const auto& [k, v] : m->vocab_) {
      if (taken[v]) unique_ids = false;
      taken[v] = true;
    }
    m->scan_short_words_ = unique_ids;
    m->small_scalar_ids_.assign(kSmallScalars, -1);
    std::string text;
    for (char32_t cp = 0; cp < kSmallScalars; ++cp) {
      text.clear();
      if (cp < 0x80) {
        text.push_back(static_cast<char>(cp));
      } else {
        // Spells the scalar as two-byte UTF-8: U+00E9 becomes 0xC3 0xA9.
        text.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
      if (auto it = m->vocab_.find(text); it != m->vocab_.end()) {
        m->small_scalar_ids_[cp] = it->second;
      }
    }
  }
  return m;
}

std::expected<void, std::string> BpeModel::tokenize(std::string_view word,
                                                    std::vector<std::uint32_t>& ids) const {
  return encode_word(word, ids, true);
}

std::expected<void, std::string> BpeModel::tokenize_by_queue(
    std::string_view word, std::vector<std::uint32_t>& ids) const {
  return encode_word(word, ids, false);
}

// Appends to the caller's ids only once the whole word has succeeded, so an error leaves them as
// they were.
std::expected<void, std::string> BpeModel::encode_word(std::string_view word,
                                                       std::vector<std::uint32_t>& ids,
                                                       bool allow_scan) const {
  if (word.empty()) return {};
  // Despite its name, the option does not switch merging off: it only lets a word that is itself a
  // vocabulary entry skip it. Other words go on to the merges below.
  if (options_.ignore_merges) {
    if (auto it = vocab_.find(word); it != vocab_.end()) {
      ids.push_back(it->second);
      return {};
    }
  }
  // The word's first symbols; `stand_ins` is set when one of them is the unknown token or a
  // byte token, whose text is not the text it covers.
  static thread_local std::vector<std::uint32_t> start;
  start.clear();
  bool stand_ins = false;
  std::optional<std::uint32_t> unk_id;
  // A configured unknown token that the vocabulary lacks is not an error yet; it becomes one only
  // when a word needs it.
  if (options_.unk) {
    if (auto it = vocab_.find(*options_.unk); it != vocab_.end()) unk_id = it->second;
  }
  // An unknown scalar is held back here instead of being pushed at once, so that a run of them can
  // be fused into one token.
  bool pending_unk = false;
  std::string candidate;
  std::size_t pos = 0;
  while (pos < word.size()) {
    const std::size_t len = uni::scalar_length(static_cast<unsigned char>(word[pos]));
    const auto lead = static_cast<unsigned char>(word[pos]);
    std::optional<std::uint32_t> id;
    bool spelled = false;
    // The table stands in for the vocabulary lookup only for complete one-byte and two-byte
    // scalars. Longer ones, and two-byte ones with a bad second byte, take the general path.
    if (!small_scalar_ids_.empty() && pos + len <= word.size() &&
        (len == 1 || (len == 2 && (static_cast<unsigned char>(word[pos + 1]) & 0xC0) == 0x80))) {
      // The bytes 0xC3 0xA9 give (0x03 << 6) | 0x29 = 0xE9. A two-byte index is at most 0x7FF,
      // which is the table's last entry.
      const std::size_t cp = len == 1 ? lead
                                      : (static_cast<std::size_t>(lead & 0x1F) << 6) |
                                            (static_cast<unsigned char>(word[pos + 1]) & 0x3F);
      if (small_scalar_ids_[cp] >= 0) id = static_cast<std::uint32_t>(small_scalar_ids_[cp]);
    } else {
      const bool is_first = pos == 0;
      // A one-scalar word is both first and last: it gets the suffix but no prefix.
      const bool is_last = pos + len >= word.size();
      candidate.clear();
      if (!is_first && options_.continuing_prefix) candidate.append(*options_.continuing_prefix);
      candidate.append(word.substr(pos, len));
      if (is_last && options_.end_suffix) candidate.append(*options_.end_suffix);
      spelled = true;
      if (auto it = vocab_.find(std::string_view(candidate)); it != vocab_.end()) id = it->second;
    }
    if (id) {
      pos += len;
      // The held-back unknown token stands for text before this scalar, so it must go in first.
      if (pending_unk) {
        start.push_back(*unk_id);
        stand_ins = true;
        pending_unk = false;
      }
      start.push_back(*id);
      continue;
    }
    if (!spelled) {
      // Not in the table: spell the candidate out for the fallbacks below.
      candidate.clear();
      if (pos != 0 && options_.continuing_prefix) candidate.append(*options_.continuing_prefix);
      candidate.append(word.substr(pos, len));
      if (pos + len >= word.size() && options_.end_suffix) candidate.append(*options_.end_suffix);
    }
    pos += len;
    if (options_.byte_fallback) {
      std::vector<std::uint32_t> bytes;
      // The candidate is spelled byte by byte, including any prefix or suffix: "é" becomes <0xC3>
      // and <0xA9>. It is all or nothing: one missing byte token leaves the sizes unequal, and the
      // unknown token is tried instead.
      for (char c : candidate) {
        auto b = vocab_.find(fmt::format("<0x{:02X}>", static_cast<unsigned char>(c)));
        if (b == vocab_.end()) break;
        bytes.push_back(b->second);
      }
      if (bytes.size() == candidate.size()) {
        start.insert(start.end(), bytes.begin(), bytes.end());
        stand_ins = stand_ins || !bytes.empty();
        continue;
      }
    }
    if (options_.unk) {
      // pending_unk is set only after this check, so wherever it is true unk_id holds a value.
      if (!unk_id) return std::unexpected("the unknown token is not in the vocabulary");
      // Without fusing, each further unknown scalar pushes the token of the one before it. Three
      // in a row push two here and the third at the next flush; with fusing only that one flush
      // remains.
      if (pending_unk && !options_.fuse_unk) {
        start.push_back(*unk_id);
        stand_ins = true;
      }
      pending_unk = true;
    }
  }
  if (pending_unk) {
    start.push_back(*unk_id);
    stand_ins = true;
  }
  // Reached with no symbols when the model names no unknown token and nothing in the word was
  // found. The word then yields no ids, and merge_by_queue, which needs at least one symbol, is
  // not called.
  if (start.empty()) return {};
  if (allow_scan && scan_short_words_ && !stand_ins && start.size() <= kScanSymbols) {
    merge_by_scan(start);
  } else {
    merge_by_queue(start);
  }
  ids.insert(ids.end(), start.begin(), start.end());
  return {};
}

// Needs at most kScanSymbols symbols, the size of the two arrays on the stack. For a, b, c where
// (b, c) has the lowest rank, the first round leaves a, bc and looks up only the pair (a, bc)
// again.
void BpeModel::merge_by_scan(std::vector<std::uint32_t>& symbols) const {
  // rank[i] and merged[i] belong to the pair (symbols[i], symbols[i + 1]); kNoRank marks a pair
  // without a merge.
  constexpr std::uint32_t kNoRank = ~std::uint32_t{0};
  std::uint32_t rank[kScanSymbols];
  std::uint32_t merged[kScanSymbols];
  std::uint32_t* sym = symbols.data();
  std::size_t n = symbols.size();
  auto pair_at = [&](std::size_t i) {
    if (const MergeSlot* m = find_merge(sym[i], sym[i + 1])) {
      rank[i] = m->rank;
      merged[i] = m->merged;
    } else {
      rank[i] = kNoRank;
    }
  };
  for (std::size_t i = 0; i + 1 < n; ++i) pair_at(i);
  while (n > 1) {
    std::size_t best = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
      if (rank[i] < rank[best]) best = i;  // strict: the leftmost of equal ranks
    }
    // The lowest rank is the "no merge" mark, so no remaining pair can be merged.
    if (rank[best] == kNoRank) break;
    sym[best] = merged[best];
    // The right symbol and its pair with the next one go; the pairs on both sides are new.
    for (std::size_t i = best + 1; i + 1 < n; ++i) sym[i] = sym[i + 1];
    // Entry best + 1 described the pair of the vanished right symbol, so it is overwritten and the
    // later entries move down one place with their symbols.
    for (std::size_t i = best + 1; i + 2 < n; ++i) {
      rank[i] = rank[i + 1];
      merged[i] = merged[i + 1];
    }
    --n;
    // Both lookups need the shortened n and the shifted symbols, so they come last. The bounds
    // skip a neighbour that does not exist.
    if (best + 1 < n) pair_at(best);
    if (best > 0) pair_at(best - 1);
  }
  symbols.resize(n);
}

// Keeps the symbols in a linked list inside a vector: a merge changes the left symbol, marks the
// right one dead and relinks around it. Positions therefore stay valid for queued entries and
// still reflect the order in the word.
void BpeModel::merge_by_queue(std::vector<std::uint32_t>& ids) const {
  struct Symbol {
    std::uint32_t id;
    std::int64_t prev;
    std::int64_t next;
    bool alive;
  };
  static thread_local std::vector<Symbol> symbols;
  symbols.clear();
  for (std::uint32_t id : ids) {
    auto idx = static_cast<std::int64_t>(symbols.size());
    symbols.push_back({id, idx - 1, idx + 1, true});
  }
  symbols.back().next = -1;

  struct Merge {
    std::size_t pos;
    std::uint32_t rank;
    std::uint32_t new_id;
  };
  // The standard heap functions keep the greatest element in front, so the comparison is reversed
  // to bring up the lowest rank, then the lowest position.
  auto worse = [](const Merge& a, const Merge& b) {
    return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
  };
  static thread_local std::vector<Merge> heap;
  heap.clear();
  auto lookup = [&](std::uint32_t l, std::uint32_t r) { return find_merge(l, r); };
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
    if (const MergeSlot* it = lookup(symbols[i].id, symbols[i + 1].id)) {
      heap.push_back({i, it->rank, it->merged});
    }
  }
  std::make_heap(heap.begin(), heap.end(), worse);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), worse);
    Merge top = heap.back();
    heap.pop_back();
    Symbol& cur = symbols[top.pos];
    // Queued entries are not removed when their symbols change, so outdated ones are dropped as
    // they come up. Here the left symbol was absorbed by a neighbour or has become the last one.
    if (!cur.alive || cur.next < 0) continue;
    Symbol& right = symbols[static_cast<std::size_t>(cur.next)];
    auto it = lookup(cur.id, right.id);
    // The symbol is alive but its pair may be a different one now. If b and c merged first, the
    // queued entry for (a, b) finds (a, bc), which has no merge or normally another result, and is
    // skipped.
    if (it == nullptr || it->merged != top.new_id) continue;
    cur.id = top.new_id;
    right.alive = false;
    cur.next = right.next;
    if (cur.next >= 0)
      symbols[static_cast<std::size_t>(cur.next)].prev = static_cast<std::int64_t>(top.pos);
    // The merged symbol forms new pairs with both neighbours, and these must be queued or later
    // merges would be missed.
    if (cur.prev >= 0) {
      const Symbol& prev = symbols[static_cast<std::size_t>(cur.prev)];
      if (const MergeSlot* p = lookup(prev.id, cur.id)) {
        heap.push_back({static_cast<std::size_t>(cur.prev), p->rank, p->merged});
        std::push_heap(heap.begin(), heap.end(), worse);
      }
    }
    if (cur.next >= 0) {
      const Symbol& next = symbols[static_cast<std::size_t>(cur.next)];
      if (const MergeSlot* p = lookup(cur.id, next.id)) {
        heap.push_back({top.pos, p->rank, p->merged});
        std::push_heap(heap.begin(), heap.end(), worse);
      }
    }
  }
  ids.clear();
  for (const auto& s : symbols) {
    if (s.alive) ids.push_back(s.id);
  }
}

// Looks the text up exactly as given, without adding a prefix or suffix.
std::optional<std::uint32_t> BpeModel::token_to_id(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lorvex::tokenizer
