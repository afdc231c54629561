// Local generation over scripted sessions: the two channels and the thinking tags, characters
// split over tokens, the thinking budget and the loop detector, limits, prefill chunks,
// cancellation and failures; and the slot's handling of failures after the engine is obtained.
#include "infra/llama/local_chat.h"

#include <gtest/gtest.h>

#include "infra/testing/llama_fixture.h"
#include "testing/scoped_env.h"

namespace lorvex::llama {
namespace {

using test::ScriptedSession;

// The id sits below the word tokens 10 to 63 that session_with_words() fills in, so no word piece
// can collide with it.
constexpr std::int32_t kThinkEnd = 9;

// Each sink call adds one entry, so the tests compare how the text was cut into pieces and not
// just the joined text. The sinks capture this, so the object must outlive them and must not be
// moved while they are in use.
struct Collected {
  std::vector<std::string> text;
  std::vector<std::string> thinking;
  TextSink text_sink() {
    return [this](std::string_view s) { text.emplace_back(s); };
  }
  TextSink thinking_sink() {
    return [this](std::string_view s) { thinking.emplace_back(s); };
  }
};

// The cancel flag is held by shared pointer, so a test can raise it through its own request while
// generation runs. max_output is the L of the limits below.
LocalChatRequest request(bool thinking, std::uint64_t max_output = 100) {
  LocalChatRequest r;
  chat::ChatMessage m;
  m.content = "question";
  r.messages.push_back(m);
  r.cancel = std::make_shared<std::atomic<bool>>(false);
  r.max_output = max_output;
  r.temperature = 0.7f;
  r.thinking = thinking;
  return r;
}

// Token t renders as "w" plus its number and a space, so 11 gives "w11 ". The tokenizer entry maps
// "</think>" to exactly one token, which is what lets find_think_end_token() find it; tests erase
// that entry to get a model without one.
ScriptedSession session_with_words() {
  ScriptedSession s;
  for (std::int32_t t = 10; t < 64; ++t) s.pieces[t] = "w" + std::to_string(t) + " ";
  s.pieces[kThinkEnd] = "</think>";
  s.tokenizer["</think>"] = {kThinkEnd};
  return s;
}

TEST(LocalGeneration, ThinkingAndAnswerGoToTheirChannels) {
  ScriptedSession s = session_with_words();
  // 11 and 12 come before the think-end token and go to the thinking sink, 21 and 22 come after it
  // and go to the text sink, and 2 ends the stream. The five tokens before 2 make up the
  // completion count.
  s.script = {11, 12, kThinkEnd, 21, 22, 2};
  Collected c;
  const TextSink thinking = c.thinking_sink();
  auto out = generate_local_chat(s, request(true), c.text_sink(), &thinking);
  ASSERT_TRUE(out.has_value()) << out.error().code;
  EXPECT_EQ(out->finish, LocalChatFinish::stop);
  EXPECT_EQ(out->prompt_tokens, 10u);
  EXPECT_EQ(out->completion_tokens, 5u);  // the think-end token counts, the end token does not
  EXPECT_EQ(c.thinking, (std::vector<std::string>{"w11 ", "w12 "}));
  EXPECT_EQ(c.text, (std::vector<std::string>{"w21 ", "w22 "}));
  // The session's memory is cleared once per generation, so nothing from an earlier conversation
  // stays in front of the new prompt.
  EXPECT_EQ(s.clears, 1);
  // Thinking off: everything is answer text, "</think>" included when the model writes it.
  ScriptedSession off = session_with_words();
  // The same token that switches channels above must here have no special meaning.
  off.script = {11, kThinkEnd, 12, 2};
  Collected d;
  ASSERT_TRUE(generate_local_chat(off, request(false), d.text_sink(), nullptr).has_value());
  EXPECT_EQ(d.text, (std::vector<std::string>{"w11 ", "</think>", "w12 "}));
  // Thinking text without a sink is dropped.
  ScriptedSession no_sink = session_with_words();
  // 11 is thinking text with nowhere to go. It must neither leak into the answer nor stop the
  // stream, so only 21 arrives.
  no_sink.script = {11, kThinkEnd, 21, 2};
  Collected e;
  ASSERT_TRUE(generate_local_chat(no_sink, request(true), e.text_sink(), nullptr).has_value());
  EXPECT_EQ(e.text, (std::vector<std::string>{"w21 "}));
}

TEST(LocalGeneration, CharacterSplitOverTokensIsSentOnceWhole) {
  ScriptedSession s = session_with_words();
  s.pieces[30] = "\xE4\xBD";  // the first two bytes of U+4F60
  s.pieces[31] = "\xA0";
  // Token 30 alone is an incomplete character, so it must cause no sink call. Token 31 completes
  // it, and the expected vector has one entry for the two tokens.
  s.script = {30, 31, 11, 2};
  Collected c;
  ASSERT_TRUE(generate_local_chat(s, request(false), c.text_sink(), nullptr).has_value());
  EXPECT_EQ(c.text, (std::vector<std::string>{"\xE4\xBD\xA0", "w11 "}));
}

TEST(LocalGeneration, RepeatedThinkingPhraseGetsTheThinkEndInserted) {
  ScriptedSession s = session_with_words();
  std::vector<std::int32_t> phrase;
  for (std::int32_t t = 40; t < 52; ++t) phrase.push_back(t);
  // The script is the 12 tokens 40 to 51 written twice, with no think-end token of its own. The 21
  // that follows can reach the answer channel only if the loop detector closes the thinking first.
  s.script = phrase;
  s.script.insert(s.script.end(), phrase.begin(), phrase.end());
  s.script.push_back(21);
  s.script.push_back(2);
  Collected c;
  const TextSink thinking = c.thinking_sink();
  auto out = generate_local_chat(s, request(true, 1000), c.text_sink(), &thinking);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->completion_tokens, 26u);  // 24 thinking tokens, the inserted end, one answer
  EXPECT_EQ(c.thinking.size(), 24u);
  EXPECT_EQ(c.text, (std::vector<std::string>{"w21 "}));
  // The last token and the think-end token were fed together.
  bool fed_pair = false;
  // When the repeat is found, 51 has been sampled but not yet decoded, so it shares a batch with
  // the inserted token. The comparison binds tighter than |=, so one matching batch is enough.
  for (const auto& d : s.decodes) fed_pair |= d == std::vector<std::int32_t>{51, kThinkEnd};
  EXPECT_TRUE(fed_pair);
}

TEST(LocalGeneration, BudgetWithoutThinkEndTokenTurnsLaterTextIntoAnswer) {
  ScriptedSession s = session_with_words();
  s.tokenizer.erase("</think>");  // "</think>" is several tokens: the model has none
  // Forty word tokens, 10 to 49, exactly fill the limit of 40. Generation therefore stops for
  // length before it can reach the end token that follows them.
  for (std::int32_t i = 0; i < 40; ++i) s.script.push_back(10 + (i % 50));
  s.script.push_back(2);
  Collected c;
  const TextSink thinking = c.thinking_sink();
  // L = 40, so the thinking budget is 32.
  auto out = generate_local_chat(s, request(true, 40), c.text_sink(), &thinking);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->finish, LocalChatFinish::length);
  EXPECT_EQ(out->completion_tokens, 40u);
  // The first 32 tokens use up the budget, and the remaining 40 - 32 = 8 go out as answer text,
  // although no think-end token could be inserted.
  EXPECT_EQ(c.thinking.size(), 32u);
  EXPECT_EQ(c.text.size(), 8u);
}

TEST(LocalGeneration, LimitsOfTheContextWindow) {
  // C = 8192, M = 2048: the allowance is 7168.
  auto a = generation_limits(16384, 0, 2048, 6144);
  ASSERT_TRUE(a.has_value());
  // The request names no context limit (0), and the window is then 8192 although 16384 is loaded.
  // The prompt of 6144 leaves 8192 - 6144 = 2048, just enough for the full M.
  EXPECT_EQ(a->window, 8192u);
  EXPECT_EQ(a->token_limit, 2048u);
  // The allowances quoted in this test fit C + 1024 - M: 8192 + 1024 - 2048 = 7168. At that prompt
  // length only 8192 - 7168 = 1024 tokens remain, so the answer is shortened rather than refused.
  // One prompt token more is refused, and so is an empty prompt.
  EXPECT_EQ(generation_limits(16384, 0, 2048, 7168)->token_limit, 1024u);
  EXPECT_FALSE(generation_limits(16384, 0, 2048, 7169).has_value());
  EXPECT_FALSE(generation_limits(16384, 0, 2048, 0).has_value());
  // The prompt fills the window: N = 0, still one token.
  EXPECT_EQ(generation_limits(8192, 8192, 100, 8192)->token_limit, 1u);
  // Thinking budgets: L 100 gives 50, L 40 gives 32, L 4000 gives 768.
  EXPECT_EQ(generation_limits(16384, 16384, 100, 10)->thinking_budget, 50u);
  // The three budgets fit half of L held between 32 and 768: half of 40 is 20, raised to 32, and
  // half of 4000 is 2000, cut to 768.
  EXPECT_EQ(generation_limits(16384, 16384, 40, 10)->thinking_budget, 32u);
  EXPECT_EQ(generation_limits(16384, 16384, 4000, 10)->thinking_budget, 768u);

  ScriptedSession full = session_with_words();
  full.context = 8192;
  full.prompt_length = 8192;
  // The script holds three words and no end token, so the single piece that arrives shows that the
  // limit of one token stopped the stream.
  full.script = {11, 12, 13};
  Collected c;
  LocalChatRequest r = request(false, 100);
  r.context_limit = 8192;
  auto out = generate_local_chat(full, r, c.text_sink(), nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->finish, LocalChatFinish::length);
  EXPECT_EQ(c.text, (std::vector<std::string>{"w11 "}));

  ScriptedSession long_prompt = session_with_words();
  // One token above the allowance of 7168 for M = 2048.
  long_prompt.prompt_length = 7169;
  LocalChatRequest big = request(false, 2048);
  auto refused = generate_local_chat(long_prompt, big, c.text_sink(), nullptr);
  ASSERT_FALSE(refused.has_value());
  // The second member is the engine fault flag. It is false because the prompt is at fault, and
  // the slot test below relies on this to keep the engine loaded.
  EXPECT_EQ(refused.error(), (LocalEngineError{"CHAT_CONTEXT_TOO_SMALL", false}));
  // The grace never admits more prompt than the loaded context holds: C = 8192 and M = 100 allow
  // 9116 tokens, but an engine of 8192 cannot take 8500.
  ScriptedSession beyond = session_with_words();
  beyond.context = 8192;
  beyond.prompt_length = 8500;
  LocalChatRequest small_answer = request(false, 100);
  small_answer.context_limit = 8192;
  auto over = generate_local_chat(beyond, small_answer, c.text_sink(), nullptr);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, "CHAT_CONTEXT_TOO_SMALL");
  // The refusal comes before the prefill, so the session has not been touched.
  EXPECT_TRUE(beyond.decodes.empty());
}

TEST(LocalGeneration, PrefillRunsInChunksWithLogitsOnlyAtTheEnd) {
  ScriptedSession s = session_with_words();
  s.prompt_length = 1300;
  // The first sampled token is already the end token, so every recorded decode belongs to the
  // prompt: 512 + 512 + 276 = 1300.
  s.script = {2};
  Collected c;
  LocalChatRequest r = request(false, 100);
  r.context_limit = 4096;
  auto out = generate_local_chat(s, r, c.text_sink(), nullptr);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(s.decodes.size(), 3u);
  EXPECT_EQ(s.decodes[0].size(), 512u);
  EXPECT_EQ(s.decodes[1].size(), 512u);
  EXPECT_EQ(s.decodes[2].size(), 276u);
  // Only the last prompt position is needed to sample the first token, so logits are asked for in
  // the final chunk alone.
  EXPECT_EQ(s.decode_logits, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(out->completion_tokens, 0u);
}

TEST(LocalGeneration, CancellationBeforeAndDuringTheStream) {
  ScriptedSession s = session_with_words();
  s.script = {11, 12, 13, 14, 15, 16, 2};
  Collected c;
  LocalChatRequest r = request(false);
  // The flag is up before the call. The prompt is still tokenised and counted, but no decode may
  // follow.
  r.cancel->store(true);
  auto before = generate_local_chat(s, r, c.text_sink(), nullptr);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->finish, LocalChatFinish::cancelled);
  EXPECT_EQ(before->completion_tokens, 0u);
  EXPECT_EQ(before->prompt_tokens, 10u);  // the prompt was tokenised
  EXPECT_TRUE(s.decodes.empty());

  ScriptedSession mid = session_with_words();
  mid.script = {11, 12, 13, 14, 15, 16, 2};
  LocalChatRequest live = request(false);
  std::vector<std::string> seen;
  // The sink raises the flag from inside the third delivery. That piece has already been sent and
  // is counted, and the flag must be seen before a fourth goes out.
  const TextSink stop_after_three = [&](std::string_view piece) {
    seen.emplace_back(piece);
    if (seen.size() == 3) live.cancel->store(true);
  };
  auto during = generate_local_chat(mid, live, stop_after_three, nullptr);
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->finish, LocalChatFinish::cancelled);
  EXPECT_EQ(during->completion_tokens, 3u);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(LocalGeneration, FailuresOfDecodingAndRendering) {
  ScriptedSession s = session_with_words();
  s.script = {11, 12, 2};
  // Decodes are counted from 0: the prompt is 0, token 11 is 1 and token 12 is 2. A token's text
  // is sent before the token is decoded, which is why "w12 " still arrives.
  s.fail_decode_at = 2;  // the prompt, the first token, then the second token's decode fails
  Collected c;
  auto failed = generate_local_chat(s, request(false), c.text_sink(), nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (LocalEngineError{"CHAT_LOCAL_ENGINE_FAILED", true}));
  EXPECT_EQ(c.text, (std::vector<std::string>{"w11 ", "w12 "}));  // sent text stays sent

  // A piece that asks for more than 1 MiB cannot be rendered.
  struct Huge : ScriptedSession {
    // A negative result gives the size of buffer the piece needs. 2000000 bytes is above the limit
    // of 1048576, so rendering must give up instead of allocating.
    std::int32_t token_to_piece(std::int32_t, char*, std::int32_t) override { return -2000000; }
  } huge;
  huge.script = {11, 2};
  const std::int32_t tokens[] = {11};
  EXPECT_FALSE(tokens_to_text(huge, tokens).has_value());
  auto render = generate_local_chat(huge, request(false), c.text_sink(), nullptr);
  ASSERT_FALSE(render.has_value());
  EXPECT_TRUE(render.error().engine_fault);
}

TEST(LocalGeneration, PiecesLongerThanTheFirstBuffer) {
  ScriptedSession s = session_with_words();
  s.pieces[20] = std::string(100, 'x');
  // Token 20 needs 100 bytes, which forces a second call with a larger buffer. The short piece and
  // the empty one after it check that the result is still joined in order and to the right length.
  const std::int32_t tokens[] = {20, 11, 1};  // token 1 renders as nothing (a control token)
  auto text = tokens_to_text(s, tokens);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::string(100, 'x') + "w11 ");
  EXPECT_EQ(find_think_end_token(s), kThinkEnd);
  s.tokenizer.erase("</think>");
  EXPECT_FALSE(find_think_end_token(s).has_value());
}

// The slot around generation: a decode failure forgets the engine and remembers its GPU; a
// prompt that does not fit keeps the engine.
class SlotGeneration : public ::testing::Test {
 protected:
  // The load callback reads script_, prompt_length_ and fail_at_ at the moment of loading. A test
  // that changes them must unload the engine first, or the session already in the slot keeps its
  // old values.
  void SetUp() override {
    spec_ = test::install_chat_pack(dir_.path() / "pack", "weights", pack_env_);
    ASSERT_NE(spec_, nullptr);
    LocalEngineBackend backend;
    // An empty optional means that binding the library succeeded.
    backend.bind = [] { return std::optional<LlamaLoadError>(); };
    backend.list_gpus = [] {
      LlamaGpu gpu;
      gpu.key = "CUDA0|Card";
      gpu.name = "Card";
      // Only a non-null value is needed, as the scripted load ignores the GPU it is given.
      gpu.handle = reinterpret_cast<DeviceHandle>(1);
      return std::vector<LlamaGpu>{gpu};
    };
    backend.load = [this](const std::filesystem::path&, const LlamaGpu*, const ModelLoadParams&)
        -> std::expected<std::unique_ptr<ModelSession>, LocalEngineError> {
      // Counts loads for GPU and CPU alike, which is how reuse of the engine is told apart from a
      // reload.
      ++loads_;
      auto s = std::make_unique<ScriptedSession>(session_with_words());
      s->script = script_;
      s->prompt_length = prompt_length_;
      s->fail_decode_at = fail_at_;
      return std::unique_ptr<ModelSession>(std::move(s));
    };
    // Eight logical processors resolve to 8 / 2 - 1 = 3 threads on each call, so the thread count
    // does not force a reload.
    backend.logical_processors = [] { return std::uint64_t{8}; };
    // No other process counts as alive, so no foreign loading marker can hold back this one.
    backend.process_exists = [](std::uint32_t) { return false; };
    slot_ = LocalEngineSlot::create(backend);
    settings_.device = "CUDA0|Card";
    settings_.llama_selected = true;
  }
  testing::TempDir dir_;
  testing::ScopedEnvs pack_env_;
  catalog::ChatModelSpecHandle spec_;
  std::shared_ptr<LocalEngineSlot> slot_;
  LocalEngineSettings settings_;
  int loads_ = 0;
  std::vector<std::int32_t> script_{11, 2};
  std::uint64_t prompt_length_ = 10;
  // Unset means that no decode fails.
  std::optional<std::size_t> fail_at_;
};

TEST_F(SlotGeneration, FailureAfterTheEngineIsObtainedRemembersTheGpu) {
  Collected c;
  ASSERT_TRUE(run_local_chat(*slot_, *spec_, settings_, request(false), c.text_sink(), nullptr));
  ASSERT_TRUE(run_local_chat(*slot_, *spec_, settings_, request(false), c.text_sink(), nullptr));
  EXPECT_EQ(loads_, 1);  // reused
  EXPECT_TRUE(slot_->last_used().has_value());

  prompt_length_ = 100000;
  // The new prompt length takes effect only in a newly loaded session.
  unload_local_chat_engine(*slot_);
  auto too_long = run_local_chat(*slot_, *spec_, settings_, request(false), c.text_sink(), nullptr);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().code, "CHAT_CONTEXT_TOO_SMALL");
  EXPECT_TRUE(slot_->engine().has_value());  // the engine did nothing wrong
  EXPECT_FALSE(slot_->failed_gpu_device().has_value());

  prompt_length_ = 10;
  // Index 0 would hit the warm check's decode and count as a failed load. Index 1 lets the load
  // succeed and fails the first decode of the generation, which is a runtime failure.
  fail_at_ = 1;
  unload_local_chat_engine(*slot_);
  auto failed = run_local_chat(*slot_, *spec_, settings_, request(false), c.text_sink(), nullptr);
  ASSERT_FALSE(failed.has_value());
  // An engine fault empties the slot and records the key of the GPU it ran on; the refused prompt
  // above did neither.
  EXPECT_FALSE(slot_->engine().has_value());
  EXPECT_EQ(slot_->failed_gpu_device(), "CUDA0|Card");
  // The next load goes straight to the CPU for that device.
  fail_at_.reset();
  // The configured device is unchanged, but its key now equals the remembered one, so the load
  // skips the GPU and gives GpuRuntimeFailed as the reason.
  ASSERT_TRUE(run_local_chat(*slot_, *spec_, settings_, request(false), c.text_sink(), nullptr));
  EXPECT_TRUE(slot_->engine()->on_cpu);
  EXPECT_EQ(slot_->engine()->reason, CpuReason::GpuRuntimeFailed);
}

}  // namespace
}  // namespace lorvex::llama
