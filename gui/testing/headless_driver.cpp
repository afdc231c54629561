// The headless test driver: see headless_driver.h.
#include "gui/testing/headless_driver.h"

#include <cstdlib>

#include "gui/commands/register_commands.h"
#include "gui/events.h"
#include "gui/invocation.h"
#include "infra/platform/secret_store.h"

namespace lorvex::gui::testing {
namespace {

namespace fs = std::filesystem;

// Carries a command's answer from the dispatcher to the waiting test. A promise takes one value,
// so a second resolve or reject would throw std::future_error, as would a second call of future().
class PromiseReply final : public Reply {
 public:
  std::future<CallResult> future() { return promise_.get_future(); }
  void resolve(nlohmann::json value) override {
    promise_.set_value(CallResult{true, std::move(value)});
  }
  void reject(nlohmann::json value) override {
    promise_.set_value(CallResult{false, std::move(value)});
  }

 private:
  std::promise<CallResult> promise_;
};

fs::path make_temp_home() {
  std::string pattern = (fs::temp_directory_path() / "lorvex-driver-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so `pattern` holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return fs::path(pattern);
}

}  // namespace

// Gives "" when the call resolved, the rejection is not an object, or its "code" is absent or not
// a string. A shell text therefore also matches rejected_with("").
std::string CallResult::error_code() const {
  if (ok || !value.is_object()) return {};
  auto it = value.find("code");
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string CallResult::shell_text() const {
  return !ok && value.is_string() ? value.get<std::string>() : std::string();
}

// The members are public because the driver's reading methods lock `mutex` and wait on `arrived`
// themselves.
class HeadlessDriver::RecordingSink final : public AppEventSink {
 public:
  void emit(std::string_view name, nlohmann::json payload) override {
    {
      std::lock_guard lock(mutex);
      events.push_back(RecordedEvent{std::string(name), std::move(payload)});
    }
    // Wakes every waiter, since each may want a different event, and does so after unlocking so
    // that they can take the mutex at once.
    arrived.notify_all();
  }
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<RecordedEvent> events;
};

void ScriptedShell::queue_dialog_answer(DialogAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<DialogRequest> ScriptedShell::dialog_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ScriptedShell::Started> ScriptedShell::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::vector<int> ScriptedShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

std::expected<DialogAnswer, std::string> ScriptedShell::show_dialog(const DialogRequest& request) {
  std::lock_guard lock(mutex_);
  // Recorded before the queue is checked, so a dialog without a queued answer still shows up in
  // dialog_requests().
  requests_.push_back(request);
  if (answers_.empty()) return DialogAnswer();
  DialogAnswer answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

bool ScriptedShell::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
  return true;
}

std::expected<void, std::string> ScriptedShell::start_detached(
    const std::string& program, const std::vector<std::string>& arguments) {
  std::lock_guard lock(mutex_);
  // A refused start returns before the push, so started() lists successful starts only.
  if (fail_starts_) return std::unexpected(std::string("No such file or directory"));
  started_.push_back(Started{program, arguments});
  return {};
}

HeadlessDriver::HeadlessDriver() : HeadlessDriver(Options{}) {}

HeadlessDriver::HeadlessDriver(Options options) {
  if (options.home) {
    home_ = *options.home;
    // An existing folder is accepted here. owns_home_ stays false, so the destructor leaves a
    // given folder in place.
    fs::create_directories(home_);
  } else {
    home_ = make_temp_home();
    owns_home_ = true;
  }
  // Set before the secret store and the application state are built, so a lookup of LORVEX_HOME
  // during their construction finds this home.
  home_env_.emplace("LORVEX_HOME", home_.string());

  AppStateOptions state_options;
  state_options.secrets =
      std::make_shared<platform::SecretStore>(platform::open_encrypted_file_backend(home_));
  state_options.config_file_in_use = options.config_file_in_use;
  state_options.startup_vault_path = options.startup_vault_path;
  AppState state = make_app_state(std::move(state_options));
  state.image_fetch_network = options.image_fetch_network;
  sink_ = std::make_shared<RecordingSink>();
  state.events->install(sink_);
  shell_ = std::make_shared<ScriptedShell>();
  // `state` is moved away here; from now on it is reached through dispatcher_->state().
  dispatcher_ = std::make_unique<Dispatcher>(std::move(state), shell_);
  register_all_commands(*dispatcher_);
}

HeadlessDriver::~HeadlessDriver() {
  // Running commands may still use the vault, so they must finish before its runtime is closed.
  dispatcher_->wait_idle();
  close_vault_runtime(dispatcher_->state());
  // This copy lives until the end of the destructor body, so what the state shares outlives the
  // dispatcher.
  const AppState keep = dispatcher_->state();
  dispatcher_.reset();
  home_env_.reset();
  if (owns_home_) {
    std::error_code ec;
    // The error_code overload reports failure without throwing; a filesystem error escaping a
    // destructor would end the test program.
    fs::remove_all(home_, ec);
  }
}

CallResult HeadlessDriver::call(std::string_view command, nlohmann::json arguments,
                                std::string_view window_label) {
  return call_async(command, std::move(arguments), window_label).wait();
}

PendingCall HeadlessDriver::call_async(std::string_view command, nlohmann::json arguments,
                                       std::string_view window_label) {
  auto reply = std::make_shared<PromiseReply>();
  auto future = reply->future();
  Invocation invocation;
  invocation.command = std::string(command);
  invocation.arguments = std::move(arguments);
  invocation.reply = reply;
  invocation.window_label = std::string(window_label);
  // A synchronous command fills the promise inside this call, so the returned PendingCall is ready
  // at once.
  dispatcher_->invoke_from_page(std::move(invocation));
  return PendingCall(std::move(future));
}

std::vector<RecordedEvent> HeadlessDriver::events() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->events;
}

// `after` counts events already seen. With five recorded, 3 returns the last two at once, while 5
// waits for a sixth.
std::vector<RecordedEvent> HeadlessDriver::events_after(std::size_t after,
                                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sink_->mutex);
  sink_->arrived.wait_for(lock, timeout, [&] { return sink_->events.size() > after; });
  // Covers the timeout, and keeps the iterator below in range when `after` exceeds the size, as it
  // can after clear_events().
  if (sink_->events.size() <= after) return {};
  return {sink_->events.begin() + static_cast<std::ptrdiff_t>(after), sink_->events.end()};
}

std::vector<RecordedEvent> HeadlessDriver::events_named(std::string_view name) const {
  std::vector<RecordedEvent> out;
  std::lock_guard lock(sink_->mutex);
  for (const auto& e : sink_->events) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

// Each check scans from the oldest event, so one recorded before the call also counts and the
// earliest match wins; a timeout gives nullopt. `accept` runs with the sink's mutex held, so it
// must not call the driver's event methods, which lock the same mutex.
std::optional<RecordedEvent> HeadlessDriver::wait_for_event(
    std::string_view name, std::chrono::milliseconds timeout,
    const std::function<bool(const nlohmann::json&)>& accept) const {
  std::unique_lock lock(sink_->mutex);
  std::optional<RecordedEvent> found;
  sink_->arrived.wait_for(lock, timeout, [&] {
    for (const auto& e : sink_->events) {
      if (e.name == name && (!accept || accept(e.payload))) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Positions start again at 0 afterwards, so counts kept for events_after() no longer fit.
void HeadlessDriver::clear_events() {
  std::lock_guard lock(sink_->mutex);
  sink_->events.clear();
}

}  // namespace lorvex::gui::testing
