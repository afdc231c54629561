// Stored forms of roles, statuses, citations, usage and web snippets; see message_values.h.
#include "infra/chat/store/message_values.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "infra/chat/store/payload_json.h"
#include "infra/chat/store/store_errors.h"

namespace lorvex::chat_store {
namespace {

namespace pj = payload_json;
using pj::Json;
using pj::RecordFields;

// The order is part of the format: read_citation fetches members by their index here, and a record
// stored as an array is matched by position. Moving a key would put values into the wrong fields.
constexpr std::array<std::string_view, 10> kCitationKeys = {
    "ref",         "documentId", "versionId", "chunkIds", "title",
    "headingPath", "startByte",  "endByte",   "excerpt",  "score"};
// The first two are required and the rest optional. The chunkIds member that serialize_usage may
// write is not listed, so read_usage skips it as unknown.
constexpr std::array<std::string_view, 6> kUsageKeys = {"promptTokens",  "completionTokens",
                                                        "cachedTokens",  "snippetCount",
                                                        "snippetTokens", "reusedChunks"};
// Indexes 0 to 3 are the required members and 4 and 5 the optional ones; the loops in
// read_web_snippet rely on that split.
constexpr std::array<std::string_view, 6> kWebSnippetKeys = {
    "ref", "title", "url", "snippet", "sourceName", "publishedDate"};

// Builds one compact object member by member; the first text that is not UTF-8 spoils it.
class ObjectWriter {
 public:
  // The opening brace is written at once into the caller's string, which must outlive the writer.
  // The object is complete only after close().
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void text(std::string_view key, std::string_view value) {
    name(key);
    // A failure does not stop the writing. The key is kept until close() reports it, and if
    // several texts fail, the last key remains.
    if (!pj::append_string(out_, value)) bad_ = std::string(key);
  }
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      text(key, *value);
    } else {
      name(key);
      out_ += "null";
    }
  }
  void number(std::string_view key, std::uint64_t value) {
    name(key);
    pj::append_unsigned(out_, value);
  }
  void null(std::string_view key) {
    name(key);
    out_ += "null";
  }
  void float32(std::string_view key, float value) {
    name(key);
    pj::append_float32(out_, value);
  }
  void text_list(std::string_view key, std::span<const std::string> values) {
    name(key);
    out_ += '[';
    // An empty list still gives "[]". A bad element is reported under the key of the list, without
    // its position.
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ',';
      if (!pj::append_string(out_, values[i])) bad_ = std::string(key);
    }
    out_ += ']';
  }
  // The key whose text could not be written, if any.
  std::optional<std::string> close() {
    // Callers must look at the result: when a key comes back, the text in out_ is not usable and
    // has to be dropped.
    out_ += '}';
    return bad_;
  }

 private:
  void name(std::string_view key) {
    // The comma goes before every member but the first, so optional members can be left out
    // without leaving a stray comma.
    if (!first_) out_ += ',';
    first_ = false;
    pj::append_string(out_, key);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
  std::optional<std::string> bad_;
};

VaultError not_utf8(std::string_view key) {
  return chat_payload_malformed(fmt::format("the text of `{}` is not valid UTF-8", key));
}

std::string element(std::size_t i) { return fmt::format("element {}", i); }

// Turns one stored record into a Citation, with all ten members required. Errors are plain texts
// at this level; read_list wraps them into the malformed-payload error.
std::expected<Citation, std::string> read_citation(const Json& v, std::size_t index) {
  auto f = RecordFields::open(v, kCitationKeys, element(index), RecordFields::Form::ObjectOrArray,
                              kCitationKeys.size());
  if (!f) return std::unexpected(std::move(f.error()));
  Citation c;
  std::array<const Json*, 10> vals{};
  // All members are fetched before any is converted, so a missing score is reported ahead of a ref
  // of the wrong type.
  for (std::size_t i = 0; i < vals.size(); ++i) {
    auto r = f->required(i);
    if (!r) return std::unexpected(std::move(r.error()));
    vals[i] = *r;
  }
  auto ref = pj::as_unsigned(*vals[0], "ref");
  if (!ref) return std::unexpected(ref.error());
  auto doc = pj::as_string(*vals[1], "documentId");
  if (!doc) return std::unexpected(doc.error());
  auto version = pj::as_string(*vals[2], "versionId");
  if (!version) return std::unexpected(version.error());
  auto chunks = pj::as_string_list(*vals[3], "chunkIds");
  if (!chunks) return std::unexpected(chunks.error());
  auto title = pj::as_string(*vals[4], "title");
  if (!title) return std::unexpected(title.error());
  auto heading = pj::as_string(*vals[5], "headingPath");
  if (!heading) return std::unexpected(heading.error());
  auto start = pj::as_unsigned(*vals[6], "startByte");
  if (!start) return std::unexpected(start.error());
  auto end = pj::as_unsigned(*vals[7], "endByte");
  if (!end) return std::unexpected(end.error());
  auto excerpt = pj::as_string(*vals[8], "excerpt");
  if (!excerpt) return std::unexpected(excerpt.error());
  auto score = pj::as_float32(*vals[9], "score");
  if (!score) return std::unexpected(score.error());
  // The fields are filled only once every conversion has succeeded, so no half-read citation is
  // returned.
  c.ref = *ref;
  c.document_id = std::move(*doc);
  c.version_id = std::move(*version);
  c.chunk_ids = std::move(*chunks);
  c.title = std::move(*title);
  c.heading_path = std::move(*heading);
  c.start_byte = *start;
  c.end_byte = *end;
  c.excerpt = std::move(*excerpt);
  c.score = *score;
  return c;
}

// Reads ref, then the three required texts, then the two optional ones. The first member that is
// missing or of the wrong type ends the read with its error text.
std::expected<WebSnippet, std::string> read_web_snippet(const Json& v, std::size_t index) {
  auto f =
      RecordFields::open(v, kWebSnippetKeys, element(index), RecordFields::Form::ObjectOrArray, 4);
  if (!f) return std::unexpected(std::move(f.error()));
  WebSnippet s;
  auto ref = f->required(0);
  if (!ref) return std::unexpected(ref.error());
  auto n = pj::as_unsigned(**ref, "ref");
  if (!n) return std::unexpected(n.error());
  s.ref = *n;
  // Member i goes to texts[i - 1], since ref at index 0 is a number and is read separately. The
  // order must follow kWebSnippetKeys: 1 is title, 2 url, 3 snippet.
  std::string* texts[] = {&s.title, &s.url, &s.snippet};
  for (std::size_t i = 1; i <= 3; ++i) {
    auto r = f->required(i);
    if (!r) return std::unexpected(r.error());
    auto t = pj::as_string(**r, kWebSnippetKeys[i]);
    if (!t) return std::unexpected(t.error());
    *texts[i - 1] = std::move(*t);
  }
  std::optional<std::string>* optionals[] = {&s.source_name, &s.published_date};
  for (std::size_t i = 4; i <= 5; ++i) {
    // A member left out and one stored as null both leave the field empty, which is how the null
    // written by optional_text reads back as absent.
    if (const Json* o = f->optional(i)) {
      auto t = pj::as_string(*o, kWebSnippetKeys[i]);
      if (!t) return std::unexpected(t.error());
      *optionals[i - 4] = std::move(*t);
    }
  }
  return s;
}

// The elements of a stored JSON array, each read by `read_one`; members the reader knows may
// not be given twice.
template <class T, class ReadOne>
std::expected<std::vector<T>, VaultError> read_list(std::string_view text,
                                                    std::span<const std::string_view> keys,
                                                    ReadOne read_one) {
  // The keys go along with the parse so that a known member given twice, such as ref, is refused,
  // while an unknown one may repeat.
  auto parsed = pj::parse(text, pj::RepeatRule{1, keys, false});
  if (!parsed) return std::unexpected(chat_payload_malformed(parsed.error()));
  // Without this check a JSON null, whose size is 0, would pass as an empty list.
  if (!parsed->is_array()) {
    return std::unexpected(chat_payload_malformed(
        fmt::format("invalid type: {}, expected an array", parsed->type_name())));
  }
  std::vector<T> out;
  out.reserve(parsed->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto one = read_one((*parsed)[i], i);
    // One bad element fails the whole list; the elements already read are discarded.
    if (!one) return std::unexpected(chat_payload_malformed(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

std::string_view chat_status_text(ChatMessageStatus status) {
  switch (status) {
    case ChatMessageStatus::complete:
      return "complete";
    case ChatMessageStatus::cancelled:
      return "cancelled";
    case ChatMessageStatus::failed:
      return "failed";
    case ChatMessageStatus::no_hit:
      return "no_hit";
    case ChatMessageStatus::generating:
      return "generating";
  }
  // Reached only for a value outside the enum, since each status has its own case above.
  return "complete";
}

// This mapping loses information: a system role is stored as "user" and reads back as a user
// message.
std::string_view chat_role_text(ChatRole role) {
  return role == ChatRole::assistant ? "assistant" : "user";
}

std::expected<ChatRole, VaultError> read_role(std::string_view text) {
  if (text == "user") return ChatRole::user;
  if (text == "assistant") return ChatRole::assistant;
  return std::unexpected(VaultError::integrity("unknown chat role '" + std::string(text) + "'"));
}

// Compares with the texts of chat_status_text, so writing and reading share one spelling. A new
// status must be added to this list as well as to that switch, or rows that carry it will not
// read.
std::expected<ChatMessageStatus, VaultError> read_status(std::string_view text) {
  for (auto s :
       {ChatMessageStatus::complete, ChatMessageStatus::cancelled, ChatMessageStatus::failed,
        ChatMessageStatus::no_hit, ChatMessageStatus::generating}) {
    if (chat_status_text(s) == text) return s;
  }
  return std::unexpected(VaultError::integrity("unknown chat status '" + std::string(text) + "'"));
}

std::expected<std::string, VaultError> serialize_citations(std::span<const Citation> citations) {
  std::string out = "[";
  for (std::size_t i = 0; i < citations.size(); ++i) {
    const Citation& c = citations[i];
    if (i > 0) out += ',';
    // Each citation gets a new writer on the same string, so the comma handling starts afresh
    // inside every object.
    ObjectWriter w(out);
    w.number("ref", c.ref);
    w.text("documentId", c.document_id);
    w.text("versionId", c.version_id);
    w.text_list("chunkIds", c.chunk_ids);
    w.text("title", c.title);
    w.text("headingPath", c.heading_path);
    w.number("startByte", c.start_byte);
    w.number("endByte", c.end_byte);
    w.text("excerpt", c.excerpt);
    w.float32("score", c.score);
    // The error replaces the whole result; citations already written are not handed out.
    if (auto bad = w.close()) return std::unexpected(not_utf8(*bad));
  }
  out += ']';
  return out;
}

// Absent values are treated in two ways: cachedTokens is written as null, while the snippet
// figures and chunkIds are left out. With 100 prompt and 20 completion tokens and nothing else,
// the text is {"promptTokens":100,"completionTokens":20,"cachedTokens":null}.
std::expected<std::string, VaultError> serialize_usage(const UsageStats& usage,
                                                       std::span<const std::string> chunk_ids) {
  std::string out;
  ObjectWriter w(out);
  w.number("promptTokens", usage.prompt_tokens);
  w.number("completionTokens", usage.completion_tokens);
  if (usage.cached_tokens) {
    w.number("cachedTokens", *usage.cached_tokens);
  } else {
    w.null("cachedTokens");
  }
  if (usage.snippet_count) w.number("snippetCount", *usage.snippet_count);
  if (usage.snippet_tokens) w.number("snippetTokens", *usage.snippet_tokens);
  if (usage.reused_chunks) w.number("reusedChunks", *usage.reused_chunks);
  if (!chunk_ids.empty()) w.text_list("chunkIds", chunk_ids);
  if (auto bad = w.close()) return std::unexpected(not_utf8(*bad));
  return out;
}

// The result has two levels: an error when a text is not UTF-8, and otherwise an optional that is
// empty for no snippets. This differs from serialize_citations, which writes "[]" in that case.
std::expected<std::optional<std::string>, VaultError> serialize_web_snippets(
    std::span<const WebSnippet> snippets) {
  if (snippets.empty()) return std::optional<std::string>{};
  std::string out = "[";
  for (std::size_t i = 0; i < snippets.size(); ++i) {
    const WebSnippet& s = snippets[i];
    if (i > 0) out += ',';
    ObjectWriter w(out);
    w.number("ref", s.ref);
    w.text("title", s.title);
    w.text("url", s.url);
    w.text("snippet", s.snippet);
    w.optional_text("sourceName", s.source_name);
    w.optional_text("publishedDate", s.published_date);
    if (auto bad = w.close()) return std::unexpected(not_utf8(*bad));
  }
  out += ']';
  return std::optional<std::string>(std::move(out));
}

std::expected<std::vector<Citation>, VaultError> read_citations(std::string_view text) {
  return read_list<Citation>(text, kCitationKeys, read_citation);
}

std::expected<std::vector<WebSnippet>, VaultError> read_web_items(std::string_view text) {
  return read_list<WebSnippet>(text, kWebSnippetKeys, read_web_snippet);
}

// Reads a single record at the top level, not a list. Both the object and the array form are
// accepted, and any failure comes out as the malformed-payload error.
std::expected<UsageStats, VaultError> read_usage(std::string_view text) {
  auto parsed = pj::parse(text, pj::RepeatRule{0, kUsageKeys, false});
  if (!parsed) return std::unexpected(chat_payload_malformed(parsed.error()));
  auto fail = [](std::string e) { return std::unexpected(chat_payload_malformed(e)); };
  // The array form must reach the third place: [1,2,null] reads and [1,2] is refused. The object
  // form may simply leave out cachedTokens.
  auto f = RecordFields::open(*parsed, kUsageKeys, "usage", RecordFields::Form::ObjectOrArray, 3);
  if (!f) return fail(std::move(f.error()));
  UsageStats u;
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = f->required(i);
    if (!r) return fail(r.error());
    auto n = pj::as_unsigned(**r, kUsageKeys[i]);
    // Both required counts are 64-bit and take their key from the loop index, so an error names
    // the right member.
    if (!n) return fail(n.error());
    (i == 0 ? u.prompt_tokens : u.completion_tokens) = *n;
  }
  if (const Json* v = f->optional(2)) {
    auto n = pj::as_unsigned(*v, kUsageKeys[2]);
    if (!n) return fail(n.error());
    u.cached_tokens = *n;
  }
  // Member i goes to small[i - 3]: 3 is snippet_count, 4 snippet_tokens and 5 reused_chunks. The
  // order must match the tail of kUsageKeys.
  std::optional<std::uint32_t>* small[] = {&u.snippet_count, &u.snippet_tokens, &u.reused_chunks};
  for (std::size_t i = 3; i < 6; ++i) {
    if (const Json* v = f->optional(i)) {
      // These fields have 32 bits, so 4294967296 is an error instead of wrapping round to 0.
      auto n = pj::as_unsigned32(*v, kUsageKeys[i]);
      if (!n) return fail(n.error());
      *small[i - 3] = *n;
    }
  }
  return u;
}

}  // namespace lorvex::chat_store
