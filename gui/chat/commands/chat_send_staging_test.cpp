// A chat message that carries staged images and documents, end to end: the images and the
// document text reach the model through a loopback server standing in for the provider, the
// message stores them, and only then do they leave the staging maps. A refused send leaves
// everything staged.
#include <gtest/gtest.h>

#include <mutex>

#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/testing/chat_commands_fixture.h"
#include "gui/testing/chat_staging_fixture.h"
#include "infra/chat/store/message_reads.h"
#include "infra/testing/chat_model_fixture.h"
#include "testing/eventually.h"
#include "testing/http_server.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using namespace staging_test;
using namespace std::chrono_literals;

// Sends chat messages with staged content to a local server that plays the model, then checks the
// staging maps, the stored message and the requests the server recorded. SetUp opens a vault,
// which brings up the scheduler, then saves an active provider that points at the server and
// creates a session. The tests stage through the real commands, send, and where an answer is due
// wait for the request's closing state event before they read results. TearDown drops the driver
// first and then expects the scheduler to finish.
class SendWithStaged : public ::testing::Test {
 protected:
  SendWithStaged()
      : server_(
            [](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
              // With exceptions turned off, a malformed body parses to a discarded value. It is
              // not an object, so it gets the plain reply below and does not throw inside the
              // handler.
              auto body = json::parse(r.body, nullptr, false);
              if (body.is_object() && body.value("stream", false)) {
                namespace t = chat::test;
                w.send_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt, true);
                w.write(t::content_event("Seen."));
                w.write(t::sse_done());
                w.finish();
                return;
              }
              // Requests that do not stream get a complete answer whose text is an empty JSON
              // object, so they finish without adding anything to the conversation.
              const json reply = {
                  {"id", "c1"},
                  {"object", "chat.completion"},
                  {"choices", json::array({{{"index", 0},
                                            {"message", {{"role", "assistant"}, {"content", "{}"}}},
                                            {"finish_reason", "stop"}}})}};
              w.reply(200, reply.dump(), {{"Content-Type", "application/json"}});
            }) {}

  void SetUp() override {
    // Both starters have to be installed before vault_init, since the scheduler is expected to
    // exist as soon as that call returns.
    install_chat_services_starter();
    install_chat_scheduler_starter();
    driver = std::make_unique<testing::HeadlessDriver>();
    auto init = driver->call("vault_init", {{"path", (driver->home() / "chat.vault").string()}});
    ASSERT_TRUE(init.ok) << init.value.dump();
    auto current = current_chat_scheduler(*driver->state().runtime);
    ASSERT_TRUE(current.has_value());
    // The fixture keeps its own handle so that TearDown can still ask the scheduler whether it has
    // finished after the driver is gone.
    scheduler = *current;
    vault = driver->state().vault_slot->vault();
    providers::ProviderConfigInput input;
    input.id = "55555555-5555-4555-8555-555555555555";
    input.name = "Eyes";
    input.provider_type = "openai_compatible";
    input.endpoint = server_.url("/v1");
    input.model_name = "eyes-model";
    // chat_send names no provider in these tests, so the active one has to be this one. It is
    // marked as able to see images because the test expects the picture in its request.
    input.is_active = true;
    input.supports_vision = true;
    ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
    chat_store::ChatSessionScope scope;
    scope.grounded_only = false;
    auto s = chat_store::create_chat_session(*vault, scope);
    ASSERT_TRUE(s.has_value());
    session = s->id;
  }
  void TearDown() override {
    driver.reset();
    // gtest runs TearDown even when SetUp stopped at a failed assertion, so there may be no
    // scheduler yet.
    if (scheduler) {
      EXPECT_TRUE(lorvex::testing::eventually([&] { return scheduler->finished(); }, 10s));
    }
    // The starters live outside the fixture and would otherwise stay installed for later tests in
    // the same process.
    runtime_starters().build_chat_services = nullptr;
    runtime_starters().start_chat_scheduler = nullptr;
  }

  std::string stage_image() {
    auto r = driver->call("chat_stage_attachment",
                          {{"name", "shot.png"}, {"bytes", byte_json(png_image(64, 32))}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    // A failed call carries an error and no id. The empty string lets the test go on to its own
    // checks without a JSON exception.
    return r.ok ? r.value["attachmentId"].get<std::string>() : std::string();
  }
  std::string stage_document(std::string_view text) {
    auto r = driver->call("chat_stage_document",
                          {{"name", "facts.md"}, {"bytes", byte_json(as_bytes(text))}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.ok ? r.value["documentId"].get<std::string>() : std::string();
  }
  std::size_t staged_images() {
    auto& s = *driver->state().chat_staging;
    std::lock_guard lock(s.attachments_mutex);
    return s.attachments.size();
  }
  std::size_t staged_documents() {
    auto& s = *driver->state().chat_staging;
    // Documents have a mutex of their own, separate from the one for images.
    std::lock_guard lock(s.documents_mutex);
    return s.documents.size();
  }
  std::string wait_end(const std::string& request) {
    // Events of other requests and states on the way are skipped. If none of the three closing
    // states arrives in time, the result is "timeout", which then shows in the failed comparison.
    auto end = driver->wait_for_event(event_name(AppEvent::ChatState), 60s, [&](const json& p) {
      const std::string s = p.value("state", "");
      return p.value("requestId", "") == request &&
             (s == "completed" || s == "failed" || s == "cancelled");
    });
    return end ? end->payload.value("state", "") : std::string("timeout");
  }

  // Declared first and so destroyed last: the server outlives the driver, whose provider sends
  // requests to it.
  lorvex::testing::HttpServer server_;
  std::unique_ptr<testing::HeadlessDriver> driver;
  SharedChatScheduler scheduler;
  std::shared_ptr<vault::Vault> vault;
  std::string session;
};

TEST_F(SendWithStaged, TheMessageTakesItsImagesAndDocumentsAndTheModelSeesThem) {
  const std::string image = stage_image();
  // The same picture staged twice gets two entries, so sending one of them must leave exactly the
  // other.
  const std::string other = stage_image();
  const std::string doc =
      stage_document("# Facts\n\nThe lighthouse keeper is named Orla Brennan.\n");
  auto sent = driver->call("chat_send", {{"sessionId", session},
                                         {"text", "Who keeps the lighthouse?"},
                                         {"attachmentIds", {image}},
                                         {"documentIds", {doc}}});
  ASSERT_TRUE(sent.ok) << sent.value.dump();
  // The message holds what it took; the image it did not name stays staged.
  EXPECT_EQ(staged_images(), 1u);
  // Checked before waiting for the answer: the documents leave the map during the send itself, not
  // when the model is done.
  EXPECT_EQ(staged_documents(), 0u);
  ASSERT_EQ(wait_end(sent.value["requestId"]), "completed");

  auto messages = chat_store::list_session_messages(*vault, session);
  ASSERT_TRUE(messages.has_value());
  const chat_store::ChatMessageRecord& user = messages->front();
  ASSERT_EQ(user.attachments.size(), 1u);
  // The stored image keeps the id it was staged under.
  EXPECT_EQ(user.attachments[0].id, image);
  EXPECT_EQ(user.attachments[0].width, 64u);
  ASSERT_EQ(user.documents.size(), 1u);
  EXPECT_EQ(user.documents[0].document_id, doc);
  // The title matches the heading in the text, not the file name facts.md.
  EXPECT_EQ(user.documents[0].title, "Facts");
  EXPECT_NE(user.documents[0].context.find("Orla Brennan"), std::string::npos);

  // The answering request carried the picture and the document's text.
  bool picture = false, text = false;
  for (const auto& r : server_.requests()) {
    // Requests that do not stream are skipped, so the picture and the text must be found in
    // requests for the streamed answer.
    if (r.body.find("\"stream\":true") == std::string::npos) continue;
    // The image was staged as a PNG but goes to the model as a JPEG.
    picture = picture || r.body.find("data:image/jpeg;base64,") != std::string::npos;
    text = text || r.body.find("Orla Brennan") != std::string::npos;
  }
  EXPECT_TRUE(picture);
  EXPECT_TRUE(text);
  // Sent ids are gone: naming them again is refused.
  EXPECT_TRUE(driver
                  ->call("chat_send",
                         {{"sessionId", session}, {"text", "again"}, {"attachmentIds", {image}}})
                  .rejected_with("INVALID_INPUT"));
}

TEST_F(SendWithStaged, ARefusedSendLeavesEverythingStaged) {
  const std::string image = stage_image();
  const std::string doc = stage_document("Some text.");
  // Holding the reservation makes the session look occupied, so the send is refused without a real
  // answer running beside it.
  ASSERT_TRUE(scheduler->reserve_chat_session(session));
  auto busy = driver->call(
      "chat_send",
      {{"sessionId", session}, {"text", "hi"}, {"attachmentIds", {image}}, {"documentIds", {doc}}});
  EXPECT_TRUE(busy.rejected_with("CHAT_SESSION_BUSY")) << busy.value.dump();
  // Released before the next send, or the busy refusal would come up again and hide the check of
  // the ids.
  scheduler->release_chat_session_reservation(session);
  // An unknown image id next to a good one: refused before anything is stored.
  auto unknown = driver->call(
      "chat_send",
      {{"sessionId", session}, {"text", "hi"}, {"attachmentIds", {image, "never-staged"}}});
  EXPECT_TRUE(unknown.rejected_with("INVALID_INPUT"));
  // The image was named in both refused sends and is still there: one bad id does not cost the
  // good one its place.
  EXPECT_EQ(staged_images(), 1u);
  EXPECT_EQ(staged_documents(), 1u);
  auto messages = chat_store::list_session_messages(*vault, session);
  ASSERT_TRUE(messages.has_value());
  EXPECT_TRUE(messages->empty());
}

}  // namespace
}  // namespace lorvex::gui
