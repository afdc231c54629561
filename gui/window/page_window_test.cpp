// The real page in the real GTK window under Xvfb: it loads from the lorvex:// scheme with its
// policy (an inline script and a fetch to another origin are refused inside WebKit), draws the
// vault home, opens the open-vault dialog for a route that needs a vault, and a close request of
// the window manager goes to the page, which runs its exit steps and destroys the window itself.
// Screenshots of the vault home and the dialog are written to LORVEX_SCREENSHOT_DIR when set.
// The test re-runs itself under a virtual X server (Xvfb), so the window has a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

#include "gui/app_context.h"
#include "gui/assets/page_assets.h"
#include "gui/commands/register_commands.h"
#include "gui/testing/window_fixture.h"
#include "gui/window/desktop_window.h"
#include "infra/platform/child_process.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kPageWindowDisplay = "LORVEX_PAGE_WINDOW_TEST_DISPLAY";

struct PageWindowRun {
  DesktopWindow* window = nullptr;
  fs::path shots;
  int probe_port = 0;
  json reports = json::array();
  bool screenshots_taken = false;
  bool closed_by_page = false;
};

// Runs `script` in the page and hands what it reports back to the test.
void run_page_script(PageWindowRun& run, const std::string& script) {
  run.window->evaluate(
      "(async () => { const report = (r) => "
      "window.__LORVEX__.core.invoke('model_remote_status', { report: r }); " +
      script + " })();");
}

// An inline script and a fetch to another origin (a loopback server that counts requests).
void probe_policy(PageWindowRun& run) {
  run_page_script(run,
                  "document.getElementById('open-vault-dialog').close();"
                  "const violations = [];"
                  "document.addEventListener('securitypolicyviolation', (e) => "
                  "violations.push(e.violatedDirective));"
                  "const s = document.createElement('script');"
                  "s.textContent = 'window.__inlineRan = true';"
                  "document.body.appendChild(s);"
                  "let fetchBlocked = false;"
                  "try { await fetch('http://127.0.0.1:" +
                      std::to_string(run.probe_port) +
                      "/probe'); } catch { fetchBlocked = true; }"
                      "await new Promise((r) => setTimeout(r, 0));"
                      "report({ stage: 'csp', inlineRan: window.__inlineRan === true, "
                      "fetchBlocked, violations });");
}

void on_report(PageWindowRun& run, const json& report) {
  run.reports.push_back(report);
  const std::string stage = report.value("stage", "");
  if (stage == "dialog") {
    window_test::screenshot_then(run.shots / "open-vault-dialog.png", [&run] {
      run.screenshots_taken = fs::exists(run.shots / "open-vault-dialog.png") &&
                              fs::exists(run.shots / "vault-home.png");
      probe_policy(run);
    });
  } else if (stage == "csp") {
    // The window manager asks the window to close: the page decides.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* w = toplevels; w != nullptr; w = w->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(w->data))) gtk_window_close(GTK_WINDOW(w->data));
    }
    g_list_free(toplevels);
  }
}

void run_page_window() {
  lorvex::testing::TempDir home;
  lorvex::testing::ScopedEnv home_env("LORVEX_HOME", home.path().string());
  window_test::answer_first_run_guide(home.path());
  const char* shot_dir = std::getenv("LORVEX_SCREENSHOT_DIR");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  lorvex::testing::HttpServer probe(lorvex::testing::HttpServer::fixed(200, "reached"));
  AppState state = window_test::make_window_test_state(home.path());
  auto window = DesktopWindow::create(generated_context(embedded_page_assets()));
  PageWindowRun run;
  run.window = window.get();
  run.shots = shot_dir != nullptr ? fs::path(shot_dir) : home.path();
  run.probe_port = probe.port();
  Dispatcher dispatcher(state, window);
  register_all_commands(dispatcher);
  // Commands of families this build lacks serve as the page's signals here: the page asks for
  // updates 3 s after its start (it is ready then), and scripts report through another one.
  dispatcher.override_command(
      "update_check",
      [&](CommandContext&, const CommandArgs&) -> CommandResult {
        DesktopWindow::run_on_main([&run] {
          window_test::screenshot_then(run.shots / "vault-home.png", [&run] {
            run_page_script(run,
                            "document.querySelector('.nav-item[data-workspace=\"chat\"]').click();"
                            "const t0 = performance.now();"
                            "while (!document.getElementById('open-vault-dialog').open && "
                            "performance.now() - t0 < 20000) await new Promise((r) => "
                            "setTimeout(r, 20));"
                            "await new Promise((r) => requestAnimationFrame(() => "
                            "requestAnimationFrame(r)));"
                            "report({ stage: 'dialog', open: "
                            "document.getElementById('open-vault-dialog').open, route: "
                            "document.querySelector('.workspace-view').dataset.route, welcome: "
                            "document.querySelector('.welcome-title')?.textContent });");
          });
        });
        return json{{"decision", "up_to_date"}, {"update", nullptr}};
      },
      [] { return io_error_record(); });
  window_test::on_page_report(dispatcher, [&run](const json& report) { on_report(run, report); });
  window_test::show_with(*window, dispatcher, state);
  window_test::run_main_loop(std::chrono::seconds(150));
  dispatcher.wait_idle();

  ASSERT_EQ(run.reports.size(), 2u) << run.reports.dump();
  const json& dialog = run.reports[0];
  EXPECT_EQ(dialog["open"], true) << dialog.dump();
  EXPECT_EQ(dialog["route"], "vault-home");
  EXPECT_EQ(dialog["welcome"], "Welcome to LorVEX");
  const json& csp = run.reports[1];
  EXPECT_EQ(csp["inlineRan"], false) << csp.dump();
  EXPECT_EQ(csp["fetchBlocked"], true) << csp.dump();
  EXPECT_EQ(probe.request_count(), 0u);
  if (std::system("command -v import >/dev/null 2>&1") == 0) {
    EXPECT_TRUE(run.screenshots_taken) << run.shots;
  }
  std::ifstream log_in(home.path() / "logs" / "lorvex.log");
  const std::string log{std::istreambuf_iterator<char>(log_in), std::istreambuf_iterator<char>()};
  // The close went to the page (its hook), which destroyed the window after its exit steps.
  EXPECT_NE(log.find("close requested; handed to the page"), std::string::npos) << log;
  EXPECT_NE(log.find("main window page timing {\"first_frame\":"), std::string::npos) << log;
  std::printf("%s", log.c_str());
}

TEST(PageWindow, RealPageKeepsItsPolicyAndClosesThroughThePage) {
  if (std::getenv(kPageWindowDisplay) != nullptr) {
    run_page_window();
    return;
  }
  std::string out;
  window_test::rerun_under_xvfb(kPageWindowDisplay,
                                "PageWindow.RealPageKeepsItsPolicyAndClosesThroughThePage", true,
                                std::chrono::minutes(4), &out);
  std::printf("%s", out.c_str());
}

}  // namespace
}  // namespace lorvex::gui
