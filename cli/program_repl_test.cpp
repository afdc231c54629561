// The interactive session driven as a person would: the real program on a pseudo-terminal,
// keys typed into it, the screen it draws read back. Also the session with piped input.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "cli/testing/program_fixture.h"

namespace lorvex::cli {
namespace {

namespace fs = std::filesystem;
using test::in_home;
using test::lines_of;
using test::run_lorvex;
using test::vault_with_documents;

constexpr unsigned short kRows = 24;

// One running session on a pseudo-terminal. Cursor position queries are answered with row 5.
class Session {
 public:
  Session(const std::vector<std::string>& args, test::RunOptions options) {
    options.pty = true;
    options.pty_rows = kRows;
    options.env["NO_COLOR"] = "1";
    child_ = test::spawn_lorvex(args, options);
    EXPECT_GT(child_.pid, 0);
  }
  ~Session() {
    if (child_.pid > 0 && !reaped_) {
      ::kill(child_.pid, SIGKILL);
      finish();
    }
  }

  // Reads what the program writes until `text` has appeared since the last mark.
  bool wait_for(std::string_view text, int seconds = 30) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (screen_.find(text, mark_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > limit || !pump(100)) {
        ADD_FAILURE() << "never saw " << text << " in " << screen_.substr(mark_);
        return false;
      }
    }
    return true;
  }
  // Reads for a while (nothing to wait for).
  void settle(int ms) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < limit && pump(20)) {
    }
  }
  // Waits until the status bar has been drawn for a new prompt: the line reader has the
  // terminal in raw mode from then on.
  bool wait_ready(int seconds = 30) {
    return wait_for("\x1b[" + std::to_string(kRows) + ";1H\x1b[2K", seconds);
  }
  void type(std::string_view keys) {
    mark_ = screen_.size();
    (void)::write(child_.out_fd, keys.data(), keys.size());
  }
  // The input row as last drawn (the prompt and the visible text).
  std::string input_row() const {
    const std::string start = "\x1b[" + std::to_string(kRows - 1) + ";1H\x1b[2K";
    const auto at = screen_.rfind(start);
    if (at == std::string::npos) return {};
    const auto end = screen_.find("\x1b[0m", at + start.size());
    return screen_.substr(at + start.size(), end - at - start.size());
  }
  std::string status_row() const {
    const std::string start = "\x1b[" + std::to_string(kRows) + ";1H\x1b[2K";
    const auto at = screen_.rfind(start);
    if (at == std::string::npos) return {};
    return screen_.substr(at + start.size(), screen_.find("\x1b[0m", at) - at - start.size());
  }
  const std::string& screen() const { return screen_; }
  std::string since_mark() const { return screen_.substr(mark_); }
  void resize(unsigned short columns, unsigned short rows) {
    struct winsize ws {};
    ws.ws_col = columns;
    ws.ws_row = rows;
    ::ioctl(child_.out_fd, TIOCSWINSZ, &ws);
    ::kill(child_.pid, SIGWINCH);
  }
  test::RunResult finish() {
    auto result = test::finish(child_, "");
    reaped_ = true;
    result.out = screen_ + result.out;
    return result;
  }

 private:
  bool pump(int timeout_ms) {
    pollfd fd{child_.out_fd, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) return true;
    char buffer[65536];
    const ssize_t n = ::read(child_.out_fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    const std::string_view got(buffer, static_cast<std::size_t>(n));
    screen_.append(got);
    if (got.find("\x1b[6n") != std::string_view::npos) {
      (void)::write(child_.out_fd, "\x1b[5;1R", 6);
    }
    return true;
  }

  test::Child child_;
  bool reaped_ = false;
  std::string screen_;
  std::size_t mark_ = 0;
};

constexpr std::string_view kPrompt = "lorvex \u00bb ";

TEST(ReplSession, FirstRunCreatesTheDefaultVaultAndHistorySurvivesARestart) {
  lorvex::testing::TempDir dir;
  test::quiet_update_check(dir);
  const auto opts = in_home(dir);
  {
    Session s({}, opts);
    ASSERT_TRUE(s.wait_for("First run: created the default knowledge base at " +
                           (dir / "home/default.vault").string()));
    ASSERT_TRUE(s.wait_ready());
    EXPECT_TRUE(fs::is_regular_file(dir / "home/default.vault"));
    EXPECT_TRUE(s.screen().find("Local knowledge base client") != std::string::npos);
    // On the session's terminal the document list is the full-screen workbench; q returns.
    s.type("docs list\r");
    ASSERT_TRUE(s.wait_for("[2] Documents (Docs)"));
    s.type("q");
    ASSERT_TRUE(s.wait_ready());
    s.type("docs search secret-term\r");  // may carry a secret: never recorded
    ASSERT_TRUE(s.wait_for("hit(s) found"));
    s.type("   \r");  // blank: nothing happens
    s.settle(300);
    s.type("exit\r");
    ASSERT_TRUE(s.wait_for("Goodbye."));
    const auto r = s.finish();
    EXPECT_EQ(r.exit_code, 0);
  }
  EXPECT_EQ(lorvex::testing::read_file(dir / "home/history"), "#V2\ndocs list\nexit\n");
  {
    // The next start opens the same vault silently and recalls the history.
    Session s({}, opts);
    ASSERT_TRUE(s.wait_ready());
    EXPECT_EQ(s.screen().find("First run"), std::string::npos);
    s.type("\x1b[A");
    s.settle(300);
    EXPECT_EQ(s.input_row(), std::string(kPrompt) + "exit");
    s.type("\x1b[A");
    s.settle(300);
    EXPECT_EQ(s.input_row(), std::string(kPrompt) + "docs list");
    s.type("\x1b[A");  // at the oldest entry Up stays there
    s.settle(300);
    EXPECT_EQ(s.input_row(), std::string(kPrompt) + "docs list");
    s.type("\x1b[B\x1b[B");  // back down to the line being typed (empty)
    s.settle(300);
    EXPECT_EQ(s.input_row(), std::string(kPrompt));
    // Reverse search: each letter narrows to the newest entry holding the text so far.
    s.type(
        "\x12"
        "ex");
    s.settle(300);
    EXPECT_EQ(s.input_row(), std::string(kPrompt) + "exit");
    s.type("\x1b");  // Esc leaves search mode with the line as it is
    s.settle(200);
    s.type("\x15");  // Ctrl+U
    s.settle(200);
    EXPECT_EQ(s.input_row(), std::string(kPrompt));
    s.type("\x04");  // Ctrl+D on an empty line
    ASSERT_TRUE(s.wait_for("Goodbye."));
    EXPECT_EQ(s.finish().exit_code, 0);
  }
}

TEST(ReplSession, CompletionEditingAndTheStatusBar) {
  lorvex::testing::TempDir dir;
  test::quiet_update_check(dir);
  auto ids = vault_with_documents(dir, {{"alpha.md", "# alpha\n"}, {"beta.md", "# beta\n"}});
  ASSERT_EQ(ids.size(), 2u);
  const std::string first_id = test::query_one(
      dir / "v/kb.vault", "SELECT id FROM local_document ORDER BY created_at, id LIMIT 1");
  Session s({"--vault", "v/kb.vault"}, in_home(dir));
  ASSERT_TRUE(s.wait_ready());
  EXPECT_TRUE(s.screen().find("Documents: 2") != std::string::npos);
  const std::string status = s.status_row();
  EXPECT_TRUE(status.find("kb.vault") != std::string::npos) << status;
  EXPECT_TRUE(status.find("Lorvex v0.1.1") != std::string::npos) << status;

  s.type("do\t");
  s.settle(300);
  EXPECT_EQ(s.input_row(), std::string(kPrompt) + "docs");
  s.type(" v\t");
  s.settle(300);
  EXPECT_EQ(s.input_row(), std::string(kPrompt) + "docs view");
  s.type("\t");  // the next candidate of the cycle
  s.settle(300);
  EXPECT_EQ(s.input_row(), std::string(kPrompt) + "docs versions");
  s.type(" \t");  // a document id where the grammar expects one
  s.settle(300);
  // Two ids that begin alike are first completed to what they share; the next Tab takes the
  // first of them.
  std::size_t shared = 0;
  while (shared < ids["alpha"].size() && shared < ids["beta"].size() &&
         ids["alpha"][shared] == ids["beta"][shared]) {
    ++shared;
  }
  if (shared > 0) {
    EXPECT_EQ(s.input_row(),
              std::string(kPrompt) + "docs versions " + ids["alpha"].substr(0, shared));
    s.type("\t");
    s.settle(300);
  }
  const std::string row = s.input_row();
  EXPECT_TRUE(row == std::string(kPrompt) + "docs versions " + ids["alpha"] ||
              row == std::string(kPrompt) + "docs versions " + ids["beta"])
      << row;
  EXPECT_EQ(row, std::string(kPrompt) + "docs versions " + first_id);
  s.type("\x17");  // Ctrl+W cuts the id
  s.settle(300);
  EXPECT_EQ(s.input_row(), std::string(kPrompt) + "docs versions ");
  s.type("\x19");  // Ctrl+Y puts it back
  s.settle(300);
  EXPECT_EQ(s.input_row(), std::string(kPrompt) + "docs versions " + first_id);
  s.type("\r");
  ASSERT_TRUE(s.wait_for("Version number"));
  ASSERT_TRUE(s.wait_ready());

  // Ctrl+C drops the line and the session goes on.
  s.type("model\x03");
  s.settle(300);
  EXPECT_EQ(s.input_row(), std::string(kPrompt));
  // An unknown command fails (its message goes to standard error) and the status bar says so.
  s.type("model\r");
  ASSERT_TRUE(s.wait_ready());
  s.settle(500);
  EXPECT_TRUE(s.status_row().find("[Failed]") != std::string::npos) << s.status_row();
  // vault check gets the session vault.
  s.type("vault check\r");
  ASSERT_TRUE(s.wait_for("Vault integrity: ok"));
  s.settle(500);
  EXPECT_TRUE(s.status_row().find("[Success]") != std::string::npos) << s.status_row();

  // A size change is redrawn in full at the new rows.
  s.resize(100, 30);
  s.settle(600);
  EXPECT_TRUE(s.since_mark().find("\x1b[1;28r") != std::string::npos) << s.since_mark();
  s.type("quit\r");
  ASSERT_TRUE(s.wait_for("Goodbye."));
  EXPECT_EQ(s.finish().exit_code, 0);
}

// Ctrl+C at a confirmation question cancels the question, not the session; the session then
// goes on and ends normally with the terminal restored.
TEST(ReplSession, CtrlCCancelsTheQuestionAndKeepsTheSession) {
  lorvex::testing::TempDir dir;
  test::quiet_update_check(dir);
  auto ids = vault_with_documents(dir, {{"alpha.md", "# alpha\n"}});
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids.begin()->second;
  Session s({"--vault", "v/kb.vault"}, in_home(dir));
  ASSERT_TRUE(s.wait_ready());
  s.type("docs rm " + id + "\r");
  ASSERT_TRUE(s.wait_for("Type yes to confirm: "));
  s.type("\x03");  // the terminal is in its normal mode here: Ctrl+C is SIGINT
  ASSERT_TRUE(s.wait_for("Operation canceled."));
  ASSERT_TRUE(s.wait_ready());
  EXPECT_EQ(test::query_one(dir / "v/kb.vault", "SELECT count(*) FROM local_document"), "1");

  // The category questions behave the same way.
  s.type("docs category add Work\r");
  ASSERT_TRUE(s.wait_ready());
  s.type("docs category rm Work\r");
  ASSERT_TRUE(s.wait_for("[y/N]: "));
  s.type("\x03");
  ASSERT_TRUE(s.wait_for("Canceled; categories unchanged."));
  ASSERT_TRUE(s.wait_ready());

  s.type("exit\r");
  ASSERT_TRUE(s.wait_for("Goodbye."));
  const auto r = s.finish();
  EXPECT_EQ(r.exit_code, 0);
  // The teardown put the scroll region back to the whole screen and showed the cursor.
  const auto teardown = r.out.rfind("\x1b[r");
  ASSERT_NE(teardown, std::string::npos);
  EXPECT_NE(r.out.find("\x1b[?25h", teardown), std::string::npos);
  EXPECT_EQ(test::query_one(dir / "v/kb.vault", "SELECT count(*) FROM document_category"), "1");
}

TEST(ReplSession, PipedInput) {
  lorvex::testing::TempDir dir;
  test::quiet_update_check(dir);
  vault_with_documents(dir, {{"alpha.md", "# alpha\n"}});
  auto opts = in_home(dir);
  opts.stdin_text =
      "\xEF\xBB\xBF"
      "docs list\nbogus\n";
  const auto r = run_lorvex({"--vault", "v/kb.vault"}, opts);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.out.starts_with("\u2713 Knowledge base open")) << r.out;
  EXPECT_TRUE(r.out.find("alpha") != std::string::npos);
  EXPECT_EQ(r.out.find("Goodbye."), std::string::npos);
  EXPECT_TRUE(r.err.find("Unknown command: bogus ;") != std::string::npos) << r.err;

  struct Case {
    std::string input;
    int code;
    std::string err_part;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"docs view \"unclosed\n", 2, "Unclosed quotation mark"},
      {"help nothing\n", 2, "Unknown command area: nothing"},
      {"help docs\nexit\ndocs list\n", 0, ""},
      {"vault check\n", 0, ""},
  };
  for (const auto& c : cases) {
    opts.stdin_text = c.input;
    const auto got = run_lorvex({"--vault", "v/kb.vault"}, opts);
    EXPECT_EQ(got.exit_code, c.code) << c.input;
    if (!c.err_part.empty()) {
      EXPECT_TRUE(got.err.find(c.err_part) != std::string::npos) << got.err;
    }
  }
  // The explicit vault is remembered; a missing LORVEX_VAULT never falls back to it.
  opts.stdin_text = "";
  opts.env["LORVEX_VAULT"] = (dir / "v/missing.vault").string();
  const auto missing = run_lorvex({}, opts);
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "vault file not found: " + (dir / "v/missing.vault").string() + "\n");
  // A remembered vault that was deleted, with no default vault: one error, two instructions.
  opts.env.erase("LORVEX_VAULT");
  fs::remove(dir / "v/kb.vault");
  const auto gone = run_lorvex({}, opts);
  EXPECT_EQ(gone.exit_code, 2);
  EXPECT_TRUE(gone.err.find("Knowledge base file not found: " + (dir / "v/kb.vault").string()) !=
              std::string::npos)
      << gone.err;
  EXPECT_TRUE(gone.out.find("lorvex vault init") != std::string::npos) << gone.out;
  EXPECT_FALSE(fs::exists(dir / "home/default.vault"));
}

TEST(ReplSession, LogoFollowsLorvexNoLogo) {
  lorvex::testing::TempDir dir;
  test::quiet_update_check(dir);
  vault_with_documents(dir, {});
  for (const auto& [value, logo] :
       std::vector<std::pair<std::string, bool>>{{"1", false}, {"yes", true}, {"", true}}) {
    auto opts = in_home(dir);
    opts.env["LORVEX_NO_LOGO"] = value;
    Session s({"--vault", "v/kb.vault"}, opts);
    ASSERT_TRUE(s.wait_ready());
    EXPECT_EQ(s.screen().find("\u2588\u2588") != std::string::npos, logo) << value;
    EXPECT_TRUE(s.screen().find("Lorvex v0.1.1  Local knowledge base client") != std::string::npos);
    s.type("\x04");
    ASSERT_TRUE(s.wait_for("Goodbye."));
    EXPECT_EQ(s.finish().exit_code, 0);
  }
}

}  // namespace
}  // namespace lorvex::cli
