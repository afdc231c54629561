// The configuration writer: one pass over the sections in a fixed order, each key set, removed or
// left alone by the rule of its section.
#include "infra/config/config_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "infra/config/config_enums.h"
#include "infra/config/mcp_profiles.h"
#include "infra/config/value_text.h"

namespace lorvex::config {
namespace {

using Path = TomlDocument::Path;

// Builds the array as TOML source text, quoting each item through toml_string and putting the
// separator before every item but the first. Items a and b give `["a", "b"]`; an empty list gives
// `[]`, so a cleared list is still written as a value.
TomlValueText string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += toml_string(items[i]).text;
  }
  out += "]";
  return {std::move(out)};
}

// Small editing rules shared by the sections, applied straight to the caller's document. It holds
// only a reference and no state of its own, so the document must outlive it and each call takes
// effect at once.
class Writer {
 public:
  explicit Writer(TomlDocument& doc) : doc_(doc) {}

  // The table is ensured before the key is set, so a section the document lacks is created on the
  // first value written to it. The section name becomes a single path element; nested tables such
  // as embedding.local have to go through the document itself.
  void put(std::string_view section, std::string_view key, const TomlValueText& v) {
    Path p{std::string(section)};
    doc_.ensure_table(p);
    doc_.set(p, key, v);
  }
  // Unlike put, this does not call ensure_table first, so clearing a setting does not ask for its
  // section to be created.
  void drop(std::string_view section, std::string_view key) {
    doc_.remove(Path{std::string(section)}, key);
  }
  // An unset optional removes the key, while a set but empty string is still written, so the two
  // states stay distinct in the document.
  void optional_string(std::string_view section, std::string_view key,
                       const std::optional<std::string>& v) {
    if (v) {
      put(section, key, toml_string(*v));
    } else {
      drop(section, key);
    }
  }
  // Written as `true` when set, removed when false.
  void true_only(std::string_view section, std::string_view key, bool v) {
    if (v) {
      put(section, key, toml_bool(true));
    } else {
      drop(section, key);
    }
  }
  // Removed while it holds its default, written otherwise.
  void unless_default(std::string_view section, std::string_view key, std::uint64_t v,
                      std::uint64_t dflt) {
    // A missing key stands for dflt from here on, so the number passed in must equal the default a
    // load assumes. With keep_local and a default of 5, the value 5 removes the key and 3 writes
    // it.
    if (v == dflt) {
      drop(section, key);
    } else {
      put(section, key, toml_integer(v));
    }
  }
  // Decides whether a section is written in full. A section already in the document passes even
  // when the configuration equals the defaults; otherwise a value set back to its default would
  // leave the old one in the text. Only a section that is both default and absent is skipped.
  bool gate(std::string_view section, bool differs) const {
    return differs || doc_.has_root_entry(section);
  }

  TomlDocument& doc() { return doc_; }

 private:
  TomlDocument& doc_;
};

// Writes the upload limit and the list of storage profiles. The limit counts as default at 200 and
// is then left out; with no profiles either, the whole storage entry goes.
void write_storage(const StorageConfig& s, Writer& w) {
  TomlDocument& doc = w.doc();
  const Path storage{"storage"};
  // Values outside the range are pulled in before the comparison with 200: 0 is written as 1 and
  // 5000 as 2048.
  std::uint64_t m = std::clamp<std::uint64_t>(s.max_upload_mb, 1, 2048);
  if (s.profiles.empty()) {
    if (m == 200) {
      doc.remove_root_entry("storage");
      return;
    }
    doc.ensure_table(storage);
    // The table holds a key of its own here, so it is marked as not implicit, undoing the mark an
    // earlier save with profiles may have set.
    doc.set_implicit(storage, false);
    doc.remove(storage, "profiles");
    doc.set(storage, "max_upload_mb", toml_integer(m));
    return;
  }
  std::vector<TomlTableEntries> tables;
  for (const StorageProfile& p : s.profiles) {
    TomlTableEntries t;
    t.emplace_back("id", toml_string(p.id));
    t.emplace_back("name", toml_string(p.name));
    t.emplace_back("provider", toml_string(storage_provider_word(p.provider)));
    t.emplace_back("endpoint", toml_string(p.endpoint));
    t.emplace_back("region", toml_string(p.region));
    t.emplace_back("bucket", toml_string(p.bucket));
    // Optional fields are left out of the entry when unset, whereas plain strings such as region
    // are written even when empty.
    if (p.root_prefix) t.emplace_back("root_prefix", toml_string(*p.root_prefix));
    t.emplace_back("access_key_id", toml_string(p.access_key_id));
    if (p.public_base_url) t.emplace_back("public_base_url", toml_string(*p.public_base_url));
    t.emplace_back("is_default", toml_bool(p.is_default));
    tables.push_back(std::move(t));
  }
  doc.ensure_table(storage);
  // With the limit at 200 the table is only the parent of its profiles and is marked implicit; any
  // other limit puts max_upload_mb directly in it, so it is marked explicit.
  doc.set_implicit(storage, m == 200);
  if (m == 200) {
    doc.remove(storage, "max_upload_mb");
  } else {
    doc.set(storage, "max_upload_mb", toml_integer(m));
  }
  doc.set_array_of_tables(storage, "profiles", tables);
}

// Writes the timeout under the gate, then the endpoint and the profiles by their own rules. The
// gate compares with default_mcp_rag_config() and not with a value-initialised struct, unlike the
// other gated sections.
void write_mcp_rag(const McpRagConfigFile& mcp, Writer& w) {
  TomlDocument& doc = w.doc();
  const Path section{"mcp_rag"};
  if (w.gate("mcp_rag", !(mcp == default_mcp_rag_config()))) {
    doc.ensure_table(section);
    doc.remove(section, "enabled");  // the older table-wide switch is never written back
    doc.set(section, "timeout_secs", toml_integer(mcp.timeout_secs));
  }
  w.optional_string("mcp_rag", "endpoint", mcp.endpoint);
  // An empty list removes the key instead of leaving the document's earlier profiles in place.
  if (mcp.profiles.empty()) {
    doc.remove(section, "profiles");
    return;
  }
  std::vector<TomlTableEntries> tables;
  for (const McpServerProfile& p : mcp.profiles) {
    TomlTableEntries t;
    t.emplace_back("id", toml_string(p.id));
    t.emplace_back("name", toml_string(p.name));
    if (p.endpoint) {
      // An endpoint of blanks only counts as unset and is left out; otherwise the trimmed text is
      // stored, so " host " becomes "host".
      std::string_view trimmed = trim_unicode_whitespace(*p.endpoint);
      if (!trimmed.empty()) t.emplace_back("endpoint", toml_string(trimmed));
    }
    t.emplace_back("is_default", toml_bool(p.is_default));
    t.emplace_back("enabled", toml_bool(p.enabled));
    if (!p.cached_tools.empty()) {
      // The tool list is stored as one JSON string inside the TOML value. If the conversion yields
      // nothing, only this key is missing and the profile is still written.
      if (auto json = cached_tools_to_json(p.cached_tools))
        t.emplace_back("cached_tools", toml_string(*json));
    }
    tables.push_back(std::move(t));
  }
  doc.ensure_table(section);
  doc.set_array_of_tables(section, "profiles", tables);
}

}  // namespace

// Widens a float by way of its shortest decimal text, so the document shows the number as it was
// entered. A plain cast of 0.1f gives 0.10000000149011612; formatting it as "0.1" and parsing that
// as a double gives 0.1.
double shortest_float(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  std::string text = fmt::format("{}", value);
  double out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The text must parse completely; on an error or leftover characters the plain cast is used, so
  // a value always comes back.
  if (ec != std::errc() || ptr != text.data() + text.size()) return static_cast<double>(value);
  return out;
}

// Rounds to hundredths, halves away from zero: 0.456 becomes 0.46 and 0.125 becomes 0.13. Working
// in double also hides the widening error, as 0.35f times 100 is just under 35 and rounds to 35.
double two_decimals(float value) { return std::round(static_cast<double>(value) * 100.0) / 100.0; }

// Edits doc in place and returns nothing; the caller renders the result. Ungated sections handle
// each key by itself, while gated ones write their plain keys together, defaults included, once
// the gate opens.
void write_config_document(const GlobalConfig& c, TomlDocument& doc) {
  Writer w(doc);

  // Sections written key by key whatever the document holds.
  w.optional_string("vault", "default_path", c.vault.default_path);
  w.true_only("vault", "keep_originals", c.vault.keep_originals);

  w.true_only("backup", "auto_on_exit", c.backup.auto_on_exit);
  // This field is a plain string and not an optional, so the empty string plays the part of unset.
  if (c.backup.storage_profile.empty()) {
    w.drop("backup", "storage_profile");
  } else {
    w.put("backup", "storage_profile", toml_string(c.backup.storage_profile));
  }
  w.unless_default("backup", "keep_local", c.backup.keep_local, 5);

  w.optional_string("server", "origin", c.server.origin);
  w.optional_string("server", "auth_mode", c.server.auth_mode);
  w.optional_string("server", "app_key", c.server.app_key);
  w.optional_string("server", "username", c.server.username);

  w.optional_string("network", "proxy", c.network.proxy);
  w.unless_default("network", "connect_timeout_secs", c.network.connect_timeout_secs, 0);

  w.optional_string("provider", "default", c.provider.default_);
  w.optional_string("provider", "default_zh", c.provider.default_zh);
  w.optional_string("provider", "default_en", c.provider.default_en);
  // Off is expressed by the missing key, so the word for it is never written here.
  if (c.provider.thinking_default == ThinkingEffort::Off) {
    w.drop("provider", "thinking_default");
  } else {
    w.put("provider", "thinking_default",
          toml_string(thinking_effort_word(c.provider.thinking_default)));
  }

  // Only an unset value removes the key; a stored 0 is written like any other number.
  if (c.repl.max_history) {
    w.put("repl", "max_history", toml_integer(*c.repl.max_history));
  } else {
    w.drop("repl", "max_history");
  }
  if (c.process.jobs) {
    w.put("process", "jobs", toml_integer(*c.process.jobs));
  } else {
    w.drop("process", "jobs");
  }

  // One changed value is enough to write both language and theme. When the gate stays shut the
  // document has no ui entry, so there are no old optional keys to remove.
  if (w.gate("ui", !(c.ui == UiConfig{}))) {
    w.put("ui", "language", toml_string(ui_language_word(c.ui.language)));
    w.put("ui", "theme", toml_string(c.ui.theme));
    w.optional_string("ui", "onboarding_mode", c.ui.onboarding_mode);
    w.optional_string("ui", "platform_setup_consent", c.ui.platform_setup_consent);
  }

  if (w.gate("embedding", !(c.embedding == EmbeddingConfig{}))) {
    // Neither key is written back by this function, so both are cleared whenever the section is
    // saved.
    w.drop("embedding", "use_external");
    w.drop("embedding", "external");
    doc.ensure_table({"embedding"});
    // The parent table is ensured first, then the nested one. Writer's put takes a single section
    // name, so these values are set on the document directly.
    doc.ensure_table({"embedding", "local"});
    doc.set({"embedding", "local"}, "model", toml_string(c.embedding.local.model));
    doc.set({"embedding", "local"}, "weights", toml_string(c.embedding.local.weights));
  }

  if (w.gate("rerank", !(c.rerank == RerankConfig{}))) {
    w.put("rerank", "enabled", toml_bool(c.rerank.enabled));
    w.put("rerank", "auto_disable", toml_bool(c.rerank.auto_disable));
    w.put("rerank", "model", toml_string(c.rerank.model));
    if (c.rerank.min_score) {
      // The stored score can differ slightly from the one in memory, since it keeps two decimals
      // only.
      w.put("rerank", "min_score", toml_float(two_decimals(*c.rerank.min_score)));
    } else {
      w.drop("rerank", "min_score");
    }
    w.drop("rerank", "use_external");
    w.drop("rerank", "external");
  }

  const PerformanceConfig& p = c.performance;
  if (w.gate("performance", !(p == PerformanceConfig{}))) {
    w.put("performance", "accelerator", toml_string(p.accelerator));
    w.put("performance", "gpu_device_id", toml_string(p.gpu_device_id));
    w.put("performance", "rerank_device", toml_string(p.rerank_device));
    w.put("performance", "index_threads", toml_integer(p.index_threads));
    w.put("performance", "chat_threads", toml_integer(p.chat_threads));
    w.put("performance", "chat_prefill_chunk", toml_integer(p.chat_prefill_chunk));
    w.put("performance", "chat_engine", toml_string(p.chat_engine));
    w.put("performance", "chat_gpu_device", toml_string(p.chat_gpu_device));
    w.put("performance", "chat_llama_model", toml_string(p.chat_llama_model));
    w.put("performance", "memory_budget_mb", toml_integer(p.memory_budget_mb));
    w.put("performance", "vector_precision", toml_string(p.vector_precision));
    if (p.gpu_benchmark_cache.empty()) {
      w.drop("performance", "gpu_benchmark_cache");
    } else {
      w.put("performance", "gpu_benchmark_cache", toml_string(p.gpu_benchmark_cache));
    }
    if (p.hardware_profile.empty()) {
      w.drop("performance", "hardware_profile");
    } else {
      w.put("performance", "hardware_profile", toml_string(p.hardware_profile));
    }
    w.drop("performance", "gpu_device");
    w.drop("performance", "gpu_disabled_reason");
  }

  // `[chat]` is gated on every key but `default_skill`, which is handled on its own below, so a
  // chosen skill alone adds a `[chat]` table holding only that key.
  ChatConfig chat_without_skill = c.chat;
  // The reset works on a copy, so the gate ignores the skill while ch still refers to the full
  // settings, including the skill written at the end.
  chat_without_skill.default_skill.reset();
  const ChatConfig& ch = c.chat;
  if (w.gate("chat", !(chat_without_skill == ChatConfig{}))) {
    w.put("chat", "context_tokens", toml_integer(ch.context_tokens));
    w.put("chat", "max_output_tokens", toml_integer(ch.max_output_tokens));
    w.put("chat", "max_output_tokens_auto", toml_bool(ch.max_output_tokens_auto));
    w.put("chat", "agent_token_budget", toml_integer(ch.agent_token_budget));
    w.put("chat", "history_turns", toml_integer(ch.history_turns));
    w.put("chat", "pptx_max_slides", toml_integer(ch.pptx_max_slides));
    w.put("chat", "deck_max_images", toml_integer(ch.deck_max_images));
    w.put("chat", "deck_video_enabled", toml_bool(ch.deck_video_enabled));
    w.put("chat", "auto_failover", toml_bool(ch.auto_failover));
    w.put("chat", "max_attachment_images", toml_integer(ch.max_attachment_images));
    w.put("chat", "context_compaction_threshold", toml_integer(ch.context_compaction_threshold));
    w.put("chat", "temperature", toml_float(static_cast<double>(ch.temperature)));
    w.put("chat", "grounded_only_default", toml_bool(ch.grounded_only_default));
    w.put("chat", "web_search_default_mode",
          toml_string(web_search_mode_word(ch.web_search_default_mode)));
    w.put("chat", "web_search_toolbar_visible", toml_bool(ch.web_search_toolbar_visible));
    w.put("chat", "show_thinking", toml_bool(ch.show_thinking));
    w.put("chat", "save_target", toml_string(save_target_word(ch.save_target)));
    w.put("chat", "disabled_tools", string_array(ch.disabled_tools));
    w.put("chat", "disabled_skills", string_array(ch.disabled_skills));
  }
  // `last_skill` is the older name of `default_skill`; both in one table would not load.
  w.drop("chat", "last_skill");
  w.optional_string("chat", "default_skill", ch.default_skill);

  const DecisionConfig& d = c.decision;
  if (w.gate("decision", !(d == DecisionConfig{}))) {
    w.put("decision", "model", toml_string(d.model));
    w.put("decision", "timeout_secs", toml_integer(d.timeout_secs));
    // Scores here keep all their digits, unlike the rerank score: 0.125 stays 0.125 and is not
    // rounded to 0.13.
    w.put("decision", "min_score", toml_float(shortest_float(d.min_score)));
    w.put("decision", "agent_min_score", toml_float(shortest_float(d.agent_min_score)));
  }

  if (w.gate("speech", !(c.speech == SpeechConfig{}))) {
    w.put("speech", "model", toml_string(c.speech.model));
    w.put("speech", "language", toml_string(c.speech.language));
    w.put("speech", "confirmed", toml_string(c.speech.confirmed));
  }

  const WebSearchConfig& ws = c.web_search;
  // The mirror image of true_only: a missing key means enabled, so only false is ever written.
  if (ws.enabled) {
    w.drop("web_search", "enabled");
  } else {
    w.put("web_search", "enabled", toml_bool(false));
  }
  w.unless_default("web_search", "timeout_secs", ws.timeout_secs, 4);
  w.unless_default("web_search", "max_results", ws.max_results, 4);
  w.optional_string("web_search", "serper_proxy", ws.serper_proxy);
  w.optional_string("web_search", "provider", ws.provider);
  w.optional_string("web_search", "platform_catalog_id", ws.platform_catalog_id);
  w.optional_string("web_search", "platform_consent", ws.platform_consent);
  w.true_only("web_search", "fetch_open", ws.fetch_open);
  w.unless_default("web_search", "crawl_window_minutes", ws.crawl_window_minutes, 5);

  // These two sections hold lists of tables, so they take the document out of the Writer and edit
  // it directly beside its helpers.
  write_storage(c.storage, w);
  write_mcp_rag(c.mcp_rag, w);
}

}  // namespace lorvex::config
