// The progress spinner: see progress_spinner.h.
#include "cli/output/progress_spinner.h"

#include "cli/output/terminal.h"

namespace lorvex::cli::output {
namespace {

// Redraws the spinner line on a thread of its own, sharing just the atomic stop flag with the
// ProgressPrinter that owns the thread. spawn_progress_printer_on creates the flag before the
// thread; stop sets it, joins, and only then clears the line and shows the cursor again, so no
// late redraw can follow. The label and start time are the thread's own copies, so moving the
// printer does not disturb it.
void run_progress_printer(std::string label, std::chrono::steady_clock::time_point start,
                          std::shared_ptr<std::atomic<bool>> stop) {
  (void)write_and_flush("\x1b[?25l");
  for (std::size_t i = 0; !stop->load(); ++i) {
    const auto now = std::chrono::steady_clock::now();
    const long long elapsed =
        now < start ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    (void)write_and_flush(progress_line(label, i, elapsed));
    // Sleeps in short slices so that a stop is seen well within one redraw period.
    for (int slice = 0; slice < 10 && !stop->load(); ++slice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace

std::string progress_line(std::string_view label, std::size_t tick, long long elapsed_seconds) {
  std::string line = "\r\x1b[K";
  line += tick % 2 == 0 ? "\u23f3" : "\u231b";
  line += ' ';
  line += label;
  line += " (" + std::to_string(elapsed_seconds) + "s)...";
  return line;
}

ProgressPrinter& ProgressPrinter::operator=(ProgressPrinter&& other) noexcept {
  if (this != &other) {
    // The current thread must be joined before thread_ is replaced: assigning over a joinable
    // std::thread ends the program.
    stop();
    start_ = other.start_;
    stop_flag_ = std::move(other.stop_flag_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ProgressPrinter::~ProgressPrinter() { stop(); }

void ProgressPrinter::stop() {
  if (stop_flag_) stop_flag_->store(true);
  // A default, moved-from or already stopped printer has no joinable thread, so a repeated stop,
  // such as the destructor's, writes nothing.
  if (thread_.joinable()) {
    thread_.join();
    (void)write_and_flush("\r\x1b[K\x1b[?25h");
  }
}

ProgressPrinter spawn_progress_printer(std::string_view label) {
  return spawn_progress_printer_on(label, is_console(1));
}

ProgressPrinter spawn_progress_printer_on(std::string_view label, bool terminal) {
  ProgressPrinter printer;
  printer.start_ = std::chrono::steady_clock::now();
  printer.stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  if (terminal) {
    printer.thread_ =
        std::thread(run_progress_printer, std::string(label), printer.start_, printer.stop_flag_);
  } else {
    (void)write_and_flush(std::string(label) + "...\n");
  }
  return printer;
}

}  // namespace lorvex::cli::output
