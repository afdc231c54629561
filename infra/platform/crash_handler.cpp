// The crash handler: see crash_handler.h.
//
// The fault path runs inside a signal handler: it formats into fixed buffers by hand, computes
// local time from time() and the UTC offset captured at install (localtime is not safe there),
// and touches the file system only through open, write and close. It runs on an alternate stack
// so a stack overflow can still be reported.
#include "infra/platform/crash_handler.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <typeinfo>

#include "infra/common/file_io.h"

namespace lorvex::platform {
namespace {

// Writes a report when the process dies from a fatal signal or an unhandled C++ exception, then
// lets it end by the default action. install_crash_handler must run first: it fills g_state and
// registers on_fault for these signals and on_terminate for exceptions. Both build a text headed
// by time and thread, store it with write_report and may open a dialog through show_dialog. They
// share the handled flag, so a process writes at most one report. on_fault formats into Buf
// without allocating, while on_terminate runs outside a signal handler and uses std::string and a
// backtrace.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Fixed arrays and plain values, so the signal handler can read them without allocating or
// locking. Everything except handled is written during installation and only read afterwards.
struct State {
  char log_dir[4096] = {};
  char dialog_program[4096] = {};
  bool display = false;
  pid_t main_tid = 0;
  long utc_offset = 0;
  std::atomic<bool> handled{false};
};
State g_state;

// A small fixed buffer with append operations that never allocate.
struct Buf {
  char data[8192];
  std::size_t len = 0;
  // A null pointer adds nothing, and text that does not fit is cut off. The check on len + 1 keeps
  // one byte free for the terminator that c_str writes.
  void add(const char* s) {
    while (s != nullptr && *s != '\0' && len + 1 < sizeof data) data[len++] = *s++;
  }
  void add(std::string_view s) {
    for (char c : s) {
      if (len + 1 >= sizeof data) break;
      data[len++] = c;
    }
  }
  // Digits are produced from the lowest up and then copied out in reverse, with zeros added before
  // the reversal so that they end up in front. The value 7 with width 2 gives "07", and 255 in
  // base 16 gives "ff".
  void number(unsigned long v, int width = 0, int base = 10, bool upper = false) {
    char tmp[32];
    int n = 0;
    do {
      const int d = static_cast<int>(v % static_cast<unsigned long>(base));
      tmp[n++] = static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
      v /= static_cast<unsigned long>(base);
    } while (v != 0 && n < 31);
    while (n < width && n < 31) tmp[n++] = '0';
    while (n > 0) {
      if (len + 1 >= sizeof data) break;
      data[len++] = tmp[--n];
    }
  }
  const char* c_str() {
    data[len] = '\0';
    return data;
  }
};

// Local civil time of `t` from the captured offset (days-from-civil inverse, Howard Hinnant).
struct Civil {
  long year;
  unsigned month, day, hour, minute, second;
};
Civil civil_time(std::time_t t) {
  long s = static_cast<long>(t) + g_state.utc_offset;
  long days = s / 86400;
  long rem = s % 86400;
  // C++ division rounds towards zero, so times before 1970 need a correction: -1 second gives day
  // 0 and remainder -1, which becomes day -1 at 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Shifts the count to start at 1 March of year 0, so the leap day falls at the end of a year.
  // For 1 January 1970, days becomes 719468, giving era 4, doe 135080, yoe 369 and doy 306. Then
  // mp is 10, so month 1 and day 1, and the year is 369 + 1600 + 1 = 1970.
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const long y = static_cast<long>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return Civil{y,
               m,
               d,
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

// The same moment reads "2026-01-02 03:04:05" in the report and "20260102-030405" in the file
// name, which avoids spaces and colons.
void add_stamp(Buf& b, const Civil& c, bool for_file_name) {
  b.number(static_cast<unsigned long>(c.year), 4);
  if (!for_file_name) b.add("-");
  b.number(c.month, 2);
  if (!for_file_name) b.add("-");
  b.number(c.day, 2);
  b.add(for_file_name ? "-" : " ");
  b.number(c.hour, 2);
  if (!for_file_name) b.add(":");
  b.number(c.minute, 2);
  if (!for_file_name) b.add(":");
  b.number(c.second, 2);
}

void thread_name(Buf& b) {
  // The main thread is recognised by its id, as recorded at installation, and not by its system
  // name, which for the main thread is normally the program's.
  if (static_cast<pid_t>(::gettid()) == g_state.main_tid) {
    b.add("main");
    return;
  }
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name) == 0 && name[0] != '\0') {
    b.add(name);
  } else {
    b.add("<unnamed>");
  }
}

// Appends `text` to the report file; its path goes to `path` (empty when it failed).
void write_report(const Civil& when, const char* text, std::size_t len, Buf& path) {
  path.add(g_state.log_dir);
  path.add("/crash-");
  add_stamp(path, when, true);
  path.add(".log");
  ::mkdir(g_state.log_dir, 0755);
  // Names have a resolution of one second, so appending keeps an existing report of the same
  // second. The result of mkdir is not needed: it also fails when the directory exists, and a
  // directory that is really missing makes this open fail.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    // An empty path tells show_dialog that no report file can be named.
    path.len = 0;
    return;
  }
  // write_all allocates nothing: it is safe here, inside the signal handler.
  const bool written = common::write_all(fd, std::string_view(text, len)).has_value();
  ::close(fd);
  if (!written) path.len = 0;
}

// Starts the dialog program for the report and waits for it.
void show_dialog(const char* kind, Buf& report_path) {
  // Needs both a graphical session and a configured program; otherwise the crash leaves only the
  // file.
  if (!g_state.display || g_state.dialog_program[0] == '\0') return;
  const char* report = report_path.len == 0 ? "" : report_path.c_str();
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* const argv[] = {g_state.dialog_program, const_cast<char*>("--crash-dialog"),
                          const_cast<char*>(kind), const_cast<char*>(report), nullptr};
    ::execv(g_state.dialog_program, argv);
    ::_exit(127);
  }
  // The crashing process stays alive until the dialog closes. If execv fails, the child leaves
  // through _exit without running this process's exit handlers, and the wait ends at once.
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "SIGNAL";
  }
}

void on_fault(int sig, siginfo_t* info, void*) {
  // The exchange lets exactly one caller report. Later faults, in other threads or during
  // reporting, skip to the default action. The signal raised at the end stays blocked while its
  // handler runs, so it takes effect on return.
  if (!g_state.handled.exchange(true)) {
    const Civil now = civil_time(std::time(nullptr));
    Buf line;
    line.add("[");
    add_stamp(line, now, false);
    line.add("] exception code=");
    line.add(signal_name(sig));
    line.add(" address=0x");
    line.number(reinterpret_cast<unsigned long>(info != nullptr ? info->si_addr : nullptr), 0, 16);
    line.add(" thread=");
    thread_name(line);
    line.add(" library=");
    Dl_info dl{};
    const char* library = nullptr;
    // Looks up which loaded object contains the fault address and keeps only the file name after
    // the last slash. An address inside no object, such as null, is reported as "<unknown>".
    if (info != nullptr && ::dladdr(info->si_addr, &dl) != 0 && dl.dli_fname != nullptr) {
      library = std::strrchr(dl.dli_fname, '/');
      library = library != nullptr ? library + 1 : dl.dli_fname;
    }
    line.add(library != nullptr ? library : "<unknown>");
    line.add(" cause=");
    line.add(crash_cause(sig));
    line.add("\n");
    Buf path;
    write_report(now, line.data, line.len, path);
    show_dialog("exception", path);
  }
  // The default action ends the process as it would have ended without the handler.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_terminate() {
  // This text stays when the exception is neither a std::exception nor a string, or when terminate
  // was called without one.
  std::string message = "panic (非字符串负载)";
  if (auto current = std::current_exception()) {
    try {
      // Rethrowing is the way to learn the type of the current exception; each handler below
      // extracts its text, and the last one swallows the rest so nothing escapes.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s;
    } catch (...) {
    }
  }
  if (!g_state.handled.exchange(true)) {
    const Civil now = civil_time(std::time(nullptr));
    Buf head;
    head.add("[");
    add_stamp(head, now, false);
    head.add("] panic thread=");
    thread_name(head);
    head.add(" location=<terminate>");
    std::string report(head.data, head.len);
    report += "\n" + message + "\n";
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    if (char** symbols = ::backtrace_symbols(frames, n)) {
      for (int i = 0; i < n; ++i) report += std::string(symbols[i]) + "\n";
      std::free(symbols);
    }
    Buf path;
    write_report(now, report.data(), report.size(), path);
    // A panic in another thread is written to the file but opens no dialog.
    if (static_cast<pid_t>(::gettid()) == g_state.main_tid) show_dialog("panic", path);
  }
  ::signal(SIGABRT, SIG_DFL);
  // SIGABRT was set back to its default just before, so this abort ends the process without
  // passing through on_fault.
  std::abort();
}

}  // namespace

// Signals other than these three yield empty text, so a SIGFPE or SIGABRT report ends with a bare
// "cause=".
std::string_view crash_cause(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
    case SIGBUS:
      return "访问冲突";
    case SIGILL:
      return "非法指令";
    default:
      return "";
  }
}

void install_crash_handler(const CrashHandlerOptions& options) {
  const std::string dir = options.log_dir.string();
  // Copies at most one byte less than the array holds; the zeroed last byte keeps the text
  // terminated, and a longer path is cut.
  std::strncpy(g_state.log_dir, dir.c_str(), sizeof g_state.log_dir - 1);
  if (options.dialog_program) {
    std::strncpy(g_state.dialog_program, options.dialog_program->c_str(),
                 sizeof g_state.dialog_program - 1);
  }
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  g_state.display = (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
  // Whoever calls this counts as the main thread from now on, so installation belongs on the real
  // main thread.
  g_state.main_tid = static_cast<pid_t>(::gettid());
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The offset is fixed here, so report times do not follow a later change to or from daylight
  // saving time.
  g_state.utc_offset = local.tm_gmtoff;
  // Load backtrace's unwinder now, not for the first time in a dying process.
  void* warm[1];
  (void)::backtrace(warm, 1);

  // Static, because the stack has to exist for as long as the handlers are registered. sigaltstack
  // applies to the calling thread.
  static char alternate_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alternate_stack;
  ss.ss_size = sizeof alternate_stack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // Registered after g_state is complete, since a fault may arrive immediately afterwards and
  // on_fault reads the directory, offset and thread id from it.
  for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
  std::set_terminate(on_terminate);
}

}  // namespace lorvex::platform
