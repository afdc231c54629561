// The hand-over of a chat request to an agent task over a real vault: which stored messages are
// accepted, the goal they give, and the refusals (another session, an assistant message, no text
// and no attachment, the on-device engine, a closed vault). The agent task maker is a recording
// stand-in: the task agent family that makes the tasks is not part of this program yet.
#include "gui/chat/agent_handoff.h"

#include <gtest/gtest.h>

#include "gui/testing/chat_commands_fixture.h"

namespace lorvex::gui {
namespace {

class RecordingMaker final : public AgentTaskMaker {
 public:
  std::expected<std::string, chat::ChatError> make_task(vault::Vault&,
                                                        const AgentTaskRequest& request) override {
    requests.push_back(request);
    return "task-" + std::to_string(requests.size());
  }
  std::vector<AgentTaskRequest> requests;
};

class AgentHandoff : public chat_test::ChatCommandTest {
 protected:
  std::weak_ptr<RuntimeServices> runtime() { return driver.state().runtime; }
  RecordingMaker maker;
};

TEST_F(AgentHandoff, AcceptsUserMessagesOfTheSessionWithTextOrAttachments) {
  chat_test::activate_fake_provider(*vault, "http://127.0.0.1:9/v1/chat/completions");
  const std::string session = new_session();
  const std::string other = new_session();
  const auto image = chat_test::test_image("png-bytes");
  const std::string text = append(session, chat::ChatRole::user, "  Summarise the report  ");
  const std::string only_image =
      append(session, chat::ChatRole::user, " \n ", std::span(&image, 1));
  const std::string blank = append(session, chat::ChatRole::user, "   ");
  const std::string answer = append(session, chat::ChatRole::assistant, "An answer");
  const std::string elsewhere = append(other, chat::ChatRole::user, "Another session");
  struct Case {
    const char* what;
    std::string message;
    std::string error;  // empty: accepted
    std::string goal;
    std::size_t images = 0;
  };
  const std::vector<Case> cases = {
      {"text, trimmed", text, "", "Summarise the report", 0},
      {"spaces and one image", only_image, "", "请解答附件中的题目。", 1},
      {"neither text nor attachment", blank, "INVALID_INPUT"},
      {"an assistant message", answer, "INVALID_INPUT"},
      {"a message of another session", elsewhere, "INVALID_INPUT"},
      {"no such message", "00000000-0000-4000-8000-000000000000", "CHAT_MESSAGE_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = maker.requests.size();
    auto task = launch_agent_task(runtime(), maker, session, c.message);
    if (!c.error.empty()) {
      ASSERT_FALSE(task.has_value()) << *task;
      EXPECT_EQ(task.error().code, c.error);
      EXPECT_EQ(maker.requests.size(), before);
      continue;
    }
    ASSERT_TRUE(task.has_value()) << task.error().code;
    ASSERT_EQ(maker.requests.size(), before + 1);
    EXPECT_EQ(*task, "task-" + std::to_string(before + 1));
    const AgentTaskRequest& r = maker.requests.back();
    EXPECT_EQ(r.session_id, session);
    EXPECT_EQ(r.message_id, c.message);
    EXPECT_EQ(r.goal, c.goal);
    EXPECT_EQ(r.images.size(), c.images);
  }
}

TEST_F(AgentHandoff, RefusesTheOnDeviceEngineAndAClosedVault) {
  const std::string session = new_session();
  const std::string text = append(session, chat::ChatRole::user, "Plan the trip");
  // No remote chat provider: the chat runs on the on-device engine.
  auto local = launch_agent_task(runtime(), maker, session, text);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().code, "AGENT_ON_DEVICE_UNSUPPORTED");
  EXPECT_TRUE(maker.requests.empty());

  chat_test::activate_fake_provider(*vault, "http://127.0.0.1:9/v1/chat/completions");
  ASSERT_TRUE(launch_agent_task(runtime(), maker, session, text).has_value());
  vault.reset();
  auto closed = call("vault_close");
  ASSERT_TRUE(closed.ok) << closed.value.dump();
  auto after = launch_agent_task(runtime(), maker, session, text);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().code, "VAULT_NOT_OPEN");
  EXPECT_EQ(maker.requests.size(), 1u);
  // Without the hub at all.
  auto gone = launch_agent_task(std::weak_ptr<RuntimeServices>(), maker, session, text);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, "VAULT_NOT_OPEN");
}

}  // namespace
}  // namespace lorvex::gui
