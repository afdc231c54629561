// Bounds on what MuPDF may take while it reads or draws an untrusted file: an allocator that keeps
// a context's memory under a budget, and a watch that stops a page run past an operator count or
// a time limit. The text reader and the page renderer each give their context both.
#pragma once

extern "C" {
#include <mupdf/fitz.h>
}

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "infra/parser/pdf/pdf_page_text.h"

namespace lorvex::parser::pdf {

// The allocator of one MuPDF context. Structured text allocates and frees a few hundred
// kilobytes per page in blocks large enough that the C library hands them back to the system and
// faults them in again on the next page, which tripled the time per page. Freed blocks up to 1 MiB
// are kept here by power-of-two size class and reused until the reader is dropped; larger ones go
// straight back. A context is used by one thread at a time, so the lists need no lock.
//
// The cache also bounds the reader's memory: the bytes taken from the C library and not given
// back (blocks in use and blocks kept for reuse) never pass `budget`. A request that would pass
// it fails, which MuPDF turns into an error of the call in progress (after emptying its store),
// and the cache remembers that the budget was reached.
class MupdfBlockCache {
 public:
  explicit MupdfBlockCache(std::size_t budget) : budget_(budget) {}
  MupdfBlockCache(const MupdfBlockCache&) = delete;
  MupdfBlockCache& operator=(const MupdfBlockCache&) = delete;
  ~MupdfBlockCache() { trim(); }

  fz_alloc_context hooks() {
    return {this, &MupdfBlockCache::allocate, &MupdfBlockCache::reallocate,
            &MupdfBlockCache::release};
  }
  bool budget_reached() const { return budget_reached_; }

 private:
  // 16 bytes before every block: its size class (or kHuge with the size) and, while free, the
  // next free block. The block itself stays 16-byte aligned.
  struct alignas(16) Header {
    std::uint32_t size_class;
    std::size_t size;
    Header* next;
  };
  static_assert(sizeof(Header) <= 32);
  static constexpr std::size_t kHeader = (sizeof(Header) + 15) & ~std::size_t{15};
  static constexpr std::uint32_t kClasses = 17;  // 16 bytes to 1 MiB
  static constexpr std::uint32_t kHuge = kClasses;

  static std::uint32_t class_of(std::size_t size) {
    std::uint32_t c = 0;
    while (c < kClasses && (std::size_t{16} << c) < size) ++c;
    return c;
  }
  static Header* header_of(void* p) {
    return reinterpret_cast<Header*>(static_cast<char*>(p) - kHeader);
  }
  static std::size_t capacity(const Header* h) {
    return h->size_class == kHuge ? h->size : std::size_t{16} << h->size_class;
  }

  static void* allocate(void* user, std::size_t size) {
    auto* self = static_cast<MupdfBlockCache*>(user);
    const std::uint32_t c = class_of(size);
    Header* h = nullptr;
    if (c < kClasses && self->free_[c] != nullptr) {
      h = std::exchange(self->free_[c], self->free_[c]->next);
    } else {
      const std::size_t bytes = c < kClasses ? std::size_t{16} << c : size;
      if (bytes > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
      // Blocks kept for reuse count against the budget: they go back to the C library before a
      // request is refused.
      if (bytes + kHeader > self->budget_ - std::min(self->budget_, self->held_)) self->trim();
      if (bytes + kHeader > self->budget_ - std::min(self->budget_, self->held_)) {
        self->budget_reached_ = true;
        return nullptr;
      }
      h = static_cast<Header*>(std::malloc(kHeader + bytes));
      if (h == nullptr) return nullptr;
      h->size_class = c < kClasses ? c : kHuge;
      h->size = bytes;
      self->held_ += kHeader + bytes;
    }
    return reinterpret_cast<char*>(h) + kHeader;
  }
  static void release(void* user, void* p) {
    if (p == nullptr) return;
    auto* self = static_cast<MupdfBlockCache*>(user);
    Header* h = header_of(p);
    if (h->size_class == kHuge) {
      self->held_ -= kHeader + h->size;
      std::free(h);
      return;
    }
    h->next = self->free_[h->size_class];
    self->free_[h->size_class] = h;
  }
  static void* reallocate(void* user, void* old, std::size_t size) {
    if (old == nullptr) return allocate(user, size);
    if (size == 0) {
      release(user, old);
      return nullptr;
    }
    const std::size_t have = capacity(header_of(old));
    if (size <= have && header_of(old)->size_class != kHuge) return old;
    void* fresh = allocate(user, size);
    if (fresh == nullptr) return nullptr;
    std::memcpy(fresh, old, std::min(have, size));
    release(user, old);
    return fresh;
  }

  void trim() {
    for (Header*& head : free_) {
      while (head != nullptr) {
        held_ -= kHeader + capacity(head);
        std::free(std::exchange(head, head->next));
      }
    }
  }

  Header* free_[kClasses] = {};
  std::size_t budget_;
  std::size_t held_ = 0;
  bool budget_reached_ = false;
};

// Stops a page run that passes the operator or time limit: MuPDF counts the operators it runs in
// the cookie's progress and ends the run at the next operator once the cookie's abort is set.
// One thread per context looks at the armed run's count a hundred times a second; it sleeps while
// no run is armed and ends with its owner.
class MupdfRunWatch {
 public:
  MupdfRunWatch() : thread_([this](std::stop_token stop) { watch(stop); }) {}
  MupdfRunWatch(const MupdfRunWatch&) = delete;
  MupdfRunWatch& operator=(const MupdfRunWatch&) = delete;
  ~MupdfRunWatch() {
    thread_.request_stop();
    thread_.join();
  }

  void arm(fz_cookie& cookie, std::uint64_t max_operators, std::chrono::milliseconds max_time) {
    std::lock_guard lock(mutex_);
    cookie_ = &cookie;
    max_operators_ = max_operators;
    deadline_ = std::chrono::steady_clock::now() + max_time;
    reached_.reset();
    wake_.notify_all();
  }

  // Ends the watch of the armed run: the limit it met, if any. A run that ended past the operator
  // limit before the watch looked has met it all the same.
  std::optional<PdfReadLimit> disarm() {
    std::lock_guard lock(mutex_);
    if (!reached_ && cookie_ != nullptr && operators() > max_operators_)
      reached_ = PdfReadLimit::Operators;
    cookie_ = nullptr;
    return reached_;
  }

 private:
  std::uint64_t operators() const {
    return static_cast<std::uint64_t>(std::max(0, std::atomic_ref<int>(cookie_->progress).load()));
  }

  void watch(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (cookie_ == nullptr || reached_) {
        wake_.wait(lock, stop, [this] { return cookie_ != nullptr && !reached_; });
        continue;
      }
      if (operators() > max_operators_)
        reached_ = PdfReadLimit::Operators;
      else if (std::chrono::steady_clock::now() >= deadline_)
        reached_ = PdfReadLimit::Time;
      if (reached_) {
        std::atomic_ref<int>(cookie_->abort).store(1);
        continue;
      }
      wake_.wait_for(lock, stop, std::chrono::milliseconds(10), [] { return false; });
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  fz_cookie* cookie_ = nullptr;
  std::uint64_t max_operators_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<PdfReadLimit> reached_;
  std::jthread thread_;  // last: started once the members it reads exist
};

}  // namespace lorvex::parser::pdf
