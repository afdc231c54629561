// The progress spinner's line and its degraded form when output is not a terminal.
#include "cli/output/progress_spinner.h"

#include <gtest/gtest.h>

namespace lorvex::cli::output {
namespace {

TEST(ProgressSpinner, LineForm) {
  EXPECT_EQ(progress_line("Recognising", 0, 2), "\r\x1b[K\u23f3 Recognising (2s)...");
  EXPECT_EQ(progress_line("Recognising", 1, 0), "\r\x1b[K\u231b Recognising (0s)...");
}

TEST(ProgressSpinner, WithoutATerminalOneLineAndNoThread) {
  ::testing::internal::CaptureStdout();
  {
    auto printer = spawn_progress_printer_on("Cleaning", false);
    EXPECT_FALSE(printer.started());
    printer.stop();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Cleaning...\n");
}

TEST(ProgressSpinner, OnATerminalStopRestoresTheCursor) {
  ::testing::internal::CaptureStdout();
  {
    auto first = spawn_progress_printer_on("One", true);
    EXPECT_TRUE(first.started());
    first = spawn_progress_printer_on("Two", true);  // the old spinner is stopped first
    EXPECT_TRUE(first.started());
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("\x1b[?25l")) << out;
  EXPECT_TRUE(out.ends_with("\r\x1b[K\x1b[?25h")) << out;
  // Each spinner hid the cursor once and showed it once when stopped.
  std::size_t shows = 0;
  for (auto at = out.find("\x1b[?25h"); at != std::string::npos;
       at = out.find("\x1b[?25h", at + 1)) {
    ++shows;
  }
  EXPECT_EQ(shows, 2u) << out;
}

}  // namespace
}  // namespace lorvex::cli::output
