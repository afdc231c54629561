// The turn context budget: local windows on the CPU and a GPU, small and large settings, a model
// that is not ready for a preview and for a compaction, a provider that rejected tools, the
// interface language, and failures passed on.
#include "infra/chat/context_meter/turn_budget.h"

#include <gtest/gtest.h>

#include "core/rag/budget.h"

namespace lorvex::chat {
namespace {

// Runs `prepare_turn_budget` against fake services whose answers come from the fixture's fields,
// so no vault, engine or network is involved. The fakes capture the fixture and read those fields
// at call time, which lets a test change a field between two budgets and compare the results. The
// prompt fake also records each request, so tests can check what the prompt side was told as well
// as what came back.
class TurnBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_shared<catalog::ChatModelSpec>();
    model_->model_id = "qwen3.5-0.8b-gguf";
    services_.load_session =
        [this](std::string_view id) -> std::expected<SessionScope, std::string> {
      if (id == "missing") return std::unexpected("CHAT_SESSION_NOT_FOUND");
      return scope_;
    };
    services_.load_chat_provider =
        [this]() -> std::expected<std::optional<ChatProviderRef>, std::string> {
      return provider_;
    };
    services_.rejects_tools = [this](const std::string& key) { return rejected_ == key; };
    services_.current_chat_model =
        [this]() -> std::expected<catalog::ChatModelSpecHandle, std::string> {
      if (!model_known_) return std::unexpected("CHAT_MODEL_UNKNOWN");
      return model_;
    };
    services_.local_model_ready = [this](const catalog::ChatModelSpec&) { return ready_; };
    services_.local_gpu_state = [this](const catalog::ChatModelSpec&) {
      return llama::GpuStateReport{std::nullopt, gpu_ ? "gpu" : "cpu", std::nullopt, false};
    };
    services_.supports_tool_calling = [this](std::string_view) { return tool_model_; };
    services_.ui_language_is_english = [this] { return english_; };
    services_.prompt_parts =
        [this](const TurnPromptRequest& r) -> std::expected<TurnPromptParts, std::string> {
      // Recorded before the failure check, so even a request that ends in an error is kept. The
      // language is copied because the request only lends a view of it.
      requests_.push_back({std::string(r.language), r.local_engine, r.offer_tools});
      if (prompts_broken_) return std::unexpected("PROMPT_CONFIG_ERROR");
      TurnPromptParts parts;
      // The text differs with the tool offer, so a test can tell from the prompt alone which
      // branch was taken.
      parts.system_prompt = r.offer_tools ? "system prompt with the tool note" : "system prompt";
      if (r.offer_tools) parts.tool_definitions = R"([{"type":"function"}])";
      return parts;
    };
  }

  // The history setting is fixed at 6 so that a test can see it passed through unchanged. By
  // default the call acts as a preview, which tolerates a missing local model.
  std::expected<TurnBudget, std::string> budget(std::uint64_t context, std::uint64_t output,
                                                bool require = false, std::string_view id = "s1") {
    ChatBudgetSettings settings;
    settings.context_tokens = context;
    settings.max_output_tokens = output;
    settings.history_turns = 6;
    return prepare_turn_budget(settings, services_, id, require);
  }

  struct Seen {
    std::string language;
    bool local;
    bool tools;
  };
  TurnBudgetServices services_;
  SessionScope scope_;
  std::optional<ChatProviderRef> provider_;
  std::string rejected_;
  std::shared_ptr<catalog::ChatModelSpec> model_;
  // These defaults describe a known, ready model on the CPU without tool calling and a Chinese
  // interface; with no provider set, the local engine answers.
  bool model_known_ = true;
  bool ready_ = true;
  bool gpu_ = false;
  bool tool_model_ = false;
  bool english_ = false;
  bool prompts_broken_ = false;
  std::vector<Seen> requests_;
};

TEST_F(TurnBudgetTest, LocalWindowsOnTheCpuAndAGpu) {
  auto cpu = budget(100000, 4096);
  ASSERT_TRUE(cpu.has_value());
  EXPECT_FALSE(cpu->provider.has_value());
  // The configured 100000 is cut to the CPU cap, while the 4096 for the answer fits into the 15872
  // tokens left after 512.
  EXPECT_EQ(cpu->context_window, 16384u);
  EXPECT_EQ(cpu->answer_reserve, 4096u);
  EXPECT_EQ(cpu->history_turns, 6u);
  EXPECT_FALSE(cpu->native_tools);
  gpu_ = true;
  auto gpu = budget(100000, 40000);
  EXPECT_EQ(gpu->context_window, 32768u);
  // 32768 minus 512 leaves 32256, which is below the configured 40000 and so becomes the reserve.
  EXPECT_EQ(gpu->answer_reserve, 32256u);
  // 300 is raised to the minimum window of 512; nothing is left after the 512 set aside, so the
  // reserve falls back to 128.
  EXPECT_EQ(budget(300, 1000)->context_window, 512u);
  EXPECT_EQ(budget(300, 1000)->answer_reserve, 128u);
  // Here the window has ample room, and it is the configured 50 that is raised to 128.
  EXPECT_EQ(budget(8192, 50)->answer_reserve, 128u);
  EXPECT_EQ(local_turn_window(1000, 600, 16384), (LocalWindow{1000, 488}));
}

TEST_F(TurnBudgetTest, ModelNotReadyForAPreviewAndForACompaction) {
  ready_ = false;
  gpu_ = true;  // never asked when the model is not ready
  auto preview = budget(100000, 4096, false);
  ASSERT_TRUE(preview.has_value());
  // The fixture has a GPU, yet the smaller CPU cap shows that readiness decides first.
  EXPECT_EQ(preview->context_window, 16384u);
  auto compaction = budget(100000, 4096, true);
  ASSERT_FALSE(compaction.has_value());
  EXPECT_EQ(compaction.error(), "CHAT_LOCAL_MODEL_NOT_READY");
  // The model is still not ready either, so the error below also shows that an unknown model is
  // reported before readiness is looked at.
  model_known_ = false;
  EXPECT_EQ(budget(100000, 4096, true).error(), "CHAT_MODEL_UNKNOWN");
  auto unknown_preview = budget(100000, 4096, false);
  ASSERT_TRUE(unknown_preview.has_value());
  EXPECT_EQ(unknown_preview->context_window, 16384u);
  // Without a model there is no id to ask about tool calling, so the offer stays off.
  EXPECT_FALSE(unknown_preview->tools_offered);
}

TEST_F(TurnBudgetTest, ToolsOfTheLocalModelAndOfRemoteProviders) {
  tool_model_ = true;
  auto local = budget(8192, 1024);
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->tools_offered);
  // Local tools travel as prompt text, so they are offered without being native.
  EXPECT_FALSE(local->native_tools);
  EXPECT_EQ(local->tool_definition_tokens, rag::estimate_tokens(R"([{"type":"function"}])"));
  EXPECT_EQ(local->system_prompt, "system prompt with the tool note");
  EXPECT_EQ(local->system_prompt_tokens, rag::estimate_tokens("system prompt with the tool note"));

  provider_ =
      ChatProviderRef{"deepseek", "deepseek-chat", "https://api.deepseek.com/chat/completions"};
  auto remote = budget(100000, 50);
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->context_window, 100000u);  // remote settings stay as configured
  EXPECT_EQ(remote->answer_reserve, 50u);
  EXPECT_TRUE(remote->native_tools);
  EXPECT_TRUE(remote->tools_offered);
  // Must equal `provider_key` of the provider above, joined by bars, or the fake would not
  // recognise it as rejected.
  rejected_ = "deepseek|deepseek-chat|https://api.deepseek.com/chat/completions";
  auto rejected = budget(100000, 50);
  EXPECT_FALSE(rejected->native_tools);
  EXPECT_FALSE(rejected->tools_offered);
  // No definitions were requested, so none are counted, and the prompt below comes without the
  // tool note.
  EXPECT_EQ(rejected->tool_definition_tokens, 0u);
  EXPECT_EQ(rejected->system_prompt, "system prompt");
  EXPECT_FALSE(requests_.back().tools);
}

TEST_F(TurnBudgetTest, LanguageAndFailuresPassedOn) {
  ASSERT_TRUE(budget(8192, 1024).has_value());
  EXPECT_EQ(requests_.back().language, "zh-CN");
  english_ = true;
  EXPECT_EQ(budget(8192, 1024)->language, "en-US");
  // Checks the request as well as the budget, since the prompt side must write in the same
  // language as the budget reports.
  EXPECT_EQ(requests_.back().language, "en-US");
  EXPECT_EQ(budget(8192, 1024, false, "missing").error(), "CHAT_SESSION_NOT_FOUND");
  prompts_broken_ = true;
  // The session and provider steps succeed here, so the code can only come from the prompt service
  // and is passed on unchanged.
  EXPECT_EQ(budget(8192, 1024).error(), "PROMPT_CONFIG_ERROR");
}

}  // namespace
}  // namespace lorvex::chat
