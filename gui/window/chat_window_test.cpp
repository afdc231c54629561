// The chat in the real GTK window under Xvfb: a vault whose small corpus the index runner chunked,
// an active OpenAI-compatible provider at a fake streaming server on 127.0.0.1, and the page
// sends a question from its composer; the streamed answer ends with its citation, and a
// screenshot of the window with the answer is written as chat-window-answer.png to
// LORVEX_SCREENSHOT_DIR when set, else beside the test program (the build folder).
// The test re-runs itself under a virtual X server (Xvfb), so the window has a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "gui/app_context.h"
#include "gui/assets/page_assets.h"
#include "gui/chat/chat_services.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/commands/register_commands.h"
#include "gui/testing/window_fixture.h"
#include "gui/window/desktop_window.h"
#include "infra/library/version_writer.h"
#include "infra/platform/child_process.h"
#include "infra/providers/provider_store.h"
#include "infra/rag/index_state.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kChatWindowDisplay = "LORVEX_CHAT_WINDOW_TEST_DISPLAY";
constexpr const char* kChatWindowQuestion = "How often does the tide rise at Lorvex harbour?";

// The fake provider: the answer in pieces, 40 ms apart, as server-sent events.
void answer_chat_window_request(const lorvex::testing::RecordedRequest&,
                                lorvex::testing::HttpResponseWriter& w) {
  w.send_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt, true);
  for (const char* piece : {"The tide at Lorvex harbour ", "rises **twice a day**, ",
                            "pulled by the moon; ", "spring tides follow the full moon [1]."}) {
    const json chunk = {{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}};
    w.write("data: " + chunk.dump() + "\n\n");
    if (!w.pause(40ms)) return;
  }
  w.write("data: [DONE]\n\n");
  w.finish();
}

struct ChatWindowRun {
  DesktopWindow* window = nullptr;
  fs::path shot;
  json report;
  bool shot_taken = false;
};

// Opens the chat, sends the question from the composer, waits for the streamed answer to end and
// opens its citations; reports what the page shows.
const char* const kChatWindowScript = R"JS(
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
  const lastAnswer = () => [...document.querySelectorAll('#chat-messages .chat-msg-assistant')].pop();
  document.querySelector('.nav-item[data-workspace="chat"]').click();
  const ready = await until(() => {
    const input = document.querySelector('#chat-input');
    const send = document.querySelector('#chat-send');
    return input && !input.disabled && send && !send.hidden && !send.disabled;
  });
  const input = document.querySelector('#chat-input');
  input.value = QUESTION;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  document.querySelector('#chat-send').click();
  const answered = await until(() => /full moon/.test(lastAnswer()?.querySelector('.chat-body')?.textContent ?? '') &&
    document.querySelector('#chat-stop')?.hidden && lastAnswer()?.querySelector('.chat-pill-citations'));
  lastAnswer()?.querySelector('.chat-pill-citations')?.click();
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  report({
    ready, answered,
    answer: (lastAnswer()?.querySelector('.chat-body')?.textContent ?? '').replace(/\s+/g, ' ').trim(),
    citations: [...(lastAnswer()?.querySelectorAll('.chat-citation-card') ?? [])].map((c) => c.textContent.replace(/\s+/g, ' ').trim()),
  });
})();
)JS";

// Waits until the index runner chunked every imported document (60 s at most).
bool chat_window_corpus_chunked(vault::Vault& vault) {
  const std::string pending = "SELECT COUNT(*) FROM (" + rag::chunking_candidates_sql() + ")";
  for (int i = 0; i < 600; ++i) {
    {
      auto db = vault.lock_db();
      auto left = db->query_int64(pending);
      auto chunks = db->query_int64("SELECT COUNT(*) FROM rag.rag_chunk");
      if (left && *left == 0 && chunks && *chunks > 0) return true;
    }
    if (i % 10 == 0) library::notify_rag_runner(vault);
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void run_chat_window() {
  lorvex::testing::TempDir home;
  lorvex::testing::TempDir incoming;
  lorvex::testing::ScopedEnv home_env("LORVEX_HOME", home.path().string());
  window_test::answer_first_run_guide(home.path());
  const char* shot_dir = std::getenv("LORVEX_SCREENSHOT_DIR");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  lorvex::testing::HttpServer provider(answer_chat_window_request);
  install_chat_services_starter();
  install_chat_scheduler_starter();
  AppState state = window_test::make_window_test_state(home.path());
  auto window = DesktopWindow::create(generated_context(embedded_page_assets()));
  ChatWindowRun run;
  run.window = window.get();
  // Beside the test program (the build folder) unless a folder is named.
  std::error_code self_error;
  const fs::path self = fs::read_symlink("/proc/self/exe", self_error);
  run.shot =
      (shot_dir != nullptr ? fs::path(shot_dir) : self.parent_path()) / "chat-window-answer.png";
  fs::remove(run.shot);
  Dispatcher dispatcher(state, window);
  register_all_commands(dispatcher);

  // The vault: three notes, chunked for keyword retrieval, and the fake provider made active.
  auto init = window_test::call_command(dispatcher, "vault_init",
                                        {{"path", (home.path() / "chat.vault").string()}});
  ASSERT_TRUE(init.first) << init.second.dump();
  std::ofstream(incoming.path() / "tides.md")
      << "# Tides\n\nThe tide at Lorvex harbour rises twice a day, pulled by the moon. Spring "
         "tides follow the full moon.\n";
  std::ofstream(incoming.path() / "bread.md")
      << "# Bread\n\nSourdough bread needs a starter fed with flour and water every day.\n";
  std::ofstream(incoming.path() / "lighthouse.md")
      << "# Lighthouse\n\nThe Lorvex lighthouse flashes white every ten seconds.\n";
  auto imported = window_test::call_command(
      dispatcher, "docs_import",
      {{"paths", json::array({incoming.path().string()})}, {"recursive", true}, {"resume", false}});
  ASSERT_TRUE(imported.first) << imported.second.dump();
  auto vault = state.vault_slot->vault();
  ASSERT_NE(vault, nullptr);
  ASSERT_TRUE(chat_window_corpus_chunked(*vault));
  providers::ProviderConfigInput input;
  input.id = "33333333-3333-4333-8333-333333333333";
  input.name = "Fake";
  input.provider_type = "openai_compatible";
  input.endpoint = provider.url("/v1/chat/completions");
  input.model_name = "fake-model";
  input.is_active = true;
  ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
  auto active =
      window_test::call_command(dispatcher, "model_activate_provider", {{"providerId", input.id}});
  ASSERT_TRUE(active.first) << active.second.dump();

  // The page asks for updates once it is ready: that starts the script. Its report comes back
  // through a command this build does not otherwise have.
  dispatcher.override_command(
      "update_check",
      [&](CommandContext&, const CommandArgs&) -> CommandResult {
        std::string script = kChatWindowScript;
        const std::string question = json(kChatWindowQuestion).dump();
        script.replace(script.find("QUESTION"), 8, question);
        DesktopWindow::run_on_main([&run, script] { run.window->evaluate(script); });
        return json{{"decision", "up_to_date"}, {"update", nullptr}};
      },
      [] { return io_error_record(); });
  window_test::on_page_report(dispatcher, [&run](const json& report) {
    run.report = report;
    window_test::screenshot_then(run.shot, [&run] {
      run.shot_taken = fs::exists(run.shot);
      gtk_main_quit();
    });
  });
  window_test::show_with(*window, dispatcher, state);
  window_test::run_main_loop(std::chrono::seconds(150));
  dispatcher.wait_idle();

  ASSERT_TRUE(run.report.is_object()) << "the page sent no report";
  EXPECT_EQ(run.report["ready"], true) << run.report.dump();
  EXPECT_EQ(run.report["answered"], true) << run.report.dump();
  EXPECT_EQ(run.report["answer"],
            "The tide at Lorvex harbour rises twice a day, pulled by the moon; spring tides "
            "follow the full moon [1].")
      << run.report.dump();
  ASSERT_FALSE(run.report["citations"].empty()) << run.report.dump();
  EXPECT_NE(run.report["citations"][0].get<std::string>().find("tides"), std::string::npos)
      << run.report.dump();
  if (std::system("command -v import >/dev/null 2>&1") == 0) {
    EXPECT_TRUE(run.shot_taken) << run.shot;
  }
  std::printf("chat window screenshot: %s\nreport: %s\n", run.shot.c_str(),
              run.report.dump().c_str());
}

TEST(ChatWindow, SendsAQuestionAndShowsTheStreamedAnswerWithItsCitation) {
  if (std::getenv(kChatWindowDisplay) != nullptr) {
    run_chat_window();
    return;
  }
  std::string out;
  window_test::rerun_under_xvfb(kChatWindowDisplay,
                                "ChatWindow.SendsAQuestionAndShowsTheStreamedAnswerWithItsCitation",
                                true, std::chrono::minutes(4), &out);
  std::printf("%s", out.c_str());
}

}  // namespace
}  // namespace lorvex::gui
