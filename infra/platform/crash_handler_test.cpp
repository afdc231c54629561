// The crash handler in child processes that really die: the report file, the dialog program
// started only with a display (and for panics only on the main thread), and the process ending
// as it would have without the handler.
#include "infra/platform/crash_handler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::platform {
namespace {

namespace fs = std::filesystem;

class CrashHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog = dir / "dialog.sh";
    std::ofstream(dialog) << "#!/bin/sh\necho \"$@\" > \"" << (dir / "dialog-ran").string()
                          << "\"\n";
    fs::permissions(dialog, fs::perms::owner_all);
  }

  // Runs `crash` in a child with the handler installed; returns the child's wait status.
  template <typename Crash>
  int run_child(bool with_display, Crash crash) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      lorvex::testing::ScopedEnvs display;
      if (with_display) {
        display.set("DISPLAY", ":77");
      } else {
        display.set("DISPLAY", std::nullopt);
        display.set("WAYLAND_DISPLAY", std::nullopt);
      }
      install_crash_handler({dir / "logs", dialog});
      crash();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  std::string report() const {
    for (const auto& e : fs::directory_iterator(dir / "logs")) {
      if (e.path().filename().string().starts_with("crash-"))
        return lorvex::testing::read_file(e.path());
    }
    return {};
  }
  bool dialog_ran() const { return fs::exists(dir / "dialog-ran"); }

  lorvex::testing::TempDir dir;
  fs::path dialog;
};

TEST_F(CrashHandler, AFaultWritesAReportAndEndsWithTheSignal) {
  const int status = run_child(false, [] { ::raise(SIGSEGV); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::string text = report();
  EXPECT_NE(text.find("] exception code=SIGSEGV address=0x"), std::string::npos) << text;
  EXPECT_NE(text.find(" thread=main "), std::string::npos) << text;
  EXPECT_NE(text.find("cause=访问冲突"), std::string::npos) << text;
  EXPECT_FALSE(dialog_ran());  // no display, no dialog
}

TEST_F(CrashHandler, WithADisplayTheDialogProgramGetsTheReport) {
  const int status = run_child(true, [] { ::raise(SIGILL); });
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(dialog_ran());
  const std::string args = lorvex::testing::read_file(dir / "dialog-ran");
  EXPECT_TRUE(args.starts_with("--crash-dialog exception " + (dir / "logs").string() + "/crash-"))
      << args;
  EXPECT_NE(report().find("cause=非法指令"), std::string::npos);
}

TEST_F(CrashHandler, APanicOnAWorkerThreadIsReportedWithoutADialog) {
  const int status = run_child(true, [] {
    std::thread worker([] {
      pthread_setname_np(pthread_self(), "lorvex-worker");
      throw std::runtime_error("index write failed: disk full");
    });
    worker.join();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const std::string text = report();
  EXPECT_NE(text.find("] panic thread=lorvex-worker location="), std::string::npos) << text;
  EXPECT_NE(text.find("\nindex write failed: disk full\n"), std::string::npos) << text;
  EXPECT_FALSE(dialog_ran());
  // Exactly one report: the abort that follows does not write a second one.
  EXPECT_EQ(text.find("exception code="), std::string::npos) << text;
}

TEST_F(CrashHandler, APanicWithoutATextPayloadOnTheMainThreadShowsTheDialog) {
  const int status = run_child(true, [] {
    try {
      throw 42;
    } catch (...) {
      std::terminate();
    }
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_NE(report().find("\npanic (非字符串负载)\n"), std::string::npos) << report();
  ASSERT_TRUE(dialog_ran());
  EXPECT_TRUE(lorvex::testing::read_file(dir / "dialog-ran").starts_with("--crash-dialog panic "));
}

}  // namespace
}  // namespace lorvex::platform
