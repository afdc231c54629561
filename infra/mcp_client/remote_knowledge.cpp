// The remote knowledge search; see remote_knowledge.h.
#include "infra/mcp_client/remote_knowledge.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/config/config_lookups.h"

namespace lorvex::mcp_client {
namespace {

// Turns a query into one tool call on a knowledge server and turns the reply into passages.
// KnowledgeServer::search loads the key and hands it to remote_knowledge_search, which makes the
// call, checks the reply down to the text of its first content item and gives that text to
// parse_remote_search_result. The parser reads members through Reader, whose `ok` flag collects
// type errors, and passage_of builds one passage per chunk. One bad chunk fails the whole
// document, so a caller gets the full list or an error. find_knowledge_server only fills in the
// server value; it reads no key.
McpError bad_response() { return McpError{McpErrorKind::InvalidResponse, 0, {}}; }

// Parses with every object's member names checked for repeats (nlohmann keeps the last one
// silently, which would let a server hide a member behind another).
std::optional<nlohmann::json> parse_without_repeats(std::string_view text) {
  // One set of names per object still open, innermost last, so the same name in a parent and its
  // child, or in two siblings, is not a repeat.
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  auto check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) open.emplace_back();
    if (event == E::object_end && !open.empty()) open.pop_back();
    if (event == E::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
      repeated = true;
    // Returning false would make the parser drop the value, so a repeat is only remembered here
    // and the text refused after the parse.
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, check, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error or text after the document gives a discarded value.
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

// A member that may be absent; present with another JSON type makes `ok` false.
struct Reader {
  // A reference: the object must outlive the reader and the pointers that find returns.
  const nlohmann::json& object;
  // Goes from true to false and never back, so a caller can read several members and test once at
  // the end.
  bool ok = true;

  const nlohmann::json* find(const char* name) const {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
  }
  // Absent gives 0, the same as a sent 0. The parser marks non-negative integers as unsigned, so
  // -1, 1.5 and null all clear `ok`.
  std::uint64_t unsigned_member(const char* name) {
    const auto* v = find(name);
    if (!v) return 0;
    if (!v->is_number_unsigned()) {
      ok = false;
      return 0;
    }
    return v->get<std::uint64_t>();
  }
  bool flag(const char* name) {
    const auto* v = find(name);
    if (!v) return false;
    if (!v->is_boolean()) {
      ok = false;
      return false;
    }
    return v->get<bool>();
  }
  // Here null counts as absent, whereas `text` treats it as a wrong type.
  std::optional<std::string> nullable_text(const char* name) {
    const auto* v = find(name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  std::string text(const char* name) {
    const auto* v = find(name);
    if (!v) return {};
    if (!v->is_string()) {
      ok = false;
      return {};
    }
    return v->get<std::string>();
  }
  std::optional<double> nullable_number(const char* name) {
    const auto* v = find(name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_number()) {
      ok = false;
      return std::nullopt;
    }
    return v->get<double>();
  }
};

// `position` is the chunk's zero-based place in the reply; it supplies a chunk id and a score when
// the server sends none.
std::optional<rag::ContextPassage> passage_of(const nlohmann::json& item, std::size_t position) {
  if (!item.is_object()) return std::nullopt;
  Reader r{item};
  const std::uint64_t id = r.unsigned_member("id");
  const std::uint64_t article_id = r.unsigned_member("articleId");
  const auto article_key = r.nullable_text("articleKey");
  const auto title = r.nullable_text("title");
  const auto heading_path = r.nullable_text("headingPath");
  std::string content = r.text("content");
  const std::uint64_t start = r.unsigned_member("startByte");
  const std::uint64_t end = r.unsigned_member("endByte");
  const auto score = r.nullable_number("score");
  if (!r.ok) return std::nullopt;

  rag::ContextPassage p;
  // `key` and `shown` are views, so the optionals they look into must live until the strings are
  // built.
  const std::string_view key =
      article_key ? helpers::trim_white_space(*article_key) : std::string_view();
  p.document_id = "mcp:" + (key.empty() ? std::to_string(article_id) : std::string(key));
  const std::string_view shown = title ? helpers::trim_white_space(*title) : std::string_view();
  p.title = shown.empty() ? "#" + std::to_string(article_id) : std::string(shown);
  p.heading_path = heading_path.value_or("");
  p.chunk_ids.push_back("mcp-chunk:" + std::to_string(id != 0 ? id : position + 1));
  p.start_byte = start;
  // An end at or before the start is replaced: start 7, end 7 and content "abc" give 10. This
  // needs the length of `content`, so it must come before the move below.
  p.end_byte = end > start ? end : start + content.size();
  if (score && *score > 0) {
    p.score = static_cast<float>(*score);
  } else {
    // Keeps the server's order: position 2 gets 1.0 - 0.10 = 0.9, and from position 18 on the
    // score stays at 0.1.
    p.score = static_cast<float>(std::max(1.0 - 0.05 * static_cast<double>(position), 0.1));
  }
  p.content = std::move(content);
  return p;
}

}  // namespace

std::expected<RemoteSearchOutcome, McpError> parse_remote_search_result(std::string_view text) {
  auto document = parse_without_repeats(text);
  if (!document || !document->is_object()) return std::unexpected(bad_response());
  Reader r{*document};
  RemoteSearchOutcome out;
  out.no_hit = r.flag("noHit");
  out.degraded = r.flag("degraded");
  if (!r.ok) return std::unexpected(bad_response());
  // Without "chunks" the search succeeds with no passages; a null there is present but no array,
  // so it is refused.
  if (const auto* chunks = r.find("chunks")) {
    if (!chunks->is_array()) return std::unexpected(bad_response());
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      auto passage = passage_of((*chunks)[i], i);
      if (!passage) return std::unexpected(bad_response());
      out.passages.push_back(std::move(*passage));
    }
  }
  return out;
}

std::expected<RemoteSearchOutcome, McpError> remote_knowledge_search(std::string_view endpoint,
                                                                     std::uint64_t timeout_secs,
                                                                     std::string_view key,
                                                                     std::string_view query,
                                                                     std::uint64_t top_k) {
  const auto started = std::chrono::steady_clock::now();
  const nlohmann::json arguments = {{"query", std::string(query)},
                                    {"topK", std::clamp<std::uint64_t>(top_k, 1, 20)}};
  auto reply = mcp_call_tool(endpoint, timeout_secs, key, kKnowledgeSearchToolName, arguments);
  if (!reply) return std::unexpected(reply.error());
  // Taken before the document is read, so it covers the tool call alone.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (reply->is_error || !reply->result.is_object()) return std::unexpected(bad_response());
  auto content = reply->result.find("content");
  if (content == reply->result.end() || !content->is_array() || content->empty())
    return std::unexpected(bad_response());
  // Later content items are ignored, even when they hold text.
  const nlohmann::json& first = content->front();
  if (!first.is_object()) return std::unexpected(bad_response());
  auto text = first.find("text");
  if (text == first.end() || !text->is_string()) return std::unexpected(bad_response());
  auto out = parse_remote_search_result(text->get_ref<const std::string&>());
  if (!out) return out;
  out->elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return out;
}

McpError key_lookup_error(config::McpKeyError error) {
  return McpError{error == config::McpKeyError::credential_store
                      ? McpErrorKind::CredentialStoreUnavailable
                      : McpErrorKind::KeyMissing,
                  0,
                  {}};
}

std::expected<RemoteSearchOutcome, McpError> KnowledgeServer::search(std::string_view query,
                                                                     std::uint64_t top_k) const {
  // A missing reader is reported like a store that cannot be reached, and is never dereferenced.
  if (!secrets) return std::unexpected(key_lookup_error(config::McpKeyError::credential_store));
  auto key = config::load_mcp_rag_secret(*secrets, profile_id);
  if (!key) return std::unexpected(key_lookup_error(key.error()));
  // Declared after `key`, so it is destroyed first, while the string still exists. It runs on each
  // way out, exceptions included, and only after the search has finished with the key.
  struct Wipe {
    std::string& s;
    ~Wipe() { helpers::wipe_string_capacity(s); }
  } wipe{*key};
  return remote_knowledge_search(endpoint, timeout_secs, *key, query, top_k);
}

std::optional<KnowledgeServer> find_knowledge_server(
    const config::GlobalConfig& config, std::shared_ptr<const common::SecretReader> secrets) {
  // Points into `config`; the fields are copied below, so the returned server does not depend on
  // it.
  const config::McpServerProfile* profile = config::knowledge_mcp_profile(config.mcp_rag.profiles);
  if (!profile) return std::nullopt;
  KnowledgeServer server;
  server.profile_id = profile->id;
  server.endpoint = config::resolve_mcp_endpoint(
      config,
      profile->endpoint ? std::optional<std::string_view>(*profile->endpoint) : std::nullopt);
  server.timeout_secs = config.mcp_rag.timeout_secs;
  server.secrets = std::move(secrets);
  return server;
}

}  // namespace lorvex::mcp_client
