// Files dragged from another window onto the real GTK window under Xvfb: the pointer is moved by
// XTest (xdotool) from a drag source that offers a URI list to the page, as a file manager does.
// Dropped on the library, the files arrive as absolute paths (percent-encoded names decoded) and
// are imported: the documents appear in the list. Dropped on the chat, the file is attached to the
// composer and nothing is imported. Screenshots of the drop overlay, the imported list and the
// attached file are written to LORVEX_SCREENSHOT_DIR when set. A drag of web links (no local
// file) is refused: the page hears nothing of it and nothing is imported. The test re-runs itself
// under a virtual X server (Xvfb), so the window has a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

#include "gui/app_context.h"
#include "gui/assets/page_assets.h"
#include "gui/chat/chat_services.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/commands/register_commands.h"
#include "gui/testing/window_fixture.h"
#include "gui/window/desktop_window.h"
#include "infra/providers/provider_store.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kFileDropDisplay = "LORVEX_FILE_DROP_WINDOW_TEST_DISPLAY";

// The page's side: reports go back through a command this build does not otherwise have; every
// wait in the page is bounded (60 s).
const char* const kPagePrelude = R"JS(
  const report = (r) => window.__LORVEX__.core.invoke('model_remote_status', { report: r });
  const until = async (ok, ms = 60000) => {
    const t0 = performance.now();
    while (!ok()) {
      if (performance.now() - t0 > ms) return false;
      await new Promise((r) => setTimeout(r, 50));
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return true;
  };
  const toasts = () => [...document.querySelectorAll('.toast .toast-message')].map((e) => e.textContent);
  const imports = async () => (await import('/js/store.js')).store.get('operations').filter((o) => o.key === 'source-import').length;
)JS";

// Every drag event the page receives is reported; then the library is shown.
const char* const kOpenLibrary = R"JS(
  await window.__LORVEX__.event.listen('lorvex-window://drag-drop', async (e) => {
    // The library shows its drop overlay once the enter reached it.
    const type = e.payload?.type ?? null;
    const overlay = type === 'enter' ? await until(() => !!document.querySelector('.lib-drop-hover'), 5000) : null;
    report({ stage: 'drag', type, paths: e.payload?.paths ?? null, overlay,
      route: document.querySelector('.workspace-view')?.dataset.route });
  });
  document.querySelector('.nav-item[data-workspace="local-library"]').click();
  const ready = await until(() => document.getElementById('lib-count')?.textContent === '0 documents');
  report({ stage: 'library', ready });
)JS";

const char* const kAfterLibraryDrop = R"JS(
  const listed = await until(() => document.getElementById('lib-count')?.textContent === '3 documents' &&
    toasts().some((t) => t.includes('imported')));
  report({
    stage: 'imported', listed, toasts: toasts(), overlay: !!document.querySelector('.lib-drop-hover'),
    titles: [...document.querySelectorAll('#lib-table .lib-title-link')].map((e) => e.textContent).sort(),
  });
)JS";

const char* const kOpenChat = R"JS(
  await window.__LORVEX__.core.invoke('chat_session_create', { title: 'Drop' });
  document.querySelector('.nav-item[data-workspace="chat"]').click();
  const ready = await until(() => document.querySelector('#chat-input') && document.querySelector('#chat-main') &&
    document.querySelector('.chat-session-title, #chat-session-dropdown'));
  report({ stage: 'chat', ready, imports: await imports() });
)JS";

const char* const kAfterLinkDrag = R"JS(
  report({ stage: 'links', imports: await imports(), route: document.querySelector('.workspace-view')?.dataset.route });
)JS";

const char* const kAfterChatDrop = R"JS(
  // The composer asks the back end to stage the dropped file (the test records that call).
  const settled = await until(() => !document.querySelector('#chat-attach-strip .is-pending'), 10000);
  report({ stage: 'attached', settled, imports: await imports(), route: document.querySelector('.workspace-view')?.dataset.route });
)JS";

struct DropRun {
  DesktopWindow* window = nullptr;
  GtkWidget* view = nullptr;
  GtkWidget* source_window = nullptr;
  fs::path shots;
  std::vector<std::string> uris;  // what the drag source offers now
  json reports = json::array();
  json staged = json::array();  // the paths the chat asked the back end to stage
  int drag_number = 0;          // 1: onto the library, 2: onto the chat, 3: links onto the chat
  bool pointer_over_target = false;
  bool released = false;  // drag 3: the button went up
  bool entered = false;
  gint target_x = 0, target_y = 0;  // on the screen
  bool done = false;
};

void run_script(DropRun& run, const char* body) {
  run.window->evaluate(std::string("(async () => {") + kPagePrelude + body + "})();");
}

// Runs xdotool with `args` (XTest events to the display), then `next` once it exited.
void xdotool_then(std::vector<std::string> args, std::function<void()> next) {
  args.insert(args.begin(), "xdotool");
  if (!window_test::spawn_then(args, std::move(next))) {
    ADD_FAILURE() << "xdotool could not be started";
    gtk_main_quit();
  }
}

std::string num(gint v) { return std::to_string(v); }

// Presses the button on the drag source and moves a little, so GTK starts the drag; the rest of
// the gesture follows from the source's drag-begin.
void start_drag(DropRun& run, gint view_x, gint view_y) {
  ++run.drag_number;
  run.pointer_over_target = false;
  run.entered = false;
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(run.view), &ox, &oy);
  GtkAllocation a{};
  gtk_widget_get_allocation(run.view, &a);
  run.target_x = ox + a.x + view_x;
  run.target_y = oy + a.y + view_y;
  gint sx = 0, sy = 0;
  gdk_window_get_origin(gtk_widget_get_window(run.source_window), &sx, &sy);
  sx += 40;
  sy += 40;
  xdotool_then(
      {"mousemove", num(sx), num(sy), "mousedown", "1", "mousemove", num(sx - 10), num(sy - 10),
       "mousemove", num(sx - 20), num(sy - 20), "mousemove", num(sx - 30), num(sy - 30)},
      [] {});
}

void on_source_drag_begin(GtkWidget*, GdkDragContext*, gpointer data) {
  auto& run = *static_cast<DropRun*>(data);
  // Over the view: two moves, so the window sees the drag enter and move.
  xdotool_then({"mousemove", num(run.target_x - 6), num(run.target_y - 6), "mousemove",
                num(run.target_x), num(run.target_y)},
               [&run] { run.pointer_over_target = true; });
}

// A drag of links is dropped once the view has read its list (the page hears nothing of it, so
// the view's own signal is watched; a hook sees it before any handler can stop it).
gboolean on_view_data_received(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  auto& run = *static_cast<DropRun*>(data);
  if (g_value_get_object(&params[0]) == G_OBJECT(run.view) && run.drag_number == 3 &&
      !run.released) {
    run.released = true;
    xdotool_then({"mouseup", "1"}, [] {});
  }
  return TRUE;
}

void on_source_drag_end(GtkWidget*, GdkDragContext*, gpointer data) {
  auto& run = *static_cast<DropRun*>(data);
  if (run.drag_number == 3) run_script(run, kAfterLinkDrag);
}

void on_source_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint,
                             gpointer data) {
  auto& run = *static_cast<DropRun*>(data);
  std::vector<gchar*> uris;
  for (auto& u : run.uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(selection, uris.data());
}

void on_report(DropRun& run, const json& report) {
  run.reports.push_back(report);
  const std::string stage = report.value("stage", "");
  if (stage == "library") {
    start_drag(run, 600, 420);
  } else if (stage == "drag" && report.value("type", "") == "enter" && !run.entered) {
    run.entered = true;
    const fs::path shot = run.shots / (run.drag_number == 1 ? "drop-overlay.png" : "drop-chat.png");
    window_test::screenshot_then(shot, [] { xdotool_then({"mouseup", "1"}, [] {}); });
  } else if (stage == "drag" && report.value("type", "") == "drop") {
    run_script(run, run.drag_number == 1 ? kAfterLibraryDrop : kAfterChatDrop);
  } else if (stage == "imported") {
    window_test::screenshot_then(run.shots / "drop-imported.png",
                                 [&run] { run_script(run, kOpenChat); });
  } else if (stage == "chat") {
    run.uris = {run.uris.back()};
    GtkAllocation a{};
    gtk_widget_get_allocation(run.view, &a);
    start_drag(run, a.width / 2 + 100, a.height / 2);
  } else if (stage == "attached") {
    window_test::screenshot_then(run.shots / "drop-attached.png", [&run] {
      run.uris = {"https://example.com/remote.pdf", "file://server/share/notes.md"};
      GtkAllocation a{};
      gtk_widget_get_allocation(run.view, &a);
      start_drag(run, a.width / 2 + 100, a.height / 2);
    });
  } else if (stage == "links") {
    run.done = true;
    gtk_main_quit();
  }
}

void run_file_drop_window() {
  lorvex::testing::TempDir home;
  lorvex::testing::TempDir incoming;
  lorvex::testing::ScopedEnv home_env("LORVEX_HOME", home.path().string());
  window_test::answer_first_run_guide(home.path());
  const char* shot_dir = std::getenv("LORVEX_SCREENSHOT_DIR");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  install_chat_services_starter();
  install_chat_scheduler_starter();
  AppState state = window_test::make_window_test_state(home.path());
  auto window = DesktopWindow::create(generated_context(embedded_page_assets()));
  DropRun run;
  run.window = window.get();
  run.shots = shot_dir != nullptr ? fs::path(shot_dir) : home.path();
  Dispatcher dispatcher(state, window);
  register_all_commands(dispatcher);
  auto init = window_test::call_command(
      dispatcher, "vault_init", {{"path", (home.path() / "vaults" / "drop.vault").string()}});
  ASSERT_TRUE(init.first) << init.second.dump();
  // An active chat provider that reads images, so the chat composer takes files; nothing is sent
  // to it here (a server on 127.0.0.1 stands ready all the same).
  lorvex::testing::HttpServer provider(lorvex::testing::HttpServer::fixed(500, "unused"));
  auto vault = state.vault_slot->vault();
  ASSERT_NE(vault, nullptr);
  providers::ProviderConfigInput input;
  input.id = "44444444-4444-4444-8444-444444444444";
  input.name = "Vision";
  input.provider_type = "openai_compatible";
  input.endpoint = provider.url("/v1/chat/completions");
  input.model_name = "vision-model";
  input.is_active = true;
  input.supports_vision = true;
  ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
  auto active =
      window_test::call_command(dispatcher, "model_activate_provider", {{"providerId", input.id}});
  ASSERT_TRUE(active.first) << active.second.dump();

  // The files the drag carries: a name with a space and Chinese (percent-encoded in the URI), a
  // program the import does not take, and a note for the chat.
  const fs::path notes = incoming.path() / "notes 中文.md";
  const fs::path harbour = incoming.path() / "harbour.md";
  const fs::path program = incoming.path() / "setup.exe";
  const fs::path tides = incoming.path() / "tides.md";
  std::ofstream(notes) << "# 会议纪要\n\n本次会议讨论了灯塔维护计划。\n";
  std::ofstream(harbour) << "# Harbour\n\nThe harbour log lists every ship.\n";
  std::ofstream(program) << "MZ not a document";
  std::ofstream(tides) << "# Tides\n\nThe tide rises twice a day.\n";
  for (const fs::path& p : {notes, harbour, program, tides}) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    ASSERT_NE(uri, nullptr);
    run.uris.emplace_back(uri);
    g_free(uri);
  }
  ASSERT_NE(run.uris[0].find("%20"), std::string::npos) << run.uris[0];

  // The drag source: a small window of its own in the screen's bottom right corner, above the
  // main window.
  run.source_window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_default_size(GTK_WINDOW(run.source_window), 80, 80);
  GtkWidget* handle = gtk_button_new_with_label("files");
  gtk_container_add(GTK_CONTAINER(run.source_window), handle);
  GtkTargetEntry uri_target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(handle, GDK_BUTTON1_MASK, &uri_target, 1, GDK_ACTION_COPY);
  g_signal_connect(handle, "drag-begin", G_CALLBACK(on_source_drag_begin), &run);
  g_signal_connect(handle, "drag-data-get", G_CALLBACK(on_source_drag_data_get), &run);
  g_signal_connect(handle, "drag-end", G_CALLBACK(on_source_drag_end), &run);
  const gulong hook =
      g_signal_add_emission_hook(g_signal_lookup("drag-data-received", GTK_TYPE_WIDGET), 0,
                                 on_view_data_received, &run, nullptr);
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
  gtk_window_move(GTK_WINDOW(run.source_window), screen.width - 90, screen.height - 90);

  dispatcher.override_command(
      "update_check",
      [&](CommandContext&, const CommandArgs&) -> CommandResult {
        DesktopWindow::run_on_main([&run] {
          GList* toplevels = gtk_window_list_toplevels();
          for (GList* w = toplevels; w != nullptr; w = w->next) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
            if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) run.view = child;
          }
          g_list_free(toplevels);
          gtk_widget_show_all(run.source_window);
          run_script(run, kOpenLibrary);
        });
        return json{{"decision", "up_to_date"}, {"update", nullptr}};
      },
      [] { return io_error_record(); });
  window_test::on_page_report(dispatcher, [&run](const json& report) { on_report(run, report); });
  // Staging a file for the chat belongs to a command family this build lacks: the call the chat
  // makes for the dropped file is recorded and answered as the build answers it.
  dispatcher.override_command(
      "chat_stage_document_from_path",
      [&](CommandContext&, const CommandArgs& args) -> CommandResult {
        json path = args.object()["path"];
        DesktopWindow::run_on_main([&run, path] { run.staged.push_back(path); });
        return std::unexpected(command_not_built_error("chat_stage_document_from_path"));
      },
      [] { return io_error_record(); });
  window_test::show_with(*window, dispatcher, state);
  window_test::run_main_loop(std::chrono::seconds(180));
  g_signal_remove_emission_hook(g_signal_lookup("drag-data-received", GTK_TYPE_WIDGET), hook);
  dispatcher.wait_idle();

  EXPECT_TRUE(run.done) << run.reports.dump(1);
  const auto find = [&](const std::function<bool(const json&)>& match) -> json {
    for (const auto& r : run.reports) {
      if (match(r)) return r;
    }
    return json();
  };
  const auto drags = [&](const std::string& type) {
    json out = json::array();
    for (const auto& r : run.reports) {
      if (r.value("stage", "") == "drag" && r.value("type", "") == type) out.push_back(r);
    }
    return out;
  };
  const json expected_paths = {notes.string(), harbour.string(), program.string(), tides.string()};
  const json drops = drags("drop");
  ASSERT_EQ(drops.size(), 2u) << run.reports.dump(1);
  EXPECT_EQ(drops[0]["paths"], expected_paths);
  EXPECT_EQ(drops[1]["paths"], json::array({tides.string()}));
  // The page heard the drag enter before each drop; the leave GTK sends before a drop never
  // reached it.
  const json enters = drags("enter");
  ASSERT_GE(enters.size(), 2u) << run.reports.dump(1);
  EXPECT_EQ(enters[0]["overlay"], true) << enters[0].dump();
  EXPECT_EQ(enters[0]["route"], "local-library");
  EXPECT_EQ(enters[0]["paths"], expected_paths);
  EXPECT_EQ(drags("leave").size(), 0u) << run.reports.dump(1);

  const json imported = find([](const json& r) { return r.value("stage", "") == "imported"; });
  ASSERT_TRUE(imported.is_object()) << run.reports.dump(1);
  EXPECT_EQ(imported["listed"], true) << imported.dump();
  EXPECT_EQ(imported["overlay"], false);
  EXPECT_EQ(imported["titles"].size(), 3u) << imported.dump();
  bool summary = false;
  for (const auto& t : imported["toasts"]) {
    summary =
        summary || t.get<std::string>().find("3 imported, 1 unsupported") != std::string::npos;
  }
  EXPECT_TRUE(summary) << imported.dump();
  auto listed = window_test::call_command(dispatcher, "docs_list", json::object());
  ASSERT_TRUE(listed.first) << listed.second.dump();
  EXPECT_EQ(listed.second.size(), 3u) << listed.second.dump();

  const json chat = find([](const json& r) { return r.value("stage", "") == "chat"; });
  const json attached = find([](const json& r) { return r.value("stage", "") == "attached"; });
  ASSERT_TRUE(attached.is_object()) << run.reports.dump(1);
  EXPECT_EQ(attached["settled"], true) << attached.dump();
  EXPECT_EQ(attached["route"], "chat");
  // The chat took the dropped file for its composer; no import ran for it.
  EXPECT_EQ(run.staged, json::array({tides.string()})) << run.reports.dump(1);
  EXPECT_EQ(attached["imports"], chat["imports"]) << attached.dump() << chat.dump();
  EXPECT_EQ(chat["imports"], 1) << chat.dump();

  // The drag of links reached the page as nothing at all, and imported nothing.
  const json links = find([](const json& r) { return r.value("stage", "") == "links"; });
  ASSERT_TRUE(links.is_object()) << run.reports.dump(1);
  EXPECT_EQ(links["imports"], 1) << links.dump();
  std::size_t after_attached = 0;
  bool seen_attached = false;
  for (const auto& r : run.reports) {
    if (seen_attached && r.value("stage", "") == "drag") ++after_attached;
    seen_attached = seen_attached || r.value("stage", "") == "attached";
  }
  EXPECT_EQ(after_attached, 0u) << run.reports.dump(1);

  std::ifstream log_in(home.path() / "logs" / "lorvex.log");
  const std::string log{std::istreambuf_iterator<char>(log_in), std::istreambuf_iterator<char>()};
  EXPECT_NE(log.find("files dropped on the window: 4"), std::string::npos) << log;
  EXPECT_NE(log.find("files dropped on the window: 1"), std::string::npos) << log;
}

TEST(FileDropWindow, DroppedFilesImportIntoTheLibraryAndAttachToTheChat) {
  if (std::getenv(kFileDropDisplay) != nullptr) {
    run_file_drop_window();
    return;
  }
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xdotool is needed to move the pointer (Debian xdotool)";
  }
  std::string out;
  window_test::rerun_under_xvfb(kFileDropDisplay,
                                "FileDropWindow.DroppedFilesImportIntoTheLibraryAndAttachToTheChat",
                                true, std::chrono::minutes(5), &out);
  std::printf("%s", out.c_str());
}

}  // namespace
}  // namespace lorvex::gui
