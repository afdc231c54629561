// Events from the back end to the page: every back-end event but two goes through
// `emit_app_event`, which hands it to the `AppEventSink` installed in the application state's
// event-sink slot. Until the window system is up the slot holds a sink that drops everything;
// the setup hook then installs the sink that delivers to the page. Tests install a recording
// sink (see gui/testing/headless_driver.h).
//
// The slot is never empty. Its read lock is held only while the sink's reference is copied, so
// a slow delivery never holds it, and a sink replaced during a delivery finishes that delivery.
// Any thread may emit; emissions from different threads have no mutual order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string_view>

namespace lorvex::gui {

// The events of the desktop program (gui/event_list.def): lorvex://<topic>, and update-progress.
// Emitting takes an `AppEvent`, so only a listed event can be sent.
enum class AppEvent : std::uint8_t {
#define LORVEX_EVENT(id, name) id,
#include "gui/event_list.def"
};

struct AppEventName {
  AppEvent event;
  std::string_view id;    // "ChatDone"
  std::string_view name;  // "lorvex://chat-done"
};

inline constexpr std::array kAppEvents{
#define LORVEX_EVENT(id, name) AppEventName{AppEvent::id, #id, name},
#include "gui/event_list.def"
};

constexpr std::string_view event_name(AppEvent event) {
  return kAppEvents[static_cast<std::size_t>(event)].name;
}

class AppEventSink {
 public:
  virtual ~AppEventSink() = default;
  // Delivers one event by name with its JSON payload; never fails its caller.
  virtual void emit(std::string_view name, nlohmann::json payload) = 0;
};

// Drops every event: installed when the application state is built.
class DiscardingEventSink final : public AppEventSink {
 public:
  void emit(std::string_view name, nlohmann::json payload) override;
};

class EventSinkSlot {
 public:
  EventSinkSlot();
  // Replaces the installed sink (a null sink is refused and the old one kept).
  void install(std::shared_ptr<AppEventSink> sink);
  std::shared_ptr<AppEventSink> current() const;

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<AppEventSink> sink_;
};

// Copies the installed sink under the read lock, then emits through the copy.
void emit_app_event(const EventSinkSlot& slot, AppEvent event, nlohmann::json payload);

}  // namespace lorvex::gui
