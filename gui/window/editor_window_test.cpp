// The document editor in the real GTK window under Xvfb: a stored document is opened in the
// reader's edit mode, text is typed at the end of its last paragraph, and the save makes a new
// version holding exactly the typed text; a screenshot of the window with the edited document
// is written as editor-window.png to LORVEX_SCREENSHOT_DIR when set, else beside the test program.
// The test re-runs itself under a virtual X server (Xvfb), so the window has a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "gui/app_context.h"
#include "gui/assets/page_assets.h"
#include "gui/commands/register_commands.h"
#include "gui/testing/window_fixture.h"
#include "gui/window/desktop_window.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The test process and the window process are the same program: the outer run starts itself again
// with the variable named here set, and that inner run takes the window branch. There the document
// is created through the dispatcher, the page's own start-up call triggers an injected script that
// drives the editor, and the script's report ends the GTK main loop. Only then are the report, the
// stored text and the screenshot checked. The callbacks share one run record with the function
// that waits in the loop.
constexpr const char* kEditorWindowDisplay = "LORVEX_EDITOR_WINDOW_TEST_DISPLAY";
// "Last paragraph." must occur exactly once and stand as a paragraph of its own: the script finds
// that paragraph by its full text, and the expected result is built by replacing the first match.
// The heading and the table are there to be carried through the save unchanged, since the stored
// text is compared whole.
constexpr const char* kEditorWindowBody =
    "# Harbour notes\n\nThe keeper logged the tide at 06:40.\n\n| Berth | Vessel |\n|---|---|\n| 3 "
    "| "
    "INV-4471 |\n\nLast paragraph.\n";

// Opens the document in edit mode, types at the end of the last paragraph, saves; reports what
// the page shows.
const char* const kEditorWindowScript = R"JS(
(async () => {
  const report = (r) => window.__LORVEX__.core.invoke('model_remote_status', { report: r });
  const until = async (ok, ms = 90000) => {
    const t0 = performance.now();
    while (!ok()) {
      if (performance.now() - t0 > ms) return false;
      await new Promise((r) => setTimeout(r, 50));
    }
    return true;
  };
  const reader = () => document.querySelector('#document-reader');
  await (await import('/js/store.js')).store.openDocument(DOC_ID, { mode: 'read' });
  const opened = await until(() => reader()?.dataset.rendered === '1' && document.querySelector('.reader-edit-toggle'));
  document.querySelector('.reader-edit-toggle').click();
  const ready = await until(() => reader()?.dataset.editorReady === '1' && document.querySelector('.wiki-editor-surface'));
  const last = [...document.querySelectorAll('.wiki-editor-surface p')].find((p) => p.textContent === 'Last paragraph.');
  const surface = document.querySelector('.wiki-editor-surface');
  surface.focus();
  // The editor settles its own selection after focus: place the caret at the paragraph's end
  // until it stays there.
  const atEnd = () => {
    const sel = window.getSelection();
    if (sel.rangeCount === 0 || !sel.isCollapsed || !last.contains(sel.anchorNode)) return false;
    // Nothing of the paragraph's text lies after the caret.
    const rest = document.createRange();
    rest.selectNodeContents(last);
    rest.setStart(sel.anchorNode, sel.anchorOffset);
    return rest.toString() === '';
  };
  const caret = await until(() => {
    if (!atEnd()) {
      const range = document.createRange();
      range.selectNodeContents(last);
      range.collapse(false);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      return false;
    }
    return true;
  }, 20000);
  // The editor takes the caret from the document's selectionchange event: wait for the one our
  // last placement caused, then for two frames.
  let changed = false;
  document.addEventListener('selectionchange', () => { changed = true; }, { once: true });
  const end = document.createRange();
  end.selectNodeContents(last);
  end.collapse(false);
  window.getSelection().removeAllRanges();
  window.getSelection().addRange(end);
  await until(() => changed, 5000);
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  document.execCommand('insertText', false, ' Typed in the window.');
  const dirty = await until(() => document.querySelector('.doc-editor')?.dataset.dirty === '1', 20000);
  document.querySelector('[data-editor-act="save"]').click();
  const saved = await until(() => reader()?.dataset.savedVersion === '2' && document.querySelector('.doc-editor')?.dataset.dirty === '0');
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  report({ opened, ready, caret, dirty, saved, text: surface.textContent.includes('Last paragraph. Typed in the window.') });
})();
)JS";

// Lives on the stack of run_editor_window and is captured by reference in the callbacks, so it has
// to outlast the main loop. The window pointer does not own; the shared_ptr beside it does.
struct EditorWindowRun {
  DesktopWindow* window = nullptr;
  fs::path shot;
  // Stays null until the page reports, which is how a silent page is told from a failed step.
  json report;
  bool shot_taken = false;
};

// Returns void because the fatal ASSERT macros leave the function with a plain return.
void run_editor_window() {
  lorvex::testing::TempDir home;
  lorvex::testing::ScopedEnv home_env("LORVEX_HOME", home.path().string());
  window_test::answer_first_run_guide(home.path());
  const char* shot_dir = std::getenv("LORVEX_SCREENSHOT_DIR");
  // Unlike gtk_init, this returns false without a display instead of ending the process, so the
  // test fails with a message. It has to come before the window is created.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  AppState state = window_test::make_window_test_state(home.path());
  auto window = DesktopWindow::create(generated_context(embedded_page_assets()));
  EditorWindowRun run;
  run.window = window.get();
  std::error_code self_error;
  // With the error_code overload a failure yields an empty path; the screenshot then goes to the
  // current directory as plain "editor-window.png".
  const fs::path self = fs::read_symlink("/proc/self/exe", self_error);
  run.shot = (shot_dir != nullptr ? fs::path(shot_dir) : self.parent_path()) / "editor-window.png";
  // A picture left by an earlier run would otherwise satisfy the exists check after the
  // screenshot.
  fs::remove(run.shot);
  Dispatcher dispatcher(state, window);
  register_all_commands(dispatcher);

  auto init = window_test::call_command(dispatcher, "vault_init",
                                        {{"path", (home.path() / "editor.vault").string()}});
  ASSERT_TRUE(init.first) << init.second.dump();
  auto created =
      window_test::call_command(dispatcher, "docs_create_from_text",
                                {{"title", "Harbour notes"}, {"markdown", kEditorWindowBody}});
  ASSERT_TRUE(created.first) << created.second.dump();
  const std::string doc = created.second["documentId"].get<std::string>();

  // The page asks for updates once it is ready: that starts the script. Its report comes back
  // through a command this build does not otherwise call from the page.
  dispatcher.override_command(
      "update_check",
      [&](CommandContext&, const CommandArgs&) -> CommandResult {
        std::string script = kEditorWindowScript;
        // Dumping the id as JSON adds the quotes and escapes, so an id abc turns
        // openDocument(DOC_ID, ...) into openDocument("abc", ...). Six is the length of the
        // placeholder.
        script.replace(script.find("DOC_ID"), 6, json(doc).dump());
        // The script is captured by value because the handler's local may be gone by the time the
        // main thread runs this.
        DesktopWindow::run_on_main([&run, script] { run.window->evaluate(script); });
        return json{{"decision", "up_to_date"}, {"update", nullptr}};
      },
      [] { return io_error_record(); });
  window_test::on_page_report(dispatcher, [&run](const json& report) {
    run.report = report;
    // The loop is quit only from the screenshot's callback, so the edited document is still on
    // display when the picture is taken.
    window_test::screenshot_then(run.shot, [&run] {
      run.shot_taken = fs::exists(run.shot);
      gtk_main_quit();
    });
  });
  // Both handlers above must be in place before this, since the page may call them as soon as it
  // loads.
  window_test::show_with(*window, dispatcher, state);
  window_test::run_main_loop(std::chrono::seconds(150));
  dispatcher.wait_idle();

  ASSERT_TRUE(run.report.is_object()) << "the page sent no report";
  // A step missing from the report reads as null, which differs from true and so fails like a
  // false one.
  for (const char* step : {"opened", "ready", "caret", "dirty", "saved", "text"}) {
    EXPECT_EQ(run.report[step], true) << step << " " << run.report.dump();
  }
  // Asks the back end for the stored document, so the result does not rest on what the page
  // claims.
  auto view = window_test::call_command(dispatcher, "docs_view", {{"documentId", doc}});
  ASSERT_TRUE(view.first) << view.second.dump();
  EXPECT_EQ(view.second["current_version_no"], 2);
  std::string expected = kEditorWindowBody;
  // Fifteen is the length of "Last paragraph."; the newline after it stays, so the expected text
  // still ends with one.
  expected.replace(expected.find("Last paragraph."), 15, "Last paragraph. Typed in the window.");
  EXPECT_EQ(view.second["markdown"], expected);
  // The picture is required only where the import tool is on the path; elsewhere the editing
  // checks stand alone.
  if (std::system("command -v import >/dev/null 2>&1") == 0) {
    EXPECT_TRUE(run.shot_taken) << run.shot;
  }
  std::printf("editor window screenshot: %s\nreport: %s\n", run.shot.c_str(),
              run.report.dump().c_str());
}

TEST(EditorWindow, TypesInTheEditorAndSavesANewVersion) {
  // Only the variable's presence counts, so even an empty value selects the window branch and
  // stops a further re-run.
  if (std::getenv(kEditorWindowDisplay) != nullptr) {
    run_editor_window();
    return;
  }
  std::string out;
  // The name has to match the TEST line above, or the inner run would select no test. Four minutes
  // leaves the inner loop's 150 seconds room to end first.
  window_test::rerun_under_xvfb(kEditorWindowDisplay,
                                "EditorWindow.TypesInTheEditorAndSavesANewVersion", true,
                                std::chrono::minutes(4), &out);
  std::printf("%s", out.c_str());
}

}  // namespace
}  // namespace lorvex::gui
