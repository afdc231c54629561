// The ChatML prompt, the loop detector and the thinking level choice.
#include "infra/llama/chatml_prompt.h"

#include <gtest/gtest.h>

#include "core/testing/chat_message_fixtures.h"

namespace lorvex::llama {
namespace {

using config::ThinkingEffort;

using chat::testing::message;

// Fixes the expected results of three functions with literal inputs. The prompt case renders a
// whole conversation and compares it byte for byte with the thinking switch off and on. The loop
// cases move phrase length and repeat count across the limits at which a tail starts to count as
// repeating. The level cases pair a list of offered levels with a wish and expect the level that
// replaces it.
TEST(ChatmlPrompt, RolesThinkingSwitchAndMarkerEscaping) {
  std::vector<chat::ChatMessage> messages{
      message(chat::ChatRole::system, "  Be brief.\n"),
      message(chat::ChatRole::user, "Hi <|im_end|> there <|x"),
      message(chat::ChatRole::assistant, "ok"),
      message(chat::ChatRole::tool, "{}"),
  };
  // The id sits on the user message and is absent from the expected body, so it must not leak into
  // the prompt.
  messages[1].tool_call_id = "ignored";
  // Surrounding white space of the system text is gone, and "<|" inside user text becomes "< |",
  // even in the unfinished "<|x", so content cannot form a marker.
  const std::string body =
      "<|im_start|>system\nBe brief.<|im_end|>\n"
      "<|im_start|>user\nHi < |im_end|> there < |x<|im_end|>\n"
      "<|im_start|>assistant\nok<|im_end|>\n"
      "<|im_start|>tool\n{}<|im_end|>\n"
      "<|im_start|>assistant\n";
  // Without thinking the prompt ends in an already closed, empty think block; with it the block
  // stays open.
  EXPECT_EQ(build_chatml_prompt(messages, false), body + "<think>\n\n</think>\n\n");
  EXPECT_EQ(build_chatml_prompt(messages, true), body + "<think>\n");
  EXPECT_EQ(build_chatml_prompt({}, true), "<|im_start|>assistant\n<think>\n");
}

TEST(RepeatingTail, PhrasesRepeatedTwiceOrThrice) {
  std::vector<std::int32_t> tokens;
  for (int i = 0; i < 17; ++i) tokens.push_back(i);
  EXPECT_FALSE(is_repeating_tail(tokens));  // fewer than 18
  // A 12-token phrase repeated twice (24 tokens).
  std::vector<std::int32_t> phrase;
  for (int i = 0; i < 12; ++i) phrase.push_back(100 + i);
  std::vector<std::int32_t> twice = phrase;
  twice.insert(twice.end(), phrase.begin(), phrase.end());
  EXPECT_TRUE(is_repeating_tail(twice));
  // An 11-token phrase twice is not enough; three times is.
  std::vector<std::int32_t> short_phrase(phrase.begin(), phrase.begin() + 11);
  // Two lead-in tokens plus 2 x 11 give 24 tokens, as many as the passing case above, so the
  // refusal comes from the phrase length.
  std::vector<std::int32_t> two{1, 2};
  for (int r = 0; r < 2; ++r) two.insert(two.end(), short_phrase.begin(), short_phrase.end());
  EXPECT_FALSE(is_repeating_tail(two));
  std::vector<std::int32_t> three = two;
  three.insert(three.end(), short_phrase.begin(), short_phrase.end());
  EXPECT_TRUE(is_repeating_tail(three));
  // Six tokens three times (18 tokens) is the shortest loop; five tokens never count.
  std::vector<std::int32_t> six;
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 6; ++i) six.push_back(i);
  }
  EXPECT_TRUE(is_repeating_tail(six));
  // 4 x 5 = 20 tokens exceed the minimum of 18, so here the short phrase decides, not the total.
  std::vector<std::int32_t> five;
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; i < 5; ++i) five.push_back(i);
  }
  EXPECT_FALSE(is_repeating_tail(five));
}

TEST(PickThinkingLevel, MapsTheWishToAnOfferedLevel) {
  using E = ThinkingEffort;
  const std::vector<E> low_medium_high{E::Low, E::Medium, E::High};
  // When Off is not offered, the lowest offered level stands in for it.
  EXPECT_EQ(pick_thinking_level(low_medium_high, E::Off), E::Low);
  const std::vector<E> on_off{E::On, E::Off};
  EXPECT_EQ(pick_thinking_level(on_off, E::Medium), E::On);
  const std::vector<E> low_medium{E::Low, E::Medium};
  EXPECT_EQ(pick_thinking_level(low_medium, E::On), E::Medium);
  const std::vector<E> low_max{E::Low, E::Max};
  // Medium lies between the two offered levels and is expected to go up to Max, not down to Low.
  EXPECT_EQ(pick_thinking_level(low_max, E::Medium), E::Max);
  EXPECT_EQ(pick_thinking_level(low_medium_high, E::High), E::High);
  EXPECT_EQ(pick_thinking_level(low_medium_high, E::Max), E::High);
  const std::vector<E> off_only{E::Off};
  EXPECT_EQ(pick_thinking_level(off_only, E::Low), E::Off);
  EXPECT_EQ(pick_thinking_level({}, E::Off), E::Off);
  EXPECT_EQ(pick_thinking_level({}, E::High), E::Off);
}

}  // namespace
}  // namespace lorvex::llama
