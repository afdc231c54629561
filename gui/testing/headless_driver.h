// The headless test driver: the desktop program's back end without a window, for tests that
// drive commands end to end.
//
//   lorvex::gui::testing::HeadlessDriver driver;             // fresh app home, no vault open
//   auto status = driver.call("vault_init", {{"path", driver.home() / "a.vault"}});
//   ASSERT_TRUE(status.ok) << status.value.dump();
//   EXPECT_TRUE(status.value["open"].get<bool>());
//   auto busy = driver.call("vault_close");                 // calls block until they replied
//   driver.wait_for_event("lorvex://rag-status");            // events are recorded in order
//
// What it builds: the real application state (secrets in an encrypted file inside the app home,
// never the user's keyring), the real dispatcher with every command family registered, and two
// stand-ins for the window: a recording event sink installed in the event-sink slot, and a
// scripted shell host that answers file dialogs from a queue and records exits and started
// programs instead of running them. Calls go through the same permission check the window uses
// (window "main" unless a test names another).
//
// The app home: LORVEX_HOME is pointed at a fresh temporary folder (or the folder a test gives)
// for the driver's lifetime and restored afterwards; the folder it made is removed. The variable is
// process-wide, so a test holds one driver at a time; cases of a shard run one after another.
//
// The destructor waits for every running command, then stops the vault runtime and empties the
// vault slot, so a test never leaves a thread using its vault.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_state.h"
#include "gui/dispatcher.h"
#include "gui/shell_host.h"
#include "testing/scoped_env.h"

namespace lorvex::gui::testing {

// The answer of one call.
struct CallResult {
  bool ok = false;       // resolved (true) or rejected (false)
  nlohmann::json value;  // the result, or the rejection (an error object or a shell text)

  // The CommandError code of a rejection, or "" (resolved, or rejected with a shell text).
  std::string error_code() const;
  bool rejected_with(std::string_view code) const { return !ok && error_code() == code; }
  // The shell text of a rejection, or "".
  std::string shell_text() const;
};

// A call still running (from `call_async`).
class PendingCall {
 public:
  explicit PendingCall(std::future<CallResult> f) : future_(std::move(f)) {}
  CallResult wait() { return future_.get(); }
  bool ready() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::future<CallResult> future_;
};

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
};

// The window stand-in: dialogs answered from a queue (cancelled when it is empty), exits and
// started programs recorded.
class ScriptedShell final : public ShellHost {
 public:
  struct Started {
    std::string program;
    std::vector<std::string> arguments;
  };
  void queue_dialog_answer(DialogAnswer answer);
  void fail_starts(bool fail) { fail_starts_ = fail; }
  std::vector<DialogRequest> dialog_requests() const;
  std::vector<Started> started() const;
  std::vector<int> exit_requests() const;

  std::expected<DialogAnswer, std::string> show_dialog(const DialogRequest& request) override;
  bool request_exit(int code) override;
  std::expected<void, std::string> start_detached(
      const std::string& program, const std::vector<std::string>& arguments) override;

 private:
  mutable std::mutex mutex_;
  std::deque<DialogAnswer> answers_;
  std::vector<DialogRequest> requests_;
  std::vector<Started> started_;
  std::vector<int> exits_;
  bool fail_starts_ = false;
};

class HeadlessDriver {
 public:
  struct Options {
    std::optional<std::filesystem::path> home;  // none: a fresh temporary folder
    bool config_file_in_use = true;
    std::optional<std::filesystem::path> startup_vault_path;
    // How record images are downloaded (AppState::image_fetch_network); none: the default.
    std::shared_ptr<const web_search::FetchNetwork> image_fetch_network;
  };

  HeadlessDriver();
  explicit HeadlessDriver(Options options);
  ~HeadlessDriver();
  HeadlessDriver(const HeadlessDriver&) = delete;
  HeadlessDriver& operator=(const HeadlessDriver&) = delete;

  // Calls a command and waits for its reply.
  CallResult call(std::string_view command, nlohmann::json arguments = nlohmann::json::object(),
                  std::string_view window_label = "main");
  // Starts a call and returns at once (asynchronous commands run on the task pool; a synchronous
  // one has replied by the time this returns).
  PendingCall call_async(std::string_view command,
                         nlohmann::json arguments = nlohmann::json::object(),
                         std::string_view window_label = "main");

  // Every event emitted so far, in emission order.
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  // The events after the first `after`, waiting up to `timeout` for one when there are none yet.
  std::vector<RecordedEvent> events_after(std::size_t after,
                                          std::chrono::milliseconds timeout) const;
  // Waits until an event of that name (matching `accept`, when given) has been recorded.
  std::optional<RecordedEvent> wait_for_event(
      std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(30),
      const std::function<bool(const nlohmann::json&)>& accept = {}) const;
  void clear_events();

  const std::filesystem::path& home() const { return home_; }
  const AppState& state() const { return dispatcher_->state(); }
  Dispatcher& dispatcher() { return *dispatcher_; }
  ScriptedShell& shell() { return *shell_; }

 private:
  class RecordingSink;

  std::filesystem::path home_;
  bool owns_home_ = false;
  std::optional<::lorvex::testing::ScopedEnv> home_env_;  // LORVEX_HOME while the driver lives
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<ScriptedShell> shell_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace lorvex::gui::testing
