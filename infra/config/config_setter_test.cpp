#include "infra/config/config_setter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "infra/config/model_catalog_lookups.h"

namespace lorvex::config {
namespace {

// A catalogue with one embedding model, one rerank model and two chat models (one GGUF).
class FakeCatalog : public ModelCatalogLookups {
 public:
  bool broken = false;
  std::expected<void, std::string> find_embedding_model(std::string_view id) const override {
    if (broken) return std::unexpected(std::string("catalogue unreadable"));
    if (id == "bge-m3") return {};
    return std::unexpected(std::string("RAG_MODEL_UNKNOWN"));
  }
  std::expected<void, std::string> find_rerank_model(std::string_view id) const override {
    if (broken) return std::unexpected(std::string("catalogue unreadable"));
    if (id == "bge-reranker-v2") return {};
    return std::unexpected(std::string("RAG_MODEL_UNKNOWN"));
  }
  std::expected<std::vector<ChatModelRegistryEntry>, std::string> load_chat_model_registry()
      const override {
    if (broken) return std::unexpected(std::string("catalogue unreadable"));
    return std::vector<ChatModelRegistryEntry>{{"phi-onnx", "onnx"}, {"qwen-gguf", "gguf"}};
  }
};

class ConfigSetter : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog_ = std::make_shared<FakeCatalog>();
    install_model_catalog_lookups(catalog_);
  }
  void TearDown() override { install_model_catalog_lookups(nullptr); }
  std::shared_ptr<FakeCatalog> catalog_;
};

// The record every case starts from: optional settings set, so that clearing shows.
GlobalConfig baseline() {
  GlobalConfig c;
  c.vault.default_path = "/old";
  c.server = {"https://old", "hmac", "key", "user"};
  c.network.proxy = "http://old:1";
  c.provider.default_ = "old";
  c.repl.max_history = 10;
  c.process.jobs = 5;
  c.ui.onboarding_mode = "privacy";
  c.ui.platform_setup_consent = "accepted";
  c.rerank.model = "old-reranker";
  c.rerank.min_score = 0.5f;
  c.chat.disabled_tools = {"old"};
  c.chat.default_skill = "old";
  c.web_search.serper_proxy = "http://old:2";
  c.web_search.provider = "bocha";
  c.web_search.platform_consent = "declined";
  c.mcp_rag.endpoint = "https://old";
  c.embedding.local.model = "old-embedding";
  c.performance.chat_llama_model = "old-chat";
  return c;
}

struct Case {
  std::string_view key;
  std::string_view value;
  std::string_view reason;  // empty: accepted
  bool (*stored)(const GlobalConfig&);
};

#define STORED(expr) [](const GlobalConfig& c) -> bool { return (expr); }
#define NONE nullptr

TEST_F(ConfigSetter, EveryKeyRuleAndRange) {
  const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string hex64_upper =
      "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const std::string hex63 = hex64.substr(1);
  const std::string long_device(129, 'd');
  const std::string gpu_id_64(64, 'A');
  const std::string gpu_id_65(65, 'A');
  const Case cases[] = {
      // ui
      {"ui.language", "En_uS", "", STORED(c.ui.language == UiLanguage::EnUs)},
      {"ui.language", " zh-cn ", "", STORED(c.ui.language == UiLanguage::ZhCn)},
      {"ui.language", "auto", "", STORED(c.ui.language == UiLanguage::Auto)},
      {"ui.language", "fr", "common.language.invalid", NONE},
      {"ui.language", "", "common.language.invalid", NONE},
      {"ui.theme", "DARK", "", STORED(c.ui.theme == "dark")},
      {"ui.theme", "blue", "common.config.choice_value", NONE},
      {"ui.onboarding_mode", "Performance", "", STORED(c.ui.onboarding_mode == "performance")},
      {"ui.onboarding_mode", "", "", STORED(!c.ui.onboarding_mode)},
      {"ui.onboarding_mode", "fast", "common.config.choice_value", NONE},
      {"ui.platform_setup_consent", "DISMISSED", "",
       STORED(c.ui.platform_setup_consent == "dismissed")},
      {"ui.platform_setup_consent", "maybe", "common.config.choice_value", NONE},
      // vault
      {"vault.default_path", "/data/v.vault\n", "",
       STORED(c.vault.default_path == "/data/v.vault")},
      {"vault.path", " /q ", "", STORED(c.vault.default_path == "/q")},
      {"vault.default_path", "", "", STORED(!c.vault.default_path)},
      {"vault.default_path", "/a\nb", "common.config.path_newline", NONE},
      {"vault.default_path", "/a\rb", "common.config.path_newline", NONE},
      {"vault.keep_originals", "true", "", STORED(c.vault.keep_originals)},
      {"vault.keep_originals", "TRUE", "common.config.bool_value", NONE},
      {"vault.keep_originals", "1", "common.config.bool_value", NONE},
      // server
      {"server.origin", "https://new", "", STORED(c.server.origin == "https://new")},
      {"server.endpoint", "https://e", "", STORED(c.server.origin == "https://e")},
      {"server.origin", "", "", STORED(!c.server.origin)},
      {"server.auth_mode", "password", "", STORED(c.server.auth_mode == "password")},
      {"server.auth_mode", "", "", STORED(!c.server.auth_mode)},
      {"server.auth_mode", "JWT", "common.config.auth_mode", NONE},
      {"server.app_key", " ak-1 ", "", STORED(c.server.app_key == "ak-1")},
      {"server.username", "", "", STORED(!c.server.username)},
      // provider
      {"provider.default", "openai", "", STORED(c.provider.default_ == "openai")},
      {"provider.default_zh", "qwen", "", STORED(c.provider.default_zh == "qwen")},
      {"provider.default_en", "", "", STORED(!c.provider.default_en)},
      {"provider.thinking_default", "High", "",
       STORED(c.provider.thinking_default == ThinkingEffort::High)},
      {"provider.thinking_default", " MAX ", "",
       STORED(c.provider.thinking_default == ThinkingEffort::Max)},
      {"provider.thinking_default", "extreme", "common.config.thinking_effort_invalid", NONE},
      // repl and process
      {"repl.max_history", "1", "", STORED(c.repl.max_history == 1u)},
      {"repl.history", "100000", "", STORED(c.repl.max_history == 100000u)},
      {"repl.max_history", "", "", STORED(!c.repl.max_history)},
      {"repl.max_history", "0", "common.config.history_range", NONE},
      {"repl.max_history", "100001", "common.config.history_range", NONE},
      {"process.jobs", " 42 ", "", STORED(c.process.jobs == 42u)},
      {"process.jobs", "+7", "", STORED(c.process.jobs == 7u)},
      {"process.parallelism", "256", "", STORED(c.process.jobs == 256u)},
      {"jobs", "1", "", STORED(c.process.jobs == 1u)},
      {"process.jobs", "", "", STORED(!c.process.jobs)},
      {"process.jobs", "0", "common.config.jobs_range", NONE},
      {"process.jobs", "257", "common.config.jobs_range", NONE},
      {"process.jobs", "-1", "common.config.jobs_range", NONE},
      {"process.jobs", "4.0", "common.config.jobs_range", NONE},
      {"process.jobs", "seven", "common.config.jobs_range", NONE},
      {"process.jobs", "+", "common.config.jobs_range", NONE},
      {"process.jobs", "1 2", "common.config.jobs_range", NONE},
      // rerank
      {"rerank.enabled", "false", "", STORED(!c.rerank.enabled)},
      {"rerank.auto_disable", "false", "", STORED(!c.rerank.auto_disable)},
      {"rerank.auto_disable", "no", "common.config.bool_value", NONE},
      {"rerank.model", "bge-reranker-v2", "", STORED(c.rerank.model == "bge-reranker-v2")},
      {"rerank.model", "", "", STORED(c.rerank.model.empty())},
      {"rerank.model", "unknown-model", "common.config.choice_value", NONE},
      {"rerank.min_score", "0.456", "", STORED(c.rerank.min_score == 0.456f)},
      {"rerank.min_score", "7", "", STORED(c.rerank.min_score == 1.0f)},
      {"rerank.min_score", "1.5", "", STORED(c.rerank.min_score == 1.0f)},
      {"rerank.min_score", "-3", "", STORED(c.rerank.min_score == 0.0f)},
      {"rerank.min_score", "nan", "", STORED(c.rerank.min_score == 0.0f)},
      {"rerank.min_score", "none", "", STORED(!c.rerank.min_score)},
      {"rerank.min_score", "default", "", STORED(!c.rerank.min_score)},
      {"rerank.min_score", "", "", STORED(!c.rerank.min_score)},
      {"rerank.min_score", "None", "common.config.number_value", NONE},
      {"rerank.min_score", "abc", "common.config.number_value", NONE},
      // embedding
      {"embedding.local.model", "bge-m3", "", STORED(c.embedding.local.model == "bge-m3")},
      {"embedding.local.model", "", "", STORED(c.embedding.local.model.empty())},
      {"embedding.local.model", "bge-m4", "common.config.choice_value", NONE},
      {"embedding.local.weights", "fp16", "", STORED(c.embedding.local.weights == "fp16")},
      {"embedding.local.weights", "FP16", "common.config.choice_value", NONE},
      // performance
      {"performance.accelerator", "gpu", "", STORED(c.performance.accelerator == "gpu")},
      {"performance.accelerator", "", "common.config.choice_value", NONE},
      {"performance.accelerator", "GPU", "common.config.choice_value", NONE},
      {"performance.gpu_device_id", "PCI#0:1a", "",
       STORED(c.performance.gpu_device_id == "PCI#0:1a")},
      {"performance.gpu_device_id", gpu_id_64, "",
       STORED(c.performance.gpu_device_id.size() == 64)},
      {"performance.gpu_device_id", "", "", STORED(c.performance.gpu_device_id.empty())},
      {"performance.gpu_device_id", gpu_id_65, "common.config.choice_value", NONE},
      {"performance.gpu_device_id", "a b", "common.config.choice_value", NONE},
      {"performance.rerank_device", "gpu:NVIDIA GeForce 显卡", "",
       STORED(c.performance.rerank_device == "gpu:NVIDIA GeForce 显卡")},
      {"performance.rerank_device", long_device, "common.config.choice_value", NONE},
      {"performance.rerank_device", "gpu:\x01", "common.config.choice_value", NONE},
      {"performance.chat_gpu_device",
       "a\xC2\x85"
       "b",
       "common.config.choice_value", NONE},
      {"performance.chat_gpu_device", "cuda:0", "",
       STORED(c.performance.chat_gpu_device == "cuda:0")},
      {"performance.index_threads", "+12", "", STORED(c.performance.index_threads == 12u)},
      {"performance.chat_threads", "0", "", STORED(c.performance.chat_threads == 0u)},
      {"performance.chat_prefill_chunk", "9223372036854775807", "",
       STORED(c.performance.chat_prefill_chunk == 9223372036854775807ull)},
      {"performance.chat_prefill_chunk", "9223372036854775808", "common.config.integer_value",
       NONE},
      {"performance.index_threads", "-1", "common.config.integer_value", NONE},
      {"performance.index_threads", "", "common.config.integer_value", NONE},
      {"performance.index_threads", "99999999999999999999", "common.config.integer_value", NONE},
      {"performance.chat_engine", "ort", "", STORED(c.performance.chat_engine == "llama")},
      {"performance.chat_engine", "llama", "", STORED(c.performance.chat_engine == "llama")},
      {"performance.chat_engine", "", "", STORED(c.performance.chat_engine.empty())},
      {"performance.chat_engine", "ORT", "common.config.choice_value", NONE},
      {"performance.chat_engine", "llama2", "common.config.choice_value", NONE},
      {"performance.chat_llama_model", "qwen-gguf", "",
       STORED(c.performance.chat_llama_model == "qwen-gguf")},
      {"performance.chat_llama_model", "", "", STORED(c.performance.chat_llama_model.empty())},
      {"performance.chat_llama_model", "phi-onnx", "common.config.choice_value", NONE},
      {"performance.memory_budget_mb", "65536", "",
       STORED(c.performance.memory_budget_mb == 65536u)},
      {"performance.memory_budget_mb", "0", "", STORED(c.performance.memory_budget_mb == 0u)},
      {"performance.memory_budget_mb", "65537", "common.config.memory_budget_range", NONE},
      {"performance.vector_precision", "sq8", "", STORED(c.performance.vector_precision == "sq8")},
      {"performance.vector_precision", "SQ8", "common.config.choice_value", NONE},
      // chat
      {"chat.context_tokens", "512", "", STORED(c.chat.context_tokens == 512u)},
      {"chat.context_tokens", "1000000", "", STORED(c.chat.context_tokens == 1000000u)},
      {"chat.context_tokens", "511", "common.config.context_tokens_range", NONE},
      {"chat.context_tokens", "100", "common.config.context_tokens_range", NONE},
      {"chat.context_tokens", "1000001", "common.config.context_tokens_range", NONE},
      {"chat.context_tokens", "abc", "common.config.context_tokens_range", NONE},
      {"chat.max_output_tokens", "0", "", STORED(c.chat.max_output_tokens == 0u)},
      {"chat.max_output_tokens", "x", "common.config.integer_value", NONE},
      {"chat.max_output_tokens_auto", "false", "", STORED(!c.chat.max_output_tokens_auto)},
      {"chat.agent_token_budget", "0", "", STORED(c.chat.agent_token_budget == 0u)},
      {"chat.agent_token_budget", "10000000", "", STORED(c.chat.agent_token_budget == 10000000u)},
      {"chat.agent_token_budget", "10000001", "common.config.agent_token_budget_range", NONE},
      {"chat.agent_token_budget", "-1", "common.config.agent_token_budget_range", NONE},
      {"chat.history_turns", "0", "", STORED(c.chat.history_turns == 0u)},
      {"chat.history_turns", "", "common.config.integer_value", NONE},
      {"chat.auto_failover", "false", "", STORED(!c.chat.auto_failover)},
      {"chat.pptx_max_slides", "1", "", STORED(c.chat.pptx_max_slides == 1u)},
      {"chat.pptx_max_slides", "200", "", STORED(c.chat.pptx_max_slides == 200u)},
      {"chat.pptx_max_slides", "0", "common.config.pptx_slides_range", NONE},
      {"chat.pptx_max_slides", "201", "common.config.pptx_slides_range", NONE},
      {"chat.deck_max_images", "50", "", STORED(c.chat.deck_max_images == 50u)},
      {"chat.deck_max_images", "0", "common.config.deck_images_range", NONE},
      {"chat.deck_max_images", "51", "common.config.deck_images_range", NONE},
      {"chat.deck_video_enabled", "true", "", STORED(c.chat.deck_video_enabled)},
      {"chat.max_attachment_images", "1000000", "",
       STORED(c.chat.max_attachment_images == 1000000u)},
      {"chat.max_attachment_images", "1", "", STORED(c.chat.max_attachment_images == 1u)},
      {"chat.max_attachment_images", "0", "common.config.attachment_images_range", NONE},
      {"chat.context_compaction_threshold", "50", "",
       STORED(c.chat.context_compaction_threshold == 50u)},
      {"chat.context_compaction_threshold", "100", "",
       STORED(c.chat.context_compaction_threshold == 100u)},
      {"chat.context_compaction_threshold", "49",
       "common.config.context_compaction_threshold_range", NONE},
      {"chat.context_compaction_threshold", "101",
       "common.config.context_compaction_threshold_range", NONE},
      {"chat.temperature", "2", "", STORED(c.chat.temperature == 2.0f)},
      {"chat.temperature", "0", "", STORED(c.chat.temperature == 0.0f)},
      {"chat.temperature", "1e0", "", STORED(c.chat.temperature == 1.0f)},
      {"chat.temperature", ".5", "", STORED(c.chat.temperature == 0.5f)},
      {"chat.temperature", "2.01", "common.config.temperature_range", NONE},
      {"chat.temperature", "-0.5", "common.config.temperature_range", NONE},
      {"chat.temperature", "nan", "common.config.temperature_range", NONE},
      {"chat.temperature", "NaN", "common.config.temperature_range", NONE},
      {"chat.temperature", "inf", "common.config.temperature_range", NONE},
      {"chat.temperature", "0x1p0", "common.config.temperature_range", NONE},
      {"chat.temperature", "", "common.config.temperature_range", NONE},
      {"chat.save_target", "remote", "", STORED(c.chat.save_target == ChatSaveTarget::Remote)},
      {"chat.save_target", "Remote", "common.config.choice_value", NONE},
      {"chat.grounded_only_default", "false", "", STORED(!c.chat.grounded_only_default)},
      {"chat.web_search_default_mode", "OFF", "",
       STORED(c.chat.web_search_default_mode == WebSearchMode::Off)},
      {"chat.web_search_default_mode", "sometimes", "common.config.web_search_mode_invalid", NONE},
      {"chat.web_search_toolbar_visible", "true", "", STORED(c.chat.web_search_toolbar_visible)},
      {"chat.show_thinking", "true", "", STORED(c.chat.show_thinking)},
      {"chat.disabled_tools", " a, ,  b,a,", "",
       STORED((c.chat.disabled_tools == std::vector<std::string>{"a", "b", "a"}))},
      {"chat.disabled_tools", "", "", STORED(c.chat.disabled_tools.empty())},
      {"chat.disabled_skills", "x", "",
       STORED((c.chat.disabled_skills == std::vector<std::string>{"x"}))},
      {"chat.default_skill", "writer", "", STORED(c.chat.default_skill == "writer")},
      {"chat.last_skill", "reader", "", STORED(c.chat.default_skill == "reader")},
      {"chat.default_skill", "", "", STORED(!c.chat.default_skill)},
      // web search
      {"web_search.enabled", "false", "", STORED(!c.web_search.enabled)},
      {"web_search.fetch_open", "true", "", STORED(c.web_search.fetch_open)},
      {"web_search.crawl_window_minutes", "60", "",
       STORED(c.web_search.crawl_window_minutes == 60u)},
      {"web_search.crawl_window_minutes", "0", "common.config.web_search_crawl_window_range", NONE},
      {"web_search.crawl_window_minutes", "61", "common.config.web_search_crawl_window_range",
       NONE},
      {"web_search.timeout_secs", "30", "", STORED(c.web_search.timeout_secs == 30u)},
      {"web_search.timeout_secs", "0", "common.config.web_search_timeout_range", NONE},
      {"web_search.timeout_secs", "31", "common.config.web_search_timeout_range", NONE},
      {"web_search.max_results", "10", "", STORED(c.web_search.max_results == 10u)},
      {"web_search.max_results", "11", "common.config.web_search_results_range", NONE},
      {"web_search.max_results", "0", "common.config.web_search_results_range", NONE},
      {"web_search.serper_proxy", "http://proxy:8080", "",
       STORED(c.web_search.serper_proxy == "http://proxy:8080")},
      {"web_search.serper_proxy", "socks5://127.0.0.1:1080", "",
       STORED(c.web_search.serper_proxy == "socks5://127.0.0.1:1080")},
      {"web_search.serper_proxy", "", "", STORED(!c.web_search.serper_proxy)},
      {"web_search.serper_proxy", "http://user:pw@proxy", "common.config.proxy_invalid", NONE},
      {"web_search.serper_proxy", "ftp://proxy", "common.config.proxy_invalid", NONE},
      {"web_search.serper_proxy", "http://proxy/?q=1", "common.config.proxy_invalid", NONE},
      {"web_search.serper_proxy", "http://proxy/#f", "common.config.proxy_invalid", NONE},
      {"web_search.serper_proxy", "proxy:8080", "common.config.proxy_invalid", NONE},
      {"web_search.provider", "exa", "", STORED(c.web_search.provider == "exa")},
      {"web_search.provider", "", "", STORED(!c.web_search.provider)},
      {"web_search.provider", "Exa", "common.config.web_search_provider_invalid", NONE},
      {"web_search.provider", "platform", "common.config.web_search_provider_invalid", NONE},
      {"web_search.provider", "Platform", "common.config.web_search_provider_invalid", NONE},
      {"web_search.platform_catalog_id", "cat-1", "",
       STORED(c.web_search.platform_catalog_id == "cat-1")},
      {"web_search.platform_consent", "Accepted", "",
       STORED(c.web_search.platform_consent == "accepted")},
      {"web_search.platform_consent", "", "", STORED(!c.web_search.platform_consent)},
      {"web_search.platform_consent", "no", "common.config.choice_value", NONE},
      // decision
      {"decision.model", "rerank", "",
       STORED(c.decision.model == "gte-multilingual-reranker-base")},
      {"decision.model", "zaz-1.13-free", "", STORED(c.decision.model == "zaz-1.13")},
      {"decision.model", "zaz-", "", STORED(c.decision.model == "zaz-")},
      {"decision.model", "zaz-2.0-pro", "", STORED(c.decision.model == "zaz-2.0-pro")},
      {"decision.model", "provider:abc", "", STORED(c.decision.model == "provider:abc")},
      {"decision.model", "prov-x", "", STORED(c.decision.model == "prov-x")},
      {"decision.model", "durar", "", STORED(c.decision.model == "durar")},
      {"decision.model", "DevazUvu-Decision-v1.1-0.8B-Instant", "",
       STORED(c.decision.model == "DevazUvu-Decision-v1.1-0.8B-Instant")},
      {"decision.model", "123E4567-e89b-12d3-a456-426614174000", "",
       STORED(c.decision.model == "123E4567-e89b-12d3-a456-426614174000")},
      {"decision.model", "", "", STORED(c.decision.model.empty())},
      {"decision.model", "123e4567e89b12d3a456426614174000", "common.config.decision_model_invalid",
       NONE},
      {"decision.model", "ZAZ", "common.config.decision_model_invalid", NONE},
      {"decision.model", "prov", "common.config.decision_model_invalid", NONE},
      {"decision.model", "abc", "common.config.decision_model_invalid", NONE},
      {"decision.timeout_secs", "0", "", STORED(c.decision.timeout_secs == 0u)},
      {"decision.timeout_secs", "30", "", STORED(c.decision.timeout_secs == 30u)},
      {"decision.timeout_secs", "31", "common.config.decision_timeout_range", NONE},
      {"decision.min_score", "1", "", STORED(c.decision.min_score == 1.0f)},
      {"decision.min_score", "1.01", "common.config.decision_score_range", NONE},
      {"decision.agent_min_score", "0", "", STORED(c.decision.agent_min_score == 0.0f)},
      {"decision.agent_min_score", "-0.1", "common.config.decision_score_range", NONE},
      // speech
      {"speech.model", "sherpa.zh-v1_2", "", STORED(c.speech.model == "sherpa.zh-v1_2")},
      {"speech.model", "", "", STORED(c.speech.model.empty())},
      {"speech.model", ".hidden", "common.config.speech_model_invalid", NONE},
      {"speech.model", "a b", "common.config.speech_model_invalid", NONE},
      {"speech.language", " yue ", "", STORED(c.speech.language == "yue")},
      {"speech.language", "ZH", "common.config.speech_language_invalid", NONE},
      {"speech.confirmed", hex64, "", STORED(c.speech.confirmed.size() == 64)},
      {"speech.confirmed", "", "", STORED(c.speech.confirmed.empty())},
      {"speech.confirmed", hex64_upper, "common.config.speech_confirmed_invalid", NONE},
      {"speech.confirmed", hex63, "common.config.speech_confirmed_invalid", NONE},
      // network
      {"network.proxy", "https://p:443", "", STORED(c.network.proxy == "https://p:443")},
      {"network.proxy", "", "", STORED(!c.network.proxy)},
      {"network.proxy", "http://u@p", "common.config.proxy_invalid", NONE},
      {"network.connect_timeout_secs", "0", "", STORED(c.network.connect_timeout_secs == 0u)},
      {"network.connect_timeout_secs", "5", "", STORED(c.network.connect_timeout_secs == 5u)},
      {"network.connect_timeout_secs", "300", "", STORED(c.network.connect_timeout_secs == 300u)},
      {"network.connect_timeout_secs", "1", "common.config.network_connect_timeout_range", NONE},
      {"network.connect_timeout_secs", "4", "common.config.network_connect_timeout_range", NONE},
      {"network.connect_timeout_secs", "301", "common.config.network_connect_timeout_range", NONE},
      {"network.connect_timeout_secs", "", "common.config.network_connect_timeout_range", NONE},
      // mcp_rag
      {"mcp_rag.endpoint", "https://kb.example.com/mcp", "",
       STORED(c.mcp_rag.endpoint == "https://kb.example.com/mcp")},
      {"mcp_rag.endpoint", "http://localhost:8080/mcp", "",
       STORED(c.mcp_rag.endpoint == "http://localhost:8080/mcp")},
      {"mcp_rag.endpoint", "http://192.168.1.5/mcp", "",
       STORED(c.mcp_rag.endpoint == "http://192.168.1.5/mcp")},
      {"mcp_rag.endpoint", "http://nas.local/", "",
       STORED(c.mcp_rag.endpoint == "http://nas.local/")},
      {"mcp_rag.endpoint", "http://[fd00::1]/", "",
       STORED(c.mcp_rag.endpoint == "http://[fd00::1]/")},
      {"mcp_rag.endpoint", "", "", STORED(!c.mcp_rag.endpoint)},
      {"mcp_rag.endpoint", "http://example.com/mcp", "common.config.invalid_url", NONE},
      {"mcp_rag.endpoint", "example.com/mcp", "common.config.invalid_url", NONE},
      {"mcp_rag.endpoint", "ftp://10.0.0.1/", "common.config.invalid_url", NONE},
      {"mcp_rag.timeout_secs", "1", "", STORED(c.mcp_rag.timeout_secs == 1u)},
      {"mcp_rag.timeout_secs", "60", "", STORED(c.mcp_rag.timeout_secs == 60u)},
      {"mcp_rag.timeout_secs", "0", "common.config.mcp_rag_timeout_range", NONE},
      {"mcp_rag.timeout_secs", "61", "common.config.mcp_rag_timeout_range", NONE},
      // keys that would hold a secret
      {"secret", "s3cr3t", "common.config.sensitive_value", NONE},
      {"api_key", "", "common.config.sensitive_value", NONE},
      {"password", "pw", "common.config.sensitive_value", NONE},
      {"server.secret", "s", "common.config.sensitive_value", NONE},
      {"provider.api_key", "sk-123", "common.config.sensitive_value", NONE},
      // a text that is not UTF-8 could never be saved
      {"server.app_key", "\xFF", "common.config.choice_value", NONE},
      {"vault.default_path", "/caf\xE9", "common.config.choice_value", NONE},
  };
  for (const Case& c : cases) {
    GlobalConfig cfg = baseline();
    auto r = set_config_value(cfg, c.key, c.value);
    std::string label = std::string(c.key) + " = '" + std::string(c.value) + "'";
    if (c.reason.empty()) {
      ASSERT_TRUE(r.has_value()) << label << " refused with " << r.error().reason;
      ASSERT_NE(c.stored, nullptr) << label;
      EXPECT_TRUE(c.stored(cfg)) << label;
    } else {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error().kind, ConfigErrorKind::InvalidValue) << label;
      EXPECT_EQ(r.error().key, c.key) << label;
      EXPECT_EQ(r.error().reason, c.reason) << label;
      EXPECT_EQ(cfg, baseline()) << label << ": a refusal changed the record";
      auto msg = config_error_message(r.error());
      EXPECT_EQ(msg.key, "common.config.invalid_value");
      ASSERT_EQ(msg.params.size(), 2u);
      EXPECT_EQ(msg.params[1].value, c.reason);
      EXPECT_TRUE(msg.params[1].value_is_message_key);
    }
  }
}

TEST_F(ConfigSetter, UnknownKeys) {
  for (std::string_view key :
       {"", "chat.Temperature", "chat.temperature ", " chat.temperature", "CHAT.TEMPERATURE",
        "storage.max_upload_mb", "backup.keep_local", "performance.gpu_benchmark_cache",
        "performance.hardware_profile", "privacy.anything", "mcp_rag.enabled", "mcp_rag.profiles",
        "embedding.model", "web_search", "network.proxy.host"}) {
    GlobalConfig cfg;
    auto r = set_config_value(cfg, key, "1");
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error().kind, ConfigErrorKind::UnknownKey) << key;
    EXPECT_EQ(r.error().key, key);
    EXPECT_EQ(cfg, GlobalConfig{});
    auto msg = config_error_message(r.error());
    EXPECT_EQ(msg.key, "common.config.unknown_key");
    ASSERT_EQ(msg.params.size(), 1u);
    EXPECT_EQ(msg.params[0].name, "key");
    EXPECT_EQ(msg.params[0].value, key);
  }
}

TEST_F(ConfigSetter, EveryListedKeyIsKnown) {
  auto keys = settable_config_keys();
  EXPECT_EQ(keys.size(), 84u);  // 73 settings, 6 second names, 5 secret keys
  for (auto key : keys) {
    GlobalConfig cfg;
    auto r = set_config_value(cfg, key, "");
    if (!r) {
      EXPECT_NE(r.error().kind, ConfigErrorKind::UnknownKey) << key;
    }
  }
}

TEST_F(ConfigSetter, ModelIdsAreRefusedWithoutAReadableCatalogue) {
  for (bool installed : {false, true}) {
    if (installed) {
      catalog_->broken = true;
    } else {
      install_model_catalog_lookups(nullptr);
    }
    for (auto [key, value] : {std::pair{"rerank.model", "bge-reranker-v2"},
                              std::pair{"embedding.local.model", "bge-m3"},
                              std::pair{"performance.chat_llama_model", "qwen-gguf"}}) {
      GlobalConfig cfg;
      auto r = set_config_value(cfg, key, value);
      ASSERT_FALSE(r.has_value()) << key;
      EXPECT_EQ(r.error().reason, "common.config.choice_value");
      EXPECT_TRUE(set_config_value(cfg, key, "").has_value()) << key;
    }
  }
  EXPECT_FALSE(list_llama_chat_models().has_value());
  catalog_->broken = false;
  install_model_catalog_lookups(catalog_);
  auto models = list_llama_chat_models();
  ASSERT_TRUE(models.has_value());
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].id, "qwen-gguf");
  EXPECT_TRUE(is_llama_chat_model("qwen-gguf"));
  EXPECT_FALSE(is_llama_chat_model("phi-onnx"));
}

TEST(TerminalKeys, DesktopOwnedPrefixesAreRefused) {
  for (std::string_view key : {"embedding.local.model", "rerank.enabled", "performance.accelerator",
                               "chat.temperature", "web_search.enabled", "decision.model",
                               "speech.model", "storage.max_upload_mb", "mcp_rag.endpoint"}) {
    EXPECT_TRUE(is_managed_by_gui_key(key)) << key;
    auto r = check_terminal_settable_key(key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ConfigErrorKind::ManagedByGui);
    auto msg = config_error_message(r.error());
    EXPECT_EQ(msg.key, "common.config.managed_by_gui");
    EXPECT_EQ(msg.params[0].value, key);
  }
  for (std::string_view key : {"ui.theme", "process.jobs", "jobs", "Chat.temperature", "chat",
                               "mcp_ragx.endpoint", "vault.path", ""}) {
    EXPECT_FALSE(is_managed_by_gui_key(key)) << key;
    EXPECT_TRUE(check_terminal_settable_key(key).has_value()) << key;
  }
}

}  // namespace
}  // namespace lorvex::config
