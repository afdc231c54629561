/*
 * Checks the saving of solutions and agent artifacts against a real vault database, reading the
 * rows back with SQL. The fixture opens a vault for each test and adds one session, two messages
 * and one task, which serve as the owners the saves refer to. The tests cover replacement by owner
 * and number, the stored JSON and time formats, the rollback of a failed call, and the character
 * count of artifacts. The helpers take the vault's lock themselves and give it up on return, so a
 * test must not hold it when it calls them or the functions under test.
 */
#include "infra/chat/tools/tool_solutions.h"

#include <gtest/gtest.h>

#include <map>

#include "infra/testing/vault_template_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::tools {
namespace {

using chat_store::ChatSolution;
using chat_store::SolutionSource;

// Leaves options and refs empty, so a test that is about payloads fills them in itself.
ChatSolution make_solution(std::uint32_t number, std::string answer) {
  ChatSolution s;
  s.number = number;
  s.question = "Question " + std::to_string(number);
  s.answer = std::move(answer);
  s.explanation = "because";
  s.source = SolutionSource::kb;
  return s;
}

class ToolSolutions : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "s.vault");
    ASSERT_TRUE(vault_);
    // The session goes in first because the messages and the task name it. The 'x' timestamps are
    // mere fillers that no test reads.
    exec(
        "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES ('s1', 't', 'x', "
        "'x')");
    for (const char* m : {"m1", "m2"}) {
      // The subquery counts the messages already present. Where the table starts empty, m1 gets
      // ordinal 0 and m2 ordinal 1.
      exec(
          "INSERT INTO chat_message (id, session_id, ordinal, role, content, created_at) VALUES "
          "(?1, 's1', (SELECT COUNT(*) FROM chat_message), 'assistant', '', 'x')",
          std::string(m));
    }
    exec(
        "INSERT INTO agent_task (id, session_id, title, goal, status, max_steps, plan_json, "
        "messages_json, created_at, updated_at) VALUES ('t1', 's1', 't', 'g', 'running', 5, '[]', "
        "'[]', 'x', 'x')");
  }

  // ASSERT_TRUE needs a function returning void and leaves only this function on failure; SetUp
  // goes on with its next statement.
  template <class... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto db = vault_->lock_db();
    auto r = db->execute(sql, args...);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // number -> answer of the rows of one owner column value.
  std::map<std::int64_t, std::string> answers(std::string_view column, std::string_view owner) {
    // Keyed by number, so the order in which the query returns the rows does not matter.
    std::map<std::int64_t, std::string> out;
    auto db = vault_->lock_db();
    auto st = db->prepare("SELECT number, answer FROM chat_solution WHERE " + std::string(column) +
                          " = ?1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(owner));
    while (*st->step()) out[st->column_int64(0)] = st->column_text(1);
    return out;
  }

  // Returns the first column of the query's row. A failed query is recorded as a test failure and
  // gives an empty string, so that the missing row is not dereferenced.
  std::string column(std::string_view sql) {
    auto db = vault_->lock_db();
    auto st = db->query_row(sql);
    EXPECT_TRUE(st) << st.error().to_string();
    return st ? st->column_text(0) : std::string();
  }

  vault::Vault& v() { return *vault_; }

  // Members are destroyed in reverse order, so vault_ lets go of its file before dir_ goes. Keep
  // dir_ declared first.
  testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(ToolSolutions, ASaveReplacesRowsOfTheSameOwnerAndNumberOnly) {
  const ChatSolution first[] = {make_solution(3, "old 3"), make_solution(4, "old 4")};
  ASSERT_TRUE(save_solutions(v(), "s1", SolutionOwner::message, "m1", first));
  ASSERT_TRUE(save_solutions(v(), "s1", SolutionOwner::message, "m2", first));
  ASSERT_TRUE(save_solutions(v(), "s1", SolutionOwner::task, "t1", first));
  // Number 3 replaces a row, 5 is new and comes twice, and 4 is left out to show that a save does
  // not clear the owner's other rows.
  const ChatSolution second[] = {make_solution(3, "new 3"), make_solution(5, "new 5"),
                                 make_solution(5, "newer 5")};
  ASSERT_TRUE(save_solutions(v(), "s1", SolutionOwner::message, "m1", second));
  EXPECT_EQ(answers("message_id", "m1"),
            (std::map<std::int64_t, std::string>{{3, "new 3"}, {4, "old 4"}, {5, "newer 5"}}));
  // m2 holds the same numbers as m1 and keeps its old answers: the delete matches the owner as
  // well as the number.
  EXPECT_EQ(answers("message_id", "m2"),
            (std::map<std::int64_t, std::string>{{3, "old 3"}, {4, "old 4"}}));
  ASSERT_TRUE(save_solutions(v(), "s1", SolutionOwner::task, "t1", second));
  EXPECT_EQ(answers("task_id", "t1"),
            (std::map<std::int64_t, std::string>{{3, "new 3"}, {4, "old 4"}, {5, "newer 5"}}));
  // The save under the task wrote number 3 again, yet the message's row of that number is
  // unchanged.
  EXPECT_EQ(answers("message_id", "m1").at(3), "new 3");
  // Nothing to save touches nothing.
  EXPECT_TRUE(save_solutions(v(), "missing-session", SolutionOwner::message, "m1", {}));
}

TEST_F(ToolSolutions, PayloadsAreCompactJsonInFieldOrder) {
  ChatSolution s = make_solution(1, "B");
  s.options = {{"A", "一"}, {"B", "二"}};
  s.refs = {{"3", "Doc"}};
  s.source = SolutionSource::attachment;
  ChatSolution bare = make_solution(2, "x");
  const ChatSolution both[] = {s, bare};
  ASSERT_TRUE(save_solutions(v(), "s1", SolutionOwner::message, "m1", both));
  // The exact text is compared, so added spaces or a different member order would fail.
  EXPECT_EQ(column("SELECT options_json FROM chat_solution WHERE number = 1"),
            R"([{"key":"A","text":"一"},{"key":"B","text":"二"}])");
  EXPECT_EQ(column("SELECT refs_json FROM chat_solution WHERE number = 1"),
            R"([{"label":"3","title":"Doc"}])");
  EXPECT_EQ(column("SELECT source FROM chat_solution WHERE number = 1"), "attachment");
  // In SQL, joining with a NULL gives NULL, so "[][]" also shows that neither column was left
  // unset for a solution without options or refs.
  EXPECT_EQ(column("SELECT options_json || refs_json FROM chat_solution WHERE number = 2"), "[][]");
  const std::string created = column("SELECT created_at FROM chat_solution WHERE number = 2");
  // 24 is the date (10), "T" (1), the time with milliseconds (12) and "Z" (1).
  EXPECT_EQ(created.size(), 24u);
  EXPECT_EQ(created.back(), 'Z');
  // A UUID in text form has 32 hex digits and four hyphens.
  EXPECT_EQ(column("SELECT length(id) FROM chat_solution WHERE number = 2"), "36");
}

TEST_F(ToolSolutions, AFailureLeavesNoneOfTheCallWritten) {
  const ChatSolution before[] = {make_solution(7, "kept")};
  ASSERT_TRUE(save_solutions(v(), "s1", SolutionOwner::message, "m1", before));
  // The second solution's number is outside the table's range.
  const ChatSolution failing[] = {make_solution(7, "replaced"), make_solution(0, "bad"),
                                  make_solution(8, "never")};
  auto r = save_solutions(v(), "s1", SolutionOwner::message, "m1", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(solution_store_error_code(r.error()), "DATABASE_ERROR");
  // By the time number 0 fails, row 7 has already been deleted and written again as "replaced".
  // Finding "kept" proves that both steps were undone, and the absence of 8 that nothing after the
  // failure was stored.
  EXPECT_EQ(answers("message_id", "m1"), (std::map<std::int64_t, std::string>{{7, "kept"}}));
  // A payload the JSON writer cannot write is an integrity failure, also rolled back.
  ChatSolution broken = make_solution(9, "x");
  // The byte 0xFF does not occur in valid UTF-8, so the JSON writer throws. Number 7 precedes it
  // in the call to give the rollback something to undo.
  broken.options = {{"A", std::string("bad \xff byte")}};
  const ChatSolution with_broken[] = {make_solution(7, "replaced"), broken};
  r = save_solutions(v(), "s1", SolutionOwner::message, "m1", with_broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(solution_store_error_code(r.error()), "INTEGRITY_ERROR");
  EXPECT_NE(r.error().message().find("solution payload is malformed: "), std::string::npos);
  EXPECT_EQ(answers("message_id", "m1"), (std::map<std::int64_t, std::string>{{7, "kept"}}));
}

TEST_F(ToolSolutions, ArtifactsCountCharactersNotBytes) {
  auto a = insert_agent_artifact(v(), "t1", "Search · 1", "五个汉字啊", "sum");
  ASSERT_TRUE(a) << a.error().message();
  // The content is 15 bytes long; a byte count would show up here as 15.
  EXPECT_EQ(a->char_count, 5u);
  EXPECT_EQ(a->kind, "text");
  EXPECT_EQ(a->created_at.back(), 'Z');
  // Reads the stored row, since the returned record alone would not show that the content and the
  // count reached the table.
  EXPECT_EQ(column("SELECT content || '|' || char_count || '|' || kind FROM agent_artifact"),
            "五个汉字啊|5|text");
  // An unknown task is refused by the table's reference.
  EXPECT_FALSE(insert_agent_artifact(v(), "no-task", "t", "c", "s"));
}

}  // namespace
}  // namespace lorvex::tools
