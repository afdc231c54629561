// Decks in real chat turns over a real vault with a fake model on 127.0.0.1: the model calls
// generate_pptx with a deck of every slide kind, the answer is stored with the file and its
// outline, the program's own reader finds every page of the stored file and openpyxl opens its
// chart workbooks; a later turn revises page 3 and the turn after it reads page 3 back.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/deck/deck_prompt.h"
#include "infra/chat/deck/deck_tools.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/deck_store.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/turn/chat_service_context.h"
#include "infra/chat/turn/turn_runner.h"
#include "infra/parser/office/zip_package.h"
#include "infra/prompts/prompt_file.h"
#include "infra/providers/provider_store.h"
#include "infra/rag/retrieval_state.h"
#include "infra/slide_preview/pptx_slide_reader.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/deck_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lorvex::chat_turn {
namespace {

using nlohmann::json;

// Keeps tool steps, finished-turn records and errors in arrival order and drops streamed text,
// because the answer is checked from the stored message and not from the stream.
class Sink final : public ChatTurnSink {
 public:
  void emit_chat_token(std::string_view) override {}
  void emit_chat_thinking(std::string_view) override {}
  void emit_chat_retrieval(const chat_routing::RetrievalReport&) override {}
  void emit_chat_tool(const chat_routing::ToolStepEvent& e) override { tools.push_back(e); }
  void report_user_message(std::string_view) override {}
  void emit_chat_done(const ChatDoneRecord& d) override { done.push_back(d); }
  void emit_chat_error(const ChatError& e, std::string_view) override { errors.push_back(e); }
  std::vector<chat_routing::ToolStepEvent> tools;
  std::vector<ChatDoneRecord> done;
  std::vector<ChatError> errors;
};

using Scripted = std::function<std::vector<std::string>(const json& body)>;

// Builds a model reply that ignores the request and streams one tool call, then the "tool_calls"
// finish reason, then the end marker. The arguments are dumped to a string because a tool call
// carries them as JSON text. Name and arguments are captured by value, so the step can run long
// after this function returned.
Scripted tool_call(std::string name, json arguments) {
  return [name, arguments](const json&) {
    return std::vector<std::string>{
        chat::test::tool_call_event(0, "call-0", name, arguments.dump()),
        chat::test::finish_event("tool_calls"), chat::test::sse_done()};
  };
}

// Builds a closing text reply. When seen is given, it receives the newest plain-text user message
// of the request, and the string must outlive the turn because it is written while the request is
// served.
Scripted answer(std::string text, std::string* seen = nullptr) {
  return [text, seen](const json& body) {
    if (seen) {
      // Walking from the back makes the first match the newest message. The read-back check at the
      // end of the test relies on the tool's result reaching the model in such a user message.
      for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
        if ((*it)["role"] == "user" && (*it)["content"].is_string()) {
          *seen = (*it)["content"];
          break;
        }
      }
    }
    return std::vector<std::string>{chat::test::content_event(text), chat::test::sse_done()};
  };
}

// A design prompt the "user" answers with the deck's own palette.
class FreeDesign final : public deck::DeckTemplatePromptPort {
 public:
  std::optional<deck::DeckTemplateChoice> prompt_deck_template(
      const deck::DeckTemplatePrompt& prompt) const override {
    asked = prompt;
    return deck::DeckChoiceFree{};
  }
  // Mutable because the port's method is const, yet the test needs to see which prompt it was
  // given.
  mutable std::optional<deck::DeckTemplatePrompt> asked;
};

// Joins a temporary vault, one saved provider that points at the local server, and a scripted
// model. A test passes one scripted step per expected model request to turn(), which runs the real
// turn code and returns the stored answer.
class DeckToolsTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "v.vault");
    ASSERT_TRUE(vault_);
    providers::ProviderConfigInput input;
    input.id = "11111111-1111-4111-8111-111111111111";
    input.name = "Fake";
    input.provider_type = "openai_compatible";
    input.endpoint = server_.url("/v1/chat/completions");
    input.model_name = "fake-model";
    input.is_active = true;
    ASSERT_TRUE(providers::save_provider_config(*vault_, input).has_value());
    context_.vault = vault_;
    context_.services = std::make_shared<chat::ModelCallServices>();
    context_.services->chat.auto_failover = false;
    context_.services->chat.context_tokens = 65536;
    context_.services->secrets = std::make_shared<chat::test::MapSecrets>();
    context_.retrieval = rag::retrieval_state_for(vault_);
    context_.prompts = std::make_shared<const prompts::AppPrompts>(prompts::builtin_prompts());
    context_.built_tools = chat_deck::make_deck_tools(30);
    // A plain pointer into the fixture: design_ is declared before context_, so it is destroyed
    // after it.
    context_.deck_prompt = &design_;
    chat_store::ChatSessionScope scope;
    scope.grounded_only = false;
    auto session = chat_store::create_chat_session(*vault_, scope);
    ASSERT_TRUE(session.has_value());
    // All turns of a test share this session, which is how a later turn finds the deck an earlier
    // one made.
    session_ = session->id;
  }

  // Answers one model request with the next scripted step. The lock covers only the shared script
  // and the recorded bodies; the step is moved into a local copy first and runs after the lock is
  // released.
  void serve(const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
    Scripted next;
    // With exceptions turned off, a malformed body becomes a discarded JSON value instead of
    // throwing inside the server's handler.
    json body = json::parse(r.body, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(body);
      // A request beyond the script gets a 500 instead of waiting for a step. Its body was
      // recorded just before, so it still counts in bodies_.
      if (script_.empty()) {
        w.reply(500, "unscripted");
        return;
      }
      next = script_.front();
      script_.pop_front();
    }
    chat::test::sse_reply(next(body))(r, w);
  }

  // One turn of the session for `text`; its stored answer.
  chat_store::ChatMessageRecord turn(std::string text, std::deque<Scripted> script) {
    {
      std::lock_guard lock(mutex_);
      // Replaces whatever is left of the previous script, so unused steps cannot leak into this
      // turn. bodies_ is not cleared and keeps growing across turns.
      script_ = std::move(script);
    }
    Sink sink;
    ChatTurnJob job;
    job.session_id = session_;
    job.request_id = "req-" + std::to_string(++turns_);
    job.text = std::move(text);
    job.skip_routing = true;
    auto r = run_turn_and_report(context_, job, sink);
    // The function returns a value, so gtest's ASSERT macros cannot be used here. A failure prints
    // the last error code the sink received.
    EXPECT_TRUE(r.has_value()) << (sink.errors.empty() ? "" : sink.errors.back().code);
    last_tools_ = sink.tools;
    auto stored = chat_store::list_session_messages(*vault_, session_);
    EXPECT_TRUE(stored.has_value());
    return stored->back();
  }

  // The offered tool names of the first request of the latest turn.
  std::vector<std::string> offered(std::size_t body) {
    // The argument indexes bodies_, which spans all turns, so the caller must pick the right
    // request. A request without tools gives an empty list, and an index out of range throws.
    std::vector<std::string> out;
    for (const auto& t : bodies_.at(body).value("tools", json::array())) {
      out.push_back(t["function"]["name"]);
    }
    return out;
  }

  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  std::string session_;
  FreeDesign design_;
  std::mutex mutex_;
  std::deque<Scripted> script_;
  std::vector<json> bodies_;
  int turns_ = 0;
  std::vector<chat_routing::ToolStepEvent> last_tools_;
  // Members are destroyed in reverse order, so the server goes before the mutex, script and bodies
  // its handler uses. Keep it declared below them.
  lorvex::testing::HttpServer server_{
      [this](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
        serve(r, w);
      }};
  ChatServiceContext context_;
};

// Returns the bytes of the answer's single file. A missing or unreadable file is recorded as a
// failure and gives an empty vector, so the caller carries on to its own checks.
std::vector<std::uint8_t> stored_file(vault::Vault& vault, const chat_store::ChatMessageRecord& m) {
  EXPECT_EQ(m.files.size(), 1u);
  if (m.files.empty()) return {};
  auto file = chat_store::load_chat_file_attachment(vault, m.files[0].id);
  EXPECT_TRUE(file.has_value());
  return file ? file->data : std::vector<std::uint8_t>{};
}

// The three turns build on each other: the second edits the deck stored by the first, and the
// third reads the page the second wrote. They cannot be reordered or run alone.
TEST_F(DeckToolsTurn, GenerateReviseAndReadAcrossTurns) {
  json deck = deck::testkit::sample_deck_json();
  deck.erase("cover_image");  // a chat turn places only the pictures it generated itself
  for (json& s : deck["slides"]) s.erase("image");
  deck["palette"] = {{"primary", "0B3954"}, {"accent", "F28C28"}, {"text", "1B1B1B"}};
  deck["look"] = "fresh";
  const chat_store::ChatMessageRecord first =
      turn("做一份年度经营回顾的 PPT", {tool_call("generate_pptx", deck), answer("已生成。")});
  EXPECT_EQ(first.content, "已生成。");
  ASSERT_TRUE(design_.asked.has_value());
  EXPECT_EQ(design_.asked->slide_count, deck["slides"].size());
  EXPECT_EQ(design_.asked->look, "fresh");
  ASSERT_EQ(first.files.size(), 1u);
  EXPECT_EQ(first.files[0].file_name, "2024 年度经营回顾.pptx");
  // The answer's outline row is the model's deck with the design the user chose.
  auto outline = chat_store::latest_deck_outline(*vault_, session_);
  // Two checks in one: the read succeeded, and the session really has a deck outline.
  ASSERT_TRUE(outline && *outline);
  const json stored_outline = json::parse(**outline);
  EXPECT_EQ(stored_outline["look"], "fresh");
  EXPECT_FALSE(stored_outline.contains("theme"));
  EXPECT_EQ(stored_outline["slides"].size(), deck["slides"].size());

  // The project's own reader finds every page of the stored file.
  const std::vector<std::uint8_t> package = stored_file(*vault_, first);
  // The file has one page more than the slides array has entries. The reader counts pages from 0,
  // so an array of 10 gives indexes 0 to 10.
  const std::uint64_t pages = deck["slides"].size() + 1;
  for (std::uint64_t i = 0; i < pages; ++i) {
    auto slide = slide_preview::parse_pptx_slide("f", package, i);
    ASSERT_TRUE(slide.has_value()) << i;
    EXPECT_EQ(slide->slide_count, pages);
  }
  // Its chart workbooks open in openpyxl.
  if (std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0) {
    // Reached only where Python can import openpyxl; elsewhere the workbook check is skipped and
    // the test can still pass.
    auto archive = parser::office::ZipArchive::open(package);
    ASSERT_TRUE(archive.has_value());
    auto entry = archive->open_entry_by_name("ppt/embeddings/Microsoft_Excel_Sheet1.xlsx");
    ASSERT_TRUE(entry.has_value());
    // Reads at most 1 << 24 bytes, which is 16 MiB.
    auto bytes = entry->read_up_to(1 << 24);
    ASSERT_TRUE(bytes.has_value());
    const auto path = dir_ / "book.xlsx";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
    // Double quotes around the Python code let its single-quoted cell names pass through the
    // shell; the path follows as argv[1].
    const std::string command =
        "/usr/bin/python3 -c \"import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active; "
        "print(ws['A2'].value, ws['B1'].value, ws['B2'].value)\" '" +
        path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // A zero status means the script ended without an exception. The pipe is closed before the
    // read result is asserted, so a failed read does not leave it open.
    EXPECT_EQ(::pclose(pipe), 0);
    ASSERT_TRUE(read);
    // Python's print puts spaces between the category, series name and first value and ends the
    // line, and fgets keeps that newline.
    EXPECT_EQ(std::string(line), "Q1 系列1 12\n");
  }

  // The next turn revises page 3; the deck tools are offered now that there is a deck.
  const json new_page = {{"title", "区域对比（修订）"}, {"bullets", {"华东领先", "华北回落"}}};
  const chat_store::ChatMessageRecord second =
      turn("把第 3 页改成要点",
           {tool_call("revise_pptx", {{"op", "replace"}, {"page", 3}, {"slide", new_page}}),
            answer("第 3 页已改好。")});
  // Each turn so far made two requests, the tool call and the answer. With four bodies recorded,
  // size - 2 is index 2, the first request of this turn.
  const std::vector<std::string> tools_now = offered(bodies_.size() - 2);
  EXPECT_NE(std::find(tools_now.begin(), tools_now.end(), "revise_pptx"), tools_now.end());
  EXPECT_NE(std::find(tools_now.begin(), tools_now.end(), "read_deck_slide"), tools_now.end());
  ASSERT_EQ(second.files.size(), 1u);
  const std::vector<std::uint8_t> revised = stored_file(*vault_, second);
  // Page 3 for the tool is index 2 for the reader.
  auto page3 = slide_preview::parse_pptx_slide("f", revised, 2);
  ASSERT_TRUE(page3.has_value());
  std::string page3_text;
  for (const auto& shape : page3->shapes) {
    if (const auto* t = std::get_if<slide_preview::TextShape>(&shape.content)) {
      // Runs are joined without separators, so text split over several runs is still found as one
      // string.
      for (const auto& p : t->paragraphs)
        for (const auto& r : p.runs) page3_text += r.text;
    }
  }
  EXPECT_NE(page3_text.find("区域对比（修订）"), std::string::npos) << page3_text;
  EXPECT_NE(page3_text.find("华东领先"), std::string::npos);

  // And the turn after reads page 3 of the newest deck back as an outline object.
  std::string seen;
  turn("第 3 页现在写的是什么？",
       {tool_call("read_deck_slide", {{"page", 3}}), answer("第 3 页是区域对比。", &seen)});
  // The expected text is compact with keys in alphabetical order, as nlohmann::json dumps objects,
  // although new_page lists the title first.
  EXPECT_NE(seen.find(R"({"bullets":["华东领先","华北回落"],"title":"区域对比（修订）"})"),
            std::string::npos)
      << seen;
  ASSERT_FALSE(last_tools_.empty());
  EXPECT_EQ(last_tools_.back().tool, "read_deck_slide");
  EXPECT_EQ(last_tools_.back().status, "ok");
}

}  // namespace
}  // namespace lorvex::chat_turn
