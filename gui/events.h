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

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string_view>

namespace lorvex::gui {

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
void emit_app_event(const EventSinkSlot& slot, std::string_view name, nlohmann::json payload);

// The event names of the desktop program: lorvex://<topic>, and update-progress.
namespace event_names {
inline constexpr std::string_view kRagStatus = "lorvex://rag-status";
inline constexpr std::string_view kUpdateProgress = "update-progress";
inline constexpr std::string_view kAgentStatus = "lorvex://agent-status";
inline constexpr std::string_view kAgentPlan = "lorvex://agent-plan";
inline constexpr std::string_view kAgentStep = "lorvex://agent-step";
inline constexpr std::string_view kAgentAsk = "lorvex://agent-ask";
inline constexpr std::string_view kAgentArtifact = "lorvex://agent-artifact";
inline constexpr std::string_view kAgentDeck = "lorvex://agent-deck";
inline constexpr std::string_view kAgentDone = "lorvex://agent-done";
inline constexpr std::string_view kAgentError = "lorvex://agent-error";
inline constexpr std::string_view kCrawlerStatus = "lorvex://crawler-status";
inline constexpr std::string_view kCrawlerProgress = "lorvex://crawler-progress";
inline constexpr std::string_view kCrawlerItem = "lorvex://crawler-item";
inline constexpr std::string_view kCrawlerDone = "lorvex://crawler-done";
inline constexpr std::string_view kCrawlerError = "lorvex://crawler-error";
}  // namespace event_names

}  // namespace lorvex::gui
