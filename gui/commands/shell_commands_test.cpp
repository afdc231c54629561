// The shell commands through the headless driver, whose window stand-in answers dialogs from a
// queue and records what would have been started.
#include <gtest/gtest.h>

#include <fstream>

#include "gui/testing/headless_driver.h"
#include "infra/i18n/language.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using testing::CallResult;
using testing::HeadlessDriver;
using json = nlohmann::json;

// The driver's queue holds one answer for two valid calls, so one test sees both a chosen path and
// a cancelled dialog. The recorded requests then show what request_for built from each row.
TEST(ShellCommands, PickPathShowsTheDialogOfItsPurpose) {
  i18n::set_current_language(i18n::Language::English);
  HeadlessDriver d;
  d.shell().queue_dialog_answer(std::vector<std::string>{"/home/u/docs"});
  CallResult folder = d.call("pick_path", {{"purpose", "source_directory"}});
  ASSERT_TRUE(folder.ok);
  EXPECT_EQ(folder.value, "/home/u/docs");
  // The first call used up the queued answer, so this dialog counts as cancelled. That is a
  // success with a null value, not a rejection.
  CallResult cancelled = d.call("pick_path", {{"purpose", "create_vault"}});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  const auto requests = d.shell().dialog_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].kind, DialogKind::choose_folder);
  // The source_directory row has an empty filter key, so request_for leaves the filter unset.
  EXPECT_FALSE(requests[0].filter);
  EXPECT_EQ(requests[1].kind, DialogKind::save_file);
  EXPECT_EQ(requests[1].default_name, "lorvex.vault");
  ASSERT_TRUE(requests[1].filter);
  EXPECT_EQ(requests[1].filter->extensions, std::vector<std::string>{"vault"});
  EXPECT_FALSE(requests[1].title.empty());

  // No row has this purpose, so pick_path returns before run_dialog. The rejection is plain text,
  // which is why the value is a string and not an error record.
  CallResult unknown = d.call("pick_path", {{"purpose", "import"}});
  ASSERT_FALSE(unknown.ok);
  ASSERT_TRUE(unknown.value.is_string());
  EXPECT_EQ(d.shell().dialog_requests().size(), 2u);  // no dialog for it
}

TEST(ShellCommands, PickPathsAnswersAListOrNull) {
  HeadlessDriver d;
  CallResult cancelled = d.call("pick_paths", {{"purpose", "source_files"}});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  d.shell().queue_dialog_answer(std::vector<std::string>{"/a.pdf", "/b.md"});
  CallResult chosen = d.call("pick_paths", {{"purpose", "storage_upload"}});
  EXPECT_EQ(chosen.value, json::array({"/a.pdf", "/b.md"}));
  const auto requests = d.shell().dialog_requests();
  EXPECT_EQ(requests[0].kind, DialogKind::open_files);
  ASSERT_TRUE(requests[0].filter);
  // One entry for each extension in kSupportedDocuments; a change to that list has to change this
  // number.
  EXPECT_EQ(requests[0].filter->extensions.size(), 15u);
  EXPECT_FALSE(requests[1].filter);
  EXPECT_FALSE(d.call("pick_paths", {{"purpose", "import"}}).ok);
}

TEST(ShellCommands, RevealPathOpensTheFolderAndRefusesLinksAndShares) {
  HeadlessDriver d;
  const fs::path file = d.home() / "report.pdf";
  std::ofstream(file) << "x";
  EXPECT_TRUE(d.call("reveal_path", {{"path", "  " + file.string() + "  "}}).ok);
  EXPECT_TRUE(d.call("reveal_path", {{"path", d.home().string()}}).ok);
  // The file is never created. Its path still has a parent, so the folder is opened for a file yet
  // to come.
  EXPECT_TRUE(d.call("reveal_path", {{"path", (d.home() / "later.txt").string()}}).ok);
  const auto started = d.shell().started();
  ASSERT_EQ(started.size(), 3u);
  for (const auto& s : started) {
    EXPECT_EQ(s.program, "xdg-open");
    EXPECT_EQ(s.arguments, std::vector<std::string>{d.home().string()});
  }
  // The UNC form is first shortened to \\server\share and then refused as a share. The relative
  // name neither exists nor has a parent folder to open, and the link and the telephone number are
  // not classified as plain text.
  for (const char* bad : {"", "   ", "https://example.com/x", "\\\\server\\share\\x",
                          "\\\\?\\UNC\\server\\share", "tel:12345", "relative-name"}) {
    EXPECT_TRUE(d.call("reveal_path", {{"path", bad}}).rejected_with("INVALID_PATH")) << bad;
  }
  EXPECT_EQ(d.shell().started().size(), 3u);
  // The path itself is good here, so the error can only come from the opener failing to start.
  d.shell().fail_starts(true);
  EXPECT_TRUE(d.call("reveal_path", {{"path", file.string()}}).rejected_with("IO_ERROR"));
}

TEST(ShellCommands, OpenExternalUrlHandsOverWebTelephoneAndMailOnly) {
  HeadlessDriver d;
  EXPECT_TRUE(d.call("open_external_url", {{"url", "https://example.com/a?b=1"}}).ok);
  EXPECT_TRUE(d.call("open_external_url", {{"url", "tel:+86 10 1234 5678"}}).ok);
  EXPECT_TRUE(d.call("open_external_url", {{"url", "mailto:someone@example.com"}}).ok);
  for (const char* bad : {"just some words", "WIFI:S:home;T:WPA;P:secret;;", "file:///etc/passwd",
                          "javascript:alert(1)"}) {
    EXPECT_TRUE(d.call("open_external_url", {{"url", bad}}).rejected_with("INVALID_URL")) << bad;
  }
  const auto started = d.shell().started();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].arguments[0], "https://example.com/a?b=1");
  // The handler rebuilds this target from the parsed number, so only the scheme is compared; the
  // web and mail targets are compared whole.
  EXPECT_TRUE(started[1].arguments[0].starts_with("tel:"));
  EXPECT_EQ(started[2].arguments[0], "mailto:someone@example.com");
}

TEST(ShellCommands, AppExitAsksTheEventLoopToEnd) {
  HeadlessDriver d;
  CallResult r = d.call("app_exit");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(d.shell().exit_requests(), std::vector<int>{0});
}

}  // namespace
}  // namespace lorvex::gui
