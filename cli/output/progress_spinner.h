// A one-line spinner with a label and the elapsed seconds for long single steps. On a terminal a
// thread of its own redraws the line five times a second until stopped; elsewhere the label is
// written once with "..." and nothing more. Stopping joins the thread and leaves the cursor
// visible at the start of an empty line.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace lorvex::cli::output {

class ProgressPrinter {
 public:
  ProgressPrinter() = default;
  ProgressPrinter(ProgressPrinter&&) noexcept = default;
  ProgressPrinter& operator=(ProgressPrinter&& other) noexcept;
  ~ProgressPrinter();

  bool started() const { return thread_.joinable(); }
  void stop();

 private:
  friend ProgressPrinter spawn_progress_printer_on(std::string_view label, bool terminal);
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::thread thread_;
};

// The spinner line at `tick` (glyph alternating) after `elapsed_seconds`.
std::string progress_line(std::string_view label, std::size_t tick, long long elapsed_seconds);

ProgressPrinter spawn_progress_printer(std::string_view label);
// The same choice with the terminal test given (for output that is not standard output's).
ProgressPrinter spawn_progress_printer_on(std::string_view label, bool terminal);

}  // namespace lorvex::cli::output
