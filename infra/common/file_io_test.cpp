#include "infra/common/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "infra/common/unique_fd.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace lorvex::common {
namespace {

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

TEST(WriteAll, WritesEveryByteOrNamesTheFailure) {
  lorvex::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"one byte", "x"},
      {"text", "line one\nline two\n"},
      {"binary with zeros", std::string("a\0b\0\xff", 5)},
      {"larger than any single buffer", pattern(3 * 1024 * 1024 + 17)},
  };
  for (const Case& c : cases) {
    const auto path = dir / c.name;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd) << c.name;
    ASSERT_TRUE(write_all(fd.get(), c.bytes).has_value()) << c.name;
    ASSERT_EQ(fd.close(), 0);
    EXPECT_EQ(lorvex::testing::read_file(path), c.bytes) << c.name;
  }
  // The byte-span form writes the same bytes.
  const std::vector<std::uint8_t> span_bytes = {0, 1, 2, 0xFE, 0xFF};
  const auto span_path = dir / "span";
  UniqueFd span_fd(::open(span_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(write_all(span_fd.get(), span_bytes).has_value());
  span_fd.close();
  EXPECT_EQ(lorvex::testing::read_file(span_path), std::string("\0\1\2\xFE\xFF", 5));

  // Failures carry the errno of the failing write.
  EXPECT_EQ(write_all(-1, "x").error(), std::error_code(EBADF, std::generic_category()));
  UniqueFd read_only(::open(span_path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(write_all(read_only.get(), "x").error(),
            std::error_code(EBADF, std::generic_category()));
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  EXPECT_EQ(write_all(full.get(), "x").error(), std::error_code(ENOSPC, std::generic_category()));
  // Writing nothing never touches the descriptor.
  EXPECT_TRUE(write_all(-1, "").has_value());
}

std::atomic<int> g_signals_handled = 0;
void on_signal(int) { g_signals_handled.fetch_add(1); }

// SIGUSR1 interrupts a blocked system call of the test (no SA_RESTART) while the guard lives.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// Reads a pipe to its end; a read that a signal interrupted is repeated.
std::string drain(int fd, const std::function<void()>& before_each_read = {}) {
  std::string received;
  char buf[4096];
  for (;;) {
    if (before_each_read) before_each_read();
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return received;
    received.append(buf, static_cast<std::size_t>(n));
  }
}

// A write into a full pipe that a signal interrupts after some bytes returns a short count: the
// loop must go on with the rest and deliver every byte once, in order.
TEST(WriteAll, ContinuesAfterShortWrites) {
  InterruptingSignal interrupting;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const std::string bytes = pattern(4 * 1024 * 1024 + 3);
  std::atomic<bool> done = false;
  std::expected<void, std::error_code> result;
  std::thread writer([&] {
    result = write_all(write_end.get(), bytes);
    write_end.close();
    done = true;
  });
  const std::string received = drain(read_end.get(), [&] {
    if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
  });
  writer.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
}

// The scheduler state of a thread of this process ('S' while it sleeps in a blocking call).
char thread_state(pid_t tid) {
  const std::string stat =
      lorvex::testing::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// A write that blocks on a full pipe before any of its bytes went in fails with EINTR when a
// signal arrives: the loop must try again rather than report a failure.
TEST(WriteAll, RetriesAWriteInterruptedBeforeAnyByte) {
  InterruptingSignal interrupting;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // Fill the pipe, then make the write end blocking again: the writer's first write waits.
  std::string prefill;
  const std::string block(4096, 'p');
  for (;;) {
    const ssize_t n = ::write(write_end.get(), block.data(), block.size());
    if (n < 0) break;
    prefill.append(block, 0, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, 0), 0);
  ASSERT_EQ(::fcntl(read_end.get(), F_SETFL, 0), 0);

  const std::string bytes = pattern(100 * 1024);
  std::atomic<pid_t> tid = 0;
  std::expected<void, std::error_code> result;
  std::thread writer([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    result = write_all(write_end.get(), bytes);
    write_end.close();
  });
  ASSERT_TRUE(lorvex::testing::eventually([&] { return tid != 0 && thread_state(tid) == 'S'; }));
  const int handled_before = g_signals_handled;
  ::pthread_kill(writer.native_handle(), SIGUSR1);
  // The handler runs as the interrupted write returns; only then is room made in the pipe, so
  // the write cannot have taken any byte before the signal.
  ASSERT_TRUE(lorvex::testing::eventually([&] { return g_signals_handled > handled_before; }));
  const std::string received = drain(read_end.get());
  writer.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(received == prefill + bytes);
}

TEST(ReadFile, ContentLimitsAndRefusals) {
  lorvex::testing::TempDir dir;
  const std::string big = pattern(200 * 1024 + 5);
  dir.write("empty", "");
  dir.write("small", "hello\n");
  dir.write("big", big);
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir / "small", dir / "link");

  struct Case {
    std::string name;
    std::filesystem::path path;
    ReadFileOptions options;
    std::optional<std::string> content;  // nothing: an error with `error_number`
    int error_number = 0;
  };
  const Case cases[] = {
      {"empty file", dir / "empty", {}, "", 0},
      {"small file", dir / "small", {}, "hello\n", 0},
      {"big file, no limit", dir / "big", {}, big, 0},
      {"limit equal to the size", dir / "small", {.max_bytes = 6}, "hello\n", 0},
      {"limit one short", dir / "small", {.max_bytes = 5}, std::nullopt, EFBIG},
      {"limit zero, empty file", dir / "empty", {.max_bytes = 0}, "", 0},
      {"limit zero, non-empty file", dir / "small", {.max_bytes = 0}, std::nullopt, EFBIG},
      {"limit inside a later block", dir / "big", {.max_bytes = 150 * 1024}, std::nullopt, EFBIG},
      {"missing file", dir / "missing", {}, std::nullopt, ENOENT},
      {"folder", dir / "folder", {}, std::nullopt, EISDIR},
      {"FIFO is refused without blocking", dir / "fifo", {}, std::nullopt, EINVAL},
      {"link followed", dir / "link", {}, "hello\n", 0},
      {"link refused", dir / "link", {.follow_links = false}, std::nullopt, ELOOP},
      {"plain file with links refused", dir / "small", {.follow_links = false}, "hello\n", 0},
  };
  for (const Case& c : cases) {
    const auto text = read_file(c.path, c.options);
    const auto bytes = read_file_bytes(c.path, c.options);
    if (c.content) {
      ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().message;
      EXPECT_TRUE(*text == *c.content) << c.name;
      ASSERT_TRUE(bytes.has_value()) << c.name;
      EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == *c.content) << c.name;
    } else {
      ASSERT_FALSE(text.has_value()) << c.name;
      EXPECT_EQ(text.error().error_number, c.error_number) << c.name;
      EXPECT_EQ(text.error().too_large(), c.error_number == EFBIG) << c.name;
      EXPECT_NE(text.error().message.find(c.path.string()), std::string::npos)
          << c.name << ": " << text.error().message;
      ASSERT_FALSE(bytes.has_value()) << c.name;
      EXPECT_EQ(bytes.error().error_number, c.error_number) << c.name;
    }
  }
  EXPECT_EQ(read_file(dir / "small", {.max_bytes = 5}).error().message,
            (dir / "small").string() + " is larger than 5 bytes");
  EXPECT_EQ(read_file(dir / "folder").error().message,
            (dir / "folder").string() + " is not a regular file");
  EXPECT_TRUE(read_file(dir / "missing").error().message.starts_with("open "));
}

// Files of /proc report a size of 0: the content is read to its end all the same, and the limit
// holds without the size to go by.
TEST(ReadFile, SizeZeroFilesOfProc) {
  const auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  const auto limited = read_file("/proc/self/status", {.max_bytes = 8});
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(limited.error().too_large());
}

TEST(ReadFd, ReadsAPipeToItsEndWithinTheLimit) {
  struct Case {
    std::string name;
    std::string written;
    std::optional<std::uint64_t> limit;
    bool fits;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt, true},
      {"text", "one\ntwo", std::nullopt, true},
      {"more than a pipe holds", pattern(300 * 1024), std::nullopt, true},
      {"exactly the limit", "12345", 5, true},
      {"one past the limit", "123456", 5, false},
      {"far past the limit", pattern(300 * 1024), 1000, false},
  };
  // The reader stops early when the content is too large: the writer then gets EPIPE instead of
  // the signal that would end the test program.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    std::thread writer([&] {
      (void)write_all(write_end.get(), c.written);  // fails once the reader stops (too large)
      write_end.close();
    });
    const auto text = read_fd(read_end.get(), c.limit);
    read_end.close();  // a writer still blocked on a full pipe gets EPIPE and ends
    writer.join();
    if (c.fits) {
      ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().message;
      EXPECT_TRUE(*text == c.written) << c.name;
    } else {
      ASSERT_FALSE(text.has_value()) << c.name;
      EXPECT_TRUE(text.error().too_large()) << c.name;
    }
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  const auto bad = read_fd_bytes(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().error_number, EBADF);
}

}  // namespace
}  // namespace lorvex::common
