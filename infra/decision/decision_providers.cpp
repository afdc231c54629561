// Decision providers of the catalogue and the presets listed for a paired phone.
#include "infra/decision/decision_providers.h"

#include <nlohmann/json.hpp>
#include <set>

#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/common/json_text.h"
#include "infra/decision/remote_decision.h"

namespace lorvex::decision {
namespace {

using json = nlohmann::json;

// The elements of "decisionProviders" (by position) that hold a member name twice. nlohmann keeps
// only the last of a repeated member, so repeats are seen while parsing.
struct RepeatedKeyScan {
  // Set between the start and end of the root's "decisionProviders" array. Outside it the callback
  // ignores all elements and member names except those of the root.
  bool in_list = false;
  // The root member name read last. The parser reports a name before its value, so at an array
  // start this tells which member the array belongs to.
  std::string top_key;
  // Starts at -1 so that the first element becomes 0, the numbering read_decision_provider_entries
  // uses when it looks a position up in `bad`.
  long element = -1;
  // Member names met so far in the current element, emptied when the next one begins. The same
  // name in two different elements is therefore no repeat.
  std::set<std::string> keys;
  std::set<long> bad;
};

// Parses the text once and fills `scan` on the way. Depth counts the containers already open: the
// root's names and its arrays come at depth 1, list elements at 2 and an element's own names at 3.
// Malformed text gives nullopt instead of an exception.
std::optional<json> parse_with_repeat_scan(std::string_view text, RepeatedKeyScan& scan) {
  using Event = json::parse_event_t;
  auto callback = [&scan](int depth, Event event, json& parsed) {
    if (depth == 1 && event == Event::key) scan.top_key = parsed.get<std::string>();
    if (depth == 1 && event == Event::array_start)
      scan.in_list = scan.top_key == "decisionProviders";
    if (depth == 1 && event == Event::array_end) scan.in_list = false;
    // Returning true keeps the value. The callback only watches and never filters, so the parsed
    // document is the same as without it.
    if (!scan.in_list) return true;
    // Scalars count as elements too. With ["x", {...}] the object must get position 1, or a repeat
    // inside it would be charged to the wrong element.
    if (depth == 2 &&
        (event == Event::object_start || event == Event::array_start || event == Event::value)) {
      ++scan.element;
      scan.keys.clear();
    }
    // insert().second is false when the name is already in the set, so {"id": "d", "id": "d2"}
    // marks its element. Names inside nested objects, such as the languages under "name", come at
    // depth 4 and are not checked.
    if (depth == 3 && event == Event::key && !scan.keys.insert(parsed.get<std::string>()).second) {
      scan.bad.insert(scan.element);
    }
    return true;
  };
  // The final `false` turns exceptions off; a syntax error then shows as a discarded value, tested
  // next.
  json parsed = json::parse(text, callback, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Picks the shared account to try when a configuration has no key under its own id. The first
// match wins, so id "typesafe" gives the ZAZ account whatever its model. Ids are compared without
// regard to ASCII case but model names exactly: "zaz-1.13" matches, "Zaz-1.13" does not.
std::optional<std::string> legacy_key_account(const providers::ProviderRecord& p) {
  const std::string& model = p.model_name;
  if (helpers::ascii_iequals(p.id, "typesafe") || model.starts_with("zaz")) {
    return std::string(kZazKeyAccount);
  }
  if (helpers::ascii_iequals(p.id, "devazuvu") || model.find("devazuvu") != std::string::npos) {
    return std::string(kDevazuvuKeyAccount);
  }
  if (helpers::ascii_iequals(p.id, "articul8") || model.find("durar") != std::string::npos) {
    return std::string(kDurarKeyAccount);
  }
  return std::nullopt;
}

// A non-blank stored value, as stored.
std::optional<std::string> stored_key(const common::SecretReader* credentials,
                                      std::string_view account) {
  if (credentials == nullptr) return std::nullopt;
  auto read = credentials->read_secret(common::kProviderSecretService, account);
  // Three cases end as "no key": the read failed, nothing is stored, or the text is only white
  // space. Trimming serves the test alone; the value returned keeps its outer spaces.
  if (!read || !*read || helpers::trim_white_space(**read).empty()) return std::nullopt;
  return std::move(**read);
}

// A preset offered without a stored configuration. `id` doubles as the model name, and `account`
// names the secret that holds its key.
struct BuiltinDecisionPreset {
  std::string_view id;
  std::string_view label;
  std::string_view protocol;
  std::string_view account;
  std::uint64_t timeout_secs;
};

// Listed in this order. Both Zaz rows share one account, so a single stored ZAZ key can bring in
// both of them.
constexpr BuiltinDecisionPreset kBuiltinDecisionPresets[] = {
    {"zaz", "Zaz", "zaz", kZazKeyAccount, 2},
    {"zaz-1.13", "Zaz 1.13", "zaz", kZazKeyAccount, 2},
    {"devazuvu-decision-27b", "DevazUvu-Decision-27B", "devazuvu", kDevazuvuKeyAccount, 5},
};

// Any id other than the two Zaz ones gets the DevazUvu endpoint, so a new row in the table above
// needs its own branch here unless it uses that service.
std::string builtin_preset_endpoint(std::string_view id) {
  if (id == "zaz") return std::string(kZazDecisionEndpoint);
  if (id == "zaz-1.13") return std::string(kOpenCodeDecisionEndpoint);
  return devazuvu_decision_endpoint();
}

}  // namespace

std::vector<DecisionProviderCatalogEntry> read_decision_provider_entries(std::string_view text) {
  std::vector<DecisionProviderCatalogEntry> out;
  RepeatedKeyScan scan;
  auto parsed = parse_with_repeat_scan(text, scan);
  // Unreadable text, a root that is not an object, and a missing or non-array list all give an
  // empty result. Faults inside the list cost only the element concerned.
  if (!parsed || !parsed->is_object()) return out;
  auto list = parsed->find("decisionProviders");
  if (list == parsed->end() || !list->is_array()) return out;
  long index = -1;
  for (const json& element : *list) {
    // Counted before any `continue`, so skipped elements keep their place and the index stays
    // comparable with the positions in `scan.bad`.
    ++index;
    if (!element.is_object() || scan.bad.contains(index)) continue;
    DecisionProviderCatalogEntry entry;
    if (!common::read_text_member(element, "id", true, entry.id) ||
        !common::read_text_member(element, "protocol", true, entry.protocol) ||
        !common::read_text_member(element, "endpoint", true, entry.endpoint)) {
      continue;
    }
    // The `break` below leaves only the alias loop, so this flag carries the refusal down to the
    // push. One alias that is not a string drops the whole entry, not just that alias.
    bool valid = true;
    if (auto aliases = element.find("aliases"); aliases != element.end()) {
      if (!aliases->is_array()) continue;
      for (const json& alias : *aliases) {
        if (!alias.is_string()) {
          valid = false;
          break;
        }
        entry.aliases.push_back(alias.get<std::string>());
      }
    }
    if (auto region = element.find("region"); region != element.end()) {
      if (!region->is_string()) continue;
      entry.region = region->get<std::string>();
    }
    if (valid) out.push_back(std::move(entry));
  }
  return out;
}

// Ids and aliases of all entries are tried before any endpoint, so an id match in the last entry
// beats an endpoint match in the first. Within each pass catalogue order decides.
std::string resolve_decision_protocol_in(std::span<const DecisionProviderCatalogEntry> entries,
                                         std::string_view provider_id, std::string_view endpoint,
                                         std::string_view model_name) {
  for (const DecisionProviderCatalogEntry& entry : entries) {
    if (helpers::ascii_iequals(entry.id, provider_id)) return entry.protocol;
    for (const std::string& alias : entry.aliases) {
      if (helpers::ascii_iequals(alias, provider_id)) return entry.protocol;
    }
  }
  // Substring search, case-sensitive unlike the id pass: an alias "articul8.ai" is found anywhere
  // in the endpoint, path included. A blank endpoint skips the pass.
  const std::string_view trimmed = helpers::trim_white_space(endpoint);
  if (!trimmed.empty()) {
    for (const DecisionProviderCatalogEntry& entry : entries) {
      if (trimmed.find(entry.endpoint) != std::string_view::npos) return entry.protocol;
      for (const std::string& alias : entry.aliases) {
        if (trimmed.find(alias) != std::string_view::npos) return entry.protocol;
      }
    }
  }
  // Lower-casing lets "Durar-Pro" match "durar". A name with neither word, even an empty one, ends
  // as "zaz".
  const std::string lowered = helpers::unicode_lower(model_name);
  if (lowered.find("durar") != std::string::npos) return "durar";
  if (lowered.find("devazuvu") != std::string::npos) return "devazuvu";
  return "zaz";
}

std::string resolve_decision_protocol(std::string_view provider_id, std::string_view endpoint,
                                      std::string_view model_name) {
  std::vector<DecisionProviderCatalogEntry> entries;
  // Without a catalogue `entries` stays empty, both passes have nothing to match and the model
  // name decides. The text is fetched and parsed again on each call.
  if (auto text = catalog::models_catalog(); text && text->text) {
    entries = read_decision_provider_entries(*text->text);
  }
  return resolve_decision_protocol_in(entries, provider_id, endpoint, model_name);
}

// Works in two passes over one output list: usable stored configurations first, then built-ins not
// already covered by them. A stored configuration is listed even without a key; a built-in needs a
// key or must be the selected model.
std::vector<DecisionProviderPreset> decision_provider_presets(
    const DecisionPresetSources& sources) {
  std::vector<DecisionProviderPreset> out;
  for (const providers::ProviderRecord& p : sources.providers) {
    if (p.model_type != "decision") continue;
    // Configurations of these two provider types are left out whatever their endpoint is.
    if (p.provider_type == "corvane_platform" || p.provider_type == "remote_corvane") continue;
    if (!p.endpoint || !provider::is_public_https_url(*p.endpoint)) continue;
    const std::string endpoint(helpers::trim_white_space(*p.endpoint));
    if (endpoint.empty()) continue;
    std::optional<std::string> key = stored_key(sources.credentials, p.id);
    // The configuration's own id is the first account tried. The shared one is read only if that
    // gave nothing, so a blank own key also falls back.
    if (!key) {
      if (auto legacy = legacy_key_account(p)) key = stored_key(sources.credentials, *legacy);
    }
    DecisionProviderPreset preset;
    preset.id = p.id;
    preset.model = p.model_name;
    preset.label = p.name + " \u00B7 " + p.model_name;
    preset.endpoint = endpoint;
    preset.protocol = resolve_decision_protocol(p.id, endpoint, p.model_name);
    preset.api_key = std::move(key);
    // The same figures as in the built-in table: 2 seconds for ZAZ, 5 for the other protocols.
    preset.default_timeout_secs = preset.protocol == "zaz" ? 2 : 5;
    out.push_back(std::move(preset));
  }
  for (const BuiltinDecisionPreset& builtin : kBuiltinDecisionPresets) {
    bool listed = false;
    for (const DecisionProviderPreset& preset : out) {
      // Either field suppresses the built-in: a stored configuration "typesafe" with model
      // "zaz-1.13" hides the built-in "zaz-1.13" but leaves "zaz".
      if (preset.model == builtin.id || preset.id == builtin.id) listed = true;
    }
    if (listed) continue;
    std::optional<std::string> key = stored_key(sources.credentials, builtin.account);
    // The key is looked up first because a selected built-in is listed with its key if there is
    // one, and with none otherwise.
    if (sources.decision_model != builtin.id && !key) continue;
    DecisionProviderPreset preset;
    preset.id = std::string(builtin.id);
    preset.model = std::string(builtin.id);
    preset.label = std::string(builtin.label);
    preset.endpoint = builtin_preset_endpoint(builtin.id);
    preset.protocol = std::string(builtin.protocol);
    preset.api_key = std::move(key);
    preset.default_timeout_secs = builtin.timeout_secs;
    out.push_back(std::move(preset));
  }
  return out;
}

}  // namespace lorvex::decision
