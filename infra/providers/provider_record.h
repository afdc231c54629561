// One configured model endpoint (`provider_config` row) as the whole program reads it, and the
// two reads other subsystems use most: the active provider of a model type and the providers of
// one type.
//
// Every read of provider rows selects PROVIDER_COLUMNS and maps the row with map_provider_row,
// here and in the provider store. The record is a plain value that holds no secret; the key of a
// provider is in the secret store (secret_reader.h).
//
// Model types are open words. The program uses "chat", "embedding", "rerank", "image", "video",
// "decision" and "speech"; nothing refuses another word.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/config/global_config.h"
#include "infra/sqlite/connection.h"
#include "infra/sqlite/statement.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::providers {

using config::ThinkingEffort;
using vault::Vault;
using vault::VaultError;

inline constexpr std::string_view kProviderOpenAiCompatible = "openai_compatible";
inline constexpr std::string_view kProviderLocal = "local";
inline constexpr std::string_view kProviderPlatform = "corvane_platform";

// The model types the program's parts write and read.
inline constexpr std::string_view kKnownModelTypes[] = {"chat",  "embedding", "rerank", "image",
                                                        "video", "decision",  "speech"};
bool is_known_model_type(std::string_view model_type);

// The column list of every whole-row read, in the order of the record's fields.
inline constexpr std::string_view PROVIDER_COLUMNS =
    "id, name, provider_type, endpoint, model_name, is_active, supports_vision, created_at, "
    "updated_at, thinking_effort, thinking_protocol, model_type, dimensions, image_aspect_ratio, "
    "image_size, image_provider, image_workflow, video_provider, video_aspect_ratio, "
    "video_resolution, video_duration, video_audio, video_template";

struct ProviderRecord {
  std::string id;
  std::string name;
  std::string provider_type;  // as stored: "openai_compatible", "local" or "corvane_platform"
  std::optional<std::string> endpoint;
  std::string model_name;  // a platform provider's catalogue id
  bool is_active = false;
  bool supports_vision = false;
  std::string created_at;
  std::string updated_at;
  std::optional<ThinkingEffort> thinking_effort;  // none: follow the configured default
  std::string thinking_protocol = "auto";
  std::string model_type = "chat";
  std::optional<std::int64_t> dimensions;
  std::optional<std::string> image_aspect_ratio;  // none: "1:1"
  std::optional<std::string> image_size;          // none: "1K"
  std::optional<std::string> image_provider;
  std::optional<std::string> image_workflow;
  std::optional<std::string> video_provider;
  std::optional<std::string> video_aspect_ratio;
  std::optional<std::string> video_resolution;
  std::optional<std::uint32_t> video_duration;
  std::optional<bool> video_audio;
  std::optional<std::string> video_template;
  bool operator==(const ProviderRecord&) const = default;
};

// One row selected with PROVIDER_COLUMNS; the database error of the first column that cannot be
// read as its type. A stored thinking effort that is not one of the six words, and a video
// duration outside 0..4294967295, read as none; a video audio flag is on for any non-zero value.
std::expected<ProviderRecord, VaultError> map_provider_row(const sqlite::Statement& row);

// "SELECT " + PROVIDER_COLUMNS + " FROM provider_config" + `tail`, run on a connection the
// caller holds, every row mapped; the first failure drops what was gathered.
template <class... Args>
std::expected<std::vector<ProviderRecord>, VaultError> select_providers(sqlite::Connection& conn,
                                                                        std::string_view tail,
                                                                        const Args&... args) {
  std::string sql = "SELECT ";
  sql += PROVIDER_COLUMNS;
  sql += " FROM provider_config";
  sql += tail;
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(VaultError::database(std::move(st.error())));
  if (auto b = st->bind_all(args...); !b) {
    return std::unexpected(VaultError::database(std::move(b.error())));
  }
  std::vector<ProviderRecord> out;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(VaultError::database(std::move(step.error())));
    if (!*step) break;
    auto record = map_provider_row(*st);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

// The active provider of the model type, or none.
std::expected<std::optional<ProviderRecord>, VaultError> get_active_provider_config(
    Vault& vault, std::string_view model_type);
// The providers of the model type, active or not, by creation time, then name.
std::expected<std::vector<ProviderRecord>, VaultError> list_provider_configs_by_type(
    Vault& vault, std::string_view model_type);

}  // namespace lorvex::providers
