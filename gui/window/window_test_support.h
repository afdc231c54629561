// Shared steps of the window tests that need a display: each test re-runs its own program under
// `xvfb-run` with a marker variable set (the inner run does the work), and the page tests take
// screenshots of the whole display while the main loop goes on.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "infra/platform/child_process.h"

namespace lorvex::gui::window_test {

// Runs this test program again under xvfb-run with `marker` set, filtered to `test_name`, and
// checks that the inner run passed; its standard output goes to `output` when given. Skips
// without xvfb-run (a void function, as GTEST_SKIP needs). A large
// screen (1400x900) is asked for when `large_screen` is set; leak checks are off in the inner run
// (GTK and WebKit keep their caches until exit).
inline void rerun_under_xvfb(const char* marker, const std::string& test_name, bool large_screen,
                             std::chrono::minutes limit, std::string* output = nullptr) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xvfb-run is needed (Debian xvfb)";
  }
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  EXPECT_FALSE(ec);
  if (ec) return;
  ::setenv(marker, "1", 1);
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  platform::ChildLimits limits;
  limits.time_limit = limit;
  std::vector<std::string> args{"-a"};
  if (large_screen) args.insert(args.end(), {"-s", "-screen 0 1400x900x24"});
  args.insert(args.end(), {self.string(), "--gtest_filter=" + test_name});
  auto run = platform::run_child("xvfb-run", args, limits);
  ::unsetenv(marker);
  EXPECT_TRUE(run) << (run ? std::string() : run.error().message);
  if (!run) return;
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out << run->err;
  if (output != nullptr) *output = run->out;
}

// Takes a screenshot of the whole display with ImageMagick's `import`, then runs `next`. The
// capture runs while the main loop goes on, so the window presents what the page drew; without
// `import` on this machine, `next` runs at once.
inline void screenshot_then(const std::filesystem::path& file, std::function<void()> next) {
  const std::string path = file.string();
  gchar* argv[] = {const_cast<gchar*>("import"), const_cast<gchar*>("-window"),
                   const_cast<gchar*>("root"), const_cast<gchar*>(path.c_str()), nullptr};
  GPid pid = 0;
  if (!g_spawn_async(nullptr, argv, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, &pid, nullptr)) {
    next();
    return;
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
}

}  // namespace lorvex::gui::window_test
