// The term postings of the keyword index: for each term id, the (slot, count) pairs of the
// chunks holding it, in order of addition.
//
// A large index has hundreds of thousands of terms, most of them (numbers, names) in a single
// chunk, so the layout avoids an allocation per term: the lists live in one open-addressing table
// (linear probing, a control byte per entry: empty, full or erased), and a list keeps its first
// posting inside the table entry, reaching the heap only from its second. Building, looking up
// and freeing an index then cost a fraction of a node-based map's.
//
// Invariants: a full entry holds its term id and a list that may be empty (as after
// `operator[]`); erased entries count toward the load until the next growth or `rehash`, which
// drops them; iteration visits every full entry once, in no particular order. Distinct entries
// may be changed from different threads at once while nothing is inserted or erased. The map is
// sharded by term id so that shards can be filled side by side.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace lorvex::rag {

struct Bm25Posting {
  std::uint32_t slot = 0;
  std::uint16_t tf = 0;  // the term's count in the chunk, saturating at 65,535
};

// A list of postings with room for one inside (no allocation until the second).
class PostingList {
 public:
  PostingList() = default;
  PostingList(std::initializer_list<Bm25Posting> postings);
  PostingList(const PostingList& other);
  PostingList& operator=(const PostingList& other);
  PostingList(PostingList&& other) noexcept;
  PostingList& operator=(PostingList&& other) noexcept;
  ~PostingList() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Bm25Posting* data() const { return inside() ? &storage_.one : storage_.heap; }
  Bm25Posting* data() { return inside() ? &storage_.one : storage_.heap; }
  const Bm25Posting* begin() const { return data(); }
  const Bm25Posting* end() const { return data() + size_; }
  Bm25Posting* begin() { return data(); }
  Bm25Posting* end() { return data() + size_; }
  const Bm25Posting& operator[](std::size_t i) const { return data()[i]; }
  Bm25Posting& operator[](std::size_t i) { return data()[i]; }
  const Bm25Posting& front() const { return data()[0]; }
  const Bm25Posting& back() const { return data()[size_ - 1]; }

  void push_back(Bm25Posting posting) {
    if (size_ == capacity_) grow();
    data()[size_++] = posting;
  }

  // Removes the postings `drop` accepts, keeping the order of the others; returns how many went.
  template <typename Pred>
  std::size_t erase_if(Pred drop) {
    Bm25Posting* p = data();
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < size_; ++i) {
      if (!drop(p[i])) p[kept++] = p[i];
    }
    const std::size_t removed = size_ - kept;
    size_ = kept;
    return removed;
  }

  friend bool operator==(const PostingList& a, const PostingList& b);

 private:
  union Storage {
    Bm25Posting one;
    Bm25Posting* heap;
    Storage() : heap(nullptr) {}
  };
  bool inside() const { return capacity_ == 1; }
  void grow();
  void release();

  Storage storage_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 1;  // 1: the posting is inside
};

class PostingTable {
 public:
  struct Entry {
    std::uint64_t first = 0;  // the term id; never changed through an iterator
    PostingList second;
  };

  template <bool Const>
  class Iterator {
   public:
    using Map = std::conditional_t<Const, const PostingTable, PostingTable>;
    using Value = std::conditional_t<Const, const Entry, Entry>;
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iterator() = default;
    Iterator(Map* map, std::size_t at) : map_(map), at_(at) { skip(); }
    template <bool C = Const, typename = std::enable_if_t<C>>
    Iterator(const Iterator<false>& other)  // NOLINT(google-explicit-constructor): as std's
        : map_(other.map_), at_(other.at_) {}

    reference operator*() const { return map_->entries_[at_]; }
    pointer operator->() const { return &map_->entries_[at_]; }
    Iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

   private:
    friend class PostingTable;
    friend class Iterator<!Const>;
    void skip() {
      while (at_ < map_->control_.size() && map_->control_[at_] != kFull) ++at_;
    }
    Map* map_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  PostingTable() = default;

  std::size_t size() const { return full_; }
  bool empty() const { return full_ == 0; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, control_.size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, control_.size()); }

  iterator find(std::uint64_t term) { return iterator(this, locate(term)); }
  const_iterator find(std::uint64_t term) const { return const_iterator(this, locate(term)); }
  bool contains(std::uint64_t term) const { return locate(term) != control_.size(); }

  // The term's entry, added with an empty list when missing; true when it was added.
  std::pair<iterator, bool> try_emplace(std::uint64_t term);
  PostingList& operator[](std::uint64_t term) { return try_emplace(term).first->second; }

  // Erases the entry and returns the next one in iteration order.
  iterator erase(iterator at);

  // Room for `terms` entries without growing; also drops erased entries.
  void reserve(std::size_t terms);
  void clear();

  friend bool operator==(const PostingTable& a, const PostingTable& b);

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kFull = 1;
  static constexpr std::uint8_t kErased = 2;

  std::size_t home(std::uint64_t term) const {
    // Fibonacci hashing spreads ids whose low bits are alike.
    return static_cast<std::size_t>((term * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  // The index of the term's full entry, or control_.size() when it has none.
  std::size_t locate(std::uint64_t term) const;
  void rebuild(std::size_t capacity);

  std::vector<Entry> entries_;
  std::vector<std::uint8_t> control_;
  std::size_t full_ = 0;
  std::size_t used_ = 0;  // full and erased entries
  unsigned shift_ = 64;
};

// The postings of all terms in shards by term id, each shard a table of its own: lists of
// different shards may be filled from different threads at once, insertions included, as long
// as each shard is used by one thread.
class PostingMap {
 public:
  static constexpr std::size_t kShards = 64;
  static std::size_t shard_of(std::uint64_t term) { return (term >> 32) % kShards; }
  using Entry = PostingTable::Entry;

  template <bool Const>
  class Iterator {
   public:
    using Map = std::conditional_t<Const, const PostingMap, PostingMap>;
    using Inner = std::conditional_t<Const, PostingTable::const_iterator, PostingTable::iterator>;
    using Value = std::conditional_t<Const, const Entry, Entry>;
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iterator() = default;
    Iterator(Map* map, std::size_t shard, Inner inner) : map_(map), shard_(shard), inner_(inner) {
      settle();
    }
    template <bool C = Const, typename = std::enable_if_t<C>>
    Iterator(const Iterator<false>& other)  // NOLINT(google-explicit-constructor): as std's
        : map_(other.map_), shard_(other.shard_), inner_(other.inner_) {}

    reference operator*() const { return *inner_; }
    pointer operator->() const { return &*inner_; }
    Iterator& operator++() {
      ++inner_;
      settle();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.shard_ == b.shard_ && (a.shard_ == kShards || a.inner_ == b.inner_);
    }

   private:
    friend class PostingMap;
    friend class Iterator<!Const>;
    // Moves past the end of a shard to the first entry of the next non-empty one.
    void settle() {
      while (shard_ < kShards && inner_ == map_->shards_[shard_].end()) {
        if (++shard_ < kShards) inner_ = map_->shards_[shard_].begin();
      }
    }
    Map* map_ = nullptr;
    std::size_t shard_ = kShards;
    Inner inner_{};
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  std::size_t size() const;
  bool empty() const { return size() == 0; }

  iterator begin() { return iterator(this, 0, shards_[0].begin()); }
  iterator end() { return iterator(this, kShards, {}); }
  const_iterator begin() const { return const_iterator(this, 0, shards_[0].begin()); }
  const_iterator end() const { return const_iterator(this, kShards, {}); }

  iterator find(std::uint64_t term);
  const_iterator find(std::uint64_t term) const;
  bool contains(std::uint64_t term) const { return shards_[shard_of(term)].contains(term); }
  std::pair<iterator, bool> try_emplace(std::uint64_t term);
  PostingList& operator[](std::uint64_t term) { return shards_[shard_of(term)][term]; }
  iterator erase(iterator at);

  // Drops the erased entries of every shard.
  void compact();
  void clear();

  PostingTable& shard(std::size_t s) { return shards_[s]; }
  const PostingTable& shard(std::size_t s) const { return shards_[s]; }

  friend bool operator==(const PostingMap& a, const PostingMap& b) {
    return a.shards_ == b.shards_;
  }

 private:
  std::array<PostingTable, kShards> shards_;
};

}  // namespace lorvex::rag
