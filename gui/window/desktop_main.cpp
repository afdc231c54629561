// Start-up and shutdown of the desktop program: see desktop_main.h.
#include "gui/window/desktop_main.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gui/agent/agent_runtime.h"
#include "gui/app_context.h"
#include "gui/app_log.h"
#include "gui/app_state.h"
#include "gui/assets/page_assets.h"
#include "gui/background_threads.h"
#include "gui/chat/chat_services.h"
#include "gui/chat/crawler_runtime.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/commands/register_commands.h"
#include "gui/dispatcher.h"
#include "gui/perf/perf_profile.h"
#include "gui/window/desktop_window.h"
#include "infra/backup/backup_staging.h"
#include "infra/catalog/chat_models.h"
#include "infra/common/app_home.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_error.h"
#include "infra/config/config_load.h"
#include "infra/config/vault_paths.h"
#include "infra/i18n/language.h"
#include "infra/llama/probe_client.h"
#include "infra/platform/crash_handler.h"
#include "infra/platform/secret_store.h"
#include "infra/platform/single_instance.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStartFailureHint =
    "常见解决方式:\n"
    "1. 确认已安装 GTK 3 与 WebKitGTK 4.1（Debian 软件包 libwebkit2gtk-4.1-0）；\n"
    "2. 确认程序运行在图形会话中（设置了 DISPLAY 或 WAYLAND_DISPLAY）；\n"
    "3. 本地模型引擎（ONNX Runtime、llama.cpp）不随安装包提供，启用本地模型时会在应用内下载，也可在"
    "设置的推理引擎列表里按需单独下载；\n"
    "4. 确认系统为 64 位 Linux。";

fs::path own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

[[noreturn]] void start_failure(const std::string& error, bool gtk_ready) {
  std::fprintf(stderr, "Lorvex desktop shell failed to start: %s\n", error.c_str());
  const auto log = append_failure_log("startup", error);
  if (gtk_ready) {
    const std::string text = std::string("LorVEX 桌面客户端启动失败。\n\n详细原因:\n") + error +
                             "\n\n" + kStartFailureHint +
                             "\n\n日志文件: " + (log ? log->string() : std::string("写入失败"));
    show_error_box("LorVEX 无法启动", text);
  }
  // Background threads may already be running: end without static destructors under them.
  std::fflush(nullptr);
  ::_exit(1);
}

// Builds the application context on a thread with an 8 MiB stack.
AppContext build_context_on_large_stack() {
  struct Job {
    AppContext context;
    bool ok = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->context = generated_context(embedded_page_assets());
          j->ok = true;
        } catch (...) {
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fprintf(stderr, "Lorvex: the generated application context failed during creation\n");
    std::fflush(nullptr);
    ::_exit(101);
  }
  return std::move(job.context);
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

gboolean on_quit_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

void run_desktop(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  // 1, 2. Crash reports; the dialog is drawn by this same program in a separate process.
  platform::install_crash_handler({log_dir(), own_executable()});
  // 3.
  append_start_line();
  // 4-7. The secret store (Secret Service or the encrypted file); the HTTP settings. The backend
  // is chosen in the background: asking the session bus for the Secret Service can take as long
  // as the bus's own time limit when the service does not answer, and the window must not wait
  // for that; the first secret read does.
  auto secrets = platform::open_secret_store_in_background({}, [started] {
    auto backend = platform::choose_secret_backend();
    append_log_line("secret store " + std::string(backend->kind()) + " ready " +
                    std::to_string(elapsed_ms(started)) + " ms after start");
    return backend;
  });
  // 8. A configuration that cannot be read is tolerated here; the setup hook decides.
  auto config = config::load_global_config();
  // 9. The active local chat model (the catalogue's default when the configured one is unknown).
  {
    const std::string wanted = config ? config->performance.chat_llama_model : std::string();
    if (!catalog::chat_model_spec(wanted)) (void)catalog::chat_model_spec("");
  }
  // 10, 11.
  AppStateOptions options;
  options.secrets = secrets;
  if (config) {
    if (auto path = config::default_vault_path(*config)) options.startup_vault_path = *path;
  }
  // The chat services bundle is built for every vault the runtime opens from here on.
  install_chat_services_starter();
  // Each vault's runtime starts its chat scheduler with two workers.
  install_chat_scheduler_starter();
  // Each vault's runtime starts its two agent threads; chat requests can become agent tasks.
  install_agent_scheduler_starter();
  // Each vault's runtime builds its crawler scheduler (a worker thread per running crawl).
  install_crawler_scheduler_starter();
  // This program answers the local engine's device probe itself (main.cpp hands the probe child
  // mode over before anything else starts).
  device_probe_program() = [] { return llama::current_executable(); };
  AppState state = make_app_state(std::move(options));
  // 12, 13.
  start_background_model_threads(state);
  // 14. The configuration is not kept in the state.
  config = std::unexpected(config::ConfigError{});

  // The single-instance guard: a second start hands over and ends here.
  platform::HandOver ours;
  {
    std::error_code ec;
    ours.working_directory = fs::current_path(ec).string();
    for (int i = 0; i < argc; ++i) ours.arguments.emplace_back(argv[i]);
  }
  auto window_holder = std::make_shared<std::weak_ptr<DesktopWindow>>();
  // One instance per app home: a start with another home runs beside this one.
  platform::SingleInstanceOptions guard_options;
  guard_options.scope = common::app_home_dir();
  auto guard = platform::SingleInstanceGuard::acquire(
      guard_options, ours, [window_holder](platform::HandOver) {
        DesktopWindow::run_on_main([window_holder] {
          append_log_line("a second start was handed over to this instance");
          if (auto w = window_holder->lock()) w->present_for_hand_over();
        });
      });
  if (!guard->runtime_dir_refusal().empty()) {
    append_log_line("running without the single-instance guard: runtime folder refused (" +
                    guard->runtime_dir_refusal() + ")");
  }
  if (guard->role() == platform::SingleInstanceGuard::Role::handed_over) {
    if (!guard->hand_over_acknowledged()) {
      append_log_line("the running instance did not answer the hand-over in time");
    }
    // The model threads started above may still be reading the configuration: end without
    // running static destructors under them, as the normal exit does.
    std::fflush(nullptr);
    ::_exit(0);
  }

  // A backup killed earlier left a whole copy of a vault's database beside its output.
  (void)backup::remove_killed_backup_staging();

  // 16.
  const AppContext context = build_context_on_large_stack();

  // 17. The window system, then the setup hook.
  if (!gtk_init_check(&argc, &argv)) start_failure("cannot open the display", false);
  {
    auto again = config::load_global_config();
    if (!again) start_failure(config::describe_config_error(again.error()), true);
    (void)i18n::apply_ui_language(config::ui_language_word(again->ui.language));
  }
  std::shared_ptr<DesktopWindow> window = DesktopWindow::create(context);
  *window_holder = window;
  auto dispatcher = std::make_unique<Dispatcher>(state, window);
  register_all_commands(*dispatcher);
  window->attach(dispatcher.get());
  state.events->install(window->page_event_sink());
  window->show();
  append_log_line("main window shown " + std::to_string(elapsed_ms(started)) + " ms after start");
  g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
  g_unix_signal_add(SIGINT, on_quit_signal, nullptr);

  // 18.
  gtk_main();

  // Exit: the guard goes first, so a new start does not hand over to a closing instance; the
  // vault's workers stop and its connection closes before the process ends.
  guard->shutdown();
  dispatcher->wait_idle();
  close_vault_runtime(state);
  append_log_line("stop");
  std::fflush(nullptr);
  ::_exit(0);
}

int run_crash_dialog(const char* kind, const char* report) {
  if (!gtk_init_check(nullptr, nullptr)) return 0;
  const std::string path = report != nullptr ? report : "";
  std::vector<std::string> lines;
  if (!path.empty()) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const std::string log_text = path.empty() ? std::string("写入失败") : path;
  std::string text;
  if (std::string_view(kind) == "panic") {
    // The last panic record: its header line, then the message line.
    std::string location = "<unknown>", message;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (auto at = lines[i].find("] panic thread="); at != std::string::npos) {
        if (auto loc = lines[i].find(" location="); loc != std::string::npos) {
          location = lines[i].substr(loc + 10);
        }
        message = i + 1 < lines.size() ? lines[i + 1] : std::string();
      }
    }
    text = "LorVEX 遇到内部错误并已终止。\n\n错误:\n" + message + "\n位置: " + location +
           "\n\n日志文件: " + log_text + "\n请把该日志文件反馈给开发者。";
  } else {
    std::string code, cause, library;
    for (const auto& line : lines) {
      auto field = [&](const char* name) {
        const std::string key = std::string(" ") + name + "=";
        auto at = line.find(key);
        if (at == std::string::npos) return std::string();
        auto end = line.find(' ', at + key.size());
        return line.substr(at + key.size(),
                           end == std::string::npos ? std::string::npos : end - at - key.size());
      };
      if (line.find("] exception code=") != std::string::npos) {
        code = field("code");
        cause = field("cause");
        library = field("library");
      }
    }
    text = "LorVEX 遇到系统级错误并已终止。\n\n异常码: " + code +
           "\n原因: " + (cause.empty() ? std::string("未知") : cause) + "\n";
    if (!library.empty() && library != "<unknown>") text += "相关模块: " + library + "\n";
    text += "\n日志文件: " + log_text + "\n请把该日志文件反馈给开发者。";
  }
  show_error_box("LorVEX 崩溃", text);
  return 0;
}

}  // namespace lorvex::gui
