// The phone settings export and share candidates: see phone_export.h.
#include "infra/phone_sync/phone_export.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "core/url/url.h"
#include "infra/catalog/provider_endpoints.h"
#include "infra/common/json_text.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_lookups.h"
#include "infra/config/knowledge_profile.h"
#include "infra/decision/decision_providers.h"
#include "infra/media_settings/image_models.h"
#include "infra/media_settings/image_size.h"
#include "infra/media_settings/media_endpoint.h"
#include "infra/prompts/thinking_dialect.h"
#include "infra/prompts/thinking_effort.h"

namespace lorvex::phone_sync {
namespace {

using Json = nlohmann::ordered_json;
using providers::ProviderRecord;

// The order here is the order of the members in the exported "keys" object. Each name is used
// twice: behind "web:" as the share key and behind "websearch-" as the credential account.
// share_candidates has its own table of the same names with labels, so a new provider has to be
// added in both places.
constexpr std::string_view kWebSearchProviders[] = {"bocha", "serper", "exa"};

// A 32-bit float as its shortest decimal, so 0.3f is written 0.3.
double float_value(float f) { return std::stod(common::json_number(f)); }

// The stored key of an account, exactly as stored, when it is not blank.
std::optional<std::string> stored_key(const MobileSyncContext& ctx, std::string_view account) {
  // A context without a credential reader acts like one with no keys stored: the model entries are
  // still exported, just without "apiKey".
  if (ctx.credentials == nullptr) return std::nullopt;
  auto value = ctx.credentials->read_secret(common::kProviderSecretService, account);
  // Two layers are unwrapped, first the result of the read and then the value inside it. Trimming
  // serves only the blank test; the key returned keeps any spaces around it.
  if (!value || !*value || helpers::trim_white_space(**value).empty()) return std::nullopt;
  return **value;
}

// Records of these two types are kept out of the chat and speech exports through qualifies_as. The
// image path does not ask this question, and decision_block tests for the platform type itself.
bool relay_kind(const ProviderRecord& p) {
  return p.provider_type == "remote_corvane" || p.provider_type == "corvane_platform";
}

// Both the export builders and share_candidates go through this test, so the chat and speech items
// offered to the user match the ones that can be exported. The endpoint's presence is tested
// before it is dereferenced.
bool qualifies_as(const ProviderRecord& p, std::string_view model_type) {
  return p.model_type == model_type && !relay_kind(p) && p.endpoint &&
         provider::is_public_https_url(*p.endpoint);
}

// Provider and model are borrowed pointers into what the option lookup returned; the endpoint is
// an owned string because it is derived for this record.
struct PhoneImageTarget {
  const media::ImageProvider* provider = nullptr;
  const media::ImageModel* model = nullptr;
  std::string endpoint;
};

// The image provider, model and endpoint of a configuration that may go to a phone.
std::optional<PhoneImageTarget> phone_image_target(const ProviderRecord& p) {
  if (p.model_type != "image") return std::nullopt;
  // These views point into the record's own strings, so the record has to stay alive and unchanged
  // while the lookups below use them.
  std::optional<std::string_view> endpoint;
  if (p.endpoint) endpoint = *p.endpoint;
  std::optional<std::string_view> provider;
  if (p.image_provider) provider = *p.image_provider;
  auto options = media::image_model_options(provider, p.model_name, endpoint);
  if (!options || options->first->is_local()) return std::nullopt;
  auto target = media::image_generation_endpoint(options->first->endpoint, endpoint);
  // The public https test is applied to the derived address, not the stored one. A record without
  // a stored endpoint is therefore not turned away up front, as it would be in qualifies_as.
  if (!target || !provider::is_public_https_url(*target)) return std::nullopt;
  return PhoneImageTarget{options->first, options->second, *target};
}

std::string model_label(const ProviderRecord& p) { return p.name + " · " + p.model_name; }

// A missing endpoint becomes an empty string, which matters for model_thinking_controls, as it may
// be handed a record that did not pass qualifies_as.
std::string trimmed_endpoint(const ProviderRecord& p) {
  if (!p.endpoint) return {};
  return std::string(helpers::trim_white_space(*p.endpoint));
}

// An http(s) URL with a host and without user information or fragment.
std::optional<url::Url> plain_web_url(std::string_view text) {
  // Surrounding white space is tolerated because the text is trimmed before parsing. A query is
  // accepted at this point; server_origin refuses it separately.
  auto parsed = url::parse_url(helpers::trim_white_space(text));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty() ||
      !parsed->username.empty() || !parsed->password.empty() || parsed->fragment) {
    return std::nullopt;
  }
  return parsed;
}

Json chat_entries(const MobileSyncContext& ctx, const ShareSelection& sel,
                  const std::vector<catalog::ProviderEndpoint>& index) {
  Json out = Json::array();
  for (const ProviderRecord& p : ctx.providers) {
    // Both conditions must hold, so a selected key whose record no longer qualifies exports
    // nothing. Entries keep the order of the context's providers, which later decides the active
    // model if several are marked active.
    if (!qualifies_as(p, "chat") || !sel.selected("chat:" + p.id)) continue;
    Json e;
    e["id"] = p.id;
    e["label"] = model_label(p);
    e["endpoint"] = trimmed_endpoint(p);
    e["model"] = p.model_name;
    e["auth"] = "bearer";
    if (auto key = stored_key(ctx, p.id)) e["apiKey"] = *key;
    e["supportsVision"] = p.supports_vision;
    // "region" appears only when the catalogue index recognises the trimmed endpoint; an unknown
    // endpoint leaves the member out instead of sending a null.
    if (auto region = catalog::find_provider_by_endpoint(index, trimmed_endpoint(p))) {
      e["region"] = *region;
    }
    // The record's own effort wins over the configured default. This is the level asked for; the
    // lookup below decides which one is actually reported as default.
    const config::ThinkingEffort wanted =
        p.thinking_effort.value_or(ctx.config.provider.thinking_default);
    std::optional<PhoneThinking> thinking;
    // Calling an empty std::function throws, hence the test first. With no lookup, or no result
    // from it, the "off" triple is used, so every chat entry carries a complete "thinking" object.
    if (ctx.thinking) thinking = ctx.thinking(p, wanted);
    if (!thinking) thinking = PhoneThinking{"off", {"off"}, "off"};
    e["thinking"] = Json{{"protocol", thinking->protocol},
                         {"efforts", thinking->efforts},
                         {"default", thinking->default_effort}};
    out.push_back(std::move(e));
  }
  return out;
}

Json image_entries(const MobileSyncContext& ctx, const ShareSelection& sel) {
  Json out = Json::array();
  for (const ProviderRecord& p : ctx.providers) {
    if (p.model_type != "image" || !sel.selected("image:" + p.id)) continue;
    auto target = phone_image_target(p);
    if (!target) continue;
    // Absent settings get their defaults before the size rule is looked at, so both branches below
    // work with the same two texts.
    const std::string ratio = p.image_aspect_ratio.value_or("1:1");
    const std::string size = p.image_size.value_or("1K");
    PhoneImageWire wire;
    // A model with the Labels rule takes the texts unchanged: a record with neither setting sends
    // aspectRatio "1:1" and resolution "1K". Other rules need the context's resolver.
    if (std::holds_alternative<media::size_rule::Labels>(target->model->size_rule)) {
      wire.aspect_ratio = ratio;
      wire.resolution = size;
    } else {
      std::optional<PhoneImageWire> resolved;
      if (ctx.image_size) resolved = ctx.image_size(*target->model, ratio, size);
      // Without a resolver or a resolved size the whole model is skipped. This happens before any
      // JSON is built, so no entry goes out with its size missing.
      if (!resolved) continue;
      wire = std::move(*resolved);
    }
    // This one flag picks both the protocol and the authentication scheme, which keeps the two
    // members consistent with each other.
    const bool interactions = target->provider->api.style == media::ImageApiStyle::gemini;
    Json e;
    e["id"] = p.id;
    e["label"] = model_label(p);
    e["model"] = p.model_name;
    e["protocol"] = interactions ? "interactions" : "images_api";
    e["dialect"] = std::string(target->provider->id);
    e["endpoint"] = target->endpoint;
    e["auth"] = interactions ? "google_api_key" : "bearer";
    if (auto key = stored_key(ctx, p.id)) e["apiKey"] = *key;
    // Other region values are left out of the entry.
    if (target->provider->region == "global" || target->provider->region == "cn") {
      e["region"] = std::string(target->provider->region);
    }
    // Starting from an explicit object makes "wire" an empty object, not null, if the resolver
    // returns a result with no member set.
    Json w = Json::object();
    if (wire.size) w["size"] = *wire.size;
    if (wire.aspect_ratio) w["aspectRatio"] = *wire.aspect_ratio;
    if (wire.resolution) w["resolution"] = *wire.resolution;
    e["wire"] = std::move(w);
    out.push_back(std::move(e));
  }
  return out;
}

// Selection works as for chat models, under the "speech:" prefix, but the entries carry no vision,
// region or thinking members.
Json speech_entries(const MobileSyncContext& ctx, const ShareSelection& sel) {
  Json out = Json::array();
  for (const ProviderRecord& p : ctx.providers) {
    if (!qualifies_as(p, "speech") || !sel.selected("speech:" + p.id)) continue;
    Json e;
    e["id"] = p.id;
    e["label"] = model_label(p);
    e["endpoint"] = trimmed_endpoint(p);
    e["model"] = p.model_name;
    e["auth"] = "bearer";
    if (auto key = stored_key(ctx, p.id)) e["apiKey"] = *key;
    out.push_back(std::move(e));
  }
  return out;
}

// The block comes in two shapes: disabled with just the timeout, or enabled with an endpoint. The
// share selection controls the key alone; the endpoint is written whether or not the item is
// selected.
Json knowledge_block(const MobileSyncContext& ctx, const ShareSelection& sel) {
  const config::McpRagConfigFile& mcp = ctx.config.mcp_rag;
  Json block;
  const config::McpServerProfile* profile = config::knowledge_mcp_profile(mcp.profiles);
  std::optional<std::string> endpoint;
  if (profile != nullptr) {
    std::optional<std::string_view> text;
    if (profile->endpoint) text = *profile->endpoint;
    const std::string resolved = config::resolve_mcp_endpoint(ctx.config, text);
    // The address is judged after resolving, since the stored text may be a mere path. If it is
    // not a plain web URL, the block is reported as disabled.
    if (plain_web_url(resolved)) endpoint = resolved;
  }
  if (!endpoint) {
    block["enabled"] = false;
    block["timeoutSecs"] = mcp.timeout_secs;
    return block;
  }
  block["enabled"] = true;
  block["endpoint"] = *endpoint;
  // The profile can be dereferenced here because an endpoint is set only in the branch where the
  // profile is not null.
  if (sel.selected("knowledge:" + profile->id) && ctx.credentials != nullptr) {
    if (auto key = config::load_mcp_rag_secret(*ctx.credentials, profile->id))
      block["apiKey"] = *key;
  }
  // The path below is a view into this string, so the copy needs a name that outlives it; trimming
  // the temporary directly would leave the view dangling.
  const std::string stored_path = profile->endpoint.value_or("");
  const std::string_view path = helpers::trim_white_space(stored_path);
  // A blank path gets the default. Otherwise it must start with a single slash and hold no white
  // space, '#' or backslash: " /api/mcp " is sent as "/api/mcp", while "//api", "/a b" and a full
  // URL leave "endpointPath" out. The size comparison catches white space beyond the characters
  // listed.
  if (path.empty()) {
    block["endpointPath"] = "/mcp/v1";
  } else if (path.starts_with('/') && !path.starts_with("//") &&
             path.find_first_of(" \t\r\n\f\v#\\") == std::string_view::npos &&
             helpers::remove_white_space(path).size() == path.size()) {
    block["endpointPath"] = std::string(path);
  }
  block["timeoutSecs"] = mcp.timeout_secs;
  return block;
}

// The tests run in order and look at model and protocol together, so model "durar" with protocol
// "zaz" counts as "zaz". An empty result matches none of the families in decision_block, so such a
// preset adds nothing to "keys".
std::string_view decision_family(const decision::DecisionProviderPreset& p) {
  if (p.model == "zaz-1.13" || p.model == "zaz" || p.protocol == "zaz") return "zaz";
  if (p.model == "devazuvu-decision-27b" || p.protocol == "devazuvu") return "devazuvu";
  if (p.model == "durar" || p.protocol == "durar") return "durar";
  return "";
}

std::optional<Json> decision_block(const MobileSyncContext& ctx, const ShareSelection& sel) {
  const std::string& wanted = ctx.config.decision.model;
  for (const ProviderRecord& p : ctx.providers) {
    // A match here drops the whole decision block, even if presets are selected, because this runs
    // before the selection is read. The configured value may be either a record id or a model
    // name.
    if (p.model_type == "decision" && p.provider_type == "corvane_platform" &&
        (p.id == wanted || p.model_name == wanted)) {
      return std::nullopt;  // the platform relays decisions itself
    }
  }
  const auto presets = decision::decision_provider_presets(
      decision::DecisionPresetSources{ctx.providers, ctx.credentials, wanted});
  // These pointers refer to elements of the presets vector above, which must stay unchanged until
  // the block is finished.
  std::vector<const decision::DecisionProviderPreset*> kept;
  for (const auto& p : presets) {
    // A preset can be selected by id or by model, and a model key selects every preset with that
    // model. share_candidates offers the id form.
    if (sel.selected("decision:" + p.id) || sel.selected("decision:" + p.model)) kept.push_back(&p);
  }
  if (kept.empty()) return std::nullopt;
  // The first kept preset leads unless one matches the configured model. With A and B kept and B
  // configured, B supplies the top-level model, key and fallback timeout, while "models" still
  // lists A before B.
  const decision::DecisionProviderPreset* lead = kept.front();
  for (const auto* p : kept) {
    if (p->id == wanted || p->model == wanted) {
      lead = p;
      break;
    }
  }
  Json block;
  block["model"] = lead->model;
  block["minScore"] = float_value(ctx.config.decision.min_score);
  // A configured timeout of 0 means unset and takes the lead preset's default.
  block["timeoutSecs"] = ctx.config.decision.timeout_secs != 0 ? ctx.config.decision.timeout_secs
                                                               : lead->default_timeout_secs;
  if (lead->api_key) block["apiKey"] = *lead->api_key;
  Json keys = Json::object();
  // Each family gets the key of its first kept preset that has one: if the first "zaz" preset has
  // no key and the second does, the second's key is used.
  for (std::string_view family : {"zaz", "devazuvu", "durar"}) {
    for (const auto* p : kept) {
      if (decision_family(*p) == family && p->api_key) {
        keys[std::string(family)] = *p->api_key;
        break;
      }
    }
  }
  if (!keys.empty()) block["keys"] = std::move(keys);
  Json models = Json::array();
  for (const auto* p : kept) {
    Json m{{"id", p->id},
           {"label", p->label},
           {"endpoint", p->endpoint},
           {"model", p->model},
           {"protocol", p->protocol}};
    if (p->api_key) m["apiKey"] = *p->api_key;
    models.push_back(std::move(m));
  }
  block["models"] = std::move(models);
  return block;
}

Json chat_defaults(const MobileSyncContext& ctx, const ShareSelection& sel) {
  const config::ChatConfig& c = ctx.config.chat;
  Json d;
  d["contextTokens"] = c.context_tokens;
  d["maxOutputTokens"] = c.max_output_tokens;
  d["historyTurns"] = c.history_turns;
  d["temperature"] = float_value(c.temperature);
  d["groundedOnlyDefault"] = c.grounded_only_default;
  d["webSearchDefaultMode"] = config::web_search_mode_word(c.web_search_default_mode);
  d["showThinking"] = c.show_thinking;
  // From here some members are written only when they say something: the toolbar flag when true,
  // the image limit when it is not 4, disabled skills when there are some. A limit of 4 is absent
  // and 6 is sent, so changing that number changes what absence means to the receiver.
  if (c.web_search_toolbar_visible) d["webSearchToolbarVisible"] = true;
  if (c.max_attachment_images != 4) d["maxAttachmentImages"] = c.max_attachment_images;
  d["disabledTools"] = c.disabled_tools;
  d["agentTokenBudget"] = c.agent_token_budget;
  if (!c.disabled_skills.empty()) d["disabledSkills"] = c.disabled_skills;
  // Skills go all together or not at all. Unlike other items they are sent when the selection does
  // not mention them.
  if (!sel.skills_excluded() && !ctx.skills.empty()) {
    Json skills = Json::array();
    for (const PhoneSkill& s : ctx.skills) {
      Json j;
      j["id"] = s.id;
      j["domain"] = s.domain;
      j["name"] = s.name;
      j["description"] = s.description;
      if (s.icon) j["icon"] = *s.icon;
      j["instruction"] = s.instruction;
      if (s.disclaimer) j["disclaimer"] = *s.disclaimer;
      j["starterPrompts"] = s.starter_prompts;
      j["createdAt"] = s.created_at;
      skills.push_back(std::move(j));
    }
    d["customSkills"] = std::move(skills);
  }
  return d;
}

std::optional<std::string> server_origin(const MobileSyncContext& ctx) {
  // The built-in origin stands in only for an unset value; a configured but blank one yields no
  // "server" member.
  const std::string text = ctx.config.server.origin
                               ? std::string(helpers::trim_white_space(*ctx.config.server.origin))
                               : std::string(config::builtin_platform_origin());
  auto url = plain_web_url(text);
  // An origin may end in a bare slash but have no longer path and no query.
  if (!url || (!url->path.empty() && url->path != "/") || url->query) return std::nullopt;
  // Rebuilding from the parsed parts drops the trailing slash; an explicit port such as 8443 is
  // appended as ":8443".
  std::string origin = url->scheme + "://" + url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin;
}

}  // namespace

// With duplicate keys the first pair decides, even if a later one says otherwise.
bool ShareSelection::selected(std::string_view key) const {
  for (const auto& [k, on] : items) {
    if (k == key) return on;
  }
  return false;
}

// Here absence means "not excluded", the opposite default from selected, which is why callers
// cannot simply negate that method.
bool ShareSelection::skills_excluded() const {
  for (const auto& [k, on] : items) {
    if (k == "skills") return !on;
  }
  return false;
}

nlohmann::ordered_json build_sync_payload(const MobileSyncContext& ctx, const ShareSelection& sel,
                                          std::uint64_t revision, std::string_view exported_at) {
  const std::vector<catalog::ProviderEndpoint> index = catalog::catalog_provider_index();
  Json out;
  out["schema"] = "lxm-config-v1";
  out["revision"] = revision;
  out["exportedAt"] = std::string(exported_at);
  out["desktop"] = Json{{"name", ctx.device_name}, {"appVersion", ctx.app_version}};
  Json chats = chat_entries(ctx, sel, index);
  // The active model is searched for among the exported entries, so an active record that is not
  // shared leaves this null. It has to be found before the entries are moved into the output.
  Json active = nullptr;
  for (const Json& e : chats) {
    const std::string id = e["id"].get<std::string>();
    for (const ProviderRecord& p : ctx.providers) {
      if (p.id == id && p.is_active) active = id;
    }
    if (!active.is_null()) break;
  }
  out["chatModels"] = std::move(chats);
  // This member is present even when null, whereas the active speech id below is left out if there
  // is none.
  out["activeChatModelId"] = std::move(active);
  // Members keep their insertion order, so building speech early does not move it: it is written
  // after "imageModels".
  Json speech = speech_entries(ctx, sel);
  out["imageModels"] = image_entries(ctx, sel);
  std::optional<std::string> active_speech;
  for (const Json& e : speech) {
    // The configured speech model is compared with entry ids, so it counts as active only if that
    // record was exported.
    if (e["id"] == ctx.config.speech.model) {
      active_speech = e["id"].get<std::string>();
      break;
    }
  }
  if (!speech.empty()) out["speechModels"] = std::move(speech);
  if (active_speech) out["activeSpeechModelId"] = *active_speech;

  const config::WebSearchConfig& ws = ctx.config.web_search;
  Json web;
  web["enabled"] = ws.enabled;
  web["provider"] = common::json_text_or_null(ws.provider);
  web["maxResults"] = ws.max_results;
  web["timeoutSecs"] = ws.timeout_secs;
  // "keys" is sent as an empty object when web search is off or no selected provider has a key.
  Json keys = Json::object();
  if (ws.enabled) {
    for (std::string_view name : kWebSearchProviders) {
      if (!sel.selected("web:" + std::string(name))) continue;
      if (auto key = stored_key(ctx, "websearch-" + std::string(name)))
        keys[std::string(name)] = *key;
    }
  }
  web["keys"] = std::move(keys);
  const bool platform = ws.provider == "platform";
  // The catalogue id goes out only for the platform provider. Trimming is just the blank test; the
  // stored text is sent as it is.
  if (platform && ws.platform_catalog_id &&
      !helpers::trim_white_space(*ws.platform_catalog_id).empty()) {
    web["platformCatalogId"] = *ws.platform_catalog_id;
  }
  if (platform) web["platform"] = true;
  out["webSearch"] = std::move(web);
  if (auto origin = server_origin(ctx)) out["server"] = Json{{"origin", *origin}};
  out["knowledge"] = Json{{"mcp", knowledge_block(ctx, sel)}};
  if (auto decision = decision_block(ctx, sel)) out["decision"] = std::move(*decision);
  out["chatDefaults"] = chat_defaults(ctx, sel);
  return out;
}

// The keys built here must be spelled exactly as the builders above look them up, prefix included;
// otherwise a choice made by the user would have no effect.
std::vector<ShareCandidate> share_candidates(const MobileSyncContext& ctx,
                                             std::string_view skills_label) {
  std::vector<ShareCandidate> out;
  // Only whether a key exists is passed on to the list, not the key itself.
  const auto has_key = [&](std::string_view account) {
    return stored_key(ctx, account).has_value();
  };
  for (const ProviderRecord& p : ctx.providers) {
    if (qualifies_as(p, "chat"))
      out.push_back({"chat:" + p.id, "chat", model_label(p), has_key(p.id)});
  }
  for (const ProviderRecord& p : ctx.providers) {
    // The size is not resolved at this stage, so an image model can be offered here and still be
    // skipped by image_entries.
    if (phone_image_target(p))
      out.push_back({"image:" + p.id, "image", model_label(p), has_key(p.id)});
  }
  for (const ProviderRecord& p : ctx.providers) {
    if (qualifies_as(p, "speech")) {
      out.push_back({"speech:" + p.id, "speech", model_label(p), has_key(p.id)});
    }
  }
  if (ctx.config.web_search.enabled) {
    const std::pair<std::string_view, std::string_view> web[] = {
        {"bocha", "Bocha"}, {"serper", "Serper"}, {"exa", "Exa"}};
    for (const auto& [name, label] : web) {
      out.push_back({"web:" + std::string(name), "web", std::string(label),
                     has_key("websearch-" + std::string(name))});
    }
  }
  if (const auto* profile = config::knowledge_mcp_profile(ctx.config.mcp_rag.profiles)) {
    std::optional<std::string_view> text;
    if (profile->endpoint) text = *profile->endpoint;
    // The item is offered when the profile is enabled and its resolved address is a plain web URL.
    if (profile->enabled && plain_web_url(config::resolve_mcp_endpoint(ctx.config, text))) {
      const bool secret = ctx.credentials != nullptr &&
                          config::load_mcp_rag_secret(*ctx.credentials, profile->id).has_value();
      out.push_back({"knowledge:" + profile->id, "knowledge", profile->name, secret});
    }
  }
  // The presets come from the same sources as in decision_block, so the ids offered are the ids it
  // looks for.
  for (const auto& p : decision::decision_provider_presets(decision::DecisionPresetSources{
           ctx.providers, ctx.credentials, ctx.config.decision.model})) {
    out.push_back({"decision:" + p.id, "decision", p.label, p.api_key.has_value()});
  }
  // One item stands for all custom skills, and it carries no secret.
  if (!ctx.skills.empty()) out.push_back({"skills", "skills", std::string(skills_label), false});
  return out;
}

std::optional<PhoneImageWire> media_image_size(const media::ImageModel& model,
                                               std::string_view aspect_ratio,
                                               std::string_view size) {
  const media::ResolvedImageSize resolved =
      media::resolve_image_size(model.size_rule, aspect_ratio, size);
  // The alternative held by the result decides which members are filled: a pixel size sets "size"
  // alone, a pair sets the other two. Anything else ends in none, and image_entries then skips the
  // model.
  if (const auto* pixels = std::get_if<media::PixelSize>(&resolved)) {
    return PhoneImageWire{pixels->text, std::nullopt, std::nullopt};
  }
  if (const auto* pair = std::get_if<media::AspectAndResolution>(&resolved)) {
    return PhoneImageWire{std::nullopt, pair->aspect_ratio, pair->resolution};
  }
  return std::nullopt;
}

std::optional<PhoneThinking> model_thinking_controls(const providers::ProviderRecord& provider,
                                                     config::ThinkingEffort wanted) {
  const std::string endpoint = trimmed_endpoint(provider);
  const std::optional<std::string_view> protocol = provider.thinking_protocol;
  const auto dialect = prompts::detect_thinking_dialect(protocol, endpoint, provider.model_name);
  // Both early exits, no dialect and no levels, make chat_entries fall back to its "off" controls.
  if (!dialect) return std::nullopt;
  const auto profile = prompts::thinking_levels_for_model(protocol, endpoint, provider.model_name);
  if (!profile || profile->levels.empty()) return std::nullopt;
  PhoneThinking out;
  out.protocol = std::string(prompts::thinking_dialect_word(*dialect));
  for (const config::ThinkingEffort level : profile->levels) {
    out.efforts.emplace_back(config::thinking_effort_word(level));
  }
  // The default is worked out from the offered levels and the wanted one, so it can differ from
  // what the configuration asks for.
  out.default_effort = std::string(
      config::thinking_effort_word(prompts::effective_thinking_effort(profile->levels, wanted)));
  return out;
}

}  // namespace lorvex::phone_sync
