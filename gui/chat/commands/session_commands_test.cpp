// The chat session commands through the desktop dispatcher: the headless driver opens a real
// vault, and every call goes through the command table's argument checks.
#include "gui/chat/commands/session_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "gui/chat/chat_session_control.h"
#include "gui/testing/chat_commands_fixture.h"
#include "infra/chat/store/message_reads.h"
#include "infra/i18n/message_keys.h"
#include "infra/providers/provider_store.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using chat_test::json;
using chat_test::test_image;

// Runs the chat session commands by name and compares their JSON replies with what the vault and
// the saved configuration hold afterwards. Within a test on the fixture the vault stays open:
// `exec` plants old time stamps, usage figures or scopes in its tables, and `count` reads rows
// back. `save_config` changes the defaults and the disabled skills between calls, so later steps
// of a skill test depend on earlier ones. The last two tests build their own driver, one with no
// configuration file in use and one with no vault open.
constexpr std::string_view kKnownSkill = "education.lesson_planner";
// Both ids have to be in the skill catalogue that the commands consult. Setting an id that is not
// there fails with SKILL_NOT_FOUND, while creating a session with it succeeds and gives a session
// without a skill.
constexpr std::string_view kOtherSkill = "creative.story_editor";

// `n` counts units, not bytes. "界" takes three bytes in UTF-8, so 200 of them make 600 bytes but
// still 200 characters, which lets the title tests tell a limit on characters from a limit on
// bytes.
std::string repeated(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class SessionCommands : public ChatCommandTest {};

TEST_F(SessionCommands, CreateWithoutArgumentsTakesTheConfiguredDefaults) {
  auto c = saved_config();
  c.chat.grounded_only_default = false;
  // With the configuration untouched a new session gets "auto", as the title cases of the next
  // test show. Saving On here means that "on" in the reply must come from the saved default.
  c.chat.web_search_default_mode = config::WebSearchMode::On;
  save_config(c);
  auto r = call("chat_session_create");
  ASSERT_TRUE(r.ok) << r.value.dump();
  const json& s = r.value;
  // 36 is the length of a UUID written with hyphens: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(s["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(s["title"], "");
  EXPECT_EQ(s["categoryIds"], json::array());
  EXPECT_EQ(s["groundedOnly"], false);
  EXPECT_EQ(s["webSearchMode"], "on");
  EXPECT_EQ(s["webSearch"], true);
  // An unset effort is sent as a null member, an unset skill as no member at all, so the two need
  // different checks. `contains` goes first because `operator[]` on a const json object must not
  // be given a key that is absent.
  EXPECT_TRUE(s.contains("thinkingEffort") && s["thinkingEffort"].is_null());
  EXPECT_FALSE(s.contains("skillId"));
  EXPECT_FALSE(s.contains("skillState"));
  EXPECT_EQ(s["remoteKb"], false);
  EXPECT_EQ(s["createdAt"], s["updatedAt"]);
  EXPECT_TRUE(s["createdAt"].get<std::string>().ends_with("Z"));
}

TEST_F(SessionCommands, CreateTitlesAndWebSearchModes) {
  struct Case {
    json args;
    std::string title;
    std::string mode;
    bool web_search;
  };
  // A recognized mode wins over the switch once it is trimmed and lower-cased: "  OFF " with
  // webSearch true gives off. An unknown or empty mode falls back to the switch, so "sometimes"
  // with true gives on and "" with false gives off. A null mode with no switch takes the
  // configured auto. The reply's webSearch is true for both auto and on.
  const Case cases[] = {
      {{{"title", "  Budget review \n"}}, "Budget review", "auto", true},
      {{{"title", " \t "}}, "", "auto", true},
      {{{"title", repeated("界", 200)}}, repeated("界", 200), "auto", true},
      {{{"webSearchMode", "  OFF "}, {"webSearch", true}}, "", "off", false},
      {{{"webSearchMode", "sometimes"}, {"webSearch", true}}, "", "on", true},
      {{{"webSearchMode", ""}, {"webSearch", false}}, "", "off", false},
      {{{"webSearchMode", nullptr}}, "", "auto", true},
  };
  for (const auto& c : cases) {
    auto r = call("chat_session_create", c.args);
    ASSERT_TRUE(r.ok) << c.args.dump() << " " << r.value.dump();
    EXPECT_EQ(r.value["title"], c.title) << c.args.dump();
    EXPECT_EQ(r.value["webSearchMode"], c.mode) << c.args.dump();
    EXPECT_EQ(r.value["webSearch"], c.web_search) << c.args.dump();
  }
  // One character more than the longest title accepted above, so the two cases together fix the
  // limit at 200 inclusive.
  auto too_long = call("chat_session_create", {{"title", repeated("界", 201)}});
  ASSERT_TRUE(too_long.rejected_with("INVALID_INPUT"));
  EXPECT_EQ(too_long.value["message_key"],
            i18n::keys::backend::error::chat_title_too_long_ba82a84adc);
  EXPECT_EQ(too_long.value["message"], "The chat title must be at most 200 characters");
  // Seven rows for the seven accepted cases: the refused title left no session behind.
  EXPECT_EQ(count("SELECT count(*) FROM chat_session"), 7);
}

TEST_F(SessionCommands, CreatePicksTheSkillAndKeepsTheDefaultSkillInStep) {
  // The steps below share this saved default and must run in this order. It survives the first two
  // calls, is replaced by kOtherSkill in the third, and is cleared by the unknown id in the
  // fourth.
  auto c = saved_config();
  c.chat.default_skill = std::string(kKnownSkill);
  save_config(c);
  // The default is used and nothing is saved.
  auto r = call("chat_session_create");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["skillId"], kKnownSkill);
  EXPECT_EQ(r.value["skillState"], "active");
  // "" means no skill and leaves the default alone.
  r = call("chat_session_create", {{"skillId", ""}});
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.value.contains("skillId"));
  EXPECT_EQ(saved_config().chat.default_skill, std::string(kKnownSkill));
  // A valid other skill becomes the default.
  r = call("chat_session_create", {{"skillId", kOtherSkill}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["skillId"], kOtherSkill);
  EXPECT_EQ(saved_config().chat.default_skill, std::string(kOtherSkill));
  // An unknown skill creates a session without one and drops the default.
  r = call("chat_session_create", {{"skillId", "no.such_skill"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_FALSE(r.value.contains("skillId"));
  EXPECT_EQ(saved_config().chat.default_skill, std::nullopt);
  // A disabled skill is dropped the same way.
  c = saved_config();
  // The step before already cleared the default, so what this one shows is that the new session
  // gets no skill although the id is in the catalogue.
  c.chat.disabled_skills = {std::string(kKnownSkill)};
  save_config(c);
  r = call("chat_session_create", {{"skillId", kKnownSkill}});
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.value.contains("skillId"));
}

TEST_F(SessionCommands, UpdateChangesOnlyWhatItIsGiven) {
  auto created =
      call("chat_session_create",
           {{"title", "First"}, {"categoryIds", {"c1", "c1", "zz"}}, {"webSearchMode", "on"}});
  ASSERT_TRUE(created.ok);
  const std::string id = created.value["id"];
  // The repeated "c1" has to come back twice: the list is kept in the given order and duplicates
  // are not removed.
  EXPECT_EQ(created.value["categoryIds"], json({"c1", "c1", "zz"}));
  // Backdates the row so that a new stamp is certain to differ. An update within the same
  // millisecond as the creation could otherwise yield the same text and look like no change.
  exec("UPDATE chat_session SET updated_at = '2000-01-01T00:00:00.000Z' WHERE id = ?1", id);

  auto r = call("chat_session_update", {{"sessionId", id}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["title"], "First");
  EXPECT_EQ(r.value["categoryIds"], json({"c1", "c1", "zz"}));
  EXPECT_EQ(r.value["webSearchMode"], "on");
  // An update that names no field still stamps the row, which matters because the session list is
  // ordered by this time.
  EXPECT_NE(r.value["updatedAt"], "2000-01-01T00:00:00.000Z");

  // A stored switch out of step with the mode is recomputed when the scope is written.
  exec(
      "UPDATE chat_session SET scope = json_set(scope, '$.webSearch', json('false')) WHERE id = ?1",
      id);
  // Sending categoryIds forces the scope to be written. The mode is still "on", so the switch
  // comes back as true in place of the false planted above. An empty array clears the categories;
  // it does not count as an argument left out.
  r = call("chat_session_update", {{"sessionId", id}, {"categoryIds", json::array()}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["categoryIds"], json::array());
  EXPECT_EQ(r.value["webSearch"], true);

  // The switch is sent without a webSearchMode, so the stored mode has to follow it from "on" to
  // "off". The title is trimmed here just as on creation.
  r = call("chat_session_update", {{"sessionId", id},
                                   {"title", " Renamed "},
                                   {"groundedOnly", false},
                                   {"remoteKb", true},
                                   {"webSearch", false}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["title"], "Renamed");
  EXPECT_EQ(r.value["groundedOnly"], false);
  EXPECT_EQ(r.value["remoteKb"], true);
  EXPECT_EQ(r.value["webSearchMode"], "off");
  EXPECT_EQ(r.value["webSearch"], false);

  // Errors: the title is checked before the session is looked up.
  struct Case {
    json args;
    std::string code;
  };
  // The second case has both faults, an unknown session and a title of 201 characters, and it is
  // the title that gets reported. This is what fixes the order of the two checks.
  const Case errors[] = {
      {{{"sessionId", "missing"}}, "CHAT_SESSION_NOT_FOUND"},
      {{{"sessionId", "missing"}, {"title", repeated("a", 201)}}, "INVALID_INPUT"},
      {{{"sessionId", id}, {"title", repeated("a", 201)}}, "INVALID_INPUT"},
  };
  for (const auto& e : errors) {
    EXPECT_TRUE(call("chat_session_update", e.args).rejected_with(e.code)) << e.args.dump();
  }
  // The refused update of this session left the title from the last accepted one in place.
  EXPECT_EQ(call("chat_session_get", {{"sessionId", id}}).value["session"]["title"], "Renamed");
}

TEST_F(SessionCommands, ListCountsMessagesAndSumsMeasuredPromptTokens) {
  auto empty = call("chat_session_list");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, json::array());

  // Overwrites the usage column of one message with raw JSON text. `append` returns the message
  // id, so its result can be passed straight in as `message`.
  auto usage = [&](const std::string& message, const std::string& json_usage) {
    exec("UPDATE chat_message SET usage = ?2 WHERE id = ?1", message, json_usage);
  };
  // No usage at all; usage without cached tokens.
  const std::string bare = new_session();
  append(bare, chat::ChatRole::user, "q");
  // A null cachedTokens marks the answer as not measured, and it is left out of the sums. That is
  // why this session lists no promptTokens although its answer reports 50.
  usage(append(bare, chat::ChatRole::assistant, "a"),
        R"({"promptTokens":50,"completionTokens":5,"cachedTokens":null})");
  // Measured answers that report 0 prompt tokens.
  const std::string zero = new_session();
  // This answer is measured, but its prompt total is 0, and a total of 0 is left out of the reply
  // like a missing one.
  usage(append(zero, chat::ChatRole::assistant, "a"),
        R"({"promptTokens":0,"completionTokens":5,"cachedTokens":0})");
  // Prompt tokens without cache hits; a cache figure above the prompt counts as the prompt.
  const std::string measured = new_session();
  usage(append(measured, chat::ChatRole::assistant, "a"),
        R"({"promptTokens":100,"completionTokens":5,"cachedTokens":0})");
  // Caching is capped for each answer before summing. The prompts give 100 + 30 = 130; the cache
  // figures give 0 + min(70, 30) = 30. Capping after the sum would give min(70, 130) = 70, which
  // the check below would catch.
  usage(append(measured, chat::ChatRole::assistant, "b"),
        R"({"promptTokens":30,"completionTokens":5,"cachedTokens":70})");
  // The failed question still counts as a message, which brings messageCount to 3.
  append(measured, chat::ChatRole::user, "q", {}, chat_store::ChatMessageStatus::failed);
  // Fixed stamps a year apart settle the order of the list, newest first: measured, zero, bare.
  // Sessions made within the same millisecond could otherwise tie.
  exec("UPDATE chat_session SET updated_at = '2001-01-01T00:00:00.000Z' WHERE id = ?1", bare);
  exec("UPDATE chat_session SET updated_at = '2002-01-01T00:00:00.000Z' WHERE id = ?1", zero);
  exec("UPDATE chat_session SET updated_at = '2003-01-01T00:00:00.000Z' WHERE id = ?1", measured);

  auto list = call("chat_session_list");
  ASSERT_TRUE(list.ok) << list.value.dump();
  ASSERT_EQ(list.value.size(), 3u);
  EXPECT_EQ(list.value[0]["id"], measured);
  EXPECT_EQ(list.value[0]["messageCount"], 3);
  EXPECT_EQ(list.value[0]["promptTokens"], 130);
  EXPECT_EQ(list.value[0]["cachedTokens"], 30);
  EXPECT_EQ(list.value[1]["id"], zero);
  EXPECT_FALSE(list.value[1].contains("promptTokens"));
  EXPECT_FALSE(list.value[1].contains("cachedTokens"));
  EXPECT_EQ(list.value[2]["id"], bare);
  EXPECT_EQ(list.value[2]["messageCount"], 2);
  EXPECT_FALSE(list.value[2].contains("promptTokens"));

  // A changed session moves to the head.
  ASSERT_TRUE(call("chat_session_update", {{"sessionId", bare}, {"title", "now"}}).ok);
  // The update replaced the 2001 stamp of `bare` with the present time, which is later than the
  // 2003 stamp of `measured`.
  EXPECT_EQ(call("chat_session_list").value[0]["id"], bare);
}

TEST_F(SessionCommands, GetReturnsTheSessionWithItsMessageRecords) {
  const std::string id = call("chat_session_create").value["id"];
  auto empty = call("chat_session_get", {{"sessionId", id}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value["messages"], json::array());
  EXPECT_EQ(empty.value["session"]["id"], id);

  const auto image = test_image("pixels of one picture");
  append(id, chat::ChatRole::user, "What is on the picture?", std::vector{image});
  const std::string answer = append(id, chat::ChatRole::assistant, "A cat.");
  // The null is written on purpose: this command hands it on as null, whereas the list leaves such
  // an answer out of its totals.
  exec("UPDATE chat_message SET usage = ?2 WHERE id = ?1", answer,
       std::string(R"({"promptTokens":10,"completionTokens":2,"cachedTokens":null})"));
  auto r = call("chat_session_get", {{"sessionId", id}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  const json& messages = r.value["messages"];
  ASSERT_EQ(messages.size(), 2u);
  const json& q = messages[0];
  EXPECT_EQ(q["ordinal"], 0);
  EXPECT_EQ(q["role"], "user");
  EXPECT_EQ(q["status"], "complete");
  EXPECT_EQ(q["remote"], false);
  EXPECT_TRUE(q["usage"].is_null());
  EXPECT_FALSE(q.contains("skillId"));
  ASSERT_EQ(q["attachments"].size(), 1u);
  EXPECT_EQ(q["attachments"][0]["mime"], "image/png");
  EXPECT_EQ(q["attachments"][0]["width"], 4);
  EXPECT_TRUE(q["attachments"][0]["thumbnailDataUrl"].get<std::string>().starts_with("data:"));
  // A message that has none of these still carries the keys with empty arrays, so a reader need
  // not test for their presence.
  for (const char* key : {"citations", "documents", "files", "toolSteps", "solutions"}) {
    EXPECT_EQ(q[key], json::array()) << key;
  }
  const json& a = messages[1];
  EXPECT_EQ(a["role"], "assistant");
  EXPECT_EQ(a["usage"]["promptTokens"], 10);
  EXPECT_TRUE(a["usage"]["cachedTokens"].is_null());
  // A usage member missing from the stored text stays missing, unlike cachedTokens, which was
  // stored as null and is sent as null.
  EXPECT_FALSE(a["usage"].contains("snippetCount"));

  EXPECT_TRUE(
      call("chat_session_get", {{"sessionId", "nope"}}).rejected_with("CHAT_SESSION_NOT_FOUND"));
}

// A session's background work, as a scheduler slot sees it: records each stop and whether the
// session's rows were still there at that moment.
class RecordingSessionWork final : public WorkerService, public SessionBoundWork {
 public:
  explicit RecordingSessionWork(std::shared_ptr<vault::Vault> v) : vault_(std::move(v)) {}
  // No thread stands behind this object, so a stop request has nothing to do and `finished` can
  // answer true at once.
  void request_stop() override {}
  bool finished() const override { return true; }
  // Counts the session's messages at the moment of the call and files the count with the session
  // id. A count of 0 would mean that the rows had already been deleted. A query that yields no
  // value is filed as -1, which no real count can equal.
  void stop_session_work(std::string_view session_id) override {
    auto db = vault_->lock_db();
    auto n = db->query_int64("SELECT count(*) FROM chat_message WHERE session_id = ?1",
                             std::string(session_id));
    std::lock_guard lock(mutex);
    stopped.emplace_back(session_id, n ? *n : -1);
  }
  // Guards `stopped` while a stop is being recorded. The test reads the list without it, after the
  // delete call has returned.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::int64_t>> stopped;  // (session, its messages then)

 private:
  // Shared ownership keeps the vault alive for as long as a scheduler slot holds this object.
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(SessionCommands, DeleteStopsTheSessionsWorkThenReleasesOnlyItsOwnBlobs) {
  auto agents = std::make_shared<RecordingSessionWork>(vault);
  auto crawler = std::make_shared<RecordingSessionWork>(vault);
  {
    // Each slot is written under its own mutex, and the block releases both before the delete
    // command runs, since that command has to reach the schedulers through these slots.
    auto& rt = *driver.state().runtime;
    std::lock_guard a(rt.agent_scheduler_mutex);
    rt.agent_scheduler = agents;
    std::lock_guard c(rt.crawler_scheduler_mutex);
    rt.crawler_scheduler = crawler;
  }
  const std::string doomed = new_session();
  const std::string kept = new_session();
  const auto shared = test_image("a picture both sessions hold");
  const auto own = test_image("a picture only the doomed session holds");
  append(doomed, chat::ChatRole::user, "look", std::vector{shared, own});
  append(doomed, chat::ChatRole::assistant, "seen");
  // The copy keeps the content hash but gets an id of its own, so the two sessions hold two
  // attachment rows that point to one blob file. That blob has to outlive the first session.
  auto other = shared;
  other.id = common::new_uuid_v4();
  append(kept, chat::ChatRole::user, "look too", std::vector{other});
  // Gives the session a summary row, without which the later count of 0 summaries would prove
  // nothing.
  ASSERT_TRUE(chat_store::save_session_summary(*vault, doomed, "sum", 0).has_value());
  // Builds the place of a blob beside the vault file: the first two characters of the hash name a
  // folder. For a vault `v` and a hash starting with ab12, the file is `v.blobs/ab/ab12….blob`.
  const auto blob_path = [&](const std::string& hash) {
    return std::filesystem::path(vault->path().string() + ".blobs") / hash.substr(0, 2) /
           (hash + ".blob");
  };
  // Both files must exist beforehand, or their absence or presence after the deletion would say
  // nothing about it.
  ASSERT_TRUE(std::filesystem::exists(blob_path(own.content_hash)));
  ASSERT_TRUE(std::filesystem::exists(blob_path(shared.content_hash)));

  auto r = call("chat_session_delete", {{"sessionId", doomed}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, json::object());
  // Both schedulers are told exactly once, and each still finds the two messages, "look" and
  // "seen". Work stopped later could write to a session that is already gone.
  for (auto* work : {agents.get(), crawler.get()}) {
    ASSERT_EQ(work->stopped.size(), 1u);
    EXPECT_EQ(work->stopped[0].first, doomed);
    EXPECT_EQ(work->stopped[0].second, 2) << "work was stopped after the rows were gone";
  }
  EXPECT_EQ(count("SELECT count(*) FROM chat_message WHERE session_id = ?1", doomed), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chat_session_summary WHERE session_id = ?1", doomed), 0);
  // There were three attachment rows: two of the deleted session and one of the kept session. The
  // last one remains and still needs the shared blob.
  EXPECT_EQ(count("SELECT count(*) FROM chat_attachment"), 1);
  EXPECT_FALSE(std::filesystem::exists(blob_path(own.content_hash)));
  EXPECT_TRUE(std::filesystem::exists(blob_path(shared.content_hash)));

  // Twice: the second call finds nothing and releases nothing.
  auto again = call("chat_session_delete", {{"sessionId", doomed}});
  EXPECT_TRUE(again.rejected_with("CHAT_SESSION_NOT_FOUND"));
  EXPECT_EQ(again.value["retryable"], false);
  EXPECT_TRUE(std::filesystem::exists(blob_path(shared.content_hash)));
  EXPECT_EQ(call("chat_session_get", {{"sessionId", kept}}).value["messages"].size(), 1u);
}

TEST_F(SessionCommands, SetThinkingStoresTheParsedEffort) {
  const std::string id = call("chat_session_create", {{"title", "T"}}).value["id"];
  struct Case {
    std::string effort;
    std::string stored;  // "" : refused with INVALID_INPUT
  };
  // The effort is trimmed and lower-cased before it is matched, so " HIGH " is stored as high. An
  // empty effort is refused as an unknown one is; it does not clear the stored value.
  const Case cases[] = {
      {" HIGH ", "high"}, {"max", "max"}, {"Off", "off"}, {"", ""}, {"extreme", ""}};
  for (const auto& c : cases) {
    auto r = call("chat_session_set_thinking", {{"sessionId", id}, {"effort", c.effort}});
    if (c.stored.empty()) {
      EXPECT_TRUE(r.rejected_with("INVALID_INPUT")) << c.effort;
      EXPECT_EQ(r.value["message_key"], "error.invalid_input");
      continue;
    }
    ASSERT_TRUE(r.ok) << c.effort << r.value.dump();
    EXPECT_EQ(r.value["thinkingEffort"], c.stored);
    EXPECT_EQ(r.value["title"], "T");
  }
  EXPECT_TRUE(call("chat_session_set_thinking", {{"sessionId", "nope"}, {"effort", "low"}})
                  .rejected_with("CHAT_SESSION_NOT_FOUND"));

  // Under the platform relay without a connected account every effort is refused.
  providers::ProviderConfigInput input;
  input.id = "44444444-4444-4444-8444-444444444444";
  input.name = "Platform";
  input.provider_type = "corvane_platform";
  input.model_name = "platform-chat";
  input.is_active = true;
  ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
  // "off" was accepted in the loop above, so this refusal comes from the provider that is now
  // active and not from the value.
  auto refused = call("chat_session_set_thinking", {{"sessionId", id}, {"effort", "off"}});
  ASSERT_TRUE(refused.rejected_with("CHAT_THINKING_UNSUPPORTED")) << refused.value.dump();
  EXPECT_EQ(refused.value["message_key"],
            i18n::keys::backend::error::chat_thinking_unsupported_5c1d9a7e02);
  // "off" is the last effort the loop stored: the empty and the unknown value that followed it
  // were refused and changed nothing.
  EXPECT_EQ(call("chat_session_get", {{"sessionId", id}}).value["session"]["thinkingEffort"],
            "off");
}

TEST_F(SessionCommands, SetSkillChecksTheSkillThenRemembersItAsTheDefault) {
  const std::string id = call("chat_session_create").value["id"];
  auto r = call("chat_session_set_skill", {{"sessionId", id}, {"skillId", kKnownSkill}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["skillId"], kKnownSkill);
  EXPECT_EQ(r.value["skillState"], "active");
  EXPECT_EQ(saved_config().chat.default_skill, std::string(kKnownSkill));

  auto c = saved_config();
  // The second id is on the disabled list but not in the catalogue. It has to be reported as not
  // found, which shows that the catalogue is consulted before this list.
  c.chat.disabled_skills = {std::string(kOtherSkill), "listed.but_unknown"};
  save_config(c);
  struct Case {
    json args;
    std::string code;
  };
  // The cases fix the order of the checks: catalogue, disabled list, then session. An unknown
  // session with an unknown skill reports the skill, and with a valid skill it reports the
  // session. An empty id is an error here, whereas creation takes it to mean no skill; clearing
  // needs null.
  const Case errors[] = {
      {{{"sessionId", id}, {"skillId", ""}}, "SKILL_NOT_FOUND"},
      {{{"sessionId", "nope"}, {"skillId", "no.such"}}, "SKILL_NOT_FOUND"},
      {{{"sessionId", id}, {"skillId", "listed.but_unknown"}}, "SKILL_NOT_FOUND"},
      {{{"sessionId", id}, {"skillId", kOtherSkill}}, "SKILL_DISABLED"},
      {{{"sessionId", "nope"}, {"skillId", kKnownSkill}}, "CHAT_SESSION_NOT_FOUND"},
  };
  for (const auto& e : errors) {
    EXPECT_TRUE(call("chat_session_set_skill", e.args).rejected_with(e.code)) << e.args.dump();
  }
  EXPECT_EQ(call("chat_session_get", {{"sessionId", id}}).value["session"]["skillId"], kKnownSkill);

  // A session whose skill became disabled shows it.
  c = saved_config();
  c.chat.disabled_skills = {std::string(kKnownSkill)};
  save_config(c);
  // Only the configuration changed, not the session, so the state is worked out when the session
  // is read and is not stored with it.
  EXPECT_EQ(call("chat_session_get", {{"sessionId", id}}).value["session"]["skillState"],
            "disabled");
  // Plants an id that the catalogue lacks, which the command itself would refuse, to stand for a
  // skill that was removed after a session had chosen it.
  exec("UPDATE chat_session SET scope = json_set(scope, '$.skillId', 'gone.skill') WHERE id = ?1",
       id);
  EXPECT_EQ(call("chat_session_get", {{"sessionId", id}}).value["session"]["skillState"],
            "missing");

  // Clearing drops the session's skill and the default.
  r = call("chat_session_set_skill", {{"sessionId", id}, {"skillId", nullptr}});
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.value.contains("skillId"));
  EXPECT_EQ(saved_config().chat.default_skill, std::nullopt);
}

TEST(SessionCommandsWithoutConfigFile, TheSkillIsStoredAndNoConfigurationWritten) {
  testing::HeadlessDriver::Options options;
  // Has to be set before the driver is built from the options. No fixture opens a vault here, so
  // the test creates one under the driver's home, the same folder in which it then looks for
  // config.toml.
  options.config_file_in_use = false;
  testing::HeadlessDriver d(options);
  ASSERT_TRUE(d.call("vault_init", {{"path", (d.home() / "v.vault").string()}}).ok);
  const std::string id = d.call("chat_session_create").value["id"];
  auto r = d.call("chat_session_set_skill", {{"sessionId", id}, {"skillId", kKnownSkill}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["skillId"], kKnownSkill);
  EXPECT_FALSE(std::filesystem::exists(d.home() / "config.toml"));
  // Created with an explicit skill: kept, and still nothing written.
  auto created = d.call("chat_session_create", {{"skillId", kOtherSkill}});
  ASSERT_TRUE(created.ok);
  EXPECT_EQ(created.value["skillId"], kOtherSkill);
  EXPECT_FALSE(std::filesystem::exists(d.home() / "config.toml"));
}

TEST(SessionCommandsWithoutVault, EveryCommandNeedsAnOpenVaultAndItsArguments) {
  testing::HeadlessDriver d;
  // The arguments here are well-formed, so each call gets as far as looking for the vault. The
  // effort "nonsense" shows that this comes before the effort is parsed, which would give
  // INVALID_INPUT. The refusal is marked retryable, as opening a vault can cure it.
  const std::pair<const char*, json> calls[] = {
      {"chat_session_create", json::object()},
      {"chat_session_update", {{"sessionId", "s"}}},
      {"chat_session_list", json::object()},
      {"chat_session_get", {{"sessionId", "s"}}},
      {"chat_session_delete", {{"sessionId", "s"}}},
      {"chat_session_set_thinking", {{"sessionId", "s"}, {"effort", "nonsense"}}},
      {"chat_session_set_skill", {{"sessionId", "s"}}},
  };
  for (const auto& [name, args] : calls) {
    auto r = d.call(name, args);
    EXPECT_TRUE(r.rejected_with("VAULT_NOT_OPEN")) << name << " " << r.value.dump();
    EXPECT_EQ(r.value["retryable"], true) << name;
  }
  // There is still no vault, yet the reply names the argument: arguments are decoded before the
  // command looks for a vault. The next call shows the same for a wrong type, as the text "yes" is
  // not taken for a boolean.
  auto missing = d.call("chat_session_get", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.shell_text().find("sessionId"), std::string::npos) << missing.value.dump();
  auto wrong = d.call("chat_session_update", {{"sessionId", "s"}, {"groundedOnly", "yes"}});
  EXPECT_NE(wrong.shell_text().find("groundedOnly"), std::string::npos) << wrong.value.dump();

  // The gate held exclusively (a vault being switched) refuses the writers.
  auto guard = d.state().gate->enter_exclusive();
  // The guard must live through both calls below. They report VAULT_BUSY although no vault is
  // open, so the gate is tried before the vault is looked up.
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(d.call("chat_session_create").rejected_with("VAULT_BUSY"));
  EXPECT_TRUE(d.call("chat_session_delete", {{"sessionId", "s"}}).rejected_with("VAULT_BUSY"));
}

}  // namespace
}  // namespace lorvex::gui
