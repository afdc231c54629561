// The deck-template question of a chat turn: a prompter waiting on its own thread, answered,
// cancelled, replaced or stopped through the desktop dispatcher's two synchronous commands.
#include "gui/chat/deck_template_prompt.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gui/testing/chat_commands_fixture.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using chat_test::json;

// Exercises the prompter from both ends: a prompt runs on its own thread while the test thread
// answers through commands or raises a flag, then reads the result from a future. The fixture's
// start() removes the race between the two, since it returns after the prompt's event has been
// seen and the event follows the registration. The prompts a test starts through the fixture share
// one stop flag, so a test that raises it has to lower it before starting the next.
constexpr std::string_view kPromptEvent = "lorvex://chat-deck-template-prompt";

SharedFlag raised(bool value) { return std::make_shared<std::atomic<bool>>(value); }

DeckTemplatePrompt sample_prompt() {
  DeckTemplatePrompt p;
  p.title = "Quarterly review";
  p.suggested_theme = "ocean";
  p.palette = DeckPalette{"#112233", "#445566", "#000000"};
  p.slide_count = 7;
  return p;
}

// A prompt running on its own thread, as on a chat worker.
struct RunningPrompt {
  // The future comes from std::async, so destroying it blocks until the prompt returns; a prompt
  // left unanswered would hold the test up to its wait limit. The result can be taken once.
  std::future<std::optional<DeckTemplateChoice>> answer;
  std::optional<DeckTemplateChoice> get() { return answer.get(); }
};

class DeckTemplatePromptTest : public ChatCommandTest {
 protected:
  RunningPrompt start(const std::string& request_id, SharedFlag cancel = raised(false),
                      std::chrono::milliseconds limit = kDeckPromptWait) {
    // Counted before the launch, so events of earlier prompts in the same test are not mistaken
    // for this one.
    const std::size_t seen = driver.events_named(kPromptEvent).size();
    DeckTemplatePrompter prompter(DeckTemplatePrompter::links_of(driver.state()), request_id,
                                  "session-1", std::move(cancel), stop_);
    prompter.wait_limit = limit;
    // The thread gets its own copy of the prompter, which is why the wait limit has to be set
    // before this line.
    RunningPrompt running{std::async(
        std::launch::async, [prompter] { return prompter.prompt_deck_template(sample_prompt()); })};
    // Registered before its event is emitted.
    for (int i = 0; i < 3000 && driver.events_named(kPromptEvent).size() == seen; ++i) {
      // At 10 ms a round, 3000 rounds allow about 30 seconds, far below the default wait of 600
      // seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(driver.events_named(kPromptEvent).size(), seen);
    return running;
  }
  testing::CallResult select(const std::string& request_id, json selection) {
    return call("chat_deck_template_select",
                {{"requestId", request_id}, {"selection", std::move(selection)}});
  }
  // Counts the entries of all request ids; the lock is needed because prompter threads change the
  // same map.
  std::size_t waiting() {
    std::lock_guard lock(driver.state().pending_deck_prompts->mutex);
    return driver.state().pending_deck_prompts->senders.size();
  }

  SharedFlag stop_ = raised(false);
};

TEST_F(DeckTemplatePromptTest, TheEventListsTheStoredTemplatesAndTheSelectionAnswers) {
  // Zebra is inserted first but Alpha is expected first in the event, so the test also pins an
  // order that differs from insertion.
  exec(
      "INSERT INTO deck_template (id, name, data, is_active, created_at) VALUES "
      "('t2', 'Zebra', x'00', 1, 'now'), ('t1', 'Alpha', x'00', 0, 'now')");
  auto running = start("req-1");
  const auto event = driver.events_named(kPromptEvent).back().payload;
  EXPECT_EQ(event,
            json({{"requestId", "req-1"},
                  {"sessionId", "session-1"},
                  {"title", "Quarterly review"},
                  {"slideCount", 7},
                  {"suggestedTheme", "ocean"},
                  {"palette", {{"primary", "#112233"}, {"accent", "#445566"}, {"text", "#000000"}}},
                  {"look", nullptr},
                  {"templates",
                   {{{"id", "t1"}, {"name", "Alpha"}, {"isActive", false}},
                    {{"id", "t2"}, {"name", "Zebra"}, {"isActive", true}}}}}));
  auto r = select("req-1", {{"kind", "template"}, {"templateId", "t1"}, {"setAsDefault", true}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(running.get(), DeckTemplateChoice(DeckChoiceTemplate{"t1", true}));
  // Read after get(), when the prompt has returned and its own cleanup is over.
  EXPECT_EQ(waiting(), 0u);
  // Later answers for the same id do nothing.
  EXPECT_TRUE(select("req-1", {{"kind", "free"}}).ok);
  EXPECT_TRUE(call("chat_deck_template_cancel", {{"requestId", "req-1"}}).ok);
  // The template answer changes nothing by itself; the deck tool activates it.
  EXPECT_EQ(count("SELECT count(*) FROM deck_template WHERE is_active = 1 AND id = 't2'"), 1);
}

TEST_F(DeckTemplatePromptTest, SelectionsBecomeChoices) {
  struct Case {
    json selection;
    DeckTemplateChoice choice;
  };
  // An absent name becomes "business" while an empty name or id is kept, the unknown member
  // "extra" is ignored, "free" drops the default flag, and the array forms work with three or four
  // elements.
  const Case cases[] = {
      {{{"kind", "builtin"}}, DeckChoiceBuiltin{"business"}},
      {{{"kind", "builtin"}, {"name", ""}}, DeckChoiceBuiltin{""}},
      {{{"kind", "builtin"}, {"name", "ocean"}, {"extra", 1}}, DeckChoiceBuiltin{"ocean"}},
      {{{"kind", "free"}, {"setAsDefault", true}}, DeckChoiceFree{}},
      {{{"kind", "template"}, {"templateId", ""}}, DeckChoiceTemplate{"", false}},
      {json::array({"template", nullptr, "t9"}), DeckChoiceTemplate{"t9", false}},
      {json::array({"builtin", "mono", nullptr, false}), DeckChoiceBuiltin{"mono"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each case keeps a reply from reaching the prompt of another case.
    const std::string id = "sel-" + std::to_string(n++);
    auto running = start(id);
    auto r = select(id, c.selection);
    ASSERT_TRUE(r.ok) << c.selection.dump() << r.value.dump();
    EXPECT_EQ(running.get(), c.choice) << c.selection.dump();
  }

  // Refusals leave the prompt waiting; a cancel then ends it with Cancelled.
  auto running = start("refused");
  // These decode well but give no valid choice: a kind in the wrong letter case, and a template
  // whose id is absent or null. That is why they carry an error code.
  for (const json& bad : {json{{"kind", "Builtin"}}, json{{"kind", "template"}},
                          json{{"kind", "template"}, {"templateId", nullptr}}}) {
    EXPECT_TRUE(select("refused", bad).rejected_with("INVALID_INPUT")) << bad.dump();
  }
  // These already fail in decoding, so the error is a text that names the argument: a numeric
  // kind, a null flag, no kind at all, an array of two, and a bare string.
  for (const json& malformed :
       {json{{"kind", 3}}, json{{"kind", "free"}, {"setAsDefault", nullptr}}, json{{"name", "x"}},
        json::array({"free", nullptr}), json("free")}) {
    auto r = select("refused", malformed);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.shell_text().find("selection"), std::string::npos) << malformed.dump();
  }
  // Eight refused selections have left the single entry in place.
  EXPECT_EQ(waiting(), 1u);
  EXPECT_TRUE(call("chat_deck_template_cancel", {{"requestId", "refused"}}).ok);
  EXPECT_EQ(running.get(), DeckTemplateChoice(DeckChoiceCancelled{}));
}

TEST_F(DeckTemplatePromptTest, BuiltinAsDefaultClearsTheActiveTemplateEvenWithoutAPrompt) {
  exec(
      "INSERT INTO deck_template (id, name, data, is_active, created_at) VALUES "
      "('t1', 'Alpha', x'00', 1, 'now')");
  // With no prompt to receive it, a template choice changes nothing in the store, even when marked
  // as default. The built-in choice below clears the active template on its own.
  EXPECT_TRUE(
      select("nobody", {{"kind", "template"}, {"templateId", "t1"}, {"setAsDefault", true}}).ok);
  EXPECT_EQ(count("SELECT count(*) FROM deck_template WHERE is_active = 1"), 1);
  EXPECT_TRUE(select("nobody", {{"kind", "builtin"}, {"setAsDefault", true}}).ok);
  EXPECT_EQ(count("SELECT count(*) FROM deck_template WHERE is_active = 1"), 0);
}

TEST_F(DeckTemplatePromptTest, EveryEndingButAnAnswerGivesNoAnswer) {
  // Cancelled before it starts: no event, nothing registered.
  DeckTemplatePrompter early(DeckTemplatePrompter::links_of(driver.state()), "pre", "s",
                             raised(true), stop_);
  // Safe to run on the test thread, because the raised flag makes the call return before it waits.
  EXPECT_FALSE(early.prompt_deck_template(sample_prompt()).has_value());
  EXPECT_TRUE(driver.events_named(kPromptEvent).empty());
  EXPECT_EQ(waiting(), 0u);

  // The turn is cancelled while it waits: no answer (not Cancelled), entry gone.
  auto cancel = raised(false);
  auto running = start("cancel-me", cancel);
  // Noticed at the end of the current 100 ms step, long before the deadline.
  cancel->store(true);
  EXPECT_FALSE(running.get().has_value());
  EXPECT_EQ(waiting(), 0u);

  // The scheduler stops.
  running = start("stopped");
  stop_->store(true);
  EXPECT_FALSE(running.get().has_value());
  // Lowered once the prompt has ended. Left raised, it would make the prompts below return before
  // their event, and start() would wait in vain.
  stop_->store(false);

  // A second prompt under the same id ends the first; the second still gets its answer.
  auto first = start("twice");
  // When this returns, the second prompt has registered and so has taken the first one's place in
  // the table.
  auto second = start("twice");
  EXPECT_FALSE(first.get().has_value());
  // The first prompt has finished its cleanup by now, so the one remaining entry shows that it did
  // not remove its successor's.
  EXPECT_EQ(waiting(), 1u);
  ASSERT_TRUE(select("twice", {{"kind", "free"}}).ok);
  EXPECT_EQ(second.get(), DeckTemplateChoice(DeckChoiceFree{}));

  // Unanswered until the deadline; a select afterwards answers null and changes nothing.
  running = start("late", raised(false), std::chrono::milliseconds(300));
  // The limit of 300 ms is used up in about three steps.
  EXPECT_FALSE(running.get().has_value());
  EXPECT_EQ(waiting(), 0u);
  EXPECT_TRUE(select("late", {{"kind", "free"}}).ok);
}

TEST(DeckTemplatePromptWithoutVault, OffersNoTemplatesAndStillWaits) {
  testing::HeadlessDriver d;
  DeckTemplatePrompter prompter(DeckTemplatePrompter::links_of(d.state()), "r", "s", raised(false),
                                raised(false));
  // Capturing by reference works because the prompter is declared before the future: the future is
  // destroyed first and waits for the thread.
  auto answer = std::async(std::launch::async,
                           [&prompter] { return prompter.prompt_deck_template(sample_prompt()); });
  // The cancel below must not be sent earlier; before the entry exists it would reach nobody and
  // the prompt would go on waiting.
  auto event = d.wait_for_event(std::string(kPromptEvent));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->payload["templates"], json::array());
  EXPECT_TRUE(d.call("chat_deck_template_cancel", {{"requestId", "r"}}).ok);
  EXPECT_EQ(answer.get(), DeckTemplateChoice(DeckChoiceCancelled{}));
}

}  // namespace
}  // namespace lorvex::gui
