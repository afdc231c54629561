// The model round on the real local engine path: the llama.cpp engine slot and its generation
// (ChatML prompt, sampler, piece streaming) behind the round, first over a scripted model session
// that writes a text tool call, then over the tiny random-weight GGUF model on the real library.
#include "infra/chat/model/llama_local_generator.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/chat/model/model_round.h"
#include "infra/llama/local_chat.h"
#include "infra/testing/catalog_fixture.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/llama_fixture.h"

namespace lorvex::chat {
namespace {

using nlohmann::json;

const json kCalculatorTools = json::parse(R"([{"type":"function","function":{"name":"calculator",
    "description":"Evaluates an arithmetic expression","parameters":{"type":"object",
    "properties":{"expression":{"type":"string"},"digits":{"type":"integer"}},
    "required":["expression"]}}}])");

providers::StoredProvider local_provider() {
  providers::StoredProvider p;
  p.id = "local";
  p.name = "Local";
  p.provider_type = "local";
  return p;
}

std::vector<ChatMessage> question() {
  return {ChatMessage{ChatRole::system, "You answer briefly.", {}, {}, {}},
          ChatMessage{ChatRole::user, "What is 6 times 7?", {}, {}, {}}};
}

// A round of the local engine without thinking; the request views `messages`.
ModelRoundRequest local_request(std::span<const ChatMessage> messages, const json* tools,
                                std::uint64_t window, std::uint64_t max_output, float temperature) {
  return {.messages = messages,
          .tools = tools,
          .provider = local_provider(),
          .context_tokens = window,
          .max_output_tokens = max_output,
          .temperature = temperature,
          .attempt_key = "a",
          .session_key = "s"};
}

// A scripted session: its pieces spell a short sentence and a tagged call, then it ends.
llama::test::ScriptedSession tool_call_session() {
  llama::test::ScriptedSession s;
  const std::vector<std::string> pieces = {"Let me",
                                           " compute",
                                           ".\n\n<tool",
                                           "_call>\n<func",
                                           "tion=calculator>\n",
                                           "<parameter",
                                           "=expression>\n6*7\n</parameter>\n",
                                           "<parameter=digits>\n 2 \n",
                                           "</parameter>\n</function>\n</tool_call>"};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    s.pieces[static_cast<std::int32_t>(10 + i)] = pieces[i];
    s.script.push_back(static_cast<std::int32_t>(10 + i));
  }
  return s;
}

class ScriptedLlama : public ::testing::Test {
 protected:
  void SetUp() override {
    spec_ = llama::test::install_chat_pack(dir_.path() / "pack", "weights", pack_env_);
    ASSERT_NE(spec_, nullptr);
    // The default local model is declared a tool-calling model for this test.
    tool_models_.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
        {"LORVEX_CHAT_TOOL_CALLING_MODELS", " other-model , " + spec_->model_id}});
    llama::LocalEngineBackend backend;
    backend.bind = [] { return std::optional<llama::LlamaLoadError>(); };
    backend.list_gpus = [] { return std::vector<llama::LlamaGpu>{}; };
    backend.load = [](const std::filesystem::path&, const llama::LlamaGpu*,
                      const llama::ModelLoadParams&)
        -> std::expected<std::unique_ptr<llama::ModelSession>, llama::LocalEngineError> {
      return std::unique_ptr<llama::ModelSession>(
          std::make_unique<llama::test::ScriptedSession>(tool_call_session()));
    };
    backend.logical_processors = [] { return std::uint64_t{4}; };
    backend.process_exists = [](std::uint32_t) { return false; };
    llama::LocalEngineSettings settings;
    settings.llama_selected = true;
    slot_ = llama::LocalEngineSlot::create(backend);
    services_.local_engine = std::make_shared<LlamaLocalGenerator>(slot_, settings);
  }

  lorvex::testing::TempDir dir_;
  lorvex::testing::ScopedEnvs pack_env_;
  catalog::ChatModelSpecHandle spec_;
  std::optional<catalog::ScopedEnv> tool_models_;
  std::shared_ptr<llama::LocalEngineSlot> slot_;
  ModelCallServices services_;
  ChatStreamRecord record_;
  test::RecordingSink sink_;
};

TEST_F(ScriptedLlama, TextToolCallOfTheLocalEngine) {
  ASSERT_TRUE(services_.local_engine->supports_tool_calling(spec_->model_id))
      << spec_->model_id << " should write tool calls";
  auto outcome = run_model_round(
      services_, local_request(question(), &kCalculatorTools, 4096, 256, 0.2f), record_, sink_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
  ASSERT_EQ(outcome->kind, RoundOutcome::Kind::ToolCalls);
  ASSERT_EQ(outcome->tool_calls.size(), 1u);
  EXPECT_EQ(outcome->tool_calls[0].id, "");
  EXPECT_EQ(outcome->tool_calls[0].name, "calculator");
  EXPECT_EQ(outcome->tool_calls[0].arguments, R"({"digits":2,"expression":"6*7"})");
  // Nothing of the call reached the user; the sentence before it did.
  EXPECT_EQ(record_.answer, "Let me compute.");
  for (const auto& token : sink_.tokens) EXPECT_EQ(token.find('<'), std::string::npos) << token;
  ASSERT_TRUE(record_.usage);
  EXPECT_EQ(record_.usage->completion_tokens, 9u);

  // Without tools offered the captured call text is dropped, never shown. (Unloading gives the
  // next load a session that plays its script from the start.)
  llama::unload_local_chat_engine(*slot_);
  ChatStreamRecord plain;
  auto without =
      run_model_round(services_, local_request(question(), nullptr, 4096, 256, 0.2f), plain, sink_);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->kind, RoundOutcome::Kind::Finished);
  EXPECT_EQ(plain.answer, "Let me compute.");
}

class TinyGgufRound : public llama::test::TinyModels {};

TEST_F(TinyGgufRound, ToolPromptReachesTheRealModel) {
  lorvex::testing::TempDir home;
  lorvex::testing::ScopedEnvs pack_env;
  auto spec = llama::test::install_chat_pack(
      home.path() / "pack", lorvex::testing::read_file(TinyModels::model()), pack_env);
  ASSERT_NE(spec, nullptr);
  llama::LocalEngineSettings settings;
  settings.llama_selected = true;
  settings.threads = 2;
  settings.context_size = 2048;
  ModelCallServices services;
  services.local_engine =
      std::make_shared<LlamaLocalGenerator>(llama::LocalEngineSlot::create(), settings);

  auto round = [&](const json* tools, ChatStreamRecord& record) {
    SilentChatSink sink;
    return run_model_round(services, local_request(question(), tools, 2048, 16, 0.0f), record,
                           sink);
  };
  ChatStreamRecord with_tools;
  auto first = round(&kCalculatorTools, with_tools);
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_NE(first->kind, RoundOutcome::Kind::Cancelled);
  ChatStreamRecord without_tools;
  auto second = round(nullptr, without_tools);
  ASSERT_TRUE(second.has_value()) << second.error().code;
  EXPECT_EQ(second->kind, RoundOutcome::Kind::Finished);
  ASSERT_TRUE(with_tools.usage && without_tools.usage);
  // The tool instructions (several hundred tokens) were part of the first prompt only.
  EXPECT_GT(with_tools.usage->prompt_tokens, without_tools.usage->prompt_tokens + 200);
  EXPECT_LE(with_tools.usage->completion_tokens, 16u);
  // A random-weight model writes random text: whatever it wrote, no call text was shown.
  EXPECT_EQ(with_tools.answer.find("<tool_call>"), std::string::npos);
}

}  // namespace
}  // namespace lorvex::chat
