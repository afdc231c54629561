// The full-screen text UIs as a user meets them: the real program on a pseudo-terminal, driven by
// keys and mouse reports, and the terminal's modes and screens checked after it quits, after a
// command ran on the normal screen and after a signal. In a pipe the same commands print.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>

#include "cli/testing/program_fixture.h"
#include "testing/http_server.h"

namespace lorvex::cli::test {
namespace {

// One run of the program on a pseudo-terminal of 100 x 30.
class Screen {
 public:
  Screen(const std::vector<std::string>& args, const RunOptions& base) {
    RunOptions options = base;
    options.pty = true;
    options.pty_columns = 100;
    options.pty_rows = 30;
    child_ = spawn_lorvex(args, options);
    EXPECT_GT(child_.pid, 0);
  }
  ~Screen() {
    if (child_.pid > 0 && !reaped_) {
      ::kill(child_.pid, SIGKILL);
      ::waitpid(child_.pid, nullptr, 0);
    }
    if (child_.out_fd >= 0) ::close(child_.out_fd);
    if (child_.err_fd >= 0) ::close(child_.err_fd);
  }

  // Reads until the output holds `text` `times` times; false after a generous bound.
  bool wait_for(std::string_view text, std::size_t times = 1) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count(text) < times) {
      if (std::chrono::steady_clock::now() > limit || !read_some(500)) {
        if (count(text) >= times) return true;
        if (std::chrono::steady_clock::now() > limit || closed_) return false;
      }
    }
    return true;
  }
  void send(std::string_view bytes) {
    ASSERT_EQ(::write(child_.out_fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // The terminal modes of the pseudo-terminal as the program left them.
  termios modes() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(child_.out_fd, &t), 0);
    return t;
  }
  // Reads to the end and reaps the child; its exit code, or -signal.
  int finish() {
    while (!closed_ && read_some(1000)) {
    }
    int status = 0;
    ::waitpid(child_.pid, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  const std::string& out() const { return out_; }
  pid_t pid() const { return child_.pid; }

 private:
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (auto at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
    return n;
  }
  bool read_some(int timeout_ms) {
    pollfd fd{child_.out_fd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeout_ms);
    if (ready <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::read(child_.out_fd, buffer, sizeof buffer);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    out_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  Child child_;
  std::string out_;
  bool closed_ = false;
  bool reaped_ = false;
};

constexpr std::string_view kEnterScreen = "\x1b[?1049h";
constexpr std::string_view kLeaveScreen = "\x1b[?1049l";

bool line_mode(const termios& t) { return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0; }

// The output ends in line mode: the normal screen and the cursor come back after the last entry.
void expect_left_full_screen(const std::string& out) {
  const auto entered = out.rfind(kEnterScreen);
  ASSERT_NE(entered, std::string::npos);
  const auto left = out.rfind(kLeaveScreen);
  ASSERT_NE(left, std::string::npos);
  EXPECT_GT(left, entered);
  EXPECT_NE(out.find("\x1b[?25h", entered), std::string::npos);
  EXPECT_NE(out.find("\x1b[?1000l", entered), std::string::npos);
}

class FullScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_update_check(dir_);
    ids_ = vault_with_documents(dir_,
                                {{"alpha.md", "# Alpha\n\nfirst body"}, {"beta.md", "beta body"}});
    options_ = in_home(dir_);
  }
  lorvex::testing::TempDir dir_;
  std::map<std::string, std::string> ids_;
  RunOptions options_;
};

TEST_F(FullScreen, WorkbenchRunsOnATerminalAndRestoresIt) {
  Screen screen({"docs", "list", "v/kb.vault"}, options_);
  ASSERT_TRUE(screen.wait_for("[2] Documents (Docs)")) << screen.out();
  EXPECT_FALSE(line_mode(screen.modes()));
  EXPECT_NE(screen.out().find("\x1b[?1006h"), std::string::npos);
  // The reader opens on the cursor row and closes again.
  screen.send("v");
  ASSERT_TRUE(screen.wait_for("versions total)")) << screen.out();
  screen.send("q");
  // Search narrows the list; the wheel over the detail pane is taken; Tab reaches the Sources tab.
  screen.send("/beta");
  ASSERT_TRUE(screen.wait_for("/ Search:")) << screen.out();
  screen.send("\r\x1b[<65;80;5M\t");
  ASSERT_TRUE(screen.wait_for("[3] Sources (Sources)")) << screen.out();
  screen.send("q");
  EXPECT_EQ(screen.finish(), 0);
  expect_left_full_screen(screen.out());
  EXPECT_TRUE(line_mode(screen.modes()));
}

TEST_F(FullScreen, ProcessAndJobsCommandsWithoutATargetOpenTheirView) {
  struct Case {
    std::vector<std::string> args;
    const char* tab;
  };
  const Case cases[] = {
      {{"process", "ocr", "v/kb.vault"}, "[2] Documents (Docs)"},
      {{"process", "clean", "v/kb.vault"}, "[2] Documents (Docs)"},
      {{"jobs", "list", "v/kb.vault"}, "[5] Jobs (Jobs)"},
      {{"jobs", "retry", "v/kb.vault"}, "[5] Jobs (Jobs)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Screen screen(c.args, options_);
    ASSERT_TRUE(screen.wait_for(c.tab)) << screen.out();
    screen.send("q");
    EXPECT_EQ(screen.finish(), 0);
    expect_left_full_screen(screen.out());
  }
}

TEST_F(FullScreen, WorkbenchCleanActionRunsTheCleanCommand) {
  // A chat model on 127.0.0.1 that answers a cleaning request with its own text.
  lorvex::testing::HttpServer model(
      [](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        std::string text;
        if (body.is_object()) {
          for (const auto& m : body.value("messages", nlohmann::json::array())) {
            if (!m.contains("content") || !m["content"].is_array()) continue;
            for (const auto& part : m["content"]) text = part.value("text", text);
          }
        }
        const nlohmann::json reply{
            {"choices", nlohmann::json::array({{{"message", {{"content", text}}}}})}};
        w.reply(200, reply.dump(), {{"Content-Type", "application/json"}});
      });
  auto o = options_;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
  ASSERT_EQ(
      run_lorvex({"model", "add", "v/kb.vault", "near", "--endpoint",
                  model.url("/v1/chat/completions"), "--model", "m", "--key", "sk-1", "--active"},
                 o)
          .exit_code,
      0);
  Screen screen({"docs", "list", "v/kb.vault"}, o);
  ASSERT_TRUE(screen.wait_for("[2] Documents (Docs)")) << screen.out();
  screen.send("c");
  // The clean command runs on the normal screen with its statement and result line.
  ASSERT_TRUE(screen.wait_for("data_boundary: external_https_openai_compatible")) << screen.out();
  ASSERT_TRUE(screen.wait_for("[Passed]")) << screen.out();
  ASSERT_TRUE(screen.wait_for(kEnterScreen, 2)) << screen.out();
  screen.send("q");
  EXPECT_EQ(screen.finish(), 0);
  expect_left_full_screen(screen.out());
  EXPECT_EQ(query_one(dir_ / "v/kb.vault",
                      "SELECT COUNT(*) FROM document_version WHERE kind = 'ai_cleaned'"),
            "1");
}

TEST_F(FullScreen, WorkbenchHandsTheTerminalToACommandAndTakesItBack) {
  Screen screen({"docs", "list", "v/kb.vault"}, options_);
  ASSERT_TRUE(screen.wait_for("[2] Documents (Docs)")) << screen.out();
  screen.send("d");
  ASSERT_TRUE(screen.wait_for("Type yes to confirm")) << screen.out();
  // The command asks on the normal screen in line mode.
  EXPECT_TRUE(line_mode(screen.modes()));
  screen.send("no\r");
  ASSERT_TRUE(screen.wait_for(kEnterScreen, 2)) << screen.out();
  ASSERT_TRUE(screen.wait_for("Removed 1 document")) << screen.out();
  screen.send("q");
  EXPECT_EQ(screen.finish(), 0);
  expect_left_full_screen(screen.out());
  EXPECT_EQ(query_one(dir_ / "v/kb.vault", "SELECT COUNT(*) FROM local_document"), "2");
}

TEST_F(FullScreen, RemovalManagerRemovesTheSelectedDocument) {
  Screen screen({"docs", "rm", "v/kb.vault"}, options_);
  ASSERT_TRUE(screen.wait_for("Document Removal Manager")) << screen.out();
  // A click on the first row selects nothing (it is the cursor row already: it toggles).
  screen.send("\x1b[<0;10;3M");
  ASSERT_TRUE(screen.wait_for("(1 selected)")) << screen.out();
  screen.send("d");
  ASSERT_TRUE(screen.wait_for("Confirm removal")) << screen.out();
  screen.send("y");
  ASSERT_TRUE(screen.wait_for("Successfully removed 1")) << screen.out();
  screen.send("q");
  EXPECT_EQ(screen.finish(), 0);
  expect_left_full_screen(screen.out());
  EXPECT_EQ(query_one(dir_ / "v/kb.vault", "SELECT COUNT(*) FROM local_document"), "1");
}

TEST_F(FullScreen, SettingsSavesAndASignalRestoresTheTerminal) {
  Screen screen({"settings"}, options_);
  ASSERT_TRUE(screen.wait_for("Lorvex Settings")) << screen.out();
  // Down to the authentication mode, Enter cycles it to hmac and saves.
  screen.send("jj\r");
  ASSERT_TRUE(screen.wait_for("to hmac.")) << screen.out();
  EXPECT_NE(lorvex::testing::read_file(dir_ / "home/config.toml").find("hmac"), std::string::npos);
  EXPECT_FALSE(line_mode(screen.modes()));
  ::kill(screen.pid(), SIGTERM);
  EXPECT_EQ(screen.finish(), -SIGTERM);
  expect_left_full_screen(screen.out());
  EXPECT_TRUE(line_mode(screen.modes()));
}

TEST_F(FullScreen, PipesKeepTheirPrintedOutput) {
  const auto list = run_lorvex({"docs", "list", "v/kb.vault"}, options_);
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_NE(list.out.find("alpha"), std::string::npos);
  EXPECT_EQ(list.out.find(kEnterScreen), std::string::npos);
  const auto sources = run_lorvex({"source", "list", "v/kb.vault"}, options_);
  EXPECT_EQ(sources.exit_code, 0);
  EXPECT_EQ(sources.out.find(kEnterScreen), std::string::npos);
  const auto settings = run_lorvex({"settings"}, options_);
  EXPECT_EQ(settings.exit_code, 1);
  EXPECT_NE(settings.err.find("Settings TUI requires an interactive terminal"), std::string::npos);
  const auto edit = run_lorvex({"config", "edit"}, options_);
  EXPECT_EQ(edit.exit_code, 1);
  const auto rm = run_lorvex({"docs", "rm", "v/kb.vault"}, options_);
  EXPECT_EQ(rm.exit_code, 1);
  EXPECT_EQ(rm.out.find(kEnterScreen), std::string::npos);
}

}  // namespace
}  // namespace lorvex::cli::test
