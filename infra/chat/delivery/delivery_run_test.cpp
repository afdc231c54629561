// Agent deliveries over a real vault, with a fake chat model and fake image and video services on
// 127.0.0.1: an image, a deck that places it and a report (written by the catalogue's own PDF
// report tool) are produced in dependency order, a
// failed image is retried, and the pictures and clip of a deck draft go straight onto the task's
// result message.
#include "infra/chat/delivery/delivery_run.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/helpers/base64.h"
#include "infra/agent/agent_store.h"
#include "infra/agent/delivery_registration.h"
#include "infra/chat/deck/deck_tools.h"
#include "infra/chat/media_tools/media_tools.h"
#include "infra/chat/store/assistant_messages.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/turn/chat_service_context.h"
#include "infra/image_decode/png_encode.h"
#include "infra/prompts/prompt_file.h"
#include "infra/providers/provider_store.h"
#include "infra/rag/retrieval_state.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/deck_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/http_server.h"
#include "testing/real_pdfs.h"
#include "testing/temp_dir.h"

// cairo 1.16 keeps two small buffers of every finished PDF surface that embeds a CFF subset (the
// report written by the PDF deliverable); the leak is the library's and does not grow with our use.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this hook up by name at run time, so it needs C linkage and a place
  // outside the anonymous namespace, and `used` keeps it although nothing here calls it. The
  // returned text holds one `leak:<pattern>` rule per line, matched against the frames of an
  // allocation's stack.
  return "leak:libcairo.so.2\n";
}

namespace lorvex::chat_delivery {
namespace {

using lorvex::testing::HttpResponseWriter;
using lorvex::testing::HttpServer;
using lorvex::testing::RecordedRequest;
using nlohmann::json;

// Drops every event of the turn. The tests judge a delivery by what it leaves in the vault and by
// the requests the fake servers recorded, not by what was streamed.
class Sink final : public chat_turn::ChatTurnSink {
 public:
  void emit_chat_token(std::string_view) override {}
  void emit_chat_thinking(std::string_view) override {}
  void emit_chat_retrieval(const chat_routing::RetrievalReport&) override {}
  void emit_chat_tool(const chat_routing::ToolStepEvent&) override {}
  void report_user_message(std::string_view) override {}
  void emit_chat_done(const chat_turn::ChatDoneRecord&) override {}
  void emit_chat_error(const chat::ChatError&, std::string_view) override {}
};

using Scripted = std::function<std::vector<std::string>(const json& body)>;

// A script step that ignores the request and streams one tool call, then the finish reason, then
// the end marker. The arguments go out as `dump()` text because the chat protocol carries them as
// a JSON string. Name and arguments are captured by copy, since the step runs later, on a server
// thread.
Scripted tool_call(std::string name, json arguments) {
  return [name, arguments](const json&) {
    return std::vector<std::string>{
        chat::test::tool_call_event(0, "call-0", name, arguments.dump()),
        chat::test::finish_event("tool_calls"), chat::test::sse_done()};
  };
}
// The usual last step of a script: plain text with no tool call, which ends the turn. In the image
// and report deliveries this text becomes the content of the item's message.
Scripted answer(std::string text) {
  return [text](const json&) {
    return std::vector<std::string>{chat::test::content_event(text), chat::test::sse_done()};
  };
}

// An even grey RGB picture. The width is widened before multiplying so the byte count is computed
// in `size_t`; 64 by 48 gives 9216 bytes.
std::string png(std::uint32_t w, std::uint32_t h) {
  const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3, 120);
  auto bytes = image_decode::encode_png(w, h, image_decode::PngColor::Rgb, pixels);
  return std::string(bytes->begin(), bytes->end());
}

constexpr const char* kChatId = "11111111-1111-4111-8111-111111111111";
constexpr const char* kImageId = "22222222-2222-4222-8222-222222222222";
constexpr const char* kVideoId = "33333333-3333-4333-8333-333333333333";

// `deliver` queues script steps and runs one job. The job's model calls reach `serve_chat`, which
// uses up one step per request, and its media calls reach `serve_media`. Both servers record what
// they were asked, and the tests compare those records and the vault's rows with what they expect.
class DeliveryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "v.vault");
    ASSERT_TRUE(vault_);
    save_provider(kChatId, "chat", "openai_compatible", chat_.url("/v1/chat/completions"),
                  "fake-model");
    save_provider(kImageId, "image", "openai_compatible", media_.url("/v1/images/generations"),
                  "gpt-image-2.5-sunburst");
    ASSERT_TRUE(providers::save_provider_image_options(*vault_, kImageId, "1:1", "1K", "openai",
                                                       std::nullopt));
    save_provider(kVideoId, "video", "openai_compatible", media_.url("/v1/videos/generations"),
                  "grok-imagine-video-1.5-lite");
    ASSERT_TRUE(providers::save_provider_video_options(*vault_, kVideoId, "xai", "16:9", "720p", 5,
                                                       false, std::nullopt));
    // Keys are looked up by provider id, so these entries must use the same ids as the saved
    // providers. The chat provider gets no entry.
    auto secrets = std::make_shared<chat::test::MapSecrets>();
    secrets->keys[kImageId] = "sk-image";
    secrets->keys[kVideoId] = "sk-video";
    context_.vault = vault_;
    context_.services = std::make_shared<chat::ModelCallServices>();
    // Scripts hold exactly one step per expected request, so a turn has to stay with the single
    // fake chat provider.
    context_.services->chat.auto_failover = false;
    context_.services->chat.context_tokens = 65536;
    context_.services->secrets = secrets;
    context_.retrieval = rag::retrieval_state_for(vault_);
    context_.prompts = std::make_shared<const prompts::AppPrompts>(prompts::builtin_prompts());
    context_.built_tools = chat_deck::make_deck_tools(30);
    for (auto& t : chat_media::make_media_tools()) context_.built_tools.push_back(t);
    chat_store::ChatSessionScope scope;
    scope.grounded_only = false;
    auto session = chat_store::create_chat_session(*vault_, scope);
    ASSERT_TRUE(session.has_value());
    session_ = session->id;
    // The task row written by `add_task` refers to this message and to the generating one below,
    // so both must exist before a test adds its task.
    auto user = chat_store::append_chat_message(
        *vault_, session_, chat_store::ChatRole::user, chat_store::ChatMessageStatus::complete,
        "调研海上风电并出一份汇报", {}, {}, {}, {}, std::nullopt);
    ASSERT_TRUE(user.has_value());
    user_message_ = *user;
    // Stands for the task's result message, the one that pictures and clips of a deck draft are
    // attached to. Items made by a chat turn get a message of their own instead.
    auto result = chat_store::create_generating_message(*vault_, session_);
    ASSERT_TRUE(result.has_value());
    result_message_ = *result;
  }

  // The caller fixes the id, because the image and video options and the secrets are attached to
  // it. Each provider is saved active; the test without image settings relies on switching that
  // off again.
  void save_provider(const char* id, const char* type, const char* provider_type,
                     std::string endpoint, const char* model) {
    providers::ProviderConfigInput input;
    input.id = id;
    input.name = std::string("Fake ") + type;
    input.provider_type = provider_type;
    input.endpoint = std::move(endpoint);
    input.model_name = model;
    input.model_type = type;
    input.is_active = true;
    ASSERT_TRUE(providers::save_provider_config(*vault_, input).has_value());
  }

  // Returns void because `ASSERT_TRUE` needs it. A failed statement therefore ends only this
  // helper: the test is marked failed but carries on with its next line. The database lock is held
  // until the helper returns.
  template <class... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto db = vault_->lock_db();
    auto r = db->execute(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }

  // The id is fixed at `t1`, which `add_item` and the checkpoint rows of `deliver` also use, so a
  // test adds one task. The default status is completed because deliveries belong to a finished
  // task. Values bind by number, not by position in the text: the status is `?4` although it
  // appears before `?2` and `?3`.
  void add_task(std::optional<json> draft, const char* status = "completed") {
    exec(
        "INSERT INTO agent_task (id, session_id, title, goal, status, max_steps, plan_json, "
        "messages_json, created_at, updated_at, final_answer, result_message_id, user_message_id) "
        "VALUES ('t1', ?1, 't', 'g', ?4, 8, '{\"phases\":[]}', '[]', 't', 't', "
        "'研究结论：海风发电增长很快。', ?2, ?3)",
        session_, result_message_, user_message_, std::string(status));
    if (draft) {
      exec("INSERT INTO agent_deck_draft (task_id, outline, updated_at) VALUES ('t1', ?1, 't')",
           draft->dump());
    }
  }
  // Writes the row directly instead of going through `register_delivery_items`, so the id is
  // stored exactly as given. That lets a test mix ids with the task prefix (`t1:cover`) and
  // without it (`site`). Dependencies are stored as a JSON array of item ids.
  void add_item(const std::string& id, int ordinal, const std::string& kind,
                std::vector<std::string> depends_on,
                std::string instructions = "画一座海上风电场") {
    exec(
        "INSERT INTO agent_delivery_item (id, task_id, ordinal, kind, title, instructions, "
        "depends_on_json, state, created_at, updated_at) VALUES (?1, 't1', ?2, ?3, ?4, ?5, ?6, "
        "'pending', 't', 't')",
        id, ordinal, kind, "标题 " + id, instructions, json(depends_on).dump());
  }

  // One delivery job of the item with the model's scripted answers; the chat error's code or "".
  std::string deliver(const std::string& item, std::deque<Scripted> script) {
    {
      // The inner block releases the mutex before the job starts: `serve_chat` takes the same
      // mutex on a server thread, and holding it here would block the job's first model call.
      // Assigning the whole queue also discards steps left over from an earlier delivery.
      std::lock_guard lock(mutex_);
      script_ = std::move(script);
    }
    // Each call acts as a new scheduler job: the first is `job-1`, the next `job-2`. The
    // checkpoint row with that id has to be there before the run, because the item is claimed
    // under it.
    const std::string request = "job-" + std::to_string(++jobs_);
    exec(
        "INSERT INTO chat_turn_checkpoint (id, session_id, user_message_id, task_id, state, "
        "checkpoint_json, created_at, updated_at) VALUES (?1, ?2, NULL, 't1', 'running', '{}', "
        "'t', 't')",
        request, session_);
    Sink sink;
    auto r = run_delivery_item(context_, DeliveryJob{item, request}, sink);
    return r ? std::string() : r.error().code;
  }

  // Reads the row afresh on each call and returns a copy, so a value kept from before a delivery
  // still shows the old state. The item must exist, as the result is dereferenced unchecked.
  agent::DeliveryItem item(const std::string& id) {
    return *agent::load_delivery_item(*vault_, id);
  }
  // Returns a copy taken under the lock, so callers can index it freely. The list grows over the
  // whole test and is not reset between deliveries.
  std::vector<json> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

  void serve_chat(const RecordedRequest& r, HttpResponseWriter& w) {
    Scripted next;
    // With exceptions turned off, a malformed body becomes a discarded JSON value instead of a
    // throw on the server thread.
    const json body = json::parse(r.body, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the script is consulted, so a request nobody scripted still shows up in
      // `bodies()`. This is what lets an empty `bodies()` prove that no model call was made.
      bodies_.push_back(body);
      if (script_.empty()) {
        w.reply(500, "unscripted");
        return;
      }
      next = script_.front();
      script_.pop_front();
    }
    // Runs after the lock is released. The step builds its events from the body, and `sse_reply`
    // wraps them in a handler that is called at once.
    chat::test::sse_reply(next(body))(r, w);
  }
  // A video takes three requests: the create call returns id `v1`, the status call reports it done
  // on the first poll, and the clip is then fetched from the returned address on this same server.
  // Images are answered in a single call.
  void serve_media(const RecordedRequest& r, HttpResponseWriter& w) {
    std::lock_guard lock(mutex_);
    if (r.target == "/v1/images/generations") {
      // Recorded before the status check, so refused attempts count too; the retry test expects
      // two requests, one refused and one served.
      image_requests_.push_back(json::parse(r.body));
      if (image_status_ != 200) {
        w.reply(image_status_, R"({"error":{"message":"busy"}})");
        return;
      }
      // The picture is 64 by 48 whatever size was requested. Tests that check the size asked for
      // must look at the recorded request, not at the stored attachment.
      w.reply(200,
              json{{"data",
                    {{{"b64_json", helpers::base64_encode(
                                       png(64, 48), helpers::Base64Alphabet::Standard, true)}}}}}
                  .dump());
    } else if (r.target == "/v1/videos/generations") {
      video_prompts_.push_back(json::parse(r.body)["prompt"]);
      w.reply(200, R"({"request_id":"v1"})");
    } else if (r.target == "/v1/videos/v1") {
      w.reply(200, json{{"status", "done"}, {"video", {{"url", media_url("/clip.mp4")}}}}.dump());
    } else if (r.target == "/clip.mp4") {
      // The length is explicit because the data starts with zero bytes, and a plain C string would
      // end there and be empty: 4 bytes plus the 8 of `ftypmp42` make 12. The literal is split
      // because `f` is a hex digit and would otherwise be read as part of the `\x18` escape.
      w.reply(200, std::string("\0\0\0\x18"
                               "ftypmp42",
                               12) +
                       "moov");
    } else {
      w.reply(404, "");
    }
  }
  std::string media_url(std::string_view path) { return media_.url(path); }

  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  std::string session_;
  std::string result_message_;
  std::string user_message_;
  // Guards the script and the recorded requests, which the server threads change while a test is
  // running a job.
  std::mutex mutex_;
  std::deque<Scripted> script_;
  std::vector<json> bodies_;
  std::vector<json> image_requests_;
  std::vector<std::string> video_prompts_;
  int image_status_ = 200;
  int jobs_ = 0;
  // The servers are declared after the state their handlers use. Members are destroyed in reverse
  // order, so the servers go before the mutex, the script and the records.
  HttpServer chat_{[this](const RecordedRequest& r, HttpResponseWriter& w) { serve_chat(r, w); }};
  HttpServer media_{[this](const RecordedRequest& r, HttpResponseWriter& w) { serve_media(r, w); }};
  chat_turn::ChatServiceContext context_;
};

// Tool names in the order they were sent; a request without a `tools` field gives an empty list.
std::vector<std::string> offered(const json& body) {
  std::vector<std::string> out;
  for (const auto& t : body.value("tools", json::array())) out.push_back(t["function"]["name"]);
  return out;
}

TEST_F(DeliveryRun, AnImageThenTheDeckThatPlacesItInDependencyOrder) {
  // The task registers its deliverables while it researches, then completes.
  add_task(std::nullopt, "running");
  using agent::AgentDeliverySpec;
  using K = agent::DeliveryKind;
  ASSERT_TRUE(agent::register_delivery_items(
      *vault_, "t1", session_,
      {AgentDeliverySpec{"img-1", K::image, "标题 img-1", "画一座海上风电场", {}, {}},
       AgentDeliverySpec{"deck-1", K::pptx, "标题 deck-1", "做一份三页的汇报", {"img-1"}, {}},
       AgentDeliverySpec{"pdf-1", K::pdf, "标题 pdf-1", "写一份报告", {"img-1", "deck-1"}, {}}}));
  exec("UPDATE agent_task SET status = 'completed' WHERE id = 't1'");

  // The deck waits for its picture: nothing is claimed.
  EXPECT_EQ(deliver("deck-1", {}), kDeliveryDependencyNotMet);
  EXPECT_EQ(item("deck-1").state, agent::DeliveryState::pending);
  // The report depends on both the picture and the deck, and neither exists yet. The empty script
  // means a model call would have been answered with status 500.
  EXPECT_EQ(deliver("pdf-1", {}), kDeliveryDependencyNotMet);

  // The image: a delivery turn offered only generate_image, the image on a new assistant message.
  EXPECT_EQ(deliver("img-1", {tool_call("generate_image", {{"prompt", "海上风电场"}}),
                              answer("配图已生成。")}),
            "");
  const auto image = item("img-1");
  EXPECT_EQ(image.state, agent::DeliveryState::succeeded);
  EXPECT_EQ(image.attachment_kind, "image");
  ASSERT_TRUE(image.assistant_message_id.has_value());
  auto message = chat_store::load_chat_message(*vault_, *image.assistant_message_id);
  ASSERT_TRUE(message.has_value());
  ASSERT_EQ(message->attachments.size(), 1u);
  // The width comes from the fake service's 64 by 48 picture. The same dimensions appear later in
  // the deck's list of available pictures.
  EXPECT_EQ(message->attachments[0].width, 64u);
  EXPECT_EQ(message->content, "配图已生成。");
  ASSERT_FALSE(bodies().empty());
  EXPECT_EQ(offered(bodies()[0]), std::vector<std::string>{"generate_image"});
  // Uses the first request of the delivery, whose last message is the delivery instruction. The
  // follow-up request ends with the tool's result instead.
  const std::string delivery_text = bodies()[0]["messages"].back()["content"];
  EXPECT_NE(delivery_text.find("【深度调研成果】\n研究结论：海风发电增长很快。"),
            std::string::npos);
  EXPECT_NE(delivery_text.find("交付类型：image"), std::string::npos);
  EXPECT_NE(delivery_text.find("调用 `generate_image` 工具"), std::string::npos);
  ASSERT_EQ(image_requests_.size(), 1u);
  EXPECT_EQ(image_requests_[0]["prompt"], "海上风电场");

  // The deck: generate_pptx with the image listed by its display id, placed on a slide.
  json deck = {{"title", "海上风电"},
               {"slides",
                {{{"title", "现场"}, {"image", {{"ref", "img-1"}}}, {"bullets", {"装机快速增长"}}},
                 {{"title", "结论"}, {"bullets", {"继续投资"}}}}}};
  // The count before a delivery is the index of its first request. The image delivery used two
  // steps, so the deck's first request is `bodies()[2]`.
  const std::size_t before = bodies().size();
  EXPECT_EQ(deliver("deck-1", {tool_call("generate_pptx", deck), answer("演示文稿已生成。")}), "");
  const auto deck_item = item("deck-1");
  EXPECT_EQ(deck_item.state, agent::DeliveryState::succeeded) << deck_item.error_code.value_or("");
  EXPECT_EQ(deck_item.attachment_kind, "file");
  const json deck_body = bodies()[before];
  EXPECT_EQ(offered(deck_body), std::vector<std::string>{"generate_pptx"});
  const std::string deck_text = deck_body["messages"].back()["content"];
  EXPECT_NE(deck_text.find("【可用配图】"), std::string::npos);
  EXPECT_NE(deck_text.find("- img-1：标题 img-1（64×48）"), std::string::npos);
  auto deck_message = chat_store::load_chat_message(*vault_, *deck_item.assistant_message_id);
  ASSERT_TRUE(deck_message.has_value());
  ASSERT_EQ(deck_message->files.size(), 1u);

  // The report: a delivery turn offered only generate_pdf; the catalogue's report tool writes a
  // real PDF of the model's Markdown onto the item's message.
  const std::string markdown = "# 结论\n\n海风发电增长很快，Offshore wind grows fast.";
  const std::size_t before_report = bodies().size();
  EXPECT_EQ(deliver("pdf-1",
                    {tool_call("generate_pdf", {{"title", "海上风电报告"}, {"markdown", markdown}}),
                     answer("报告已生成。")}),
            "");
  const auto report = item("pdf-1");
  EXPECT_EQ(report.state, agent::DeliveryState::succeeded) << report.error_code.value_or("");
  EXPECT_EQ(report.attachment_kind, "file");
  // Fatal on purpose: without a new request, the index on the next line would be past the end.
  ASSERT_GT(bodies().size(), before_report);
  const json report_body = bodies()[before_report];
  EXPECT_EQ(offered(report_body), std::vector<std::string>{"generate_pdf"});
  EXPECT_NE(std::string(report_body["messages"].back()["content"]).find("交付类型：pdf"),
            std::string::npos);
  ASSERT_TRUE(report.assistant_message_id.has_value());
  auto report_message = chat_store::load_chat_message(*vault_, *report.assistant_message_id);
  ASSERT_TRUE(report_message.has_value());
  EXPECT_EQ(report_message->content, "报告已生成。");
  ASSERT_EQ(report_message->files.size(), 1u);
  EXPECT_EQ(report_message->files[0].id, report.attachment_id);
  EXPECT_EQ(report_message->files[0].mime, "application/pdf");
  EXPECT_EQ(report_message->files[0].file_name, "海上风电报告.pdf");
  auto stored = chat_store::load_chat_file_attachment(*vault_, report_message->files[0].id);
  ASSERT_TRUE(stored.has_value());
  const auto pdf_path = dir_ / "report.pdf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the text extraction opens it.
  std::ofstream(pdf_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(stored->data.data()),
             static_cast<std::streamsize>(stored->data.size()));
  auto text = lorvex::testing::pdftotext_text(pdf_path);
  ASSERT_TRUE(text.has_value()) << text.error();
  // The title comes from the tool's `title` argument, as the Markdown's own heading is a different
  // text. The two checks after it cover Chinese and Latin text from the body.
  EXPECT_NE(text->find("海上风电报告"), std::string::npos) << *text;
  EXPECT_NE(text->find("海风发电增长很快"), std::string::npos) << *text;
  EXPECT_NE(text->find("Offshore wind grows fast."), std::string::npos) << *text;

  // A finished item is not made again.
  const std::size_t requests = bodies().size();
  // A repeated job for a succeeded item reports success, not an error, and the unchanged request
  // count shows that no model was asked.
  EXPECT_EQ(deliver("img-1", {}), "");
  EXPECT_EQ(bodies().size(), requests);
}

TEST_F(DeliveryRun, AFailedImageIsRetriedOnANewMessage) {
  add_task(std::nullopt);
  add_item("img-1", 0, "image", {});
  // Only the image service fails; the chat model still answers normally. The turn therefore ends
  // with text but no picture, and it is the missing attachment that fails the item.
  image_status_ = 500;
  EXPECT_EQ(deliver("img-1", {tool_call("generate_image", {{"prompt", "风车"}}),
                              answer("图片生成失败了。")}),
            "CHAT_DELIVERY_MISSING_ATTACHMENT");
  auto failed = item("img-1");
  EXPECT_EQ(failed.state, agent::DeliveryState::failed);
  EXPECT_EQ(failed.error_code, "CHAT_DELIVERY_MISSING_ATTACHMENT");
  auto messages = chat_store::list_session_messages(*vault_, session_);
  ASSERT_TRUE(messages.has_value());
  // The failed attempt's message stays in the session. The retry writes its own, so the count must
  // rise by exactly one.
  const std::size_t after_failure = messages->size();
  EXPECT_EQ(messages->back().status, chat_store::ChatMessageStatus::failed);

  // The failed item is put up for retry first; the next `deliver` then runs it as a new job,
  // `job-2`.
  ASSERT_TRUE(agent::retry_delivery(*vault_, "img-1").has_value());
  image_status_ = 200;
  EXPECT_EQ(deliver("img-1", {tool_call("generate_image", {{"prompt", "风车"}}), answer("好了。")}),
            "");
  EXPECT_EQ(item("img-1").state, agent::DeliveryState::succeeded);
  messages = chat_store::list_session_messages(*vault_, session_);
  EXPECT_EQ(messages->size(), after_failure + 1);
  // Both attempts asked under the item's id: the same request key.
  EXPECT_EQ(image_requests_.size(), 2u);
}

TEST_F(DeliveryRun, WithoutImageSettingsTheToolIsUnavailable) {
  // The image tools stay in `built_tools`; only the provider is switched off. The item must still
  // fail, and before any model call, as the empty `bodies()` at the end shows.
  ASSERT_TRUE(providers::deactivate_provider_type(*vault_, "image"));
  add_task(std::nullopt);
  add_item("img-1", 0, "image", {});
  EXPECT_EQ(deliver("img-1", {}), kDeliveryToolUnavailable);
  EXPECT_EQ(item("img-1").error_code, kDeliveryToolUnavailable);
  auto messages = chat_store::list_session_messages(*vault_, session_);
  EXPECT_EQ(messages->back().status, chat_store::ChatMessageStatus::failed);
  EXPECT_EQ(messages->back().content, "交付工具不可用或未配置权限。");
  EXPECT_TRUE(bodies().empty());
}

TEST_F(DeliveryRun, DeckPicturesAndClipsGoOntoTheResultMessage) {
  // The refs are display ids: `cover` matches the item `t1:cover`, and `site` matches an item
  // stored without the prefix. The palette matters for the cover's ratio: a cinema outline without
  // one yields 4:5, not 16:9. No slide refers to `orphan`.
  const json draft = {{"title", "海上风电"},
                      {"look", "cinema"},
                      {"palette", {{"primary", "112233"}}},
                      {"cover_image", {{"ref", "cover"}}},
                      {"slides",
                       {{{"title", "现场"}, {"image", {{"ref", "site"}}}},
                        {{"title", "  风机转动  "}, {"video", {{"ref", "spin"}}}}}}};
  add_task(draft);
  add_item("t1:cover", 0, "image", {}, "封面：日出时的风电场");
  add_item("site", 1, "image", {}, "现场照片");
  // The blank instructions are deliberate: the clip's prompt is then built from the title of the
  // slide that uses it. The cover has instructions, and those are sent unchanged as its prompt.
  add_item("t1:spin", 2, "video", {}, " ");
  add_item("orphan", 3, "video", {});

  EXPECT_EQ(deliver("t1:cover", {}), "");
  EXPECT_EQ(deliver("site", {}), "");
  ASSERT_EQ(image_requests_.size(), 2u);
  // The ratio chosen for the deck overrides the provider's saved 1:1: 1360/768 is about 1.77 and
  // 1248/832 is exactly 1.5.
  EXPECT_EQ(image_requests_[0]["size"], "1360x768");  // the cinema cover: 16:9
  EXPECT_EQ(image_requests_[1]["size"], "1248x832");  // any other picture: 3:2
  EXPECT_EQ(image_requests_[0]["prompt"], "封面：日出时的风电场");

  EXPECT_EQ(deliver("t1:spin", {}), "");
  ASSERT_EQ(video_prompts_.size(), 1u);
  EXPECT_EQ(video_prompts_[0],
            "演示文稿中「风机转动」这一页的动态画面，与这一页的内容一致，不要出现文字。");
  EXPECT_EQ(deliver("orphan", {}), kDeliveryVideoUnused);
  // Still one prompt: the unused clip was refused before the video service was asked to make it.
  EXPECT_EQ(video_prompts_.size(), 1u);
  EXPECT_TRUE(bodies().empty());  // no chat turn for the deck's media

  auto result = chat_store::load_chat_message(*vault_, result_message_);
  ASSERT_TRUE(result.has_value());
  // The two pictures are attachments, while the clip is stored as a file. Its name is the slide
  // title with the surrounding spaces removed.
  EXPECT_EQ(result->attachments.size(), 2u);
  ASSERT_EQ(result->files.size(), 1u);
  EXPECT_EQ(result->files[0].file_name, "风机转动.mp4");
  EXPECT_EQ(item("t1:spin").attachment_kind, "file");
}

TEST(DeliveryReading, DisplayIdsAndCoverRatios) {
  EXPECT_EQ(delivery_display_id("t1:img", "t1"), "img");
  EXPECT_EQ(delivery_display_id("img", "t1"), "img");
  EXPECT_EQ(delivery_display_id("t1", "t1"), "t1");
  // The colon is part of the prefix: `t10:img` starts with `t1` but not with `t1:`, so it is left
  // whole. The bare task id above is unchanged for the same reason.
  EXPECT_EQ(delivery_display_id("t10:img", "t1"), "t10:img");
  struct Case {
    const char* outline;
    const char* ratio;
  };
  // An item counts as the cover only if `cover_image` is an object whose `ref` is its display id;
  // a plain string `c` or another ref gives 3:2. A cover gets 16:9 only in the complete cinema
  // outline. A missing palette or an unknown look falls back to 4:5, and text that does not parse
  // is treated like no outline.
  const Case cases[] = {
      {R"({"look":"cinema","palette":{},"cover_image":{"ref":"c"}})", "16:9"},
      {R"({"look":"bold","palette":{},"cover_image":{"ref":"c"}})", "4:5"},
      {R"({"look":"cinema","cover_image":{"ref":"c"}})", "4:5"},
      {R"({"look":"nope","palette":1,"cover_image":{"ref":"c"}})", "4:5"},
      {R"({"cover_image":"c"})", "3:2"},
      {R"({"cover_image":{"ref":"other"}})", "3:2"},
      {"not json", "3:2"},
  };
  for (const auto& c : cases) EXPECT_EQ(deck_image_ratio(c.outline, "c"), c.ratio) << c.outline;
  EXPECT_EQ(deck_image_ratio(std::nullopt, "c"), "3:2");
}

}  // namespace
}  // namespace lorvex::chat_delivery
