// The session and message records; see the header.
#include "gui/chat/session_records.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "infra/common/json_text.h"
#include "infra/config/config_enums.h"
#include "infra/i18n/language.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// The checks run in a fixed order, and the first that applies wins: a skill that is both absent
// from the catalogue and listed as disabled reads "missing", since the disabled list is looked at
// only for a skill the catalogue holds. A configuration that fails to load skips that check and
// leaves "active". Each result is a string literal, so the returned view stays valid after the
// call.
std::string_view session_skill_state(const std::string& skill_id, bool config_file_in_use) {
  auto catalog = skill_config_error(skill_catalog_locale());
  // A failed load and an unknown id look the same to the page; the load error itself is dropped
  // here. The left test must come first, because dereferencing `catalog` is only valid once it is
  // known to hold a value.
  if (!catalog || skills::get_skill(**catalog, skill_id) == nullptr) return "missing";
  if (auto config = load_config_for_command(config_file_in_use)) {
    const auto& disabled = config->chat.disabled_skills;
    if (std::find(disabled.begin(), disabled.end(), skill_id) != disabled.end()) return "disabled";
  }
  return "active";
}

}  // namespace

// No key is conditional: a reader can count on all ten being present, and `chunkIds` stays an
// array even for a single chunk.
json citation_view(const chat_store::Citation& c) {
  json o;
  o["ref"] = c.ref;
  o["documentId"] = c.document_id;
  o["versionId"] = c.version_id;
  o["chunkIds"] = c.chunk_ids;
  o["title"] = c.title;
  o["headingPath"] = c.heading_path;
  o["startByte"] = c.start_byte;
  o["endByte"] = c.end_byte;
  o["excerpt"] = c.excerpt;
  o["score"] = c.score;
  return o;
}

// Optional figures are treated in two ways: an unknown `cachedTokens` is written as null, while
// the snippet and reuse figures are left out when unset. The page can therefore read
// `cachedTokens` directly but must test whether the others exist.
json usage_view(const chat_store::UsageStats& u) {
  json o;
  o["promptTokens"] = u.prompt_tokens;
  o["completionTokens"] = u.completion_tokens;
  o["cachedTokens"] = u.cached_tokens ? json(*u.cached_tokens) : json(nullptr);
  // This tests presence, not size: a count of 0 that was recorded is still written.
  if (u.snippet_count) o["snippetCount"] = *u.snippet_count;
  if (u.snippet_tokens) o["snippetTokens"] = *u.snippet_tokens;
  if (u.reused_chunks) o["reusedChunks"] = *u.reused_chunks;
  return o;
}

namespace {

// `count` is the stored item count, not the length of `web`, so the two need not agree; a step
// without web items can still report a count.
json tool_step_view(const chat_store::ChatToolStep& s) {
  json o;
  o["ordinal"] = s.ordinal;
  o["round"] = s.round;
  o["tool"] = s.tool;
  o["status"] = chat_store::tool_step_status_text(s.status);
  o["reason"] = common::json_text_or_null(s.reason);
  o["label"] = s.label;
  o["count"] = s.item_count;
  // Made an array up front, because a default-constructed json is null: a step without web items
  // then gives [] and the page can loop over it unconditionally.
  json web = json::array();
  for (const auto& w : s.web_items) {
    json item;
    item["ref"] = w.ref;
    item["title"] = w.title;
    item["url"] = w.url;
    item["snippet"] = w.snippet;
    item["sourceName"] = common::json_text_or_null(w.source_name);
    item["publishedDate"] = common::json_text_or_null(w.published_date);
    web.push_back(std::move(item));
  }
  o["web"] = std::move(web);
  return o;
}

// Both `build_message_view` and `serialize_solutions` go through here, which keeps the two outputs
// identical. The order of the list is kept, and an empty list gives [].
json solutions_array(std::span<const chat_store::ChatSolution> list) {
  json out = json::array();
  for (const auto& s : list) {
    json o;
    o["number"] = s.number;
    o["question"] = s.question;
    json options = json::array();
    // A braced list of pairs that each start with a string becomes a JSON object, so each option
    // is one {key, text} object and not a nested array.
    for (const auto& opt : s.options) options.push_back(json{{"key", opt.key}, {"text", opt.text}});
    o["options"] = std::move(options);
    o["answer"] = s.answer;
    o["explanation"] = s.explanation;
    o["source"] = chat_store::solution_source_text(s.source);
    json refs = json::array();
    for (const auto& r : s.refs) refs.push_back(json{{"label", r.label}, {"title", r.title}});
    o["refs"] = std::move(refs);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

std::string_view skill_catalog_locale() {
  return i18n::ui_language_is_english() ? "en-US" : "zh-CN";
}

// Despite its name this is the loader: success returns the catalogue, and only a failed load
// builds the error. The loader's own error text becomes the `reason` parameter, so the cause
// reaches the message.
std::expected<skills::SharedSkillCatalog, CommandError> skill_config_error(
    std::string_view locale) {
  auto catalog = skills::load_skill_catalog(locale);
  if (catalog) return *catalog;
  const std::string reason = skills::skill_catalog_error_text(catalog.error());
  return std::unexpected(command_error(
      "SKILL_CONFIG_ERROR", i18n::keys::backend::error::skill_config_error_a4dbb5dd17,
      i18n::keys::backend::next::skill_config_error_0b9d3a6c42, false, {{"reason", reason}}));
}

// The nested scope is flattened into top-level keys. Most of the record is copied or turned into
// words; only the skill state needs the catalogue and configuration, and it asks for them again
// for each session that has a skill.
json build_session_view(const chat_store::ChatSessionRecord& session, bool config_file_in_use) {
  json o;
  o["id"] = session.id;
  o["title"] = session.title;
  o["categoryIds"] = session.scope.category_ids;
  o["groundedOnly"] = session.scope.grounded_only;
  o["webSearch"] = session.scope.web_search;
  o["webSearchMode"] = config::web_search_mode_word(session.scope.web_search_mode);
  // Both branches are wrapped in json because a conditional expression needs one common type. Null
  // means that the session stores no effort of its own.
  o["thinkingEffort"] = session.scope.thinking_effort
                            ? json(config::thinking_effort_word(*session.scope.thinking_effort))
                            : json(nullptr);
  // `skillId` and `skillState` appear together or not at all, unlike `thinkingEffort`, which is
  // present as null.
  if (session.scope.skill_id) {
    o["skillId"] = *session.scope.skill_id;
    o["skillState"] = session_skill_state(*session.scope.skill_id, config_file_in_use);
  }
  o["remoteKb"] = session.scope.remote_kb;
  o["createdAt"] = session.created_at;
  o["updatedAt"] = session.updated_at;
  return o;
}

json image_summaries_view(std::span<const chat_store::ChatImageSummary> list) {
  json images = json::array();
  for (const auto& a : list) {
    // A negative size is raised to 0 before the cast; without that, -1 would come out as
    // 18446744073709551615.
    images.push_back(json{{"id", a.id},
                          {"mime", a.mime},
                          {"size", static_cast<std::uint64_t>(std::max<std::int64_t>(a.size, 0))},
                          {"width", a.width},
                          {"height", a.height},
                          {"thumbnailDataUrl", a.thumbnail_data_url}});
  }
  return images;
}

json file_summaries_view(std::span<const chat_store::ChatFileSummary> list) {
  json files = json::array();
  for (const auto& f : list) {
    // The size is clamped as for images. The template argument of `std::max` is spelled out so
    // that the size and the literal 0 are compared as one type.
    files.push_back(json{{"id", f.id},
                         {"fileName", f.file_name},
                         {"mime", f.mime},
                         {"size", static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0))}});
  }
  return files;
}

// List keys are written even when empty, so the page needs no existence check for them. Among the
// top-level keys, only `skillId` can be absent, and `usage` is null when the message has none.
json build_message_view(const chat_store::ChatMessageRecord& m) {
  json o;
  o["id"] = m.id;
  o["sessionId"] = m.session_id;
  o["ordinal"] = m.ordinal;
  o["role"] = chat_store::chat_role_text(m.role);
  o["status"] = chat_store::chat_status_text(m.status);
  o["content"] = m.content;
  json citations = json::array();
  for (const auto& c : m.citations) citations.push_back(citation_view(c));
  o["citations"] = std::move(citations);
  o["attachments"] = image_summaries_view(m.attachments);
  json documents = json::array();
  // Fields are picked one by one, so a field added to the document record stays out of the answer
  // until it is written here.
  for (const auto& d : m.documents) {
    json doc;
    doc["id"] = d.id;
    doc["documentId"] = d.document_id;
    doc["title"] = d.title;
    doc["summary"] = d.summary;
    doc["coverDataUrl"] = common::json_text_or_null(d.cover_data_url);
    doc["truncated"] = d.truncated;
    // A missing page count drops the key, whereas a missing cover just above gives null.
    if (d.pdf_pages) doc["pdfPages"] = *d.pdf_pages;
    documents.push_back(std::move(doc));
  }
  o["documents"] = std::move(documents);
  o["files"] = file_summaries_view(m.files);
  o["usage"] = m.usage ? usage_view(*m.usage) : json(nullptr);
  json steps = json::array();
  for (const auto& s : m.tool_steps) steps.push_back(tool_step_view(s));
  o["toolSteps"] = std::move(steps);
  o["solutions"] = solutions_array(m.solutions);
  if (m.skill_id) o["skillId"] = *m.skill_id;
  o["createdAt"] = m.created_at;
  o["remote"] = false;
  return o;
}

// `object` must be a JSON object or null (null turns into an object); on other kinds the key
// access throws. An existing "solutions" value is replaced, and other keys stay as they are.
void serialize_solutions(json& object, std::span<const chat_store::ChatSolution> list) {
  object["solutions"] = solutions_array(list);
}

}  // namespace lorvex::gui
