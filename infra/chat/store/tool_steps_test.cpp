/*
 * Exercises the storing and loading of tool steps and solutions against a vault supplied by the
 * shared fixture. The step tests write through insert_chat_tool_steps and read back through
 * load_message_tool_steps, then damage stored rows with raw SQL to see the load refuse them. The
 * solution tests insert their rows with SQL, check which of them load with a message and what
 * deletions take away, and finally run the row decoder alone over a table of payloads. Statements
 * within a test build on each other: later counts and errors depend on the rows earlier lines left
 * behind.
 */
#include "infra/chat/store/tool_steps.h"

#include <gtest/gtest.h>

#include "infra/chat/store/chat_deletion.h"
#include "infra/chat/store/solutions.h"
#include "infra/chat/store/store_errors.h"
#include "infra/testing/chat_store_fixture.h"

namespace lorvex::chat_store {
namespace {

using test::ChatStoreTest;

// Derives the other fields from the ordinal so that mixed-up rows show in a comparison: ordinal 2
// gives round 1, label "query 2" and item_count 5.
ChatToolStep step(std::uint32_t ordinal, std::string tool, ToolStepStatus status,
                  std::vector<WebSnippet> web = {}) {
  ChatToolStep s;
  s.ordinal = ordinal;
  s.round = ordinal / 2;
  s.tool = std::move(tool);
  s.status = status;
  // Steps that are ok keep no reason, so the round trip covers both a NULL and a filled column.
  if (status != ToolStepStatus::ok) s.reason = "budget_exhausted";
  s.label = "query " + std::to_string(ordinal);
  s.item_count = ordinal + 3;
  s.web_items = std::move(web);
  return s;
}

TEST_F(ChatStoreTest, ToolStepsRoundTrip) {
  const std::string s = new_session();
  const std::string m1 = append(s, ChatRole::assistant, "one");
  const std::string m2 = append(s, ChatRole::assistant, "two");
  // Of the last two fields one is unset and one is set, so both forms must survive the JSON.
  const std::vector<WebSnippet> web = {{1, "T", "https://a.example", "s", std::nullopt, "2025"}};
  // Inserted out of order; read back by ordinal.
  const std::vector<ChatToolStep> steps = {step(2, "knowledge_search", ToolStepStatus::rejected),
                                           step(0, "web_search", ToolStepStatus::ok, web),
                                           step(1, "calc", ToolStepStatus::degraded)};
  ASSERT_TRUE(insert_chat_tool_steps(v(), m1, steps));
  ASSERT_TRUE(
      insert_chat_tool_steps(v(), m2, std::vector{step(0, "qr_scan", ToolStepStatus::failed)}));
  // With no steps the insert loop does not run, and the call still succeeds.
  ASSERT_TRUE(insert_chat_tool_steps(v(), m2, {}));  // nothing to store
  // Four steps are stored by now and web_search alone has snippets, hence three NULLs and one
  // text.
  EXPECT_EQ(count("SELECT count(*) FROM chat_tool_step WHERE web_items IS NULL"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM chat_tool_step WHERE web_items IS NOT NULL"), 1);

  auto map = load_message_tool_steps(v(), MessageScope::session(s));
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  const auto& first = map->at(m1);
  ASSERT_EQ(first.size(), 3u);
  // steps was given with ordinals 2, 0, 1, so the loaded order 0, 1, 2 corresponds to steps[1],
  // steps[2], steps[0].
  EXPECT_EQ(first[0], steps[1]);
  EXPECT_EQ(first[1], steps[2]);
  EXPECT_EQ(first[2], steps[0]);
  EXPECT_EQ(map->at(m2)[0].tool, "qr_scan");
  auto just_one = load_message_tool_steps(v(), MessageScope::message(m2));
  ASSERT_TRUE(just_one);
  EXPECT_EQ(just_one->size(), 1u);
  // The session holds four steps, yet this scope yields an empty map and no error.
  EXPECT_TRUE(load_message_tool_steps(v(), MessageScope::complete_after(s, -1))->empty());

  // A stored "[]" reads as no snippets; a status outside the four words fails the load.
  exec("UPDATE chat_tool_step SET web_items = '[]' WHERE tool = 'calc'");
  EXPECT_TRUE(load_message_tool_steps(v(), MessageScope::message(m1)));
  // The table's check constraint would refuse 'OK', so checking is off for this one update; that
  // lets the reader's own test of the status be reached.
  exec("PRAGMA ignore_check_constraints = ON");
  exec("UPDATE chat_tool_step SET status = 'OK' WHERE tool = 'calc'");
  exec("PRAGMA ignore_check_constraints = OFF");
  auto bad = load_message_tool_steps(v(), MessageScope::session(s));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "integrity violation: unknown tool status 'OK'");
  // The status is made valid again because it is decoded before the snippets; left as 'OK', it
  // would hide the error expected from the unfinished JSON.
  exec("UPDATE chat_tool_step SET status = 'ok', web_items = '{' WHERE tool = 'calc'");
  auto malformed = load_message_tool_steps(v(), MessageScope::message(m1));
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().integrity_text()->starts_with(kChatPayloadMalformed));
}

TEST_F(ChatStoreTest, ToolStepInsertIsAllOrNothing) {
  const std::string s = new_session();
  const std::string m = append(s, ChatRole::assistant, "a");
  // The second row collides with the first on message and ordinal, after the first was already
  // inserted in the transaction. The count at the end shows that the first did not stay.
  auto same_ordinal = insert_chat_tool_steps(
      v(), m, std::vector{step(0, "a", ToolStepStatus::ok), step(0, "b", ToolStepStatus::ok)});
  ASSERT_FALSE(same_ordinal);
  EXPECT_TRUE(same_ordinal.error().is(VaultError::Kind::Database));
  // A message id that does not exist is refused as well.
  EXPECT_FALSE(
      insert_chat_tool_steps(v(), "no message", std::vector{step(0, "a", ToolStepStatus::ok)}));
  // The byte 0xFE never occurs in valid UTF-8, so this snippet cannot be serialized. The sound
  // step before it must not be stored either.
  auto bad_text = step(1, "c", ToolStepStatus::ok, {{1, "\xfe", "u", "s", {}, {}}});
  auto refused =
      insert_chat_tool_steps(v(), m, std::vector{step(0, "a", ToolStepStatus::ok), bad_text});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().integrity_text()->starts_with(kChatPayloadMalformed));
  // Covers all three refused calls at once: none left a row.
  EXPECT_EQ(count("SELECT count(*) FROM chat_tool_step"), 0);
}

// Writes solution rows directly, so a test can choose the raw JSON, the source word and whether a
// row belongs to a message, a task or both.
class Solutions : public ChatStoreTest {
 protected:
  // Question, answer and explanation are the same for each row; tests tell rows apart by number
  // and source.
  void add(const std::string& session, const std::optional<std::string>& message,
           const std::optional<std::string>& task, int number, std::string options,
           std::string source = "kb", std::string refs = "[]") {
    exec(
        "INSERT INTO chat_solution (id, session_id, message_id, task_id, number, question, "
        "options_json, answer, explanation, source, refs_json, created_at, updated_at) VALUES "
        "(?1, ?2, ?3, ?4, ?5, 'Q', ?6, 'B', 'because', ?7, ?8, 'now', 'now')",
        common::new_uuid_v4(), session, message, task, number, options, source, refs);
  }
};

TEST_F(Solutions, LoadedWithTheirMessage) {
  const std::string s = new_session();
  const std::string m = append(s, ChatRole::assistant, "answers");
  // Options and refs each mix the two accepted forms, an object with named keys and a two-element
  // array. The ref object also has a key the decoder does not use, which is allowed for refs.
  add(s, m, std::nullopt, 3, R"([{"key":"A","text":"one"},["B","two"]])", "web",
      R"([{"label":"[W1]","title":"Page","extra":true},["[1]","Doc"]])");
  // Number 1 is inserted after number 3, so finding it first below shows that the list is sorted
  // by number.
  add(s, m, std::nullopt, 1, "[]", "attachment");
  const std::string task = common::new_uuid_v4();
  // The task must exist before the next row names it, since solutions refer to their task:
  // deleting it further down removes them.
  exec(
      "INSERT INTO agent_task (id, session_id, title, goal, status, max_steps, plan_json, "
      "messages_json, created_at, updated_at) VALUES (?1, ?2, 't', 'g', 'running', 5, '[]', "
      "'[]', 'now', 'now')",
      task, s);
  add(s, std::nullopt, task, 2, "[]", "model");  // a running task's row: not the message's

  auto map = load_message_solutions(v(), MessageScope::message(m));
  ASSERT_TRUE(map) << map.error().message();
  const auto& list = map->at(m);
  // Three rows are stored, but the task's row has no message id yet and stays out.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].number, 1u);
  EXPECT_EQ(list[0].source, SolutionSource::attachment);
  EXPECT_EQ(list[1].number, 3u);
  // Both forms decode to the same kind of value.
  EXPECT_EQ(list[1].options, (std::vector<SolutionOption>{{"A", "one"}, {"B", "two"}}));
  EXPECT_EQ(list[1].refs, (std::vector<SolutionRef>{{"[W1]", "Page"}, {"[1]", "Doc"}}));
  EXPECT_EQ(list[1].source, SolutionSource::web);
  EXPECT_EQ(list[1].explanation, "because");

  // The task's result message takes its rows over.
  exec("UPDATE chat_solution SET message_id = ?2 WHERE task_id = ?1 AND message_id IS NULL", task,
       m);
  EXPECT_EQ(load_message_solutions(v(), MessageScope::session(s))->at(m).size(), 3u);
  // Removes the row that names the task, although it now belongs to the message too: three become
  // two.
  exec("DELETE FROM agent_task WHERE id = ?1", task);
  EXPECT_EQ(load_message_solutions(v(), MessageScope::session(s))->at(m).size(), 2u);
  {
    // The block ends the hold on the connection before the calls below use the vault again. Inside
    // it, a solution numbered 201 has to be refused.
    auto db = v().lock_db();
    EXPECT_FALSE(db->execute(
        "INSERT INTO chat_solution (id, session_id, message_id, number, question, answer, source, "
        "created_at, updated_at) VALUES ('x', ?1, ?2, 201, 'q', 'a', 'kb', 'now', 'now')",
        s, m));
  }
  // Deleting the message takes its two remaining solutions along.
  ASSERT_TRUE(delete_chat_message(v(), m));
  EXPECT_EQ(count("SELECT count(*) FROM chat_solution"), 0);
}

TEST_F(Solutions, DecodingRules) {
  // Calls the decoder on a hand-built row without a database. No task id is set, which the last
  // check of this test reads back as empty text.
  auto decode = [](std::string options, std::string source, std::string refs) {
    SolutionRow row;
    row.message_id = "m";
    row.number = 1;
    row.options_json = std::move(options);
    row.source = std::move(source);
    row.refs_json = std::move(refs);
    return decode_solution_row(std::move(row));
  };
  // Holds the start of the expected message, because the decoder may add details after it.
  struct Case {
    const char* options;
    const char* source;
    const char* refs;
    const char* error_prefix;  // nullptr: accepted
  };
  // Option objects are strict: an extra, missing or repeated key is refused, as are a non-text
  // value, an array of three and characters after the JSON. A ref needs its title, and exactly
  // once. Source words are case-sensitive, so "kb" passes and "KB" does not.
  const std::vector<Case> cases = {
      {"[]", "kb", "[]", nullptr},
      {R"([["A","x"]])", "model", R"([["[1]","t"]])", nullptr},
      {R"([{"key":"A","text":"x","note":1}])", "kb", "[]", "solution payload is malformed: "},
      {R"([{"key":"A"}])", "kb", "[]", "solution payload is malformed: "},
      {R"([{"key":"A","key":"B","text":"x"}])", "kb", "[]", "solution payload is malformed: "},
      {R"([{"key":"A","text":1}])", "kb", "[]", "solution payload is malformed: "},
      {R"([["A","x","y"]])", "kb", "[]", "solution payload is malformed: "},
      {"[] ,", "kb", "[]", "solution payload is malformed: "},
      {"[]", "kb", R"([{"label":"[1]"}])", "solution payload is malformed: "},
      {"[]", "kb", R"([{"label":"[1]","title":"t","title":"u"}])",
       "solution payload is malformed: "},
      {"[]", "KB", "[]", "unknown solution source 'KB'"},
  };
  for (const Case& c : cases) {
    auto r = decode(c.options, c.source, c.refs);
    EXPECT_EQ(r.has_value(), c.error_prefix == nullptr) << c.options << " " << c.refs;
    // Reading error() of a successful result is not allowed, and the prefix may be null, so both
    // are checked first. A wrong outcome has already been reported by the line above.
    if (!r && c.error_prefix) {
      EXPECT_TRUE(r.error().integrity_text()->starts_with(c.error_prefix)) << r.error().message();
    }
  }
  auto [message, task, solution] = *decode(R"([["A","x"]])", "kb", "[]");
  EXPECT_EQ(message, "m");
  EXPECT_EQ(task, "");
  EXPECT_EQ(solution.options[0].text, "x");
}

}  // namespace
}  // namespace lorvex::chat_store
