// The command bridge of the real window under Xvfb: a script in the page calls commands through
// `__LORVEX__.core.invoke` (results, binary results as ArrayBuffers, error records and shell
// texts come back as they should), subscribes with `__LORVEX__.event.listen`, and receives an
// event the back end emits. The test re-runs itself under a virtual X server (Xvfb), so the
// window has a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "gui/app_context.h"
#include "gui/assets/page_assets.h"
#include "gui/commands/register_commands.h"
#include "gui/testing/window_fixture.h"
#include "gui/window/desktop_window.h"
#include "infra/platform/child_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kUnderDisplay = "LORVEX_BRIDGE_TEST_DISPLAY";

constexpr const char* kPageScript = R"JS(
if (window.__LORVEX__ && !window.__bridgeTestStarted) {
  window.__bridgeTestStarted = true;
  (async () => {
    const r = {};
    const call = (name, args) => window.__LORVEX__.core.invoke(name, args);
    r.status = await call('vault_get_status');
    try { await call('vault_open', {}); } catch (e) { r.argError = e; }
    try { await call('vault_open', { path: '/nonexistent/missing.vault' }); } catch (e) { r.refused = e; }
    try { await call('no_such_command'); } catch (e) { r.unknown = e; }
    const buffer = await call('storage_object_read', { profileId: 'p', key: 'k' });
    r.bytes = { isBuffer: buffer instanceof ArrayBuffer, values: Array.from(new Uint8Array(buffer)) };
    await window.__LORVEX__.event.listen('lorvex://rag-status', (event) => {
      call('model_remote_status', { event: event.payload, done: true });
    });
    await call('model_remote_status', { results: r });
  })();
}
)JS";

void run_in_window() {
  lorvex::testing::TempDir home;
  lorvex::testing::ScopedEnv home_env("LORVEX_HOME", home.path().string());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  AppState state = window_test::make_window_test_state(home.path());
  auto window = DesktopWindow::create(generated_context(embedded_page_assets()));
  Dispatcher dispatcher(state, window);
  register_all_commands(dispatcher);
  json results, event;
  // A synchronous command whose family is not built: here the page's report channel.
  dispatcher.override_command(
      "model_remote_status",
      [&](CommandContext& ctx, const CommandArgs& args) -> CommandResult {
        if (args.object().contains("results")) {
          results = args.object()["results"];
          ctx.state.emit(AppEvent::RagStatus, json{{"indexing", true}});
        } else {
          event = args.object()["event"];
          gtk_main_quit();
        }
        return json(nullptr);
      },
      [] { return io_error_record(); });
  // A command answering raw bytes (a stand-in body): the page must receive an ArrayBuffer.
  dispatcher.override_command(
      "storage_object_read",
      [](CommandContext&, const CommandArgs&) -> CommandResult {
        return json::binary({0x00, 0x7f, 0x80, 0xff, 0x25});
      },
      [] { return io_error_record(); });
  window_test::show_with(*window, dispatcher, state);
  // The script starts once the page and its bridge are there.
  g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        static_cast<DesktopWindow*>(data)->evaluate(kPageScript);
        return G_SOURCE_CONTINUE;
      },
      window.get());
  window_test::run_main_loop(std::chrono::seconds(90));
  dispatcher.wait_idle();

  ASSERT_TRUE(results.is_object()) << "the page never reported";
  EXPECT_EQ(results["status"]["open"], false);
  EXPECT_EQ(results["status"]["app_version"], "0.1.1");
  EXPECT_EQ(results["argError"],
            "invalid args `path` for command `vault_open`: command vault_open missing required "
            "key path");
  // A command's refusal reaches the page as its whole record.
  EXPECT_EQ(results["refused"]["code"], "VAULT_NOT_FOUND");
  EXPECT_EQ(results["refused"]["params"]["path"], "/nonexistent/missing.vault");
  EXPECT_EQ(results["unknown"], "Command no_such_command not allowed by ACL");
  EXPECT_EQ(results["bytes"]["isBuffer"], true) << results["bytes"].dump();
  EXPECT_EQ(results["bytes"]["values"], (json{0, 127, 128, 255, 37}));
  EXPECT_EQ(event, (json{{"indexing", true}}));
}

TEST(PageBridge, CommandsAndEventsCrossBetweenThePageAndTheBackEnd) {
  if (std::getenv(kUnderDisplay) != nullptr) {
    run_in_window();
    return;
  }
  window_test::rerun_under_xvfb(kUnderDisplay,
                                "PageBridge.CommandsAndEventsCrossBetweenThePageAndTheBackEnd",
                                false, std::chrono::minutes(3));
}

}  // namespace
}  // namespace lorvex::gui
