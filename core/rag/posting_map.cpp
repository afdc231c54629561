// The posting table and its lists: see posting_map.h.
#include "core/rag/posting_map.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lorvex::rag {

PostingList::PostingList(std::initializer_list<Bm25Posting> postings) {
  for (const Bm25Posting& p : postings) push_back(p);
}

// A list of at most one posting stays inside the object with no allocation. A longer copy gets a
// block of exactly size_ postings, so its capacity need not be a power of two: copying three
// postings gives capacity 3, and the next grow() makes it 6.
PostingList::PostingList(const PostingList& other) {
  if (other.size_ <= 1) {
    if (other.size_ == 1) storage_.one = other[0];
    size_ = other.size_;
    return;
  }
  auto* heap = static_cast<Bm25Posting*>(std::malloc(sizeof(Bm25Posting) * other.size_));
  if (heap == nullptr) throw std::bad_alloc();
  std::memcpy(heap, other.data(), sizeof(Bm25Posting) * other.size_);
  storage_.heap = heap;
  size_ = other.size_;
  capacity_ = other.size_;
}

PostingList& PostingList::operator=(const PostingList& other) {
  if (this != &other) {
    // Copying first means that a failed allocation throws before this list has changed.
    PostingList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PostingList::PostingList(PostingList&& other) noexcept
    : storage_(other.storage_), size_(other.size_), capacity_(other.capacity_) {
  // The block now belongs to this list. Capacity 1 marks the source as holding no heap block, so
  // it cannot free the block a second time.
  other.storage_.heap = nullptr;
  other.size_ = 0;
  other.capacity_ = 1;
}

PostingList& PostingList::operator=(PostingList&& other) noexcept {
  if (this != &other) {
    release();
    storage_ = other.storage_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.storage_.heap = nullptr;
    other.size_ = 0;
    other.capacity_ = 1;
  }
  return *this;
}

void PostingList::grow() {
  // Two, then doubling: a list that grows to n postings is copied fewer than 2n times.
  const std::uint32_t capacity = capacity_ * 2;
  auto* heap = static_cast<Bm25Posting*>(std::malloc(sizeof(Bm25Posting) * capacity));
  if (heap == nullptr) throw std::bad_alloc();
  // Copy before release(): data() still refers to the old storage, and storing the new pointer
  // first would overwrite a posting held inside the object.
  std::memcpy(heap, data(), sizeof(Bm25Posting) * size_);
  release();
  storage_.heap = heap;
  capacity_ = capacity;
}

// Leaves size_ alone. grow() relies on that, while move assignment sets its own size afterwards.
void PostingList::release() {
  if (!inside()) std::free(storage_.heap);
  storage_.heap = nullptr;
  capacity_ = 1;
}

bool operator==(const PostingList& a, const PostingList& b) {
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const Bm25Posting& x, const Bm25Posting& y) { return x.slot == y.slot && x.tf == y.tf; });
}

// Returns the term's index, or control_.size() when it is absent. The early return also covers a
// table with no entries, where the mask would underflow. Erased entries are stepped over, because
// the term may have been placed beyond one; only an empty entry ends the search.
std::size_t PostingTable::locate(std::uint64_t term) const {
  if (full_ == 0) return control_.size();
  const std::size_t mask = control_.size() - 1;
  for (std::size_t i = home(term);; i = (i + 1) & mask) {
    const std::uint8_t c = control_[i];
    if (c == kEmpty) return control_.size();
    if (c == kFull && entries_[i].first == term) return i;
  }
}

std::pair<PostingTable::iterator, bool> PostingTable::try_emplace(std::uint64_t term) {
  // With 16 entries the twelfth still fits (48 > 48 is false). A thirteenth calls reserve(26) if
  // nothing was erased, giving 64 entries; with only 2 live terms it calls reserve(6), which
  // rebuilds at 16 and drops the erased ones. Either rebuild invalidates iterators.
  if (std::size_t at = locate(term); at != control_.size()) return {iterator(this, at), false};
  // At most three quarters of the entries in use, so every probe run ends at an empty entry.
  if (4 * (used_ + 1) > 3 * control_.size()) reserve(2 * (full_ + 1));
  const std::size_t mask = control_.size() - 1;
  std::size_t i = home(term);
  while (control_[i] == kFull) i = (i + 1) & mask;
  // used_ counts full and erased entries together, so reusing an erased one leaves it unchanged.
  if (control_[i] == kEmpty) ++used_;
  control_[i] = kFull;
  entries_[i].first = term;
  entries_[i].second = PostingList();
  ++full_;
  return {iterator(this, i), true};
}

// `at` must refer to a present term. The entry becomes erased, not empty, since an empty one would
// cut off terms placed after it in the same probe run. Nothing moves, so erasing while iterating
// works.
PostingTable::iterator PostingTable::erase(iterator at) {
  const std::size_t i = at.at_;
  control_[i] = kErased;
  entries_[i].second = PostingList();
  --full_;
  return iterator(this, i + 1);
}

void PostingTable::reserve(std::size_t terms) {
  // A request below the live count is raised to it, so reserve(0) is valid. For example, 11 terms
  // fit in 16 entries, but 12 need 32.
  terms = std::max(terms, full_);
  std::size_t capacity = 16;
  while (3 * capacity < 4 * (terms + 1)) capacity *= 2;
  // Large enough already and nothing erased to drop: nothing to do (a table never shrinks here
  // unless erased entries are dropped).
  if (capacity <= control_.size() && used_ == full_) return;
  rebuild(capacity);
}

// Capacity must be a power of two with room for every live term. Both arrays are allocated before
// any list moves, so a failed allocation leaves the table intact.
void PostingTable::rebuild(std::size_t capacity) {
  std::vector<Entry> entries(capacity);
  std::vector<std::uint8_t> control(capacity, kEmpty);
  const unsigned shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  const std::size_t mask = capacity - 1;
  for (std::size_t j = 0; j < control_.size(); ++j) {
    if (control_[j] != kFull) continue;
    // Must give the same start as home() will once shift_ is updated, or lookups would miss the
    // term. At capacity 16 the shift is 60, leaving the top four bits as an index from 0 to 15.
    std::size_t i = static_cast<std::size_t>((entries_[j].first * 0x9E3779B97F4A7C15ULL) >> shift);
    while (control[i] != kEmpty) i = (i + 1) & mask;
    control[i] = kFull;
    entries[i].first = entries_[j].first;
    entries[i].second = std::move(entries_[j].second);
  }
  entries_ = std::move(entries);
  control_ = std::move(control);
  shift_ = shift;
  used_ = full_;
}

void PostingTable::clear() {
  entries_.clear();
  control_.clear();
  full_ = 0;
  used_ = 0;
  shift_ = 64;
}

bool operator==(const PostingTable& a, const PostingTable& b) {
  if (a.size() != b.size()) return false;
  for (const auto& entry : a) {
    // Terms are unique, so equal sizes plus a match for each entry of a prove equality, whatever
    // the capacities or insertion order.
    auto it = b.find(entry.first);
    if (it == b.end() || !(it->second == entry.second)) return false;
  }
  return true;
}

std::size_t PostingMap::size() const {
  std::size_t n = 0;
  for (const PostingTable& t : shards_) n += t.size();
  return n;
}

PostingMap::iterator PostingMap::find(std::uint64_t term) {
  const std::size_t s = shard_of(term);
  auto inner = shards_[s].find(term);
  if (inner == shards_[s].end()) return end();
  return iterator(this, s, inner);
}

PostingMap::const_iterator PostingMap::find(std::uint64_t term) const {
  const std::size_t s = shard_of(term);
  auto inner = shards_[s].find(term);
  if (inner == shards_[s].end()) return end();
  return const_iterator(this, s, inner);
}

std::pair<PostingMap::iterator, bool> PostingMap::try_emplace(std::uint64_t term) {
  const std::size_t s = shard_of(term);
  // Any rebuild is confined to this term's shard.
  auto [inner, added] = shards_[s].try_emplace(term);
  return {iterator(this, s, inner), added};
}

PostingMap::iterator PostingMap::erase(iterator at) {
  const std::size_t s = at.shard_;
  return iterator(this, s, shards_[s].erase(at.inner_));
}

// Shards holding erased entries are rebuilt and may shrink: 5 live terms in 64 entries go to 16.
// Iterators into those shards become invalid.
void PostingMap::compact() {
  for (PostingTable& t : shards_) t.reserve(0);
}

void PostingMap::clear() {
  for (PostingTable& t : shards_) t.clear();
}

}  // namespace lorvex::rag
