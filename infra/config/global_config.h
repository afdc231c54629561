// The typed content of config.toml: `GlobalConfig`, one record per top-level table, in the order
// the file's sections are declared, with every key's default.
//
// Records are plain values copied freely; no record refers to another. A default-constructed
// record is the record of an absent section (the same values as a present, empty section), with
// one exception: `McpRagConfigFile{}` holds no profiles (a present `[mcp_rag]` without
// `profiles`), while `GlobalConfig{}` holds `default_mcp_rag_config()` with the two built-in
// profiles (no `[mcp_rag]` at all). Ranges and choices are not invariants of these records:
// loading checks kinds and enumeration spellings only, so any value a file can hold may appear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lorvex::config {

enum class ThinkingEffort : std::uint8_t {
  Off = 0,
  On = 1,
  Low = 2,
  Medium = 3,
  High = 4,
  Max = 5
};
enum class UiLanguage : std::uint8_t { Auto = 0, ZhCn = 1, EnUs = 2 };
enum class WebSearchMode : std::uint8_t { Auto = 0, On = 1, Off = 2 };
enum class ChatSaveTarget : std::uint8_t { Local = 0, Remote = 1, Storage = 2 };
enum class StorageProviderKind : std::uint8_t { AliyunOss = 0, AwsS3 = 1 };
enum class McpToolCluster : std::uint8_t { Knowledge = 0, Web = 1, Compute = 2 };

struct VaultConfig {
  std::optional<std::string> default_path;
  bool keep_originals = false;
  bool operator==(const VaultConfig&) const = default;
};

// The platform server. No secret lives here: account credentials are in the credential store.
struct ServerConfig {
  std::optional<std::string> origin;
  std::optional<std::string> auth_mode;
  std::optional<std::string> app_key;  // a public client identifier, not a credential
  std::optional<std::string> username;
  bool operator==(const ServerConfig&) const = default;
};

struct NetworkConfig {
  std::optional<std::string> proxy;
  std::uint64_t connect_timeout_secs = 0;  // 0 = the built-in 30 seconds
  bool operator==(const NetworkConfig&) const = default;
};

struct ProviderConfig {
  std::optional<std::string> default_;  // the key `default` (a C++ keyword)
  std::optional<std::string> default_zh;
  std::optional<std::string> default_en;
  ThinkingEffort thinking_default = ThinkingEffort::Off;
  bool operator==(const ProviderConfig&) const = default;
};

struct ReplConfig {
  std::optional<std::uint64_t> max_history;  // absent = 1000 entries
  bool operator==(const ReplConfig&) const = default;
};

struct ProcessConfig {
  std::optional<std::uint64_t> jobs;  // absent = processor count; 0 counts as 1
  bool operator==(const ProcessConfig&) const = default;
};

// Reserved: the table is accepted and everything in it is skipped and left in the file.
struct PrivacyConfig {
  bool operator==(const PrivacyConfig&) const = default;
};

struct UiConfig {
  UiLanguage language = UiLanguage::Auto;
  std::string theme = "auto";
  std::optional<std::string> onboarding_mode;
  std::optional<std::string> platform_setup_consent;
  bool operator==(const UiConfig&) const = default;
};

struct EmbeddingLocal {
  std::string model;  // empty = the catalogue's default embedding model
  std::string weights = "int8";
  bool operator==(const EmbeddingLocal&) const = default;
};

struct EmbeddingConfig {
  EmbeddingLocal local;
  bool operator==(const EmbeddingConfig&) const = default;
};

struct PerformanceConfig {
  std::string accelerator = "auto";
  std::string gpu_device_id;
  std::string rerank_device;
  std::uint64_t index_threads = 0;
  std::uint64_t chat_threads = 0;
  std::uint64_t chat_prefill_chunk = 0;
  std::string chat_engine;
  std::string chat_gpu_device;
  std::string chat_llama_model;
  std::uint64_t memory_budget_mb = 0;
  std::string vector_precision = "auto";
  std::string gpu_benchmark_cache;  // opaque text owned by the performance-profile code
  std::string hardware_profile;     // opaque JSON text owned by the local engine's profiler
  bool operator==(const PerformanceConfig&) const = default;
};

struct RerankConfig {
  bool enabled = true;
  bool auto_disable = true;
  std::string model;  // empty = the catalogue's default rerank model
  std::optional<float> min_score;
  bool operator==(const RerankConfig&) const = default;
};

struct ChatConfig {
  std::uint64_t context_tokens = 8192;
  std::uint64_t max_output_tokens = 4096;
  bool max_output_tokens_auto = true;
  std::uint64_t agent_token_budget = 1000000;
  std::uint64_t history_turns = 6;
  bool auto_failover = true;
  std::uint64_t pptx_max_slides = 30;
  std::uint64_t deck_max_images = 12;
  bool deck_video_enabled = false;
  std::uint64_t max_attachment_images = 4;
  std::uint32_t context_compaction_threshold = 80;
  float temperature = 0.3f;
  bool grounded_only_default = true;
  WebSearchMode web_search_default_mode = WebSearchMode::Auto;
  bool web_search_toolbar_visible = false;
  bool show_thinking = false;
  ChatSaveTarget save_target = ChatSaveTarget::Local;
  std::vector<std::string> disabled_tools;
  std::vector<std::string> disabled_skills;
  std::optional<std::string> default_skill;  // also read from `last_skill`
  bool operator==(const ChatConfig&) const = default;
};

struct WebSearchConfig {
  bool enabled = true;
  std::uint64_t timeout_secs = 4;
  std::uint64_t max_results = 4;
  std::optional<std::string> serper_proxy;
  std::optional<std::string> provider;  // absent = chosen by the question's language
  std::optional<std::string> platform_catalog_id;
  std::optional<std::string> platform_consent;
  bool fetch_open = false;
  std::uint64_t crawl_window_minutes = 5;
  bool operator==(const WebSearchConfig&) const = default;
};

// One object-storage profile. Its secret key lives in the credential store, never here.
struct StorageProfile {
  std::string id;
  std::string name;                                               // required in the file
  StorageProviderKind provider = StorageProviderKind::AliyunOss;  // required in the file
  std::string endpoint;
  std::string region;
  std::string bucket;  // required in the file
  std::optional<std::string> root_prefix;
  std::string access_key_id;  // required in the file
  std::optional<std::string> public_base_url;
  bool is_default = false;
  bool operator==(const StorageProfile&) const = default;
};

struct StorageConfig {
  std::vector<StorageProfile> profiles;
  std::uint64_t max_upload_mb = 200;  // kept as read; users and the writer clamp it to 1..2048
  bool operator==(const StorageConfig&) const = default;
};

struct BackupConfig {
  bool auto_on_exit = false;
  std::string storage_profile;
  std::uint64_t keep_local = 5;
  bool operator==(const BackupConfig&) const = default;
};

struct DecisionConfig {
  std::string model;               // empty = no decision model (built-in rules)
  std::uint64_t timeout_secs = 0;  // 0 = the engine's own default
  float min_score = 0.6f;
  float agent_min_score = 0.85f;
  bool operator==(const DecisionConfig&) const = default;
};

struct SpeechConfig {
  std::string model;  // empty = speech input off
  std::string language = "auto";
  std::string confirmed;  // fingerprint of the accepted data-boundary statement, or empty
  bool operator==(const SpeechConfig&) const = default;
};

// The compact JSON text of `{"type":"object","properties":{}}` as the reader stores it: the
// input schema of a cached tool that names none.
inline constexpr const char* kEmptyToolInputSchemaJson = R"({"properties":{},"type":"object"})";

// One tool an MCP server offered when it was last listed.
struct CachedMcpToolStored {
  std::string name;
  std::optional<std::string> description;
  // The JSON Schema of the tool's arguments as compact JSON text with members sorted by key;
  // always valid JSON, "null" for the JSON null.
  std::string input_schema = kEmptyToolInputSchemaJson;
  bool enabled = true;
  McpToolCluster cluster = McpToolCluster::Compute;
  bool operator==(const CachedMcpToolStored&) const = default;
};

// One MCP knowledge server. Its access key lives in the credential store, never here.
struct McpServerProfile {
  std::string id;
  std::string name;
  std::optional<std::string> endpoint;  // a path from the platform origin, or an absolute URL
  bool enabled = true;
  bool is_default = false;
  std::vector<CachedMcpToolStored> cached_tools;
  bool operator==(const McpServerProfile&) const = default;
};

struct McpRagConfigFile {
  std::optional<bool> enabled;  // older table-wide switch; read, applied, never written back
  std::uint64_t timeout_secs = 10;
  std::optional<std::string> endpoint;
  std::vector<McpServerProfile> profiles;
  bool operator==(const McpRagConfigFile&) const = default;
};

// The `[mcp_rag]` of a file without that table: the knowledge and dataset built-in profiles,
// no endpoint, a 10-second time limit, no table-wide switch.
McpRagConfigFile default_mcp_rag_config();

struct GlobalConfig {
  VaultConfig vault;
  ServerConfig server;
  NetworkConfig network;
  ProviderConfig provider;
  ReplConfig repl;
  ProcessConfig process;
  PrivacyConfig privacy;
  UiConfig ui;
  EmbeddingConfig embedding;
  PerformanceConfig performance;
  RerankConfig rerank;
  ChatConfig chat;
  WebSearchConfig web_search;
  StorageConfig storage;
  BackupConfig backup;
  DecisionConfig decision;
  SpeechConfig speech;
  McpRagConfigFile mcp_rag = default_mcp_rag_config();
  bool operator==(const GlobalConfig&) const = default;
};

}  // namespace lorvex::config
