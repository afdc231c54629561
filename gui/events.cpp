// Event emission: see events.h.
#include "gui/events.h"

#include <mutex>
#include <nlohmann/json.hpp>

namespace lorvex::gui {

void DiscardingEventSink::emit(std::string_view, nlohmann::json) {}

EventSinkSlot::EventSinkSlot() : sink_(std::make_shared<DiscardingEventSink>()) {}

void EventSinkSlot::install(std::shared_ptr<AppEventSink> sink) {
  if (!sink) return;
  std::unique_lock lock(mutex_);
  sink_.swap(sink);
  // The old sink is released here, after the lock: its destructor may be slow.
  lock.unlock();
}

std::shared_ptr<AppEventSink> EventSinkSlot::current() const {
  std::shared_lock lock(mutex_);
  return sink_;
}

void emit_app_event(const EventSinkSlot& slot, AppEvent event, nlohmann::json payload) {
  const std::shared_ptr<AppEventSink> sink = slot.current();
  sink->emit(event_name(event), std::move(payload));
}

}  // namespace lorvex::gui
