// Shared steps of the window tests that need a display: each test re-runs its own program under
// a virtual X server with a marker variable set (the inner run does the work), the page tests
// take screenshots of the whole display (or drive the pointer) with helper programs while the
// main loop goes on, and commands are called through the real dispatcher with the caller waiting
// for the reply.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "gui/dispatcher.h"
#include "gui/invocation.h"
#include "gui/window/desktop_window.h"
#include "infra/platform/child_process.h"
#include "infra/platform/secret_store.h"
#include "testing/scoped_env.h"

namespace lorvex::gui::window_test {

// Whether Xvfb is installed; the tests that need a display skip without it.
// A home whose user already chose how models run: the page's first-run guide stays closed, so a
// window test sees the page it drives (the guide has its own browser cases).
inline void answer_first_run_guide(const std::filesystem::path& home) {
  std::ofstream config(home / "config.toml", std::ios::app);
  config << "\n[ui]\nonboarding_mode = \"performance\"\n";
}

inline bool have_xvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

// The program and arguments that run `command` under a virtual X server of its own with a screen
// of `screen` ("1280x1024x24"), ending with the command's exit code. The server chooses a free
// display itself and names it once it accepts connections (-displayfd), so runs started at the
// same moment never race for a display number. (xvfb-run races twice: two runs can take one
// number, and a server that is ready before the script waits for it leaves the script waiting for
// ever.)
inline std::pair<std::string, std::vector<std::string>> under_xvfb(
    const std::string& screen, const std::vector<std::string>& command) {
  static constexpr const char* kScript = R"(screen=$1; shift
dir=$(mktemp -d) || exit 1
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xpid=$!
i=0
while [ ! -s "$dir/display" ]; do
  if ! kill -0 "$xpid" 2>/dev/null || [ "$i" -ge 600 ]; then
    echo "Xvfb did not start:" >&2; cat "$dir/xvfb.log" >&2
    kill "$xpid" 2>/dev/null; rm -rf "$dir"; exit 1
  fi
  sleep 0.1; i=$((i + 1))
done
DISPLAY=:$(head -n 1 "$dir/display"); export DISPLAY
"$@"
code=$?
kill "$xpid" 2>/dev/null; wait "$xpid" 2>/dev/null
rm -rf "$dir"
exit "$code")";
  std::vector<std::string> args{"-c", kScript, "sh", screen};
  args.insert(args.end(), command.begin(), command.end());
  return {"sh", std::move(args)};
}

// Runs this test program again under a virtual X server with `marker` set, filtered to
// `test_name`, and checks that the inner run passed; its standard output goes to `output` when
// given. Skips without Xvfb (a void function, as GTEST_SKIP needs). A large screen (1400x900) is
// asked for when `large_screen` is set; leak checks are off in the inner run (GTK and WebKit keep
// their caches until exit).
inline void rerun_under_xvfb(const char* marker, const std::string& test_name, bool large_screen,
                             std::chrono::minutes limit, std::string* output = nullptr) {
  if (!have_xvfb()) {
    GTEST_SKIP() << "Xvfb is needed (Debian xvfb)";
  }
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  EXPECT_FALSE(ec);
  if (ec) return;
  platform::ChildLimits limits;
  limits.time_limit = limit;
  const auto [program, args] = under_xvfb(large_screen ? "1400x900x24" : "1280x1024x24",
                                          {self.string(), "--gtest_filter=" + test_name});
  auto run = [&] {
    // The inner run inherits both; this process gets its own values back.
    ::lorvex::testing::ScopedEnvs env{{marker, "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    return platform::run_child(program, args, limits);
  }();
  EXPECT_TRUE(run) << (run ? std::string() : run.error().message);
  if (!run) return;
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out << run->err;
  if (output != nullptr) *output = run->out;
}

// Starts `argv` (found on PATH) and runs `next` on the main loop once it exited; false, and
// `next` not run, when the program could not be started.
inline bool spawn_then(const std::vector<std::string>& argv, std::function<void()> next) {
  std::vector<std::string> copy = argv;
  std::vector<gchar*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  GPid pid = 0;
  if (!g_spawn_async(nullptr, args.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, &pid, nullptr)) {
    return false;
  }
  auto* after = new std::function<void()>(std::move(next));
  g_child_watch_add(
      pid,
      [](GPid child, gint, gpointer data) {
        g_spawn_close_pid(child);
        auto* fn = static_cast<std::function<void()>*>(data);
        (*fn)();
        delete fn;
      },
      after);
  return true;
}

// Takes a screenshot of the whole display with ImageMagick's `import`, then runs `next`. The
// capture runs while the main loop goes on, so the window presents what the page drew; without
// `import` on this machine, `next` runs at once.
inline void screenshot_then(const std::filesystem::path& file, std::function<void()> next) {
  auto shared = std::make_shared<std::function<void()>>(std::move(next));
  if (!spawn_then({"import", "-window", "root", file.string()}, [shared] { (*shared)(); })) {
    (*shared)();
  }
}

// The page scripts of the window tests send their report as the "report" argument of
// `model_remote_status`; `on_main` receives it on the main thread.
inline void on_page_report(Dispatcher& dispatcher,
                           std::function<void(const nlohmann::json&)> on_main) {
  dispatcher.override_command(
      "model_remote_status",
      [on_main = std::move(on_main)](CommandContext&, const CommandArgs& args) -> CommandResult {
        nlohmann::json report = args.object()["report"];
        DesktopWindow::run_on_main([on_main, report] { on_main(report); });
        return nlohmann::json(nullptr);
      },
      [] { return io_error_record(); });
}

// Calls `command` through the dispatcher's handler and waits for its reply: {resolved, value}.
inline std::pair<bool, nlohmann::json> call_command(Dispatcher& dispatcher, std::string command,
                                                    nlohmann::json args) {
  class WaitingReply final : public Reply {
   public:
    void resolve(nlohmann::json value) override { done_.set_value({true, std::move(value)}); }
    void reject(nlohmann::json value) override { done_.set_value({false, std::move(value)}); }
    std::future<std::pair<bool, nlohmann::json>> result() { return done_.get_future(); }

   private:
    std::promise<std::pair<bool, nlohmann::json>> done_;
  };
  auto reply = std::make_shared<WaitingReply>();
  auto result = reply->result();
  Invocation call{std::move(command), std::move(args), reply};
  dispatcher.invoke_handler(call);
  return result.get();
}

// The back end a window test runs: the program's state with its secrets in an encrypted file of
// the test's app home, so no test reaches the session's keyring.
inline AppState make_window_test_state(const std::filesystem::path& home) {
  AppStateOptions options;
  options.secrets =
      std::make_shared<platform::SecretStore>(platform::open_encrypted_file_backend(home));
  return make_app_state(options);
}

// Attaches the dispatcher and the page's event sink to `window` and shows it.
inline void show_with(DesktopWindow& window, Dispatcher& dispatcher, AppState& state) {
  window.attach(&dispatcher);
  state.events->install(window.page_event_sink());
  window.show();
}

// Runs the main loop until a test step quits it or `limit` has passed, so a page that never
// reports ends the test instead of hanging it.
inline void run_main_loop(std::chrono::seconds limit) {
  g_timeout_add_seconds(
      static_cast<guint>(limit.count()),
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
}

}  // namespace lorvex::gui::window_test
