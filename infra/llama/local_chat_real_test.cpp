// Local generation on the real libraries with the tiny GGUF model: the catalogue's local model
// pointed at a pack holding it (through the model folder and manifest digest overrides), greedy
// token ids repeated across runs and thread counts, thinking tags, and cancellation mid-stream.
#include <gtest/gtest.h>

#include "infra/llama/llama_library.h"
#include "infra/llama/local_chat.h"
#include "infra/testing/llama_fixture.h"
#include "testing/cores.h"
#include "testing/scoped_env.h"

namespace lorvex::llama {
namespace {

// Passes every call on to the real model and records the generated tokens it is fed.
class Recording : public ModelSession {
 public:
  explicit Recording(ModelSession& inner) : inner_(inner) {}
  std::vector<std::int32_t> fed;

  std::expected<std::vector<std::int32_t>, LocalEngineError> tokenize(std::string_view t) override {
    return inner_.tokenize(t);
  }
  std::expected<void, LocalEngineError> decode(std::span<const std::int32_t> tokens,
                                               std::vector<float>* logits) override {
    if (prompt_done_) fed.insert(fed.end(), tokens.begin(), tokens.end());
    if (logits != nullptr) prompt_done_ = true;
    return inner_.decode(tokens, logits);
  }
  void clear_memory() override {
    prompt_done_ = false;
    fed.clear();
    inner_.clear_memory();
  }
  std::int32_t token_to_piece(std::int32_t t, char* b, std::int32_t n) override {
    return inner_.token_to_piece(t, b, n);
  }
  const std::vector<std::int32_t>& eog_tokens() const override { return inner_.eog_tokens(); }
  std::uint64_t context_size() const override { return inner_.context_size(); }
  std::uint64_t vocab_size() const override { return inner_.vocab_size(); }

 private:
  ModelSession& inner_;
  bool prompt_done_ = false;
};

LocalChatRequest greedy_request(std::uint64_t max_output, bool thinking = false) {
  LocalChatRequest r;
  chat::ChatMessage system;
  system.role = chat::ChatRole::system;
  system.content = "You answer from the knowledge base.";
  chat::ChatMessage user;
  user.content = "search the index and cite the sources";
  r.messages = {system, user};
  r.cancel = std::make_shared<std::atomic<bool>>(false);
  r.max_output = max_output;
  r.temperature = 0.0f;
  r.thinking = thinking;
  return r;
}

class RealGeneration : public test::TinyModels {
 protected:
  std::vector<std::int32_t> generate_ids(std::uint64_t threads, std::string* text = nullptr) {
    auto lib = llama_library();
    EXPECT_TRUE(lib.has_value());
    auto model = load_llama_model(*lib, TinyModels::model(), nullptr,
                                  ModelLoadParams{1024, threads, 512, true});
    EXPECT_TRUE(model.has_value());
    if (!model) return {};
    Recording recording(**model);
    std::string collected;
    auto out = generate_local_chat(
        recording, greedy_request(40), [&](std::string_view s) { collected += s; }, nullptr);
    EXPECT_TRUE(out.has_value());
    if (text != nullptr) *text = collected;
    // The last generated token is never fed (the limit ends the loop first): add it from the
    // count, which the recording cannot see.
    EXPECT_GE(out->completion_tokens, recording.fed.size());
    return recording.fed;
  }
};

TEST_F(RealGeneration, GreedyTokenIdsRepeatAcrossRunsAndThreadCounts) {
  std::string text;
  const auto reference = generate_ids(1, &text);
  ASSERT_GE(reference.size(), 8u);
  EXPECT_EQ(generate_ids(1), reference);
  EXPECT_EQ(generate_ids(testing::runnable_threads(2)), reference);
  EXPECT_EQ(generate_ids(testing::runnable_threads(4)), reference);
  EXPECT_FALSE(text.empty());
}

TEST_F(RealGeneration, ThroughTheSlotWithTheCatalogueOverridesAndCancellation) {
  testing::TempDir home;
  testing::ScopedEnvs pack_env;
  auto spec = test::install_chat_pack(home.path() / "pack",
                                      lorvex::testing::read_file(TinyModels::model()), pack_env);
  ASSERT_NE(spec, nullptr);
  auto slot = LocalEngineSlot::create();
  LocalEngineSettings settings;
  settings.llama_selected = true;
  settings.threads = 2;
  settings.context_size = 2048;

  std::vector<std::string> pieces;
  auto done = run_local_chat(
      *slot, *spec, settings, greedy_request(32),
      [&](std::string_view s) { pieces.emplace_back(s); }, nullptr);
  ASSERT_TRUE(done.has_value()) << done.error().code;
  EXPECT_GT(done->prompt_tokens, 10u);
  EXPECT_GT(done->completion_tokens, 0u);
  EXPECT_FALSE(pieces.empty());
  ASSERT_TRUE(slot->engine().has_value());
  EXPECT_TRUE(slot->engine()->on_cpu);
  EXPECT_EQ(slot->engine()->model->context_size(), 2048u);

  // A cancel flag set from the text callback after three pieces ends the stream there; the engine
  // stays loaded.
  LocalChatRequest cancel = greedy_request(200);
  int seen = 0;
  auto cancelled = run_local_chat(
      *slot, *spec, settings, cancel,
      [&](std::string_view) {
        if (++seen == 3) cancel.cancel->store(true);
      },
      nullptr);
  ASSERT_TRUE(cancelled.has_value());
  if (cancelled->finish == LocalChatFinish::cancelled) {
    EXPECT_EQ(seen, 3);
    EXPECT_LT(cancelled->completion_tokens, 200u);
  } else {
    // The model ended its answer before the third piece.
    EXPECT_EQ(cancelled->finish, LocalChatFinish::stop);
    EXPECT_LT(seen, 3);
  }
  EXPECT_TRUE(slot->engine().has_value());

  // Thinking on: the "</think>" token of the vocabulary ends the thinking at the latest when the
  // budget of 32 tokens is used up; nothing of the tags reaches the answer channel.
  std::string thinking_text;
  std::string answer;
  const TextSink thinking = [&](std::string_view s) { thinking_text += s; };
  auto thought = run_local_chat(
      *slot, *spec, settings, greedy_request(80, true), [&](std::string_view s) { answer += s; },
      &thinking);
  ASSERT_TRUE(thought.has_value());
  EXPECT_EQ(answer.find("</think>"), std::string::npos);
  EXPECT_EQ(thinking_text.find("</think>"), std::string::npos);
}

}  // namespace
}  // namespace lorvex::llama
