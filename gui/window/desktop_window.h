// The desktop window: a GTK 3 window labelled "main" holding a WebKitGTK view that shows the
// program's own pages from the lorvex:// scheme, with the command bridge and the event delivery.
//
// Page -> back end: the page posts {cmd, args} to the script message handler "lorvex"; the
// window answers the shell's window and event operations ("plugin:...") itself and hands every
// other call to the dispatcher, marking it as coming from window "main" and, only when the view
// shows a page of the lorvex:// origin, from the program's own page. The reply resolves the
// page's promise with {ok, value} or {ok:false, error}, which the injected bridge turns into a
// result or a rejection.
//
// Back end -> page: the page event sink runs `__LORVEX_EMIT__(name, payload)` in the view.
//
// Threads: every GTK and WebKit call happens on the GTK main thread; replies, events, dialogs
// and exits that arrive on other threads are moved there through the main context.
#pragma once

#include <functional>
#include <memory>

#include "gui/app_context.h"
#include "gui/dispatcher.h"
#include "gui/events.h"
#include "gui/shell_host.h"

namespace lorvex::gui {

class DesktopWindow final : public ShellHost, public std::enable_shared_from_this<DesktopWindow> {
 public:
  // Builds the window and the view (not shown yet). GTK must be initialised; main thread only.
  static std::shared_ptr<DesktopWindow> create(const AppContext& context);
  ~DesktopWindow() override;

  // Connects the bridge to the dispatcher (which needs this window as its shell host first).
  void attach(Dispatcher* dispatcher);
  void show();
  // Brings the window forward after a second start handed over.
  void present_for_hand_over();
  // The sink that delivers events to the page.
  std::shared_ptr<AppEventSink> page_event_sink();

  std::expected<DialogAnswer, std::string> show_dialog(const DialogRequest& request) override;
  bool request_exit(int code) override;
  std::expected<void, std::string> start_detached(
      const std::string& program, const std::vector<std::string>& arguments) override;

  // Runs a script in the page (main thread only).
  void evaluate(const std::string& script);

  // Runs `work` on the GTK main thread (at once when already there).
  static void run_on_main(std::function<void()> work);

  struct Impl;

 private:
  DesktopWindow() = default;
  std::unique_ptr<Impl> impl_;
};

// A modal error box without an owner (GTK must be initialised).
void show_error_box(const std::string& title, const std::string& text);

}  // namespace lorvex::gui
