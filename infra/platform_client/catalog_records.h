// The records of the platform's model catalogue and the strict reader of its answer.
//
// Each entry offers one model for one operation under a catalogue id; aliases send an old id of
// an operation on to another. The reader is strict so that a malformed catalogue never replaces
// a good one: keys are matched exactly (others are skipped at every level), a key given twice or
// a listed key holding null (except `thinkingDefault`) rejects the whole answer, integers must be
// plain integers within their 64-bit range, and each record may also arrive as an array of its
// values in field order.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/config/global_config.h"

namespace lorvex::platform_client {

using config::ThinkingEffort;

struct AccountCatalogCapabilities {
  bool stream = false;
  bool thinking = false;
  bool vision = false;
  bool tools = false;
  bool operator==(const AccountCatalogCapabilities&) const = default;
};

struct AccountCatalogItem {
  std::string catalog_id;  // "catalogId", required
  std::string operation;   // "operation", required: "chat", "embedding", "rerank", ...
  std::string label;
  std::string description;
  std::string calibration_id;
  std::string model_name;
  std::uint64_t dimensions = 0;
  AccountCatalogCapabilities capabilities;
  std::int64_t max_output_tokens = 0;
  std::int64_t max_input_tokens = 0;
  std::uint64_t image_max_count = 0;
  std::uint64_t video_max_duration_seconds = 0;
  bool video_audio = false;
  std::vector<ThinkingEffort> thinking_levels;  // each effort once, in the order given
  std::optional<ThinkingEffort> thinking_default;
  bool operator==(const AccountCatalogItem&) const = default;
};

struct CatalogAlias {
  std::string operation;
  std::string from;
  std::string to;
  bool operator==(const CatalogAlias&) const = default;
};

struct CatalogBody {
  std::vector<AccountCatalogItem> items;
  std::vector<CatalogAlias> aliases;
};

// The cached copy on the platform client: items and aliases in answer order and the monotonic
// time at which they were read.
struct CatalogCache {
  std::vector<AccountCatalogItem> items;
  std::vector<CatalogAlias> aliases;
  std::chrono::steady_clock::time_point fetched_at;
};

// The whole answer text (white space may follow it) as a catalogue; the error names the first
// violation found.
std::expected<CatalogBody, std::string> read_catalog_body(std::string_view text);

}  // namespace lorvex::platform_client
