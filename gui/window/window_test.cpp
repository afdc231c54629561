// The real desktop program under Xvfb: it opens its frameless 1200 by 800 window (at least 960 by
// 640) and loads its page, a second start hands over to it and ends with code 0 while a start with
// another app home runs as an instance of its own, and SIGTERM stops it cleanly (exit code 0, the
// single-instance lock and socket released, a stop line in the log). A running instance that does
// not answer a hand-over still ends the second start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "gui/testing/window_fixture.h"
#include "infra/platform/child_process.h"
#include "infra/platform/single_instance.h"
#include "infra/testing/silent_instance_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;

// The program is built one folder up from this test program (gui/ and gui/window/), found from
// our own executable so no path of this checkout is compiled in.
fs::path lorvex_gui_binary() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "lorvex-gui";
}

TEST(DesktopWindow, StartsShowsItsWindowHandsOverAndStopsCleanly) {
  if (!window_test::have_xvfb() || std::system("command -v xwininfo >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "Xvfb and xwininfo are needed (Debian xvfb, x11-utils)";
  }
  lorvex::testing::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path other_home = dir / "other-home";
  const fs::path runtime = dir / "runtime";
  fs::create_directories(home);
  fs::create_directories(other_home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path script = dir / "session.sh";
  const std::string program = lorvex_gui_binary().string();
  ASSERT_TRUE(fs::exists(program)) << program;
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "export LORVEX_HOME='" << home.string() << "' XDG_RUNTIME_DIR='" << runtime.string()
        << "'\n"
        << "export ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1\n"
        << "out='" << dir.path().string()
        << "'\n"
        // The display must answer before the first start (at most 30 s).
        << "i=0; while [ $i -lt 300 ]; do xwininfo -root >/dev/null 2>&1 && break\n"
        << "  sleep 0.1; i=$((i+1)); done\n"
        << "'" << program << "' > \"$out/first.log\" 2>&1 &\n"
        << "pid=$!; echo started > \"$out/steps.txt\"\n"
        // Wait (at most 120 s) for the window to be mapped (it exists a moment before it is
        // shown), then for its page.
        << "i=0; while [ $i -lt 1200 ]; do\n"
        << "  xwininfo -name LorVEX 2>/dev/null | grep -q IsViewable && break\n"
        << "  kill -0 $pid 2>/dev/null || break; sleep 0.1; i=$((i+1)); done\n"
        // A first start that ended is reported at once: a later start would become the first.
        << "kill -0 $pid 2>/dev/null || { echo 'first start ended' >> \"$out/steps.txt\"; exit 1; "
           "}\n"
        << "echo mapped >> \"$out/steps.txt\"; xwininfo -name LorVEX > \"$out/window.txt\" 2>&1\n"
        << "xprop -name LorVEX WM_NORMAL_HINTS _MOTIF_WM_HINTS > \"$out/props.txt\" 2>&1\n"
        << "i=0; while [ $i -lt 1200 ]; do\n"
        << "  grep -q 'main window page loaded' '" << (home / "logs" / "lorvex.log").string()
        << "' && break; sleep 0.1; i=$((i+1)); done\n"
        << "echo 'page loaded' >> \"$out/steps.txt\"\n"
        << "'" << program << "' --second 'two words' > \"$out/second.log\" 2>&1\n"
        << "echo $? > \"$out/second.code\"\n"
        << "i=0; while [ $i -lt 600 ]; do\n"
        << "  grep -q 'handed over' '" << (home / "logs" / "lorvex.log").string()
        << "' && break; sleep 0.1; i=$((i+1)); done\n"
        // A start with another app home is an instance of its own: it loads its own page.
        << "LORVEX_HOME='" << other_home.string() << "' '" << program
        << "' > \"$out/other.log\" 2>&1 &\n"
        << "other=$!; echo 'handed over, other started' >> \"$out/steps.txt\"\n"
        << "i=0; while [ $i -lt 1200 ]; do\n"
        << "  grep -q 'main window page loaded' '" << (other_home / "logs" / "lorvex.log").string()
        << "' && break; kill -0 $other 2>/dev/null || break; sleep 0.1; i=$((i+1)); done\n"
        << "echo 'other loaded, stopping it' >> \"$out/steps.txt\"; kill -TERM $other\n"
        << "wait $other\n"
        << "echo $? > \"$out/other.code\"\n"
        << "echo 'stopping the first' >> \"$out/steps.txt\"; kill -TERM $pid\n"
        << "wait $pid\n"
        << "echo $? > \"$out/first.code\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  platform::ChildLimits limits;
  limits.time_limit = std::chrono::minutes(5);
  const auto [xvfb, xvfb_args] = window_test::under_xvfb("1600x1000x24", {script.string()});
  auto run = platform::run_child(xvfb, xvfb_args, limits);
  const auto read = [&](const char* name) { return lorvex::testing::read_file(dir / name); };
  // A run that does not end says how far it got and what each start wrote.
  ASSERT_TRUE(run) << run.error().message << "\nsteps:\n"
                   << read("steps.txt") << "\nfirst:\n"
                   << read("first.log") << "\nsecond:\n"
                   << read("second.log") << "\nother:\n"
                   << read("other.log") << "\nlog:\n"
                   << lorvex::testing::read_file(home / "logs" / "lorvex.log");
  const std::string window = read("window.txt");
  EXPECT_NE(window.find("Width: 1200"), std::string::npos) << window << read("first.log");
  EXPECT_NE(window.find("Height: 800"), std::string::npos) << window;
  EXPECT_NE(window.find("IsViewable"), std::string::npos) << window;
  // It cannot be made smaller than 960 by 640 and asks the window manager for no frame (Motif
  // hints: the decorations field, flagged by 0x2, is 0).
  const std::string props = read("props.txt");
  EXPECT_NE(props.find("program specified minimum size: 960 by 640"), std::string::npos) << props;
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
      << props;
  EXPECT_EQ(read("second.code"), "0\n") << read("second.log");
  EXPECT_EQ(read("first.code"), "0\n") << read("first.log");
  EXPECT_EQ(read("other.code"), "0\n") << read("other.log");
  const std::string other_log = lorvex::testing::read_file(other_home / "logs" / "lorvex.log");
  EXPECT_NE(other_log.find("main window page loaded"), std::string::npos) << other_log;

  const std::string log = lorvex::testing::read_file(home / "logs" / "lorvex.log");
  EXPECT_NE(log.find("main window page loaded"), std::string::npos) << log;
  EXPECT_NE(log.find("a second start was handed over to this instance"), std::string::npos) << log;
  EXPECT_NE(log.find("] stop\n"), std::string::npos) << log;
  // Two start lines (the second start writes its own before it hands over).
  std::size_t starts = 0;
  for (auto at = log.find("start version=0.1.1 pid="); at != std::string::npos;
       at = log.find("start version=0.1.1 pid=", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 2u) << log;
  // Only the start with the same home was handed over.
  EXPECT_EQ(log.find("handed over"), log.rfind("handed over")) << log;
  // The guards let go: no socket is left.
  for (const fs::path& h : {home, other_home}) {
    platform::SingleInstanceOptions options;
    options.runtime_dir = runtime;
    options.scope = h;
    EXPECT_FALSE(fs::exists(platform::SingleInstanceGuard::paths(options).socket)) << h;
  }
}

// A session bus whose Secret Service never comes up (its start is held until the test lets it
// end) does not hold up the window: the page loads while the bus is still waiting for the
// service, and the program still stops cleanly afterwards.
TEST(DesktopWindow, AStalledSecretServiceDoesNotHoldUpTheWindow) {
  if (!window_test::have_xvfb() || std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "Xvfb and dbus-daemon are needed (Debian xvfb, dbus)";
  }
  lorvex::testing::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path runtime = dir / "runtime";
  const fs::path services = dir / "services";
  for (const fs::path& p : {home, runtime, services}) fs::create_directories(p);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path held = dir / "service-started";
  const fs::path release = dir / "release";
  const fs::path service = dir / "stalled-service.sh";
  {
    // Starts, says so, and never takes its bus name; it ends once released (at most 120 s).
    std::ofstream out(service);
    out << "#!/bin/sh\n"
        << "touch '" << held.string() << "'\n"
        << "i=0; while [ $i -lt 1200 ] && [ ! -e '" << release.string()
        << "' ]; do sleep 0.1; i=$((i+1)); done\n";
  }
  fs::permissions(service, fs::perms::owner_all);
  std::ofstream(services / "org.freedesktop.secrets.service")
      << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" << service.string() << "\n";
  std::ofstream(dir / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      << "<busconfig><type>session</type><listen>unix:dir=" << dir.path().string()
      << "</listen><servicedir>" << services.string() << "</servicedir>"
      << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
      << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  const std::string program = lorvex_gui_binary().string();
  ASSERT_TRUE(fs::exists(program)) << program;
  const fs::path log = home / "logs" / "lorvex.log";
  const fs::path script = dir / "session.sh";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "out='" << dir.path().string() << "'\n"
        << "dbus-daemon --config-file=\"$out/bus.conf\" --fork --print-address=1 "
        << "--print-pid=1 > \"$out/bus.txt\" || exit 1\n"
        << "export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p \"$out/bus.txt\")\n"
        << "bus=$(sed -n 2p \"$out/bus.txt\")\n"
        << "export LORVEX_HOME='" << home.string() << "' XDG_RUNTIME_DIR='" << runtime.string()
        << "'\n"
        << "export ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1\n"
        << "'" << program << "' > \"$out/program.log\" 2>&1 &\n"
        << "pid=$!\n"
        // Wait (at most 120 s) for the page; note whether the service was still held then.
        << "i=0; while [ $i -lt 1200 ]; do\n"
        << "  grep -q 'main window page loaded' '" << log.string() << "' && break\n"
        << "  kill -0 $pid 2>/dev/null || break; sleep 0.1; i=$((i+1)); done\n"
        << "if [ -e '" << held.string() << "' ] && [ ! -e '" << release.string() << "' ]; then\n"
        << "  echo held > \"$out/state.txt\"; fi\n"
        << "touch '" << release.string()
        << "'\n"
        // The released service ends without its name, so the bus fails the pending start and
        // the program settles on its file (at most 60 s).
        << "i=0; while [ $i -lt 600 ]; do\n"
        << "  grep -q 'secret store' '" << log.string() << "' && break\n"
        << "  kill -0 $pid 2>/dev/null || break; sleep 0.1; i=$((i+1)); done\n"
        << "kill -TERM $pid\n"
        << "wait $pid\n"
        << "echo $? > \"$out/program.code\"\n"
        << "kill $bus\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  platform::ChildLimits limits;
  limits.time_limit = std::chrono::minutes(5);
  const auto [xvfb, xvfb_args] = window_test::under_xvfb("1400x900x24", {script.string()});
  auto run = platform::run_child(xvfb, xvfb_args, limits);
  ASSERT_TRUE(run) << run.error().message;
  const auto read = [&](const char* name) { return lorvex::testing::read_file(dir / name); };
  const std::string text = lorvex::testing::read_file(log);
  const auto loaded = text.find("main window page loaded");
  EXPECT_NE(loaded, std::string::npos) << text << read("program.log");
  // The bus was asked for the service (so the program did look for it), and the page was there
  // before the program had its answer: the store settled on its file afterwards.
  EXPECT_EQ(read("state.txt"), "held\n") << text;
  const auto chosen = text.find("secret store encrypted-file ready");
  EXPECT_NE(chosen, std::string::npos) << text;
  EXPECT_GT(chosen, loaded) << text;
  EXPECT_EQ(read("program.code"), "0\n") << read("program.log");
}

// The running instance of this app home holds its lock and takes connections but never answers
// (its event loop is busy): the second start waits for the hand-over's time limit and ends with
// code 0; it never goes on to a window of its own (without a display it would fail with code 1).
TEST(DesktopWindow, AnUnansweredHandOverEndsTheSecondStart) {
  lorvex::testing::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path runtime = dir / "runtime";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  platform::SingleInstanceOptions options;
  options.runtime_dir = runtime;
  options.scope = home;
  auto holder = test::SilentInstance::hold(platform::SingleInstanceGuard::paths(options));
  ASSERT_NE(holder, nullptr);

  const std::string program = lorvex_gui_binary().string();
  ASSERT_TRUE(fs::exists(program)) << program;
  platform::ChildLimits limits;
  limits.time_limit = std::chrono::minutes(2);
  auto run = platform::run_child(
      "env",
      {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "LORVEX_HOME=" + home.string(),
       "XDG_RUNTIME_DIR=" + runtime.string(), "ASAN_OPTIONS=detect_leaks=0", program},
      limits);
  holder.reset();
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->err;
  const std::string log = lorvex::testing::read_file(home / "logs" / "lorvex.log");
  EXPECT_NE(log.find("the running instance did not answer the hand-over in time"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("startup failed"), std::string::npos) << log;
}

// Without a display the start fails with its message and exit code 1, even though the model
// threads are already running: it used to crash or hang in static destructors under them.
TEST(DesktopWindow, AStartWithoutADisplayEndsWithItsMessage) {
  lorvex::testing::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path runtime = dir / "runtime";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string program = lorvex_gui_binary().string();
  ASSERT_TRUE(fs::exists(program)) << program;
  platform::ChildLimits limits;
  limits.time_limit = std::chrono::minutes(2);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto run = platform::run_child(
        "env",
        {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "LORVEX_HOME=" + home.string(),
         "XDG_RUNTIME_DIR=" + runtime.string(), "ASAN_OPTIONS=detect_leaks=0", program},
        limits);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 1) << run->err;
    EXPECT_NE(run->err.find("failed to start: cannot open the display"), std::string::npos)
        << run->err;
    EXPECT_EQ(run->err.find("AddressSanitizer"), std::string::npos) << run->err;
  }
}

}  // namespace
}  // namespace lorvex::gui
