// A process-wide slot for data derived from a catalogue text, keyed by the text's generation.
// Readers of the held generation share the read lock; a builder holds the write lock for the
// whole build and checks again after taking it, so each generation is built at most once even
// when many threads ask at the same time. A failed build leaves the slot as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "infra/catalog/engine_error.h"

namespace lorvex::catalog {

template <typename T>
class GenerationSlot {
 public:
  using Handle = std::shared_ptr<const T>;

  // `build` is called with no argument and answers std::expected<Handle, EngineError>.
  template <typename Build>
  std::expected<Handle, EngineError> get_or_build(std::uint64_t generation, Build&& build) {
    {
      std::shared_lock lock(mutex_);
      if (value_ && generation_ == generation) return value_;
    }
    std::unique_lock lock(mutex_);
    if (value_ && generation_ == generation) return value_;
    std::expected<Handle, EngineError> built = build();
    if (!built) return built;
    generation_ = generation;
    value_ = *built;
    return value_;
  }

 private:
  std::shared_mutex mutex_;
  std::uint64_t generation_ = 0;
  Handle value_;
};

}  // namespace lorvex::catalog
