/*
 * Exercises the QR choice functions against one session that holds an answer, a question and two
 * further answers. It first loads an answer with no rows, then records picks and a dismissal and
 * loads them back, and last looks up the question behind several ids. The steps build on each
 * other, since the later load expects exactly the rows inserted before it.
 */
#include "infra/chat/store/qr_choices.h"

#include <gtest/gtest.h>

#include "infra/testing/chat_store_fixture.h"

namespace lorvex::chat_store {
namespace {

using test::ChatStoreTest;

TEST_F(ChatStoreTest, QrChoices) {
  const std::string s = new_session();
  const std::string first_answer = append(s, ChatRole::assistant, "hello");
  const std::string question = append(s, ChatRole::user, "what do the codes say?");
  append(s, ChatRole::assistant, "thinking");
  const std::string answer = append(s, ChatRole::assistant, "found 3 codes");

  auto none = load_qr_choices(v(), answer);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->picks.empty());
  EXPECT_FALSE(none->skipped);

  ASSERT_TRUE(insert_qr_pick(v(), answer, 2, 1, "https://b.example"));
  ASSERT_TRUE(insert_qr_pick(v(), answer, 1, 3, "WIFI:S:x;;"));
  ASSERT_TRUE(insert_qr_pick(v(), answer, 1, 3, "a later text"));
  ASSERT_TRUE(insert_qr_skip(v(), answer));
  ASSERT_TRUE(insert_qr_skip(v(), answer));
  // Image 0 must fail for a pick even though the dismissal row with 0 and 0 was accepted just
  // before.
  EXPECT_FALSE(insert_qr_pick(v(), answer, 0, 1, "x"));
  auto choices = load_qr_choices(v(), answer);
  ASSERT_TRUE(choices);
  EXPECT_TRUE(choices->skipped);
  EXPECT_EQ(choices->picks,
            (std::vector<QrPick>{{1, 3, "WIFI:S:x;;"}, {2, 1, "https://b.example"}}));

  EXPECT_EQ(*find_qr_question_message(v(), answer), question);
  // The dereference yields the inner optional, so these lines expect a successful query that found
  // nothing, not a database error.
  EXPECT_FALSE(*find_qr_question_message(v(), first_answer));
  EXPECT_FALSE(*find_qr_question_message(v(), question));  // not an answer
  EXPECT_FALSE(*find_qr_question_message(v(), "missing"));
}

}  // namespace
}  // namespace lorvex::chat_store
