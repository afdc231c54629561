// Section readers of config.toml over toml++. toml++ throws on a syntax error; that is caught
// right at the parse call. Each record has a table of fields (name, second name, required flag,
// reader); one generic routine applies the map and array forms to every record, so the rules
// cannot drift apart between sections.
#include "infra/config/config_reader.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <toml++/toml.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "infra/config/config_enums.h"
#include "infra/config/json_canonical.h"
#include "infra/config/mcp_profiles.h"
#include "infra/config/toml_document.h"
#include "infra/config/toml_parse.h"
#include "infra/config/value_text.h"

namespace lorvex::config {
namespace {

// A failed read inside the section readers: the text, the dotted key path, and the place in the
// source. It stays separate from ConfigError so that nested readers need not know the error kind;
// read_global_config converts it at the end.
struct ReadError {
  std::string message;
  std::string path;
  toml::source_position pos{};
};
using Status = std::expected<void, ReadError>;

// Returns std::unexpected rather than a Status, so a reader can return the result directly. The
// position is where the node itself begins, which for a bad value is the value and not its key.
std::unexpected<ReadError> error_at(const toml::node& n, const std::string& path,
                                    std::string message) {
  return std::unexpected(ReadError{std::move(message), path, n.source().begin});
}

// Words for the "invalid type" messages. The default branch covers the date, time and date-time
// nodes, which share one word.
std::string kind_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "floating point";
    case toml::node_type::boolean:
      return "boolean";
    default:
      return "datetime";
  }
}

// For a node of the wrong TOML type, as opposed to a right type with a bad value: `jobs = "4"`
// read as u32 would give "invalid type: string, expected u32".
std::unexpected<ReadError> type_error(const toml::node& n, const std::string& path,
                                      std::string_view expected) {
  return error_at(n, path, fmt::format("invalid type: {}, expected {}", kind_name(n), expected));
}

// Joins one key onto a path: "chat" and "temperature" give "chat.temperature". An empty path
// yields the bare key, so no path starts with a dot.
std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Zero-based index suffix, so the second storage profile is `storage.profiles[1]`, and a key in it
// becomes `storage.profiles[1].bucket` through child().
std::string element(const std::string& path, std::size_t i) {
  return fmt::format("{}[{}]", path, i);
}

// ---- scalar readers -------------------------------------------------------------------------

Status read_value(const toml::node& n, bool& out, const std::string& path) {
  // The as_ accessors return null on a type mismatch and convert nothing, so 1 or "true" is
  // refused here.
  auto* v = n.as_boolean();
  if (!v) return type_error(n, path, "a boolean");
  out = v->get();
  return {};
}

// TOML integers reach us as signed 64-bit values, so only negatives need refusing; the largest
// value that can be read is 9223372036854775807, half the u64 range.
Status read_value(const toml::node& n, std::uint64_t& out, const std::string& path) {
  auto* v = n.as_integer();
  if (!v) return type_error(n, path, "u64");
  if (v->get() < 0)
    return error_at(n, path, fmt::format("invalid value: integer `{}`, expected u64", v->get()));
  out = static_cast<std::uint64_t>(v->get());
  return {};
}

Status read_value(const toml::node& n, std::uint32_t& out, const std::string& path) {
  auto* v = n.as_integer();
  if (!v) return type_error(n, path, "u32");
  // The limit widens to 64 bits for this comparison, so 4294967295 passes and 4294967296 is
  // refused. Checking before the cast matters, since the cast would silently wrap the latter to 0.
  if (v->get() < 0 || v->get() > std::numeric_limits<std::uint32_t>::max())
    return error_at(n, path, fmt::format("invalid value: integer `{}`, expected u32", v->get()));
  out = static_cast<std::uint32_t>(v->get());
  return {};
}

// Casting a finite double outside the float range is undefined behaviour in C++, so such values
// are turned into a signed infinity first: 1e39 becomes +inf and -1e39 becomes -inf. NaN and
// infinities skip that branch, as a plain cast handles them.
float narrow_to_float(double d) {
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
    return d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

Status read_value(const toml::node& n, float& out, const std::string& path) {
  // Whole numbers are accepted for float fields, so `temperature = 1` reads as 1.0. Integers
  // beyond 2^24 may be rounded: 16777217 becomes 16777216. The reverse does not hold, and 1.0 is
  // refused by the integer readers.
  if (auto* i = n.as_integer()) {
    out = static_cast<float>(i->get());
    return {};
  }
  if (auto* f = n.as_floating_point()) {
    out = narrow_to_float(f->get());
    return {};
  }
  return type_error(n, path, "f32");
}

Status read_value(const toml::node& n, std::string& out, const std::string& path) {
  auto* v = n.as_string();
  if (!v) return type_error(n, path, "a string");
  out = v->get();
  return {};
}

// Shared body of the enum readers. from_word decides which words are valid, while `variants` is
// used only in messages, so a new word has to be added in both places or the message will list the
// wrong set. `out` is written only on success.
template <class E>
Status read_enum(const toml::node& n, E& out, const std::string& path,
                 std::optional<E> (*from_word)(std::string_view), std::string_view variants) {
  auto* v = n.as_string();
  if (!v) return type_error(n, path, fmt::format("one of {}", variants));
  auto e = from_word(v->get());
  if (!e) return error_at(n, path, fmt::format("unknown variant, expected one of {}", variants));
  out = *e;
  return {};
}

// These thin overloads exist so that read_member can pick the right word list from the member's
// type alone; the field tables never mention read_enum.
Status read_value(const toml::node& n, ThinkingEffort& out, const std::string& path) {
  return read_enum(n, out, path, thinking_effort_from_word,
                   "`off`, `on`, `low`, `medium`, `high`, `max`");
}
Status read_value(const toml::node& n, WebSearchMode& out, const std::string& path) {
  return read_enum(n, out, path, web_search_mode_from_word, "`auto`, `on`, `off`");
}
Status read_value(const toml::node& n, ChatSaveTarget& out, const std::string& path) {
  return read_enum(n, out, path, save_target_from_word, "`local`, `remote`, `storage`");
}
Status read_value(const toml::node& n, StorageProviderKind& out, const std::string& path) {
  return read_enum(n, out, path, storage_provider_from_word, "`aliyun_oss`, `aws_s3`");
}
Status read_value(const toml::node& n, McpToolCluster& out, const std::string& path) {
  return read_enum(n, out, path, tool_cluster_from_word, "`knowledge`, `web`, `compute`");
}

// Goes through parse_ui_language and reports its own fixed message, so a bad word here does not
// produce the "unknown variant" text of read_enum.
Status read_value(const toml::node& n, UiLanguage& out, const std::string& path) {
  auto* v = n.as_string();
  if (!v) return type_error(n, path, "a string");
  auto lang = parse_ui_language(v->get());
  if (!lang) return error_at(n, path, std::string(kLanguageInvalidKey));
  out = *lang;
  return {};
}

// The name lists of `[chat]`: one comma-separated string, or an array of strings; pieces are
// trimmed and empty ones dropped, order and repeats kept.
Status read_value(const toml::node& n, std::vector<std::string>& out, const std::string& path) {
  // Replaces whatever the list held before, so names from the file are not appended to preset
  // ones. An empty string or empty array therefore yields an empty list.
  out.clear();
  // Both forms pass through this one filter, which keeps their trimming and dropping of blanks
  // identical.
  auto keep = [&](std::string_view piece) {
    piece = trim_unicode_whitespace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  if (auto* s = n.as_string()) {
    std::string_view text = s->get();
    std::size_t start = 0;
    // Traced on "a, b,,": the pieces are "a", " b", "" and "", which leaves a and b. After a
    // trailing comma `start` equals the text length, which substr accepts and answers with an
    // empty piece, so the loop ends cleanly.
    for (;;) {
      std::size_t comma = text.find(',', start);
      // With no comma left, npos is passed as the length and substr returns the rest of the text.
      keep(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return {};
  }
  if (auto* a = n.as_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      auto* s = (*a)[i].as_string();
      if (!s) return type_error((*a)[i], element(path, i), "a string");
      // Array elements are trimmed but not split, so "a,b" inside an array remains a single name
      // containing a comma.
      keep(s->get());
    }
    return {};
  }
  return type_error(n, path, "a string or a sequence of strings");
}

// Reads into a temporary so that the optional is engaged only after a successful read; an absent
// key never gets here and leaves the optional as it was. It must stay below the scalar readers,
// because the inner call sees only overloads declared before this template or found through the
// argument types.
template <class T>
Status read_value(const toml::node& n, std::optional<T>& out, const std::string& path) {
  T v{};
  if (auto s = read_value(n, v, path); !s) return s;
  out = std::move(v);
  return {};
}

// Readers defined further down, declared here so that the field tables can name them.
Status read_value(const toml::node& n, std::vector<CachedMcpToolStored>& out,
                  const std::string& path);
Status read_value(const toml::node& n, std::vector<StorageProfile>& out, const std::string& p);
Status read_value(const toml::node& n, std::vector<McpServerProfile>& out, const std::string& p);
Status read_value(const toml::node& n, EmbeddingLocal& out, const std::string& p);

// ---- records --------------------------------------------------------------------------------

template <class R>
struct Field {
  // The key in table form. In array form the name plays no part and the entry's index in its field
  // table decides, so reordering or inserting entries changes how arrays are read.
  std::string_view name;
  std::string_view alias;  // a second name of the same field, or empty
  // Applies to both forms: the key must be present in a table, or the array must be long enough to
  // reach this index.
  bool required;
  // A plain function pointer, so the tables can hold read_member instances as well as captureless
  // lambdas, but nothing that carries state.
  Status (*read)(const toml::node&, R&, const std::string&);
};

// Recovers the owning class from a pointer to member. The primary template has no body, so using
// read_member with something else fails to compile.
template <class>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using cls = C;
};

// Turns a pointer to member into a function of the shape Field::read needs; the member's type then
// selects the read_value overload. That overload must be declared above this point, because
// argument-dependent lookup does not reach into the unnamed namespace from the types of
// lorvex::config. The member is bound by reference, so its type must match an overload exactly.
template <auto M>
Status read_member(const toml::node& n, typename member_traits<decltype(M)>::cls& r,
                   const std::string& path) {
  return read_value(n, r.*M, path);
}

// Fills `out` in place and touches only the fields it finds, so the values already in `out` act as
// defaults. On an error the fields read so far stay changed, and callers are expected to drop the
// record.
template <class R>
Status read_record(const toml::node& n, R& out, std::string_view record,
                   std::span<const Field<R>> fields, const std::string& path) {
  if (auto* t = n.as_table()) {
    // One flag per field rather than per key, so a field's name and its second name share a flag.
    std::vector<bool> seen(fields.size(), false);
    // toml++ tables iterate in key order and not in file order, so when several values are wrong,
    // the one reported belongs to the first key in sorted order.
    for (auto&& [key, value] : *t) {
      std::string_view k = key.str();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // The test for an empty alias is needed because TOML allows a quoted empty key: without
        // it, `"" = 1` would match the first field that has no second name. A key that matches no
        // field falls out of the loop and is ignored.
        if (fields[i].name != k && (fields[i].alias.empty() || fields[i].alias != k)) continue;
        std::string p = child(path, k);
        // TOML itself forbids repeating a key, so this happens only when both names of a field are
        // present. With `default_skill` and `last_skill` in `[chat]`, the error names
        // `default_skill` while its path is `chat.last_skill`.
        if (seen[i]) return error_at(value, p, fmt::format("duplicate field `{}`", fields[i].name));
        seen[i] = true;
        if (auto s = fields[i].read(value, out, p); !s) return s;
        break;
      }
    }
    // Checked after all keys are known. The error points at the record as a whole, since a missing
    // key has no position of its own.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i])
        return error_at(n, path, fmt::format("missing field `{}`", fields[i].name));
    return {};
  }
  if (auto* a = n.as_array()) {
    // Surplus elements at the end of an array are ignored, just as unknown keys are in a table.
    std::size_t count = std::min(a->size(), fields.size());
    for (std::size_t i = 0; i < count; ++i)
      if (auto s = fields[i].read((*a)[i], out, element(path, i)); !s) return s;
    // A short array is fine as long as only optional fields are cut off. A StorageProfile array of
    // 5 elements stops before `bucket` at index 5, which gives "invalid length 5, expected struct
    // StorageProfile with 10 elements".
    for (std::size_t i = count; i < fields.size(); ++i)
      if (fields[i].required)
        return error_at(n, path,
                        fmt::format("invalid length {}, expected struct {} with {} elements",
                                    a->size(), record, fields.size()));
    return {};
  }
  return type_error(n, path, fmt::format("struct {}", record));
}

// The one name serves as both TOML key and C++ member, so renaming a member through these macros
// also renames the key users write. Entries whose key differs from the member are spelled out by
// hand.
#define LORVEX_FIELD(R, name) \
  Field<R> { #name, {}, false, &read_member < &R::name> }
#define LORVEX_REQUIRED(R, name) \
  Field<R> { #name, {}, true, &read_member < &R::name> }

const Field<VaultConfig> kVault[] = {LORVEX_FIELD(VaultConfig, default_path),
                                     LORVEX_FIELD(VaultConfig, keep_originals)};
const Field<ServerConfig> kServer[] = {
    LORVEX_FIELD(ServerConfig, origin), LORVEX_FIELD(ServerConfig, auth_mode),
    LORVEX_FIELD(ServerConfig, app_key), LORVEX_FIELD(ServerConfig, username)};
const Field<NetworkConfig> kNetwork[] = {LORVEX_FIELD(NetworkConfig, proxy),
                                         LORVEX_FIELD(NetworkConfig, connect_timeout_secs)};
// `default` is a C++ keyword and cannot name a member, so this entry pairs the key with `default_`
// explicitly.
const Field<ProviderConfig> kProvider[] = {
    Field<ProviderConfig>{"default", {}, false, &read_member<&ProviderConfig::default_>},
    LORVEX_FIELD(ProviderConfig, default_zh), LORVEX_FIELD(ProviderConfig, default_en),
    LORVEX_FIELD(ProviderConfig, thinking_default)};
const Field<ReplConfig> kRepl[] = {LORVEX_FIELD(ReplConfig, max_history)};
const Field<ProcessConfig> kProcess[] = {LORVEX_FIELD(ProcessConfig, jobs)};
const Field<UiConfig> kUi[] = {LORVEX_FIELD(UiConfig, language), LORVEX_FIELD(UiConfig, theme),
                               LORVEX_FIELD(UiConfig, onboarding_mode),
                               LORVEX_FIELD(UiConfig, platform_setup_consent)};
const Field<EmbeddingLocal> kEmbeddingLocal[] = {LORVEX_FIELD(EmbeddingLocal, model),
                                                 LORVEX_FIELD(EmbeddingLocal, weights)};
const Field<PerformanceConfig> kPerformance[] = {
    LORVEX_FIELD(PerformanceConfig, accelerator),
    LORVEX_FIELD(PerformanceConfig, gpu_device_id),
    LORVEX_FIELD(PerformanceConfig, rerank_device),
    LORVEX_FIELD(PerformanceConfig, index_threads),
    LORVEX_FIELD(PerformanceConfig, chat_threads),
    LORVEX_FIELD(PerformanceConfig, chat_prefill_chunk),
    LORVEX_FIELD(PerformanceConfig, chat_engine),
    LORVEX_FIELD(PerformanceConfig, chat_gpu_device),
    LORVEX_FIELD(PerformanceConfig, chat_llama_model),
    LORVEX_FIELD(PerformanceConfig, memory_budget_mb),
    LORVEX_FIELD(PerformanceConfig, vector_precision),
    LORVEX_FIELD(PerformanceConfig, gpu_benchmark_cache),
    LORVEX_FIELD(PerformanceConfig, hardware_profile)};
const Field<RerankConfig> kRerank[] = {
    LORVEX_FIELD(RerankConfig, enabled), LORVEX_FIELD(RerankConfig, auto_disable),
    LORVEX_FIELD(RerankConfig, model), LORVEX_FIELD(RerankConfig, min_score)};
// The last entry is the one with a second name: `last_skill` is read into default_skill when it
// stands alone, and the two together are refused as a duplicate.
const Field<ChatConfig> kChat[] = {LORVEX_FIELD(ChatConfig, context_tokens),
                                   LORVEX_FIELD(ChatConfig, max_output_tokens),
                                   LORVEX_FIELD(ChatConfig, max_output_tokens_auto),
                                   LORVEX_FIELD(ChatConfig, agent_token_budget),
                                   LORVEX_FIELD(ChatConfig, history_turns),
                                   LORVEX_FIELD(ChatConfig, auto_failover),
                                   LORVEX_FIELD(ChatConfig, pptx_max_slides),
                                   LORVEX_FIELD(ChatConfig, deck_max_images),
                                   LORVEX_FIELD(ChatConfig, deck_video_enabled),
                                   LORVEX_FIELD(ChatConfig, max_attachment_images),
                                   LORVEX_FIELD(ChatConfig, context_compaction_threshold),
                                   LORVEX_FIELD(ChatConfig, temperature),
                                   LORVEX_FIELD(ChatConfig, grounded_only_default),
                                   LORVEX_FIELD(ChatConfig, web_search_default_mode),
                                   LORVEX_FIELD(ChatConfig, web_search_toolbar_visible),
                                   LORVEX_FIELD(ChatConfig, show_thinking),
                                   LORVEX_FIELD(ChatConfig, save_target),
                                   LORVEX_FIELD(ChatConfig, disabled_tools),
                                   LORVEX_FIELD(ChatConfig, disabled_skills),
                                   Field<ChatConfig>{"default_skill", "last_skill", false,
                                                     &read_member<&ChatConfig::default_skill>}};
const Field<WebSearchConfig> kWebSearch[] = {LORVEX_FIELD(WebSearchConfig, enabled),
                                             LORVEX_FIELD(WebSearchConfig, timeout_secs),
                                             LORVEX_FIELD(WebSearchConfig, max_results),
                                             LORVEX_FIELD(WebSearchConfig, serper_proxy),
                                             LORVEX_FIELD(WebSearchConfig, provider),
                                             LORVEX_FIELD(WebSearchConfig, platform_catalog_id),
                                             LORVEX_FIELD(WebSearchConfig, platform_consent),
                                             LORVEX_FIELD(WebSearchConfig, fetch_open),
                                             LORVEX_FIELD(WebSearchConfig, crawl_window_minutes)};
// The last required field, `access_key_id`, sits at index 7, so a profile in array form needs at
// least 8 elements.
const Field<StorageProfile> kStorageProfile[] = {LORVEX_FIELD(StorageProfile, id),
                                                 LORVEX_REQUIRED(StorageProfile, name),
                                                 LORVEX_REQUIRED(StorageProfile, provider),
                                                 LORVEX_FIELD(StorageProfile, endpoint),
                                                 LORVEX_FIELD(StorageProfile, region),
                                                 LORVEX_REQUIRED(StorageProfile, bucket),
                                                 LORVEX_FIELD(StorageProfile, root_prefix),
                                                 LORVEX_REQUIRED(StorageProfile, access_key_id),
                                                 LORVEX_FIELD(StorageProfile, public_base_url),
                                                 LORVEX_FIELD(StorageProfile, is_default)};
const Field<BackupConfig> kBackup[] = {LORVEX_FIELD(BackupConfig, auto_on_exit),
                                       LORVEX_FIELD(BackupConfig, storage_profile),
                                       LORVEX_FIELD(BackupConfig, keep_local)};
const Field<DecisionConfig> kDecision[] = {
    LORVEX_FIELD(DecisionConfig, model), LORVEX_FIELD(DecisionConfig, timeout_secs),
    LORVEX_FIELD(DecisionConfig, min_score), LORVEX_FIELD(DecisionConfig, agent_min_score)};
const Field<SpeechConfig> kSpeech[] = {LORVEX_FIELD(SpeechConfig, model),
                                       LORVEX_FIELD(SpeechConfig, language),
                                       LORVEX_FIELD(SpeechConfig, confirmed)};

// A cached tool is read with its cluster kept apart, so that an absent cluster can follow the
// tool's name once the whole record is known.
struct ToolRead {
  CachedMcpToolStored tool;
  // Empty means the record gave no cluster. The choice cannot be made while reading, because in
  // key order `cluster` comes before `name`.
  std::optional<McpToolCluster> cluster;
};

// TOML values of an `input_schema` as JSON: tables become objects, arrays arrays, scalars their
// JSON counterparts (dates as their TOML text). Depth is bounded by kMaxJsonDepth.
std::expected<nlohmann::json, std::string> to_json(const toml::node& n, std::size_t depth) {
  if (depth > kMaxJsonDepth)
    return std::unexpected(fmt::format("input schema nests deeper than {} levels", kMaxJsonDepth));
  if (auto* t = n.as_table()) {
    nlohmann::json obj = nlohmann::json::object();
    for (auto&& [k, v] : *t) {
      auto j = to_json(v, depth + 1);
      // A failure below ends the whole conversion, so no partly converted schema is returned.
      if (!j) return j;
      obj[std::string(k.str())] = std::move(*j);
    }
    return obj;
  }
  if (auto* a = n.as_array()) {
    nlohmann::json arr = nlohmann::json::array();
    for (auto& v : *a) {
      auto j = to_json(v, depth + 1);
      if (!j) return j;
      arr.push_back(std::move(*j));
    }
    return arr;
  }
  if (auto* s = n.as_string()) return nlohmann::json(s->get());
  if (auto* i = n.as_integer()) return nlohmann::json(i->get());
  if (auto* f = n.as_floating_point()) return nlohmann::json(f->get());
  if (auto* b = n.as_boolean()) return nlohmann::json(b->get());
  // JSON has no date or time types, so these are printed through toml++'s stream output: a time of
  // 07:30:00 becomes the string "07:30:00".
  if (auto* d = n.as_date()) return nlohmann::json(fmt::format("{}", fmt::streamed(d->get())));
  if (auto* t = n.as_time()) return nlohmann::json(fmt::format("{}", fmt::streamed(t->get())));
  if (auto* dt = n.as_date_time())
    return nlohmann::json(fmt::format("{}", fmt::streamed(dt->get())));
  // Null for a node that is none of the types above.
  return nlohmann::json();
}

// Written with lambdas instead of the macros because the targets lie one level down in `r.tool`,
// which a single pointer to member cannot reach.
const Field<ToolRead> kTool[] = {
    {"name",
     {},
     true,
     [](const toml::node& n, ToolRead& r, const std::string& p) {
       return read_value(n, r.tool.name, p);
     }},
    {"description",
     {},
     false,
     [](const toml::node& n, ToolRead& r, const std::string& p) {
       return read_value(n, r.tool.description, p);
     }},
    {"input_schema",
     {},
     false,
     [](const toml::node& n, ToolRead& r, const std::string& p) -> Status {
       // The schema itself is level 1, so its direct entries are level 2.
       auto j = to_json(n, 1);
       if (!j) return error_at(n, p, j.error());
       // The schema is stored as text and not as a JSON tree. Conversion and text output can each
       // fail, and both failures are reported at the schema node.
       auto text = canonical_json(*j);
       if (!text) return error_at(n, p, text.error());
       r.tool.input_schema = std::move(*text);
       return {};
     }},
    {"enabled",
     {},
     false,
     [](const toml::node& n, ToolRead& r, const std::string& p) {
       return read_value(n, r.tool.enabled, p);
     }},
    {"cluster",
     {},
     false,
     [](const toml::node& n, ToolRead& r, const std::string& p) {
       return read_value(n, r.cluster, p);
     }},
};

constexpr std::string_view kToolsOrJsonMismatch =
    "data did not match any variant of untagged enum ToolsOrJson";

// `cached_tools`: an array of tool tables, or one string holding the list as JSON text.
Status read_value(const toml::node& n, std::vector<CachedMcpToolStored>& out,
                  const std::string& path) {
  // Cleared before the form is known, so a failed read does not leave the earlier list in place.
  out.clear();
  if (auto* a = n.as_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      ToolRead r;
      // The detailed error of a tool is dropped here: whichever element or field fails, the caller
      // sees this one message, placed at `cached_tools` as a whole. When looking for a bad tool,
      // inspect the result of read_record at this spot.
      if (!read_record<ToolRead>((*a)[i], r, "CachedMcpToolStored", kTool, element(path, i)))
        return error_at(n, path, std::string(kToolsOrJsonMismatch));
      // Runs after the full record is read, so the name is final. A cluster given in the file wins
      // over the one derived from the name.
      r.tool.cluster = r.cluster ? *r.cluster : default_tool_cluster(r.tool.name);
      out.push_back(std::move(r.tool));
    }
    return {};
  }
  if (auto* s = n.as_string()) {
    // The text form has its own parser and keeps that parser's message, unlike the array form
    // above. Its result replaces the list as a whole.
    auto tools = parse_cached_tools_json(s->get());
    if (!tools) return error_at(n, path, tools.error());
    out = std::move(*tools);
    return {};
  }
  return error_at(n, path, std::string(kToolsOrJsonMismatch));
}

// Only the first two fields are required, so `["a", "b"]` is a complete profile in array form. The
// `enabled` value read here may still be overruled by read_mcp_rag.
const Field<McpServerProfile> kMcpProfile[] = {
    LORVEX_REQUIRED(McpServerProfile, id),      LORVEX_REQUIRED(McpServerProfile, name),
    LORVEX_FIELD(McpServerProfile, endpoint),   LORVEX_FIELD(McpServerProfile, enabled),
    LORVEX_FIELD(McpServerProfile, is_default), LORVEX_FIELD(McpServerProfile, cached_tools)};

template <class R>
Status read_record_list(const toml::node& n, std::vector<R>& out, const std::string& path,
                        std::string_view record, std::span<const Field<R>> fields) {
  // The list itself must be an array, while each element may use either record form. The type
  // check comes before clear(), so a value of the wrong type leaves the old list untouched.
  auto* a = n.as_array();
  if (!a) return type_error(n, path, "a sequence");
  out.clear();
  for (std::size_t i = 0; i < a->size(); ++i) {
    // A fresh record for each element, so fields missing from one entry take their defaults and
    // not the values of the entry before.
    R r{};
    if (auto s = read_record<R>((*a)[i], r, record, fields, element(path, i)); !s) return s;
    out.push_back(std::move(r));
  }
  return {};
}

Status read_value(const toml::node& n, std::vector<StorageProfile>& out, const std::string& p) {
  return read_record_list<StorageProfile>(n, out, p, "StorageProfile", kStorageProfile);
}
Status read_value(const toml::node& n, std::vector<McpServerProfile>& out, const std::string& p) {
  return read_record_list<McpServerProfile>(n, out, p, "McpServerProfile", kMcpProfile);
}

// Record readers for the sections and the nested `local` table.
Status read_value(const toml::node& n, EmbeddingLocal& out, const std::string& p) {
  return read_record<EmbeddingLocal>(n, out, "EmbeddingLocal", kEmbeddingLocal, p);
}

// `local` leads back into read_record one level down, which gives paths such as
// `embedding.local.model`.
const Field<EmbeddingConfig> kEmbedding[] = {LORVEX_FIELD(EmbeddingConfig, local)};
const Field<StorageConfig> kStorageFields[] = {LORVEX_FIELD(StorageConfig, profiles),
                                               LORVEX_FIELD(StorageConfig, max_upload_mb)};
const Field<McpRagConfigFile> kMcpRag[] = {
    LORVEX_FIELD(McpRagConfigFile, enabled), LORVEX_FIELD(McpRagConfigFile, timeout_secs),
    LORVEX_FIELD(McpRagConfigFile, endpoint), LORVEX_FIELD(McpRagConfigFile, profiles)};

#undef LORVEX_FIELD
#undef LORVEX_REQUIRED

// The privacy table: accepted as a table or an array, every key skipped.
Status read_privacy(const toml::node& n, const std::string& path) {
  if (n.is_table() || n.is_array()) return {};
  return type_error(n, path, "struct PrivacyConfig");
}

// Adds two steps that the generic routine cannot express, and their order matters: read the
// record, apply the section switch to the listed profiles, then complete the list. It runs only if
// the file has an `mcp_rag` key.
Status read_mcp_rag(const toml::node& n, McpRagConfigFile& out, const std::string& path) {
  // Discards anything preset in cfg.mcp_rag, so the result depends on the file's section alone.
  out = McpRagConfigFile{};
  if (auto s = read_record<McpRagConfigFile>(n, out, "McpRagConfigFile", kMcpRag, path); !s)
    return s;
  // An explicit `enabled = false` on the section overrides each listed profile, even one that says
  // `enabled = true`. An absent or true value changes nothing, so it does not switch on a profile
  // that is off.
  if (out.enabled.has_value() && !*out.enabled)
    for (auto& p : out.profiles) p.enabled = false;
  // Comes after the loop, so the switch-off does not touch what this call does to the list.
  ensure_builtin_mcp_profiles(out.profiles);
  return {};
}

// Dispatches each top-level key to its section and stops at the first failure. Sections absent
// from the file keep the defaults of GlobalConfig. A new section needs its field table and a
// branch here; without the branch it would be skipped without any message.
Status read_root(const toml::table& root, GlobalConfig& cfg) {
  for (auto&& [key, value] : root) {
    std::string k(key.str());
    // A default-constructed Status means success, which is how an unknown top-level key passes the
    // check at the end of the loop.
    Status s;
    if (k == "vault")
      s = read_record<VaultConfig>(value, cfg.vault, "VaultConfig", kVault, k);
    else if (k == "server")
      s = read_record<ServerConfig>(value, cfg.server, "ServerConfig", kServer, k);
    else if (k == "network")
      s = read_record<NetworkConfig>(value, cfg.network, "NetworkConfig", kNetwork, k);
    else if (k == "provider")
      s = read_record<ProviderConfig>(value, cfg.provider, "ProviderConfig", kProvider, k);
    else if (k == "repl")
      s = read_record<ReplConfig>(value, cfg.repl, "ReplConfig", kRepl, k);
    else if (k == "process")
      s = read_record<ProcessConfig>(value, cfg.process, "ProcessConfig", kProcess, k);
    else if (k == "privacy")
      s = read_privacy(value, k);
    else if (k == "ui")
      s = read_record<UiConfig>(value, cfg.ui, "UiConfig", kUi, k);
    else if (k == "embedding")
      s = read_record<EmbeddingConfig>(value, cfg.embedding, "EmbeddingConfig", kEmbedding, k);
    else if (k == "performance")
      s = read_record<PerformanceConfig>(value, cfg.performance, "PerformanceConfig", kPerformance,
                                         k);
    else if (k == "rerank")
      s = read_record<RerankConfig>(value, cfg.rerank, "RerankConfig", kRerank, k);
    else if (k == "chat")
      s = read_record<ChatConfig>(value, cfg.chat, "ChatConfig", kChat, k);
    else if (k == "web_search")
      s = read_record<WebSearchConfig>(value, cfg.web_search, "WebSearchConfig", kWebSearch, k);
    else if (k == "storage")
      s = read_record<StorageConfig>(value, cfg.storage, "StorageConfig", kStorageFields, k);
    else if (k == "backup")
      s = read_record<BackupConfig>(value, cfg.backup, "BackupConfig", kBackup, k);
    else if (k == "decision")
      s = read_record<DecisionConfig>(value, cfg.decision, "DecisionConfig", kDecision, k);
    else if (k == "speech")
      s = read_record<SpeechConfig>(value, cfg.speech, "SpeechConfig", kSpeech, k);
    else if (k == "mcp_rag")
      s = read_mcp_rag(value, cfg.mcp_rag, k);
    if (!s) return s;
  }
  return {};
}

ConfigError deserialize_error(std::string message, std::string path, std::uint32_t line,
                              std::uint32_t column) {
  ConfigError e;
  e.kind = ConfigErrorKind::TomlDeserialize;
  e.detail = std::move(message);
  e.key_path = std::move(path);
  if (line > 0) {
    e.line = line;
    e.column = column;
  }
  return e;
}

// Parses the text with toml++ after the nesting guard; the error is TomlDeserialize-shaped and
// the caller picks the variant.
std::expected<toml::table, ConfigError> parse_toml(std::string_view text) {
  auto parsed = parse_toml_text(text);
  if (!parsed) {
    // The key path is empty because a syntax error belongs to no key; errors from the section
    // readers carry one.
    return std::unexpected(deserialize_error(std::move(parsed.error().message), "",
                                             parsed.error().line, parsed.error().column));
  }
  return std::move(*parsed);
}

}  // namespace

// Checks only that the text parses; unknown sections and wrong value types pass. It differs from
// read_global_config in reporting the failure as TomlEdit, while message and position stay the
// same.
std::expected<void, ConfigError> check_toml_syntax(std::string_view text) {
  auto root = parse_toml(text);
  if (!root) {
    ConfigError e = root.error();
    e.kind = ConfigErrorKind::TomlEdit;
    return std::unexpected(std::move(e));
  }
  return {};
}

// Parses, then reads the sections into a default GlobalConfig. Either stage reports
// TomlDeserialize, and key_path is empty only for a failure of the first.
std::expected<GlobalConfig, ConfigError> read_global_config(std::string_view text) {
  auto parsed = parse_toml(text);
  if (!parsed) return std::unexpected(parsed.error());
  const toml::table& root = *parsed;
  // Local until everything has been read, so a caller gets a complete configuration or an error,
  // never one filled halfway.
  GlobalConfig cfg;
  if (auto s = read_root(root, cfg); !s) {
    const ReadError& err = s.error();
    return std::unexpected(deserialize_error(err.message, err.path, err.pos.line, err.pos.column));
  }
  return cfg;
}

}  // namespace lorvex::config
