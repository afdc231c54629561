// Turn checkpoint rows in a real vault: the upsert keeps the first columns of a turn, the
// interrupted rows are taken exactly once, a turn without a user message is stored and read back,
// and a row with a NULL text column does not decode.
#include "infra/chat/store/turn_checkpoints.h"

#include <gtest/gtest.h>

#include "infra/testing/chat_store_fixture.h"

namespace lorvex::chat_store {
namespace {

class TurnCheckpoints : public test::ChatStoreTest {};

TEST_F(TurnCheckpoints, TheFirstWriteInsertsAndLaterWritesChangeOnlyTheState) {
  const std::string s = new_session();
  const std::string q = append(s, ChatRole::user, "q");
  const std::string a = append(s, ChatRole::assistant, "a");
  TurnCheckpointWrite w{"req-1", s, q, a, std::nullopt, "queued"};
  ASSERT_TRUE(upsert_turn_checkpoint(v(), w).has_value());
  exec("UPDATE chat_turn_checkpoint SET created_at = 'c0', updated_at = 'u0'");
  w.session_id = "ignored";
  w.user_message_id = "ignored";
  w.assistant_message_id.reset();
  w.state = "running";
  ASSERT_TRUE(upsert_turn_checkpoint(v(), w).has_value());
  auto row = load_turn_checkpoint(v(), "req-1");
  ASSERT_TRUE(row && *row);
  const TurnCheckpointRow& r = **row;
  EXPECT_EQ(r.session_id, s);
  EXPECT_EQ(r.user_message_id, q);
  EXPECT_EQ(r.task_id, std::nullopt);
  EXPECT_EQ(r.assistant_message_id, std::nullopt);
  EXPECT_EQ(r.state, "running");
  EXPECT_EQ(r.checkpoint_json,
            R"({"requestId":"req-1","sessionId":"ignored","state":"running","version":1})");
  EXPECT_EQ(r.created_at, "c0");
  EXPECT_NE(r.updated_at, "u0");
  EXPECT_TRUE(r.updated_at.ends_with("Z"));
  EXPECT_FALSE(*load_turn_checkpoint(v(), "req-2"));
}

TEST_F(TurnCheckpoints, InterruptedRowsAreTakenOnce) {
  const std::string s = new_session();
  const std::string q = append(s, ChatRole::user, "q");
  for (const char* state : {"queued", "completed", "interrupted", "waiting_input"}) {
    ASSERT_TRUE(upsert_turn_checkpoint(v(), {std::string("r-") + state, s, q, {}, {}, state}));
  }
  auto live = list_live_turn_checkpoints(v());
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 2u);
  auto taken = take_interrupted_turn_checkpoints(v());
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ((*taken)[0].id, "r-interrupted");
  EXPECT_TRUE(take_interrupted_turn_checkpoints(v())->empty());
  EXPECT_EQ(count("SELECT count(*) FROM chat_turn_checkpoint"), 3);

  // A row that cannot be decoded fails the read and deletes nothing.
  exec(
      "INSERT INTO chat_turn_checkpoint VALUES ('bad', ?1, ?2, NULL, NULL, 'interrupted', "
      "x'00', 't', 't')",
      s, q);
  EXPECT_FALSE(take_interrupted_turn_checkpoints(v()).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM chat_turn_checkpoint WHERE id = 'bad'"), 1);
}

TEST_F(TurnCheckpoints, ATurnWithoutAUserMessageIsStoredAsNullAndReadBackEmpty) {
  // An agent deliverable whose task has no user message: the empty id must not reach the
  // reference to chat_message, which would refuse it and leave the deliverable unqueued.
  const std::string s = new_session();
  for (const char* state : {"queued", "running", "completed"}) {
    ASSERT_TRUE(upsert_turn_checkpoint(v(), {"deliver-1", s, "", std::nullopt, std::nullopt, state})
                    .has_value())
        << state;
  }
  EXPECT_EQ(count("SELECT count(*) FROM chat_turn_checkpoint WHERE user_message_id IS NULL"), 1);
  auto row = load_turn_checkpoint(v(), "deliver-1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->user_message_id, "");
  EXPECT_EQ((*row)->state, "completed");
  EXPECT_EQ(count("SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

}  // namespace
}  // namespace lorvex::chat_store
