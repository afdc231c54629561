// Test support: an event sink that records every event it is handed (name and payload, in order),
// for tests that install it in an `EventSinkSlot` and look at what was sent.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/events.h"

namespace lorvex::gui::testing {

class RecordingEventSink final : public AppEventSink {
 public:
  void emit(std::string_view name, nlohmann::json payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), std::move(payload));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

}  // namespace lorvex::gui::testing
