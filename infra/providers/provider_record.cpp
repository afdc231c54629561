// The provider row mapping and the two typed reads; see provider_record.h.
#include "infra/providers/provider_record.h"

#include <limits>

#include "infra/config/config_enums.h"

namespace lorvex::providers {
namespace {

VaultError column_error(sqlite::Error e) { return VaultError::database(std::move(e)); }

}  // namespace

bool is_known_model_type(std::string_view model_type) {
  for (std::string_view t : kKnownModelTypes) {
    if (t == model_type) return true;
  }
  return false;
}

// Columns are read by position: each helper call below takes the next index from `c`. The calls
// must therefore follow the order of PROVIDER_COLUMNS exactly, and a new column needs a matching
// call at the same place.
std::expected<ProviderRecord, VaultError> map_provider_row(const sqlite::Statement& row) {
  ProviderRecord r;
  int c = 0;
  auto text = [&](std::string& out) -> std::expected<void, VaultError> {
    auto v = row.get_text(c++);
    if (!v) return std::unexpected(column_error(std::move(v.error())));
    out = std::move(*v);
    return {};
  };
  auto optional_text = [&](std::optional<std::string>& out) -> std::expected<void, VaultError> {
    auto v = row.get_optional_text(c++);
    if (!v) return std::unexpected(column_error(std::move(v.error())));
    out = std::move(*v);
    return {};
  };
  auto flag = [&](bool& out) -> std::expected<void, VaultError> {
    auto v = row.get_int64(c++);
    if (!v) return std::unexpected(column_error(std::move(v.error())));
    // Only the value 1 counts as on; 2 reads as false. The audio flag further down differs and
    // accepts any non-zero value.
    out = *v == 1;
    return {};
  };
  auto optional_int = [&]() -> std::expected<std::optional<std::int64_t>, VaultError> {
    auto v = row.get_optional_int64(c++);
    if (!v) return std::unexpected(column_error(std::move(v.error())));
    return *v;
  };

  std::optional<std::string> effort, protocol, model_type;
  std::expected<void, VaultError> ok;
  // The chain runs left to right and stops at the first failure, leaving that column's error in
  // `ok`. The last three values go to temporaries because they still need parsing or a default.
  if (!(ok = text(r.id)) || !(ok = text(r.name)) || !(ok = text(r.provider_type)) ||
      !(ok = optional_text(r.endpoint)) || !(ok = text(r.model_name)) ||
      !(ok = flag(r.is_active)) || !(ok = flag(r.supports_vision)) || !(ok = text(r.created_at)) ||
      !(ok = text(r.updated_at)) || !(ok = optional_text(effort)) ||
      !(ok = optional_text(protocol)) || !(ok = optional_text(model_type))) {
    return std::unexpected(std::move(ok.error()));
  }
  if (effort) r.thinking_effort = config::parse_thinking_effort(*effort);
  // A null protocol or model type gets the same default as the record's initialiser.
  r.thinking_protocol = protocol.value_or("auto");
  r.model_type = model_type.value_or("chat");
  auto dimensions = optional_int();
  if (!dimensions) return std::unexpected(std::move(dimensions.error()));
  r.dimensions = *dimensions;
  if (!(ok = optional_text(r.image_aspect_ratio)) || !(ok = optional_text(r.image_size)) ||
      !(ok = optional_text(r.image_provider)) || !(ok = optional_text(r.image_workflow)) ||
      !(ok = optional_text(r.video_provider)) || !(ok = optional_text(r.video_aspect_ratio)) ||
      !(ok = optional_text(r.video_resolution))) {
    return std::unexpected(std::move(ok.error()));
  }
  auto duration = optional_int();
  if (!duration) return std::unexpected(std::move(duration.error()));
  // The range is tested before the narrowing cast, which would otherwise wrap: 4294967296 would
  // turn into 0. An out-of-range value leaves the field empty and does not fail the row.
  if (*duration && **duration >= 0 && **duration <= std::numeric_limits<std::uint32_t>::max()) {
    r.video_duration = static_cast<std::uint32_t>(**duration);
  }
  auto audio = optional_int();
  if (!audio) return std::unexpected(std::move(audio.error()));
  // A null column leaves the field empty, so "not set" stays distinct from "off".
  if (*audio) r.video_audio = **audio != 0;
  if (!(ok = optional_text(r.video_template))) return std::unexpected(std::move(ok.error()));
  return r;
}

std::expected<std::optional<ProviderRecord>, VaultError> get_active_provider_config(
    Vault& vault, std::string_view model_type) {
  // The lock object must outlive the query, because select_providers works on the connection it
  // gives out; it is released on return, after the rows have been copied into records.
  auto db = vault.lock_db();
  auto rows =
      select_providers(db.conn(), " WHERE is_active = 1 AND model_type = ?1 LIMIT 1", model_type);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Finding no active provider is a success with an empty value; the error side is kept for failed
  // reads, so callers have to test both.
  if (rows->empty()) return std::optional<ProviderRecord>{};
  return std::optional<ProviderRecord>(std::move(rows->front()));
}

std::expected<std::vector<ProviderRecord>, VaultError> list_provider_configs_by_type(
    Vault& vault, std::string_view model_type) {
  auto db = vault.lock_db();
  // The model type is bound as a parameter and never joined into the SQL text; the name decides
  // the order among equal creation times.
  return select_providers(db.conn(), " WHERE model_type = ?1 ORDER BY created_at, name",
                          model_type);
}

}  // namespace lorvex::providers
