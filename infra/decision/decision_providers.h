// The decision providers of the model catalogue: which wire protocol ("zaz", "devazuvu" or
// "durar") a configured decision provider speaks, and the list of decision providers the desktop
// can hand on, with their keys, to a paired phone (stored decision configurations first, then the
// three built-in presets that are in use or hold a key).
//
// Neither operation reports errors: an unreadable catalogue leaves only the model-name rule, and
// store failures only make keys absent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/common/secret_reader.h"
#include "infra/providers/provider_record.h"

namespace lorvex::decision {

// One element of the catalogue's "decisionProviders" array.
struct DecisionProviderCatalogEntry {
  std::string id;
  std::string protocol;  // "zaz", "devazuvu" or "durar"
  std::string endpoint;
  std::vector<std::string> aliases;
  std::optional<std::string> region;
};

// The valid entries of a catalogue text, in catalogue order; an element that is not an object,
// lacks a required key, has a key of the wrong type or a key twice is skipped.
std::vector<DecisionProviderCatalogEntry> read_decision_provider_entries(std::string_view text);

// By id or alias (ASCII case folded), then by endpoint (an entry's endpoint or alias inside the
// trimmed endpoint), then by the lower-cased model name ("durar", "devazuvu", else "zaz"), over
// the given entries.
std::string resolve_decision_protocol_in(std::span<const DecisionProviderCatalogEntry> entries,
                                         std::string_view provider_id, std::string_view endpoint,
                                         std::string_view model_name);
// The same over the catalogue in force (`models.json` of the app home or the built-in one).
std::string resolve_decision_protocol(std::string_view provider_id, std::string_view endpoint,
                                      std::string_view model_name);

struct DecisionProviderPreset {
  std::string id;
  std::string model;
  std::string label;
  std::string endpoint;
  std::string protocol;
  std::optional<std::string> api_key;  // as stored
  std::uint64_t default_timeout_secs = 5;
  bool operator==(const DecisionProviderPreset&) const = default;
};

// What the listing reads of the phone's settings context.
struct DecisionPresetSources {
  std::span<const providers::ProviderRecord> providers;  // every stored configuration, in order
  const common::SecretReader* credentials = nullptr;
  std::string_view decision_model;  // `decision.model`
};

std::vector<DecisionProviderPreset> decision_provider_presets(const DecisionPresetSources& sources);

}  // namespace lorvex::decision
