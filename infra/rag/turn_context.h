// The smaller pieces of context a chat turn gathers before it calls the model: the URLs the turn
// already knows (so tools may fetch them), the selected skill, the blocks of the documents
// attached to the user's message, and two tests on the names of the tools the turn offers.
//
// All are pure functions over data the turn already holds; none touches the vault or fails.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/messages.h"
#include "infra/config/global_config.h"

namespace lorvex::rag {

// The turn's known URLs, each in the form of `normalize_http_url`.
using KnownUrlSet = std::set<std::string>;

// A document attached to the user's message, as stored with the message.
struct AttachedDocument {
  std::string title;
  std::string context;  // the text prepared for the model when it was attached
  bool truncated = false;
};

// Trimmed, parsed as a URL; only http and https with a host; the fragment dropped.
std::optional<std::string> normalize_http_url(std::string_view text);

// Every match of the evidence URL pattern ("http" or "https", "://", then characters other than
// white space, < > " ' ` [ ] ) and the full-width marks （）】【》《」「，。；！？、), in text
// order, matched without regard to letter case.
std::vector<std::string_view> find_evidence_urls(std::string_view text);

// The normalized URLs written in a text, in order: every evidence URL match with trailing
// , . ! : ; ? dropped; matches that do not normalise are skipped.
std::vector<std::string> extract_conversation_urls(std::string_view text);

// URLs of the question, of the user messages of the history window and of the web pre-search
// results; trailing , . ! : ; ? dropped from the text matches; URLs that do not normalise are
// skipped.
KnownUrlSet collect_known_urls(std::string_view question,
                               std::span<const chat::ChatMessage> history,
                               std::span<const std::string> pre_search_urls);

// The selected skill when the catalogue holds it and the chat settings do not disable it.
template <class Skill>
const Skill* find_enabled_skill(const std::map<std::string, Skill>* catalog,
                                const config::ChatConfig& settings,
                                const std::optional<std::string>& skill_id) {
  if (catalog == nullptr || !skill_id) return nullptr;
  auto it = catalog->find(*skill_id);
  if (it == catalog->end()) return nullptr;
  for (const std::string& disabled : settings.disabled_skills) {
    if (disabled == *skill_id) return nullptr;
  }
  return &it->second;
}

// One block per document: "[Document: <title>]\n<context>", plus "\n[content truncated]" when
// its text was cut.
std::vector<std::string> render_attached_documents(std::span<const AttachedDocument> documents);

// A name equals "template_apply" or "fill_apply".
bool offers_template_or_fill(std::span<const std::string> tool_names);
// A name equals "kb_edit", "kb_create", "kb_delete", "fill_apply" or "template_apply".
bool offers_drafting_tools(std::span<const std::string> tool_names);

}  // namespace lorvex::rag
